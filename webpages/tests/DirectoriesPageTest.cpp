// The working-folders page on a real database: folders checked and created
// before anything is saved, the Templates folder kept away from what it
// must not serve, the ClamAV configuration lines (read back by clamconf)
// and the reloads a moved folder sets off, with the fake plug-ins.
#include "services/XMLDataClass.h"
#include "webpages/tests/SettingsPageTestSupport.h"

#include "foundation/log/LogSettings.h"
#include "foundation/log/LogThread.h"
#include "screening/av/AVPlugin.h"
#include "testsupport/TestSupport.h"
#include "webpages/DirectoriesPage.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

using namespace settingstest;
namespace fs = std::filesystem;

// Has the shape LogSettingsSource wants for its lookup, so that ReadLogSettings can be pointed at
// the process-wide sections. The result says whether the name was found.
bool FromGlobalSections(std::string_view section, std::string_view name, std::string& value) {
    return GlobalSettings(section).Lookup(name, value);
}

// Every test gets a scratch folder, a fake ClamAV plug-in under the installation's Plugins folder
// and a log sink that collects the plug-in list's messages. The list and the log thread are
// process-wide, so whatever is set on them here has to be put back in TearDown.
class DirectoriesPageTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked for here before db_ and inst_ are used.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(GlobalSettings("Directories").Load(&db_, "Directories"));
        root_ = inst_->Root();
        work_ = std::make_unique<qmtest::TempDir>("qmfolders");
        const std::string plugin = root_ + "Plugins/clam";
        fs::create_directories(plugin);
        // The mode create_directories gives depends on the umask; chmod sets 0755 whatever the
        // umask is.
        chmod((root_ + "Plugins").c_str(), 0755);
        chmod(plugin.c_str(), 0755);
        fs::copy_file(QM_FAKE_AVPLUGIN, plugin + "/QMAV_ClamAVPlugin.so", fs::copy_options::overwrite_existing);
        chmod((plugin + "/QMAV_ClamAVPlugin.so").c_str(), 0755);
        std::ofstream(plugin + "/answers.txt") << "0\n\n\n";
        // The sink captures this fixture, so it must be taken out before the fixture goes. The
        // lock lets a message arrive on another thread while Reloads() walks the list.
        CAVPluginList::Instance().SetLogSink([this](const std::string& text, int) {
            std::lock_guard<std::mutex> hold(logLock_);
            log_.push_back(text);
        });
        services_.antivirus = &CAVPluginList::Instance();
        // The event belongs to the process; a signal left by an earlier test would otherwise look
        // like one from this test's save.
        GetLogThread()->ReloadEvent().Reset();
    }
    void TearDown() override {
        // Unloading comes first, while the sink and the members it writes to still exist; only
        // then is the sink removed.
        CAVPluginList::Instance().UnloadAll(true);
        CAVPluginList::Instance().SetLogSink(nullptr);
        GetLogThread()->ReloadEvent().Reset();
        SettingsPageTest::TearDown();
    }

    Outcome Save(const std::vector<Posted>& records, Caller caller = Caller::Global) {
        return Call(caller, "view=directories", PostBody(records, 0));
    }
    // Reads the row in the database rather than the process-wide section, so it shows what the
    // page really saved.
    std::string Stored(const char* name) {
        std::string value;
        ReadSetting(db_, 0, "Directories", name, value);
        return value;
    }
    // Counts the log lines that contain the English text 1384. Nothing empties log_ during a test,
    // so the number is a running total since SetUp and not the count for the last save.
    int Reloads() {
        std::lock_guard<std::mutex> hold(logLock_);
        int count = 0;
        for (const std::string& line : log_)
            if (line.find(CLanguageStrings::Instance().GetString("en", 1384)) != std::string::npos) ++count;
        return count;
    }
    // Only builds the path. The folder does not exist until a test or the page makes it, which is
    // what the checks with fs::exists rely on.
    std::string Work(const std::string& name) const { return work_->Str() + "/" + name; }
    // clamconf's reading of the configuration folder.
    static std::string ClamConf(const std::string& folder) {
        // Error output is merged in, so that a failing check prints what clamconf complained
        // about. If the pipe can't be opened the result is empty and the caller's searches fail.
        std::string out;
        FILE* pipe = popen(("clamconf -c '" + folder + "' 2>&1").c_str(), "r");
        if (!pipe) return out;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
        return out;
    }

    std::string root_;
    std::unique_ptr<qmtest::TempDir> work_;
    std::mutex logLock_;
    std::vector<std::string> log_;
};

