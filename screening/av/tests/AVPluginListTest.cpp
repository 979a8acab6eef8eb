// The plug-in list over the fake plug-ins: which files load, how the scan
// results of several plug-ins combine, and the update progress texts.
#include "foundation/log/SessionLog.h"
#include "screening/av/tests/AVPluginFolder.h"

#include <atomic>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// The file name ties a plug-in to its switch in AVPluginSettings: enableClamAV governs this one
// and enableKlav the next, whatever library lies behind the name. Here both names are given to
// copies of the same fake library.
constexpr const char* kClam = "QMAV_ClamAVPlugin.so";
constexpr const char* kKlav = "QMAV_KlavPlugin.so";

// Tests go through the single CAVPluginList::Instance(), so a list loaded for one case stays in
// place until the next load. Tests that loop over cases therefore call Reload, which replaces the
// earlier list.
class AVPluginListTest : public qmtest::AVPluginFolder {
protected:
    // A fake plug-in in its own folder answering `code` and `name`.
    std::string Fake(const std::string& folder, const std::string& fileName, const std::string& answers) {
        // The answers go into the plug-in's own folder, so two copies of one library can answer
        // differently. The first line is the scan code, the second the virus name, and what
        // follows is update progress text: "1\nWorm.A\n" reports code 1 with Worm.A. The word
        // init-fails in the first line makes the start fail instead.
        std::string path = Install(QM_FAKE_AVPLUGIN, folder, fileName);
        WriteFile(Folder(folder) + "/answers.txt", answers);
        return path;
    }
    // A missing scans.txt means the plug-in was not called. The file outlives a reload, so a test
    // that loops must remove the folder before the next case.
    bool WasAsked(const std::string& folder) { return std::ifstream(Folder(folder) + "/scans.txt").good(); }

    // Returns the list's combined code; the virus name comes back through `name` and the session's
    // log lines through `log`.
    int Scan(std::string& name, CSessionLog& log) {
        std::string message = root_ + "/message.eml";
        WriteFile(message, "Subject: test\r\n\r\nbody\r\n");
        return CAVPluginList::Instance().ScanFile(name, log, message);
    }
};

TEST_F(AVPluginListTest, ScanResultsCombineInLoadOrder) {
    struct Case {
        std::string first, second;
        int result;
        std::string name;
        bool secondAsked;
    };
    // Only code 1 ends the scan early. With 2 first, the second plug-in is still asked but its 0
    // does not replace the 2 or the name Odd.B. An 8 does not stick that way: 8 then 0 gives 0,
    // while 0 then 8 gives 8.
    const Case cases[] = {
        {"1\nWorm.A\n", "0\n\n", 1, "Worm.A", false}, // infected stops
        {"2\nOdd.B\n", "0\n\n", 2, "Odd.B", true},    // suspicious sticks over a later clean
        {"0\n\n", "2\nOdd.C\n", 2, "Odd.C", true},
        {"8\n\n", "0\n\n", 0, "", true}, // the last plug-in's code otherwise
        {"0\n\n", "8\n\n", 8, "", true},
        {"0\n\n", "42\n\n", 42, "", true}, // unknown codes pass through unlogged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first + "|" + c.second);
        // Also removes scans.txt of the previous case, which would otherwise make WasAsked("b")
        // true without a scan.
        std::filesystem::remove_all(root_ + "/Plugins");
        Fake("a", kClam, c.first);
        Fake("b", kKlav, c.second);
        ASSERT_TRUE(CAVPluginList::Instance().Reload(AVPluginSettings{}));
        // With one plug-in missing, the remaining one's code could still match the expected
        // result, so the case stops here.
        ASSERT_EQ(CAVPluginList::Instance().Count(), 2u) << LogText();
        std::string name;
        CSessionLog log;
        EXPECT_EQ(Scan(name, log), c.result);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(WasAsked("b"), c.secondAsked);
        // The first plug-in is asked in every case. The fake's name ends in its folder, which
        // gives "Fake a".
        EXPECT_NE(log.GetText().find("Scanning with the antivirus plug-in Fake a"), std::string::npos);
        if (c.result == 1) EXPECT_NE(log.GetText().find("Virus found: Worm.A"), std::string::npos);
    }
}

