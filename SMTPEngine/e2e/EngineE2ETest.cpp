// The real Quillmere, started as systemd would start it, driven by SMTP
// clients (swaks, Python's smtplib, Postfix's smtp-source and raw sockets).
#include "SMTPEngine/e2e/EngineSuite.h"

#include "foundation/config/EngineServices.h"
#include "platform/ActiveLock.h"
#include "platform/ConfigFile.h"
#include "testsupport/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs a fixed command line of the test (no outside input) and answers its
// exit status and output.

size_t CountOf(const std::string& text, const std::string& part) {
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa". A text without the part gives 0, which is what the callers compare
    // against.
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Looks at the folder itself, not at its subfolders, and answers bare names without the path. The
// error_code overload does not throw: a folder that cannot be opened gives an empty list, just as
// one without matches does.
std::vector<std::string> FilesWithExtension(const std::string& folder, const std::string& extension) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        // The length test must come first, since the subtraction below it would wrap for a name
        // shorter than the extension. It also asks for at least one character before the
        // extension: "QM1.msg" matches ".MSG", a file named just ".MSG" does not.
        std::string name = entry.path().filename().string();
        if (name.size() > extension.size() &&
            strcasecmp(name.c_str() + name.size() - extension.size(), extension.c_str()) == 0)
            found.push_back(name);
    }
    return found;
}

// Listening TCP sockets on any of `ports`, as `ss -ltn` shows them.
int ListeningSockets(const std::vector<int>& ports) {
    // A failing ss answers -1, which equals no expected count, so a missing tool cannot pass for
    // "nothing is listening".
    std::string output;
    if (RunCommand("ss -ltnH", &output) != 0) return -1;
    int count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string state, received, queued, local;
        // The first four columns of ss are state, receive queue, send queue and local address with
        // port; the remaining ones are not needed here.
        fields >> state >> received >> queued >> local;
        // The last colon separates the port, because an IPv6 address holds colons of its own:
        // "[::1]:2525" gives "2525". The port is then compared as whole text, so 25 does not match
        // 2525.
        size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        for (int port : ports) count += local.substr(colon + 1) == std::to_string(port);
    }
    return count;
}

// Fixture for tests that start and stop the engine themselves. SetUp picks the ports and clears
// the messages but does not call StartEngine, so a test can first change the settings it needs.
// Rows and log are mostly read after StopEngine, when the sessions have finished their work.
class EngineE2E : public EngineSuite {
protected:
    void SetUp() override {
        EngineSuite::SetUp();
        // GTEST_SKIP and a failed ASSERT leave only the function they stand in. Without this check
        // a base SetUp that gave up would still be followed by the steps below.
        if (IsSkipped() || HasFatalFailure()) return;
        port_ = qmtest::UnusedLoopbackPort();
        sslPort_ = qmtest::UnusedLoopbackPort();
        ListenOnLoopback(port_, sslPort_);
        H().HoldDeliveriesAt(holdingHost_);
        H().ClearMessages();
    }

    // A failed start counts as a fatal failure of the test, but the ASSERT returns from this
    // helper only. It also needs a function returning void, which is why the helper answers
    // nothing.
    void StartEngine() { ASSERT_TRUE(H().Start()) << "the engine did not report READY=1"; }

    // SIGTERM (or Ctrl-C's SIGINT): exit 0, the Active lock free and no lock
    // file left behind.
    void StopEngine(int signal = SIGTERM) {
        // The stop comes first, because the two checks after it look at what the ended process
        // left behind. They are EXPECTs, so one failed check does not hide the others.
        EXPECT_EQ(H().Stop(signal), 0);
        EXPECT_FALSE(qm::IsActiveLockHeld(H().Root() + "run/", kActiveEventName));
        EXPECT_TRUE(FilesWithExtension(H().Inbound(), ".LCK").empty());
    }

    // One whole transaction on a raw connection; answers the reply to the data.
    std::string SendRaw(RawClient& client, const std::string& from, const std::vector<std::string>& to,
                        const std::string& data) {
        // The caller must have read the greeting and sent HELO or EHLO already, and the data must
        // bring its own final "\r\n.\r\n", or the last Reply would wait for an answer that is not
        // due. Comparing four characters includes the blank, so a continued "250-" reply does not
        // pass.
        EXPECT_EQ(client.Command("MAIL FROM:<" + from + ">").substr(0, 4), "250 ");
        for (const auto& rcpt : to) EXPECT_EQ(client.Command("RCPT TO:<" + rcpt + ">").substr(0, 4), "250 ");
        EXPECT_EQ(client.Command("DATA").substr(0, 4), "354 ");
        client.Write(data);
        return client.Reply();
    }

