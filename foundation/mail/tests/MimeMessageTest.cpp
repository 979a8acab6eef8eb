// The message class over real messages: what it builds reads back in
// Python's email package, what it loads unchanged saves back byte for byte,
// and malformed mail loads without fault.
#include "foundation/mail/HeaderFolding.h"
#include "foundation/mail/MimeMessage.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Runs a Python snippet with the file as argv[1]; answers its output.
std::string RunPython(const std::string& script, const std::string& path) {
    // The folder holds the script and has to live until Python has finished, which pclose waits
    // for.
    qmtest::TempDir dir("qmpy");
    auto file = dir.WriteFile("check.py", script);
    // Error output is merged into the answer, so a Python traceback appears in the message of the
    // check that fails.
    std::string command = "python3 " + file.string() + " " + path + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The default policy decodes encoded words, so subject and sender print as plain text. The walk
// prints a container before its children, three fields a line with a space between; an empty field
// leaves its space, so a bare container ends in two. For bareLF, the CR LF pairs are removed first
// and the line feeds left over are counted.
const char kStructureCheck[] = R"(import sys, email
from email import policy
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)
print('subject=' + m['subject'])
print('from=' + str(m['from']))
print('mailer=' + str(m['x-mailer']))
for p in m.walk():
    print(p.get_content_type(), p.get_filename() or '', (p['content-id'] or '').strip('<>'))
html = m.get_body(('html',)).get_content()
print('htmlrefs=' + ','.join(s.split('"')[0] for s in html.split('cid:')[1:]))
raw = open(sys.argv[1], 'rb').read()
print('bareLF=' + str(raw.replace(b'\r\n', b'').count(b'\n')))
)";