// Scans running while the list reloads wait for the writer: each is answered
// by the plug-in before or after the reload, never by an empty list (4).
TEST_F(AVPluginListTest, ScansDuringReloadsAreAlwaysAnswered) {
    Fake("a", kClam, "0\n\n");
    ASSERT_TRUE(CAVPluginList::Instance().Reload(AVPluginSettings{}));
    std::string message = root_ + "/message.eml";
    WriteFile(message, "Subject: test\r\n\r\nbody\r\n");
    constexpr int kScanners = 4;
    std::atomic<bool> stop{false};
    // Holds the reloads back until each of the four scanners has finished one scan, so that they
    // overlap with running scans rather than with thread start-up.
    std::latch scanning(kScanners);
    std::mutex resultsLock;
    std::set<int> results;
    std::vector<std::thread> scanners;
    for (int i = 0; i < kScanners; ++i)
        scanners.emplace_back([&] {
            // A thread may count the latch down once only; further calls would take it below zero,
            // which std::latch does not allow.
            bool first = true;
            while (!stop.load()) {
                std::string name;
                CSessionLog log;
                const int result = CAVPluginList::Instance().ScanFile(name, log, message);
                {
                    // Covers the insert alone. Holding it across ScanFile would run the scans one
                    // at a time and take away the overlap under test.
                    std::lock_guard<std::mutex> hold(resultsLock);
                    results.insert(result);
                }
                if (first) scanning.count_down();
                first = false;
            }
        });
    scanning.wait();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(CAVPluginList::Instance().Reload(AVPluginSettings{}));
    stop.store(true);
    // After the joins no thread writes to `results`, so it can be read below without the lock.
    for (std::thread& scanner : scanners) scanner.join();
    // A set keeps each distinct code once, so one answer of 4 among many zeros would leave {0, 4}
    // and fail.
    EXPECT_EQ(results, std::set<int>{0});
}

TEST_F(AVPluginListTest, NoPluginAnswersFourAndLogsIt) {
    // Called for its effect: the plug-in root exists but holds no library. Loading then succeeds
    // with nothing loaded, whereas a missing root makes LoadPlugins answer false.
    Folder("empty");
    EXPECT_TRUE(CAVPluginList::Instance().LoadPlugins(AVPluginSettings{}, true));
    std::string name;
    CSessionLog log;
    EXPECT_EQ(Scan(name, log), 4);
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].first, 4);
    EXPECT_NE(log.GetText().find("no antivirus plug-in is loaded"), std::string::npos);
}

TEST_F(AVPluginListTest, NoPluginsFolderAnswersFalse) {
    EXPECT_FALSE(CAVPluginList::Instance().LoadPlugins(AVPluginSettings{}, true));
}

// Six candidates fall into three groups: clam and copy load, partial and broken are tried and
// logged as failures, .hidden and other are passed over without a log line.
TEST_F(AVPluginListTest, WhichFilesLoad) {
    Fake("clam", kClam, "0\n");
    Fake("copy", "qmav_clamavplugin.so", "0\n"); // a second copy, name case ignored
    Install(QM_FAKE_AVPLUGIN_PARTIAL, "partial", kKlav);
    Fake(".hidden", kClam, "0\n");
    Fake("other", "QMAV_OtherPlugin.so", "0\n");
    Fake("broken", kKlav, "init-fails\n");
    // Plug-ins that fail to load do not turn the answer to false.
    ASSERT_TRUE(CAVPluginList::Instance().LoadPlugins(AVPluginSettings{}, true));
    EXPECT_EQ(CAVPluginList::Instance().Count(), 2u) << LogText();
    EXPECT_TRUE(Logged("Antivirus plug-in loaded: Fake clam"));
    EXPECT_TRUE(Logged("Antivirus plug-in loaded: Fake copy"));
    EXPECT_NE(LogText().find("Unable to load the antivirus plug-in QMAV_KlavPlugin.so"), std::string::npos);
    EXPECT_EQ(LogText().find("QMAV_OtherPlugin.so"), std::string::npos);
    EXPECT_EQ(LogText().find("hidden"), std::string::npos);
    int refused = 0;
    // rfind with position 0 matches at the start of the line only, and the comparison adds 1 or 0.
    // The prefix is counted because both failing libraries carry the same file name and so log the
    // same name.
    for (const auto& line : log_) refused += line.second.rfind("Unable to load", 0) == 0;
    EXPECT_EQ(refused, 2); // the partial library and the one whose start fails
}