    SilentListener holdingHost_;
    int port_ = 0;
    int sslPort_ = 0;
};

// Recipients of a foreign domain: the new database's example.com is local,
// and its mail would be handed to its mail server at once.
TEST_F(EngineE2E, SwaksMailIsQueuedAndStoredAndTheEngineStopsCleanly) {
    StartEngine();
    std::string output;
    // The exit status of swaks covers the whole transaction, and its output holds the server's
    // replies, so the text for the saved message can be looked up in it below.
    EXPECT_EQ(
        RunCommand("swaks --to admin@example.net --from sender@example.org --server 127.0.0.1:" + std::to_string(port_),
                   &output),
        0)
        << output;
    EXPECT_NE(output.find("250 Ok, message saved"), std::string::npos) << output;
    StopEngine();
    // Both values are looked up in the last notification, so nothing may be reported after the one
    // that announces the stop. The extension is in microseconds: 30000000 asks systemd for 30
    // seconds.
    EXPECT_NE(CountOf(H().Notifications().back(), "STOPPING=1"), 0u);
    EXPECT_NE(CountOf(H().Notifications().back(), "EXTEND_TIMEOUT_USEC=30000000"), 0u);

    auto rows = H().Messages();
    ASSERT_EQ(rows.size(), 1u);
    // State 2, not 3: the mail is stored but not delivered. DeliveryE2E sees 3 once its peer has
    // taken a message. The transcript of the session is printed if the state differs.
    EXPECT_EQ(rows[0].state, 2) << H().Transcript(rows[0].logid);
    EXPECT_EQ(rows[0].rcptto, "admin@example.net");
    EXPECT_EQ(rows[0].mailfrom, "sender@example.org");
    EXPECT_EQ(rows[0].destination, "D:example.net");
    EXPECT_EQ(rows[0].ip, "127.0.0.1");
    EXPECT_GT(rows[0].logid, 0);
    ASSERT_GT(rows[0].msgbodyid, 0);
    EXPECT_NE(H().Body(rows[0].msgbodyid).find("This is a test mailing"), std::string::npos);
    // Stored messages leave no queue files behind.
    EXPECT_TRUE(FilesWithExtension(H().Inbound(), ".MSG").empty());
    EXPECT_TRUE(FilesWithExtension(H().Inbound(), ".ctl").empty());
}

TEST_F(EngineE2E, SigtermDuringAnEhloDelayStopsTheEngineAtOnce) {
    Set("Tarpit", "Enable", "YES");
    Set("Tarpit", "EHLODelay", "60");
    Set("Tarpit", "ExcludeDES", "NO"); // 127.0.0.1 is the new database's mail server
    Set("Tarpit", "ExcludeTrusted", "NO");
    StartEngine();
    RawClient client(port_);
    ASSERT_EQ(client.Reply().substr(0, 4), "220 ");
    // An answered NOOP shows that the session is up and reading commands, so the EHLO below meets
    // a live session and not one still being set up.
    EXPECT_EQ(client.Command("NOOP").substr(0, 4), "250 ");
    // Written without waiting for a reply: Command would block here for the length of the delay,
    // and the stop has to arrive while the delay is running.
    client.Write("EHLO client.example\r\n");
    StopEngine();
    // The stop cut the delay short: no greeting reply came, only the close.
    EXPECT_EQ(client.Reply(), "");
}

TEST_F(EngineE2E, SmtplibAndSmtpSourceMessagesAreStoredPerRecipient) {
    StartEngine();
    std::string output;
    // The script passes through C++, the shell and Python. The doubled backslashes leave a plain
    // \r\n in the text, which the shell keeps inside double quotes and Python turns into line
    // ends. Python's own strings use single quotes so that they do not end the shell's.
    std::string script =
        "import smtplib; s = smtplib.SMTP('127.0.0.1', " + std::to_string(port_) +
        ", timeout=60); s.ehlo('pyclient'); "
        "r = s.sendmail('py@example.org', ['one@example.org', 'two@example.net'], "
        "'From: py@example.org\\r\\nSubject: py\\r\\n\\r\\nhello\\r\\n'); s.quit(); print('refused', r)";
    EXPECT_EQ(RunCommand("/usr/bin/python3 -c \"" + script + "\"", &output), 0) << output;
    // sendmail returns a dictionary of the refused recipients, so "refused {}" means that both
    // were accepted. It raises an error only when all of them are refused, hence this check beside
    // the exit status.
    EXPECT_NE(output.find("refused {}"), std::string::npos) << output;
    EXPECT_EQ(
        RunCommand("smtp-source -c -m 2 -f src@example.org -t dest@example.net 127.0.0.1:" + std::to_string(port_),
                   &output),
        0)
        << output;
    StopEngine();

    // Rows are stored per recipient, and both clients arrive at two by different ways: smtplib
    // sends one message to two recipients, smtp-source sends two messages (-m 2) to one recipient.
    int python = 0, source = 0;
    for (const auto& row : H().Messages()) {
        // A delivery that began before the stop shows why in its own transcript.
        EXPECT_EQ(row.state, 2) << row.rcptto << "\n"
                                << H().Transcript(row.logid)
                                << (row.outlogid ? "delivery:\n" + H().Transcript(row.outlogid) : std::string());
        python += row.mailfrom == "py@example.org";
        source += row.mailfrom == "src@example.org";
    }
    EXPECT_EQ(python, 2);
    EXPECT_EQ(source, 2);
}

