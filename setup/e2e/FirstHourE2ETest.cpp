// A new installation's first hour, as the README's "Trying it" tells it and
// with its commands: the administrator logs on with the password QMDBTool
// printed, a message to the example address ends in the state the README
// names, and after the README's XML-RPC calls a new domain's mail reaches
// its mail server and other mail the smart host (smtp-sink on loopback).
// The new database's rules stay as they are; its Anti-Virus rule scans
// through the ClamAV plug-in and a private clamd.
#include "testsupport/e2e/EngineHarness.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "screening/av/tests/ClamdInstance.h"
#include "setup/e2e/TryingIt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAdmin = "admin@example.com";
class FirstHourE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        harness_ = std::make_unique<EngineHarness>();
        ASSERT_TRUE(H().DatabaseReady()) << H().LastError();
        // The rules of a new database, all of them.
        H().RestoreNewDatabaseRules();
        // Debian's spamd of the engine's own would take the machine's port 783.
        H().SetGlobal("SpamDConfig", "LocalSpamD", "NO");
        smtpPort_ = qmtest::UnusedLoopbackPort();
        H().ListenOnLoopback(smtpPort_, 0);
        webPort_ = qmtest::UnusedLoopbackPort();
        H().ServeWebOnLoopback(webPort_, 0);
        ASSERT_TRUE(clamd_.Start(work_.Str() + "/clamd")) << clamd_.Output();
        tryingit::InstallClamAVPlugin(H().Root(), clamd_.SocketPath());
    }
    void TearDown() override {
        if (harness_ && H().Running()) H().Stop();
    }
    EngineHarness& H() { return *harness_; }

    // The README's addresses and paths as this test has them.
    std::vector<std::pair<std::string, std::string>> Changes() const {
        return {{"--server 127.0.0.1", "--server 127.0.0.1:" + std::to_string(smtpPort_)},
                {"http://127.0.0.1:4000/", WebBase()},
                {"localhost:/var/lib/quillmere/Quillmere.fbd", "localhost:" + GetDatabasePath()},
                {"build/root/", harness_->Root()},
                {"2525", std::to_string(serverPort_)},
                {"2526", std::to_string(smartHostPort_)}};
    }
    std::string WebBase() const { return "http://127.0.0.1:" + std::to_string(webPort_) + "/"; }

    // Runs one README line in the test's folder; its exit status and output.
    // A re-initialisation it asks for is waited for.
    int RunLine(const std::string& line, std::string* out) {
        const size_t before = H().Notifications().size();
        const int status = RunCommand("cd " + tryingit::Quote(work_.Str()) + " && " +
                                          tryingit::Replaced(line, Changes()),
                                      out);
        if (line.rfind("kill -HUP", 0) == 0) {
            EXPECT_TRUE(H().WaitNotification("RELOADING=1", 180000, before));
            EXPECT_TRUE(H().WaitNotification("READY=1", 180000, before + 1));
        }
        return status;
    }

    // QMDBTool reset, as the README tells a user who lost the password.
    std::string ResetPassword() {
        std::string out;
        EXPECT_EQ(tryingit::DbTool("reset", &out), 0);
        const std::string password = tryingit::PrintedPassword(out, kAdmin);
        EXPECT_GE(password.size(), 16u) << "reset printed no password for " << kAdmin;
        return password;
    }

    // The web form as a browser sends it: the form first (its answer sets
    // the session cookie), then the post. True when that logged on (a new
    // session cookie and the way to the main frame); the answer's headers
    // into headers_.
    bool WebLogon(const std::string& password) {
        const std::string body = work_.WriteFile("form", "username=" + std::string(kAdmin) +
                                                             "&password=" + password)
                                     .string();
        fs::permissions(body, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        const std::string jar = tryingit::Quote(work_.Str() + "/cookies");
        const std::string form = tryingit::Quote(WebBase() + "Quillmere.dll?view=login");
        RunCommand("rm -f " + jar + " && curl -s -o /dev/null -c " + jar + " " + form);
        RunCommand("curl -s -o /dev/null -D - -b " + jar + " --data-binary @" + tryingit::Quote(body) + " " + form,
                   &headers_);
        fs::remove(body);
        return headers_.find("Set-Cookie: Quillmere=") != std::string::npos &&
               headers_.find("Quillmere.dll?view=main") != std::string::npos;
    }

    // quillmere.Logon with the password of QM_PASSWORD.
    bool RpcLogon(const std::string& password) {
        tryingit::PasswordInEnvironment secret(password);
        std::string out;
        return RunCommand("/usr/bin/python3 -c 'import os, xmlrpc.client; xmlrpc.client.ServerProxy(\"" + WebBase() +
                              "Quillmere.dll?view=xmlrpc\").quillmere.Logon(\"" + kAdmin +
                              "\", os.environ[\"QM_PASSWORD\"])'",
                          &out) == 0;
    }

    // The row's state once it is `state`, or its last one after a minute.
    int WaitState(const std::string& recipient, int state) {
        int last = -1;
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < end;) {
            for (const auto& row : H().Messages())
                if (row.rcptto == recipient) last = row.state;
            if (last == state) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }
    std::string Transcripts() {
        std::string text;
        for (const auto& row : H().Messages()) text += H().Transcript(row.logid);
        return text;
    }

    std::unique_ptr<EngineHarness> harness_;
    std::string headers_;
    qmtest::TempDir work_{"qmfirsthour"};
    qmtest::ClamdInstance clamd_;
    int smtpPort_ = 0, webPort_ = 0;
    int serverPort_ = qmtest::UnusedLoopbackPort(), smartHostPort_ = qmtest::UnusedLoopbackPort();
};

