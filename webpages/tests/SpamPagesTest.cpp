// The spam daemon, certification and outbreak-protection pages on a real
// database: the daemon test only for global administrators and bounded by
// its time-out, the local daemon's options checked whole before any is set
// and written to its configuration, certification's save and reset
// reaching every rule that embeds it, and the outbreak page inert without
// a scanner.
#include "services/XMLDataClass.h"
#include "database/connection/RecordsDb.h"
#include "testsupport/StoredForm.h"
#include "webpages/tests/SettingsPageTestSupport.h"

#include "foundation/config/EngineServices.h"
#include "platform/ConfigFile.h"
#include "screening/spamd/SpamDConfig.h"
#include "screening/rules/SystemRules.h"
#include "screening/av/TScanner.h"
#include "screening/spamd/tests/SpamdInstance.h"
#include "webpages/CertificationPages.h"
#include "webpages/SpamDaemonPages.h"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

using namespace settingstest;

// A private installation root for one test.
class TempRoot {
public:
    // mkdtemp writes the final name over the X characters in the string's own buffer. It makes the
    // folder for its owner alone, so the mode is widened to let a process under another user enter
    // it. The root in use before is kept for the destructor.
    TempRoot() {
        std::string pattern = "/tmp/qm-spampages-XXXXXX";
        if (mkdtemp(pattern.data())) path_ = pattern;
        chmod(path_.c_str(), 0755);
        saved_ = InstallRoot();
        SetInstallRoot(path_);
    }
    // Puts the old root back before deleting, so the installation root never names a folder that
    // is gone. The error_code form of remove_all reports a failed deletion without throwing out of
    // the destructor.
    ~TempRoot() {
        SetInstallRoot(saved_);
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_, saved_;
};

// A loopback listener that accepts nothing and says nothing.
class SilentListener {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // system completes connections into the backlog without an accept, so a client does connect
    // and then waits for an answer until its own time-out.
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd_, 4);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { Close(); }
    // Resets fd_ so that the destructor, which calls this again, does not close a descriptor
    // number that has since been given to something else. port_ keeps its value, which lets a test
    // use the port after it has been closed.
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class SpamPagesTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The shared sections outlive a single test, so they are read again from this test's
        // database. Otherwise values set by an earlier test would still be in memory.
        for (const char* section : {"SpamDConfig", "Directories"})
            ASSERT_TRUE(GlobalSettings(section).Load(&db_, section)) << section;
        // Bounds the wait on the silent listener to 300 ms. A test that talks to a real daemon has
        // to raise it.
        services_.spamdPingTimeoutMs = 300;
    }
    std::string Row(int64_t domain, const char* section, const char* name) {
        const SettingsRows rows = ReadSettingsRows();
        const auto found = rows.find({domain, section, name});
        return found == rows.end() ? "<none>" : found->second;
    }
    // Collects the editors of the rules one owner has, leaving out rows whose editor is 0. Being a
    // set, it shows that a rule exists but not how many rows carry the same editor.
    std::set<int> EditorsOf(int64_t owner) {
        std::set<int> editors;
        for (const auto& [id, row] : ReadFilterRows())
            if (row.owner == owner && row.editor != 0) editors.insert(row.editor);
        return editors;
    }
    FilterRows RowsOf(int64_t owner) {
        FilterRows rows;
        for (const auto& [id, row] : ReadFilterRows())
            if (row.owner == owner) rows[id] = row;
        return rows;
    }
};

// ---- spamd ------------------------------------------------------------------------

TEST_F(SpamPagesTest, TheDaemonTestAnswersOnlyWhenADaemonDoes) {
    SilentListener silent;
    SilentListener closed;
    // Closed only after its port is known, which gives a port where a connection is refused at
    // once, in contrast to the silent one that runs into the time-out.
    closed.Close();
    const SettingsRows before = ReadSettingsRows();
    // A time-out, a refused connection and port 0 must all end in the same message. The two
    // callers without global rights are denied even though the silent port would accept their
    // connection.
    const struct {
        Caller caller;
        int port;
        bool denied;
    } cases[] = {{Caller::Global, silent.Port(), false},
                 {Caller::Global, closed.Port(), false},
                 {Caller::Global, 0, false},
                 {Caller::AdminA, silent.Port(), true},
                 {Caller::User, silent.Port(), true}};
    for (const auto& c : cases) {
        const Outcome o = Call(c.caller, "view=spamd&Action=Test&Host=127.0.0.1&Port=" + std::to_string(c.port),
                               PostBody({{"SpamD", "EnableSpamD", "NO"}}, 0));
        EXPECT_EQ(o.denied, c.denied) << c.port;
        if (!c.denied) {
            EXPECT_EQ(o.error, "The spam daemon did not answer at this host and port") << c.port;
            EXPECT_TRUE(o.refusedField.empty());
        }
    }
    // Nothing posted with a test is saved.
    EXPECT_EQ(ReadSettingsRows(), before);
}

