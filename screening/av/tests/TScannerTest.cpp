// The outbreak scanner over the fake classifier library.
#include "foundation/config/EngineServices.h"
#include "screening/av/TScanner.h"
#include "testsupport/TempInstallRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

namespace {

// The last argument of BuildInitText selects the masked form, meant for the log; the form with
// false carries the real password.
TEST(TScannerInitText, FollowsTheSettings) {
    struct Case {
        const char* what;
        CTScanConfig config;
        std::string tail; // after "ServerAddress=s%d;TempDir=/t/"
    };
    // Starts from the defaults and applies one change, so each case shows the effect of that
    // change alone. The address keeps a literal %d, which must come out unchanged and not be
    // filled in.
    auto with = [](auto change) {
        CTScanConfig config;
        config.serverAddress = "s%d";
        change(config);
        return config;
    };
    // Fills in every proxy field used here. The user domain is set too, yet the expected text
    // below has no entry for it.
    auto proxy = [](CTScanConfig& c) {
        c.proxyAccess = 1;
        c.proxyServerAddress = "proxy.example";
        c.proxyPort = "8080";
        c.proxyUserName = "op";
        c.proxyPassword = "secret";
        c.proxyAuth = "basic";
        c.proxyUserDomain = "CORP";
    };
    // Any non-zero manualCaching, such as 7, is written as 1, and cache sizes of 0 are left out.
    // The proxy entries need both proxyAccess and an address: a port alone or a full set with
    // access off adds nothing.
    const Case cases[] = {
        {"defaults", with([](CTScanConfig&) {}), ""},
        {"manual caching", with([](CTScanConfig& c) { c.manualCaching = 7; }), ";ManualCaching=1"},
        {"cache sizes 0 left out", with([](CTScanConfig& c) { c.vodCacheMaxEntries = 0; }), ""},
        {"cache sizes", with([](CTScanConfig& c) { c.vodCacheMaxEntries = 5, c.classCacheMaxEntries = 1; }),
         ";VODCacheMaxEntries=5;ClassCacheMaxEntries=1"},
        {"proxy on without address", with([](CTScanConfig& c) { c.proxyAccess = 1, c.proxyPort = "80"; }), ""},
        {"proxy off", with([&](CTScanConfig& c) { proxy(c), c.proxyAccess = 0; }), ""},
        {"proxy", with(proxy),
         ";ProxyAccess=1;ProxyServerAddress=proxy.example;ProxyPort=8080;ProxyUserName=op;ProxyPassword=secret;"
         "ProxyAuth=basic"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CTScanner::BuildInitText(c.config, "/t/", false), "ServerAddress=s%d;TempDir=/t/" + c.tail) << c.what;
    EXPECT_EQ(CTScanner::BuildInitText(with(proxy), "/t/", true).find("secret"), std::string::npos);
    EXPECT_NE(CTScanner::BuildInitText(with(proxy), "/t/", true).find(";ProxyPassword=********;"), std::string::npos);
}

class TScannerTest : public testing::Test {
protected:
    void SetUp() override {
        installRoot_ = std::make_unique<qmtest::TempInstallRoot>("qm-tscanner");
        root_ = installRoot_->Path();
        std::filesystem::create_directories(root_ + "/App");
        // Set explicitly because the umask could otherwise leave other modes, and Init refuses a
        // library whose folder others can write to.
        chmod((root_ + "/App").c_str(), 0755);
        std::filesystem::copy_file(QM_FAKE_CLASSIFIER, root_ + "/App/classifier.so");
        chmod((root_ + "/App/classifier.so").c_str(), 0755);
        // A relative path, resolved against the install root.
        config_.classifierLibrary = "App/classifier.so";
        // Proxy access and an address are needed for the password to enter the init text at all,
        // which the masking test relies on.
        config_.proxyAccess = 1;
        config_.proxyServerAddress = "proxy.example";
        config_.proxyPassword = "secret";
        // The scanner is a single instance that outlives the fixture, and the sink captures
        // `this`, so TearDown has to take it out again.
        CTScanner::Instance().SetLogSink([this](const std::string& text) { log_ += text + "\n"; });
    }
    void TearDown() override {
        // Stops the scanner while the sink still exists, since stopping logs a line, and before
        // the folder holding its library is removed.
        CTScanner::Instance().Shutdown();
        CTScanner::Instance().SetLogSink(nullptr);
        installRoot_.reset();
    }
    // A non-zero `size` pads or cuts the body to that length: "spam" with 1000 becomes 4 letters
    // and 996 times x. The running number gives each message its own file, so several can exist in
    // one test.
    CTScanMessage Message(const std::string& body, size_t size = 0) {
        std::string path = root_ + "/m" + std::to_string(++messages_) + ".eml";
        std::string text = body;
        if (size) text.resize(size, 'x');
        std::ofstream(path) << text;
        CTScanMessage message;
        message.path = path;
        message.size = static_cast<uint32_t>(text.size());
        message.clientAddress = "192.0.2.7";
        message.sender = "a@example.org";
        message.recipients = {"b@example.org", "c@example.org"};
        return message;
    }

    std::unique_ptr<qmtest::TempInstallRoot> installRoot_;
    std::string root_, log_;
    CTScanConfig config_;
    int messages_ = 0;
};

TEST_F(TScannerTest, InitWithoutLibraryStaysNotReadySilently) {
    // Neither a configuration without a library nor one naming an absent file writes to the log,
    // so an installation without the classifier stays quiet.
    CTScanConfig none;
    EXPECT_FALSE(CTScanner::Instance().Init(none));
    none.classifierLibrary = "App/missing.so";
    EXPECT_FALSE(CTScanner::Instance().Init(none));
    EXPECT_FALSE(CTScanner::Instance().IsReady());
    EXPECT_EQ(log_, "");
    CTScanResult result;
    EXPECT_FALSE(CTScanner::Instance().Classify(Message("spam"), result));
    // Without a running scanner Classify answers false and sets the error flag, so the caller can
    // tell this from a verdict.
    EXPECT_TRUE(result.error);
}

TEST_F(TScannerTest, InitLogsTheMaskedTextAndStarts) {
    ASSERT_TRUE(CTScanner::Instance().Init(config_));
    EXPECT_TRUE(CTScanner::Instance().IsReady());
    // Init creates this folder itself; the fixture does not.
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/CommTouch"));
    EXPECT_NE(log_.find(";ProxyPassword=********;"), std::string::npos) << log_;
    EXPECT_EQ(log_.find("secret"), std::string::npos);
    EXPECT_NE(log_.find("Outbreak protection started"), std::string::npos);
    // A repeated Init answers true and leaves the running scanner as it is.
    EXPECT_TRUE(CTScanner::Instance().Init(config_)); // already ready
    EXPECT_TRUE(CTScanner::Instance().Shutdown());
    EXPECT_NE(log_.find("Outbreak protection stopped"), std::string::npos);
    EXPECT_FALSE(CTScanner::Instance().IsReady());
}

namespace readiness {
int changes = 0;
// The hook is given as a plain function pointer here, so the count lives in a namespace variable
// rather than in the fixture.
void Count() { ++changes; }
} // namespace readiness

// Rule sets depend on whether the scanner runs: each real start and stop is
// told, a repeated start, a failed one or a stop of a stopped scanner is not.
TEST_F(TScannerTest, StartsAndStopsAreToldOnce) {
    // The counter outlasts a test, so a repeated run in the same process would otherwise start
    // from the old value.
    readiness::changes = 0;
    CTScanner::Instance().SetReadinessHook(&readiness::Count);
    CTScanConfig failing = config_;
    // The fake library refuses to start when it sees this address.
    failing.serverAddress = "FailStart%d";
    struct Step {
        const char* what;
        std::function<void()> run;
        int changes;
    };
    // `changes` is the running total after the step, not the change it makes: the first real start
    // brings it to 1, and the repeated one leaves it there.
    const Step steps[] = {
        {"failed start", [&] { CTScanner::Instance().Init(failing); }, 0},
        {"stop while stopped", [] { CTScanner::Instance().Shutdown(); }, 0},
        {"start", [this] { CTScanner::Instance().Init(config_); }, 1},
        {"start again", [this] { CTScanner::Instance().Init(config_); }, 1},
        {"stop", [] { CTScanner::Instance().Shutdown(); }, 2},
        {"stop again", [] { CTScanner::Instance().Shutdown(); }, 2},
    };
    for (const Step& step : steps) {
        step.run();
        EXPECT_EQ(readiness::changes, step.changes) << step.what;
    }
    // The instance keeps the hook beyond this test, so it is removed before others start and stop
    // the scanner.
    CTScanner::Instance().SetReadinessHook(nullptr);
}

TEST_F(TScannerTest, StartFailuresKeepTheError) {
    config_.serverAddress = "FailStart%d";
    EXPECT_FALSE(CTScanner::Instance().Init(config_));
    EXPECT_EQ(CTScanner::Instance().LastError(), "* CCommTouchScanner Error: start refused");
    // A refused start is kept in LastError and not logged.
    EXPECT_EQ(log_, "");
    config_.serverAddress = "s%d";
    chmod((root_ + "/App").c_str(), 0777); // anyone could swap the library
    EXPECT_FALSE(CTScanner::Instance().Init(config_));
    EXPECT_NE(CTScanner::Instance().LastError().find("not owned and writable by the administrator alone"),
              std::string::npos);
    chmod((root_ + "/App").c_str(), 0755);
    // Failed starts leave nothing behind that blocks a later one: the same instance starts once
    // the address and the folder mode are right.
    EXPECT_TRUE(CTScanner::Instance().Init(config_));
}

TEST_F(TScannerTest, Classifications) {
    // The limit is inclusive: 1000 bytes are classified, 1001 are not.
    config_.maxScanSize = 1000;
    ASSERT_TRUE(CTScanner::Instance().Init(config_));
    struct Case {
        const char* what;
        CTScanMessage message;
        bool classified;
        int spamClass, virusClass;
        bool flag, error;
        std::string lastError;
    };
    CTScanMessage noRecipients = Message("spam");
    noRecipients.recipients.clear();
    CTScanMessage noClient = Message("spam");
    noClient.clientAddress.clear();
    CTScanMessage empty = Message("spam");
    // The file still holds text, so it is the size field that counts as missing, not the file's
    // content.
    empty.size = 0;
    const std::string missing = "* Outbreak Protection: p_Message structure missing required parms";
    // Unclassified messages keep -1 in both classes, which differs from 0, the clean answer. A
    // message over the limit is not classified either, but its error flag stays false because it
    // was skipped and nothing failed.
    const Case cases[] = {
        {"spam", Message("spam"), true, 4, 0, false, false, ""},
        {"bulk", Message("bulk"), true, 3, 0, false, false, ""},
        {"suspect", Message("suspect flagged"), true, 2, 0, true, false, ""},
        {"virus", Message("virus"), true, 0, 1, false, false, ""},
        {"clean", Message("hello"), true, 0, 0, false, false, ""},
        {"classifier error", Message("error"), false, -1, -1, false, true,
         "* Outbreak Protection: classification service unreachable"},
        {"no recipients", noRecipients, false, -1, -1, false, true, missing},
        {"no client address", noClient, false, -1, -1, false, true, missing},
        {"size 0", empty, false, -1, -1, false, true, missing},
        {"1000 bytes", Message("spam", 1000), true, 4, 0, false, false, ""},
        {"1001 bytes", Message("spam", 1001), false, -1, -1, false, false,
         "* Outbreak Protection: Message larger than max scan size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTScanResult result;
        EXPECT_EQ(CTScanner::Instance().Classify(c.message, result), c.classified);
        EXPECT_EQ(result.spamClass, c.spamClass);
        EXPECT_EQ(result.virusClass, c.virusClass);
        EXPECT_EQ(result.flag, c.flag);
        EXPECT_EQ(result.error, c.error);
        // The reference ends in the client address that Message() set, which shows that the
        // address reached the library.
        if (c.classified) EXPECT_EQ(result.reference, "ref-2-192.0.2.7");
        // Cases without an expected text are not checked, so LastError is not claimed to be empty
        // after a success.
        if (!c.lastError.empty()) EXPECT_EQ(CTScanner::Instance().LastError(), c.lastError);
    }
}

TEST_F(TScannerTest, RestartsWhileThreadsClassify) {
    ASSERT_TRUE(CTScanner::Instance().Init(config_));
    const CTScanMessage message = Message("bulk");
    // The threads count in these instead of using EXPECT inside the loop; the totals are compared
    // after the joins.
    std::atomic<int> classified{0}, refused{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                CTScanResult result;
                // During a restart either outcome is fine, but it has to be consistent: a
                // classified message must be bulk, 3, and a refused one must carry the error flag.
                // The comma expression counts anything else in `wrong` and adds 0 to the sum.
                if (CTScanner::Instance().Classify(message, result))
                    classified += result.spamClass == 3 ? 1 : (++wrong, 0);
                else
                    refused += result.error ? 1 : (++wrong, 0);
            }
        });
    // Stops and starts the scanner while the threads are classifying, so a call can meet it in
    // either state.
    for (int i = 0; i < 20; ++i) {
        CTScanner::Instance().Shutdown();
        CTScanner::Instance().Init(config_);
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    // 8 threads with 200 calls each make 1600. An inconsistent result adds to neither sum, so it
    // would show here as well as in `wrong`.
    EXPECT_EQ(classified + refused, 1600);
}

} // namespace
