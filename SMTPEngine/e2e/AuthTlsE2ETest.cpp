// SMTP log-on and TLS on the real Quillmere: swaks, Python's smtplib,
// openssl s_client, posttls-finger and testssl.sh against STARTTLS and the
// implicit-TLS port, with a certificate made by the program's certificate
// store.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "testsupport/StoredForm.h"

#include "database/connection/SmtpDB.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/Transcripts.h"
#include "foundation/tls/Certificate.h"
#include "screening/verify/UserVerify.h"
#include "testsupport/ChildProcess.h"
#include "screening/tests/LoopbackSource.h"
#include "screening/verify/tests/SlapdInstance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

// Drives a running engine with outside mail and TLS clients and judges it by the text they print,
// by its inbound log and by its stored transcripts. The suite's set-up writes users, a domain
// password and a certificate once; SetUp then gives a test two free ports and its settings, which
// the test may still change until it calls StartEngine. Client output comes back as one string,
// which StepOutput and ReplyCodes cut into replies or feature lists to compare with tables. Cases
// that need no common session run at the same time through SideBySide. Where a test reads the log
// or transcripts, it stops the engine first.
const char* kSubject = "C=US, O=Quillmere Test, CN=quillmere-e2e.test";

// Passwords the tests use; none may reach a log.
const char* kAlicePw = "alice-Secret-1";
const char* kBobPw = "bob-Secret-2";
const char* kCarolPw = "carol-Secret-3";
const char* kDomainPw = "domain-Secret-4";
// Stored for no user. It is also searched for in the log and the transcripts, since a refused
// password must stay out of them as much as an accepted one.
const char* kWrongPw = "wrong-Secret-5";

// Makes the text one shell argument: the $ of carol$example.com is not expanded, the < and > of a
// MAIL command do not redirect, and an empty text still counts as an argument. The text must hold
// no single quote, which would end the quoting.
std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A certificate of the program's store ("LocalMachine|My|thumbprint").
std::string MakeServerCertificate() {
    // Zero is success. Any failure in this function comes back as an empty string, which SetUp
    // reports, so the tests do not run without a certificate.
    if (CreateCertificate("", "", kSubject, "My", false, false, true, "quillmere-e2e.test,localhost", 2048, 2) != 0)
        return {};
    // The creating call returns a status and no certificate, so the new one is looked up by the
    // same subject. The store name and location used here must agree with the "LocalMachine|My|"
    // prefix built below.
    StoredCertificatePtr found = FindCertificateBySubject(nullptr, kSubject, "My", kCertLocalMachine);
    std::string thumbprint;
    if (!found || !GetCertificateThumbprint(found->certificate.get(), thumbprint)) return {};
    return "LocalMachine|My|" + thumbprint;
}

// The replies and feature lists smtp_steps.py printed, in order.
std::vector<std::string> StepOutput(const std::string& output, const std::string& kind) {
    // The blank after the kind is part of the match, so a longer word that begins with it is not
    // taken. "REPLY 235 Authentication successful" gives "235 Authentication successful" for the
    // kind REPLY; lines of other kinds and error text mixed into the output are passed over.
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(kind + " ", 0) == 0) lines.push_back(line.substr(kind.size() + 1));
    return lines;
}

// What `run` answers for each case, all cases at once (each on a thread of
// its own), in the order of the cases.
template <typename Case, typename Run>
std::vector<std::string> SideBySide(const std::vector<Case>& cases, Run run) {
    std::vector<std::future<std::string>> runs;
    // The threads hold references to run and to the caller's cases. That holds because the results
    // are collected before this function returns, and a future from std::async waits for its
    // thread even when it is destroyed early.
    for (const Case& c : cases) runs.push_back(std::async(std::launch::async, [&run, &c] { return run(c); }));
    std::vector<std::string> outputs;
    // Waits in the order of the cases, not in the order they finish, so outputs[i] belongs to
    // cases[i]. An exception thrown in a case comes out here.
    for (auto& r : runs) outputs.push_back(r.get());
    return outputs;
}

