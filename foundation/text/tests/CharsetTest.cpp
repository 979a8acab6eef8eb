#include "foundation/text/Charset.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "foundation/text/CharsetConverter.h"
#include "foundation/text/tests/CharsetTestTools.h"

using qmtest::FromHex;
using qmtest::ToHex;

namespace {

std::string Bytes(std::initializer_list<unsigned> values) {
    std::string s;
    for (unsigned v : values) s += static_cast<char>(v);
    return s;
}

// Encodes UTF-8 text into another charset, for detection samples.
std::string EncodeAs(const std::string& utf8, const char* charset) {
    iconv_t cd = iconv_open(charset, "UTF-8");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(utf8.size() * 4, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    EXPECT_NE(iconv(cd, &in, &inLeft, &outPtr, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
}

// Runs a test body once without and once with the process-wide converter.
class WithAndWithoutConverter : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) CreateMultiLanguage();
    }
    void TearDown() override { ReleaseMultiLanguage(); }
};

} // namespace

TEST(Utf8Checks, WellFormednessByCase) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"plain ascii", true},
        {Bytes({0xC0, 0x80}), false},             // overlong NUL
        {Bytes({0xED, 0xA0, 0x80}), false},       // surrogate
        {Bytes({0xF4, 0x90, 0x80, 0x80}), false}, // beyond U+10FFFF
        {Bytes({0x80}), false},                   // lone continuation
        {Bytes({0xE0, 0x9F, 0xBF}), false},       // overlong three-byte form
        {Bytes({0xF0, 0x8F, 0xBF, 0xBF}), false}, // overlong four-byte form
        {Bytes({0xF5, 0x80, 0x80, 0x80}), false},
        {Bytes({0xE2, 0x82}), false},            // cut off
        {Bytes({0xE2, 0x82, 0xAC}), true},       // euro sign
        {Bytes({0xF0, 0x9F, 0x98, 0x80}), true}, // emoji
        {Bytes({0xED, 0x9F, 0xBF}), true},       // last before the surrogates
        {Bytes({0xF4, 0x8F, 0xBF, 0xBF}), true}, // U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsValidUtf8(c.bytes.c_str()), c.valid) << ToHex(c.bytes);
        EXPECT_EQ(HasHighBitChars(c.bytes.c_str()), c.bytes != "plain ascii") << ToHex(c.bytes);
    }
}

TEST(Utf8Checks, StripDropsEachBadByteOnItsOwn) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {Bytes({0x61, 0xC3, 0x28, 0x62}), "a(b"},
        {"ab" + Bytes({0xE2, 0x82}), "ab"},
        {Bytes({0xE2, 0x82, 0xE2, 0x82, 0xAC}), Bytes({0xE2, 0x82, 0xAC})},
        {Bytes({0xC0, 0xAF, 0x41}), "A"},
        {Bytes({0xF0, 0x9F, 0x98, 0x80}), Bytes({0xF0, 0x9F, 0x98, 0x80})},
    };
    for (const Case& c : cases) EXPECT_EQ(StripInvalidUtf8(c.in.data(), c.in.size()), c.out) << ToHex(c.in);
}

// The well-formedness rules agree with Python's strict decoder, and stripping
// agrees with its "ignore" handler, on random byte runs biased towards the
// interesting lead and continuation bytes.
TEST(Utf8Checks, AgreeWithPythonOnRandomBytes) {
    if (!qmtest::ToolAvailable("python3")) GTEST_SKIP() << "python3 not installed";
    const char* script = R"PY(
import random
r = random.Random(20470)
pool = list(range(0, 0x80, 7)) + [0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
       0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xfe, 0xff]
for _ in range(3000):
    b = bytes(r.choice(pool) for _ in range(r.randint(1, 7)))
    try:
        b.decode('utf-8'); ok = 1
    except UnicodeDecodeError:
        ok = 0
    print(b.hex(), ok, b.decode('utf-8', 'ignore').encode('utf-8').hex() or '-')
)PY";
    auto output = qmtest::RunTool("python3 -", script);
    ASSERT_TRUE(output);
    std::istringstream lines(*output);
    std::string hex, stripped;
    int valid, count = 0, validCount = 0;
    while (lines >> hex >> valid >> stripped) {
        std::string bytes = FromHex(hex);
        ASSERT_EQ(IsValidUtf8(bytes.data(), bytes.size()), valid == 1) << hex;
        if (bytes.find('\0') == std::string::npos) {
            ASSERT_EQ(IsValidUtf8(bytes.c_str()), valid == 1) << hex;
        }
        ASSERT_EQ(ToHex(StripInvalidUtf8(bytes.data(), bytes.size())), stripped == "-" ? "" : stripped) << hex;
        ++count;
        validCount += valid;
    }
    EXPECT_EQ(count, 3000);
    EXPECT_GT(validCount, 300); // the sample exercises both answers
}