TEST_F(EngineE2E, RepliesAreExact) {
    StartEngine();
    RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Reply().substr(0, 4), "220 ");
    const std::string k503 = "503 Unexpected command or sequence of commands.\r\n";
    const std::string k500 = "500 Command not recognized.\r\n";
    struct Case {
        std::string command;
        std::string reply; // exact; a value ending in "*" is a prefix
    };
    // The entries run in this order on one connection and depend on the state the earlier ones
    // left: the second MAIL is refused because the first was accepted, and MAIL works again only
    // after RSET. The NUL entry gives its length, 6, since a plain literal would end at the NUL.
    // The last RSET drops the accepted recipient.
    const Case cases[] = {
        {"RCPT TO:<a@example.com>", k503}, // before HELO
        {"HELO client.example", "250 *"},
        {"RCPT TO:<a@example.com>", k503}, // before MAIL
        {"DATA", k503},
        {"MAIL FROM:<s@example.org>", "250 <s@example.org>, Sender ok\r\n"},
        {"MAIL FROM:<s@example.org>", k503}, // twice
        {"DATA", k503},                      // without an accepted recipient
        {"EXPN staff", "502 command is not active\r\n"},
        {"VRFY someone", "502 command is not active\r\n"},
        {"AUTH LOGIN", "530 An SSL connection is required\r\n"}, // no TLS, no plain-text passwords
        {"STARTTLS", "454 TLS not available\r\n"},               // no certificate
        {"ETRN @node.example", "251 No messages waiting for node <node.example>\r\n"},
        {"HELP", "214 Help system currently inactive.\r\n"},
        {"NOOP", "250 NOOP completed.\r\n"},
        {"TURN", "502 TURN is not permitted on this server.\r\n"},
        {"ATRN", "450 ATRN request refused\r\n"},
        {"RSET", "250 Reset state.\r\n"},
        {"noop", "250 NOOP completed.\r\n"},
        {std::string("NOOP\0x", 6), "250 NOOP completed.\r\n"}, // NUL reads as a blank
        {"MAIL FROM:a@example.org SIZE=1", "250 <a@example.org>, Sender ok\r\n"},
        {"RCPT TO:<b@example.com>", "250 <b@example.com>, Recipient ok\r\n"},
        {"RSET", "250 Reset state.\r\n"},
        {"NOOPNOOPNO", k500}, // ten letters never match; first unknown
        {"MAIL FROM:<" + std::string(600, 'x') + "@example.org>", "500 Line too long.\r\n"},
        {"NOOP", "250 NOOP completed.\r\n"}, // the session goes on
        {"XYZZY", k500},
        {"PLUGH", k500},
    };
    // The rows are checked right after this loop, while the connection is still open: a connection
    // that ends without a message can write a row itself, as the test of incomplete rows shows.
    for (const auto& c : cases) {
        std::string reply = client.Command(c.command);
        // A reply such as "250 *" compares the text before the star only, here the four characters
        // "250 ". The test for an empty reply protects the call of back().
        if (!c.reply.empty() && c.reply.back() == '*')
            EXPECT_EQ(reply.substr(0, c.reply.size() - 1), c.reply.substr(0, c.reply.size() - 1)) << c.command;
        else
            EXPECT_EQ(reply, c.reply) << c.command.substr(0, 40);
    }
    // None of these wrote a row (each reply follows the last one's work).
    EXPECT_TRUE(H().Messages().empty());
    // The fourth unknown command closes the connection without a reply.
    EXPECT_EQ(client.Command("FROTZ"), "");
    // The count of unknown commands is NOOPNOOPNO, XYZZY, PLUGH and then FROTZ as the fourth.
    // Known commands in between do not reset it, and the line that was too long is not counted, or
    // PLUGH would already have closed the connection.
    EXPECT_TRUE(client.ClosedByServer());

    RawClient ehlo(port_);
    // The greeting must be read first, or Command would take it for the reply to EHLO.
    ehlo.Reply();
    std::string reply = ehlo.Command("EHLO client.example");
    EXPECT_NE(reply.find("250-8BITMIME\r\n"), std::string::npos) << reply;
    // The blank after 250 marks the last line of a multi-line reply, so SIZE has to come last; the
    // other extensions carry "250-".
    EXPECT_NE(reply.find("250 SIZE 0\r\n"), std::string::npos) << reply;
    // AUTH and STARTTLS must be missing here because the same configuration refuses both commands
    // with 530 and 454 in the table above.
    EXPECT_EQ(reply.find("AUTH"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("STARTTLS"), std::string::npos) << reply;
    EXPECT_EQ(ehlo.Command("QUIT"), "221 Closing connection, goodbye.\r\n");
    StopEngine();
}