// atoi stops at the first character that is no digit: "535 Authentication failed" becomes 535. A
// reply that does not begin with a number becomes 0 and so fails the comparison with the expected
// codes.
std::vector<int> ReplyCodes(const std::string& output) {
    std::vector<int> codes;
    for (const std::string& reply : StepOutput(output, "REPLY")) codes.push_back(std::atoi(reply.c_str()));
    return codes;
}

// The database connection and the certificate are static and shared by the tests of a suite; ports
// and settings belong to one test. EhloCapabilities inherits both, and its own suite runs the
// static set-up and tear-down again.
class AuthTlsE2E : public EngineSuite {
protected:
    // Nothing is asserted here. An early return leaves db_ null or skips the certificate, and
    // SetUp checks both before a test starts.
    static void SetUpTestSuite() {
        EngineSuite::SetUpTestSuite();
        if (!dbtest::ServerConfigured() || !H().DatabaseReady()) return;
        db_ = new CSmtpDB;
        if (!OpenDatabase(*db_)) return;
        certificateId_ = MakeServerCertificate();
        // admin gets no password here, and the log-on case "empty stored password" counts on that.
        for (auto [mailbox, password] : {std::pair{"alice", kAlicePw}, {"bob", kBobPw}, {"carol", kCarolPw}}) {
            UserRecord user;
            user.Mailbox = mailbox;
            user.Password = password;
            int64_t id = 0;
            WriteUser(*db_, id, user, 1);
        }
        // The record is read before it is written back so that AuthPwd changes and the other
        // fields keep their values. The log-ons as plain "example.com" use this password.
        DomainRecord domain;
        ReadDomain(*db_, domain, 1);
        domain.AuthPwd = kDomainPw;
        WriteDomain(*db_, domain, 1);
    }
    static void TearDownTestSuite() {
        if (db_) CloseDatabase(*db_);
        delete db_;
        // Reset so that a later suite in the same process whose set-up returns early finds a null
        // pointer and not a deleted connection.
        db_ = nullptr;
        EngineSuite::TearDownTestSuite();
    }

    void SetUp() override {
        EngineSuite::SetUp();
        // Without this return, the assertions below would turn a test the base class skipped into
        // a failed one.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_NE(db_, nullptr);
        ASSERT_FALSE(certificateId_.empty()) << "the certificate store made no certificate";
        port_ = qmtest::UnusedLoopbackPort();
        sslPort_ = qmtest::UnusedLoopbackPort();
        ListenOnLoopback(port_, sslPort_);
        // The name is seen again in the greeting, "220 mx.quillmere.test ESMTP", which
        // ImplicitTlsGreetsAfterTheHandshake looks for.
        Set("Domain", "HeloDomainName", "mx.quillmere.test");
        Set("SSLTLS", "EnableSSL", "YES");
        Set("SSLTLS", "CertificateID", certificateId_);
        // Failed log-ons of the tables must not block the loopback client.
        Set("DynamicScreen", "Enable", "NO");
        H().HoldDeliveriesAt(holdingHost_);
        H().ClearMessages();
    }

    // To be called after the last Set of a test; a test that changes a setting later stops the
    // engine and starts it again.
    void StartEngine() { ASSERT_TRUE(H().Start()) << "the engine did not report READY=1"; }

    // Runs one client session and returns what it printed, errors included, so that a failed check
    // can show them. The exit status is not looked at. An EHLO step yields a FEATURES line and no
    // REPLY line, so the expected code lists have no entry for it.
    std::string Steps(int port, const std::string& mode, const std::vector<std::string>& steps) {
        // Debian's interpreter by its path: a python3 found on the PATH may
        // be a version manager's shim, a shell script costing more CPU than
        // the client itself, and every case starts one.
        std::string command = "/usr/bin/python3 " + std::string(QM_SOURCE_DIR) + "/SMTPEngine/e2e/smtp_steps.py " +
                              std::to_string(port) + " " + mode;
        for (const std::string& step : steps) command += " " + Quoted(step);
        std::string output;
        RunCommand(command + " 2>&1", &output);
        return output;
    }