TEST_F(SpamPagesTest, ASaveWritesTheSpamRuleAndTheGlobalOptionsOnlyAtZero) {
    // Clears the marks left by the set-up, so that the stages read below are those this save made
    // dirty.
    ClearStages();
    // Posts a domain's own score together with a daemon option. The score is stored under the
    // domain, while the option at domain 0 keeps its "0" and no error is reported.
    ASSERT_TRUE(Call(Caller::AdminA, "view=spamd",
                     PostBody({{"SpamD", "RejectionScore", "15.0"}, {"SpamDConfig", "OnError", "1"}}, alpha_.id))
                    .error.empty());
    EXPECT_EQ(Row(alpha_.id, "SpamD", "RejectionScore"), "15.0");
    EXPECT_EQ(Row(0, "SpamDConfig", "OnError"), "0");
    EXPECT_TRUE(EditorsOf(alpha_.id).count(RuleSpamAssassin));
    EXPECT_EQ(DirtyStages(), std::vector<int>{6});
    ASSERT_TRUE(Call(Caller::AdminA, "view=spamd&resetDomainDeviation=" + std::to_string(alpha_.id)).error.empty());
    EXPECT_EQ(Row(alpha_.id, "SpamD", "RejectionScore"), "<none>");
    EXPECT_FALSE(EditorsOf(alpha_.id).count(RuleSpamAssassin));
    // The same option posted by the global administrator for domain 0 is stored, which shows that
    // the earlier "0" came from who posted it and for which domain, not from the field.
    ASSERT_TRUE(Call(Caller::Global, "view=spamd", PostBody({{"SpamDConfig", "OnError", "1"}}, 0)).error.empty());
    EXPECT_EQ(Row(0, "SpamDConfig", "OnError"), "1");
    const Outcome shown = Call(Caller::Global, "view=spamd");
    EXPECT_NE(shown.xml.find("type=\"SpamDConfig\""), std::string::npos);
}

TEST_F(SpamPagesTest, TheDaemonTestSucceedsAgainstARealDaemonWithAnEmptyDocument) {
    qmtest::SpamdInstance spamd;
    ASSERT_TRUE(spamd.Ready()) << spamd.Output();
    // Overrides the 300 ms of the fixture, since a real daemon may need longer for its answer.
    services_.spamdPingTimeoutMs = 10000;
    const SettingsRows before = ReadSettingsRows();
    const Outcome o = Call(Caller::Global, "view=spamd&Action=Test&Host=127.0.0.1&Port=" + std::to_string(spamd.Port()),
                           PostBody({{"SpamD", "EnableSpamD", "NO"}}, 0));
    EXPECT_TRUE(o.error.empty()) << o.error;
    // A successful test returns neither an error nor the settings, so the missing element is part
    // of the expected answer. The posted NO must not be saved here either.
    EXPECT_EQ(o.xml.find("<Settings"), std::string::npos) << o.xml;
    EXPECT_EQ(ReadSettingsRows(), before);
}