TEST_F(EngineE2E, ConnectionsWithoutAMessageLeaveIncompleteRows) {
    struct Case {
        const char* name;
        bool noLogIncomplete;
        bool cutMidData;
        size_t rows;
    };
    // A connection that named no recipient leaves one row, and one that was cut leaves a row for
    // each accepted recipient: r1 and r2 make 2. NoLogIncomplete takes the row of the first case
    // away.
    const Case cases[] = {
        {"HELO and QUIT", false, false, 1},
        {"HELO and QUIT with NoLogIncomplete", true, false, 0},
        {"cut during DATA", false, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H().ClearMessages();
        // Written in each round, also as "0", so that the "1" of the second case does not reach
        // the third.
        Set("Archiving", "NoLogIncomplete", c.noLogIncomplete ? "1" : "0");
        StartEngine();
        {
            RawClient client(port_);
            client.Reply();
            client.Command("HELO client.example");
            if (c.cutMidData) {
                client.Command("MAIL FROM:<cut@example.org>");
                client.Command("RCPT TO:<r1@example.com>");
                client.Command("RCPT TO:<r2@example.com>");
                client.Command("DATA");
                // There is no line end and no final dot, so the server is still collecting data
                // when the connection closes.
                client.Write("Subject: cut\r\n\r\npartial line");
                client.Close();
            } else {
                EXPECT_EQ(client.Command("QUIT").substr(0, 4), "221 ");
                // Waiting for the server's close makes sure the session ended by QUIT and was not
                // cut off by the stop below.
                EXPECT_TRUE(client.ClosedByServer());
            }
        }
        StopEngine();
        auto rows = H().Messages();
        ASSERT_EQ(rows.size(), c.rows);
        for (const auto& row : rows) {
            EXPECT_EQ(row.state, 9);
            EXPECT_EQ(row.reason, 25);
        }
        EXPECT_TRUE(FilesWithExtension(H().Inbound(), ".MSG").empty());
    }
}

TEST_F(EngineE2E, SmuggledEndsOfDataStayInsideOneMessage) {
    StartEngine();
    RawClient client(port_);
    client.Reply();
    client.Command("EHLO client.example");
    const std::string longLine(4000, 'L');
    // Five look-alikes of the end of data, each followed by a MAIL command that would run if the
    // look-alike counted. Only the CR LF . CR LF after the long line may end the message, so a
    // single 250 answers all of it.
    const std::string data =
        "Subject: smuggle\r\n\r\n"
        "one\n.\nMAIL FROM:<lf.lf@example.org>\r\n"      // LF . LF
        "two\n.\r\nMAIL FROM:<lf.crlf@example.org>\r\n"  // LF . CR LF
        "three\r.\rMAIL FROM:<cr.cr@example.org>\r\n"    // CR . CR
        "four\r\n.\nMAIL FROM:<crlf.lf@example.org>\r\n" // CR LF . LF
        "five\r.\r\nMAIL FROM:<cr.crlf@example.org>\r\n" // CR . CR LF
        "..x\r\n.y\r\n" +
        longLine + "\r\n.\r\n";
    EXPECT_EQ(SendRaw(client, "smuggler@example.org", {"victim@example.com"}, data), "250 Ok, message saved\r\n");
    // A second transaction on the same connection.
    EXPECT_EQ(client.Command("MAIL FROM:<second@example.org>"), "250 <second@example.org>, Sender ok\r\n");
    // The exact reply to the second MAIL also shows that no reply to a smuggled command was left
    // waiting. That MAIL names no recipient and adds no row, so one row is expected in total.
    client.Command("QUIT");
    StopEngine();

    auto rows = H().Messages();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mailfrom, "smuggler@example.org");
    std::string body = H().Body(rows[0].msgbodyid);
    // What is stored: a bare LF becomes CR LF, a bare CR stays as it is, and "..x" loses one dot
    // while ".y" keeps its only one. The line of 4000 characters is neither cut nor wrapped.
    const std::string expected =
        "Subject: smuggle\r\n\r\n"
        "one\r\n.\r\nMAIL FROM:<lf.lf@example.org>\r\n"
        "two\r\n.\r\nMAIL FROM:<lf.crlf@example.org>\r\n"
        "three\r.\rMAIL FROM:<cr.cr@example.org>\r\n"
        "four\r\n.\r\nMAIL FROM:<crlf.lf@example.org>\r\n"
        "five\r.\r\nMAIL FROM:<cr.crlf@example.org>\r\n"
        ".x\r\n.y\r\n" +
        longLine + "\r\n";
    // The router's trace headers on top, its result headers after the
    // message's own; the body itself as the client meant it.
    const size_t received = body.find("Received: from "), subject = body.find("Subject: smuggle\r\n");
    ASSERT_NE(subject, std::string::npos) << body;
    // A missing trace header fails here as well: find then answers npos, the largest value, which
    // is not less than the position of the subject.
    EXPECT_LT(received, subject);
    // Both texts are compared from their first empty line on, which leaves out the headers the
    // router added.
    EXPECT_EQ(body.substr(body.find("\r\n\r\n")), expected.substr(expected.find("\r\n\r\n")));
}

