// The update check against a local HTTPS update server.
#include "SMTPEngine/maintenance/UpdateCheck.h"

#include "database/connection/GlobalSettings.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogQueue.h"
#include "platform/ConfigFile.h"
#include "platform/Event.h"
#include "platform/Wait.h"
#include "screening/spamd/tests/HttpsTestServer.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/TestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Every key exists twice in the Updates section: as written for the program, and with "VT"
// appended for the add-on. SetUp clears all ten settings, and the failure tests go through the
// list to show that nothing was stored. A key added to the update check belongs here too.
const char* const kKeys[] = {"NewestKnownVersion", "NewestKnownSize", "InstallPath", "ReadMe", "AlertedVersion"};
// Has no leading slash because the UpdateURL set in SetUp already ends in one.
const char* const kAnswerPath = "process/updatechecker.asp";

// RecordAlert and ReadAddOnVersion are free functions without access to the fixture, so what they
// record and return is kept at file level. SetUp clears both variables before each test.
std::vector<std::pair<std::string, bool>> alerts;
std::string addOnVersion;

// Takes the place of the alert mail. The flag tells a program alert (false) from an add-on alert
// (true).
void RecordAlert(const std::string& version, CSmtpDB&, bool addOn) { alerts.emplace_back(version, addOn); }
// An empty addOnVersion means the version cannot be read, and the check then leaves the add-on
// out. That is the state each test starts in.
bool ReadAddOnVersion(std::string& version) {
    version = addOnVersion;
    return !addOnVersion.empty();
}

// A complete, valid answer. Tests that need a bad one pass a broken size, append to it or write
// their own text.
std::string Answer(const std::string& version, const std::string& size = "1234") {
    return "[WiseUpdate]\nVersion=" + version + "\nSize=" + size +
           "\nInstall=https://updates.example.test/setup.exe\nReadMe=https://updates.example.test/readme.html\n";
}

// Fixture that runs the real check against one HTTPS server shared by the whole suite. Files
// placed on the server and rows in the database outlive a test, so SetUp resets the settings, the
// redirect and the log. Each test puts up the answer it needs.
class UpdateCheckTest : public dbtest::SharedDatabaseTest {
protected:
    static void SetUpTestSuite() {
        SharedDatabaseTest::SetUpTestSuite();
        web_ = new qmtest::TempDir("qmupdate");
        server_ = new qmtest::HttpsServer(web_->Path());
    }
    static void TearDownTestSuite() {
        // The server serves files from the folder, so it goes first.
        delete server_;
        delete web_;
        SharedDatabaseTest::TearDownTestSuite();
    }
    void SetUp() override {
        SharedDatabaseTest::SetUp();
        qmtest::UseProjectLanguageTexts();
        // The check's temporary files go to a folder of their own, so a test can show that none is
        // left by finding it empty.
        temp_ = web_->Path() / "Temp";
        fs::create_directories(temp_);
        qm::SetTempFolder(temp_.string());
        qm::ConfigFile().SetString("UpdateURL", server_->Url("/"));
        // The server's certificate is accepted only through this CA file. Pointing the setting
        // elsewhere makes the transfer fail, which one of the cases below relies on.
        qm::ConfigFile().SetString("UpdateCAFile", server_->CaFile());
        peers_.alert = &RecordAlert;
        peers_.addOnVersion = &ReadAddOnVersion;
        alerts.clear();
        addOnVersion.clear();
        CGlobalSettingsMap& updates = GlobalSettings("Updates");
        // The database is shared, so values stored by an earlier test are still there. They are
        // overwritten with empty strings and saved, which resets the map in memory and the stored
        // rows together. A leftover AlertedVersion of 9.1 would suppress the alert that the first
        // test expects.
        updates.Load(&Db(), "Updates");
        for (const char* key : kKeys)
            for (const char* suffix : {"", "VT"}) updates.SetString(std::string(key) + suffix, "");
        ASSERT_TRUE(updates.Save(&Db()));
        // The ".location" file makes the server redirect requests for the answer. Left behind, it
        // would spoil the next test's download.
        server_->Remove(std::string(kAnswerPath) + ".location");
        TakeLog();
    }
    void TearDown() override {
        qm::ConfigFile().Remove("UpdateURL");
        qm::ConfigFile().Remove("UpdateCAFile");
        qmtest::ForgetProjectLanguageTexts();
    }
    // The System log lines written since the last call.
    static std::string TakeLog() {
        std::string log;
        LogQueueEntry entry;
        // Pop removes entries of every type, so lines that are not System lines are discarded here
        // and cannot be read later.
        while (CLogQueue::Instance().Pop(entry))
            if (entry.logType == LogSystem) log += entry.text;
        return log;
    }
    // The section as the database holds it.
    std::string Stored(const std::string& key) {
        // Loads into a separate map, so a value that was set in memory but not saved does not
        // count as stored.
        CGlobalSettingsMap fresh;
        fresh.Load(&Db(), "Updates");
        return fresh.GetString(key);
    }
    // The record grows over the whole suite. To show that no request was made, compare its size
    // before and after.
    std::string Requests() const { return server_->Requests(); }

