// The canonical forms and tag lists of the signature libraries, on the
// examples of RFC 6376.
#include <gtest/gtest.h>

#include "dkim/MailText.h"

namespace {

using namespace sigmail;

TEST(MailTextTest, Rfc6376Example) {
    const ParsedMessage m = ParseMessage("A: X\r\nB : Y\t\r\n\tZ  \r\n\r\n C \r\nD \t E\r\n\r\n\r\n");
    ASSERT_EQ(m.headers.size(), 2u);
    EXPECT_EQ(CanonHeader(m.headers[0], Canon::Relaxed) + CanonHeader(m.headers[1], Canon::Relaxed),
              "a:X\r\nb:Y Z\r\n");
    EXPECT_EQ(CanonHeader(m.headers[0], Canon::Simple) + CanonHeader(m.headers[1], Canon::Simple),
              "A: X\r\nB : Y\t\r\n\tZ  \r\n");
    EXPECT_EQ(CanonBody(m.body, Canon::Relaxed), " C\r\nD E\r\n");
    EXPECT_EQ(CanonBody(m.body, Canon::Simple), " C \r\nD \t E\r\n");
}

TEST(MailTextTest, EmptyAndUnterminatedBodies) {
    struct {
        const char* body;
        Canon canon;
        const char* expected;
    } cases[] = {
        {"", Canon::Simple, "\r\n"},   {"", Canon::Relaxed, ""},          {"\r\n\r\n", Canon::Simple, "\r\n"},
        {"x", Canon::Simple, "x\r\n"}, {"x \t", Canon::Relaxed, "x\r\n"}, {"a b \r\n\r\n", Canon::Nofws, "ab\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(CanonBody(c.body, c.canon), c.expected) << c.body;
    // Bare line feeds become CR LF when a message is read.
    EXPECT_EQ(ParseMessage("A: 1\n\nx\ny\n").body, "x\r\ny\r\n");
}

TEST(MailTextTest, TagListsAndSignatureValue) {
    const auto tags = ParseTagList(" v=1; a = rsa-sha256 ;\r\n\tb=ab\r\n\t cd; d=example.com;");
    ASSERT_TRUE(tags);
    EXPECT_EQ(tags->at("a"), "rsa-sha256");
    EXPECT_EQ(RemoveWhitespace(tags->at("b")), "abcd");
    EXPECT_FALSE(ParseTagList("d=a; d=b")) << "a tag twice";
    EXPECT_FALSE(ParseTagList("d=a; nonsense"));
    // Only the b= tag loses its value, not bh= and not a value ending in "b=".
    EXPECT_EQ(WithoutSignatureValue("DKIM-Signature: bh=xyz; z=ab=; b=abc\r\n\tdef; d=x\r\n"),
              "DKIM-Signature: bh=xyz; z=ab=; b=; d=x\r\n");
    EXPECT_EQ(WithoutSignatureValue("DKIM-Signature: d=x; b=abc\r\n"), "DKIM-Signature: d=x; b=\r\n");
}

} // namespace