TEST_F(EngineE2E, MessagesOverTheLimitsOrOutsideTheStandardAreRefusedAtTheEnd) {
    // The case with two From lines carries a Date so that the doubled From is its only offence;
    // the case before it is refused for the missing Date.
    const std::string dated = "Date: Mon, 14 Dec 2026 03:00:00 +0000\r\n";
    struct Case {
        const char* name;
        const char* section;
        const char* key;
        std::string data;
        std::string reply;
        int reason;
    };
    // The size counts headers and line ends but not the final dot line. "Subject: big" with its
    // line end and the empty line is 16 bytes, 983 letters follow, and the last line end adds 2:
    // 16 + 983 + 2 = 1001.
    const Case cases[] = {
        {"size 1, 1001 bytes", "Special", "MaxSMTPMessageSize",
         "Subject: big\r\n\r\n" + std::string(1001 - 18, 'b') + "\r\n.\r\n",
         "552 Message size exceeds fixed maximum message size\r\n", 19},
        {"no Date", "Special", "SMTPComplianceCheck",
         "From: a@example.org\r\nSubject: s\r\n\r\nbody text here\r\n.\r\n",
         "554 Message does not conform to standards\r\n", 20},
        {"two From", "Special", "SMTPComplianceCheck",
         dated + "From: a@example.org\r\nFrom: b@example.org\r\nSubject: s\r\n\r\nbody\r\n.\r\n",
         "554 Message does not conform to standards\r\n", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H().ClearMessages();
        Set(c.section, c.key, "1");
        StartEngine();
        RawClient client(port_);
        client.Reply();
        client.Command("HELO client.example");
        EXPECT_EQ(SendRaw(client, "limits@example.org", {"l1@example.com", "l2@example.com"}, c.data), c.reply);
        // The connection is kept.
        EXPECT_EQ(client.Command("NOOP"), "250 NOOP completed.\r\n");
        client.Command("QUIT");
        StopEngine();
        // Taken back before the next round, so that a compliance case does not run with the size
        // limit still set. The engine has stopped by then and reads its settings anew at the next
        // start.
        H().SetGlobal(c.section, c.key, "");
        auto rows = H().Messages();
        // The refusal comes after both recipients were accepted, so each of them has a row with
        // the reason.
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& row : rows) {
            EXPECT_EQ(row.state, 8);
            EXPECT_EQ(row.reason, c.reason);
        }
        EXPECT_TRUE(FilesWithExtension(H().Inbound(), ".MSG").empty());
    }
}

TEST_F(EngineE2E, EmergencyCutoffClosesTheConnection) {
    Set("Special", "EmergencyCutoff", "1");
    StartEngine();
    RawClient client(port_);
    client.Reply();
    client.Command("HELO client.example");
    client.Command("MAIL FROM:<flood@example.org>");
    client.Command("RCPT TO:<e1@example.com>");
    client.Command("RCPT TO:<e2@example.com>");
    EXPECT_EQ(client.Command("DATA").substr(0, 4), "354 ");
    // These are 18 + 1500 = 1518 bytes without a final dot line, so the server has to act in the
    // middle of the data. Unlike the size limit, which answers 552 at the end and keeps the
    // connection, the cutoff closes without a reply; the rows carry the same state and reason.
    client.Write("Subject: flood\r\n\r\n" + std::string(1500, 'f') + "\r\n");
    EXPECT_EQ(client.Reply(), "");
    EXPECT_TRUE(client.ClosedByServer());
    StopEngine();
    auto rows = H().Messages();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.state, 8);
        EXPECT_EQ(row.reason, 19);
    }
    EXPECT_TRUE(FilesWithExtension(H().Inbound(), ".MSG").empty());
}

