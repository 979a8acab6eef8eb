// The one SMTP client in both of its dialogues, delivery and address
// verification, against smtp-sink and aiosmtpd: a refusal (4xx and 5xx) at
// each step, the log-on mechanisms and STARTTLS, as one table. Each row runs
// a send session for one queued message and a call-forward check of one
// address against the same peer.
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "screening/verify/HelperSocketWait.h"
#include "screening/verify/VrfySocket.h"

#include <memory>

namespace deliverytest {
// Named: a batched build puts this file beside the other delivery tests.
namespace clientsteps {

// The number must match the one in kKey: AddServer registers the peer under kDomain, while the
// message is queued and its session run under kKey.
constexpr int64_t kDomain = 511;
const std::string kKey = "L:511";
constexpr const char* kUser = "tim";
// The end of each row searches both logs for this text, so it must be something that could not
// turn up there by chance.
constexpr const char* kPassword = "Steps-pass-4471";

// What the verification client concluded about the address.
enum class Verdict {
    Exists,       // answered: the address exists
    NotThere,     // answered: refused permanently
    Unverifiable, // no definitive answer
};

// Gives a failed comparison words to print instead of an enum number. Unverifiable is the default
// case.
const char* Describe(Verdict v) {
    switch (v) {
        case Verdict::Exists:
            return "exists";
        case Verdict::NotThere:
            return "not there";
        default:
            return "unverifiable";
    }
}

// The STARTTLS and CRAM-MD5 rows all use Aio, because its output names what was negotiated and can
// be searched. For a Sink row only the message state, the verdict and the client's own logs are
// checked.
enum class Peer { Sink, Aio };

struct Case {
    const char* what;
    Peer peer;
    // smtp-sink gets the whole list, which may be empty. For aiosmtpd only the first entry is
    // passed on, so an Aio row needs exactly one mode, "none" for plain behaviour.
    std::vector<std::string> options; // smtp-sink's options, or aiosmtpd's modes
    bool auth;                        // the server record asks for a log-on
    // Concerns the delivery alone: verification must not send STARTTLS whatever this says.
    bool startTls;                    // SendWithSTARTTLS
    int delivery;                     // the message's state after the session
    Verdict verification;
    // Compared for Aio rows only; text put here in a Sink row would go unchecked. A line is
    // searched for in the joint output, so a match does not tell which dialogue caused it.
    std::vector<std::string> seen;    // aiosmtpd lines both dialogues together left
    std::vector<std::string> notSeen; // and must not have left
};

class SmtpClientStepsTest : public DeliveryTest {
protected:
    // The certificate is made once and shared by all rows. The outcome is only stored here; the
    // test asserts it before its first row.
    static void SetUpTestSuite() {
        DeliveryTest::SetUpTestSuite();
        cert_ = (temp_ / "steps.crt").string();
        key_ = (temp_ / "steps.key").string();
        certMade_ = MakePeerCertificate(cert_, key_);
    }

    // A call-forward check of one address at the server, run to its end.
    Verdict Verify(const MailServerRecord& server, std::string& log) {
        CVrfySocket socket;
        // Both the socket and RunHelperSocket are handed this flag, so it is raised before either
        // of them sees it.
        char busy = 1;
        socket.Prepare(0, db_, true, &busy, 0, "quillmere.test");
        socket.SetHeloName("gateway.test");
        CSessionLog parent;
        socket.SetParentLog(&parent);
        EXPECT_TRUE(socket.StartAddressCheck("someone@dest.test", server));
        RunHelperSocket(socket, busy);
        log = parent.GetText();
        // Asked first because Exists alone has two answers for three outcomes: a check that broke
        // off at the greeting must not pass as a refused address.
        if (socket.Unverifiable()) return Verdict::Unverifiable;
        return socket.Exists() ? Verdict::Exists : Verdict::NotThere;
    }

    // The log-on name and password are filled in even when auth is false, so requireauth alone
    // decides whether the client logs on.
    static MailServerRecord Server(const std::string& host, int port, bool auth) {
        MailServerRecord server;
        server.Server = host;
        server.smtpport = int16_t(port);
        server.requireauth = auth ? 1 : 0;
        server.AuthLogon = kUser;
        server.AuthPassword = kPassword;
        return server;
    }

