// The SMTP verification client: its reply-code table as scripted dialogues,
// and the callback's refusal of private addresses through the test DNS
// responder and a connect hook. Settings rows live in the test database.
#include "database/directory/AuthServers.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/text/TextFunctions.h"
#include "platform/ConfigFile.h"
#include "platform/Dns.h"
#include "platform/Socket.h"
#include "platform/WinsockErrors.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/verify/HelperSocketWait.h"
#include "screening/verify/VrfySocket.h"
#include "testsupport/ChildProcess.h"
#include "screening/verify/tests/PostfixInstance.h"
#include "testsupport/ProjectTexts.h"
#include "screening/verify/tests/SmtpTestPeers.h"
#include "testsupport/TextsDatabaseTest.h"

#include <cstdlib>
#include <mutex>

namespace {

using qmtest::PeerConnection;
using qmtest::ScriptedPeer;
using qmtest::SmtpDialogue;
using Commands = std::vector<std::string>;

// A braced list may stop early: {"NO", "YES"} keeps the checker address, while an explicit nullptr
// in third place drops that row too and leaves the client to its own default.
struct SourceSettings {
    const char* useVrfy = nullptr; // "YES" / "NO"; no row when null
    const char* tryNullFromFirst = nullptr;
    const char* fromAddress = "checker@quillmere.test";
};

// What the socket says once its dialogue is over. exists means little by itself: a dialogue that
// ends without a verdict reports exists true and unverifiable true, so unverifiable has to be read
// first.
struct Outcome {
    bool started = false;
    bool exists = false;
    bool unverifiable = true;
    bool accepted = false;
    std::string log;
};

// Runs the client in the test's thread against a peer on loopback. The CallForward overloads and
// the derived fixtures' calls prepare a socket, start it and hand it to Finish. They share
// parentLog_, which is cleared before each start, so an Outcome's log holds that run alone.
class VrfySocketTest : public qmtest::TextsDatabaseTest {
protected:
    // A verification source of its own with these settings rows.
    int64_t NewSource(const SourceSettings& settings) {
        AuthServerRecord record;
        record.Name = Unique("source");
        record.Host = "127.0.0.1";
        record.type = 2;
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(Db(), record, id)) << Db().LastError();
        if (settings.useVrfy) InsertAuthServerSetting(Db(), id, "UseVrfy", settings.useVrfy);
        if (settings.tryNullFromFirst) InsertAuthServerSetting(Db(), id, "TryNullFromFirst", settings.tryNullFromFirst);
        if (settings.fromAddress) InsertAuthServerSetting(Db(), id, "FromAddress", settings.fromAddress);
        return id;
    }

    // Runs the socket's dialogue in this thread until it clears its flag.
    Outcome Finish(CVrfySocket& socket, bool started, char& busy) {
        // Reached also when the start was refused; the flag must be clear then as well, as the
        // check below demands.
        RunHelperSocket(socket, busy);
        Outcome out;
        out.started = started;
        out.exists = socket.Exists();
        out.unverifiable = socket.Unverifiable();
        out.accepted = socket.Accepted();
        out.log = parentLog_.GetText();
        EXPECT_EQ(busy, 0);
        return out;
    }

    Outcome CallForward(const std::string& address, int port, const SourceSettings& settings = {},
                        MailServerRecord server = {}) {
        CVrfySocket socket;
        char busy = 1;
        socket.Prepare(0, &Db(), true, &busy, NewSource(settings), "quillmere.test");
        socket.SetHeloName("gateway.quillmere.test");
        socket.SetParentLog(&parentLog_);
        parentLog_.Clear();
        server.Server = "127.0.0.1";
        server.smtpport = int16_t(port);
        const bool started = socket.StartAddressCheck(address, server);
        return Finish(socket, started, busy);
    }

    Outcome CallForward(SmtpDialogue& dialogue, const std::string& address, const SourceSettings& settings = {},
                        MailServerRecord server = {}) {
        ScriptedPeer peer([&](PeerConnection& c) { dialogue.Run(c); });
        Outcome out = CallForward(address, peer.Port(), settings, server);
        // Waits for the peer's thread, so the caller can read dialogue.seen and closedByClient
        // without a race.
        peer.Join();
        return out;
    }

