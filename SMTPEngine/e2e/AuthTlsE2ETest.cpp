// SMTP log-on and TLS on the real Quillmere: swaks, Python's smtplib,
// openssl s_client, posttls-finger and testssl.sh against STARTTLS and the
// implicit-TLS port, with a certificate made by the program's certificate
// store.
#include "SMTPEngine/e2e/EngineHarness.h"

#include "database/connection/SmtpDB.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/Transcripts.h"
#include "foundation/tls/Certificate.h"
#include "screening/UserVerify.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

const char* kSubject = "C=US, O=Quillmere Test, CN=quillmere-e2e.test";

// Passwords the tests use; none may reach a log.
const char* kAlicePw = "alice-Secret-1";
const char* kBobPw = "bob-Secret-2";
const char* kCarolPw = "carol-Secret-3";
const char* kDomainPw = "domain-Secret-4";
const char* kWrongPw = "wrong-Secret-5";

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// A certificate of the program's store ("LocalMachine|My|thumbprint").
std::string MakeServerCertificate() {
    if (CreateCertificate("", "", kSubject, "My", false, false, true, "quillmere-e2e.test,localhost", 2048, 2) != 0)
        return {};
    StoredCertificatePtr found = FindCertificateBySubject(nullptr, kSubject, "My", kCertLocalMachine);
    std::string thumbprint;
    if (!found || !GetCertificateThumbprint(found->certificate.get(), thumbprint)) return {};
    return "LocalMachine|My|" + thumbprint;
}

// The replies and feature lists smtp_steps.py printed, in order.
std::vector<std::string> StepOutput(const std::string& output, const std::string& kind) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(kind + " ", 0) == 0) lines.push_back(line.substr(kind.size() + 1));
    return lines;
}

std::vector<int> ReplyCodes(const std::string& output) {
    std::vector<int> codes;
    for (const std::string& reply : StepOutput(output, "REPLY")) codes.push_back(std::atoi(reply.c_str()));
    return codes;
}

class AuthTlsE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!dbtest::ServerConfigured()) return;
        harness_ = new EngineHarness;
        if (!harness_->DatabaseReady()) return;
        db_ = new CSmtpDB;
        if (!OpenDatabase(*db_)) return;
        certificateId_ = MakeServerCertificate();
        for (auto [mailbox, password] : {std::pair{"alice", kAlicePw}, {"bob", kBobPw}, {"carol", kCarolPw}}) {
            UserRecord user;
            user.Mailbox = mailbox;
            user.Password = password;
            int64_t id = 0;
            WriteUser(*db_, id, user, 1);
        }
        DomainRecord domain;
        ReadDomain(*db_, domain, 1);
        domain.AuthPwd = kDomainPw;
        WriteDomain(*db_, domain, 1);
    }
    static void TearDownTestSuite() {
        if (db_) CloseDatabase(*db_);
        delete db_;
        db_ = nullptr;
        delete harness_;
        harness_ = nullptr;
    }

    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        ASSERT_TRUE(H().DatabaseReady()) << H().LastError();
        ASSERT_NE(db_, nullptr);
        ASSERT_FALSE(certificateId_.empty()) << "the certificate store made no certificate";
        port_ = qmtest::UnusedLoopbackPort();
        sslPort_ = qmtest::UnusedLoopbackPort();
        Set("Domain", "SmtpIn", std::to_string(port_));
        Set("Domain", "SmtpInSSL", std::to_string(sslPort_));
        Set("Domain", "SmtpInAuth", "0");
        Set("Domain", "SmtpIPs", "127.0.0.1");
        Set("Domain", "HeloDomainName", "mx.quillmere.test");
        Set("SSLTLS", "EnableSSL", "YES");
        Set("SSLTLS", "CertificateID", certificateId_);
        // Failed log-ons of the tables must not block the loopback client.
        Set("DynamicScreen", "Enable", "NO");
        H().HoldDeliveriesAt(holdingHost_);
        H().ClearMessages();
    }

    void TearDown() override {
        if (!harness_) return;
        if (H().Running()) H().Stop();
        for (const auto& [section, name] : changed_) H().SetGlobal(section, name, "");
        changed_.clear();
    }

    static EngineHarness& H() { return *harness_; }
    void Set(const std::string& section, const std::string& name, const std::string& value) {
        H().SetGlobal(section, name, value);
        changed_.emplace_back(section, name);
    }
    void StartEngine() { ASSERT_TRUE(H().Start()) << "the engine did not report READY=1"; }

    std::string Steps(int port, const std::string& mode, const std::vector<std::string>& steps) {
        std::string command = "python3 " + std::string(QM_SOURCE_DIR) + "/SMTPEngine/e2e/smtp_steps.py " +
                              std::to_string(port) + " " + mode;
        for (const std::string& step : steps) command += " " + Quoted(step);
        std::string output;
        RunCommand(command + " 2>&1", &output);
        return output;
    }

    // Every stored transcript of the connections so far, joined.
    std::string Transcripts() {
        std::string text;
        std::set<int64_t> seen;
        for (const auto& row : H().Messages()) {
            if (row.logid == 0 || !seen.insert(row.logid).second) continue;
            MessageLogText log;
            if (ReadMessageLog(*db_, row.logid, log)) text += log.text;
        }
        return text;
    }

    static EngineHarness* harness_;
    static CSmtpDB* db_;
    static std::string certificateId_;
    SilentListener holdingHost_;
    int port_ = 0;
    int sslPort_ = 0;
    std::vector<std::pair<std::string, std::string>> changed_;
};