    static inline std::string cert_, key_;
    static inline bool certMade_ = false;
};

// A 4xx normally defers the message and a 5xx fails it. The exceptions are a refused EHLO, which
// falls back to HELO, a refused STARTTLS, which goes on in plain text, and AUTH 5xx, which only
// defers. For verification just the RCPT reply speaks about the address: MAIL 5xx fails the
// message but leaves the address unverifiable, RCPT 5xx gives "not there", and RCPT 4xx still
// counts as existing.
TEST_F(SmtpClientStepsTest, RefusalsAtEachStepLogOnAndTls) {
    ASSERT_TRUE(certMade_) << "openssl could not make the peer's certificate";
    const auto S = Peer::Sink;
    const auto A = Peer::Aio;
    const int ok = kMsgDelivered, later = kMsgDeferred, failed = kMsgFailed;
    const Verdict exists = Verdict::Exists, gone = Verdict::NotThere, open = Verdict::Unverifiable;
    // clang-format off
    const Case cases[] = {
        {"nothing refused", S, {}, false, false, ok, exists, {}, {}},
        {"greeting 4xx", S, {"-r", "CONNECT"}, false, false, later, open, {}, {}},
        {"greeting 5xx", S, {"-f", "CONNECT"}, false, false, failed, open, {}, {}},
        {"EHLO 4xx: HELO follows", S, {"-r", "EHLO"}, false, false, ok, exists, {}, {}},
        {"EHLO 5xx: HELO follows", S, {"-f", "EHLO"}, false, false, ok, exists, {}, {}},
        {"EHLO and HELO 4xx", S, {"-r", "EHLO,HELO"}, false, false, later, open, {}, {}},
        {"EHLO and HELO 5xx", S, {"-f", "EHLO,HELO"}, false, false, failed, open, {}, {}},
        {"AUTH offered as PLAIN LOGIN: LOGIN", S, {}, true, false, ok, exists, {}, {}},
        {"AUTH 4xx", S, {"-r", "AUTH"}, true, false, later, open, {}, {}},
        {"AUTH 5xx: the log-on waits for a fix", S, {"-f", "AUTH"}, true, false, later, open, {}, {}},
        {"MAIL 4xx", S, {"-r", "MAIL"}, false, false, later, open, {}, {}},
        {"MAIL 5xx", S, {"-f", "MAIL"}, false, false, failed, open, {}, {}},
        {"RCPT 4xx", S, {"-r", "RCPT"}, false, false, later, exists, {}, {}},
        {"RCPT 5xx", S, {"-f", "RCPT"}, false, false, failed, gone, {}, {}},
        {"DATA 4xx (verification sends none)", S, {"-r", "DATA"}, false, false, later, exists, {}, {}},
        {"DATA 5xx (verification sends none)", S, {"-f", "DATA"}, false, false, failed, exists, {}, {}},
        {"end of data 4xx", S, {"-r", "."}, false, false, later, exists, {}, {}},
        {"end of data 5xx", S, {"-f", "."}, false, false, failed, exists, {}, {}},
        {"STARTTLS, then CRAM-MD5 (verification: no TLS)", A, {"none"}, true, true, ok, exists, {"TLS ON", "AUTHENTICATED CRAM-MD5 tim"}, {"SEEN AUTH LOGIN"}},
        {"STARTTLS 4xx: MAIL follows", A, {"refuse-STARTTLS-454"}, false, true, ok, exists, {"SEEN STARTTLS"}, {"TLS ON"}},
        {"STARTTLS 5xx: MAIL follows", A, {"refuse-STARTTLS-554"}, false, true, ok, exists, {"SEEN STARTTLS"}, {"TLS ON"}},
        {"CRAM-MD5 refused: LOGIN", A, {"cram-refused"}, true, false, ok, exists, {"AUTHENTICATED LOGIN tim"}, {}},
        {"AUTH 4xx", A, {"refuse-AUTH-454"}, true, false, later, open, {"SEEN AUTH CRAM-MD5"}, {}},
        {"AUTH 5xx", A, {"refuse-AUTH-535"}, true, false, later, open, {"SEEN AUTH CRAM-MD5"}, {}},
        {"PLAIN alone is not used", A, {"plain-only"}, true, false, ok, exists, {"SEEN MAIL"}, {"SEEN AUTH"}},
        {"MAIL 4xx", A, {"refuse-MAIL-451"}, false, false, later, open, {}, {}},
        {"MAIL 5xx", A, {"refuse-MAIL-553"}, false, false, failed, open, {}, {}},
        {"RCPT 4xx", A, {"refuse-RCPT-450"}, false, false, later, exists, {}, {}},
        {"RCPT 5xx", A, {"refuse-RCPT-550"}, false, false, failed, gone, {}, {}},
        {"DATA 4xx", A, {"refuse-DATA-451"}, false, false, later, exists, {}, {}},
        {"DATA 5xx", A, {"refuse-DATA-554"}, false, false, failed, exists, {}, {}},
    };
    // clang-format on
    int n = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // GoogleTest calls SetUp once per test, not per row, so the loop repeats it.
        SetUp();
        // Written for both values, so that a row does not depend on the setting an earlier one
        // left.
        Setting("SSLTLS", "SendWithSTARTTLS", c.startTls ? "YES" : "NO");
        // One of the two is set per row, and a null aio later skips the output checks. Declared
        // here, the peer outlives both dialogues and is gone before the next row.
        std::unique_ptr<Sink> sink;
        std::unique_ptr<PythonPeer> aio;
        MailServerRecord server;
        if (c.peer == Peer::Sink) {
            // Each sink listens on port 25, so rows differ by address instead: the first sink row
            // gets OwnAddress(61), the next 62.
            const std::string address = OwnAddress(++n);
            sink = std::make_unique<Sink>(address, c.options);
            ASSERT_TRUE(sink->Ready()) << "smtp-sink (scripts/setup.sh) did not start: " << sink->Output();
            server = Server(address, 25, c.auth);
        } else {
            aio = std::make_unique<PythonPeer>(
                std::vector<std::string>{"aio", c.options.front(), kUser, kPassword, cert_, key_});
            ASSERT_NE(aio->Port(), 0) << "python3-aiosmtpd (scripts/setup.sh) did not start: " << aio->Output();
            server = Server("127.0.0.1", aio->Port(), c.auth);
        }
        // Delivery finds its server through this stored entry, while Verify is given the record
        // itself; both are filled from the same values so that they reach the same peer.
        AddServer(kDomain, server.Server, server.smtpport, c.auth, kUser, kPassword);
        const int64_t id = AddMessage(kKey, "someone@dest.test", "Subject: steps\r\n\r\nbody\r\n");

        RunSession(kKey);
        EXPECT_EQ(State(id), c.delivery) << Transcript(id);
        std::string log;
        const Verdict verdict = Verify(server, log);
        // One side is made a std::string because comparing two char pointers would compare
        // addresses, not text.
        EXPECT_EQ(Describe(verdict), std::string(Describe(c.verification))) << log;
        // The verification client never offers what it was not asked to.
        EXPECT_EQ(log.find("--> STARTTLS"), std::string::npos) << log;
        EXPECT_EQ(log.find("--> DATA"), std::string::npos) << log;

        if (aio) {
            // Both dialogues end with QUIT.
            ASSERT_TRUE(aio->WaitForCount("SEEN QUIT", 2)) << aio->Output();
            // Read only after both QUIT lines have arrived: the peer is a separate process, and a
            // line missing from notSeen proves nothing while output may still be on its way.
            for (const std::string& line : c.seen) EXPECT_NE(aio->Output().find(line), std::string::npos) << line;
            for (const std::string& line : c.notSeen) EXPECT_EQ(aio->Output().find(line), std::string::npos) << line;
        }
        // Covers the delivery transcript and the verification log together, and runs for rows
        // without a log-on too.
        EXPECT_EQ((Transcript(id) + log).find(kPassword), std::string::npos);
        // EXPECT failures do not end the test, so the table stops here at the first bad row,
        // before later rows can bury its messages.
        if (HasFailure()) return;
    }
}

} // namespace clientsteps
} // namespace deliverytest
