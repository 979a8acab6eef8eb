/*
 * Checks how raw request text becomes names and values, first through the static CURLDecoder
 * functions on tables of input and expected result, then through CISAPIData on a whole request.
 * The fixture's Init fills the request, response and body store anew and hands their addresses to
 * data_. Decoding happens inside that call, so each fixture test runs Init before it asks data_
 * for anything, and a refused request makes Init itself throw.
 */
#include <gtest/gtest.h>

#include "foundation/files/FileMap.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/tls/tests/SSLSocketTestSupport.h"
#include "services/HttpStatus.h"
#include "services/URLDecoder.h"
#include "testsupport/TestSupport.h"

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Calls NextPair until it returns false; each call moves the cursor on. A value comes as a pointer
// and a length, with no promise of a terminator behind it, so the copy must go by the length.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    const char* cursor = text.data();
    std::string name;
    const char* value = nullptr;
    size_t length = 0;
    while (CURLDecoder::NextPair(cursor, text.data() + text.size(), name, value, length))
        out.emplace_back(name, std::string(value, length));
    return out;
}

std::string Decode(const std::string& value) { return CURLDecoder::DecodeValue(value.data(), value.size(), true); }

// Names come out decoded and in upper case. An '&' met before any '=' neither ends a name nor
// stays in it: in "x&y=3" the x is kept, the '&' dropped and y added, which gives XY with the
// value 3. The last row bounds a name: 127 of its 200 characters are kept and the pair still
// parses.
TEST(URLDecoder, NextPairTable) {
    using P = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string text;
        P pairs;
    } cases[] = {
        {"a=1&&b=2", {{"A", "1"}, {"B", "2"}}},
        {"x&y=3", {{"XY", "3"}}},
        {"a&b=c", {{"AB", "c"}}},
        {"view=login&x=%41b", {{"VIEW", "login"}, {"X", "%41b"}}}, // the value stays raw
        {"n+m=1", {{"N M", "1"}}},
        {"%41%62=1", {{"AB", "1"}}},
        {"%zzq=1", {{"Q", "1"}}}, // a bad escape drops all three characters
        {"q%4=1", {}},            // "%4=" is a bad escape: the '=' goes with it
        {"q%4", {}},
        {"pending", {}}, // a name without '=' at the end is dropped
        {"a=1\r\nb=2", {{"A", "1"}, {"B", "2"}}},
        {"\xC3\xA9t=1", {{"T", "1"}}}, // characters beyond 127 are dropped
        {"=v", {{"", "v"}}},
        {std::string(200, 'n') + "=1", {{std::string(127, 'N'), "1"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Pairs(c.text), c.pairs) << c.text;
}

// A surrogate pair is joined by arithmetic: %uD83D gives 0x3D and %uDE00 gives 0x200, so the
// character is 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8. A half without its
// partner becomes U+FFFD and what follows it is kept. A raw '&', CR or LF in a value is dropped.
TEST(URLDecoder, DecodeValueTable) {
    struct Case {
        const char* raw;
        std::string decoded;
    } cases[] = {
        {"%u00e9", "\xC3\xA9"},
        {"a+b%20c", "a b c"},
        {"%41%4a", "AJ"},
        {"%zz1", "1"},
        {"%4", "4"}, // one character left: only '%' goes
        {"%", ""},
        {"%u12", "12"}, // fewer than four after "u": "%u" goes
        {"%u65E5%u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"%uD83D%uDE00", "\xF0\x9F\x98\x80"}, // a surrogate pair is one character
        {"%uD800x", "\xEF\xBF\xBDx"},         // a lone high surrogate
        {"%uDE00", "\xEF\xBF\xBD"},           // a lone low surrogate
        {"%uD83D%u0041",
         "\xEF\xBF\xBD"
         "A"},
        {"a&b\r\nc", "abc"},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.raw), c.decoded) << c.raw;
    EXPECT_EQ(CURLDecoder::DecodeValue("a%41", 4, false), "a%41");
    // The fourth argument is a limit the length must stay below: 12 characters against 12 throw,
    // 11 pass unchanged.
    EXPECT_THROW(CURLDecoder::DecodeValue("123456789012", 12, true, 12), CExceptObj);
    EXPECT_EQ(CURLDecoder::DecodeValue("12345678901", 11, true, 12), "12345678901");
}

// A sign and the leading digits; digits beyond the 64-bit range hold the
// value at the range's end instead of wrapping it to a small number.
TEST(URLDecoder, ReadNumberTable) {
    // Plain 64-bit arithmetic would read 18446744073709551616, which is 2^64, as 0 and
    // 18446744073709551619 as 3. The negative side reaches one further than the positive, so
    // -9223372036854775808 is exact and only the number below it is held.
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"0042x7", 42},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"18446744073709551616", INT64_MAX},
        {"18446744073709551619", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", INT64_MIN},
        {"-99999999999999999999999", INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(CURLDecoder::ReadNumber(c.text), c.value) << c.text;
}

// Node's escape() is an independent %u encoder.
TEST(URLDecoder, NodeEscapeRoundTrip) {
    const char* inputs[] = {"\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80"};
    for (const char* input : inputs) {
        qmtest::CommandResult r =
            qmtest::RunCommand({"node", "-e", "process.stdout.write(escape(process.argv[1]))", input});
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(Decode(r.output), input) << r.output;
    }
    // A lone surrogate has no valid UTF-8 form to pass as an argument like the inputs above, so
    // the script spells it as a JavaScript escape; the doubled backslash leaves one for Node.
    qmtest::CommandResult lone = qmtest::RunCommand({"node", "-e", "process.stdout.write(escape('a\\ud800b'))"});
    ASSERT_EQ(lone.status, 0);
    EXPECT_EQ(lone.output, "a%uD800b");
    EXPECT_EQ(Decode(lone.output),
              "a\xEF\xBF\xBD"
              "b");
}

class RequestDecoding : public ::testing::Test {
protected:
    void SetUp() override { qm::SetTempFolder(temp_.Str() + "/"); }
    // The fields and the body must be complete before data_.Init at the end, which decodes them.
    // What it throws passes through to the caller, and the tests of refused documents rely on
    // that.
    void Init(const std::string& method, const std::string& query, const std::string& body = {},
              const std::string& contentType = {}, const std::string& cookie = {}) {
        request_ = HttpRequest{};
        response_ = HttpResponse{};
        SetField(request_.method, method);
        SetField(request_.queryString, query);
        SetField(request_.contentType, contentType);
        SetField(request_.cookie, cookie);
        // Closed even when the new body is empty, so that no request meets the bytes of the one
        // before.
        body_.Close();
        if (!body.empty()) {
            body_.Create(body.size());
            // Write returns how many bytes it took, which may be fewer than offered, so the offset
            // and the remaining size both follow that count.
            for (size_t done = 0; done < body.size();)
                done += body_.Write(body.size() - done, done, body.data() + done);
        }
        request_.bodyBytes = body.size();
        data_.Init(&response_, &log_, &body_, &request_, nullptr);
    }
    std::string Query(const char* name) {
        std::string value;
        data_.GetString(name, value);
        return value;
    }

    // Declared first and so destroyed last, after the body store and after data_, which holds on
    // to none of the others longer than they live.
    qmtest::TempDir temp_{"qmdec"};
    HttpRequest request_;
    HttpResponse response_;
    CSessionLog log_;
    CFilemap body_;
    CISAPIData data_;
};

TEST_F(RequestDecoding, QueryCookiesAndView) {
    Init("GET", "View=main&view=status&n=%41+b&id=-42&big=123456789012&on=1&off=0", {}, {},
         " Quillmere=ABCDEF0123456789 ; other=x%20y;;");
    EXPECT_EQ(data_.View(), "status");
    // Seven pairs make six entries: View and view share one key, and the later value, status,
    // wins.
    EXPECT_EQ(data_.QueryStore().size(), 6u);
    EXPECT_EQ(Query("n"), "A b");
    int32_t id = 0;
    int64_t id64 = 0;
    EXPECT_TRUE(data_.GetInt("ID", id));
    EXPECT_EQ(id, -42);
    // The number fits 64 bits with ease, so it is not the range of int64_t that refuses these
    // twelve digits.
    EXPECT_THROW(data_.GetInt64("big", id64), CExceptObj);
    bool flag = true;
    EXPECT_TRUE(data_.GetBool("off", flag));
    EXPECT_FALSE(flag);
    // With true as the third argument a missing name is reported by the return value; without it
    // the call throws.
    EXPECT_FALSE(data_.GetBool("missing", flag, true));
    EXPECT_THROW(data_.GetBool("missing", flag), CExceptObj);
    std::string cookie;
    EXPECT_TRUE(data_.GetSessionCookie(cookie));
    EXPECT_EQ(cookie, "ABCDEF0123456789");
    EXPECT_TRUE(data_.GetCookie("OTHER", cookie));
    EXPECT_EQ(cookie, "x y");

    Init("GET", "", {}, {}, "Quillmere=ABCDEF0123456789A");
    EXPECT_THROW(data_.GetSessionCookie(cookie), CExceptObj);
    EXPECT_EQ(data_.View(), "");
}

TEST_F(RequestDecoding, AnEscapedNulStaysPartOfTheName) {
    // A name does not end at a decoded NUL byte: it neither answers for the
    // shorter name nor merges with another name that starts the same.
    Init("GET", "view%00x=admin&a%00b=1&a%00c=2");
    EXPECT_EQ(data_.View(), "");
    UrlFieldRecord record;
    EXPECT_FALSE(data_.FindQueryParam("view", record));
    EXPECT_FALSE(data_.FindQueryParam("a", record));
    EXPECT_EQ(data_.QueryStore().size(), 3u);
    // Built with its length, since a string made from the literal alone would end at the NUL and
    // look for A.
    EXPECT_EQ(data_.QueryStore().count(std::string("A\0C", 3)), 1u);
}

TEST_F(RequestDecoding, UrlEncodedFormsAreParsedWhole) {
    // Far beyond the size the body store keeps in memory.
    std::string body = "a=1";
    // Exactly two hex digits belong to an escape even when more digits follow: the last value,
    // v%4119999, must decode to vA19999.
    for (int i = 0; i < 20000; ++i) body += "&f" + std::to_string(i) + "=v%41" + std::to_string(i);
    ASSERT_GT(body.size(), 200000u);
    Init("POST", "view=x", body, "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_EQ(data_.FormStore().size(), 20001u);
    std::string value;
    EXPECT_TRUE(data_.GetFormString("F19999", value));
    EXPECT_EQ(value, "vA19999");
    int64_t id = 0;
    EXPECT_FALSE(data_.GetFormId(id));
    EXPECT_THROW(data_.GetFormString("missing", value), CExceptObj);
}

TEST_F(RequestDecoding, PostedXml) {
    std::string doc =
        "<root><name>n1</name><list name=\"ids\"><item>5</item><item>7</item></list>"
        "<setting id=\"3\" domainid=\"4\"><Section>S</Section><Name>N</Name><Value>V</Value></setting>"
        "<Score>2.5</Score><big>";
    doc += std::string(1000000, 'x');
    doc += "</big></root>";
    Init("POST", "view=x&POSTXML=1", doc, "text/xml");
    EXPECT_TRUE(data_.IsPostXml());
    std::string name;
    EXPECT_TRUE(data_.GetXmlString("NAME", name));
    EXPECT_EQ(name, "n1");
    std::vector<int64_t> ids;
    // A list is found by its name attribute, not by its element name, and its items keep their
    // order.
    EXPECT_TRUE(data_.GetXmlIdList("ids", ids));
    EXPECT_EQ(ids, (std::vector<int64_t>{5, 7}));
    ASSERT_EQ(data_.SettingRecords().size(), 1u);
    EXPECT_EQ(data_.SettingRecords()[0].domainId, 4);
    EXPECT_EQ(data_.SettingRecords()[0].value, "V");
    float score = 0;
    data_.GetXmlScore(score);
    EXPECT_FLOAT_EQ(score, 2.5f);
    EXPECT_EQ(data_.XmlFields().at("big").size(), 1000000u);

    // Another root element is no error, but nothing is taken from it, and the fields of the
    // previous document are gone as well.
    Init("POST", "POSTXML=1", "<other><name>n</name></other>", "text/xml");
    EXPECT_TRUE(data_.XmlFields().empty());
    EXPECT_THROW(Init("POST", "POSTXML=1", "<root><unclosed></root>", "text/xml"), CExceptObj);
    // A posted document declares nothing and references no entity: such a
    // document is refused with 400 before anything of it is taken (entities
    // from outside are never fetched, one inside is never expanded).
    std::string laughs = "<!DOCTYPE root [<!ENTITY e \"" + std::string(100 * 1024, 'x') + "\">]><root><name>";
    // Expanded, 10000 references to 100 KiB would make about 1 GB of text from a document of some
    // 130 KB.
    for (int i = 0; i < 10000; ++i) laughs += "&e;";
    laughs += "</name></root>";
    for (const std::string& refused : {
             std::string("<!DOCTYPE root [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><root><name>&x;</name></root>"),
             laughs,
             std::string("<!DOCTYPE root><root><name>n</name></root>"),
             std::string("<!DOCTYPE root SYSTEM \"http://127.0.0.1:9/x.dtd\"><root/>"),
             std::string("<root><name>&x;</name></root>"),
         }) {
        // Stays 0 when Init throws nothing, so an accepted document fails the check below; an
        // exception of an unrelated type is not caught here and fails the test.
        int status = 0;
        try {
            Init("POST", "POSTXML=1", refused, "text/xml");
        } catch (const HttpStatus& error) {
            status = error.Code();
        }
        EXPECT_EQ(status, 400) << refused.substr(0, 80);
        EXPECT_TRUE(data_.XmlFields().empty()) << refused.substr(0, 80);
    }
    // The five predefined entities, character references and CDATA are text.
    Init("POST", "POSTXML=1", "<root><name>&lt;&gt;&amp;&quot;&apos;&#65;<![CDATA[<b>]]><i>x</i></name></root>",
         "text/xml");
    // &#65; gives A, the CDATA section gives <b> as plain text, and the x of the nested element
    // joins the text of its parent.
    EXPECT_EQ(data_.XmlFields().at("name"), "<>&\"'A<b>x");
}

TEST_F(RequestDecoding, MultipartUploads) {
    std::string binary;
    // All 256 byte values, NUL, CR and LF among them, then a line that starts like a delimiter:
    // only the real boundary may end the content.
    for (int i = 0; i < 256; ++i) binary += char(i);
    binary += "\r\n--not-the-boundary\r\n";
    const std::string b = "----qmboundary";
    // The line break before a delimiter belongs to the delimiter, so the title is just hello and
    // the part named empty has 0 bytes.
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nhello\r\n" + "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"C:\\dir\\a/b.bin\"\r\n"
                       "Content-Type: application/octet-stream\r\n\r\n" +
                       binary + "\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"empty\"; filename=\"e.txt\"\r\n\r\n\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"dots\"; filename=\"..\"\r\n\r\nx\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"create_domains\"\r\n\r\n1\r\n--" + b + "--\r\n";
    Init("POST", "view=import", body, "multipart/form-data; boundary=" + b);
    EXPECT_EQ(data_.MultipartDelimiter(), "--" + b);
    EXPECT_TRUE(data_.HasCreateDomains());
    UploadedFile file;
    ASSERT_EQ(data_.SaveUploadedFile("UPLOAD", file), 0);
    // Both kinds of slash end a folder, so only what follows the last of either is kept.
    EXPECT_EQ(file.fileName, "b.bin");
    EXPECT_EQ(file.mainType, "application");
    EXPECT_EQ(file.subType, "octet-stream");
    EXPECT_EQ(file.size, int64_t(binary.size()));
    std::ifstream in(file.tempPath, std::ios::binary);
    std::stringstream saved;
    saved << in.rdbuf();
    EXPECT_EQ(saved.str(), binary);
    struct stat info;
    ASSERT_EQ(stat(file.tempPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    UploadedFile empty;
    ASSERT_EQ(data_.SaveUploadedFile("EMPTY", empty), 0);
    EXPECT_EQ(empty.size, 0);
    EXPECT_EQ(empty.mainType, "TEXT");
    EXPECT_EQ(data_.SaveUploadedFile("TITLE", file), -1); // no filename
    // Two dots name a folder, so this part is refused like one without a file name.
    EXPECT_EQ(data_.SaveUploadedFile("DOTS", file), -1);
    EXPECT_EQ(data_.SaveUploadedFile("MISSING", file), -1);
}

} // namespace
