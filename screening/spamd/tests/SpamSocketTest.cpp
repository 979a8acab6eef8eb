// The spam-daemon client against scripted loopback daemons and against
// Debian's spamd; its settings rows live in the test database.
#include "database/connection/GlobalSettings.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "platform/ConfigFile.h"
#include "platform/SystemError.h"
#include "platform/Tick.h"
#include "screening/verify/HelperSocketWait.h"
#include "screening/spamd/SpamSocket.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/ScriptedPeer.h"
#include "screening/spamd/tests/SpamdInstance.h"
#include "testsupport/TextsDatabaseTest.h"
#include "testsupport/TestSupport.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>

namespace {

using qmtest::PeerConnection;
using qmtest::ScriptedPeer;

// Reads one request as spamd does: the headers, then exactly Content-length
// bytes, then the end of the stream the client's shutdown gives.
struct SpamRequest {
    // Holds the request line as well as the headers, since Read stores every line before the blank
    // one.
    std::vector<std::string> headers;
    std::string body;
    // Stays false when the body came up short, because Read returns before it looks for the end of
    // the stream.
    bool endOfStream = false;

    // Returns false if the connection gives fewer body bytes than announced. A script that replies
    // only on true therefore never answers a truncated request.
    bool Read(PeerConnection& c) {
        std::string line;
        size_t length = 0;
        while (c.ReadLine(line) && !line.empty()) {
            headers.push_back(line);
            // A line that does not match leaves length as it was, so the request line and other
            // headers do no harm. Without a Content-length header the length stays 0 and an empty
            // body is read.
            std::sscanf(line.c_str(), "Content-length: %zu", &length);
        }
        if (!c.ReadExact(length, body)) return false;
        endOfStream = c.AtEndOfStream();
        return true;
    }
};

// Records the pieces the body is queued in.
class WatchedSpamSocket : public CSpamSocket {
public:
    // Sizes in the order the pieces were queued, so their sum is the length of the body.
    std::vector<int> chunks;

protected:
    // Passes each piece on to the base class after noting its size. Without that call the daemon
    // would wait for a body that is never sent.
    void QueueBodyChunk(const char* bytes, int count) override {
        chunks.push_back(count);
        CSpamSocket::QueueBodyChunk(bytes, count);
    }
};

// Each test starts a daemon, points the settings row at it with UseDaemon, then lets Check drive a
// socket through one whole exchange. The row must be in place before Check connects.
class SpamSocketTest : public qmtest::TextsDatabaseTest {
protected:
    static void SetUpTestSuite() {
        TextsDatabaseTest::SetUpTestSuite();
        // The shared map forgets what an earlier suite's database held.
        if (db_) GlobalSettings("SpamDConfig").Load(db_, "SpamDConfig");
    }
    static void TearDownTestSuite() { TextsDatabaseTest::TearDownTestSuite(); }
    // Saves and then loads again, so the values the socket works with have made the trip through
    // the database. A failed ASSERT leaves only this helper, not the test that called it; the
    // failure is still recorded.
    void UseDaemon(bool local, const std::string& host, int port) {
        CGlobalSettingsMap& settings = GlobalSettings("SpamDConfig");
        settings.SetBool("LocalSpamD", local);
        settings.SetString("Host", host);
        settings.SetInt("Port", port);
        ASSERT_TRUE(settings.Save(&Db())) << Db().LastError();
        ASSERT_TRUE(settings.Load(&Db(), "SpamDConfig"));
    }
    // Runs one check to its end in this thread.
    void Check(CSpamSocket& socket, const std::string& message, const HelperSocketWait& wait = {}) {
        // Starts at 1 to mark the check as running. The socket gets its address in Prepare, and
        // the flag must be back at 0 once RunHelperSocket returns.
        char busy = 1;
        socket.Prepare(0, this, &busy);
        socket.Connect(message.data(), int(message.size()));
        RunHelperSocket(socket, busy, wait);
        EXPECT_EQ(busy, 0);
    }
    // A scripted daemon that reads the request and answers `reply`.
    void CheckAgainst(const std::string& reply, CSpamSocket& socket) {
        ScriptedPeer peer([&](PeerConnection& c) {
            SpamRequest request;
            if (request.Read(c)) c.Write(reply);
        });
        // The port is known only once the peer exists, so the row is written after the peer is
        // built and before the client connects.
        UseDaemon(false, "127.0.0.1", peer.Port());
        Check(socket, "Subject: test\r\n\r\nhello\r\n");
    }
};

TEST_F(SpamSocketTest, RepliesAreReadByTheirRules) {
    // The prefix has 13 characters and 3058 times 'a' follow, so the first 3071 characters end
    // just before 'Z' at index 3071. The last five characters are " tail", whose leading space
    // makes the remainder look like a folded line.
    const std::string longLine = "X-Spam-Long: " + std::string(3071 - 13, 'a') + "Z" + " tail";
    struct Case {
        const char* what;
        std::string reply;
        // Separate from errorText: a Spam line that cannot be read gives a text while error stays
        // false.
        bool error;
        std::string errorText;
        // True in each case where no verdict could be read, whether or not the exchange itself
        // counts as an error.
        bool noResult;
        int isSpam;
        float score;
        float threshold;
        // Expected lines from the header block of the returned message, with a folded line as an
        // entry of its own. X-Spam lines among the daemon's reply headers or in the message body
        // must not appear here.
        std::vector<std::string> headers;
    };
    // A full reply is a status line, reply headers, a blank line, then the processed message. In
    // the long-line case the pieces kept are characters 0 to 3070 and those from 3072 on, so the
    // 'Z' between them is dropped.
    const Case cases[] = {
        {"status code 76", "SPAMD/1.5 76 EX_PROTOCOL\r\n", true, "Error: SPAMD/1.5 76 EX_PROTOCOL", true, 0, 0, 0, {}},
        {"unreadable status", "HELLO\r\n", true, "Unexpected response: HELLO", true, 0, 0, 0, {}},
        {"verdict and a folded header",
         "SPAMD/1.1 0 EX_OK\r\nContent-length: 60\r\nSpam: True ; 15.2 / 5.0\r\n\r\n"
         "X-Spam-Status: Yes, score=15.2\r\n\trequired=5.0\r\nSubject: test\r\n\r\nX-Spam-Not: body\r\n",
         false,
         "",
         false,
         1,
         15.2f,
         5.0f,
         {"X-Spam-Status: Yes, score=15.2", "\trequired=5.0"}},
        {"not spam",
         "SPAMD/1.1 0 EX_OK\r\nSpam: False ; -1.5 / 5.0\r\n\r\nSubject: x\r\n\r\n",
         false,
         "",
         false,
         0,
         -1.5f,
         5.0f,
         {}},
        {"X-Spam line among the reply headers",
         "SPAMD/1.1 0 EX_OK\r\nX-Spam-Early: no\r\nSpam: False ; 0.1 / 5.0\r\n\r\nX-Spam-Flag: NO\r\n\r\n",
         false,
         "",
         false,
         0,
         0.1f,
         5.0f,
         {"X-Spam-Flag: NO"}},
        {"line of 5000 characters",
         "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0 / 5.0\r\n\r\n" + longLine + "\r\n\r\n",
         false,
         "",
         false,
         0,
         0,
         5.0f,
         {longLine.substr(0, 3071), longLine.substr(3072)}},
        {"unreadable Spam line",
         "SPAMD/1.1 0 EX_OK\r\nSpam: maybe\r\n\r\n",
         false,
         "Unexpected reply from the spam daemon: Spam: maybe",
         true,
         0,
         0,
         0,
         {}},
        {"no Spam line", "SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\n\r\n", false, "", true, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new socket for each case, so no verdict, text or header can carry over from the one
        // before.
        CSpamSocket socket;
        CheckAgainst(c.reply, socket);
        EXPECT_EQ(socket.Error(), c.error);
        EXPECT_EQ(socket.ErrorText(), c.errorText);
        EXPECT_EQ(socket.NoResult(), c.noResult);
        EXPECT_EQ(socket.IsSpam(), c.isSpam);
        EXPECT_FLOAT_EQ(socket.Score(), c.score);
        EXPECT_FLOAT_EQ(socket.Threshold(), c.threshold);
        EXPECT_EQ(socket.SpamHeaders(), c.headers);
    }
}

TEST_F(SpamSocketTest, BodyGoesInPiecesAndTheSendingSideClosesAfterTheLastByte) {
    std::string message(10000, 'm');
    // Puts bare line feeds at 0, 100, 200 and so on; the later comparison of bodies shows that
    // they arrive unchanged.
    for (size_t i = 0; i < message.size(); i += 100) message[i] = '\n';
    // Declared before the peer because the script fills it in, and it must outlive the peer.
    SpamRequest request;
    ScriptedPeer peer([&](PeerConnection& c) {
        if (request.Read(c)) c.Write("SPAMD/1.1 0 EX_OK\r\nSpam: False ; 0.5 / 5.0\r\n\r\n");
    });
    UseDaemon(false, "127.0.0.1", peer.Port());
    WatchedSpamSocket socket;
    Check(socket, message);
    // Wait for the script to finish before looking at request, which it writes while the client
    // runs.
    peer.Join();
    // 10000 bytes split at 4096: two full pieces make 8192, and 1808 remain.
    EXPECT_EQ(socket.chunks, (std::vector<int>{4096, 4096, 1808}));
    EXPECT_EQ(request.headers, (std::vector<std::string>{"PROCESS SPAMC/1.3", "Content-length: 10000"}));
    EXPECT_EQ(request.body, message);
    EXPECT_TRUE(request.endOfStream);
    EXPECT_FALSE(socket.Error());
    EXPECT_FALSE(socket.NoResult());
}

TEST_F(SpamSocketTest, DroppedAndSilentDaemonsEndWithTheirErrors) {
    {
        SCOPED_TRACE("closed before the reply");
        // Takes the whole request and returns without writing, so the client sees the connection
        // end while it still expects a status line.
        ScriptedPeer peer([](PeerConnection& c) {
            SpamRequest request;
            request.Read(c);
        });
        UseDaemon(false, "127.0.0.1", peer.Port());
        CSpamSocket socket;
        Check(socket, "Subject: x\r\n\r\nbody\r\n");
        EXPECT_TRUE(socket.Error());
        EXPECT_EQ(socket.LastError(), 10053);
        EXPECT_EQ(socket.ErrorText(), qm::FormatSystemError(10053));
    }
    {
        SCOPED_TRACE("reset before the reply");
        ScriptedPeer peer([](PeerConnection& c) {
            SpamRequest request;
            request.Read(c);
            c.Reset();
        });
        UseDaemon(false, "127.0.0.1", peer.Port());
        CSpamSocket socket;
        Check(socket, "Subject: x\r\n\r\nbody\r\n");
        // A reset is reported with the same code as the plain close above.
        EXPECT_EQ(socket.LastError(), 10053);
    }
    {
        SCOPED_TRACE("idle past the time-out");
        // Atomic because the script sets it while the client's wait loop reads it through the tick
        // function.
        std::atomic<bool> requestRead{false};
        std::promise<void> clientDone;
        ScriptedPeer peer([&](PeerConnection& c) {
            SpamRequest request;
            requestRead = request.Read(c);
            clientDone.get_future().wait(); // silent until the client gave up
        });
        UseDaemon(false, "127.0.0.1", peer.Port());
        CSpamSocket socket;
        HelperSocketWait wait;
        wait.periodMs = 20;
        // The clock jumps past the idle time-out once the daemon has the
        // whole request and stays silent.
        wait.tick = [&] { return qm::TickCount() + (requestRead ? 181000u : 0u); };
        Check(socket, "Subject: x\r\n\r\nbody\r\n", wait);
        // Releases the script, which would otherwise wait forever. It must come before the end of
        // the block, where the peer is destroyed.
        clientDone.set_value();
        EXPECT_TRUE(socket.Error());
        EXPECT_EQ(socket.LastError(), 10060);
        EXPECT_EQ(socket.ErrorText(), "Connection timed out (10060)");
    }
}

TEST_F(SpamSocketTest, DeadPortGivesTheConnectText) {
    // Nothing listens on this port, so the connection attempt itself fails and no request is ever
    // read.
    const int port = qmtest::UnusedLoopbackPort();
    UseDaemon(false, "127.0.0.1", port);
    CSpamSocket socket;
    Check(socket, "Subject: x\r\n\r\nbody\r\n");
    EXPECT_TRUE(socket.Error());
    EXPECT_TRUE(socket.NoResult());
    CStr expected;
    // Builds the expected text from the same string resource, filled with the host, the port and
    // the description of error 10061.
    expected.FormatResource(1178, "127.0.0.1", port, DescribeSocketError(10061));
    EXPECT_EQ(socket.ErrorText(), expected.c_str());
}

// Debian's spamd, started once for the program on a free loopback port.
class SpamdTest : public SpamSocketTest {
protected:
    // Hides the base class's static function of the same name, so that one has to be called here
    // explicitly for the database to be set up.
    static void SetUpTestSuite() {
        SpamSocketTest::SetUpTestSuite();
        spamd_ = new qmtest::SpamdInstance();
        port_ = spamd_->Port();
    }
    static void TearDownTestSuite() {
        // The daemon goes first, then the base class's set-up, in the reverse of the order they
        // were made.
        delete spamd_;
        spamd_ = nullptr;
        SpamSocketTest::TearDownTestSuite();
    }
    void SetUp() override {
        SpamSocketTest::SetUp();
        // A skip in the base SetUp does not end this function. Without the return, a skipped test
        // could go on to fail on the daemon check.
        if (IsSkipped()) return;
        ASSERT_TRUE(spamd_->Ready()) << "spamd did not start (scripts/setup.sh installs it):\n" << spamd_->Output();
    }
    // What spamc -c prints for the message: "score/threshold".
    static std::string SpamcScore(const std::string& message) {
        // The line end is stripped below so the result can be compared directly with a formatted
        // "score/threshold" string.
        std::string out = spamd_->Spamc(message, "-c");
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // Null outside the suite's lifetime; shared by its tests, so the daemon is started once and
    // not for each test.
    static inline qmtest::SpamdInstance* spamd_ = nullptr;
    static inline int port_ = 0;
};

// The body is the standard GTUBE test string, which SpamAssassin scores at 1000 points by itself.
const char kGtube[] =
    "From: tester@example.org\r\nTo: someone@example.org\r\nSubject: gtube\r\n"
    "Message-ID: <gtube@example.org>\r\n\r\n"
    "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\r\n";
const char kPlain[] =
    "From: tester@example.org\r\nTo: someone@example.org\r\nSubject: lunch on Tuesday\r\n"
    "Message-ID: <plain@example.org>\r\n\r\nShall we meet at noon?\r\n";

TEST_F(SpamdTest, ScoresAsSpamcDoesThroughEitherAddress) {
    // The local pass takes its port from this setting. Its database row holds port 1 and an
    // unusable host, so reaching port_ proves that the row was ignored.
    qm::ConfigFile().SetDword("LocalSpamDPort", uint32_t(port_));
    const std::string spamcScore = SpamcScore(kGtube);
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "local daemon" : "configured host");
        // With the local daemon the configured host and port do not count.
        UseDaemon(local, local ? "192.0.2.1" : "127.0.0.1", local ? 1 : port_);
        CSpamSocket gtube;
        Check(gtube, kGtube);
        EXPECT_FALSE(gtube.Error()) << gtube.ErrorText();
        EXPECT_EQ(gtube.Port(), port_);
        EXPECT_FALSE(gtube.NoResult());
        EXPECT_EQ(gtube.IsSpam(), 1);
        EXPECT_GE(gtube.Score(), 1000.0f);
        char mine[64];
        // One decimal on each side, as spamc prints them, for example 1000.0/5.0.
        std::snprintf(mine, sizeof mine, "%.1f/%.1f", gtube.Score(), gtube.Threshold());
        EXPECT_EQ(mine, spamcScore);
        bool folded = false;
        // Written as i + 1 < size() because size() - 1 would wrap around to a huge value on an
        // empty list.
        for (size_t i = 0; i + 1 < gtube.SpamHeaders().size(); ++i)
            if (gtube.SpamHeaders()[i].rfind("X-Spam-Status:", 0) == 0) {
                const std::string& next = gtube.SpamHeaders()[i + 1];
                // A continuation line is recognised by its leading tab or space and must directly
                // follow its header in the list.
                folded = !next.empty() && (next[0] == '\t' || next[0] == ' ');
            }
        EXPECT_TRUE(folded) << "X-Spam-Status keeps its continuation lines";

        // An ordinary message through the same daemon shows that the verdict depends on the
        // message and not on the address used.
        CSpamSocket plain;
        Check(plain, kPlain);
        EXPECT_FALSE(plain.Error()) << plain.ErrorText();
        EXPECT_FALSE(plain.NoResult());
        EXPECT_EQ(plain.IsSpam(), 0);
    }
}

} // namespace