TEST_F(EngineE2E, AFullPoolRefusesWith421InPlainText) {
    struct Case {
        int pool;
        int held; // sessions that take every thread the pool allows
    };
    // A negative pool would set no limit at all: it counts as the default 30.
    for (const Case c : {Case{3, 3}, Case{0, 0}, Case{-1, 30}}) {
        SCOPED_TRACE(c.pool);
        Set("Domain", "ReceiveThreadPool", std::to_string(c.pool));
        StartEngine();
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < c.held; ++i) {
            held.push_back(std::make_unique<RawClient>(port_));
            // Reading the greeting before the next connect makes sure that this session really
            // holds its thread when the refused clients arrive.
            EXPECT_EQ(held.back()->Reply().substr(0, 4), "220 ");
        }
        // The number in the reply is the limit in force, not the setting: a pool of -1 is reported
        // as 30.
        const std::string busy =
            "421 Sorry, SMTP server too busy right now (" + std::to_string(c.held) + ").  Try again later.\r\n";
        // The held sessions are all on the plain port, yet the SSL port refuses too, so both draw
        // on one pool. The refusal is readable there without a TLS handshake. With a pool of 0 the
        // first client is already refused.
        for (int port : {port_, sslPort_}) {
            RawClient refused(port);
            EXPECT_EQ(refused.Reply(), busy);
            EXPECT_TRUE(refused.ClosedByServer());
        }
        held.clear();
        StopEngine();
    }
}

TEST_F(EngineE2E, ListenersFollowAddressesAndPorts) {
    // Two addresses, two ports: four listeners.
    int second = qmtest::UnusedLoopbackPort();
    Set("Domain", "SmtpIPs", "127.0.0.1,127.0.0.2");
    Set("Domain", "SmtpIn", std::to_string(port_) + "," + std::to_string(second));
    Set("Domain", "SmtpInSSL", "0");
    StartEngine();
    // Two addresses times two ports make four sockets; a single wildcard socket for each port
    // would give 2 and fail.
    EXPECT_EQ(ListeningSockets({port_, second}), 4);
    for (const char* address : {"127.0.0.1", "127.0.0.2"})
        for (int port : {port_, second}) {
            RawClient client(port, address);
            EXPECT_EQ(client.Reply().substr(0, 4), "220 ") << address << ":" << port;
        }
    StopEngine();

    // The same port for SMTP and submission: one socket, named SMTP.
    Set("Domain", "SmtpIPs", "127.0.0.1");
    Set("Domain", "SmtpIn", std::to_string(port_));
    Set("Domain", "SmtpInAuth", std::to_string(port_));
    StartEngine();
    // Only the shared port is counted. The log below tells which of the two roles got the socket.
    EXPECT_EQ(ListeningSockets({port_}), 1);
    StopEngine();
    std::string log = H().SystemLog();
    EXPECT_NE(log.find("SMTP listening on 127.0.0.1 port " + std::to_string(port_)), std::string::npos);
    EXPECT_EQ(log.find("MSA listening on 127.0.0.1 port " + std::to_string(port_)), std::string::npos);

    // A port taken by someone else is logged; the others work.
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    // The port is bound and listening before the engine starts, so the engine's own bind to the
    // same address and port must fail.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(second));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    Set("Domain", "SmtpInAuth", "0");
    // The taken port stands first in the list, so a greeting from port_ proves that the failed
    // bind did not end the setup of the ports after it.
    Set("Domain", "SmtpIn", std::to_string(second) + "," + std::to_string(port_));
    StartEngine();
    {
        RawClient client(port_);
        EXPECT_EQ(client.Reply().substr(0, 4), "220 ");
    }
    StopEngine();
    close(taken);
    EXPECT_NE(H().SystemLog().find("Unable to bind to port " + std::to_string(second) + " on 127.0.0.1"),
              std::string::npos);
}

