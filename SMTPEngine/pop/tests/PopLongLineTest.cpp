// POP3 retrieval of lines longer than the socket's line buffer: the reader
// takes such a line in pieces of CPopSocket::kMaxLine bytes, and only a
// piece that starts a line may end the message or carry an added dot.
#include "SMTPEngine/pop/tests/ScriptedPop.h"

#include <algorithm>
#include <set>

namespace {

using poptest::Deleted;
using poptest::Mailbox;
using poptest::ScriptedPop;

constexpr size_t kPiece = CPopSocket::kMaxLine;

// A line as the server sends it, without its line end: `length` bytes of
// 'A' with a '.' where each later piece begins, and when stuffed the added
// dot of a line that begins with one.
std::string WireLine(size_t length, bool stuffed) {
    std::string line(length, 'A');
    for (size_t at = kPiece; at < length; at += kPiece) line[at] = '.';
    if (stuffed) line[0] = line[1] = '.';
    return line;
}

// A message for bob as stored, and the RETR reply that carries it.
struct Served {
    std::string stored;
    std::string reply;
};

Served ServedMessage(const std::string& id, const std::string& wireLine, const std::string& ending,
                     const std::string& status = "+OK") {
    const std::string head =
        "From: a@far.test\r\nTo: bob@pop.test\r\nSubject: s\r\nMessage-ID: <" + id + "@far.test>\r\n\r\nbefore\r\n";
    const std::string own = wireLine.starts_with("..") ? wireLine.substr(1) : wireLine;
    return {head + own + ending + "after\r\n", status + "\r\n" + head + wireLine + ending + "after\r\n.\r\n"};
}

// Where a stored message first differs from the one sent: the texts
// themselves are too long to read in a failure.
std::string Difference(const std::string& got, const std::string& want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    if (at == got.size() && at == want.size()) return {};
    return "differs at byte " + std::to_string(at) + " (stored " + std::to_string(got.size()) + " bytes, sent " +
           std::to_string(want.size()) + ")";
}

class PopLongLineTest : public poptest::ScriptedPopTest {
protected:
    // The Inbound folder holds exactly these messages, byte for byte.
    void ExpectStored(std::vector<std::string> want, const std::string& log) {
        std::vector<std::string> got = Queued();
        ASSERT_EQ(got.size(), want.size()) << log;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Difference(got[i], want[i]), "") << "message " << i;
    }
};

TEST_F(PopLongLineTest, LinesAroundThePieceSizeArriveWholeAndBothMessagesAreDeleted) {
    struct Case {
        size_t length; // of the line as sent, without its end
        bool stuffed;  // sent with an added leading dot
        const char* ending;
    } cases[] = {
        {kPiece - 1, false, "\r\n"},     {kPiece, false, "\r\n"},         {kPiece + 1, false, "\r\n"},
        {kPiece + 1, true, "\r\n"},      {kPiece + 1, false, "\n"},       {kPiece + 2, false, "\r\n"},
        {2 * kPiece - 1, false, "\r\n"}, {2 * kPiece, true, "\r\n"},      {2 * kPiece + 1, false, "\r\n"},
        {2 * kPiece + 1, true, "\r\n"},  {3 * kPiece + 7, false, "\r\n"},
    };
    for (const Case& c : cases) {
        for (const bool pipelining : {false, true}) {
            SCOPED_TRACE(std::to_string(c.length) + (c.stuffed ? " stuffed" : "") +
                         (std::string(c.ending) == "\n" ? " LF" : "") + (pipelining ? " pipelined" : ""));
            const std::string line = WireLine(c.length, c.stuffed);
            const Served one = ServedMessage("one", line, c.ending), two = ServedMessage("two", line, c.ending);
            const auto [commands, log] = Session(Mailbox({one.reply, two.reply}, pipelining));
            ExpectStored({one.stored, two.stored}, log);
            EXPECT_EQ(Deleted(commands), (std::set<int>{1, 2})) << commands;
            EXPECT_TRUE(commands.ends_with("QUIT\n")) << commands;
            EXPECT_EQ(Files(".LCK"), 0u) << log;
        }
    }
}

TEST_F(PopLongLineTest, AMessageCutOffAfterALongLineIsNeitherStoredNorDeleted) {
    // The second message breaks off where a continuing piece reads ".\r\n".
    const std::string line = WireLine(kPiece + 1, false);
    const Served one = ServedMessage("one", line, "\r\n");
    std::string cut = ServedMessage("two", line, "\r\n").reply;
    cut.resize(cut.find(line) + line.size() + 2);
    ASSERT_TRUE(cut.ends_with(".\r\n"));
    const auto [commands, log] = Session(Mailbox({one.reply, cut + ScriptedPop::kDrop}, false));
    // The reply to RETR 2 showed where the first ended; its deletion would
    // have followed the second.
    EXPECT_NE(commands.find("RETR 1\nRETR 2\n"), std::string::npos) << commands;
    EXPECT_EQ(Deleted(commands), (std::set<int>{})) << commands;
    ExpectStored({one.stored}, log);
    EXPECT_EQ(Files(".LCK"), 0u) << log;
    // The second is fetched again next time, the first deleted.
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl = 'u2'"), 0);
    EXPECT_EQ(Count("select count(*) from externalmailUIDLs where uidl = 'u1'"), 1);
}

TEST_F(PopLongLineTest, AHeaderLineLongerThanThePieceStaysOneHeader) {
    // A header that ends exactly at a piece's end, and one whose second
    // piece looks like a recipient header: bob, named after both, is the
    // only recipient.
    std::string pad = "X-Pad: ";
    pad.resize(kPiece, 'x');
    std::string subject = "Subject: ";
    subject.resize(kPiece, 's');
    subject += "To: carol@pop.test";
    const std::string message = "From: a@far.test\r\n" + pad + "\r\n" + subject +
                                "\r\nTo: bob@pop.test\r\nMessage-ID: <long-header@far.test>\r\n\r\nbody\r\n";
    const auto [commands, log] = Session(Mailbox({"+OK\r\n" + message + ".\r\n"}, false));
    ExpectStored({message}, log);
    std::string controls;
    for (const auto& entry : std::filesystem::directory_iterator(inbound_))
        if (entry.path().extension() == ".ctl") {
            std::ifstream file(entry.path(), std::ios::binary);
            controls.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    EXPECT_NE(controls.find("bob@pop.test"), std::string::npos) << controls;
    EXPECT_EQ(controls.find("carol@pop.test"), std::string::npos) << controls;
    EXPECT_EQ(Deleted(commands), (std::set<int>{1})) << commands;
}

TEST_F(PopLongLineTest, TheRestOfALongReplyIsNoPartOfTheMessage) {
    // A status text longer than the piece, its rest shaped like a header.
    std::string status = "+OK ";
    status.resize(kPiece, 'o');
    status += "X-Injected: yes";
    const Served one = ServedMessage("one", "short", "\r\n", status),
                 two = ServedMessage("two", "short", "\r\n", status);
    const auto [commands, log] = Session(Mailbox({one.reply, two.reply}, true));
    ExpectStored({one.stored, two.stored}, log);
    EXPECT_EQ(Deleted(commands), (std::set<int>{1, 2})) << commands;
}

} // namespace
