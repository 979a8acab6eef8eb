// The body alternatives and attachments of a loaded message, as the content
// tests see them: which parts are which, their types, sizes and texts.
#include "foundation/mail/MimeMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Line ends are bare LF here, so the parts must be found without CR LF. The two text/plain parts
// differ in their disposition: the one marked as an attachment must not count as a body.
const char kMessage[] =
    "Subject: parts\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n"
    "\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\n"
    "\n"
    "--alt\n"
    "Content-Type: text/plain; charset=iso-8859-1\n"
    "Content-Transfer-Encoding: quoted-printable\n"
    "\n"
    "caf=E9\n"
    "--alt\n"
    "Content-Type: TEXT/HTML; charset=utf-8\n"
    "\n"
    "<p>page</p>\n"
    "--alt--\n"
    "--outer\n"
    "Content-Type: text/plain; charset=windows-1252; name=\"notes.txt\"\n"
    "Content-Disposition: attachment; filename=\"notes.txt\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "k3F1b3RlZJQ=\n"
    "--outer\n"
    "Content-Type: application/octet-stream\n"
    "Content-Disposition: attachment; filename=\"data.bin\"\n"
    "Content-Transfer-Encoding: base64\n"
    "\n"
    "AAECAw==\n"
    "--outer\n"
    "Content-Type: message/rfc822\n"
    "\n"
    "Subject: inner\n"
    "Content-Type: text/plain\n"
    "\n"
    "inner body is not this message's\n"
    "--outer--\n";

TEST(MimeMessageParts, BodiesAndAttachmentsOfAMixedMessage) {
    CMimeMessage message;
    ASSERT_TRUE(message.LoadBytes(kMessage));

    // The body inside the attached message is not counted, which would make three.
    ASSERT_EQ(message.BodyAlternativeCount(), 2);
    EXPECT_EQ(message.BodyAlternativeType(0), "text/plain");
    EXPECT_EQ(message.BodyAlternativeType(1), "text/html");
    EXPECT_EQ(message.BodyAlternativeType(2), "");
    std::string text;
    ASSERT_TRUE(message.BodyAlternativeText(0, text));
    // The byte E9 from the quoted-printable text is é in iso-8859-1 and becomes C3 A9 in UTF-8.
    // The line end before the boundary is not part of the text.
    EXPECT_EQ(text, "caf\xc3\xa9");
    EXPECT_FALSE(message.BodyAlternativeText(5, text));

    // The message/rfc822 part is not among the attachments either; it belongs to the attached
    // messages.
    ASSERT_EQ(message.AttachmentCount(), 2);
    EXPECT_EQ(message.AttachmentFileName(0), "notes.txt");
    EXPECT_EQ(message.AttachmentContentType(0), "text/plain");
    // The size counts decoded bytes before charset conversion: six letters and two one-byte quotes
    // make 8, while the UTF-8 text below has 12, as each quote takes three.
    EXPECT_EQ(message.AttachmentSize(0), 8);
    ASSERT_TRUE(message.AttachmentText(0, text));
    EXPECT_EQ(text, "\xe2\x80\x9cquoted\xe2\x80\x9d") << "windows-1252 quotes as UTF-8";

    EXPECT_EQ(message.AttachmentFileName(1), "data.bin");
    EXPECT_EQ(message.AttachmentSize(1), 4);
    std::string data;
    ASSERT_TRUE(message.AttachmentData(1, data));
    // The explicit length is needed, as the data begins with a zero byte that would end a plain
    // literal at once.
    EXPECT_EQ(data, std::string("\0\1\2\3", 4));
    EXPECT_EQ(message.AttachmentSize(2), -1);
    EXPECT_FALSE(message.AttachmentData(2, data));
}

} // namespace