TEST_F(EngineE2E, ASecondStartEndsAtOnceAndHangupReinitialises) {
    StartEngine();
    EXPECT_EQ(H().RunToExit({}), 0);
    // Remembers how many notifications exist so far. The waits below start from there, or the
    // READY=1 of the first start would satisfy them at once. RELOADING=1 takes the place at
    // "before", hence before + 1 for the READY=1 that follows.
    size_t before = H().Notifications().size();
    H().Reinitialise();
    ASSERT_TRUE(H().WaitNotification("RELOADING=1", 180000, before));
    // The second READY=1 comes once the workers run again.
    ASSERT_TRUE(H().WaitNotification("READY=1", 180000, before + 1));
    RawClient client(port_);
    client.Reply();
    client.Command("HELO client.example");
    EXPECT_EQ(SendRaw(client, "after@example.org", {"hup@example.com"}, "Subject: hup\r\n\r\nx\r\n.\r\n"),
              "250 Ok, message saved\r\n")
        << H().SystemLog();
    client.Command("QUIT");
    StopEngine();
    std::string log = H().SystemLog();
    for (const char* text : {"Re-initialising the engine", "Stopping the SMTP listener", "SMTP listener stopped"})
        EXPECT_NE(log.find(text), std::string::npos) << text;
    auto rows = H().Messages();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rcptto, "hup@example.com");
}

TEST_F(EngineE2E, SigtermAndCtrlCStopCleanlyAlsoDuringReinitialisation) {
    struct Case {
        const char* name;
        int signal;
        bool duringReinitialisation;
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false},
        {"Ctrl-C", SIGINT, false},
        {"SIGTERM during re-initialisation", SIGTERM, true},
        {"Ctrl-C during re-initialisation", SIGINT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartEngine();
        if (c.duringReinitialisation) {
            // Counted anew in each round, so that only the RELOADING=1 of this request ends the
            // wait.
            size_t before = H().Notifications().size();
            H().Reinitialise();
            // RELOADING=1 comes before the engine stops its workers to start
            // them again: the stop below lands while it does that.
            ASSERT_TRUE(H().WaitNotification("RELOADING=1", 180000, before));
        }
        StopEngine(c.signal);
    }
    EXPECT_NE(H().SystemLog().find("Re-initialising the engine"), std::string::npos);
}

TEST_F(EngineE2E, StartUpRepairsFoldersAndTheQueue) {
    // A relative folder is replaced by the one under the root and written back.
    Set("Directories", "Inbound", "Queues/Inbound");
    // An interrupted reception: lock, message and a control file half
    // written; and a message without either, which goes to the folder Bad
    // for the administrator.
    fs::path inbound = H().Root() + "Inbound";
    fs::create_directories(inbound);
    // The temporary stream is closed at the end of its statement, so each file is complete before
    // the engine starts.
    for (const char* name :
         {"QM000000777.LCK", "QM000000777.MSG", "QM000000777.ctl.tmp4fQz9a", "QM000000778.MSG", "QM000000779.lck"})
        std::ofstream(inbound / name) << "x";
    StartEngine();
    StopEngine();
    // The stored value ends in a slash, although the path used to create the files above has none.
    EXPECT_EQ(H().GetGlobal("Directories", "Inbound"), H().Root() + "Inbound/");
    EXPECT_FALSE(fs::exists(inbound / "QM000000777.LCK"));
    EXPECT_FALSE(fs::exists(inbound / "QM000000777.MSG"));
    EXPECT_FALSE(fs::exists(inbound / "QM000000777.ctl.tmp4fQz9a"));
    EXPECT_TRUE(fs::exists(inbound / "Bad" / "QM000000778.MSG"));
    EXPECT_FALSE(fs::exists(inbound / "QM000000779.lck")); // an orphan lock, any case
    fs::remove_all(inbound / "Bad");
    KeepChangedSettings(); // Inbound now holds the good value
}

TEST_F(EngineE2E, WithoutADatabaseTheEngineExitsNonZero) {
    std::string config = H().Root() + "nodb.conf";
    // The stream closes with this statement, so the file is complete when its mode is changed to
    // 0600, readable and writable by the owner only.
    std::ofstream(config) << "[Quillmere]\nDBPath=/nonexistent-quillmere-folder/none.fbd\n"
                          << dbtest::TestAccountSettings() << "RunAsService=0\n";
    fs::permissions(config, fs::perms(0600));
    std::string errors;
    // The environment variable points this one run to the config above; the config file of the
    // harness stays as it is.
    EXPECT_NE(H().RunToExit({}, &errors, {{"QUILLMERE_CONFIG", config}}), 0);
    EXPECT_NE(H().SystemLog().find("Unable to open or upgrade the database"), std::string::npos) << errors;
}

