// The send session against real SMTP servers on loopback: how each reply
// turns into the message's state, what the bodies look like at the other
// end, and TLS and log-on against aiosmtpd.
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "testsupport/StoredForm.h"
#include "foundation/text/TextFunctions.h"

#include <cstdlib>
#include <cstring>

namespace deliverytest {
namespace {

// The number in the key and the id that servers are added under must agree: a session for L:501
// looks for the mail servers of domain 501.
constexpr int64_t kDomain = 501;
const std::string kKey = "L:501";

// Encodes in place: the text is copied to the front of a buffer that already has room for the
// result, and the length Base64Encode returns cuts off the rest. For the 16 bytes of kPassword the
// buffer is 4 * (18 / 3) + 1 = 25 bytes, and 24 remain.
std::string Base64Of(const std::string& text) {
    std::string buffer(4 * ((text.size() + 2) / 3) + 1, '\0');
    std::memcpy(buffer.data(), text.data(), text.size());
    buffer.resize(size_t(Base64Encode(int(text.size()), buffer.data())));
    return buffer;
}

class SendDialogueTest : public DeliveryTest {};

// Each case queues two messages for one session, so the second shows whether the connection was
// still usable after the first one's reply. gtest has already called SetUp once before the body;
// every case calls it again.
TEST_F(SendDialogueTest, EachSinkReplyGivesItsState) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        int state;  // of both messages
        int copies; // messages the sink kept
    };
    // The sink's -f refuses a command with a 5xx reply, -r with a 4xx; -q drops the connection
    // without a reply and -Q sends 421 first. -B sets the text of the 5xx reply. A 5xx to RCPT or
    // DATA fails the message for good, while a 4xx or a lost connection defers it. A refused EHLO
    // is no failure, since the session falls back to HELO.
    const Case cases[] = {
        {"all accepted", {}, kMsgDelivered, 2},
        {"EHLO refused: HELO", {"-f", "EHLO"}, kMsgDelivered, 2},
        {"RCPT 4xx: RSET, next one", {"-r", "RCPT"}, kMsgDeferred, 0},
        {"RCPT 550", {"-f", "RCPT", "-B", "550 5.1.1 No such user"}, kMsgFailed, 0},
        {"RCPT 552", {"-f", "RCPT", "-B", "552 5.2.2 Mailbox full"}, kMsgFailed, 0},
        {"DATA 4xx", {"-r", "DATA"}, kMsgDeferred, 0},
        {"DATA 5xx", {"-f", "DATA"}, kMsgFailed, 0},
        {"dropped after DATA", {"-q", "DATA"}, kMsgDeferred, 0},
        {"421 after MAIL", {"-Q", "MAIL"}, kMsgDeferred, 0},
    };
    Setting("Archiving", "DeleteMsgAfterDelivery", "YES");
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The nine cases use addresses 11 to 19, so no sink has to bind port 25 on an address that
        // the sink before it has just left.
        const std::string address = OwnAddress(++n);
        Sink sink(address, c.options);
        ASSERT_TRUE(sink.Ready()) << "smtp-sink (scripts/setup.sh) did not start: " << sink.Output();
        AddServer(kDomain, address, 25);
        const int64_t first = AddMessage(kKey, "one@dest.test", "Subject: one\r\n\r\nbody one\r\n");
        const int64_t second = AddMessage(kKey, "two@dest.test", "Subject: two\r\n\r\nbody two\r\n");
        // Without a stored body at the start, the check for a zero id after delivery would prove
        // nothing.
        ASSERT_NE(Row(first).msgbodyid, 0);

        EXPECT_EQ(RunSession(kKey), std::vector<std::string>{kKey});