TEST_F(AVPluginListTest, EnableSwitchesSkipWithText1084) {
    Fake("clam", kClam, "0\n");
    Fake("klav", kKlav, "0\n");
    AVPluginSettings settings;
    settings.enableClamAV = false;
    ASSERT_TRUE(CAVPluginList::Instance().LoadPlugins(settings, true));
    EXPECT_EQ(CAVPluginList::Instance().Count(), 1u);
    EXPECT_TRUE(Logged("Antivirus plug-in QMAV_ClamAVPlugin.so is switched off"));
    // Back to the defaults, which switches ClamAV on again. The count of 1 below is then the other
    // plug-in than before.
    settings = {};
    settings.enableKlav = false;
    ASSERT_TRUE(CAVPluginList::Instance().Reload(settings));
    EXPECT_EQ(CAVPluginList::Instance().Count(), 1u);
    EXPECT_TRUE(Logged("Antivirus plug-in QMAV_KlavPlugin.so is switched off"));
    EXPECT_TRUE(Logged("Reloading the antivirus plug-ins"));
}

TEST_F(AVPluginListTest, PluginsWritableByOthersAreRefused) {
    struct Case {
        const char* what;
        std::string path;
        mode_t mode;
    };
    // One plug-in serves all cases, each of which changes the mode of a single path, so a refusal
    // can be traced to that path.
    std::string plugin = Fake("clam", kClam, "0\n");
    // 0775 adds write permission for the group alone and 0757 for others alone, so either bit must
    // be enough for a refusal. The last case shows that the root above the plug-in's folder is
    // checked too.
    const Case cases[] = {
        {"folder writable by others", Folder("clam"), 0777},
        {"folder writable by group", Folder("clam"), 0775},
        {"file writable by others", plugin, 0757},
        {"plug-in root writable by others", root_ + "/Plugins", 0777},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        // Without this, the message of the previous case would satisfy the log check below.
        log_.clear();
        // A refused plug-in is left out of the list, but the reload itself still succeeds.
        ASSERT_TRUE(CAVPluginList::Instance().Reload(AVPluginSettings{}));
        EXPECT_EQ(CAVPluginList::Instance().Count(), 0u);
        EXPECT_NE(LogText().find("Unable to load the antivirus plug-in QMAV_ClamAVPlugin.so"), std::string::npos);
        // Puts the normal mode back so that the next case differs in its own path only.
        chmod(c.path.c_str(), 0755);
    }
    // The same plug-in loads once the modes are restored, which shows that the modes caused the
    // refusals.
    ASSERT_TRUE(CAVPluginList::Instance().Reload(AVPluginSettings{}));
    EXPECT_EQ(CAVPluginList::Instance().Count(), 1u);
}

