// The real Quillmere serving its web port: static files from its Templates
// folder, the allowed web-client list from the database, the URL in the
// configuration file, and a load of ab's with the worker pool unchanged.
#include "testsupport/e2e/EngineHarness.h"

#include "database/screendata/Lists.h"
#include "foundation/tls/tests/SSLSocketTestSupport.h"
#include "platform/ConfigFile.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The threads of the process running `program` named `name`.
int ThreadsNamed(const std::string& program, const std::string& name) {
    DIR* proc = opendir("/proc");
    int count = 0;
    while (dirent* entry = proc ? readdir(proc) : nullptr) {
        char exe[4096] = {};
        std::string base = std::string("/proc/") + entry->d_name;
        if (readlink((base + "/exe").c_str(), exe, sizeof exe - 1) <= 0 || program != exe) continue;
        DIR* tasks = opendir((base + "/task").c_str());
        while (dirent* task = tasks ? readdir(tasks) : nullptr) {
            std::string comm = ReadWhole(base + "/task/" + task->d_name + "/comm");
            if (comm == name + "\n") ++count;
        }
        if (tasks) closedir(tasks);
    }
    if (proc) closedir(proc);
    return count;
}

class WebE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        harness_ = std::make_unique<EngineHarness>();
        ASSERT_TRUE(H().DatabaseReady()) << H().LastError();
        H().ListenOnLoopback(qmtest::UnusedLoopbackPort(), 0);
        H().SetGlobal("Domain", "HTTPThreadPool", "4");
        port_ = qmtest::UnusedLoopbackPort();
        H().SetGlobal("HTTP", "HttpIn", std::to_string(port_));
        H().SetGlobal("HTTP", "HttpsIn", "");
        H().SetGlobal("HTTP", "HttpIPs", "0.0.0.0");
        std::ofstream(H().Root() + "Templates/index.htm") << "engine page";
    }
    void TearDown() override {
        if (harness_ && H().Running()) H().Stop();
    }
    EngineHarness& H() { return *harness_; }
    std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    std::unique_ptr<EngineHarness> harness_;
    int port_ = 0;
};