TEST_F(FirstHourE2E, TheReadmesTryingItWorksOnANewDatabase) {
    // Log on: with the printed password, through the form and XML-RPC.
    const std::string first = ResetPassword();
    ASSERT_FALSE(first.empty());
    ASSERT_TRUE(H().Start());
    EXPECT_TRUE(WebLogon(first)) << headers_;
    EXPECT_TRUE(RpcLogon(first));
    EXPECT_FALSE(WebLogon("not-the-password"));
    // A second reset: the new password works, the old one no longer does.
    EXPECT_EQ(H().Stop(), 0);
    const std::string second = ResetPassword();
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(second != first);
    ASSERT_TRUE(H().Start());
    EXPECT_FALSE(WebLogon(first));
    EXPECT_FALSE(RpcLogon(first));
    EXPECT_TRUE(WebLogon(second)) << headers_;
    EXPECT_TRUE(RpcLogon(second));
    EXPECT_EQ(H().SystemLog().find("Virus scanning does not work"), std::string::npos) << H().SystemLog();

    // Send a message: the new database's domain's mail server does not
    // answer, so the row waits, deferred.
    const auto send = tryingit::Lines(tryingit::Block("send"));
    ASSERT_FALSE(send.empty()) << "README.md has no trying-it block \"send\"";
    std::string out;
    ASSERT_EQ(RunLine(send[0], &out), 0) << out;
    EXPECT_EQ(WaitState(kAdmin, tryingit::kDeferred), tryingit::kDeferred) << Transcripts();
    // The README's query shows that row.
    std::string query;
    for (size_t i = 1; i < send.size(); ++i) query += send[i] + "\n";
    EXPECT_EQ(RunLine(query, &out), 0) << out;
    EXPECT_NE(out.find(kAdmin), std::string::npos) << out;

    // Deliver mail: the README's client makes the domain and its mail
    // server and sets the smart host; both take their mail.
    deliverytest::Sink server("127.0.0.1", {}, serverPort_), smartHost("127.0.0.1", {}, smartHostPort_);
    ASSERT_TRUE(server.Ready() && smartHost.Ready()) << server.Output() << smartHost.Output();
    const std::string client = tryingit::Block("deliver.py");
    ASSERT_FALSE(client.empty()) << "README.md has no trying-it block \"deliver.py\"";
    work_.WriteFile("deliver.py", tryingit::Replaced(client, Changes()));
    tryingit::PasswordInEnvironment secret(second);
    std::vector<std::string> recipients;
    for (const std::string& line : tryingit::Lines(tryingit::Block("deliver"))) {
        // The test's sinks stand in for the README's.
        if (line.rfind("smtp-sink ", 0) == 0) continue;
        EXPECT_EQ(RunLine(line, &out), 0) << line << "\n" << out;
        if (line.rfind("swaks --to ", 0) == 0) recipients.push_back(line.substr(11, line.find(' ', 11) - 11));
    }
    ASSERT_EQ(recipients.size(), 2u);
    for (const std::string& recipient : recipients)
        EXPECT_EQ(WaitState(recipient, tryingit::kDelivered), tryingit::kDelivered) << recipient << "\n" << Transcripts();
    const auto atServer = server.Messages(), atSmartHost = smartHost.Messages();
    ASSERT_EQ(atServer.size(), 1u);
    ASSERT_EQ(atSmartHost.size(), 1u);
    EXPECT_NE(atServer[0].find(recipients[0]), std::string::npos) << atServer[0];
    EXPECT_NE(atSmartHost[0].find(recipients[1]), std::string::npos) << atSmartHost[0];
    EXPECT_EQ(H().Stop(), 0);

    // Neither password reached a log, the engine's output or a transcript.
    std::vector<std::string> written = {Transcripts()};
    for (const auto& entry : fs::recursive_directory_iterator(H().Root() + "Logs"))
        if (entry.is_regular_file()) written.push_back(qmtest::ReadFile(entry.path()));
    written.push_back(qmtest::ReadFile(H().Root() + "stderr.txt"));
    for (const std::string& text : written)
        EXPECT_TRUE(text.find(first) == std::string::npos && text.find(second) == std::string::npos)
            << "a password was written: " << text.size() << " bytes";
}

// The help of the methods that link a domain names the id first, as the
// handler and the README's client take it.
TEST_F(FirstHourE2E, TheLinkMethodsHelpNamesTheIdFirst) {
    ASSERT_TRUE(H().Start());
    std::string out;
    ASSERT_EQ(RunCommand("/usr/bin/python3 -c 'import xmlrpc.client; p = xmlrpc.client.ServerProxy(\"" + WebBase() +
                             "Quillmere.dll?view=xmlrpc\").quillmere\n"
                             "for m in (\"AddDMSForDomain\", \"DeleteDMSForDomain\", \"AddUVSForDomain\", "
                             "\"DeleteUVSForDomain\"): print(p.MethodHelp(m))'",
                         &out),
              0)
        << out;
    for (const char* example : {"Example: AddDMSForDomain 12 example.com", "Example: DeleteDMSForDomain 12 example.com",
                                "Example: AddUVSForDomain 7 example.com", "Example: DeleteUVSForDomain 7 example.com"})
        EXPECT_NE(out.find(example), std::string::npos) << out;
    EXPECT_EQ(H().Stop(), 0);
}

} // namespace
} // namespace e2e
