// What the settings pages ask of the program's services: the antivirus
// plug-ins (the fake ones) reloaded and updated, the BATV keys rotated.
#include "webpages/tests/SettingsPageTestSupport.h"

#include "foundation/config/EngineServices.h"
#include "screening/av/AVPlugin.h"
#include "screening/verify/BatvTag.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

using namespace settingstest;

// Runs the settings pages with the plug-in list and a BATV object wired into the services. The
// plug-in list is a process-wide instance, so SetUp fills it and TearDown empties it again;
// otherwise the next test would start with these engines loaded.
class SettingsPageServices : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked for here before the database and the instance folder are used.
        if (IsSkipped() || HasFatalFailure()) return;
        // Each engine is the fake plug-in in its own folder, whose update
        // reports the folder's third answer line.
        Install("clam", "QMAV_ClamAVPlugin.so", "0\n\nupdated clam\n");
        Install("klav", "QMAV_KlavPlugin.so", "0\n\nupdated klav\n");
        // The sink captures this and writes to log_, so it must not outlive the test object;
        // TearDown takes it out. It is set before the reload so that lines logged while loading
        // are caught as well.
        CAVPluginList::Instance().SetLogSink([this](const std::string& text, int) {
            std::lock_guard<std::mutex> hold(logLock_);
            log_.push_back(text);
        });
        ASSERT_TRUE(CAVPluginList::Instance().Reload(&db_));
        ASSERT_EQ(CAVPluginList::Instance().Count(), 2u);
        // The pages reach the plug-ins and the keys through these pointers, which are set only
        // once the list is known to hold both engines.
        services_.antivirus = &CAVPluginList::Instance();
        services_.batv = &batv_;
    }
    void TearDown() override {
        // Unloading comes first, while the sink and log_ still exist for anything logged on the
        // way out; the sink goes before the base class tears down the rest.
        CAVPluginList::Instance().UnloadAll(true);
        CAVPluginList::Instance().SetLogSink(nullptr);
        SettingsPageTest::TearDown();
    }

    // Lays out Plugins/<folder>/ with a copy of the fake library under the engine's file name and
    // its answers.txt beside it. It has to run before the list is reloaded, since Count() is
    // expected to be 2 straight after.
    void Install(const std::string& folder, const std::string& fileName, const std::string& answers) {
        const std::string plugins = inst_->Root() + "Plugins";
        const std::string path = plugins + "/" + folder;
        std::filesystem::create_directories(path);
        // The modes are set explicitly because those of new directories depend on the umask of the
        // process running the tests.
        chmod(plugins.c_str(), 0755);
        chmod(path.c_str(), 0755);
        std::filesystem::copy_file(QM_FAKE_AVPLUGIN, path + "/" + fileName,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod((path + "/" + fileName).c_str(), 0755);
        // The temporary stream closes at the end of the statement, so the answers are on disk
        // before Install returns.
        std::ofstream(path + "/answers.txt") << answers;
    }
    // Counts the log lines containing the text since SetUp. Nothing clears log_ in between, so a
    // count that stays at 1 after a second call means that call logged no further update.
    int Logged(const std::string& text) {
        std::lock_guard<std::mutex> hold(logLock_);
        int count = 0;
        for (const std::string& line : log_)
            if (line.find(text) != std::string::npos) ++count;
        return count;
    }
    // Counts the stored keys of domain 0, the rows a rotation is expected to add to.
    int64_t KeyCount() { return Int("select count(*) from selectors where domainid = 0"); }

    CBATV batv_;
    // Guards log_, which the sink appends to and Logged() reads.
    std::mutex logLock_;
    std::vector<std::string> log_;
};