TEST(MimeMessageTest, BuiltMessageReadsBackInPython) {
    qmtest::TempDir dir;
    CMimeMessage message;
    message.SetFrom("Quillmère Gateway", "postmaster@example.test");
    message.AddTo("Ann", "ann@example.test");
    message.SetSubject("Quarantäne report");
    message.SetDate(1700000000);
    message.SetMailer("Quillmere");
    message.SetHtmlBody("<p>Hi</p>");
    // The image is added while the first HTML body is in place, because its Content-ID is known
    // only from the answer. The body is then set again with the reference. The explicit length
    // keeps the two zero bytes at the end.
    std::string cid = message.AddRelatedItem("logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png");
    message.SetHtmlBody("<p>Hi</p><img src=\"cid:" + cid + "\">");
    message.AddAttachment("report.csv", "a,b\n1,2\n", "text/csv");
    std::string path = dir.Str() + "/out.eml";
    ASSERT_TRUE(message.SaveFile(path));

    std::string out = RunPython(kStructureCheck, path);
    EXPECT_NE(out.find("subject=Quarantäne report\n"), std::string::npos) << out;
    EXPECT_NE(out.find("from=Quillmère Gateway <postmaster@example.test>"), std::string::npos) << out;
    EXPECT_NE(out.find("mailer=Quillmere\n"), std::string::npos) << out;
    // The order shows the nesting: mixed holds related and the CSV file, and related holds the
    // HTML and its image. A single text/html line also shows that the second SetHtmlBody replaced
    // the first body.
    EXPECT_NE(out.find("multipart/mixed  \nmultipart/related  \ntext/html  \nimage/png logo.png " + cid +
                       "\ntext/csv report.csv \n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("htmlrefs=" + cid + "\n"), std::string::npos) << out;
    // The CSV data was given with bare line feeds, so this fails if they reach the file as they
    // are.
    EXPECT_NE(out.find("bareLF=0"), std::string::npos) << out;
}

TEST(MimeMessageTest, BodiesAreReadAndReplaced) {
    CMimeMessage message;
    ASSERT_TRUE(
        message.LoadBytes("From: a@b\r\nSubject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/alternative; boundary=XX\r\n\r\n"
                          "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain one\r\n"
                          "--XX\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>html</b>\r\n--XX--\r\n"));
    EXPECT_EQ(message.Subject(), "Grüße");
    // The CR LF before a boundary line belongs to the boundary, so the body ends without one.
    EXPECT_EQ(message.TextBody(), "plain one");
    EXPECT_EQ(message.HtmlBody(), "<b>html</b>");
    message.SetTextBody("new plain");
    message.SetHtmlBody("<i>new</i>");
    // The changed message is written and parsed afresh, so the new bodies are checked as a
    // receiver would find them, not as held in memory.
    CMimeMessage reread;
    ASSERT_TRUE(reread.LoadBytes(message.ToBytes()));
    EXPECT_EQ(reread.TextBody(), "new plain");
    EXPECT_EQ(reread.HtmlBody(), "<i>new</i>");
    EXPECT_EQ(reread.AttachedMessageCount(), 0);
}

TEST(MimeMessageTest, ReplacedBodyGetsAnEncodingThatCarriesIt) {
    CMimeMessage message;
    ASSERT_TRUE(
        message.LoadBytes("From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n"
                          "Content-Transfer-Encoding: 7bit\r\n\r\nplain\r\n"));
    // The new text has a two-byte and a three-byte character, which neither the old us-ascii
    // charset nor the 7bit encoding can carry, so both headers have to change with the body.
    message.SetTextBody("caf\xC3\xA9 \xE2\x82\xAC");
    const std::string bytes = message.ToBytes();
    EXPECT_EQ(bytes.find("7bit"), std::string::npos) << bytes;
    // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
    // and they would pass the comparison.
    for (unsigned char c : bytes) EXPECT_LT(c, 0x80) << bytes;
    CMimeMessage reread;
    ASSERT_TRUE(reread.LoadBytes(bytes));
    EXPECT_EQ(reread.TextBody(), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(MimeMessageTest, BodiesInsideSignedOrEncryptedPartsAreSealed) {
    struct Case {
        const char* top;
        CMimeMessage::BodyState text, html;
    };
    // The parts are the same in each case and only the container's type differs, so the state must
    // come from the container. A missing HTML body answers None even inside a sealed one.
    const Case cases[] = {
        {"multipart/mixed", CMimeMessage::BodyState::Editable, CMimeMessage::BodyState::None},
        {"multipart/signed; protocol=\"application/pgp-signature\"", CMimeMessage::BodyState::Sealed,
         CMimeMessage::BodyState::None},
        {"multipart/encrypted; protocol=\"application/pgp-encrypted\"", CMimeMessage::BodyState::Sealed,
         CMimeMessage::BodyState::None},
    };
    for (const auto& c : cases) {
        CMimeMessage message;
        ASSERT_TRUE(message.LoadBytes(std::string("From: a@b\r\nMIME-Version: 1.0\r\nContent-Type: ") + c.top +
                                      "; boundary=B\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nx\r\n"
                                      "--B\r\nContent-Type: application/octet-stream\r\n\r\ny\r\n--B--\r\n"));
        EXPECT_EQ(message.TextBodyState(), c.text) << c.top;
        EXPECT_EQ(message.HtmlBodyState(), c.html) << c.top;
    }
}

// Both inner messages end in CR LF, which must survive when they are saved from inside the
// multipart.
const std::string kInner1 =
    "From: one@example.test\r\nTo: x@example.test\r\nSubject: first\r\n"
    "Message-ID: <1@example.test>\r\n\r\nFirst body.\r\n";
const std::string kInner2 =
    "From: two@example.test\r\nSubject: second\r\nMIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n\r\nSecond body.\r\nline two\r\n";

TEST(MimeMessageTest, UnchangedMessagesSaveBackByteForByte) {
    // The folded Content-Type line and the preamble are details that writing the message anew
    // could easily change. The extra CR LF after each inner message belongs to the boundary, so
    // the inner message keeps its own last line end.
    const std::string forwarded =
        "From: fw@example.test\r\nTo: x@example.test\r\nSubject: fwd\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n\r\n"
        "preamble\r\n--b1\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--b1\r\nContent-Type: message/rfc822\r\n\r\n" +
        kInner1 + "\r\n--b1\r\nContent-Type: message/rfc822\r\n\r\n" + kInner2 +
        "\r\n--b1--\r\n"; // the CR LF before a boundary belongs to the boundary
    for (const std::string& text : {kInner1, kInner2, forwarded}) {
        CMimeMessage message;
        ASSERT_TRUE(message.LoadBytes(text));
        EXPECT_EQ(message.ToBytes(), text);
    }
    CMimeMessage message;
    ASSERT_TRUE(message.LoadBytes(forwarded));
    ASSERT_EQ(message.AttachedMessageCount(), 2);
    qmtest::TempDir dir;
    ASSERT_TRUE(message.SaveAttachedMessage(0, dir.Str() + "/1.eml"));
    ASSERT_TRUE(message.SaveAttachedMessage(1, dir.Str() + "/2.eml"));
    // Two messages are attached, so index 2 is the first one out of range.
    EXPECT_FALSE(message.SaveAttachedMessage(2, dir.Str() + "/3.eml"));
    EXPECT_EQ(qmtest::ReadFile(dir.Path() / "1.eml"), kInner1);
    EXPECT_EQ(qmtest::ReadFile(dir.Path() / "2.eml"), kInner2);
}

TEST(MimeMessageTest, MalformedInputLoadsWithoutFault) {
    // Each round opens one more multipart inside the last and none is closed. With the outermost,
    // b0 to b199 make 200 levels, and a message is attached at the bottom.
    std::string deep = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
    for (int i = 1; i < 200; ++i)
        deep += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" + std::to_string(i) +
                "\r\n\r\n";
    deep += "--b199\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nx\r\n";
    const std::string cases[] = {
        "Subject: no end\r\nContent-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: "
        "text/plain\r\n\r\nx",
        std::string("Subject: nul\0here\r\n\r\nbody\0with nul\r\n", 34),
        "Subject: bare\nContent-Type: text/plain\n\nline one\nline two\n",
        deep,
        "",
        "no header at all",
    };
    for (const std::string& text : cases) {
        CMimeMessage message;
        message.LoadBytes(text);
        std::string saved = message.ToBytes();
        // The first line feed must come right after the first CR. For "Subject: bare" the CR
        // stands at 13, so the line feed has to be at 14. Output without any CR LF must have no
        // line feed at all.
        EXPECT_EQ(saved.find("\n"),
                  saved.find("\r\n") == std::string::npos ? std::string::npos : saved.find("\r\n") + 1);
        // The answers of these calls do not matter, only that they return on a malformed tree.
        // Adding the attachment comes last because it changes the message.
        message.TextBody();
        message.AttachedMessageCount();
        message.AddAttachment("a.bin", "x", "application/octet-stream");
    }
}

TEST(HeaderFoldingTest, WrittenHeadersStayWithinLimitsAndUnfoldToTheirValue) {
    std::string words;
    for (int i = 0; i < 60; ++i) words += " word" + std::to_string(i);
    const std::string longToken(3000, 'x');
    const std::string cases[] = {"X-Spam-Score: 5.00;" + words, "X-Long: " + longToken,
                                 "X-QMDNSBL-Result: host, date\n\tlisted at" + words, "Short: value"};
    for (const std::string& header : cases) {
        std::string folded = FoldHeader(header);
        ASSERT_GE(folded.size(), 2u);
        EXPECT_EQ(folded.substr(folded.size() - 2), "\r\n");
        size_t start = 0;
        while (start < folded.size()) {
            size_t end = folded.find("\r\n", start);
            EXPECT_LE(end - start, kMaxHeaderLine);
            // The long token has no space to fold at, so its header is held only to the hard
            // limit; the other headers must also keep within the fold column.
            if (header.find(" " + longToken) == std::string::npos) {
                EXPECT_LE(end - start, kFoldColumn) << header;
            }
            start = end + 2;
        }
        // Unfolding removes only the CR LF and keeps the space or tab that begins the next line.
        // The expected value loses just its line feed, so "date", line feed, tab, "listed" must
        // come back as "date", tab, "listed".
        std::string unfolded = folded.substr(0, folded.size() - 2), expected = header;
        for (size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(at, 2);
        for (size_t at; (at = expected.find('\n')) != std::string::npos;) expected.erase(at, 1);
        if (header.find(" " + longToken) == std::string::npos) {
            EXPECT_EQ(unfolded, expected);
        }
    }
    // CR, LF and NUL each become one space; the length 7 carries the text past its zero byte.
    EXPECT_EQ(HeaderSafe(std::string("a\rb\nc\0d", 7)), "a b c d");
}

TEST(HeaderFoldingTest, EncodedWordsAreShortAndSplitAtCharacters) {
    EXPECT_EQ(EncodeHeaderWords("plain ascii"), "plain ascii");
    std::string text;
    // The group is 2 + 2 + 3 = 7 bytes long, so a cut at a fixed byte count would sooner or later
    // fall inside a character.
    for (int i = 0; i < 40; ++i) text += "äö€";
    std::string encoded = EncodeHeaderWords(text);
    std::string decoded;
    size_t start = 0;
    while (start < encoded.size()) {
        size_t end = encoded.find(' ', start);
        if (end == std::string::npos) end = encoded.size();
        std::string word = encoded.substr(start, end - start);
        // The frame around the text takes 12 of the 75 characters, leaving 63, or 60 in whole
        // base64 groups, which is 45 bytes. Six groups of the text and one more ä make 44 bytes,
        // and the next character would not fit, so a word has to stop there or earlier.
        EXPECT_LE(word.size(), 75u);
        EXPECT_EQ(word.rfind("=?UTF-8?B?", 0), 0u);
        start = end + 1;
    }
    CMimeMessage message;
    ASSERT_TRUE(message.LoadBytes("Subject: " + encoded + "\r\n\r\nx\r\n"));
    // The spaces between neighbouring encoded words only separate them and must vanish in
    // decoding, or the subject would gain blanks.
    EXPECT_EQ(message.Subject(), text);
    // The ä takes bytes 2 and 3, so a limit of 2 would halve it; it is dropped whole.
    EXPECT_EQ(CutUtf8("aä", 2), "a");
}

} // namespace