TEST_F(AVPluginListTest, InstalledEnginesAreTheFilesALoadWouldFind) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // folder, file name
        bool klav, clamAV;
    };
    const std::vector<Case> cases = {
        {"no plug-in folder", {}, false, false},
        {"ClamAV only", {{"ClamAV", kClam}}, false, true},
        {"both, the name's case ignored", {{"ClamAV", kClam}, {"Klav", "qmav_klavplugin.so"}}, true, true},
        {"a hidden folder and another plug-in count for nothing",
         {{".old", kKlav}, {"Other", "QMAV_OtherPlugin.so"}, {"ClamAV", kClam}},
         false,
         true},
        {"a file beside the folders is no plug-in", {{"", kKlav}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_ + "/Plugins");
        for (const auto& [folder, fileName] : c.files) {
            // An empty folder name puts the file directly into the plug-in root, where a load does
            // not look for libraries.
            const std::string at = folder.empty() ? root_ + "/Plugins" : Folder(folder);
            std::filesystem::create_directories(at);
            // Plain text is enough because InstalledEngines goes by folder and file names and does
            // not open the file as a library.
            WriteFile(at + "/" + fileName, "not loaded");
        }
        const AVInstalledEngines engines = CAVPluginList::InstalledEngines();
        EXPECT_EQ(engines.klav, c.klav);
        EXPECT_EQ(engines.clamAV, c.clamAV);
    }
    EXPECT_EQ(CAVPluginList::Instance().Count(), 0u) << "nothing is loaded";
}

TEST_F(AVPluginListTest, ProgressTextsAreLoggedAsData) {
    // The percent signs would be read as conversions if the text were used as a format string. The
    // stamp in brackets and the trailing blanks are expected to be gone from the logged line.
    Fake("klav", kKlav, "0\n\n[14.12.2026 05:00:01] Updating %s bases %n  \n");
    Fake("clam", kClam, "0\n\n  Reloaded %s  \n");
    ASSERT_TRUE(CAVPluginList::Instance().LoadPlugins(AVPluginSettings{}, true));
    CAVPluginList::Instance().UpdateAll();
    // Each plug-in's progress goes to its own log, so the check names the log as well as the text.
    EXPECT_TRUE(Logged("Updating %s bases %n", LogKasperskyAVUpdate)) << LogText();
    EXPECT_TRUE(Logged("Reloaded %s", LogClamAVUpdate)) << LogText();
}

TEST(AVPluginProgressText, KlavStampIsCut) {
    struct Case {
        const char* in;
        const char* out;
    };
    // The text is cut after the first closing bracket, whether or not an opening one precedes it:
    // "a]b]c" leaves "b]c". Without a bracket nothing is cut, and a stamp followed by blanks
    // leaves an empty text.
    const Case cases[] = {
        {"[05:00:01] Done", "Done"}, {"No stamp", "No stamp"}, {"a]b]c", "b]c"}, {"[stamp only]  ", ""}, {"", ""}};
    for (const Case& c : cases) EXPECT_EQ(CAVPluginList::KlavProgressText(c.in), c.out) << c.in;
    // ClamAV texts are trimmed at both ends, but a bracketed start stays.
    EXPECT_EQ(CAVPluginList::ClamAVProgressText(" [x] y \r\n"), "[x] y");
}

TEST_F(AVPluginListTest, AddOnVersionComesFromTheLoadedAddOnPlugin) {
    struct Case {
        const char* name;
        bool withAddOn;
        bool enableKlav;
        const char* version; // empty: none
    };
    // The version is reported when the Klav plug-in is loaded, not merely installed: switching it
    // off in the settings is enough to lose it, even with the file in place.
    const Case cases[] = {
        {"add-on loaded", true, true, "1.0"},
        {"add-on disabled", true, false, ""},
        {"only another plug-in", false, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root_ + "/Plugins");
        Fake("clam", kClam, "0\n");
        if (c.withAddOn) Fake("Klav", kKlav, "0\n");
        AVPluginSettings settings;
        settings.enableKlav = c.enableKlav;
        ASSERT_TRUE(CAVPluginList::Instance().Reload(settings)) << LogText();
        // A leftover value shows that AddOnVersion empties the string when it answers false.
        std::string version = "stale";
        // True when the expected version is not empty, so one field gives both the answer and the
        // text.
        EXPECT_EQ(CAVPluginList::Instance().AddOnVersion(version), *c.version != '\0');
        EXPECT_EQ(version, c.version);
    }
}

} // namespace
