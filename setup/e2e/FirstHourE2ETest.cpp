// A new installation's first hour, as the README's "Trying it" tells it and
// with its commands, on a machine without virus signatures: the
// administrator logs on with the password QMDBTool printed, and a reset
// leaves neither the old password in the first log-on file nor a browser
// session opened with it; the start says virus scanning does not work, the
// README's switch lets mail through unscanned, a message to the example
// address ends in the state the README names, and after the README's
// XML-RPC calls a new domain's mail reaches its mail server and other mail
// the smart host (smtp-sink on loopback). The ClamAV plug-in is installed
// as cmake --install lays it out, with no clamd behind it.
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "setup/e2e/TryingIt.h"
#include "testsupport/e2e/EngineHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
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
        // No signatures: Debian's clamd does not start, nothing listens.
        tryingit::InstallClamAVPlugin(H().Root(), work_.Str() + "/no-clamd.sock");
        // QMDBTool where cmake --install puts it, beside the program.
        std::error_code linked;
        fs::create_hard_link(QMDBTOOL_PROGRAM, DbToolProgram(), linked);
        if (linked) fs::copy_file(QMDBTOOL_PROGRAM, DbToolProgram());
    }
    void TearDown() override {
        if (harness_ && H().Running()) H().Stop();
    }
    EngineHarness& H() { return *harness_; }
    const EngineHarness& H() const { return *harness_; }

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

    // The README's block `name`, run as written: its lines up to a hang-up
    // in one shell, each hang-up waited for.
    void RunBlock(const std::string& name) {
        const auto lines = tryingit::Lines(tryingit::Block(name));
        ASSERT_FALSE(lines.empty()) << "README.md has no trying-it block \"" << name << "\"";
        std::string script, out;
        for (const std::string& line : lines) {
            const bool hangUp = line.rfind("kill -HUP", 0) == 0;
            if (!hangUp) script += line + "\n";
            if (hangUp || &line == &lines.back()) {
                if (!script.empty()) EXPECT_EQ(RunLine(script, &out), 0) << script << "\n" << out;
                script.clear();
            }
            if (hangUp) EXPECT_EQ(RunLine(line, &out), 0) << line << "\n" << out;
        }
    }

    // QMDBTool reset, as the README tells a user who lost the password.
    std::string ResetPassword() {
        std::string out;
        EXPECT_EQ(tryingit::DbTool("reset", &out, DbToolProgram()), 0) << out;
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
    // The session cookie of the last WebLogon.
    std::string LogonCookie() const {
        std::smatch id;
        return std::regex_search(headers_, id, std::regex("Set-Cookie: Quillmere=([A-Z]{16})")) ? id[1].str() : "";
    }
    // Whether the browser session still logs on: the account page answers
    // it, not the way to the log-on form.
    bool SessionLogsOn(const std::string& cookie) {
        std::string out;
        RunCommand("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' -H 'Cookie: Quillmere=" + cookie + "' " +
                       tryingit::Quote(WebBase() + "Quillmere.dll?view=myaccount"),
                   &out);
        return out.rfind("200 ", 0) == 0;
    }
    std::string FirstLogonFile() const { return H().Root() + "first-logon.txt"; }
    std::string DbToolProgram() const { return H().Root() + "App/QMDBTool"; }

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
        qmtest::WaitUntil(
            [&] {
                for (const auto& row : H().Messages())
                    if (row.rcptto == recipient) last = row.state;
                return last == state;
            },
            std::chrono::seconds(60));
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
    int smtpPort_ = 0, webPort_ = 0;
    int serverPort_ = qmtest::UnusedLoopbackPort(), smartHostPort_ = qmtest::UnusedLoopbackPort();
};

TEST_F(FirstHourE2E, TheReadmesTryingItWorksOnANewDatabase) {
    // Log on: with the printed password, through the form and XML-RPC.
    const std::string first = ResetPassword();
    ASSERT_FALSE(first.empty());
    // The first log-on file, as scripts/create-database.sh writes it.
    std::ofstream(FirstLogonFile()) << "Address: " << kAdmin << "\nPassword: " << first
                                    << "\nWeb address: " << WebBase() << "\n";
    ASSERT_TRUE(H().Start());
    EXPECT_TRUE(WebLogon(first)) << headers_;
    const std::string before = LogonCookie();
    EXPECT_TRUE(SessionLogsOn(before));
    EXPECT_TRUE(RpcLogon(first));
    EXPECT_FALSE(WebLogon("not-the-password"));
    // A second reset: the new password works, the old one no longer does,
    // neither in the first log-on file nor in a browser session opened with it.
    EXPECT_EQ(H().Stop(), 0);
    const std::string second = ResetPassword();
    ASSERT_FALSE(second.empty());
    EXPECT_TRUE(second != first);
    const std::string logonFile = qmtest::ReadFile(FirstLogonFile());
    EXPECT_NE(logonFile.find("Password: " + second + "\n"), std::string::npos) << "first-logon.txt kept its password";
    EXPECT_EQ(logonFile.find(first), std::string::npos) << "first-logon.txt kept the old password";
    ASSERT_TRUE(H().Start());
    EXPECT_FALSE(SessionLogsOn(before)) << "a session of the old password outlived the reset";
    EXPECT_FALSE(WebLogon(first));
    EXPECT_FALSE(RpcLogon(first));
    EXPECT_TRUE(WebLogon(second)) << headers_;
    const std::string after = LogonCookie();
    EXPECT_TRUE(RpcLogon(second));

    // Virus signatures first: without them the start says so and how to let
    // mail through, and the README's switch does it.
    const std::string startLine = H().SystemLog();
    EXPECT_NE(startLine.find("Virus scanning does not work"), std::string::npos) << startLine;
    EXPECT_NE(startLine.find("Rules page"), std::string::npos) << startLine;
    EXPECT_NE(startLine.find("a hang-up (SIGHUP)"), std::string::npos) << startLine;
    RunBlock("unscanned");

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
    // Without a reset, a browser session outlives a restart.
    ASSERT_TRUE(H().Start());
    EXPECT_TRUE(SessionLogsOn(after));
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