    static int64_t NewSource(int16_t type, int port) {
        const int64_t id = qmtest::WriteLoopbackSource(*db_, type, port);
        // An id of 0 means the source was not written. The check is an EXPECT because an ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_NE(id, 0) << db_->LastError();
        return id;
    }
    static DomainRecord NewDomain(const std::string& name, const std::vector<int64_t>& sources) {
        DomainRecord domain;
        domain.Name = name;
        // The domain is written first because linking it to its sources takes domain.id.
        EXPECT_TRUE(WriteDomain(*db_, domain, 0)) << db_->LastError();
        EXPECT_TRUE(WriteDomainAuthServers(*db_, domain.id, sources));
        return domain;
    }

    // Every stored transcript of the connections so far, joined.
    std::string Transcripts() {
        std::string text;
        std::set<int64_t> seen;
        for (const auto& row : H().Messages()) {
            // Several message rows can share one log, and a row with logid 0 has none. Rows with
            // the logids 7, 7, 0 and 9 give the texts of 7 and 9, once each.
            if (row.logid == 0 || !seen.insert(row.logid).second) continue;
            MessageLogText log;
            if (ReadMessageLog(*db_, row.logid, log)) text += log.text;
        }
        return text;
    }

    // Static because the suite's static set-up opens it; the tests use it to write sources and to
    // read transcripts.
    static CSmtpDB* db_;
    static std::string certificateId_;
    SilentListener holdingHost_;
    // Chosen anew in SetUp: port_ speaks plain text until STARTTLS, sslPort_ expects the TLS
    // handshake at once.
    int port_ = 0;
    int sslPort_ = 0;
};

CSmtpDB* AuthTlsE2E::db_ = nullptr;
std::string AuthTlsE2E::certificateId_;