TEST_F(DirectoriesPageTest, FoldersAreCheckedBeforeAnyIsSavedOrMade) {
    struct Case {
        const char* name;
        std::vector<Posted> posted; // the last one decides
        bool refused;
    };
    // Two levels are missing here, so the page has to make the parent as well as the folder
    // itself.
    const std::string made = Work("made/deep");
    // In the relative and root cases a good Backup folder is posted ahead of the bad one: a page
    // that checked and saved one folder at a time would leave b1, b2 or b3 behind. The detour
    // climbs past the top of the tree, where a further \"..\" stays at the root, so it must be
    // recognised as \"/\" although it is spelled differently.
    const Case cases[] = {
        {"relative", {{"Directories", "Backup", Work("b1")}, {"Directories", "Inbound", "Queues/In"}}, true},
        {"root", {{"Directories", "Backup", Work("b2")}, {"Directories", "Temp", "/"}}, true},
        {"root by a detour",
         {{"Directories", "Backup", Work("b3")}, {"Directories", "Temp", work_->Str() + "/../../../../../../.."}},
         true},
        {"empty", {{"Directories", "Archive", ""}}, true},
        {"missing folder", {{"Directories", "Backup", made}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingsRows before = ReadSettingsRows();
        const Outcome outcome = Save(c.posted);
        if (!c.refused) {
            EXPECT_TRUE(outcome.error.empty()) << outcome.error;
            EXPECT_TRUE(fs::is_directory(made));
            // The stored form ends in a slash even though the posted one did not: made/deep is
            // kept as made/deep/.
            EXPECT_EQ(Stored("Backup"), made + "/");
            continue;
        }
        EXPECT_EQ(outcome.refusedField, c.posted.back().name);
        EXPECT_NE(outcome.error.find(c.posted.back().value), std::string::npos) << outcome.error;
        EXPECT_EQ(ReadSettingsRows(), before);
        // The good folder posted before the bad one was not made either.
        for (const char* name : {"b1", "b2", "b3"}) EXPECT_FALSE(fs::exists(Work(name))) << name;
    }
}

TEST_F(DirectoriesPageTest, TemplatesMayNotServeTheInstallationItsConfigurationOrDatabase) {
    const std::string databaseFolder = fs::path(GetDatabasePath()).parent_path().string();
    const std::string ownConfig = Work("conf");
    // The configuration gets a folder of its own for this test, so that its refusal does not
    // depend on where the test installation keeps its file.
    fs::create_directories(ownConfig);
    // Copied before the call to setenv, which may overwrite the storage getenv points to.
    const std::string oldConfig = std::getenv("QUILLMERE_CONFIG");
    setenv("QUILLMERE_CONFIG", (ownConfig + "/quillmere.conf").c_str(), 1);
    struct Case {
        const char* name;
        std::string folder;
        bool refused;
    };
    // root_ ends in a slash, so the first parent_path only drops that slash and the second goes
    // up: /a/b/ gives /a/b, then /a.
    const Case cases[] = {
        {"installation root", root_, true},
        {"above the root", fs::path(root_).parent_path().parent_path().string(), true},
        {"configuration folder", ownConfig, true},
        {"database folder", databaseFolder, true},
        {"certificate folder", root_ + "Certificates", true},
        {"a folder of its own", root_ + "Templates/", false},
    };
    // Taken once for all cases, so the accepted case has to stay last: it may change the rows the
    // refused ones are compared with.
    const SettingsRows before = ReadSettingsRows();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Save({{"Directories", "Templates", c.folder}});
        if (c.refused) {
            EXPECT_EQ(outcome.refusedField, "Templates");
            EXPECT_EQ(ReadSettingsRows(), before);
        } else {
            EXPECT_TRUE(outcome.error.empty()) << outcome.error;
            EXPECT_EQ(Stored("Templates"), root_ + "Templates/");
        }
    }
    // The environment outlives the test. The checks above are EXPECTs, which carry on after a
    // failure, so this line is still reached.
    setenv("QUILLMERE_CONFIG", oldConfig.c_str(), 1);
}

TEST_F(DirectoriesPageTest, OtherSectionsAreNeitherCheckedNorMade) {
    const SettingsRows before = ReadSettingsRows();
    // Under \"Directories\" the relative Temp would be refused; under another section the post is
    // answered without an error and its records are ignored.
    EXPECT_TRUE(Save({{"Elsewhere", "LogFiles", Work("foreign")}, {"Elsewhere", "Temp", "relative"}}).error.empty());
    EXPECT_FALSE(fs::exists(Work("foreign")));
    EXPECT_EQ(ReadSettingsRows(), before);
}

TEST_F(DirectoriesPageTest, MovedFoldersRewriteTheClamAVLinesAndReload) {
    const std::string logs = Work("logs2");
    const std::string temp = Work("temp2");
    struct Case {
        const char* name;
        std::vector<Posted> posted;
        bool logReload;
        int pluginReloads; // in total after this case
    };
    // The totals run 1, 1, 2: the log folder and the temporary folder each reload the plug-ins
    // once, and only the log folder signals the log thread. The unchanged case posts the log
    // folder with its slash, the form it is stored in, and must set off neither.
    const Case cases[] = {
        {"log folder", {{"Directories", "LogFiles", logs}}, true, 1},
        {"unchanged", {{"Directories", "LogFiles", logs + "/"}, {"Directories", "Temp", Stored("Temp")}}, false, 1},
        {"temporary folder", {{"Directories", "Temp", temp}}, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the old file gone, finding the lines afterwards proves that this save wrote them,
        // even when no folder changed.
        fs::remove(CDirectories::ClamdConfigPath());
        GetLogThread()->ReloadEvent().Reset();
        EXPECT_TRUE(Save(c.posted).error.empty());
        EXPECT_EQ(GetLogThread()->ReloadEvent().IsSet(), c.logReload);
        EXPECT_EQ(Reloads(), c.pluginReloads);
        // The file is made afresh each time, both lines in it.
        std::ifstream in(CDirectories::ClamdConfigPath());
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_NE(text.str().find("LogFile \"" + logs + "/clamd.log\""), std::string::npos) << text.str();
        // Stored folders end in a slash but the configuration line has none, so the last character
        // is cut: temp2/ is looked for as temp2.
        EXPECT_NE(text.str().find("TemporaryDirectory \"" + Stored("Temp").substr(0, Stored("Temp").size() - 1) + "\""),
                  std::string::npos)
            << text.str();
    }
    // Read through the process-wide sections, as the program reads them,
    // the log thread's reload opens its files in the new folder.
    SetLogSettingsSource(LogSettingsSource{&FromGlobalSections, nullptr});
    // A search backwards from position 0 can only match at the very start, so this asks whether
    // basePath begins with the new folder.
    EXPECT_EQ(ReadLogSettings().basePath.rfind(logs + "/", 0), 0u) << ReadLogSettings().basePath;
    SetLogSettingsSource(LogSettingsSource{});
    // ClamAV's own reader takes the lines.
    const std::string shown = ClamConf(fs::path(CDirectories::ClamdConfigPath()).parent_path().string());
    EXPECT_NE(shown.find(logs + "/clamd.log"), std::string::npos) << shown;
    EXPECT_NE(shown.find(temp), std::string::npos) << shown;
}

TEST_F(DirectoriesPageTest, OnlyAGlobalAdministratorSeesOrChangesTheFolders) {
    EXPECT_NE(Call(Caller::Global, "view=directories").xml.find("<Settings type=\"Directories\""), std::string::npos);
    const SettingsRows before = ReadSettingsRows();
    for (const Caller caller : {Caller::AdminA, Caller::User}) {
        EXPECT_TRUE(Call(caller, "view=directories").denied);
        EXPECT_TRUE(Save({{"Directories", "Backup", Work("denied")}}, caller).denied);
    }
    // A denied save must not touch the disk either, so the folder is checked as well as the rows.
    EXPECT_FALSE(fs::exists(Work("denied")));
    EXPECT_EQ(ReadSettingsRows(), before);
}

} // namespace
