// Where a retrieved message ends: only at CR LF "." CR LF, a bare LF or CR
// being the message's own, and every reply answering the command that asked
// for it. A message whose end is in doubt is neither stored nor deleted; the
// ones before it are stored, no deletion awaiting its reply takes effect,
// and the session ends with QUIT. Fetched again alone in the next session
// and in doubt again, it is left on the server and skipped.
#include "SMTPEngine/pop/tests/ScriptedPop.h"
#include "foundation/mail/DataLines.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace {

using poptest::Deleted;
using poptest::Mailbox;
using poptest::Occurrences;
using poptest::ScriptedPop;
using poptest::ServerMailbox;

// A message for bob with this body, as stored.
std::string Stored(const std::string& id, const std::string& body) {
    // The id goes into the Message-ID, so messages with different ids differ in more than their
    // bodies. The body is appended as it is and has to end with CR LF, or the "." that Reply adds
    // would not stand on a line of its own.
    return "From: a@far.test\r\nTo: bob@pop.test\r\nSubject: s\r\nMessage-ID: <" + id + "@far.test>\r\n\r\n" + body;
}
// Its RETR reply: the body as the server sends it, then the end.
std::string Reply(const std::string& id, const std::string& sentBody) {
    // Dots are not doubled here: a case writes the body as it crosses the wire and gives the text
    // expected in the queue separately, so "..\r\n" sent stands against ".\r\n" stored.
    return "+OK\r\n" + Stored(id, sentBody) + ".\r\n";
}

// The smuggling attempt: a bare-LF dot line, then what would be a reply and
// a forged message if that line ended the message. The server stuffs the
// CR LF line "." as RFC 1939 asks.
const std::string kSmuggled =
    "before\n.\n+OK\r\nFrom: spoof@bank.test\r\nTo: bob@pop.test\r\n"
    "Subject: PL3b-injected\r\n\r\ninjected body\r\n";

using PopFramingTest = poptest::ScriptedPopTest;

