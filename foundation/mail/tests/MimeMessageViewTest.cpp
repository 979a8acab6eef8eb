// What the message view reads of a loaded message: the header fields in
// order with decoded one-line values, the attachments with their content
// ids, and the bodies as valid UTF-8 whatever their charset.
#include "foundation/mail/MimeMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Fields are read by index into a vector rather than a map, so a repeated name such as Received
// keeps both its entries and their places.
std::vector<std::pair<std::string, std::string>> Headers(const CMimeMessage& mail) {
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < mail.HeaderCount(); ++i) fields.emplace_back(mail.HeaderName(i), mail.HeaderValue(i));
    return fields;
}

TEST(MimeMessageView, HeaderFieldsInOrderDecodedOnOneLine) {
    // The X-Bad literal is split after \xFF because the b that follows is a hex digit and would be
    // read into the escape.
    const std::string raw =
        "Received: from a\r\n\tby b\r\n"
        "Subject: =?iso-8859-1?q?Gr=FC=DFe?= und =?utf-8?b?4oKs?=\r\n"
        "X-Eight-Bit: caf\xC3\xA9\r\n"
        "From: \"Eve\" <eve@evil.example>\r\n"
        "Received: second\r\n"
        "X-Bad: a\xFF" "b\r\n"
        "\r\n"
        "body\r\n";
    CMimeMessage mail;
    ASSERT_TRUE(mail.LoadBytes(raw));
    const auto fields = Headers(mail);
    // The loop below indexes names by the field count and later lines read fields[5], so a wrong
    // count has to end the test here.
    ASSERT_EQ(fields.size(), 6u);
    const char* const names[] = {"Received", "Subject", "X-Eight-Bit", "From", "Received", "X-Bad"};
    for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(fields[i].first, names[i]) << i;
    // Only the line break must be gone; how much white space unfolding leaves between the two
    // halves is left open.
    EXPECT_EQ(fields[0].second.find_first_of("\r\n"), std::string::npos) << fields[0].second;
    EXPECT_NE(fields[0].second.find("from a"), std::string::npos);
    EXPECT_NE(fields[0].second.find("by b"), std::string::npos);
    // Latin-1 FC and DF become C3 BC and C3 9F, and the base64 4oKs decodes to E2 82 AC.
    EXPECT_EQ(fields[1].second, "Gr\xC3\xBC\xC3\x9F" "e und \xE2\x82\xAC");
    EXPECT_EQ(fields[2].second, "caf\xC3\xA9");
    EXPECT_EQ(fields[4].second, "second");
    // An 8-bit byte that is no UTF-8 is still text, never invalid UTF-8.
    const std::string& bad = fields[5].second;
    EXPECT_EQ(bad.front(), 'a');
    EXPECT_EQ(bad.back(), 'b');
    EXPECT_EQ(bad.find('\xFF'), std::string::npos);
    // Six fields have the indices 0 to 5, so 6 and -1 test both sides of the range: they answer an
    // empty string.
    EXPECT_EQ(mail.HeaderName(6), "");
    EXPECT_EQ(mail.HeaderValue(-1), "");
}

// GMime keeps a message's own Content-* fields on its top part: they are
// listed with the others, where the message has them.
TEST(MimeMessageView, TopContentFieldsStandInTheirPlace) {
    const std::string raw =
        "Content-Transfer-Encoding: base64\r\nFrom: a@x.example\r\nContent-Type: text/plain; charset=us-ascii\r\n"
        "Subject: s\r\n\r\naGk=\r\n";
    CMimeMessage mail;
    ASSERT_TRUE(mail.LoadBytes(raw));
    const auto fields = Headers(mail);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Content-Transfer-Encoding", "base64"},
        {"From", "a@x.example"},
        {"Content-Type", "text/plain; charset=us-ascii"},
        {"Subject", "s"}};
    EXPECT_EQ(fields, expected);
    EXPECT_EQ(mail.HeaderName(4), "");
}

TEST(MimeMessageView, AttachmentsWithContentIdSizeTypeAndName) {
    const std::string raw =
        "Subject: parts\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
        "--b\r\nContent-Type: image/png\r\nContent-ID: <logo@x.example>\r\n"
        "Content-Disposition: inline; filename=\"logo.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAwQF\r\n"
        "--b\r\nContent-Type: application/pdf; name=\"=?utf-8?q?R=C3=A9sum=C3=A9.pdf?=\"\r\n"
        "Content-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
        "--b--\r\n";
    CMimeMessage mail;
    ASSERT_TRUE(mail.LoadBytes(raw));
    // The first part has no disposition or file name and serves as the body, so it is not counted;
    // the image is, although its disposition is inline.
    ASSERT_EQ(mail.AttachmentCount(), 2);
    EXPECT_EQ(mail.AttachmentContentId(0), "logo@x.example");
    // Sizes are of the decoded data: eight base64 characters without padding give 6 bytes, and the
    // eight of the second attachment, one of them padding, give 5.
    EXPECT_EQ(mail.AttachmentSize(0), 6);
    EXPECT_EQ(mail.AttachmentContentType(0), "image/png");
    EXPECT_EQ(mail.AttachmentFileName(0), "logo.png");
    EXPECT_EQ(mail.AttachmentContentId(1), "");
    EXPECT_EQ(mail.AttachmentSize(1), 5);
    EXPECT_EQ(mail.AttachmentContentType(1), "application/pdf");
    // This part's disposition has no filename, so the name comes from the name parameter of
    // Content-Type, with its encoded word decoded.
    EXPECT_EQ(mail.AttachmentFileName(1), "R\xC3\xA9sum\xC3\xA9.pdf");
    EXPECT_EQ(mail.AttachmentContentId(2), "");
    EXPECT_FALSE(mail.HasHtmlBody());
    // The line break before a boundary belongs to the boundary, hence no CRLF after hello.
    EXPECT_EQ(mail.TextBodyUtf8(), "hello");
}

TEST(MimeMessageView, BodiesAreUtf8WhateverTheirCharset) {
    struct Case {
        const char* what;
        std::string raw;
        bool html;
        std::string body;
    };
    const std::string head = "Subject: x\r\nMIME-Version: 1.0\r\n";
    // The last two cases count replacement characters: FF and a C3 without its continuation byte
    // give one EF BF BD each while the ( survives, and the cut-off E2 82 gives two, one for each
    // byte.
    const Case cases[] = {
        {"a Latin-1 HTML part", head + "Content-Type: text/html; charset=iso-8859-1\r\n\r\n<p>caf\xE9</p>", true,
         "<p>caf\xC3\xA9</p>"},
        {"quoted-printable windows-1252", head +
             "Content-Type: text/html; charset=windows-1252\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
             "=93q=94 =80",
         true, "\xE2\x80\x9Cq\xE2\x80\x9D \xE2\x82\xAC"},
        {"bad bytes in a UTF-8 part", head + "Content-Type: text/plain; charset=utf-8\r\n\r\na\xFF\xC3(b", false,
         "a\xEF\xBF\xBD\xEF\xBF\xBD(b"},
        {"a multibyte character cut off", head + "Content-Type: text/plain; charset=utf-8\r\n\r\nend\xE2\x82", false,
         "end\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMimeMessage mail;
        ASSERT_TRUE(mail.LoadBytes(c.raw));
        EXPECT_EQ(mail.HasHtmlBody(), c.html);
        EXPECT_EQ(c.html ? mail.HtmlBodyUtf8() : mail.TextBodyUtf8(), c.body);
    }
}

} // namespace
