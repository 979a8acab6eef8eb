// The line assembler both helper clients read replies with, and the BATV
// tag removal of the verification client.
#include "screening/verify/BatvTag.h"
#include "foundation/net/ReplyLineAssembler.h"

#include <gtest/gtest.h>

namespace {

// All pieces go through one assembler, so text without its line feed waits for the next piece.
// What is still unfinished after the last piece is not returned.
std::vector<std::string> Assemble(const std::vector<std::string>& pieces) {
    CReplyLineAssembler assembler;
    std::vector<std::string> lines;
    for (const std::string& piece : pieces)
        assembler.Feed(piece.data(), piece.size(), [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

TEST(ReplyLineAssemblerTest, LinesAreCutAndCleanedByTheRules) {
    // 3071 + 1 + 1928 makes 5000 characters. The X sits just past the 3071st and is missing from
    // both expected lines, which shows that the byte at the cut is dropped.
    const std::string long5000 = std::string(3071, 'a') + "X" + std::string(1928, 'b');
    struct Case {
        const char* what;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    // The NUL case gives its length, 6, because a plain C string would end at the NUL. Its literal
    // is split so that the escapes \0 and \x1a do not swallow the digits that follow them.
    const Case cases[] = {
        {"CR LF and bare LF", {"250 ok\r\n354 go\n"}, {"250 ok", "354 go"}},
        {"split across reads", {"25", "0 o", "k\r", "\n"}, {"250 ok"}},
        {"no line feed yet", {"250 ok"}, {}},
        {"cut at the first CR", {"250 a\rb\r\n"}, {"250 a"}},
        {"NUL and character 26 as blanks",
         {std::string("2\0"
                      "5\x1a"
                      "0\n",
                      6)},
         {"2 5 0"}},
        {"5000 characters: the byte after 3071 is lost",
         {long5000 + "\n"},
         {std::string(3071, 'a'), std::string(1928, 'b')}},
        {"exactly 3071 then LF: the LF ends it",
         {std::string(3071, 'c') + "\nnext\n"},
         {std::string(3071, 'c'), "next"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Assemble(c.pieces), c.lines);
    }
}

TEST(StripBatvTagTest, TagsAreRemovedFromTheFront) {
    struct Case {
        std::string in;
        std::string out;
        bool removed;
    };
    // A tag counts only at the very front and only with a second equals sign; stacked tags all go
    // in one call.
    const Case cases[] = {
        {"prvs=4211abcdef=user@example.org", "user@example.org", true},
        {"PRVS=0123456789=user@example.org", "user@example.org", true},
        {"prvs=1=prvs=2=user@example.org", "user@example.org", true},
        {"user@example.org", "user@example.org", false},
        {"user=prvs=x=y@example.org", "user=prvs=x=y@example.org", false},
        {"prvs=nosecond@example.org", "prvs=nosecond@example.org", false},
    };
    for (const Case& c : cases) {
        // StripBatvTag edits its argument in place, so it gets a copy. When it returns false the
        // address must be unchanged.
        std::string address = c.in;
        EXPECT_EQ(StripBatvTag(address), c.removed) << c.in;
        EXPECT_EQ(address, c.out) << c.in;
    }
}

} // namespace