        EXPECT_EQ(State(first), c.state);
        // A refused MAIL, RCPT or DATA leaves the session going: the second
        // message had its own attempt on the same connection. A dropped
        // connection ends the session: the second waits for the next one.
        const bool dropped = std::string(c.name).find("after") != std::string::npos;
        // The case's name decides this: only the two cases whose connection ends contain "after".
        // A new or renamed case with that word in its name changes what is expected of the second
        // message.
        EXPECT_EQ(State(second), dropped ? kMsgQueued : c.state);
        EXPECT_EQ(int(sink.Messages().size()), c.copies);
        // Asked to, the delivery drops a stored body, and only then.
        if (c.state == kMsgDelivered) {
            // Taking the message for the session counts as the one attempt; a delivery adds none.
            EXPECT_EQ(Row(first).attempts, 1);
            EXPECT_EQ(Row(first).msgbodyid, 0);
            EXPECT_EQ(Row(second).msgbodyid, 0);
        }
        if (c.state == kMsgDeferred) {
            EXPECT_NE(Row(first).msgbodyid, 0);
            // Reserved once, deferred once: due again after FirstHourPeriod.
            EXPECT_EQ(Row(first).attempts, 2);
            // This is a lower bound only: the next try must lie more than 240 seconds ahead of the
            // clock as read here.
            EXPECT_GT(Row(first).retryat, int64_t(std::time(nullptr)) + 4 * 60);
        }
        EXPECT_NE(Transcript(first), "");
    }
    // The setting was made once, before the loop, and has to hold through every case, so it is put
    // back only here.
    Setting("Archiving", "DeleteMsgAfterDelivery", "NO");
}

