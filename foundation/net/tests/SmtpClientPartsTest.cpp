// The pieces of the SMTP client that need no peer: reply lines and codes,
// what an EHLO answer offers, and the choice of the log-on mechanism. The
// dialogues themselves run against real servers in the delivery and
// verification tests.
#include "foundation/net/SmtpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One assembler takes every piece in turn, so a line split over two reads has to be joined from
// what it keeps between the Feed calls.
std::vector<std::string> Lines(CReplyLineAssembler::Overflow overflow, const std::vector<std::string>& pieces) {
    CReplyLineAssembler assembler(overflow);
    std::vector<std::string> lines;
    for (const std::string& piece : pieces)
        assembler.Feed(piece.data(), piece.size(), [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

TEST(SmtpReplyLinesTest, TheRestOfALongLineIsDroppedOrReadAsANewLine) {
    using O = CReplyLineAssembler::Overflow;
    // 3071 bytes is the longest line handed on. A line of 3070 bytes with CR LF therefore ends
    // normally, while after 3071 bytes the CR LF already belongs to the rest: it is dropped and
    // must not show up as an empty line. With RestStartsNewLine the one byte after the cut is
    // lost, so "Xbbb" gives "bbb".
    const std::string a3071(3071, 'a');
    struct Case {
        const char* what;
        O overflow;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"dropped: the rest up to LF", O::RestDropped, {a3071 + "bbb\r\n250 ok\r\n"}, {a3071, "250 ok"}},
        {"dropped: rest across reads", O::RestDropped, {a3071, "bb", "b\n250 ok\n"}, {a3071, "250 ok"}},
        {"dropped: 3070 and CR LF is one line",
         O::RestDropped,
         {std::string(3070, 'c') + "\r\nx\n"},
         {std::string(3070, 'c'), "x"}},
        {"dropped: exactly 3071 and CR LF", O::RestDropped, {a3071 + "\r\n250 ok\n"}, {a3071, "250 ok"}},
        {"new line: the byte after 3071 is lost", O::RestStartsNewLine, {a3071 + "Xbbb\n"}, {a3071, "bbb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Lines(c.overflow, c.pieces), c.lines);
    }
}

TEST(SmtpReplyLinesTest, ClearForgetsAPartialAndACutLine) {
    CReplyLineAssembler assembler(CReplyLineAssembler::Overflow::RestDropped);
    std::vector<std::string> lines;
    auto keep = [&](const std::string& line) { lines.push_back(line); };
    // No LF ever follows this line, yet its first 3071 bytes are expected as a line. The assembler
    // is then still dropping the rest up to the next LF, so without Clear the greeting of the new
    // connection would be swallowed as part of the old line.
    const std::string cut = std::string(3071, 'a') + "rest of the old connection";
    assembler.Feed(cut.data(), cut.size(), keep);
    assembler.Clear();
    // The 9 is the length of the text with CR LF but without the terminating zero.
    assembler.Feed("220 new\r\n", 9, keep);
    EXPECT_EQ(lines, (std::vector<std::string>{std::string(3071, 'a'), "220 new"}));
}

TEST(SmtpReplyCodeTest, CodesOfReplyLines) {
    struct Case {
        const char* line;
        int code;
    };
    // The table fits a rule on the fourth character: a blank or the end of the line gives the
    // number, "-" gives kContinuation and anything else gives 0. That is why "25 " is 25 but "25
    // short", with its "s" in fourth place, is 0.
    const Case cases[] = {
        {"250 ok", 250}, {"250", 250},    {"354 go ahead", 354},   {"250-SIZE 1000", CSmtpClient::kContinuation},
        {"25 ", 25},     {"25 short", 0}, {"what do you mean", 0}, {"250x accepted?", 0}, // not a number: no acceptance
        {" 250 ok", 0},  {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(CSmtpClient::ReplyCode(c.line), c.code) << c.line;
}

// The members are filled by position, both in Read and in the case tables, so their order must
// stay the same in all three. An empty {} stands for nothing offered.
struct Offered {
    bool size, startTls, vrfy, cram, login;
    bool operator==(const Offered&) const = default;
};

// All lines go into the same object, so the offers of a multi-line answer add up; keywords is the
// mask of what may be noticed at all.
Offered Read(const std::vector<std::string>& lines, unsigned keywords) {
    CSmtpCapabilities offers;
    for (const std::string& line : lines) offers.Read(line, keywords);
    return {offers.Size(), offers.StartTls(), offers.Vrfy(), offers.CramMd5(), offers.Login()};
}

TEST(SmtpCapabilitiesTest, KeywordsAreReadAsEachDialogueAsks) {
    const unsigned all =
        CSmtpCapabilities::kSize | CSmtpCapabilities::kAuth | CSmtpCapabilities::kStartTls | CSmtpCapabilities::kVrfy;
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        unsigned keywords;
        Offered offered;
    };
    // An AUTH keyword without a known mechanism behind it counts as no offer, and neither does a
    // keyword count when its line starts with another code or has something other than a blank or
    // "-" after 250.
    const Case cases[] = {
        {"a full answer",
         {"250-peer.test", "250-SIZE 1000", "250-STARTTLS", "250-VRFY", "250 AUTH CRAM-MD5 LOGIN"},
         all,
         {true, true, true, true, true}},
        {"AUTH= and case ignored", {"250-auth=login cram-md5"}, all, {false, false, false, true, true}},
        {"AUTH needs a blank or =", {"250-AUTHX LOGIN", "250 AUTH"}, all, {}},
        {"mechanisms are whole words", {"250-AUTH XLOGIN CRAM-MD5X PLAIN"}, all, {}},
        {"only what is asked for",
         {"250-SIZE", "250-STARTTLS", "250-VRFY", "250 AUTH LOGIN"},
         CSmtpCapabilities::kAuth,
         {false, false, false, false, true}},
        {"not a 250 line", {"220-SIZE", "251-STARTTLS", "250_VRFY"}, all, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Read(c.lines, c.keywords) == c.offered);
    }
}

TEST(SmtpAuthTest, CramMd5IsPreferredAndFallsBackToLoginOnce) {
    struct Case {
        const char* what;
        std::string offers;
        bool forbidCram;
        std::string begin;
        // An empty string means there is no mechanism left to send.
        std::string fallBack;
    };
    const Case cases[] = {
        {"both offered", "250 AUTH CRAM-MD5 LOGIN", false, "AUTH CRAM-MD5", "AUTH LOGIN"},
        {"CRAM-MD5 alone: no fall-back", "250 AUTH CRAM-MD5", false, "AUTH CRAM-MD5", ""},
        {"LOGIN alone", "250 AUTH LOGIN", false, "AUTH LOGIN", ""},
        {"CRAM-MD5 forbidden", "250 AUTH CRAM-MD5 LOGIN", true, "AUTH LOGIN", ""},
        {"PLAIN alone is not spoken", "250 AUTH PLAIN", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSmtpCapabilities offers;
        offers.Read(c.offers, CSmtpCapabilities::kAuth);
        CSmtpAuth auth;
        // This has to come before Begin, which chooses the mechanism from the offers.
        if (c.forbidCram) auth.ForbidCramMd5();
        EXPECT_EQ(auth.Begin(offers), c.begin);
        // The object remembers what Begin chose. Only a log-on begun with CRAM-MD5 has LOGIN to
        // fall back to; one that already began with LOGIN gets an empty string.
        EXPECT_EQ(auth.FallBack(offers), c.fallBack);
        // After the fall-back LOGIN stays: a second refusal has none.
        EXPECT_EQ(auth.FallBack(offers), "");
    }
}

TEST(SmtpAuthTest, AnswersToChallenges) {
    using M = CSmtpAuth::Mechanism;
    // The whole reply line is passed in, code included, so Answer has to skip the "334 " itself.
    const std::string challenge = "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
    EXPECT_EQ(CSmtpAuth::Answer(M::CramMd5, challenge, "tim", "tanstaaftanstaaf", false),
              "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    EXPECT_EQ(CSmtpAuth::Answer(M::Login, "334 VXNlcm5hbWU6", "tim", "secret", false), "dGlt");
    // The name and password are the same as in the call before; the challenge and the last
    // argument differ, and the answer must change with them.
    EXPECT_EQ(CSmtpAuth::Answer(M::Login, "334 UGFzc3dvcmQ6", "tim", "secret", true), "c2VjcmV0");
    // Without a chosen mechanism the answer is empty, even to a well-formed challenge.
    EXPECT_EQ(CSmtpAuth::Answer(M::None, challenge, "tim", "secret", false), "");
}

} // namespace
