// What goes on the wire without a peer: the DATA form of stored bodies,
// whatever the chunking, and the CRAM-MD5 answer.
#include "SMTPEngine/delivery/SmtpDotStuffer.h"
#include "SMTPEngine/delivery/SmtpSocket.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Stuff(const std::string& body, size_t chunk) {
    SmtpDotStuffer stuffer;
    std::string out;
    for (size_t at = 0; at < body.size(); at += chunk)
        stuffer.Feed(body.data() + at, std::min(chunk, body.size() - at), out);
    stuffer.Finish(out);
    return out;
}

TEST(SmtpDotStuffer, EveryChunkingGivesTheSameWireForm) {
    struct Case {
        const char* name;
        std::string body;
        std::string wire;
    };
    const Case cases[] = {
        {"empty", "", ".\r\n"},
        {"first line a dot", ".\r\nb\r\n", "..\r\nb\r\n.\r\n"},
        {"double dot", "..x\r\n", "...x\r\n.\r\n"},
        {"last line without CR LF", "a\r\nb", "a\r\nb\r\n.\r\n"},
        {"last line with CR LF", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {"bare LF", "a\nb\n", "a\r\nb\r\n.\r\n"},
        {"bare CR", "a\rb\r", "a\r\nb\r\n.\r\n"},
        {"smuggled end of data", "a\n.\nMAIL FROM:<x>\n", "a\r\n..\r\nMAIL FROM:<x>\r\n.\r\n"},
        {"dot after bare CR", "a\r.b", "a\r\n..b\r\n.\r\n"},
        {"dot not at line start", "a.b\r\n", "a.b\r\n.\r\n"},
    };
    for (const Case& c : cases)
        for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(4000)})
            EXPECT_EQ(Stuff(c.body, chunk), c.wire) << c.name << ", chunks of " << chunk;
}

TEST(SmtpDotStuffer, WireFormHasNoBareLineEndsAndDoublesLineStartDots) {
    // Every byte pattern of length 6 over the interesting alphabet.
    const char alphabet[] = {'\r', '\n', '.', 'x'};
    for (int n = 0; n < 4096; ++n) {
        std::string body;
        for (int i = 0, v = n; i < 6; ++i, v /= 4) body += alphabet[v % 4];
        const std::string wire = Stuff(body, 5);
        for (size_t i = 0; i < wire.size(); ++i) {
            if (wire[i] == '\r') {
                ASSERT_EQ(wire[i + 1], '\n') << n;
            }
            if (wire[i] == '\n') {
                ASSERT_TRUE(i > 0 && wire[i - 1] == '\r') << n;
            }
        }
        // The only line that is a single dot is the terminator.
        const std::string lines = "\r\n" + wire;
        ASSERT_EQ(lines.find("\r\n.\r\n"), lines.size() - 5) << n;
        // Any other line that starts with a dot starts with two.
        for (size_t at = lines.find("\r\n."); at != std::string::npos && at + 5 < lines.size();
             at = lines.find("\r\n.", at + 1))
            ASSERT_EQ(lines[at + 3], '.') << n;
    }
}

TEST(CramMd5Answer, MatchesTheExampleOfItsDefinition) {
    // The user "tim", password "tanstaaftanstaaf", and the challenge
    // "<1896.697170952@postoffice.reston.mci.net>".
    EXPECT_EQ(CramMd5Answer("tim", "tanstaaftanstaaf", "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"),
              "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
}

} // namespace