// All the bodies go out in one session to one sink, so a body whose end was marked wrongly would
// also upset the messages after it.
TEST_F(SendDialogueTest, BodiesArriveAsTheyWereStored) {
    const std::string longLine(10000, 'y');
    // CR is at offset 3998, LF at 3999 and the dot at 4000. A sender working through the body in
    // pieces of 4,000 bytes meets the dot as the first byte of a piece, and must still know that a
    // line has just ended to double it.
    const std::string acrossRead = std::string(3998, 'z') + "\r\n.split\r\n";
    struct Case {
        const char* name;
        std::string body;
        std::string received; // LF form, as the sink keeps it
    };
    // A dot that starts a line is doubled on the wire and the sink takes one off again, so "..x"
    // travels as "...x" and is kept as "..x". The two "last line" cases expect the same text: a
    // missing final CR LF is added, and one already there is not repeated.
    const Case cases[] = {
        {"first line a dot", ".\r\nafter\r\n", ".\nafter\n"},
        {"double dot", "..x\r\n", "..x\n"},
        {"last line without CR LF", "a: b\r\n\r\nlast", "a: b\n\nlast\n"},
        {"last line with CR LF", "a: b\r\n\r\nlast\r\n", "a: b\n\nlast\n"},
        {"dot and CR LF across the read", acrossRead, std::string(3998, 'z') + "\n.split\n"},
        {"10,000-byte line", longLine + "\r\n", longLine + "\n"},
    };
    const std::string address = OwnAddress(40);
    Sink sink(address, {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();
    AddServer(kDomain, address, 25);
    for (const Case& c : cases) AddMessage(kKey, std::string(c.name).substr(0, 4) + "@dest.test", c.body);
    RunSession(kKey);
    std::vector<std::string> got = sink.Messages();
    std::vector<std::string> want;
    for (const Case& c : cases) want.push_back(c.received);
    // Sorting both lists leaves the order of delivery out of the comparison, while a lost, extra
    // or altered message still makes them differ.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

// A reply that does not start with a number is treated like a temporary refusal: the message is
// deferred, not failed. An overlong reply line is no error at all, and the message is still
// delivered.
TEST_F(SendDialogueTest, ScriptedPeerReplies) {
    struct Case {
        const char* mode;
        int state;
    };
    for (const Case c :
         {Case{"nonnumeric", kMsgDeferred}, Case{"data-451", kMsgDeferred}, Case{"longline", kMsgDelivered}}) {
        SCOPED_TRACE(c.mode);
        SetUp();
        const std::string dump = (temp_ / (std::string("raw-") + c.mode)).string();
        PythonPeer peer({"script", c.mode, dump});
        ASSERT_NE(peer.Port(), 0) << peer.Output();
        AddServer(kDomain, "127.0.0.1", peer.Port());
        const int64_t id = AddMessage(kKey, "x@dest.test", "Subject: s\r\n\r\nhi\r\n");
        RunSession(kKey);
        EXPECT_EQ(State(id), c.state);
        if (std::string(c.mode) == "longline") {
            // The 4000-character line is cut after 3071 characters.
            const std::string transcript = Transcript(id);
            // "250-" and 3067 X make the 3071 characters that are kept. The first search shows
            // that the cut line still gets its line end, the second that not one X more got
            // through.
            EXPECT_NE(transcript.find("250-" + std::string(3067, 'X') + "\n"), std::string::npos);
            EXPECT_EQ(transcript.find(std::string(3068, 'X')), std::string::npos);
        }
    }
}

// Compares the raw bytes the peer received, because a server that undoes the dot doubling would
// hide how the data was sent.
TEST_F(SendDialogueTest, DataOnTheWireHasNoBareLineEndsAndDoubledDots) {
    const std::string dump = (temp_ / "raw-plain").string();
    PythonPeer peer({"script", "plain", dump});
    ASSERT_NE(peer.Port(), 0) << peer.Output();
    AddServer(kDomain, "127.0.0.1", peer.Port());
    // A bare LF and a bare CR each have to become CR LF, and the dot after either one counts as
    // the start of a line. If "\n.\n" went out unchanged, a receiver that accepts bare line ends
    // would stop the data there and read the MAIL FROM line as a command.
    AddMessage(kKey, "x@dest.test", ".first\nSubject: s\r\n\r\nline\n.\nMAIL FROM:<evil@x>\r.dot\rlast");
    RunSession(kKey);
    EXPECT_EQ(ReadFile(dump),
              "..first\r\nSubject: s\r\n\r\nline\r\n..\r\nMAIL FROM:<evil@x>\r\n..dot\r\nlast\r\n.\r\n");
}

class SendAuthTest : public SendDialogueTest {
protected:
    // This hides the base class's function of the same name, so gtest calls only this one and the
    // base has to be called by hand, before temp_ is used. The outcome is kept in certMade_ for
    // SetUp to check, so that every test of the suite reports a missing certificate.
    static void SetUpTestSuite() {
        DeliveryTest::SetUpTestSuite();
        cert_ = (temp_ / "peer.crt").string();
        key_ = (temp_ / "peer.key").string();
        certMade_ = MakePeerCertificate(cert_, key_);
    }
    void SetUp() override {
        DeliveryTest::SetUp();
        ASSERT_TRUE(certMade_) << "openssl could not make the peer's certificate";
        // Drops the log text written so far, so that a later look at the log finds only what the
        // test's own session wrote.
        TakeOutboundLog();
    }
    static std::string cert_, key_;
    static bool certMade_;
};
std::string SendAuthTest::cert_, SendAuthTest::key_;
bool SendAuthTest::certMade_ = false;

constexpr const char* kUser = "tim";
constexpr const char* kPassword = "Pa55-word-of-tim";

// RequireAuth is on in all cases. A wrong password defers the message before any MAIL is sent,
// whereas a session that has no AUTH on offer goes on to MAIL without logging on. An offer made
// before TLS no longer counts once TLS is on.
TEST_F(SendAuthTest, TlsAndLogOnChoices) {
    struct Case {
        const char* name;
        const char* modes;
        bool startTls;
        std::string password;
        int state;
        std::vector<std::string> seen;    // peer lines that must be there
        std::vector<std::string> notSeen; // and must not
    };
    const Case cases[] = {
        {"STARTTLS, then CRAM-MD5 preferred",
         "",
         true,
         kPassword,
         kMsgDelivered,
         {"SEEN STARTTLS", "TLS ON", "SEEN AUTH CRAM-MD5", "AUTHENTICATED CRAM-MD5 tim"},
         {"SEEN AUTH LOGIN"}},
        {"CRAM-MD5 refused: LOGIN",
         "cram-refused",
         true,
         kPassword,
         kMsgDelivered,
         {"SEEN AUTH CRAM-MD5", "SEEN AUTH LOGIN", "AUTHENTICATED LOGIN tim"},
         {}},
        {"wrong password: deferred",
         "cram-refused",
         false,
         "not-the-password",
         kMsgDeferred,
         {"SEEN AUTH LOGIN"},
         {"SEEN MAIL"}},
        {"STARTTLS refused with 454: MAIL at once",
         "starttls-454",
         true,
         kPassword,
         kMsgDelivered,
         {"SEEN STARTTLS", "SEEN MAIL"},
         {"TLS ON", "SEEN AUTH"}},
        {"AUTH offered only before TLS",
         "auth-before-tls",
         true,
         kPassword,
         kMsgDelivered,
         {"TLS ON", "SEEN MAIL"},
         {"SEEN AUTH"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        Setting("SSLTLS", "SendWithSTARTTLS", c.startTls ? "YES" : "NO");
        PythonPeer peer({"aio", std::string(c.modes).empty() ? "none" : c.modes, kUser, kPassword, cert_, key_});
        ASSERT_NE(peer.Port(), 0) << peer.Output();
        // The smart host path: the remote key's server comes from settings.
        Setting("RemoteDelivery", "UseSmartHost", "YES");
        Setting("RemoteDelivery", "SmartHostServer", "127.0.0.1");
        Setting("RemoteDelivery", "SmartHostPort", std::to_string(peer.Port()));
        Setting("RemoteDelivery", "RequireAuth", "YES");
        Setting("RemoteDelivery", "AuthLogon", kUser);
        // The settings hold the password in its stored form, while the peer was given kPassword in
        // plain text; only the wrong-password case makes the two differ.
        Setting("RemoteDelivery", "AuthPassword", StoredForm(c.password));
        const int64_t id = AddMessage("D:far.test", "x@far.test", "Subject: s\r\n\r\nhi\r\n");

        RunSession("D:far.test");
        // The peer writes its lines while the session runs. Only after QUIT is the output complete
        // enough for a missing line to mean that the command was never sent.
        EXPECT_TRUE(peer.WaitFor("SEEN QUIT")) << peer.Output();

        EXPECT_EQ(State(id), c.state);
        for (const std::string& line : c.seen) EXPECT_NE(peer.Output().find(line), std::string::npos) << line;
        for (const std::string& line : c.notSeen) EXPECT_EQ(peer.Output().find(line), std::string::npos) << line;

        // No secret in the transcript row or the Outbound log.
        const std::string texts = Transcript(id) + TakeOutboundLog();
        // An empty text would pass every search below without showing anything.
        EXPECT_NE(texts, "");
        // "tim" is exactly three bytes, so its Base64 form is dGlt without padding. A CRAM-MD5
        // answer encodes "tim ", then the digest, and so begins with the same four characters:
        // this search finds that answer too.
        for (const std::string& secret : {c.password, Base64Of(c.password), Base64Of(kUser)})
            EXPECT_EQ(texts.find(secret), std::string::npos) << secret;
        EXPECT_EQ(texts.find(Base64Of(std::string(kUser) + " ")), std::string::npos);
    }
}

TEST_F(SendAuthTest, ConnectionTestShowsARefusedLogOnWithoutThePassword) {
    PythonPeer peer({"aio", "cram-refused", kUser, kPassword, cert_, key_});
    ASSERT_NE(peer.Port(), 0) << peer.Output();
    MailServerRecord server;
    server.requireauth = 1;
    server.AuthLogon = kUser;
    // Handed over in plain text, unlike the password that the smart host settings hold.
    server.AuthPassword = "a-wrong-password";
    std::string result;
    CSendThread thread("TN127.0.0.1:" + std::to_string(peer.Port()), &shutdown_, messages_, dueMessages_);
    // The server and the place for the result must be set before Start. The thread fills `result`
    // through the pointer, so it is declared ahead of the thread and read only after the wait.
    thread.Socket().SetConnectionTest(server, &result);
    ASSERT_EQ(thread.Start(), 0);
    ASSERT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 60000), 0u);
    EXPECT_EQ(result.substr(0, 4), "535 ") << result;
    EXPECT_EQ(result.find("a-wrong-password"), std::string::npos);
    EXPECT_EQ(result.find(Base64Of("a-wrong-password")), std::string::npos);
}

} // namespace
} // namespace deliverytest