    static inline qmtest::TempDir* web_ = nullptr;
    static inline qmtest::HttpsServer* server_ = nullptr;
    fs::path temp_;
    UpdateCheckPeers peers_;
};

TEST_F(UpdateCheckTest, NewerVersionIsStoredAndAlertedOnce) {
    // The server gives the same file whatever the query says, so this one answer serves both the
    // program and the add-on check.
    server_->Put(kAnswerPath, Answer("9.1"));
    EXPECT_TRUE(CheckForUpdates(Db(), peers_));
    std::string log = TakeLog();
    EXPECT_NE(log.find("Checking for a new version of Quillmere"), std::string::npos) << log;
    EXPECT_NE(log.find("A new version of Quillmere is available: 9.1"), std::string::npos) << log;
    // Without a readable add-on version there is no add-on check.
    EXPECT_NE(log.find("Unable to read the installed version of the Vantor add-on"), std::string::npos) << log;
    EXPECT_EQ(Stored("NewestKnownVersion"), "9.1");
    EXPECT_EQ(Stored("NewestKnownSize"), "1234");
    EXPECT_EQ(Stored("InstallPath"), "https://updates.example.test/setup.exe");
    EXPECT_EQ(Stored("ReadMe"), "https://updates.example.test/readme.html");
    EXPECT_EQ(Stored("AlertedVersion"), "9.1");
    EXPECT_EQ(Stored("NewestKnownVersionVT"), "");
    EXPECT_EQ(alerts, (std::vector<std::pair<std::string, bool>>{{"9.1", false}}));
    EXPECT_NE(Requests().find("product_id=Quillmere"), std::string::npos);
    EXPECT_NE(Requests().find(std::string("Version=") + kProgramVersion), std::string::npos);

    // The same version again: still newer, but the administrators know.
    EXPECT_TRUE(CheckForUpdates(Db(), peers_));
    // The result is still true, since 9.1 remains newer than the program. The stored
    // AlertedVersion is already 9.1, so no second alert goes out.
    EXPECT_EQ(alerts.size(), 1u);

    // The add-on, with its own keys.
    addOnVersion = "2.0";
    EXPECT_TRUE(CheckForUpdates(Db(), peers_));
    EXPECT_NE(TakeLog().find("A new version of the Vantor add-on is available: 9.1"), std::string::npos);
    EXPECT_EQ(Stored("NewestKnownVersionVT"), "9.1");
    EXPECT_EQ(Stored("InstallPathVT"), "https://updates.example.test/setup.exe");
    EXPECT_EQ(Stored("AlertedVersionVT"), "9.1");
    // The add-on at 2.0 is also offered 9.1 and gets its own alert. The program's is not repeated,
    // because each product keeps its own AlertedVersion.
    EXPECT_EQ(alerts, (std::vector<std::pair<std::string, bool>>{{"9.1", false}, {"9.1", true}}));
    EXPECT_NE(Requests().find("product_id=Vantor"), std::string::npos);
    EXPECT_NE(Requests().find("Version=2.0"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(temp_));
}

TEST_F(UpdateCheckTest, EqualOrOlderVersionStoresNothing) {
    // The add-on is set to 9.1 so that both offered versions are equal or older for it as well.
    // This holds only while kProgramVersion lies above 0.9 and not above 9.1; raising it further
    // means raising the 9.1 used in these tests.
    addOnVersion = "9.1";
    for (const std::string& version : {std::string(kProgramVersion), std::string("0.9")}) {
        server_->Put(kAnswerPath, Answer(version));
        EXPECT_FALSE(CheckForUpdates(Db(), peers_)) << version;
        const std::string log = TakeLog();
        EXPECT_NE(log.find("Quillmere is up to date"), std::string::npos) << log;
        EXPECT_NE(log.find("the Vantor add-on is up to date"), std::string::npos) << log;
        for (const char* key : kKeys) {
            EXPECT_EQ(Stored(key), "") << key;
            EXPECT_EQ(Stored(std::string(key) + "VT"), "") << key;
        }
        EXPECT_TRUE(alerts.empty());
    }
}

TEST_F(UpdateCheckTest, BadAnswersAndFailedTransfersChangeNothing) {
    // Accepts through its backlog and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one. getsockname then
    // reads it back for the URL.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string silentUrl = "https://localhost:" + std::to_string(ntohs(address.sin_port)) + "/";
    // Keeps the case with the silent server to about a second. The limit applies to every case in
    // this test.
    peers_.downloadTimeoutSeconds = 1;

    const std::string noAnswer = "No answer from the update server about Quillmere";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string logged;
    };
    // The order matters, because each case starts from what the one before left on the server and
    // in the configuration. The oversized answer is a valid 9.1 answer with 70 * 1024 = 71680
    // bytes added, beyond the limit of 65536, so only its length can be the reason for refusing
    // it.
    const Case cases[] = {
        {"no Size", [] { server_->Put(kAnswerPath, "[WiseUpdate]\nVersion=9.1\nInstall=x\n"); },
         "The update server's answer has no valid Size"},
        {"Size not a number", [] { server_->Put(kAnswerPath, Answer("9.1", "12ab")); },
         "The update server's answer has no valid Size"},
        {"no Version", [] { server_->Put(kAnswerPath, "[WiseUpdate]\nSize=1\nInstall=x\n"); },
         "The update server's answer has no valid Version"},
        {"larger than 64 KB", [] { server_->Put(kAnswerPath, Answer("9.1") + std::string(70 * 1024, '#')); }, noAnswer},
        {"404", [] { server_->Remove(kAnswerPath); }, noAnswer},
        {"redirect to another host",
         [] {
             // The answer is put back after the 404 case, and the redirect leads to the same file
             // under another host name. Following it would therefore find version 9.1 and fail the
             // test.
             server_->Put(kAnswerPath, Answer("9.1"));
             server_->Put(std::string(kAnswerPath) + ".location",
                          "https://127.0.0.1:" + std::to_string(server_->Port()) + "/" + kAnswerPath);
         },
         noAnswer},
        {"untrusted certificate",
         [] {
             // With the redirect gone and the valid answer still in place, the certificate is the
             // only thing left to stop the transfer.
             server_->Remove(std::string(kAnswerPath) + ".location");
             qm::ConfigFile().SetString("UpdateCAFile", "/etc/ssl/certs/ca-certificates.crt");
         },
         noAnswer},
        {"server never answers", [&] { qm::ConfigFile().SetString("UpdateURL", silentUrl); }, noAnswer},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_FALSE(CheckForUpdates(Db(), peers_)) << c.what;
        const std::string log = TakeLog();
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
        EXPECT_EQ(log.find("is available"), std::string::npos) << c.what;
        for (const char* key : kKeys) EXPECT_EQ(Stored(key), "") << c.what << ": " << key;
        // The map in memory must be unchanged too, not only the database: a value set there could
        // be written by a later Save.
        EXPECT_EQ(GlobalSettings("Updates").GetString("NewestKnownVersion"), "") << c.what;
        EXPECT_TRUE(alerts.empty()) << c.what;
        EXPECT_TRUE(fs::is_empty(temp_)) << c.what;
    }
    ::close(silent);
}