TEST_F(AuthTlsE2E, LogOnsAfterStartTls) {
    StartEngine();
    struct SwaksCase {
        const char* what;
        const char* mechanism;
        std::string user, password;
        const char* reply;
        std::string recorded; // the user the log names; empty when refused
    };
    const std::vector<SwaksCase> swaks = {
        {"local user", "LOGIN", "alice@example.com", kAlicePw, "235 ", "alice@example.com"},
        {"local user, CRAM-MD5", "CRAM-MD5", "alice@example.com", kAlicePw, "235 ", "alice@example.com"},
        {"bare mailbox", "LOGIN", "bob", kBobPw, "235 ", "bob@example.com"},
        {"bare mailbox, CRAM-MD5", "CRAM-MD5", "bob", kBobPw, "235 ", "bob@example.com"},
        {"user$domain", "LOGIN", "carol$example.com", kCarolPw, "235 ", "carol@example.com"},
        {"domain AUTH password", "LOGIN", "example.com", kDomainPw, "235 ", "example.com@example.com"},
        {"domain AUTH password, CRAM-MD5", "CRAM-MD5", "example.com", kDomainPw, "235 ", "example.com@example.com"},
        {"wrong password", "LOGIN", "alice@example.com", kWrongPw, "535 Authentication failed", ""},
        {"wrong password, CRAM-MD5", "CRAM-MD5", "alice@example.com", kWrongPw, "535 Authentication failed", ""},
        {"empty stored password", "LOGIN", "admin@example.com", kWrongPw, "535 Authentication failed", ""},
        {"unknown domain", "LOGIN", "alice@elsewhere.test", kAlicePw, "535 Authentication failed", ""},
    };
    // Each case is a connection of its own, and most of its time is its
    // client's start: the clients run side by side.
    const std::vector<std::string> swaksOutputs = SideBySide(swaks, [this](const SwaksCase& c) {
        std::string output;
        // The mechanism is named so that swaks does not pick one itself, and --tls makes it send
        // STARTTLS before it logs on.
        RunCommand("swaks --server 127.0.0.1:" + std::to_string(port_) +
                       " --tls --ehlo client.test --quit-after AUTH --auth " + c.mechanism + " --auth-user " +
                       Quoted(c.user) + " --auth-password " + Quoted(c.password) + " 2>&1",
                   &output);
        return output;
    });
    for (size_t i = 0; i < swaks.size(); ++i) {
        SCOPED_TRACE(swaks[i].what);
        // swaks prints the whole dialogue with its own marks, so the reply is searched for inside
        // the output and not compared with a line.
        EXPECT_NE(swaksOutputs[i].find(swaks[i].reply), std::string::npos) << swaksOutputs[i];
    }

    struct StepCase {
        const char* what;
        std::vector<std::string> steps; // after STARTTLS
        std::vector<int> codes;         // every reply, the STARTTLS one first
        std::string lastText;
    };
    // For "a second AUTH" the codes are 220 for STARTTLS, 334 for AUTH LOGIN, 334 after the user,
    // 235 after the password and 503 for the AUTH that follows. The EHLO adds none.
    const std::vector<StepCase> steps = {
        {"empty given password",
         {"EHLO", "AUTH LOGIN", "B64:alice@example.com", ""},
         {220, 334, 334, 535},
         "Authentication failed"},
        {"AUTH PLAIN", {"EHLO", "AUTH PLAIN AGFsaWNlAHg="}, {220, 504}, "Unrecognized authentication type"},
        {"AUTH before HELO", {"AUTH LOGIN"}, {220, 503}, "Unexpected command or sequence of commands."},
        {"a second AUTH",
         {"EHLO", "AUTH LOGIN", "B64:alice@example.com", std::string("B64:") + kAlicePw, "AUTH CRAM-MD5"},
         {220, 334, 334, 235, 503},
         "Already authenticated"},
        {"aborted", {"EHLO", "AUTH LOGIN", "*"}, {220, 334, 501}, "Authentication aborted"},
        {"aborted CRAM-MD5", {"EHLO", "AUTH CRAM-MD5", "*"}, {220, 334, 501}, "Authentication aborted"},
        {"initial response",
         {"EHLO", "AUTH LOGIN " + std::string("Ym9i"), std::string("B64:") + kBobPw},
         {220, 334, 235},
         "Authentication successful"},
        {"CRAM-MD5 by smtplib's hand",
         {"EHLO", "AUTH CRAM-MD5", std::string("CRAM:carol@example.com:") + kCarolPw},
         {220, 334, 235},
         "Authentication successful"},
    };
    const std::vector<std::string> stepOutputs = SideBySide(steps, [this](const StepCase& c) {
        // These two steps lead into TLS. The session starts over there, so a case brings its own
        // second EHLO; "AUTH before HELO" leaves it out and gets 503.
        std::vector<std::string> all = {"EHLO", "STARTTLS"};
        all.insert(all.end(), c.steps.begin(), c.steps.end());
        return Steps(port_, "plain", all);
    });
    for (size_t i = 0; i < steps.size(); ++i) {
        const StepCase& c = steps[i];
        const std::string& output = stepOutputs[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ReplyCodes(output), c.codes) << output;
        const auto replies = StepOutput(output, "REPLY");
        // Stops the test before back() is called on an empty list.
        ASSERT_FALSE(replies.empty()) << output;
        // Drops the three digits and the blank: "501 Authentication aborted" leaves
        // "Authentication aborted".
        EXPECT_EQ(replies.back().substr(4), c.lastText);
    }
    // Stopped before the log and the transcripts are read, so that sessions are not still adding
    // to them.
    EXPECT_EQ(H().Stop(), 0);

    const std::string log = H().InboundLog();
    for (const SwaksCase& c : swaks)
        if (!c.recorded.empty())
            EXPECT_NE(log.find("SMTP log-on succeeded for " + c.recorded), std::string::npos) << c.what;
    const std::string transcripts = Transcripts();
    // Guards the searches below: in an empty text no secret would be found, and they would pass
    // without having tested anything.
    EXPECT_NE(transcripts.find("AUTH LOGIN"), std::string::npos) << "transcripts were stored";
    for (const std::string& secret : {std::string(kAlicePw), std::string(kBobPw), std::string(kCarolPw),
                                      std::string(kDomainPw), std::string(kWrongPw), std::string("AGFsaWNlAHg=")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(transcripts.find(secret), std::string::npos) << secret;
    }
    // No Base64 answer line reaches either: every one is masked.
    EXPECT_NE(log.find("******"), std::string::npos);
    // This is the argument that the "initial response" case sends behind AUTH LOGIN. It stands on
    // the command line itself, not on an answer line, and must be masked there too.
    EXPECT_EQ(log.find("Ym9i"), std::string::npos);
}

// The capability lines as smtplib reads them, over every setting that
// decides them, in plain text, after STARTTLS and on the implicit-TLS port.
// Each combination of the four settings in a program of its own: every one
// needs an engine start, and side by side they finish sooner.
class EhloCapabilities : public AuthTlsE2E, public ::testing::WithParamInterface<int> {};

TEST_P(EhloCapabilities, FollowTheSettings) {
    const int config = GetParam();
    // The parameter 13 is 8 + 4 + 1: plain-text passwords allowed, CRAM-MD5 off, EnableSSL on and
    // a certificate set.
    const bool allowPlain = config & 1, cram = config & 2, enableSsl = config & 4, certificate = config & 8;
    std::string what = std::string("AllowPlainTextPasswords ") + (allowPlain ? "YES" : "NO") + ", UseCramMD5 " +
                       (cram ? "YES" : "NO") + ", EnableSSL " + (enableSsl ? "YES" : "NO") +
                       (certificate ? ", certificate" : ", no certificate");
    SCOPED_TRACE(what);
    Set("Special", "AllowPlainTextPasswords", allowPlain ? "YES" : "NO");
    Set("Special", "UseCramMD5", cram ? "YES" : "NO");
    Set("SSLTLS", "EnableSSL", enableSsl ? "YES" : "NO");
    Set("SSLTLS", "CertificateID", certificate ? certificateId_ : "");
    StartEngine();
    // smtplib keeps the AUTH line's value with a blank in front.
    const std::string mechanisms = cram ? "\"auth\": \" LOGIN CRAM-MD5\"" : "\"auth\": \" LOGIN\"";
    // STARTTLS needs both settings, while the implicit-TLS port is checked below whenever there is
    // a certificate. With the parameter 8, EnableSSL is NO and that port still has to serve TLS.
    const bool startTls = enableSsl && certificate;

    std::string output = Steps(port_, "plain", {"EHLO"});
    auto features = StepOutput(output, "FEATURES");
    ASSERT_EQ(features.size(), 1u) << output;
    EXPECT_EQ(features[0].find(mechanisms) != std::string::npos, allowPlain) << features[0];
    // The check above looks for the exact list, so a different AUTH line would slip past it when
    // none is allowed. This one demands that no AUTH line is there at all.
    EXPECT_EQ(features[0].find("\"auth\"") != std::string::npos, allowPlain) << features[0];
    EXPECT_EQ(features[0].find("\"starttls\"") != std::string::npos, startTls) << features[0];
    // Expected under all settings.
    EXPECT_NE(features[0].find("\"8bitmime\""), std::string::npos);

    if (startTls) {
        output = Steps(port_, "plain", {"EHLO", "STARTTLS", "EHLO"});
        features = StepOutput(output, "FEATURES");
        ASSERT_EQ(features.size(), 2u) << output;
        // features[0] was read before the handshake and features[1] after it. Under TLS the
        // mechanisms are offered even when AllowPlainTextPasswords is NO, and STARTTLS is no
        // longer offered.
        EXPECT_NE(features[1].find(mechanisms), std::string::npos) << features[1];
        EXPECT_EQ(features[1].find("\"starttls\""), std::string::npos) << features[1];
    }
    if (certificate) {
        output = Steps(sslPort_, "implicit", {"EHLO"});
        features = StepOutput(output, "FEATURES");
        ASSERT_EQ(features.size(), 1u) << output;
        EXPECT_NE(features[0].find(mechanisms), std::string::npos) << features[0];
        EXPECT_EQ(features[0].find("\"starttls\""), std::string::npos) << features[0];
    }
    EXPECT_EQ(H().Stop(), 0);
}

// Bits of the parameter: 1 AllowPlainTextPasswords, 2 UseCramMD5, 4 EnableSSL,
// 8 a certificate.
INSTANTIATE_TEST_SUITE_P(AuthTlsE2E, EhloCapabilities, ::testing::Range(0, 16));

// The missing TLS is reported before the mechanism is judged: AUTH PLAIN gets 530 here, while
// after STARTTLS the same command gets 504.
TEST_F(AuthTlsE2E, WithoutTlsNoMechanismIsTaken) {
    Set("Special", "AllowPlainTextPasswords", "NO");
    StartEngine();
    const std::vector<std::string> commands = {"AUTH LOGIN", "AUTH CRAM-MD5", "AUTH PLAIN AGFsaWNlAHg="};
    const std::vector<std::string> outputs = SideBySide(commands, [this](const std::string& command) {
        return Steps(port_, "plain", {"EHLO", command});
    });
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        const std::string& output = outputs[i];
        const auto replies = StepOutput(output, "REPLY");
        ASSERT_EQ(replies.size(), 1u) << output;
        EXPECT_EQ(replies[0], "530 An SSL connection is required");
    }
}

