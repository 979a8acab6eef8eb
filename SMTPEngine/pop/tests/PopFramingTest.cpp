// Where a retrieved message ends: only at CR LF "." CR LF, a bare LF or CR
// being the message's own, and every reply answering the command that asked
// for it. A message whose end is in doubt is neither stored nor deleted; the
// ones before it are, and the session ends with QUIT. Fetched again alone in
// the next session and in doubt again, it is left on the server and skipped.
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
    return "From: a@far.test\r\nTo: bob@pop.test\r\nSubject: s\r\nMessage-ID: <" + id + "@far.test>\r\n\r\n" + body;
}
// Its RETR reply: the body as the server sends it, then the end.
std::string Reply(const std::string& id, const std::string& sentBody) {
    return "+OK\r\n" + Stored(id, sentBody) + ".\r\n";
}

// The smuggling attempt: a bare-LF dot line, then what would be a reply and
// a forged message if that line ended the message. The server stuffs the
// CR LF line "." as RFC 1939 asks.
const std::string kSmuggled =
    "before\n.\n+OK\r\nFrom: spoof@bank.test\r\nTo: bob@pop.test\r\n"
    "Subject: PL3b-injected\r\n\r\ninjected body\r\n";

using PopFramingTest = poptest::ScriptedPopTest;

TEST_F(PopFramingTest, OnlyCrLfDotCrLfEndsAMessage) {
    struct Case {
        const char* name;
        std::vector<std::string> retrievals;
        bool pipelining;
        std::vector<std::string> stored;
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
        {"an unstuffed end in message 2: it is dropped, message 1 is kept and deleted",
         {Reply("one", "first\r\n"), Reply("two", "x\r\n.\r\nrest\r\n"), Reply("three", "third\r\n")},
         true,
         {Stored("one", "first\r\n")},
         {1},
         true,
         "A line that is no reply came where the reply to RETR 3 was due",
         "u1"},
        {"an unstuffed end in message 2, one command at a time",
         {Reply("one", "first\r\n"), Reply("two", "x\r\n.\r\nrest\r\n"), Reply("three", "third\r\n")},
         false,
         {Stored("one", "first\r\n")},
         {1},
         true,
         "Message 2 is neither stored nor deleted: its end is in doubt",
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
        std::vector<std::string> stored = Queued(), want = c.stored;
        std::sort(stored.begin(), stored.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(stored, want) << log;
        EXPECT_EQ(Deleted(commands), c.deleted) << commands;
        EXPECT_EQ(commands.ends_with("QUIT\n"), c.quit) << commands;
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(Files(".LCK"), 0u) << log;
        std::string recorded;
        for (const char* uidl : {"u1", "u2", "u3", "u4"})
            if (Count(std::string("select count(*) from externalmailUIDLs where uidl = '") + uidl + "'") > 0)
                recorded += (recorded.empty() ? "" : " ") + std::string(uidl);
        EXPECT_EQ(recorded, c.recorded) << log;
    }
}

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
        std::filesystem::remove_all(inbound_);
        std::filesystem::create_directories(inbound_);
        Execute("delete from externalmailrcpts");
        Execute("delete from externalmailUIDLs");
        ServerMailbox mailbox{{{"u1", Reply("one", "first\r\n")},
                               {"u2", doubtful},
                               {"u3", Reply("three", "third\r\n")},
                               {"u4", Reply("four", "fourth\r\n")}}};
        PopSourceRecord account = Deleting(0);
        std::string systemLog;
        const auto session = [&] {
            ScriptedPop server("+OK ready\r\n", mailbox.Script(c.pipelining));
            account.port = int16_t(server.Port());
            std::string log = RunAccount(account);
            systemLog += systemLog_;
            const std::string commands = server.Commands();
            mailbox.EndSession(commands);
            return std::pair{commands, log};
        };

        // The first is stored and deleted, the session ends with QUIT.
        auto [commands, log] = session();
        EXPECT_NE(log.find("Message 2 is neither stored nor deleted: its end is in doubt"), std::string::npos) << log;
        EXPECT_NE(log.find("Message 2 is fetched again alone next time"), std::string::npos) << log;
        EXPECT_EQ(Deleted(commands), (std::set<int>{1})) << commands;
        EXPECT_TRUE(commands.ends_with("QUIT\n")) << commands;
        EXPECT_EQ(mailbox.Uidls(), (std::vector<std::string>{"u2", "u3", "u4"}));

        // The others first; then the doubtful one, now number 1, alone: the
        // command after it waits for its end.
        if (c.wholeAtTheSecondTry) mailbox.messages[0].reply = whole;
        std::tie(commands, log) = session();
        EXPECT_NE(log.find("Message 1 (UIDL u2) is fetched alone, after the others"), std::string::npos) << log;
        const size_t alone = commands.find("RETR 1\n");
        ASSERT_NE(alone, std::string::npos) << commands;
        EXPECT_GT(alone, commands.find("RETR 3\n")) << commands;
        EXPECT_GT(alone, commands.find("DELE 3\n")) << commands;
        EXPECT_EQ(commands.substr(alone),
                  c.wholeAtTheSecondTry ? "RETR 1\nNOOP\nDELE 1\nQUIT\n" : "RETR 1\nNOOP\nQUIT\n")
            << commands;
        if (c.wholeAtTheSecondTry) {
            EXPECT_TRUE(mailbox.messages.empty()) << commands;
            EXPECT_EQ(Queued().size(), 4u) << log;
            EXPECT_EQ(systemLog, "");
            continue;
        }
        EXPECT_EQ(mailbox.Uidls(), (std::vector<std::string>{"u2"})) << commands;
        const char* leftOut = "message 1 (UIDL u2) is left on the server and skipped from now on";
        EXPECT_NE(log.find(leftOut), std::string::npos) << log;
        EXPECT_EQ(Occurrences(systemLog, leftOut), 1u) << systemLog;

        // From now on it is skipped, and the session ends as usual.
        std::tie(commands, log) = session();
        EXPECT_NE(log.find("Message 1 (UIDL u2) is left on the server: its end was in doubt twice"), std::string::npos)
            << log;
        EXPECT_EQ(commands.find("RETR"), std::string::npos) << commands;
        EXPECT_TRUE(commands.ends_with("QUIT\n")) << commands;
        EXPECT_EQ(Occurrences(systemLog, leftOut), 1u) << systemLog;

        std::vector<std::string> stored = Queued(), want = {Stored("one", "first\r\n"), Stored("three", "third\r\n"),
                                                            Stored("four", "fourth\r\n")};
        std::sort(stored.begin(), stored.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(stored, want);
        EXPECT_EQ(Files(".LCK"), 0u);
    }
}

} // namespace