    CSessionLog parentLog_;
};

// UseVrfy off and the null sender first: the dialogue goes from EHLO straight to MAIL From:<>.
const SourceSettings kMailOnly{"NO", "YES"};

TEST_F(VrfySocketTest, ReplyCodeTableAsDialogues) {
    const std::string kAddress = "user@example.test";
    const std::string kRcpt = "RCPT To:<user@example.test>";
    const std::string kNull = "MAIL From:<>";
    const std::string kReal = "MAIL From:<checker@quillmere.test>";
    // A rule pairs the start of a command, such as RCPT or the whole of kNull, with the reply to
    // it. A command without a rule is accepted, which is why "RCPT 250" needs none, and the plain
    // EHLO reply offers no VRFY.
    struct Case {
        const char* what;
        std::string greeting;
        std::vector<std::pair<std::string, std::string>> rules;
        SourceSettings settings;
        std::string address;
        Commands seen;
        bool exists;
        bool unverifiable;
    };
    const std::string ehlo = "EHLO gateway.quillmere.test";
    const std::string helo = "HELO gateway.quillmere.test";
    const Case cases[] = {
        {"RCPT 250", "220 hi", {}, kMailOnly, kAddress, {ehlo, kNull, kRcpt, "QUIT"}, true, false},
        {"RCPT 550",
         "220 hi",
         {{"RCPT", "550 5.1.1 unknown"}},
         kMailOnly,
         kAddress,
         {ehlo, kNull, kRcpt, "QUIT"},
         false,
         false},
        {"RCPT 450",
         "220 hi",
         {{"RCPT", "450 4.2.0 later"}},
         kMailOnly,
         kAddress,
         {ehlo, kNull, kRcpt, "QUIT"},
         true,
         false},
        {"EHLO 500 falls back to HELO",
         "220 hi",
         {{"EHLO", "500 what"}},
         kMailOnly,
         kAddress,
         {ehlo, helo, kNull, kRcpt, "QUIT"},
         true,
         false},
        {"HELO 500 too: QUIT",
         "220 hi",
         {{"EHLO", "500 what"}, {"HELO", "500 what"}},
         kMailOnly,
         kAddress,
         {ehlo, helo, "QUIT"},
         true,
         true},
        {"EHLO 421",
         "220 hi",
         {{"EHLO", "421 busy"}, {"HELO", "421 busy"}},
         kMailOnly,
         kAddress,
         {ehlo, helo, "QUIT"},
         true,
         true},
        {"greeting 554", "554 go away", {}, kMailOnly, kAddress, {"QUIT"}, true, true},
        {"greeting 421", "421 busy", {}, kMailOnly, kAddress, {"QUIT"}, true, true},
        {"second 220: one QUIT, then close",
         "220 hi",
         {{"EHLO", "220 hello again"}},
         kMailOnly,
         kAddress,
         {ehlo, "QUIT"},
         true,
         true},
        {"null sender 550: the real sender follows",
         "220 hi",
         {{kNull, "550 no null senders"}},
         kMailOnly,
         kAddress,
         {ehlo, kNull, kReal, kRcpt, "QUIT"},
         true,
         false},
        {"null sender 450: the real sender follows",
         "220 hi",
         {{kNull, "450 later"}},
         kMailOnly,
         kAddress,
         {ehlo, kNull, kReal, kRcpt, "QUIT"},
         true,
         false},
        {"real sender 550: QUIT",
         "220 hi",
         {{kNull, "550 no"}, {"MAIL", "550 no"}},
         kMailOnly,
         kAddress,
         {ehlo, kNull, kReal, "QUIT"},
         true,
         true},
        {"real sender 451: QUIT",
         "220 hi",
         {{"MAIL", "451 later"}},
         {"NO", "NO"},
         kAddress,
         {ehlo, kReal, "QUIT"},
         true,
         true},
        {"VRFY on a continuation line, 250",
         "220 hi",
         {{"EHLO", "250-peer.test\r\n250-VRFY\r\n250 HELP"}, {"VRFY", "250 <user@example.test>"}},
         {"YES", "YES"},
         "prvs=0123abcdef=user@example.test",
         {ehlo, "VRFY user@example.test", "QUIT"},
         true,
         false},
        {"VRFY 252 goes on to MAIL and RCPT",
         "220 hi",
         {{"EHLO", "250-peer.test\r\n250-VRFY\r\n250 HELP"}, {"VRFY", "252 cannot say"}},
         {"YES", "YES"},
         "prvs=0123abcdef=user@example.test",
         {ehlo, "VRFY user@example.test", kNull, "RCPT To:<prvs=0123abcdef=user@example.test>", "QUIT"},
         true,
         false},
        {"VRFY 550: not there, no MAIL",
         "220 hi",
         {{"EHLO", "250-peer.test\r\n250-VRFY\r\n250 HELP"}, {"VRFY", "550 no such user"}},
         {"YES", "YES"},
         kAddress,
         {ehlo, "VRFY user@example.test", "QUIT"},
         false,
         false},
        {"VRFY 450 goes on to MAIL",
         "220 hi",
         {{"EHLO", "250-peer.test\r\n250-VRFY\r\n250 HELP"}, {"VRFY", "450 try later"}},
         {"YES", "YES"},
         kAddress,
         {ehlo, "VRFY user@example.test", kNull, kRcpt, "QUIT"},
         true,
         false},
        {"VRFY not offered", "220 hi", {}, {"YES", "YES"}, kAddress, {ehlo, kNull, kRcpt, "QUIT"}, true, false},
        {"VRFY offered, UseVrfy off",
         "220 hi",
         {{"EHLO", "250-peer.test\r\n250-VRFY\r\n250 HELP"}},
         kMailOnly,
         kAddress,
         {ehlo, kNull, kRcpt, "QUIT"},
         true,
         false},
        {"a stray 334 gets QUIT",
         "220 hi",
         {{kNull, "334 VXNlcm5hbWU6"}},
         kMailOnly,
         kAddress,
         {ehlo, kNull, "QUIT"},
         true,
         true},
        {"without a FromAddress the domain's postmaster asks",
         "220 hi",
         {},
         {"NO", "NO", nullptr},
         kAddress,
         {ehlo, "MAIL From:<postmaster@quillmere.test>", kRcpt, "QUIT"},
         true,
         false},
        {"a FromAddress without @ gets the domain",
         "220 hi",
         {},
         {"NO", "NO", "checker"},
         kAddress,
         {ehlo, "MAIL From:<checker@quillmere.test>", kRcpt, "QUIT"},
         true,
         false},
        {"defaults: VRFY used, null sender first",
         "220 hi",
         {{"EHLO", "250-peer.test\r\n250-VRFY\r\n250 HELP"}},
         {nullptr, nullptr},
         kAddress,
         {ehlo, "VRFY user@example.test", "QUIT"},
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpDialogue dialogue;
        dialogue.greeting = c.greeting;
        dialogue.rules = c.rules;
        const Outcome out = CallForward(dialogue, c.address, c.settings);
        EXPECT_TRUE(out.started);
        EXPECT_EQ(dialogue.seen, c.seen);
        EXPECT_EQ(out.exists, c.exists);
        EXPECT_EQ(out.unverifiable, c.unverifiable);
        EXPECT_TRUE(dialogue.closedByClient);
        // HasFailure covers the test so far, not just this case. Without the return each later
        // case would add its log as well.
        if (HasFailure()) {
            ADD_FAILURE() << out.log;
            return;
        }
    }
}

// Records every connect attempt and lets only 127.0.0.1 through, so no
// packet leaves for any other address whatever the client decides.
class ConnectRecorder {
public:
    // The hook is one for the process, so only one recorder may live at a time: a second would
    // replace it, and the first destructor would remove it for both.
    ConnectRecorder() {
        qm::SetConnectHookForTesting([this](const qm::SocketAddress& to) {
            std::lock_guard<std::mutex> lock(lock_);
            seen_.push_back(qm::DottedAddress(to.address));
            return seen_.back() == "127.0.0.1" ? 0 : qm::WSAECONNREFUSED;
        });
    }
    // The hook holds this, so it must be gone before the object is.
    ~ConnectRecorder() { qm::SetConnectHookForTesting(nullptr); }
    Commands Seen() {
        std::lock_guard<std::mutex> lock(lock_);
        return seen_;
    }

private:
    std::mutex lock_;
    Commands seen_;
};

// Checks the answer against the published example: user tim with the example's password and
// challenge must give exactly this response. The rule "dGlt" matches the start of the response
// line, since that begins with the encoded user name.
TEST_F(VrfySocketTest, CramMd5AnswersAsRfc2195Shows) {
    SmtpDialogue dialogue;
    dialogue.rules = {{"EHLO", "250-peer.test\r\n250 AUTH CRAM-MD5"},
                      {"AUTH CRAM-MD5", "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"},
                      {"dGlt", "235 2.7.0 ok"}};
    MailServerRecord server;
    server.requireauth = 1;
    server.AuthLogon = "tim";
    server.AuthPassword = "tanstaaftanstaaf";
    const Outcome out = CallForward(dialogue, "user@example.test", kMailOnly, server);
    ASSERT_GE(dialogue.seen.size(), 3u);
    EXPECT_EQ(dialogue.seen[1], "AUTH CRAM-MD5");
    EXPECT_EQ(dialogue.seen[2], "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    EXPECT_EQ(dialogue.seen[3], "MAIL From:<>");
    EXPECT_TRUE(out.exists);
    EXPECT_FALSE(out.unverifiable);
    // The response is made from the password, so the log must not show it.
    EXPECT_EQ(out.log.find("dGltIGI5"), std::string::npos) << out.log;
}

// CRAM-MD5 is tried first though both are offered; its 535 does not end the session but leads to
// LOGIN, where each 334 is answered with one value, first the user name, then the password.
TEST_F(VrfySocketTest, RefusedCramMd5FallsBackToLogin) {
    SmtpDialogue dialogue;
    MailServerRecord server;
    server.requireauth = 1;
    server.AuthLogon = "tim";
    server.AuthPassword = "secret";
    // "dGltI" is the start of the CRAM-MD5 response ("tim " in base64),
    // "dGlt" alone LOGIN's user name.
    dialogue.rules = {{"EHLO", "250-peer.test\r\n250-AUTH=CRAM-MD5 LOGIN\r\n250 HELP"},
                      {"AUTH CRAM-MD5", "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+"},
                      {"dGltI", "535 5.7.8 no"},
                      {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
                      {"dGlt", "334 UGFzc3dvcmQ6"},
                      {"c2VjcmV0", "235 2.7.0 ok"}};
    const Outcome out = CallForward(dialogue, "user@example.test", kMailOnly, server);
    EXPECT_EQ(dialogue.seen, (Commands{"EHLO gateway.quillmere.test", "AUTH CRAM-MD5",
                                       "dGltIDczM2JhODdlNjRlZDdlNDQxZjA2MmM0YWM2ZGIwMTAz", "AUTH LOGIN", "dGlt",
                                       "c2VjcmV0", "MAIL From:<>", "RCPT To:<user@example.test>", "QUIT"}));
    EXPECT_TRUE(out.exists);
    EXPECT_FALSE(out.unverifiable);
    EXPECT_EQ(out.log.find("c2VjcmV0"), std::string::npos) << out.log;
    EXPECT_EQ(out.log.find("secret"), std::string::npos) << out.log;
}

// When no mechanism is left, the client sends QUIT without MAIL. The address was never asked
// about, so the result is unverifiable and says nothing of the mailbox.
TEST_F(VrfySocketTest, RefusedAuthenticationEndsTheCallForward) {
    const std::string ehlo = "EHLO gateway.quillmere.test";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> rules;
        Commands seen;
    };
    // The rule "AUTH" fits the start of any AUTH command. In the first case 504 leaves no second
    // mechanism; in the second a temporary 454 to the password ends the session, with no retry.
    const Case cases[] = {
        {"AUTH CRAM-MD5 refused, no LOGIN offered",
         {{"EHLO", "250-peer.test\r\n250 AUTH CRAM-MD5"}, {"AUTH", "504 not now"}},
         {ehlo, "AUTH CRAM-MD5", "QUIT"}},
        {"LOGIN password answered 454",
         {{"EHLO", "250-peer.test\r\n250 AUTH LOGIN"},
          {"AUTH", "334 VXNlcm5hbWU6"},
          {"dGlt", "334 UGFzc3dvcmQ6"},
          {"c2VjcmV0", "454 4.7.0 try later"}},
         {ehlo, "AUTH LOGIN", "dGlt", "c2VjcmV0", "QUIT"}},
    };
    MailServerRecord server;
    server.requireauth = 1;
    server.AuthLogon = "tim";
    server.AuthPassword = "secret";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmtpDialogue dialogue;
        dialogue.rules = c.rules;
        const Outcome out = CallForward(dialogue, "user@example.test", kMailOnly, server);
        EXPECT_EQ(dialogue.seen, c.seen);
        EXPECT_TRUE(out.unverifiable);
    }
}

TEST_F(VrfySocketTest, UnsendableAddressesAreRefusedBeforeAnyConnection) {
    ConnectRecorder recorder;
    // 250 letters and the 13 characters of @example.test make 263. In the other three a CR LF, a
    // lone LF or a NUL sits in the address; a line end there would split the RCPT command and let
    // RSET through as one of its own.
    const std::string tooLong = std::string(250, 'a') + "@example.test";
    for (const std::string& address : {std::string("user@example.test\r\nRSET"), std::string("a\nb@example.test"),
                                       std::string("a\0b@x.test", 10), tooLong}) {
        const Outcome out = CallForward(address, 25, kMailOnly);
        EXPECT_FALSE(out.started);
        EXPECT_TRUE(out.unverifiable);
    }
    EXPECT_TRUE(recorder.Seen().empty());
}

// python3-aiosmtpd with AUTH (no TLS on loopback), one server per test.
class AuthServerTest : public VrfySocketTest {
protected:
    // Starts the Python server and reads the port it prints after "READY "; 6 is the length of
    // that word with its space. Returns 0 when the process does not start or does not report, so
    // callers assert on it.
    int StartPeer(const char* mode) {
        const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/peers/auth_smtpd.py";
        if (!peer_.Start({"/usr/bin/python3", script, mode, "tim", kPassword}) || !peer_.WaitForOutput("READY "))
            return 0;
        return std::atoi(peer_.Output().c_str() + peer_.Output().find("READY ") + 6);
    }
    // The log-on check instead of an address check: no mailbox is asked about, and the answer is
    // in accepted.
    Outcome Logon(int port, const std::string& password) {
        CVrfySocket socket;
        char busy = 1;
        socket.Prepare(0, &Db(), true, &busy, NewSource({}), "quillmere.test");
        socket.SetHeloName("gateway.quillmere.test");
        socket.SetParentLog(&parentLog_);
        parentLog_.Clear();
        MailServerRecord server;
        server.Server = "127.0.0.1";
        server.smtpport = int16_t(port);
        const bool started = socket.StartLogonCheck(server, "tim", password);
        return Finish(socket, started, busy);
    }
    // The session log as the owner's log receives it.
    void ExpectNoSecretIn(const std::string& log, const std::string& password) {
        EXPECT_EQ(log.find(password), std::string::npos) << log;
        // Base64Encode takes its input from the buffer and writes the result over it, so the
        // buffer must hold the longer, encoded form: the 15 characters of kPassword become 20.
        // With 64 bytes and the final NUL a password may have up to 45.
        char encoded[64];
        std::snprintf(encoded, sizeof encoded, "%s", password.c_str());
        Base64Encode(int(password.size()), encoded);
        EXPECT_EQ(log.find(encoded), std::string::npos) << log;
    }

    static constexpr const char* kPassword = "Quill-Test-7731";
    qmtest::ChildProcess peer_;
};

TEST_F(AuthServerTest, LoginLogOnIsAcceptedAndAWrongPasswordRefused) {
    const int port = StartPeer("login");
    ASSERT_NE(port, 0) << "python3-aiosmtpd (scripts/setup.sh) did not start: " << peer_.Output();
    Outcome good = Logon(port, kPassword);
    // The server is another process and its output may trail the client, so the counts below are
    // read only once it has seen QUIT.
    ASSERT_TRUE(peer_.WaitForOutputCount("SEEN QUIT", 1));
    EXPECT_TRUE(good.started);
    EXPECT_TRUE(good.accepted);
    EXPECT_EQ(peer_.Count("AUTHENTICATED tim"), 1);
    ExpectNoSecretIn(good.log, kPassword);

    Outcome bad = Logon(port, "wrong-password-1");
    // The counts run over the server's whole life: a second QUIT marks the end of this session,
    // while AUTHENTICATED has to stay at the 1 of the first.
    ASSERT_TRUE(peer_.WaitForOutputCount("SEEN QUIT", 2)) << bad.log << peer_.Output();
    EXPECT_FALSE(bad.accepted);
    EXPECT_EQ(peer_.Count("AUTHENTICATED tim"), 1);
    ExpectNoSecretIn(bad.log, "wrong-password-1");
}

// A log-on check does not use CRAM-MD5, which the call-forward below does with the same server
// mode. It therefore ends without any AUTH command, and accepted stays false.
TEST_F(AuthServerTest, CramMd5OnlyServerFailsTheLogOnWithoutAuth) {
    const int port = StartPeer("cram-only");
    ASSERT_NE(port, 0) << peer_.Output();
    Outcome out = Logon(port, kPassword);
    ASSERT_TRUE(peer_.WaitForOutputCount("SEEN QUIT", 1));
    EXPECT_FALSE(out.accepted);
    EXPECT_EQ(peer_.Count("SEEN AUTH"), 0) << peer_.Output();
}

// Here the server itself verifies the response, not a fixed string in the test, and one RCPT has
// to follow the log-on.
TEST_F(AuthServerTest, RequireAuthCallForwardPassesTheServersCramMd5Check) {
    const int port = StartPeer("cram-only");
    ASSERT_NE(port, 0) << peer_.Output();
    MailServerRecord server;
    server.requireauth = 1;
    server.AuthLogon = "tim";
    server.AuthPassword = kPassword;
    const Outcome out = CallForward("user@example.test", port, kMailOnly, server);
    ASSERT_TRUE(peer_.WaitForOutputCount("SEEN QUIT", 1));
    EXPECT_EQ(peer_.Count("AUTHENTICATED tim"), 1) << peer_.Output();
    EXPECT_EQ(peer_.Count("SEEN RCPT"), 1);
    EXPECT_TRUE(out.exists);
    EXPECT_FALSE(out.unverifiable);
    ExpectNoSecretIn(out.log, kPassword);
}

// One private Postfix instance for the suite.
class PostfixTest : public VrfySocketTest {
protected:
    // This hides the base's static function, so the base has to be called by hand: first here,
    // last in the teardown.
    static void SetUpTestSuite() {
        VrfySocketTest::SetUpTestSuite();
        postfix_ = new qmtest::PostfixInstance();
    }
    static void TearDownTestSuite() {
        delete postfix_;
        postfix_ = nullptr;
        VrfySocketTest::TearDownTestSuite();
    }
    void SetUp() override {
        VrfySocketTest::SetUp();
        // A skip in the base's SetUp returns only from that function; without this line the
        // assertion would still run.
        if (IsSkipped()) return;
        ASSERT_TRUE(postfix_->Started()) << "postfix (scripts/setup.sh) did not start:\n" << postfix_->Log();
    }
    // The commands the client sent, in order, from its log.
    static Commands Sent(const std::string& log) {
        Commands sent;
        // The client's lines in the log carry the mark "--> ", 4 characters. The command runs to
        // the end of the line; on a last line without one, find gives npos and substr stops at the
        // end of the log.
        for (size_t at = log.find("--> "); at != std::string::npos; at = log.find("--> ", at + 4))
            sent.push_back(log.substr(at + 4, log.find('\n', at) - at - 4));
        return sent;
    }

    static inline qmtest::PostfixInstance* postfix_ = nullptr;
};

TEST_F(PostfixTest, CallForwardByRcpt) {
    const std::string ehlo = "EHLO gateway.quillmere.test";
    const std::string kNull = "MAIL From:<>";
    const std::string kReal = "MAIL From:<checker@quillmere.test>";
    struct Case {
        const char* what;
        std::string address;
        bool softBounce;
        bool exists;
    };
    // The same unknown mailbox gives two results: a 550 denies it, a 450 from the soft_bounce port
    // is temporary and leaves exists true. Neither is unverifiable, since RCPT was answered.
    const Case cases[] = {
        {"known mailbox", "alice@example.test", false, true},
        {"unknown mailbox (550)", "carol@example.test", false, false},
        {"unknown mailbox under soft_bounce (450)", "carol@example.test", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome out =
            CallForward(c.address, c.softBounce ? postfix_->SoftBouncePort() : postfix_->Port(), kMailOnly);
        EXPECT_EQ(out.exists, c.exists) << out.log;
        EXPECT_FALSE(out.unverifiable) << out.log;
        // The refused null sender is followed by the real sender, then RCPT.
        EXPECT_EQ(Sent(out.log), (Commands{ehlo, kNull, kReal, "RCPT To:<" + c.address + ">", "QUIT"})) << out.log;
    }
}

TEST_F(PostfixTest, CallForwardByVrfy) {
    const std::string ehlo = "EHLO gateway.quillmere.test";
    {
        SCOPED_TRACE("252 goes on to MAIL and RCPT");
        // Postfix's 252 neither confirms nor denies, so the expected list holds both senders, the
        // null one being refused by this instance, before RCPT decides.
        const Outcome out = CallForward("alice@example.test", postfix_->Port(), {"YES", "YES"});
        EXPECT_TRUE(out.exists);
        EXPECT_FALSE(out.unverifiable);
        EXPECT_EQ(Sent(out.log),
                  (Commands{ehlo, "VRFY alice@example.test", "MAIL From:<>", "MAIL From:<checker@quillmere.test>",
                            "RCPT To:<alice@example.test>", "QUIT"}))
            << out.log;
    }
    {
        SCOPED_TRACE("550 to VRFY: not there, without MAIL; asked without the BATV tag");
        const Outcome out = CallForward("prvs=0123abcdef=carol@example.test", postfix_->Port(), {"YES", "YES"});
        EXPECT_FALSE(out.exists);
        EXPECT_FALSE(out.unverifiable);
        EXPECT_EQ(Sent(out.log), (Commands{ehlo, "VRFY carol@example.test", "QUIT"})) << out.log;
    }
}

class CallbackTest : public VrfySocketTest {
protected:
    void SetUp() override {
        VrfySocketTest::SetUp();
        if (IsSkipped()) return;
        using Dns = qmtest::TestDnsServer;
        auto a = [](std::vector<std::string> addresses) {
            Dns::Reply reply;
            for (const auto& address : addresses) reply.answers.push_back(Dns::A(address));
            return reply;
        };
        auto mx = [](std::vector<std::string> hosts) {
            Dns::Reply reply;
            uint16_t preference = 10;
            // The preference is raised before use, so the hosts get 20, 30 and 40 and their order
            // in the list is their order of preference.
            for (const auto& host : hosts) reply.answers.push_back(Dns::Named(qm::kDnsTypeMx, host, preference += 10));
            return reply;
        };
        dns_.Add("private.test", qm::kDnsTypeMx,
                 mx({"mx-ten.private.test", "mx-loop.private.test", "mx-link.private.test"}));
        dns_.Add("mx-ten.private.test", qm::kDnsTypeA, a({"10.0.0.1"}));
        dns_.Add("mx-loop.private.test", qm::kDnsTypeA, a({"127.0.0.1"}));
        dns_.Add("mx-link.private.test", qm::kDnsTypeA, a({"169.254.1.1"}));
        dns_.Add("fallback.test", qm::kDnsTypeMx, mx({"mx-dead.fallback.test", "mx-two.fallback.test"}));
        dns_.Add("mx-dead.fallback.test", qm::kDnsTypeA, a({"127.0.0.2"}));
        dns_.Add("mx-two.fallback.test", qm::kDnsTypeA, a({"127.0.0.3", "127.0.0.1"}));
        dns_.Start();
        qm::SetDnsServer("127.0.0.1", dns_.Port());
    }
    void TearDown() override {
        // The DNS setting is shared by the process; left as it is, later tests would ask a server
        // that is gone.
        qm::SetDnsServer("", 0);
        VrfySocketTest::TearDown();
    }
    // The exchanges of the sender's domain, by preference, as the session finds them.
    static std::vector<std::string> MailHosts(const std::string& domain) {
        std::vector<qm::DnsRecord> answer;
        EXPECT_EQ(qm::DnsQuery(domain, qm::kDnsTypeMx, answer), qm::kDnsSuccess);
        std::vector<std::string> hosts;
        for (const auto& record : answer)
            if (record.type == qm::kDnsTypeMx) hosts.push_back(record.target);
        return hosts;
    }
    Outcome Callback(const std::string& sender, int port, bool allowPrivate) {
        // Both settings are written at each call, before the socket starts, because they stay in
        // the shared configuration and would carry over from the previous call.
        qm::ConfigFile().SetDword("CallbackPort", uint32_t(port));
        qm::ConfigFile().SetDword("CallbackAllowPrivateAddresses", allowPrivate ? 1 : 0);
        CVrfySocket socket;
        char busy = 1;
        socket.Prepare(0, &Db(), false, &busy, 4242, "quillmere.test");
        socket.SetHeloName("gateway.quillmere.test");
        socket.SetParentLog(&parentLog_);
        parentLog_.Clear();
        const std::string domain = sender.substr(sender.find('@') + 1);
        const bool started = socket.StartWithHosts(sender, MailHosts(domain));
        return Finish(socket, started, busy);
    }

    qmtest::TestDnsServer dns_;
};

TEST_F(CallbackTest, PrivateExchangesGetNoConnectionUnlessAllowed) {
    {
        ConnectRecorder recorder;
        const Outcome out = Callback("someone@private.test", 25, false);
        EXPECT_TRUE(out.unverifiable);
        EXPECT_TRUE(recorder.Seen().empty());
    }
    {
        SmtpDialogue dialogue;
        ScriptedPeer peer([&](PeerConnection& c) { dialogue.Run(c); });
        ConnectRecorder recorder;
        const Outcome out = Callback("someone@private.test", peer.Port(), true);
        peer.Join();
        // 10.0.0.1 first, refused by the hook; then the loopback exchange.
        EXPECT_EQ(recorder.Seen(), (Commands{"10.0.0.1", "127.0.0.1"}));
        EXPECT_FALSE(out.unverifiable);
        EXPECT_TRUE(out.exists);
        EXPECT_EQ(dialogue.seen.back(), "QUIT");
    }
}

TEST_F(CallbackTest, RefusedAddressesPassOnToTheNextAddressAndHost) {
    SmtpDialogue dialogue;
    dialogue.rules = {{"RCPT", "550 no such sender"}};
    ScriptedPeer peer([&](PeerConnection& c) { dialogue.Run(c); });
    ConnectRecorder recorder;
    const Outcome out = Callback("someone@fallback.test", peer.Port(), true);
    peer.Join();
    EXPECT_EQ(recorder.Seen(), (Commands{"127.0.0.2", "127.0.0.3", "127.0.0.1"}));
    EXPECT_FALSE(out.unverifiable);
    EXPECT_FALSE(out.exists);
    // The sender being checked becomes the recipient, and the callback's own sender is the null
    // one.
    EXPECT_EQ(dialogue.seen[1], "MAIL From:<>");
    EXPECT_EQ(dialogue.seen[2], "RCPT To:<someone@fallback.test>");
}

TEST(SpecialPurposeAddressTest, RangesACallbackMustNotReach) {
    struct Case {
        const char* address;
        bool special;
    };
    const Case cases[] = {
        {"0.0.0.0", true},         {"10.0.0.1", true},        {"100.64.0.1", true},  {"100.127.255.255", true},
        {"100.128.0.1", false},    {"127.0.0.1", true},       {"169.254.1.1", true}, {"172.16.0.1", true},
        {"172.31.255.255", true},  {"172.32.0.1", false},     {"192.168.1.1", true}, {"224.0.0.1", true},
        {"239.255.255.255", true}, {"255.255.255.255", true}, {"192.0.2.1", false},  {"8.8.8.8", false},
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        ASSERT_TRUE(qm::ParseDottedAddress(c.address, address));
        EXPECT_EQ(IsSpecialPurposeAddress(address), c.special) << c.address;
    }
}

} // namespace