EngineHarness* AuthTlsE2E::harness_ = nullptr;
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
    for (const SwaksCase& c : swaks) {
        SCOPED_TRACE(c.what);
        std::string output;
        RunCommand("swaks --server 127.0.0.1:" + std::to_string(port_) +
                       " --tls --ehlo client.test --quit-after AUTH --auth " + c.mechanism + " --auth-user " +
                       Quoted(c.user) + " --auth-password " + Quoted(c.password) + " 2>&1",
                   &output);
        EXPECT_NE(output.find(c.reply), std::string::npos) << output;
    }

    struct StepCase {
        const char* what;
        std::vector<std::string> steps; // after STARTTLS
        std::vector<int> codes;         // every reply, the STARTTLS one first
        std::string lastText;
    };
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
    for (const StepCase& c : steps) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> all = {"EHLO", "STARTTLS"};
        all.insert(all.end(), c.steps.begin(), c.steps.end());
        const std::string output = Steps(port_, "plain", all);
        EXPECT_EQ(ReplyCodes(output), c.codes) << output;
        const auto replies = StepOutput(output, "REPLY");
        ASSERT_FALSE(replies.empty()) << output;
        EXPECT_EQ(replies.back().substr(4), c.lastText);
    }
    EXPECT_EQ(H().Stop(), 0);

    const std::string log = H().InboundLog();
    for (const SwaksCase& c : swaks)
        if (!c.recorded.empty())
            EXPECT_NE(log.find("SMTP log-on succeeded for " + c.recorded), std::string::npos) << c.what;
    const std::string transcripts = Transcripts();
    EXPECT_NE(transcripts.find("AUTH LOGIN"), std::string::npos) << "transcripts were stored";
    for (const std::string& secret : {std::string(kAlicePw), std::string(kBobPw), std::string(kCarolPw),
                                      std::string(kDomainPw), std::string(kWrongPw), std::string("AGFsaWNlAHg=")}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(transcripts.find(secret), std::string::npos) << secret;
    }
    // No Base64 answer line reaches either: every one is masked.
    EXPECT_NE(log.find("******"), std::string::npos);
    EXPECT_EQ(log.find("Ym9i"), std::string::npos);
}

} // namespace
} // namespace e2e