// Lets the page drive the real daemon manager inside a private root. The manager is a single
// instance for the whole process, so what a test switches on has to be switched off again in
// TearDown.
class SpamdStatePageTest : public SpamPagesTest {
protected:
    void SetUp() override {
        SpamPagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = std::make_unique<TempRoot>();
        const std::string root = root_->Path() + "/";
        // spamd's children may run as nobody: the rules must be readable.
        for (std::filesystem::path p = root; p != p.root_path(); p = p.parent_path()) {
            std::error_code ec;
            // Walks from the root folder up to the top, because a process needs execute permission
            // on every folder of a path to reach a file in it. The bits are added to those already
            // there, and a folder that belongs to someone else only fills ec, which is ignored.
            std::filesystem::permissions(p, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                         std::filesystem::perm_options::add, ec);
            if (p.parent_path() == p) break;
        }
        ASSERT_TRUE(PrepareSpamAssassinFolder(root));
        // A free port keeps the daemon of this test apart from one that may already run on the
        // machine.
        qm::ConfigFile().SetDword("LocalSpamDPort", qmtest::UnusedLoopbackPort());
        services_.spamd = &CSpamDConfig::Instance();
    }
    void TearDown() override {
        // The daemon is stopped before the root is deleted, because its rules lie in there.
        // Disabling it as well keeps the state of the shared manager from reaching the next test.
        CSpamDConfig::Instance().KillSpamd();
        CSpamDConfig::Instance().SetEnabled(false);
        root_.reset();
        SpamPagesTest::TearDown();
    }
    std::unique_ptr<TempRoot> root_;
};

TEST_F(SpamdStatePageTest, TheLocalDaemonRunsWhileSomeDomainEnablesTheCheck) {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    // Switching the local daemon on is not sufficient by itself: with EnableSpamD at NO there is
    // nobody to serve, so the manager stays disabled and has no process.
    ASSERT_TRUE(Call(Caller::Global, "view=spamd",
                     PostBody({{"SpamD", "EnableSpamD", "NO"}, {"SpamDConfig", "LocalSpamD", "YES"}}, 0))
                    .error.empty());
    EXPECT_FALSE(manager.Enabled());
    EXPECT_EQ(manager.DaemonPid(), 0);
    // A domain's own YES is enough.
    ASSERT_TRUE(
        Call(Caller::AdminA, "view=spamd", PostBody({{"SpamD", "EnableSpamD", "YES"}}, alpha_.id)).error.empty());
    EXPECT_TRUE(manager.Enabled());
    EXPECT_GT(manager.DaemonPid(), 0);
    // Its reset leaves no YES: the daemon is stopped.
    ASSERT_TRUE(Call(Caller::AdminA, "view=spamd&resetDomainDeviation=" + std::to_string(alpha_.id)).error.empty());
    EXPECT_FALSE(manager.Enabled());
    EXPECT_EQ(manager.DaemonPid(), 0);
}

// ---- local_spamd_config -----------------------------------------------------------------

std::map<std::string, std::string> LocalForm() {
    // A complete and valid form, from which the tests remove or spoil single fields. BayesSpam has
    // no slash at its end and BayesHam has one; the save must store both with exactly one.
    return {{"AutoUpdate", "2"},
            {"UpdateHours", "6"},
            {"BayesMinHam", "150"},
            {"BayesMinSpam", "160"},
            {"BayesLearning", "2"},
            {"LearnSizeLimitBytes", "40000"},
            {"LearnHours", "8"},
            {"MaxBayesTokens", "120000"},
            {"MaxThreads", "4"},
            {"MaxChildren", "20"},
            {"SAUpdate", "NO"},
            {"EnableBayes", "NO"},
            {"LearnSizeLimit", "NO"},
            {"BayesAutoLearn", "YES"},
            {"BayesLearnHamOutOnly", "YES"},
            {"BayesLearnSpamInOnly", "YES"},
            {"BayesExpireTokens", "NO"},
            {"AutoHamScore", "0.5"},
            {"AutoSpamScore", "11.0"},
            {"SpamLearnAddress", "spam@alpha.test"},
            {"HamLearnAddress", "ham@alpha.test"},
            {"BayesSpam", "/var/tmp/learn-spam"},
            {"BayesHam", "/var/tmp/learn-ham/"}};
}

// Writes one element per field without escaping anything, so the values must not contain markup
// characters. The fields come out in the order of the map, sorted by name, and not as LocalForm
// lists them.
std::string LocalBody(const std::map<std::string, std::string>& fields) {
    std::string body = "<root>";
    for (const auto& [name, value] : fields) body += "<" + name + ">" + value + "</" + name + ">";
    return body + "</root>";
}