TEST_F(AuthTlsE2E, StartTlsServesTheConfiguredCertificateAndStartsOver) {
    StartEngine();
    const std::string target = "127.0.0.1:" + std::to_string(port_);
    std::string output;
    // The empty input makes s_client end after the handshake instead of waiting for something to
    // send.
    RunCommand("openssl s_client -starttls smtp -connect " + target + " -servername localhost </dev/null 2>&1",
               &output);
    EXPECT_NE(output.find("CN = quillmere-e2e.test"), std::string::npos) << output;
    // posttls-finger reads a main.cf; an empty one of its own will do.
    const std::string postfixConfig = H().Root() + "postfix";
    std::filesystem::create_directories(postfixConfig);
    std::ofstream(postfixConfig + "/main.cf").flush();
    // The brackets stop an MX lookup for the address, and the level "may" does not require the
    // certificate to be verified.
    RunCommand("MAIL_CONFIG=" + postfixConfig +
                   " posttls-finger -c -l may -L verbose,summary '[127.0.0.1]:" + std::to_string(port_) + "' 2>&1",
               &output);
    EXPECT_NE(output.find("quillmere-e2e.test"), std::string::npos) << output;
    EXPECT_NE(output.find("TLS connection established"), std::string::npos) << output;

    // Commands written behind STARTTLS are dropped, before and after the handshake.
    output = Steps(port_, "pipelined", {});
    const auto plain = StepOutput(output, "PLAIN");
    ASSERT_FALSE(plain.empty()) << output;
    EXPECT_EQ(plain.back(), "220 Begin TLS negotiation") << output;
    for (const std::string& line : plain) EXPECT_EQ(line.find("Reset"), std::string::npos) << line;
    // Compared as a whole list: a command kept in the buffer and answered after the handshake
    // would add a line beside the NOOP reply.
    EXPECT_EQ(StepOutput(output, "TLSLINE"), std::vector<std::string>{"250 NOOP completed."}) << output;

    // The session forgets what was said in plain text.
    output =
        Steps(port_, "plain", {"EHLO", "MAIL FROM:<s@example.org>", "STARTTLS", "EHLO", "RCPT TO:<admin@example.com>"});
    // 250 answers MAIL FROM, 220 answers STARTTLS and 503 answers RCPT TO, because the sender
    // given before the handshake no longer counts.
    EXPECT_EQ(ReplyCodes(output), (std::vector<int>{250, 220, 503})) << output;
    output = Steps(port_, "plain", {"EHLO", "STARTTLS", "STARTTLS"});
    EXPECT_EQ(ReplyCodes(output), (std::vector<int>{220, 503})) << output;
    EXPECT_EQ(StepOutput(output, "REPLY").back(), "503 Already using TLS");
}