TEST_F(UpdateCheckTest, NoUsableUpdateUrlMeansNoRequest) {
    // A newer version is on offer, so an empty NewestKnownVersion afterwards shows that the check
    // never got as far as asking.
    server_->Put(kAnswerPath, Answer("9.1"));
    const struct {
        std::string url;
        // The http address uses the server's real port, so the refusal comes from the scheme and
        // not from a failed connection.
        std::string logged;
    } cases[] = {
        {"", "No update check: UpdateURL is not set in the configuration file"},
        {"http://localhost:" + std::to_string(server_->Port()) + "/", "is not an https address"},
    };
    for (const auto& c : cases) {
        const size_t before = Requests().size();
        // An empty url stands for a setting that is absent, not for one that holds an empty
        // string.
        if (c.url.empty())
            qm::ConfigFile().Remove("UpdateURL");
        else
            qm::ConfigFile().SetString("UpdateURL", c.url);
        EXPECT_FALSE(CheckForUpdates(Db(), peers_));
        const std::string log = TakeLog();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_EQ(log.find("Checking for a new version"), std::string::npos) << log;
        EXPECT_EQ(Requests().size(), before) << Requests();
        EXPECT_EQ(Stored("NewestKnownVersion"), "");
    }
}

TEST(CompareVersions, ComparesNumbersPartByPartThenTheLetterSuffix) {
    // The result is -1 when the candidate is newer, 1 when it is older and 0 when they are equal.
    // Parts compare as numbers: 3.2 beats 3.1.10 because 2 is greater than 1, and 10 beats 9.
    // Missing parts count as zero, so 1.0 equals 1.0.0. A letter suffix ranks below none, so 3.1.4
    // is newer than 3.1.4a. The twenty-digit part does not fit in 64 bits and must still rank
    // above 1.
    const struct {
        const char* candidate;
        const char* current;
        int expected;
    } cases[] = {
        {"3.2", "3.1.10", -1},   {"3.1.10", "3.2", 1},
        {"3.1.5", "3.1.4", -1},  {"3.1.4", "3.1.5", 1},
        {"3.1.4", "3.1.4a", -1}, {"3.1.4a", "3.1.4", 1},
        {"3.1.4", "3.1.4", 0},   {"1.0", "1.0.0", 0},
        {"1.0.0", "1.0", 0},     {"", "", 0},
        {"1.0", "", -1},         {"", "1.0", 1},
        {"10", "9", -1},         {"1.0.99999999999999999999", "1.0.1", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareVersions(c.candidate, c.current), c.expected) << c.candidate << " / " << c.current;
}

TEST_F(UpdateCheckTest, InstallRequestOnlyPointsToThePackageTools) {
    // An installer on offer: it would leave a marker if anything ran it.
    const fs::path marker = web_->Path() / "installer-ran";
    server_->Put("installer.sh", "#!/bin/sh\ntouch " + marker.string() + "\n");
    // Sets up the state that a successful check leaves behind, with a package address that could
    // really be downloaded from the test server.
    CGlobalSettingsMap& updates = GlobalSettings("Updates");
    updates.SetString("NewestKnownVersion", "9.1");
    updates.SetString("NewestKnownSize", "40");
    updates.SetString("InstallPath", server_->Url("/installer.sh"));
    updates.SetString("ReadMe", "https://updates.example.test/readme.html");
    ASSERT_TRUE(updates.Save(&Db()));

    CUpdateCheckThread& thread = CUpdateCheckThread::Instance();
    qm::Event entered{qm::EventReset::Manual, false}, release{qm::EventReset::Manual, false};
    // Holds the pass open until release is set, so IsBusy and the second request are certain to
    // meet a running pass instead of racing with it.
    thread.SetPassHookForTest([&] {
        entered.Set();
        release.Wait(qm::kInfinite);
    });
    const size_t before = Requests().size();
    thread.StartInstall();
    ASSERT_TRUE(entered.Wait(30000));
    // A second request while the first runs changes nothing.
    EXPECT_TRUE(thread.IsBusy());
    // Asks for the add-on, so an accepted second request would show in the messages below, which
    // may name only Quillmere.
    thread.StartAddOnInstall();
    release.Set();
    ASSERT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 30000), 0u);
    // The hook refers to the two local events, so it must be gone before this test returns. The
    // thread has ended by now and can no longer be calling it.
    thread.SetPassHookForTest(nullptr);

    EXPECT_FALSE(thread.IsBusy());
    std::string messages;
    thread.GetMessages(messages);
    EXPECT_EQ(messages,
              "The new version of Quillmere (9.1) is installed with the system's package tools; read about it at "
              "https://updates.example.test/readme.html\r\n");
    // Starting at -1 shows that the call really writes both values. They come back as 0 because
    // nothing is downloaded.
    int expected = -1, received = -1;
    thread.GetDownloadProgress(expected, received);
    EXPECT_EQ(expected, 0);
    EXPECT_EQ(received, 0);
    EXPECT_EQ(Requests().size(), before) << Requests();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(updates.GetString("InstallPath"), server_->Url("/installer.sh"));
}