TEST_F(WebE2E, ServesFilesAndWritesTheUrl) {
    ASSERT_TRUE(H().Start());
    std::string out;
    EXPECT_EQ(RunCommand("curl -s " + Url("/"), &out), 0);
    EXPECT_EQ(out, "engine page");
    // Dynamic paths reach the request controller over the program's page
    // table: a caller without a session is shown the log-on form.
    EXPECT_EQ(RunCommand("curl -s " + Url("/Quillmere.dll?view=nothing"), &out), 0);
    EXPECT_NE(out.find("id=\"qm-login\""), std::string::npos) << out;
    // A re-initialisation stops the web server and starts it again: the
    // table is registered anew and the pages still answer.
    const size_t before = H().Notifications().size();
    H().Reinitialise();
    ASSERT_TRUE(H().WaitNotification("RELOADING=1", 180000, before));
    ASSERT_TRUE(H().WaitNotification("READY=1", 180000, before + 1));
    EXPECT_EQ(RunCommand("curl -s " + Url("/Quillmere.dll?view=LOGIN"), &out), 0);
    EXPECT_NE(out.find("id=\"qm-login\""), std::string::npos) << out;
    EXPECT_EQ(qm::ConfigFile(H().ConfigPath()).GetString("URL", ""), "http://127.0.0.1:" + std::to_string(port_));

    // Many clients at once; the pool stays as configured.
    EXPECT_EQ(ThreadsNamed(H().Program(), "HTTP Thread"), 4);
    EXPECT_EQ(RunCommand("ab -n 5000 -c 50 -q " + Url("/"), &out), 0) << out;
    EXPECT_NE(out.find("Complete requests:      5000"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed requests:        0"), std::string::npos) << out;
    EXPECT_EQ(ThreadsNamed(H().Program(), "HTTP Thread"), 4);
    EXPECT_EQ(H().Stop(), 0);
}

// The log thread works by the database's section Logs: a new database names
// the files by day, and a raised LogLevel reaches the running log thread at
// the next re-initialisation, so the log-on page's detail line (level 1)
// is written from then on.
TEST_F(WebE2E, TheLogThreadWorksByTheStoredLogSettings) {
    ASSERT_TRUE(H().Start());
    std::string out;
    const std::string login = Url("/Quillmere.dll?view=login");
    EXPECT_EQ(RunCommand("curl -s -A qm-agent-before " + login, &out), 0);
    EXPECT_NE(out.find("id=\"qm-login\""), std::string::npos) << out;

    H().SetGlobal("Logs", "LogLevel", "1");
    const size_t before = H().Notifications().size();
    H().Reinitialise();
    ASSERT_TRUE(H().WaitNotification("RELOADING=1", 180000, before));
    ASSERT_TRUE(H().WaitNotification("READY=1", 180000, before + 1));
    EXPECT_EQ(RunCommand("curl -s -A qm-agent-after " + login, &out), 0);
    ASSERT_TRUE(H().WaitForLog("HTTP", "Log-on page shown to qm-agent-after", 60000)) << H().Log("HTTP");
    // The earlier request's lines were written under the stored level 2.
    EXPECT_EQ(H().Log("HTTP").find("qm-agent-before"), std::string::npos);
    EXPECT_EQ(H().Stop(), 0);

    const std::regex byDay("Quillmere-[0-9]{8}-(System|HTTP)\\.log");
    for (const char* type : {"System", "HTTP"}) {
        const auto files = H().LogFiles(type);
        ASSERT_FALSE(files.empty()) << type;
        for (const std::string& file : files)
            EXPECT_TRUE(std::regex_match(file.substr(file.rfind('/') + 1), byDay)) << file;
    }
    EXPECT_NE(H().SystemLog().find("START Event Log"), std::string::npos);
}

TEST_F(WebE2E, AllowedClientsComeFromTheDatabase) {
    CSmtpDB db;
    ASSERT_TRUE(OpenDatabase(db));
    ListEntryRecord row;
    row.listtype = ListType::WebClients;
    row.IP = "127.0.0.1";
    row.Value = "255.255.255.255";
    ASSERT_TRUE(WriteListEntry(db, row, 0));
    ListEntryRecord bad;
    bad.listtype = ListType::WebClients;
    bad.IP = "10.0.0.300";
    bad.Value = "255.0.0.0";
    ASSERT_TRUE(WriteListEntry(db, bad, 0));
    CloseDatabase(db);
    ASSERT_TRUE(H().Start());
    std::string out;
    int refused = RunCommand("curl -s --interface 127.0.0.2 " + Url("/"), &out);
    EXPECT_TRUE(refused == 52 || refused == 56) << refused;
    EXPECT_EQ(RunCommand("curl -s --interface 127.0.0.1 " + Url("/"), &out), 0);
    EXPECT_EQ(out, "engine page");
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_NE(H().Log("HTTP").find("Web client 127.0.0.2 is not on the allowed list"),
              std::string::npos);
    EXPECT_NE(H().SystemLog().find("10.0.0.300"), std::string::npos);
}

// The browser sessions outlive a restart: the file is read and removed at
// start, and written again (owner-only) at stop.
TEST_F(WebE2E, SessionsSurviveARestart) {
    const std::string file = H().Root() + "App/sessions.xml";
    const int64_t fileTime = int64_t(time(nullptr)) * 10000000 + 116444736000000000LL;
    const std::string high = std::to_string(int32_t(uint64_t(fileTime) >> 32));
    const std::string low = std::to_string(int32_t(uint32_t(fileTime)));
    std::ofstream(file)
        << "<root><BrowserSession ID=\"QWERTYQWERTYQWER\" UserID=\"3000000001\" Email=\"a@x.test\" "
           "LastRequestHigh=\""
        << high << "\" LastRequestLow=\"" << low
        << "\" IP=\"127.0.0.1\" UserAgent=\"t\" Language=\"en\">Quillmere.dll?view=users</BrowserSession>"
           "<UserSession Email=\"a@x.test\" IsAdmin=\"1\" IsGlobalAdmin=\"0\" CreateTimeHigh=\""
        << high << "\" CreateTimeLow=\"" << low
        << "\" RefCount=\"0\" UserID=\"3000000001\" DomainID=\"4000000002\"/><Version>1.0.0</Version></root>";
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(H().Start()) << H().LastError();
        EXPECT_FALSE(std::ifstream(file).good()) << "round " << round;
        EXPECT_EQ(H().Stop(), 0);
        const std::string text = ReadWhole(file);
        EXPECT_NE(text.find("ID=\"QWERTYQWERTYQWER\""), std::string::npos) << text;
        EXPECT_NE(text.find("UserID=\"3000000001\""), std::string::npos) << text;
        EXPECT_NE(text.find("DomainID=\"4000000002\""), std::string::npos) << text;
        EXPECT_NE(text.find(">Quillmere.dll?view=users<"), std::string::npos) << text;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // A file of another version is dropped unread.
    std::ofstream(file, std::ios::trunc) << "<root><BrowserSession ID=\"ASDFASDFASDFASDF\" UserID=\"5\"/>"
                                            "<Version>2.0.6</Version></root>";
    ASSERT_TRUE(H().Start()) << H().LastError();
    EXPECT_FALSE(std::ifstream(file).good());
    EXPECT_EQ(H().Stop(), 0);
    EXPECT_EQ(ReadWhole(file).find("ASDFASDFASDFASDF"), std::string::npos);
}

} // namespace
} // namespace e2e
