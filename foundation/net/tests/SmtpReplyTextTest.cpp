// The whole reply the SMTP client keeps beside each reply line's code: the
// lines of one reply joined, a new reply started after a last line, and a
// reply that never ends kept to a bounded size.
#include "foundation/net/EventSocket.h"
#include "foundation/net/SmtpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SmtpReplyTextTest, EachReplyWholeAsItsLinesCame) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string text; // after the last of them
    };
    const Case cases[] = {
        {"one line", {"220 mx.test ESMTP"}, "220 mx.test ESMTP"},
        {"several lines ending in a bare code",
         {"250-mx.test", "250-PIPELINING", "250 "},
         "250-mx.test\n250-PIPELINING\n250 "},
        {"a reply after a finished one starts afresh",
         {"250-mx.test", "250 HELP", "235 2.7.0 Accepted"},
         "235 2.7.0 Accepted"},
        {"a continuation so far", {"220 mx.test", "250-mx.test", "250-SIZE 100"}, "250-mx.test\n250-SIZE 100"},
        {"a line without a code is a reply of its own", {"250-mx.test", "250 HELP", "garbage"}, "garbage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEventSocket socket;
        CSmtpClient client(socket, 4, CReplyLineAssembler::Overflow::RestDropped);
        for (const std::string& line : c.lines) client.ReadReply(line);
        EXPECT_EQ(client.ReplyText(), c.text);
    }
}

TEST(SmtpReplyTextTest, AnEndlessReplyStaysBoundedAndResetForgetsIt) {
    CEventSocket socket;
    CSmtpClient client(socket, 4, CReplyLineAssembler::Overflow::RestDropped);
    const std::string line = "250-" + std::string(96, 'x');
    for (int i = 0; i < 1000; ++i) client.ReadReply(line);
    EXPECT_LE(client.ReplyText().size(), CSmtpClient::kMaxReplyText);
    EXPECT_GE(client.ReplyText().size(), CSmtpClient::kMaxReplyText - line.size() - 1);
    EXPECT_EQ(client.ReplyText().rfind(line, 0), 0u) << "the first lines are kept";
    client.Reset();
    EXPECT_EQ(client.ReplyText(), "");
    client.ReadReply("220 next.test");
    EXPECT_EQ(client.ReplyText(), "220 next.test");
}

} // namespace