TEST_F(UpdateCheckTest, ProgressIsReadConsistentlyFromAnotherThread) {
    CUpdateCheckThread& thread = CUpdateCheckThread::Instance();
    std::atomic<bool> done{false};
    // Reads without pause while the passes below write. Each message it sees must be either empty
    // or finished, never a partly written text.
    std::thread reader([&] {
        std::string messages;
        int expected = 0, received = 0;
        while (!done.load()) {
            thread.GetMessages(messages);
            thread.GetDownloadProgress(expected, received);
            EXPECT_TRUE(messages.empty() || messages.find("package tools") != std::string::npos);
        }
    });
    // Passes 0, 2 and 4 ask for the program and 1 and 3 for the add-on. The program comes last,
    // which is why the final message must name Quillmere.
    for (int pass = 0; pass < 5; ++pass) {
        if (pass % 2)
            thread.StartAddOnInstall();
        else
            thread.StartInstall();
        // Each pass has to end before the next request, since a request made during a running pass
        // is ignored.
        ASSERT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 30000), 0u);
    }
    done = true;
    // The reader uses local variables of this test by reference, so it is joined before they go
    // out of scope.
    reader.join();
    std::string messages;
    thread.GetMessages(messages);
    EXPECT_NE(messages.find("The new version of Quillmere"), std::string::npos) << messages;
}

} // namespace