// The cases build on each other: "unchanged" needs the NO stored by "switch off", and the last
// case leaves YES behind, so that the domain administrator's NO further down would be noticed.
TEST_F(SettingsPageServices, EngineSwitchReloadsThePlugins) {
    struct Case {
        const char* name;
        std::vector<Posted> posted;
        size_t loaded; // plug-ins loaded afterwards
        const char* clamAV;
    };
    const Case cases[] = {
        {"switch off", {{"VirusPlugins", "EnableClamAV", "NO"}}, 1, "NO"},
        // The list is set back behind the page's back: an unchanged switch
        // does not reload it.
        {"unchanged", {{"VirusPlugins", "EnableClamAV", "NO"}, {"VirusScanning", "ExcludeAuth", "YES"}}, 2, "NO"},
        {"switch on", {{"VirusPlugins", "EnableClamAV", "YES"}}, 2, "YES"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Default settings load both engines whatever the database says, so each case starts at 2.
        // In "unchanged" the stored switch is NO: a reload by the page would bring the count down
        // to 1, and staying at 2 proves there was none.
        ASSERT_TRUE(CAVPluginList::Instance().Reload(AVPluginSettings{}));
        const Outcome outcome = Call(Caller::Global, "view=virus_checking", PostBody(c.posted, 0));
        EXPECT_FALSE(outcome.denied);
        EXPECT_EQ(CAVPluginList::Instance().Count(), c.loaded);
        std::string value;
        ASSERT_TRUE(ReadSetting(db_, 0, "VirusPlugins", "EnableClamAV", value));
        EXPECT_EQ(value, c.clamAV);
    }
    // A domain administrator's post never reaches the global switches.
    Call(Caller::AdminA, "view=virus_checking", PostBody({{"VirusPlugins", "EnableClamAV", "NO"}}, alpha_.id));
    std::string value;
    ASSERT_TRUE(ReadSetting(db_, 0, "VirusPlugins", "EnableClamAV", value));
    EXPECT_EQ(value, "YES");
    // The refused switch must not turn up as a row of the administrator's own domain either.
    EXPECT_FALSE(HasDomainSettings(db_, alpha_.id, "VirusPlugins"));
}

TEST_F(SettingsPageServices, DoUpdateUpdatesEachPluginOnce) {
    Call(Caller::Global, "view=virus_updates&Action=DoUpdate",
         PostBody({{"VirusUpdates", "EnableAutomaticUpdates", "NO"}}, 0));
    // Exactly 1 proves both that the update ran and that it ran once for this engine; 2 would mean
    // the page went through the list twice.
    EXPECT_EQ(Logged("updated clam"), 1);
    EXPECT_EQ(Logged("updated klav"), 1);
    // A plain save updates nothing.
    Call(Caller::Global, "view=virus_updates", PostBody({{"VirusUpdates", "EnableAutomaticUpdates", "NO"}}, 0));
    EXPECT_EQ(Logged("updated clam"), 1);
    // The plain save does store its value, so the unchanged count above is not due to a call that
    // was turned away.
    EXPECT_EQ(GlobalSettings("VirusUpdates").GetString("EnableAutomaticUpdates"), "NO");
    // Nobody else may start it.
    EXPECT_TRUE(Call(Caller::AdminA, "view=virus_updates&Action=DoUpdate&domain=" + std::to_string(alpha_.id),
                     PostBody({}, alpha_.id))
                    .denied);
    EXPECT_EQ(Logged("updated klav"), 1);
}

TEST_F(SettingsPageServices, RotateKeyAddsAKeyAndASaveDoesNot) {
    // The keys are loaded before the first count, so any row that loading itself may add is
    // already in the starting number.
    batv_.LoadKeys(db_);
    const int64_t keys = KeyCount();
    Call(Caller::Global, "view=batv&Action=RotateKey", PostBody({}, 0));
    EXPECT_EQ(KeyCount(), keys + 1);
    Call(Caller::Global, "view=batv", PostBody({{"BATV", "Enable", "YES"}}, 0));
    EXPECT_EQ(KeyCount(), keys + 1);
    EXPECT_EQ(GlobalSettings("BATV").GetString("Enable"), "YES");
    EXPECT_TRUE(Call(Caller::AdminA, "view=batv&Action=RotateKey", PostBody({}, 0)).denied);
    // The denied rotation is checked by the row count too, as an answer of "denied" alone would
    // not show that no key was written.
    EXPECT_EQ(KeyCount(), keys + 1);
}

} // namespace