// A data folder for testssl.sh's protocol check alone: its handshake
// templates, and an empty cipher table. With Debian's full table it first
// matches every cipher against OpenSSL's list, one awk each, most of its
// run; the protocol check sends the templates' ciphers and names none.
std::string TestsslProtocolData(const std::string& folder) {
    // With an error code the calls do not throw. The copy sets it anew, but a folder that could
    // not be made lets the copy fail too, so the one check after it covers both.
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    std::filesystem::copy_file("/etc/testssl/tls_data.txt", folder + "/tls_data.txt",
                               std::filesystem::copy_options::overwrite_existing, failed);
    if (failed) return {};
    // Opening the stream is enough to create the empty file.
    std::ofstream(folder + "/cipher-mapping.txt").flush();
    return folder;
}

TEST_F(AuthTlsE2E, TestsslFindsNothingBelowTls12) {
    const std::string data = TestsslProtocolData(H().Root() + "testssl");
    ASSERT_FALSE(data.empty()) << "testssl.sh's /etc/testssl/tls_data.txt (scripts/setup.sh) is missing";
    StartEngine();
    const std::string target = "127.0.0.1:" + std::to_string(port_);
    std::string output;
    // No name lookups: the target is an address on loopback.
    RunCommand("TESTSSL_INSTALL_DIR=" + data + " testssl --quiet --color 0 --warnings batch --nodns none" +
                   " --protocols --starttls smtp " + target + " 2>&1",
               &output);
    // The blank at the end keeps the names apart: "TLS 1 " does not match the line for TLS 1.1 or
    // 1.2.
    for (const char* protocol : {"SSLv2 ", "SSLv3 ", "TLS 1 ", "TLS 1.1 "}) {
        const size_t at = output.find(protocol);
        ASSERT_NE(at, std::string::npos) << protocol << output;
        // Cuts out the rest of the line the name stands on. If no line end follows, the length
        // becomes larger than what is left and substr stops at the end of the output.
        const std::string line = output.substr(at, output.find('\n', at) - at);
        EXPECT_NE(line.find("not offered"), std::string::npos) << line;
    }
    EXPECT_NE(output.find("TLS 1.2 "), std::string::npos) << output;
}