// Each case scripts the RETR replies of a whole mailbox, runs one session over it and compares
// what was queued, what was deleted, how the session ended and which UIDLs were recorded. Where an
// end is in doubt, the messages stored before it are still recorded but not deleted, so that a
// later session can delete them without storing them twice.
TEST_F(PopFramingTest, OnlyCrLfDotCrLfEndsAMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> retrievals;
        bool pipelining;
        // The order does not matter, as both sides are sorted before they are compared.
        std::vector<std::string> stored;
        // Message numbers, counted from 1. The set is empty also where DELE 1 was due but its
        // reply never properly came.
        std::set<int> deleted;
        bool quit;            // the session ended with QUIT
        const char* logged;   // a line the session log must hold, or ""
        const char* recorded; // the UIDLs recorded, in order
    } cases[] = {
        {"a bare-LF dot line is content",
         {Reply("one", "before\n.\nafter\r\n"), Reply("two", "x\r\n")},
         false,
         {Stored("one", "before\n.\nafter\r\n"), Stored("two", "x\r\n")},
         {1, 2},
         true,
         "",
         "u1 u2"},
        {"bare CRs around a dot are content, and a stuffed dot before a bare CR loses its added dot",
         {Reply("one", "before\r.\r\n..\rafter\r\n"), Reply("two", "x\r\n")},
         true,
         {Stored("one", "before\r.\r\n.\rafter\r\n"), Stored("two", "x\r\n")},
         {1, 2},
         true,
         "",
         "u1 u2"},
        {"pipelined smuggling: three messages stored whole, no forged one",
         {Reply("one", kSmuggled + "..\r\nrest\r\n"), Reply("two", "second\r\n"), Reply("three", "third\r\n")},
         true,
         {Stored("one", kSmuggled + ".\r\nrest\r\n"), Stored("two", "second\r\n"), Stored("three", "third\r\n")},
         {1, 2, 3},
         true,
         "",
         "u1 u2 u3"},
        {"an unstuffed end inside the message: its rest comes where a reply is due",
         {Reply("one", kSmuggled + ".\r\nrest\r\n"), Reply("two", "second\r\n"), Reply("three", "third\r\n")},
         true,
         {},
         {},
         true,
         "Message 1 is neither stored nor deleted: its end is in doubt",
         ""},
        {"an unstuffed end in message 2: it is dropped, message 1 is kept, to be deleted next time",
         {Reply("one", "first\r\n"), Reply("two", "x\r\n.\r\nrest\r\n"), Reply("three", "third\r\n")},
         true,
         {Stored("one", "first\r\n")},
         {},
         true,
         "A line that is no reply came where the reply to RETR 3 was due",
         "u1"},
        {"an unstuffed end in message 2, one command at a time: the DELE 1 due is undone",
         {Reply("one", "first\r\n"), Reply("two", "x\r\n.\r\nrest\r\n"), Reply("three", "third\r\n")},
         false,
         {Stored("one", "first\r\n")},
         {},
         true,
         "A line that is no reply came where the reply to DELE 1 was due",
         "u1"},
        {"a single message's unstuffed end shows where the reply to NOOP is due",
         {Reply("one", "x\r\n.\r\nrest\r\n")},
         true,
         {},
         {},
         true,
         "A line that is no reply came where the reply to NOOP was due",
         ""},
        {"a dot before a bare LF after CR LF is content, pipelined",
         {Reply("one", "first\r\n"), Reply("two", "x\r\n.\ny\r\n"), Reply("three", "third\r\n"),
          Reply("four", "fourth\r\n")},
         true,
         {Stored("one", "first\r\n"), Stored("two", "x\r\n.\ny\r\n"), Stored("three", "third\r\n"),
          Stored("four", "fourth\r\n")},
         {1, 2, 3, 4},
         true,
         "",
         "u1 u2 u3 u4"},
        {"a dot before a bare LF after CR LF is content, one command at a time",
         {Reply("one", "first\r\n"), Reply("two", "x\r\n.\ny\r\n"), Reply("three", "third\r\n"),
          Reply("four", "fourth\r\n")},
         false,
         {Stored("one", "first\r\n"), Stored("two", "x\r\n.\ny\r\n"), Stored("three", "third\r\n"),
          Stored("four", "fourth\r\n")},
         {1, 2, 3, 4},
         true,
         "",
         "u1 u2 u3 u4"},
        {"a lone dot before other text is content; a doubled one loses one",
         {Reply("one", "x\r\n.y\r\n..z\r\n. \r\n")},
         false,
         {Stored("one", "x\r\n.y\r\n.z\r\n. \r\n")},
         {1},
         true,
         "",
         "u1"},
        {"the connection drops after a bare-LF dot line: the first is kept, deleted next time",
         {Reply("one", "first\r\n"), "+OK\r\n" + Stored("two", "before\n.\n") + ScriptedPop::kDrop},
         false,
         {Stored("one", "first\r\n")},
         {},
         false,
         "Connection closed during message transfer",
         "u1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [commands, log] = Session(Mailbox(c.retrievals, c.pipelining));
        // A forged message that got through would be one entry too many here, so the comparison
        // shows a split message as well as a lost or altered one.
        std::vector<std::string> stored = Queued(), want = c.stored;
        std::sort(stored.begin(), stored.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(stored, want) << log;
        EXPECT_EQ(Deleted(commands), c.deleted) << commands;
        // Compared in both directions: the case with the dropped connection must not end with
        // QUIT, while a session that meets a doubtful end still has to.
        EXPECT_EQ(commands.ends_with("QUIT\n"), c.quit) << commands;
        // An empty text is found at position 0 of any log, so a case with "" makes no demand here.
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(Files(".LCK"), 0u) << log;
        std::string recorded;
        // Four UIDLs cover the largest case. They are asked for in a fixed order and joined by
        // single spaces, so messages 1 and 2 give "u1 u2" whatever the order of the rows.
        for (const char* uidl : {"u1", "u2", "u3", "u4"})
            if (Count(std::string("select count(*) from externalmailUIDLs where uidl = '") + uidl + "'") > 0)
                recorded += (recorded.empty() ? "" : " ") + std::string(uidl);
        EXPECT_EQ(recorded, c.recorded) << log;
    }
}

// Three sessions run against one mailbox that keeps its state between them. The first meets the
// doubt, the second takes the other messages and then tries the doubtful one alone, and the third
// shows that it is skipped. A message that comes whole at the second try ends its case after two
// sessions.
TEST_F(PopFramingTest, AMessageInDoubtHoldsUpNoOtherAndIsLeftOnTheServerWhenInDoubtAgain) {
    // The server does not double dots: message 2 seems to end at its "."
    // line, and its rest comes where a reply is due.
    const std::string doubtful = Reply("two", "x\r\n.\r\nrest\r\n"), whole = Reply("two", "x\r\n..\r\nrest\r\n");
    struct Case {
        const char* name;
        bool pipelining;
        bool wholeAtTheSecondTry;
    } cases[] = {
        {"one command at a time, in doubt again", false, false},
        {"pipelined, in doubt again", true, false},
        {"pipelined, whole at the second try", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the UIDLs u1 to u4, so a doubt or a stored message carried over from the
        // case before would change what the first session does.
        StartFresh();
        ServerMailbox mailbox{{{"u1", Reply("one", "first\r\n")},
                               {"u2", doubtful},
                               {"u3", Reply("three", "third\r\n")},
                               {"u4", Reply("four", "fourth\r\n")}}};
        // One account serves all sessions of a case: doubts are remembered by account and UIDL,
        // and a new account would start with none.
        PopSourceRecord account = Deleting(0);
        std::string systemLog;
        const auto session = [&] {
            auto heard = MailboxSession(mailbox, account, c.pipelining);
            // systemLog_ covers the latest session, so its text is collected here; the checks that
            // a line comes exactly once have to span the whole case.
            systemLog += systemLog_;
            return heard;
        };

        // The first is stored, to be deleted next time; the session ends with
        // QUIT.
        auto [commands, log] = session();
        EXPECT_NE(log.find("Message 2 is neither stored nor deleted: its end is in doubt"), std::string::npos) << log;
        EXPECT_NE(log.find("Message 2 is fetched again alone next time"), std::string::npos) << log;
        // Message 1 is stored by now, yet no deletion holds, and all four are still on the server.
        // The next session must delete message 1 without storing it again, which the final
        // comparison of the queue shows.
        EXPECT_EQ(Deleted(commands), (std::set<int>{})) << commands;
        EXPECT_TRUE(commands.ends_with("QUIT\n")) << commands;
        EXPECT_EQ(mailbox.Uidls(), (std::vector<std::string>{"u1", "u2", "u3", "u4"}));

        // The others first; then the doubtful one alone: the command after
        // it waits for its end.
        if (c.wholeAtTheSecondTry) mailbox.messages[1].reply = whole;
        std::tie(commands, log) = session();
        EXPECT_NE(log.find("Message 2 (UIDL u2) is fetched alone, after the others"), std::string::npos) << log;
        const size_t alone = commands.find("RETR 2\n");
        // An ASSERT, because substr below throws when it is given npos.
        ASSERT_NE(alone, std::string::npos) << commands;
        // The message keeps its number 2 but is fetched last. A missing RETR 4 or DELE 4 fails
        // here too, as find then gives npos, the largest value.
        EXPECT_GT(alone, commands.find("RETR 4\n")) << commands;
        EXPECT_GT(alone, commands.find("DELE 4\n")) << commands;
        // NOOP gives the server something to answer after the last message. If the answer comes
        // cleanly, DELE 2 follows; if the rest of the message comes in its place, QUIT follows
        // with no deletion.
        EXPECT_EQ(commands.substr(alone),
                  c.wholeAtTheSecondTry ? "RETR 2\nNOOP\nDELE 2\nQUIT\n" : "RETR 2\nNOOP\nQUIT\n")
            << commands;
        if (c.wholeAtTheSecondTry) {
            EXPECT_TRUE(mailbox.messages.empty()) << commands;
            EXPECT_EQ(Queued().size(), 4u) << log;
            // The first doubt is told in the session log alone; the System log hears of a message
            // when it is given up, which did not happen here.
            EXPECT_EQ(systemLog, "");
            continue;
        }
        // The second session deleted u1, stored earlier, along with u3 and u4.
        EXPECT_EQ(mailbox.Uidls(), (std::vector<std::string>{"u2"})) << commands;
        const char* leftOut = "message 2 (UIDL u2) is left on the server and skipped from now on";
        EXPECT_NE(log.find(leftOut), std::string::npos) << log;
        EXPECT_EQ(Occurrences(systemLog, leftOut), 1u) << systemLog;

        // From now on it is skipped, and the session ends as usual.
        std::tie(commands, log) = session();
        // With the others gone, u2 is now message 1. The standing follows the UIDL, not the
        // number, which can change from one session to the next.
        EXPECT_NE(log.find("Message 1 (UIDL u2) is left on the server: its end was in doubt twice"), std::string::npos)
            << log;
        EXPECT_EQ(commands.find("RETR"), std::string::npos) << commands;
        EXPECT_TRUE(commands.ends_with("QUIT\n")) << commands;
        // Still one line after the third session: skipping the message again adds nothing to the
        // System log.
        EXPECT_EQ(Occurrences(systemLog, leftOut), 1u) << systemLog;

        // Message 2 is missing on purpose: neither of its two tries may leave even a part of it in
        // the queue.
        std::vector<std::string> stored = Queued(), want = {Stored("one", "first\r\n"), Stored("three", "third\r\n"),
                                                            Stored("four", "fourth\r\n")};
        std::sort(stored.begin(), stored.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(stored, want);
        EXPECT_EQ(Files(".LCK"), 0u);
    }
}

// How a server sends a message: doubling the dots that begin its lines, or
// not (a line "." then ends it early for the client), or up to its first
// line "." and then, past the time-out, nothing more or a dropped
// connection; or whole and then nothing more, not even the reply to NOOP.
enum class Sent { Stuffed, Unstuffed, StallsAfterTheDot, DropsAfterTheDot, StallsAfterTheEnd };

// The body is the message as its sender wrote it, with no dots doubled; the way of sending decides
// what of it reaches the wire.
struct OnServer {
    const char* id;
    std::string body;
    Sent sent;
};

// A dot is doubled at the very start and after CR LF, not after a bare LF: "a\r\n.\r\n" becomes
// "a\r\n..\r\n", while "a\n.\r\n" stays as it is.
std::string DotsDoubled(const std::string& text) {
    std::string out = text.starts_with(".") ? "." : "";
    for (size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 3, "\r\n.") == 0) {
            out += "\r\n..";
            // Together with the loop's own step this passes the three characters just matched, so
            // the dot is not copied again and a CR LF right after it can begin the next match.
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

std::string RetrReplyFor(const OnServer& message) {
    const std::string stored = Stored(message.id, message.body);
    // The 5 takes in the whole CR LF "." CR LF, so the cut text looks like a finished message.
    // Just the two cases that stop after the dot use it, and their bodies must hold such a line:
    // without one, npos + 5 wraps round to 4.
    const std::string upToTheDot = stored.substr(0, stored.find("\r\n.\r\n") + 5);
    switch (message.sent) {
        // The sender's own "." line goes out undoubled, so for the client the message ends there
        // and the remainder arrives where a reply is due.
        case Sent::Unstuffed:
            return "+OK\r\n" + stored + ".\r\n";
        case Sent::StallsAfterTheDot:
            return "+OK\r\n" + upToTheDot + ScriptedPop::kStall;
        case Sent::DropsAfterTheDot:
            return "+OK\r\n" + upToTheDot + ScriptedPop::kDrop;
        // The message is complete and its dots are doubled; what never comes is the answer to the
        // next command.
        case Sent::StallsAfterTheEnd:
            return "+OK\r\n" + DotsDoubled(stored) + ".\r\n" + ScriptedPop::kStall;
        case Sent::Stuffed:
            break;
    }
    return "+OK\r\n" + DotsDoubled(stored) + ".\r\n";
}

// Says which messages the test expects to be delivered. An unanswered NOOP does not count against
// a message that came to its true end. Unstuffed counts as not whole because the body sent that
// way here holds a "." line.
bool ComesWhole(Sent sent) { return sent == Sent::Stuffed || sent == Sent::StallsAfterTheEnd; }

// Whatever the server does, each message must end up in one of two places: once and unaltered in
// the queue, or on the server. Unlike the "rest" lines of the tests above, the forged text begins
// with a well-formed "+OK" line, so the look of a reply alone cannot show that the message before
// it had ended.
TEST_F(PopFramingTest, EveryMessageIsDeliveredWholeOnceOrLeftOnTheServer) {
    // What any sender can put in a message: a line ".", a reply and a
    // forged mail after it.
    const std::string forged =
        "start\r\n.\r\n+OK 123 octets\r\nFrom: spoof@bank.test\r\nTo: bob@pop.test\r\nSubject: forged\r\n"
        "Message-ID: <forged@bank.test>\r\n\r\nforged body\r\n";
    // The same body serves for messages cut at the dot and for whole ones. After the "." line come
    // 5 times 20 characters and a last 27, so a cut message lacks 127 bytes.
    std::string cut = "the start\r\n.\r\n";
    for (int i = 0; i < 5; ++i) cut += "and the rest of it, ";
    cut += "which comes late or never\r\n";
    const auto whole = [](const char* id) {
        return OnServer{id, std::string("body of ") + id + "\r\n", Sent::Stuffed};
    };
    struct Case {
        const char* name;
        std::vector<OnServer> messages;
        bool pipelining;
        const char* logged; // in the first session
    } cases[] = {
        {"a forged reply after message 1 of 3, one command at a time",
         {{"one", forged, Sent::Unstuffed}, whole("two"), whole("three")},
         false,
         "the reply to RETR 2 cannot confirm its end"},
        {"a forged reply after message 1 of 3, pipelined",
         {{"one", forged, Sent::Unstuffed}, whole("two"), whole("three")},
         true,
         "the reply to RETR 2 cannot confirm its end"},
        {"a forged reply after message 2 of 4, pipelined",
         {whole("one"), {"two", forged, Sent::Unstuffed}, whole("three"), whole("four")},
         true,
         "the reply to RETR 3 cannot confirm its end"},
        {"a forged reply after the last of 3, pipelined: the DELEs due are undone",
         {whole("one"), whole("two"), {"three", forged, Sent::Unstuffed}},
         true,
         "the reply to DELE 1 cannot confirm its end"},
        {"a forged reply after the only message, where NOOP is answered",
         {{"one", forged, Sent::Unstuffed}},
         false,
         "the reply to NOOP cannot confirm its end"},
        {"a stall after a line \".\" in the last of 2, one command at a time",
         {whole("one"), {"two", cut, Sent::StallsAfterTheDot}},
         false,
         "and no reply confirmed its end"},
        {"a stall after a line \".\" in the last of 2, pipelined",
         {whole("one"), {"two", cut, Sent::StallsAfterTheDot}},
         true,
         "and no reply confirmed its end"},
        {"a stall after a line \".\" in the 2nd of 3, one command at a time",
         {whole("one"), {"two", cut, Sent::StallsAfterTheDot}, whole("three")},
         false,
         "and no reply confirmed its end"},
        {"a drop after a line \".\" in the last of 2, one command at a time",
         {whole("one"), {"two", cut, Sent::DropsAfterTheDot}},
         false,
         "and no reply confirmed its end"},
        {"a drop after a line \".\" in the last of 2, pipelined",
         {whole("one"), {"two", cut, Sent::DropsAfterTheDot}},
         true,
         "and no reply confirmed its end"},
        {"a drop after a line \".\" in the 2nd of 3, one command at a time",
         {whole("one"), {"two", cut, Sent::DropsAfterTheDot}, whole("three")},
         false,
         "and no reply confirmed its end"},
        {"a drop after a line \".\" in the 2nd of 3, pipelined",
         {whole("one"), {"two", cut, Sent::DropsAfterTheDot}, whole("three")},
         true,
         "and no reply confirmed its end"},
        {"a whole message whose NOOP is never answered", {{"one", cut, Sent::StallsAfterTheEnd}}, false, "queued as"},
        {"a whole last message whose NOOP is never answered, pipelined",
         {whole("one"), {"two", cut, Sent::StallsAfterTheEnd}},
         true,
         "queued as"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFresh();
        ServerMailbox mailbox;
        // Each message goes into exactly one of the two lists. The one for the server keeps
        // mailbox order and is compared unsorted.
        std::vector<std::string> delivered, left;
        for (const OnServer& message : c.messages) {
            const std::string uidl = std::string("u-") + message.id;
            // The size given is that of the full message before any doubling, so a message cut at
            // its "." line comes out shorter than the size the mailbox holds for it.
            mailbox.messages.push_back({uidl, RetrReplyFor(message), Stored(message.id, message.body).size()});
            if (ComesWhole(message.sent))
                delivered.push_back(Stored(message.id, message.body));
            else
                left.push_back(uidl);
        }
        PopSourceRecord account = Deleting(0);
        std::string systemLog;
        // Until a session fetches nothing more.
        for (int session = 0; session < 5; ++session) {
            const auto [commands, log] = MailboxSession(mailbox, account, c.pipelining);
            systemLog += systemLog_;
            // The doubt, or the queueing, has to show in the first session; later ones may see the
            // message skipped or already gone.
            if (session == 0) EXPECT_NE(log.find(c.logged), std::string::npos) << log;
            // A session without RETR ends the loop only if it also reached QUIT, as one that broke
            // off early proves nothing. The limit of 5 stops a message that is fetched for ever,
            // and the checks below then judge the state.
            if (commands.find("RETR") == std::string::npos && commands.ends_with("QUIT\n")) break;
        }
        std::vector<std::string> stored = Queued();
        std::sort(stored.begin(), stored.end());
        std::sort(delivered.begin(), delivered.end());
        EXPECT_EQ(stored, delivered) << "each delivered whole once, nothing forged";
        EXPECT_EQ(mailbox.Uidls(), left) << "the others are still on the server";
        // Counted over the sessions together: a message given up is reported once, however many
        // sessions pass it by afterwards.
        for (const std::string& uidl : left)
            EXPECT_EQ(Occurrences(systemLog, "(UIDL " + uidl + ") is left on the server and skipped from now on"), 1u)
                << systemLog;
        EXPECT_EQ(Files(".LCK"), 0u);
    }
}

} // namespace