TEST(CharsetNames, LookUpWithoutRegardToCase) {
    struct Case {
        const char* name;
        unsigned codePage;
    } cases[] = {
        {"UTF-8", 65001},
        {"Latin1", 28591},
        {"x-unknown", 0},
        {"", 0},
        {"437", 437},
        {"SHIFT_JIS", 932},
        {"iso-8859-8 visual", 28598},
        {"KOI8-R", 20866},
        {"gb2312", 936},
        {"ISO-2022-JP", 50220},
        {"x-unicode-2-0-utf-8", 65001},
        {"windows-1254", 1254},
        {"utf-8 ", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CodePageFromCharset(c.name), c.codePage) << c.name;
    EXPECT_EQ(CodePageFromCharset(nullptr), 0u);
}

TEST_P(WithAndWithoutConverter, ConvertsByTheSpecialRules) {
    // ISO 8859-1 and US-ASCII labels are read as Windows-1252.
    EXPECT_EQ(ConvertToUtf8("\x80", 1, 28591), "\xE2\x82\xAC");
    EXPECT_EQ(ConvertToUtf8("\x80", 1, 20127), "\xE2\x82\xAC");
    // ISO 8859-9 is read as Windows-1254.
    EXPECT_EQ(ConvertToUtf8("\x80\xFD", 2, 28599), "\xE2\x82\xAC\xC4\xB1");
    // UTF-8 is only cleaned, never refused.
    EXPECT_EQ(ConvertToUtf8("a\xC3(b", 4, 65001), "a(b");
    EXPECT_EQ(ConvertToUtf8("", 0, 1252), "");
    // Code page 0 (unknown charset name) means the default code page.
    EXPECT_EQ(ConvertToUtf8("caf\xE9", 4, 0), "caf\xC3\xA9");
    // A code page this system cannot convert (ISCII, Mac Japanese) takes the
    // default code page, with or without the converter.
    EXPECT_EQ(ConvertToUtf8("caf\xE9", 4, 57002), "caf\xC3\xA9");
    EXPECT_EQ(ConvertToUtf8("caf\xE9", 4, 10001), "caf\xC3\xA9");
    EXPECT_EQ(ConvertToUtf8("caf\xE9", 4, 4242), "caf\xC3\xA9");
    // Bytes invalid in the code page become U+FFFD; the rest survives.
    EXPECT_EQ(ConvertToUtf8("a\x81 z", 4, 932), "a\xEF\xBF\xBD z");
    EXPECT_EQ(ConvertToUtf8("ab\x82", 3, 932), "ab\xEF\xBF\xBD");
    // A lone surrogate in UTF-16 costs one unit; the rest stays aligned.
    EXPECT_EQ(ConvertToUtf8("a\0\x00\xD8"
                            "b\0",
                            6, 1200),
              "a\xEF\xBF\xBD"
              "b");
    // ISO-2022-JP (stateful) through either route.
    std::string jis = EncodeAs("日本語テキスト", "ISO-2022-JP");
    EXPECT_EQ(ConvertToUtf8(jis.data(), jis.size(), 50220), "日本語テキスト");
    EXPECT_EQ(ConvertToUtf8(jis.data(), jis.size(), 50221), "日本語テキスト");
}

TEST_P(WithAndWithoutConverter, DetectsClearSamples) {
    struct Case {
        const char* text;
        const char* charset;
        unsigned codePage;
    } cases[] = {
        {"日本語のテキストです。これはシフトJISで書かれた文章の例です。", "SHIFT_JIS", 932},
        {"Съешь же ещё этих мягких французских булок, да выпей чаю. Привет мир", "KOI8-R", 20866},
        {"“Déjà vu” – c’est l’été à Noël… Prix: 20 € pour le café crème", "CP1252", 1252},
        {"Grüße aus München, schöne Tage für alle", "UTF-8", 65001},
    };
    for (const Case& c : cases) {
        std::string sample = EncodeAs(c.text, c.charset);
        EXPECT_EQ(DetectCodePage(sample.data(), sample.size()), c.codePage) << c.charset;
    }
    EXPECT_EQ(DetectCodePage("", 0), 0u);
    EXPECT_EQ(DetectCodePage("plain text", 10), 20127u);
}

INSTANTIATE_TEST_SUITE_P(Charset, WithAndWithoutConverter, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Converter" : "NoConverter"; });

// For every code page this system converts, sample texts convert to the same
// UTF-8 as Python's codec of that code page: each byte a single-byte code page
// defines, and sentences in the script of each multi-byte one. The bytes
// listed in `vendorDiffs` are where glibc's tables and Python's differ
// (rare symbols, old Mac tables); there either answer is a fair reading.
TEST(CharsetConversion, AgreesWithPythonCodecs) {
    if (!qmtest::ToolAvailable("python3")) GTEST_SKIP() << "python3 not installed";
    const char* script = R"PY(
single = {37: 'cp037', 437: 'cp437', 708: 'iso8859_6', 737: 'cp737', 775: 'cp775', 850: 'cp850',
  852: 'cp852', 855: 'cp855', 857: 'cp857', 861: 'cp861', 862: 'cp862', 866: 'cp866',
  869: 'cp869', 874: 'cp874', 875: 'cp875', 1026: 'cp1026', 1140: 'cp1140',
  1250: 'cp1250', 1251: 'cp1251', 1252: 'cp1252', 1253: 'cp1253', 1254: 'cp1254',
  1255: 'cp1255', 1256: 'cp1256', 1257: 'cp1257', 1258: 'cp1258', 10000: 'mac_roman',
  10007: 'mac_cyrillic', 10029: 'mac_latin2', 10079: 'mac_iceland', 20273: 'cp273',
  20424: 'cp424', 20866: 'koi8_r', 21866: 'koi8_u', 28592: 'iso8859_2', 28593: 'iso8859_3',
  28594: 'iso8859_4', 28595: 'iso8859_5', 28596: 'iso8859_6', 28597: 'iso8859_7',
  28598: 'iso8859_8', 28603: 'iso8859_13', 28605: 'iso8859_15', 38598: 'iso8859_8',
  # read as their Windows counterparts
  20127: 'cp1252', 28591: 'cp1252', 28599: 'cp1254'}
ja = ['日本語のテキスト、カタカナとひらがな。', 'ｶﾀｶﾅ']
zh_s = ['中文简体文本，你好世界。']
zh_t = ['中文繁體文本，你好世界。']
ko = ['한국어 텍스트입니다.']
all_ = ja + zh_s + zh_t + ko + ['Grüße, €uro & “quotes”', '😀 emoji']
multi = {932: ('cp932', ja), 20932: ('euc_jp', ja), 50220: ('iso2022_jp', ja[:1]),
  936: ('gbk', zh_s), 51936: ('gb2312', zh_s), 54936: ('gb18030', all_), 950: ('cp950', zh_t),
  949: ('cp949', ko), 51949: ('euc_kr', ko), 1361: ('johab', ko), 50225: ('iso2022_kr', ko),
  65000: ('utf_7', all_), 1200: ('utf_16_le', all_), 1201: ('utf_16_be', all_), 65001: ('utf_8', all_)}
for cp, codec in single.items():
    for b in range(1, 256):
        try:
            print(cp, '%02x' % b, bytes([b]).decode(codec).encode('utf-8').hex())
        except UnicodeDecodeError:
            pass
for cp, (codec, texts) in multi.items():
    for s in texts:
        print(cp, s.encode(codec).hex(), s.encode('utf-8').hex())
)PY";
    const std::map<unsigned, std::set<std::string>> vendorDiffs = {
        {875, {"6a", "74", "dc", "dd", "e1", "ec", "ed", "fc", "fd"}},
        {1026, {"9d", "bc"}},
        {10000, {"c6", "f0"}},
        {10007, {"ff"}},
        {10079, {"a0", "c6", "d0", "d1", "d7", "db", "dc", "dd", "e0", "f0", "f6", "f7"}},
        {20273, {"bc"}},
        {20424, {"78", "8f"}},
    };
    auto output = qmtest::RunTool("python3 -", script);
    ASSERT_TRUE(output);
    std::istringstream lines(*output);
    unsigned codePage;
    std::string input, expected;
    std::set<unsigned> codePages;
    while (lines >> codePage >> input >> expected) {
        auto diffs = vendorDiffs.find(codePage);
        if (diffs != vendorDiffs.end() && diffs->second.count(input)) continue;
        std::string bytes = FromHex(input);
        EXPECT_EQ(ToHex(ConvertToUtf8(bytes.data(), bytes.size(), codePage)), expected)
            << "code page " << codePage << " input " << input;
        codePages.insert(codePage);
    }
    EXPECT_EQ(codePages.size(), 62u);
}

TEST(Utf8ToWide, GivesUtf16WithSurrogatePairs) {
    EXPECT_EQ(Utf8ToWide("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), u"aé€😀");
    EXPECT_EQ(Utf8ToWide("x\xFFy"), u"x\uFFFDy");
    EXPECT_EQ(Utf8ToWide(""), u"");
}

// Worker threads share the process-wide converter.
TEST(CharsetConverter, SharedByThreads) {
    CreateMultiLanguage();
    const std::string koi8 = EncodeAs("Съешь же ещё этих мягких французских булок, да выпей чаю.", "KOI8-R");
    const std::string sjis = EncodeAs("日本語のテキストです。これはシフトJISで書かれた文章の例です。", "SHIFT_JIS");
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string& sample = t % 2 ? koi8 : sjis;
            const unsigned expected = t % 2 ? 20866 : 932;
            for (int i = 0; i < 50; ++i) {
                if (DetectCodePage(sample.data(), sample.size()) != expected) ++failures[t];
                if (ConvertToUtf8(sample.data(), sample.size(), expected).empty()) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ReleaseMultiLanguage();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}