TEST_F(AuthTlsE2E, ImplicitTlsGreetsAfterTheHandshake) {
    StartEngine();
    std::string output;
    RunCommand("swaks --server 127.0.0.1:" + std::to_string(sslPort_) +
                   " --tls-on-connect --ehlo client.test --quit-after EHLO 2>&1",
               &output);
    // swaks marks lines received under TLS with "<~" and plain ones with "<-", so this text shows
    // that the greeting came encrypted.
    EXPECT_NE(output.find("<~  220 mx.quillmere.test ESMTP"), std::string::npos) << output;
    output =
        Steps(sslPort_, "implicit", {"EHLO", "AUTH LOGIN", "B64:alice@example.com", std::string("B64:") + kAlicePw});
    // No 220 leads the list as in the STARTTLS cases, because TLS is already up when the session
    // begins.
    EXPECT_EQ(ReplyCodes(output), (std::vector<int>{334, 334, 235})) << output;
    EXPECT_EQ(H().Stop(), 0);

    // Without a certificate a client that expects TLS is not greeted in plain text.
    Set("SSLTLS", "CertificateID", "");
    StartEngine();
    RawClient client(sslPort_);
    ASSERT_TRUE(client.Connected());
    // The connection is still accepted and then closed, so the client must connect first; the
    // reason is looked for in the log.
    EXPECT_TRUE(client.ClosedByServer());
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_NE(H().InboundLog().find("No server certificate is loaded: the TLS connection from 127.0.0.1 is closed"),
              std::string::npos)
        << H().InboundLog();
}