class LocalSpamdPageTest : public SpamPagesTest {
protected:
    void SetUp() override {
        SpamPagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = std::make_unique<TempRoot>();
        // The daemon's folders as the gateway makes them (plug-in loaders,
        // a local.cf of its own).
        ASSERT_TRUE(PrepareSpamAssassinFolder(root_->Path() + "/"));
        services_.spamd = &CSpamDConfig::Instance();
        // The events belong to the shared manager and stay set until someone resets them, so
        // signals from an earlier test would otherwise count for this one.
        for (qm::Event* e : Events()) e->Reset();
    }
    void TearDown() override {
        root_.reset();
        SpamPagesTest::TearDown();
    }
    std::string LocalCf() const { return root_->Path() + "/SpamAssassin/rules/local.cf"; }
    // Gives an empty string when the file cannot be opened, so a comparison of two reads also
    // holds if the file was missing both times.
    std::string LocalCfText() const {
        std::ifstream in(LocalCf());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The five events of the manager that the page may set. Tests go through the whole list, so
    // that a signal sent to the wrong one is noticed too.
    static std::vector<qm::Event*> Events() {
        CSpamDConfig& m = CSpamDConfig::Instance();
        return {&m.UpdateNowEvent(), &m.LearnNowEvent(), &m.RestartEvent(), &m.UpdateSettingsChangedEvent(),
                &m.LearnSettingsChangedEvent()};
    }
    std::unique_ptr<TempRoot> root_;
};

TEST_F(LocalSpamdPageTest, AMissingOrMalformedFieldChangesNothing) {
    const SettingsRows rows = ReadSettingsRows();
    // Three places are compared afterwards: the shared section in memory, the database rows and
    // the daemon's configuration file. The fallback of -1 stands for an option that has no value
    // in memory.
    const int memoryUpdate = GlobalSettings("SpamDConfig").GetInt("AutoUpdate", -1);
    const std::string memoryAddress = GlobalSettings("SpamDConfig").GetString("SpamLearnAddress");
    const std::string cf = LocalCfText();
    // Leaves out one field at a time, so each must be required by itself. AutoUpdate is 2 in the
    // form; a page that set options while still reading the rest would leave that 2 in memory when
    // a later field is missing.
    for (const auto& [name, value] : LocalForm()) {
        std::map<std::string, std::string> form = LocalForm();
        form.erase(name);
        const Outcome missing = Call(Caller::Global, "view=local_spamd_config", LocalBody(form));
        EXPECT_FALSE(missing.error.empty()) << name;
        EXPECT_EQ(GlobalSettings("SpamDConfig").GetInt("AutoUpdate", -1), memoryUpdate) << name;
    }
    std::map<std::string, std::string> malformed = LocalForm();
    // The field is present but not a number, which must be refused just like a missing one.
    malformed["MaxChildren"] = "many";
    EXPECT_FALSE(Call(Caller::Global, "view=local_spamd_config", LocalBody(malformed)).error.empty());
    EXPECT_EQ(GlobalSettings("SpamDConfig").GetInt("AutoUpdate", -1), memoryUpdate);
    EXPECT_EQ(GlobalSettings("SpamDConfig").GetString("SpamLearnAddress"), memoryAddress);
    EXPECT_EQ(ReadSettingsRows(), rows);
    EXPECT_EQ(LocalCfText(), cf);
}

TEST_F(LocalSpamdPageTest, ASaveStoresTheOptionsWritesTheDaemonConfigAndWakesTheThreads) {
    ClearStages();
    const Outcome saved = Call(Caller::Global, "view=local_spamd_config", LocalBody(LocalForm()));
    ASSERT_TRUE(saved.error.empty()) << saved.error;
    EXPECT_EQ(Row(0, "SpamDConfig", "AutoUpdate"), "2");
    EXPECT_EQ(Row(0, "SpamDConfig", "HamLearnAddress"), "ham@alpha.test");
    EXPECT_EQ(Row(0, "SpamDConfig", "EnableBayes"), "NO");
    EXPECT_EQ(Row(0, "Directories", "BayesSpam"), "/var/tmp/learn-spam/");
    EXPECT_EQ(Row(0, "Directories", "BayesHam"), "/var/tmp/learn-ham/");
    const std::string cf = LocalCfText();
    // These lines follow from the form: EnableBayes NO becomes use_bayes 0, BayesMinHam 150
    // becomes bayes_min_ham_num 150, and BayesExpireTokens NO becomes bayes_auto_expire 0. The
    // newline in each text keeps 150 from matching a longer number such as 1500.
    for (const char* line : {"report_safe 0\n", "use_bayes 0\n", "bayes_min_ham_num 150\n", "bayes_min_spam_num 160\n",
                             "bayes_auto_expire 0\n", "bayes_expiry_max_db_size 120000\n"})
        EXPECT_NE(cf.find(line), std::string::npos) << line << cf;
    CSpamDConfig& m = CSpamDConfig::Instance();
    EXPECT_TRUE(m.RestartEvent().IsSet());
    EXPECT_TRUE(m.UpdateSettingsChangedEvent().IsSet());
    EXPECT_TRUE(m.LearnSettingsChangedEvent().IsSet());
    // A save tells the threads that their settings have changed, but it must not start an update
    // by itself.
    EXPECT_FALSE(m.UpdateNowEvent().IsSet());
    EXPECT_TRUE(EditorsOf(0).count(RuleBayesianLearning));
    // The daemon's own check of its configuration passes.
    const std::string lint = "spamassassin --lint --siteconfigpath=" + root_->Path() + "/SpamAssassin/rules 2>&1";
    FILE* pipe = popen(lint.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[1024];
    // Reads until the end of the output before pclose, so that the program can finish writing;
    // pclose then waits for it and returns its status, which is 0 when the check passes.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << out;
}

TEST_F(LocalSpamdPageTest, UpdateAndLearnNowOnlySetTheirEvents) {
    const SettingsRows rows = ReadSettingsRows();
    const struct {
        const char* action;
        qm::Event* event;
    } cases[] = {{"UpdateNow", &CSpamDConfig::Instance().UpdateNowEvent()},
                 {"LearnNow", &CSpamDConfig::Instance().LearnNowEvent()}};
    for (const auto& c : cases) {
        // Reset for each case, otherwise UpdateNow from the first case would still be set in the
        // second. The loop after the call compares pointers: the event of the action must be set
        // and the other four must not.
        for (qm::Event* e : Events()) e->Reset();
        ASSERT_TRUE(
            Call(Caller::Global, std::string("view=local_spamd_config&Action=") + c.action, LocalBody(LocalForm()))
                .error.empty());
        for (qm::Event* e : Events()) EXPECT_EQ(e->IsSet(), e == c.event) << c.action;
    }
    EXPECT_EQ(ReadSettingsRows(), rows);
    // The posted form carries AutoUpdate 2. Finding another value in memory shows that the action
    // ignores the form, and does not merely skip the save to the database.
    EXPECT_NE(GlobalSettings("SpamDConfig").GetInt("AutoUpdate", -1), 2);
}

TEST_F(LocalSpamdPageTest, OnlyAGlobalAdministratorReachesIt) {
    for (const Caller caller : {Caller::AdminA, Caller::User}) {
        EXPECT_TRUE(Call(caller, "view=local_spamd_config").denied);
        EXPECT_TRUE(Call(caller, "view=local_spamd_config&Action=UpdateNow", "<root/>").denied);
    }
    // The denied requests asked for UpdateNow, so an event set before the rights were checked
    // would show here.
    EXPECT_FALSE(CSpamDConfig::Instance().UpdateNowEvent().IsSet());
    const Outcome shown = Call(Caller::Global, "view=local_spamd_config");
    EXPECT_NE(shown.xml.find("type=\"SpamDConfig\""), std::string::npos);
    EXPECT_NE(shown.xml.find("type=\"Directories\""), std::string::npos);
}

// ---- vbr ----------------------------------------------------------------------------

TEST_F(SpamPagesTest, ACertificationSaveRegeneratesEveryRuleThatEmbedsItAndItsResetRemovesThem) {
    ClearStages();
    const Outcome saved = Call(Caller::AdminA, "view=vbr",
                               PostBody({{"VBR", "VBRVerify", "NO"}, {"Signing", "SignDKIM", "NO"}}, alpha_.id));
    ASSERT_TRUE(saved.error.empty()) << saved.error;
    const std::set<int> editors = EditorsOf(alpha_.id);
    // The save posts only VBR and Signing fields, yet the rules of the other spam checks must
    // appear for the domain as well, because they embed the certification settings.
    for (const int editor :
         {RuleCertification, RuleMessageScore, RuleSpamAssassin, RuleOutbreakSpam, RuleURIBL, RuleMessageSigning})
        EXPECT_TRUE(editors.count(editor)) << editor;
    EXPECT_FALSE(DirtyStages().empty());
    // The sections are now the domain's own.
    for (const char* section : {"VBR", "SpamScoring", "SpamD", "OutbreakProtectionSpam", "OutbreakProtectionBulk",
                                "OutbreakProtectionPotentialSpam", "OutbreakProtectionExclusions", "URIBL", "Signing"})
        EXPECT_TRUE(HasDomainSettings(db_, alpha_.id, section)) << section;
    // The second domain posted nothing and must keep following the global settings.
    EXPECT_FALSE(HasDomainSettings(db_, beta_.id, "SpamD"));

    ASSERT_TRUE(Call(Caller::AdminA, "view=vbr&resetDomainDeviation=" + std::to_string(alpha_.id)).error.empty());
    // The reset has to undo the sections that the save made the domain's own as a side effect, not
    // just VBR. Signing and its rule are in neither list here, so this test does not settle what
    // becomes of them.
    for (const char* section : {"VBR", "SpamScoring", "SpamD", "OutbreakProtectionSpam", "OutbreakProtectionBulk",
                                "OutbreakProtectionPotentialSpam", "OutbreakProtectionExclusions", "URIBL"})
        EXPECT_FALSE(HasDomainSettings(db_, alpha_.id, section)) << section;
    const std::set<int> left = EditorsOf(alpha_.id);
    for (const int editor : {RuleCertification, RuleMessageScore, RuleSpamAssassin, RuleOutbreakSpam, RuleURIBL})
        EXPECT_FALSE(left.count(editor)) << editor;
}

// ---- outbreak_protection ----------------------------------------------------------------

TEST_F(SpamPagesTest, WithoutAScannerTheOutbreakPageShowsOnlyThatItIsNotInstalled) {
    services_.outbreakScanner = &CTScanner::Instance();
    // A precondition on the shared scanner: a test that initialised it must have shut it down
    // again, as the TearDown of OutbreakPageTest does.
    ASSERT_FALSE(CTScanner::Instance().IsReady());
    const SettingsRows rows = ReadSettingsRows();
    for (const Caller caller : {Caller::Global, Caller::AdminA}) {
        const Outcome shown = Call(caller, "view=outbreak_protection");
        EXPECT_NE(shown.xml.find("<OutbreakProtectionInstalled>0</OutbreakProtectionInstalled>"), std::string::npos)
            << shown.xml << shown.error;
        EXPECT_EQ(shown.xml.find("<Settings"), std::string::npos);
        // A post without a scanner is accepted without an error but has no effect; the comparison
        // of the rows at the end proves the second half.
        EXPECT_TRUE(
            Call(caller, "view=outbreak_protection", PostBody({{"OutbreakProtectionSpam", "FailScore", "9.0"}}, 0))
                .error.empty());
    }
    EXPECT_EQ(ReadSettingsRows(), rows);
}

class OutbreakPageTest : public SpamPagesTest {
protected:
    void SetUp() override {
        SpamPagesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        root_ = std::make_unique<TempRoot>();
        std::filesystem::create_directories(root_->Path() + "/App");
        chmod((root_->Path() + "/App").c_str(), 0755);
        // The library is copied to the place under the private root that the relative path in the
        // configuration names, so this must come before Init.
        std::filesystem::copy_file(QM_FAKE_CLASSIFIER, root_->Path() + "/App/classifier.so");
        chmod((root_->Path() + "/App/classifier.so").c_str(), 0755);
        CTScanConfig config;
        config.classifierLibrary = "App/classifier.so";
        ASSERT_TRUE(CTScanner::Instance().Init(config));
        services_.outbreakScanner = &CTScanner::Instance();
        // Changes the row directly and in its stored form, so that the page meets a password as it
        // would after a real save. An update adds no row: the setting must already be in the
        // database.
        Exec("update settings set val = '" + StoredForm("proxy-secret") +
             "' where domainid = 0 and section = 'OutbreakProtectionProxy' and name = 'ProxyPassword'");
    }
    void TearDown() override {
        // Shut down before the root goes, since the scanner's library was loaded from there.
        CTScanner::Instance().Shutdown();
        root_.reset();
        SpamPagesTest::TearDown();
    }
    std::unique_ptr<TempRoot> root_;
};

TEST_F(OutbreakPageTest, TheSevenSectionsShowWithTheProxyPasswordHidden) {
    const Outcome shown = Call(Caller::Global, "view=outbreak_protection");
    ASSERT_TRUE(shown.error.empty()) << shown.error;
    // Each search starts where the last section was found, so the sections must also appear in
    // this order. The first name includes the closing quote because it is the beginning of all the
    // others.
    size_t at = 0;
    for (const char* section : {"OutbreakProtection\"", "OutbreakProtectionExclusions", "OutbreakProtectionSpam",
                                "OutbreakProtectionPotentialSpam", "OutbreakProtectionBulk", "OutbreakProtectionVirus",
                                "OutbreakProtectionProxy"}) {
        const size_t found = shown.xml.find(std::string("type=\"") + section, at);
        ASSERT_NE(found, std::string::npos) << section;
        at = found;
    }
    EXPECT_EQ(shown.xml.find("proxy-secret"), std::string::npos);
    EXPECT_NE(shown.xml.find("<Value>********</Value>"), std::string::npos);
}

TEST_F(OutbreakPageTest, ASaveWritesBothRulesAndOnlyAGlobalOneTouchesTheProxy) {
    ClearStages();
    const std::vector<Posted> posted = {{"OutbreakProtectionSpam", "FailScore", "6.5"},
                                        {"OutbreakProtectionVirus", "OnVirusAction", "1"},
                                        {"OutbreakProtectionProxy", "ProxyServerAddress", "proxy.alpha.test"},
                                        {"OutbreakProtectionProxy", "ProxyPassword", "********"}};
    // The domain's administrator posts proxy fields along with his own. They must be stored
    // neither at domain 0, where the address stays empty, nor under the domain, where no row may
    // appear.
    ASSERT_TRUE(Call(Caller::AdminA, "view=outbreak_protection", PostBody(posted, alpha_.id)).error.empty());
    EXPECT_EQ(Row(alpha_.id, "OutbreakProtectionSpam", "FailScore"), "6.5");
    EXPECT_EQ(Row(alpha_.id, "OutbreakProtectionVirus", "OnVirusAction"), "1");
    EXPECT_EQ(Row(0, "OutbreakProtectionProxy", "ProxyServerAddress"), "");
    EXPECT_EQ(Row(alpha_.id, "OutbreakProtectionProxy", "ProxyServerAddress"), "<none>");
    const std::set<int> editors = EditorsOf(alpha_.id);
    EXPECT_TRUE(editors.count(RuleOutbreakSpam));
    EXPECT_TRUE(editors.count(RuleOutbreakVirus));
    EXPECT_FALSE(DirtyStages().empty());
    EXPECT_NE(Call(Caller::AdminA, "view=outbreak_protection").xml.find("<Deviates>YES</Deviates>"), std::string::npos);

    // The same fields posted for domain 0 by the global administrator do reach the proxy section.
    // So the difference lies in the caller and the domain, not in what was sent.
    ASSERT_TRUE(Call(Caller::Global, "view=outbreak_protection", PostBody(posted, 0)).error.empty());
    EXPECT_EQ(Row(0, "OutbreakProtectionProxy", "ProxyServerAddress"), "proxy.alpha.test");
    // The placeholder posted back keeps the password.
    EXPECT_EQ(DecodeStoredPassword(Row(0, "OutbreakProtectionProxy", "ProxyPassword")), "proxy-secret");

    ASSERT_TRUE(Call(Caller::AdminA, "view=outbreak_protection&resetDomainDeviation=" + std::to_string(alpha_.id))
                    .error.empty());
    EXPECT_EQ(Row(alpha_.id, "OutbreakProtectionSpam", "FailScore"), "<none>");
    EXPECT_FALSE(EditorsOf(alpha_.id).count(RuleOutbreakSpam));
    EXPECT_FALSE(EditorsOf(alpha_.id).count(RuleOutbreakVirus));
}

} // namespace
