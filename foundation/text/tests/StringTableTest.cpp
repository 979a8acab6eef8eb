/*
 * Pins down the reply lines built from a text id, a code and an optional argument: exact wording,
 * line end, and what happens to an overlong argument.
 */
#include "foundation/text/StringTable.h"

#include <gtest/gtest.h>

#include <string>

TEST(FormatReply, CodeTextAndLineEnd) {
    struct Case {
        std::string reply;
        std::string expected;
    };
    const Case cases[] = {
        {FormatReply(725, 421, 12), "421 Sorry, SMTP server too busy right now (12).  Try again later.\r\n"},
        {FormatReply(720, 513, "a@b"), "513 <a@b>, Invalid syntax\r\n"},
        {FormatReply(705, 214), "214 Help system currently inactive.\r\n"},
        {FormatReply(705, 0), "Help system currently inactive.\r\n"}, // no code: the text alone
        {FormatReply(999, 250), "250 \r\n"},                          // an id without a text
    };
    for (const Case& c : cases) EXPECT_EQ(c.reply, c.expected);
}

TEST(FormatReply, LongArgumentIsCutNotOverrun) {
    const std::string reply = FormatReply(720, 513, std::string(5000, 'x').c_str());
    // "513 " gives 4 bytes, the cut text 1023 and the line end 2, so 1029 in all; the cut shortens
    // the text and must leave the CRLF whole.
    EXPECT_EQ(reply.size(), 4u + 1023u + 2u);
    EXPECT_EQ(reply.substr(0, 5), "513 <");
    EXPECT_EQ(reply.substr(reply.size() - 2), "\r\n");
}