// Users the database does not know log on at their domain's verification
// sources: an SMTP server with AUTH (after one that is down) and a directory.
TEST_F(AuthTlsE2E, VerificationSourcesTakeUnknownUsers) {
    // The peer runs until the test ends, since the last checks count what it printed.
    qmtest::ChildProcess peer;
    const std::string script = std::string(QM_SOURCE_DIR) + "/screening/tests/peers/auth_smtpd.py";
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", script, "login", "tim@smtp-source.test", "smtp-Secret-6"}) &&
                peer.WaitForOutput("READY "))
        << "python3-aiosmtpd did not start: " << peer.Output();
    // "READY " has six characters, so atoi starts at the port number behind it. The wait above
    // makes sure the word is there.
    const int smtpPort = std::atoi(peer.Output().c_str() + peer.Output().find("READY ") + 6);
    const int deadPort = qmtest::UnusedLoopbackPort();
    // The dead port comes first in the list, so the accepted log-on shows that the engine goes on
    // to the next source.
    NewDomain("smtp-source.test", {NewSource(SourceSmtp, deadPort), NewSource(SourceSmtp, smtpPort)});

    qmtest::SlapdInstance slapd;
    ASSERT_TRUE(slapd.Started()) << "slapd (scripts/setup.sh) did not start: " << slapd.Output();
    const int64_t directory = NewSource(SourceActiveDirectory, slapd.Port());
    InsertAuthServerSetting(*db_, directory, "LDAPRootDN", qmtest::SlapdInstance::kAdmin);
    // The administrator's password is written in its stored form, unlike the other two settings.
    InsertAuthServerSetting(*db_, directory, "LDAPRootPass", StoredForm(qmtest::SlapdInstance::kAdminPassword));
    InsertAuthServerSetting(*db_, directory, "LDAPBaseEntry", qmtest::SlapdInstance::kBase);
    NewDomain("test.example", {directory});
    StartEngine();

    struct Case {
        const char* what;
        std::string user, password;
        int code;
    };
    const std::vector<Case> cases = {
        {"SMTP source accepts", "tim@smtp-source.test", "smtp-Secret-6", 235},
        {"SMTP source refuses", "tim@smtp-source.test", kWrongPw, 535},
        {"SMTP source, empty password", "tim@smtp-source.test", "", 535},
        {"directory accepts", "alice@test.example", "alicepw", 235},
        {"directory refuses", "alice@test.example", kWrongPw, 535},
        {"directory, empty password", "alice@test.example", "", 535},
    };
    const std::vector<std::string> outputs = SideBySide(cases, [this](const Case& c) {
        // An empty password is sent here as a bare "B64:" step. An accepted log-on gives 220, 334,
        // 334, 235; the refused ones end in 535.
        return Steps(port_, "plain", {"EHLO", "STARTTLS", "EHLO", "AUTH LOGIN", "B64:" + c.user, "B64:" + c.password});
    });
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(ReplyCodes(outputs[i]), (std::vector<int>{220, 334, 334, cases[i].code})) << outputs[i];
    }
    // The SMTP source heard two log-ons (the empty password never left), one of them good.
    EXPECT_TRUE(peer.WaitForOutputCount("SEEN QUIT", 2)) << peer.Output();
    EXPECT_EQ(peer.Count("AUTHENTICATED"), 1) << peer.Output();
}

} // namespace
} // namespace e2e