TEST_F(EngineE2E, ServiceVerbs) {
    std::string units = H().Root() + "units";
    // Sends the unit file to a folder of the test, so that /install does not touch the units of
    // the machine.
    qm::ConfigFile(H().ConfigPath()).SetString("SystemdUnitDir", units);
    std::string unit = units + "/quillmere.service";
    // The unit is removed at the end of each round, so the second round proves that the upper-case
    // verb wrote it too and did not just find the file of the first.
    for (const char* verb : {"/install", "/INSTALL"}) {
        std::string errors;
        EXPECT_EQ(H().RunToExit({verb}, &errors), 0) << verb << errors;
        ASSERT_TRUE(fs::exists(unit)) << verb;
        std::string output;
        EXPECT_EQ(RunCommand("systemd-analyze verify " + unit, &output), 0) << output;
        std::ifstream in(unit);
        // The extra parentheses around the first iterator keep the line from being read as the
        // declaration of a function.
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("Type=notify"), std::string::npos);
        EXPECT_NE(text.find("ExecReload=/bin/kill -HUP $MAINPID"), std::string::npos);
        EXPECT_NE(text.find("AmbientCapabilities=CAP_NET_BIND_SERVICE"), std::string::npos);
        EXPECT_EQ(H().RunToExit({"/remove"}, &errors), 0) << errors;
        EXPECT_FALSE(fs::exists(unit));
    }

    // A verb with more text is no verb: it runs the program, which finds the
    // engine running and ends.
    StartEngine();
    EXPECT_EQ(H().RunToExit({"/install", "x"}), 0);
    EXPECT_FALSE(fs::exists(unit));
    // /stop ends the running engine and waits for it.
    EXPECT_EQ(H().RunToExit({"/stop"}), 0);
    // Checked without any wait: /stop must not return before the engine has let go of its lock.
    // The engine's own exit status is collected after that.
    EXPECT_FALSE(qm::IsActiveLockHeld(H().Root() + "run/", kActiveEventName));
    EXPECT_EQ(H().WaitEnded(), 0);

    // A unit folder that cannot be written: non-zero, with a reason.
    qm::ConfigFile(H().ConfigPath()).SetString("SystemdUnitDir", "/proc/quillmere-units");
    // /proc does not let anyone create folders, not even root, so the install fails whichever
    // account runs the test.
    std::string errors;
    EXPECT_NE(H().RunToExit({"/install"}, &errors), 0);
    EXPECT_NE(errors.find("Quillmere:"), std::string::npos);
    // Removed again because this config file also serves the other starts of the harness.
    qm::ConfigFile(H().ConfigPath()).Remove("SystemdUnitDir");
}

TEST_F(EngineE2E, AFullInboundFolderGives451AndLeavesNoFiles) {
    std::string folder = H().Root() + "SmallInbound";
    fs::create_directories(folder);
    // Mounting needs rights the test may not have; without them the test is skipped, not failed.
    if (RunCommand("mount -t tmpfs -o size=64k tmpfs " + folder) != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    // The destructor unmounts on whatever way the test ends, also after a failed ASSERT. It is
    // declared after the skip, so it runs only for a mount that worked, and before the client,
    // which is therefore destroyed first.
    struct Unmount {
        std::string folder;
        ~Unmount() { RunCommand("umount " + folder); }
    } unmount{folder};
    Set("Directories", "Inbound", folder + "/");
    StartEngine();
    RawClient client(port_);
    client.Reply();
    client.Command("HELO client.example");
    std::string data = "Subject: too big for the disk\r\n\r\n";
    // 3000 lines of 100 bytes are 300000 bytes, far more than the 64k (65536 bytes) the folder can
    // hold, so writing fails in the middle of the data.
    for (int i = 0; i < 3000; ++i) data += std::string(98, 'd') + "\r\n";
    EXPECT_EQ(SendRaw(client, "full@example.org", {"f@example.com"}, data + ".\r\n"),
              "451 Temporary failure: cannot create the mail file, try again later.\r\n");
    // The session has to swallow the rest of the data up to the final dot before it answers 451; a
    // leftover line would be taken for a command and spoil this reply.
    EXPECT_EQ(client.Command("NOOP"), "250 NOOP completed.\r\n");
    client.Command("QUIT");
    StopEngine();
    for (const char* extension : {".MSG", ".LCK", ".ctl"})
        EXPECT_TRUE(FilesWithExtension(folder, extension).empty()) << extension;
    // The message was refused, so nothing of it is queued. (The small
    // folder is below the low-disk warning level: the administrators'
    // warning may be queued beside it.)
    for (const auto& row : H().Messages()) {
        if (row.mailfrom == "full@example.org") {
            EXPECT_NE(row.state, 2) << row.rcptto;
        }
    }
}

TEST_F(EngineE2E, RunAsServiceIsSettledToOne) {
    qm::ConfigFile(H().ConfigPath()).SetDword("RunAsService", 5);
    StartEngine();
    StopEngine();
    // The default of 0 differs from the expected 1, so a value that was deleted instead of
    // corrected fails as well.
    EXPECT_EQ(qm::ConfigFile(H().ConfigPath()).GetDword("RunAsService", 0), 1u);
}

} // namespace
} // namespace e2e
