// The spam-daemon manager against Debian's spamd, sa-update stand-ins,
// sa-learn and a loopback HTTPS server, in a scratch installation root.
#include "database/connection/GlobalSettings.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/FileHelpers.h"
#include "platform/ChildProcess.h"
#include "platform/ConfigFile.h"
#include "platform/Wait.h"
#include "screening/spamd/SpamDConfig.h"
#include "screening/spamd/tests/HttpsTestServer.h"
#include "testsupport/PortHolders.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/ScriptedPeer.h"
#include "testsupport/TestSupport.h"
#include "testsupport/TextsDatabaseTest.h"

#include <archive.h>
#include <archive_entry.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Polls a condition until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(90)) {
    // The steady clock keeps the limit right when the system time is changed. The condition is
    // tested before the deadline, so it gets one more chance after the last sleep.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(100));
    }
    return true;
}

// A wait of zero time only looks at the event; the result 0 means that it was set.
bool Signalled(qm::Event& event) { return qm::WaitForOne(event, 0) == 0; }

// Returns the program's output. A program that can't be started gives a fixed text instead, in
// which a search for counts finds nothing.
std::string Run(std::vector<std::string> argv, const std::string& dir = "") {
    qm::ChildOptions options;
    options.argv = std::move(argv);
    options.workingDir = dir;
    options.output = qm::ChildOutput::Pipe;
    qm::ChildProcess child;
    if (!child.Start(options)) return "(not started)";
    std::string out;
    child.ReadOutput(&out, 1 << 20, 300000);
    child.Finish();
    return out;
}

// Gives each test a scratch root with rules, a free port and a manager that is switched on. The
// manager is a single instance for the whole process, so TearDown has to undo what a test left in
// it.
class SpamDManagerTest : public qmtest::TextsDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // The base may skip the test, and what follows needs its database.
        if (IsSkipped()) return;
        root_ = InstallRoot();
        // spamd's children may run as nobody: the rules must be readable.
        for (fs::path p = root_; p != p.root_path(); p = p.parent_path()) {
            std::error_code ec;
            // Adds the search permission to the root and to the folders above it. Errors are
            // ignored, because folders near the top usually belong to someone else and are open
            // already.
            fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add, ec);
            if (p.parent_path() == p) break;
        }
        ASSERT_TRUE(PrepareSpamAssassinFolder(root_));
        port_ = qmtest::UnusedLoopbackPort();
        // LocalSpamDPort reads this value, so the manager's daemon and the checks in the tests
        // meet on the same free port.
        qm::ConfigFile().SetDword("LocalSpamDPort", port_);
        Set("SpamDConfig", "LocalSpamD", "YES");
        Set("SpamDConfig", "PingInterval", "30");
        Set("Directories", "Temp", root_ + "Temp/");
        Set("Directories", "LogFiles", root_ + "Logs/");
        CSpamDConfig::Instance().SetEnabled(true);
    }
    void TearDown() override {
        if (IsSkipped()) return;
        // The threads go first, or the monitor could start a new daemon after the kill below.
        StopSpamdThreads();
        // Some tests leave this at NO, so it is put back before the daemon is ended.
        Set("SpamDConfig", "LocalSpamD", "YES");
        CSpamDConfig::Instance().KillSpamd();
        CSpamDConfig::Instance().SetEnabled(false);
        // The events outlive a test. One left set would wake the next test's monitor or spoil its
        // check of the restart event.
        for (qm::Event* e : {&CSpamDConfig::Instance().RestartEvent(), &CSpamDConfig::Instance().UpdateNowEvent()})
            e->Reset();
    }
    void Set(const std::string& section, const std::string& name, const std::string& value) {
        CGlobalSettingsMap& settings = GlobalSettings(section);
        // Loads first so that the save does not write old values of the other settings, and loads
        // again at the end so that memory and database agree. A failed ASSERT in here leaves only
        // this helper, not the test that called it.
        settings.Load(&Db(), section);
        settings.SetString(name, value);
        ASSERT_TRUE(settings.Save(&Db())) << Db().LastError();
        ASSERT_TRUE(settings.Load(&Db(), section));
    }
    // Only the manager's own daemon is asked, never a program that took its port.
    bool LocalAnswers() {
        // Asks for the process first: with no daemon of its own there is no point in a ping, and
        // an answer on the port would come from something else.
        const int pid = CSpamDConfig::Instance().DaemonPid();
        return pid > 0 && qmtest::HeldWithin(pid, qmtest::Transport::Tcp, "127.0.0.1", port_) &&
               PingSpamd("127.0.0.1", port_);
    }

    std::string root_;
    uint16_t port_ = 0;
};

// A spamd the test starts itself, as another program on the machine would.
class ForeignSpamd {
public:
    // By default it writes a pid file of its own, so the manager can't find it. Given the
    // manager's pid file path, it plays the part of a daemon left over from an earlier run.
    ForeignSpamd(const std::string& root, const std::string& address, uint16_t port, const std::string& pidFile = "")
        : address_(address), port_(port) {
        qm::ChildOptions options;
        options.argv = {"/usr/sbin/spamd",
                        "--configpath=" + root + "SpamAssassin/default_rules",
                        "--siteconfigpath=" + root + "SpamAssassin/rules",
                        "--listen=" + address + ":" + std::to_string(port),
                        "--allowed-ips=127.0.0.0/8",
                        "--pidfile=" + (pidFile.empty() ? root + "foreign.pid" : pidFile),
                        "--syslog=stderr",
                        "--max-children=1"};
        started_ = child_.Start(options);
    }
    bool Answers() const {
        // Needs the port to be held by this child or its descendants, so that another daemon's
        // answer is not mistaken for its own.
        return started_ && qmtest::HeldWithin(child_.Pid(), qmtest::Transport::Tcp, address_, port_) &&
               PingSpamd(address_, port_);
    }
    qm::ChildProcess& Child() { return child_; }

private:
    std::string address_;
    uint16_t port_;
    bool started_ = false;
    qm::ChildProcess child_;
};

TEST_F(SpamDManagerTest, StartsPingsAndRestartsItsOwnDaemon) {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    // The shortest interval used here, one unit instead of the fixture's 30, so that the monitor
    // soon notices the kill.
    Set("SpamDConfig", "PingInterval", "1");
    StartSpamdThreads();
    ASSERT_TRUE(WaitUntil([&] { return LocalAnswers(); })) << "spamd did not answer";
    const int first = manager.DaemonPid();
    ASSERT_GT(first, 0);

    // Killed from outside: the monitor's next ping restarts it, and the old
    // process is collected (no zombie left under our pid).
    ::kill(first, SIGKILL);
    // The number may be 0 for a moment between the two daemons, so a difference alone is not
    // enough; the new one must also answer.
    ASSERT_TRUE(WaitUntil([&] { return manager.DaemonPid() != first && manager.DaemonPid() > 0 && LocalAnswers(); }));
    // A killed child that nobody has waited for would still have its folder under /proc.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(first)));

    // With no interval only the restart event wakes the monitor.
    Set("SpamDConfig", "PingInterval", "0");
    // Noted before the event is set, so that the new daemon can be told from the old one.
    const int second = manager.DaemonPid();
    manager.RestartEvent().Set();
    ASSERT_TRUE(WaitUntil([&] { return manager.DaemonPid() != second && manager.DaemonPid() > 0 && LocalAnswers(); }));

    StopSpamdThreads();
    // Shows that stopping has waited for the threads and not merely asked them to end.
    EXPECT_EQ(manager.ThreadCount().load(), 0);
}

TEST_F(SpamDManagerTest, AForeignDaemonSurvivesAndADottedHostNeedsNoReverseEntry) {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    // Called directly, without the monitor threads, so that no restart can interfere with the
    // steps below.
    ASSERT_TRUE(manager.StartSpamd());
    // 127.0.0.2 has no reverse entry: the ping still reaches it.
    ForeignSpamd foreign(root_, "127.0.0.2", qmtest::UnusedLoopbackPort());
    ASSERT_TRUE(WaitUntil([&] { return LocalAnswers() && foreign.Answers(); }));
    // Has to be read now, since DaemonPid gives 0 once the local daemon is switched off.
    const int own = manager.DaemonPid();

    Set("SpamDConfig", "LocalSpamD", "NO");
    // With the local daemon switched off, starting still succeeds, but it ends the manager's own
    // daemon and leaves no pid behind. The kill and the restart after it must also succeed with
    // nothing to do.
    EXPECT_TRUE(manager.StartSpamd());
    EXPECT_EQ(manager.DaemonPid(), 0);
    EXPECT_TRUE(manager.KillSpamd());
    EXPECT_TRUE(manager.Restart());
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(own)); }));
    EXPECT_TRUE(foreign.Child().Running());
    // Waiting for zero time gives no exit status while the process runs, a second proof beside
    // Running.
    EXPECT_FALSE(foreign.Child().Wait(0).has_value());
    EXPECT_TRUE(foreign.Answers());
}

// Two cases for the same pid file: first it names an unrelated program that must be spared, then a
// real spamd started with that very file, which must be ended.
TEST_F(SpamDManagerTest, AnEarlierRunsDaemonIsFoundThroughItsPidFileOnly) {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    ASSERT_TRUE(manager.StartSpamd());
    ASSERT_TRUE(WaitUntil([&] { return LocalAnswers(); })) << qmtest::ReadFile(root_ + "SpamAssassin/spamd.log");
    // A pid file naming a process that is not our daemon leaves it alone.
    qm::ChildOptions sleeper;
    sleeper.argv = {"sleep", "300"};
    qm::ChildProcess other;
    ASSERT_TRUE(other.Start(sleeper));
    const std::string pidFile = CSpamDConfig::PidFilePath();
    // The manager's own daemon must be gone first, so that the pid file is the only lead the next
    // kill has.
    ASSERT_TRUE(manager.KillSpamd());
    std::ofstream(pidFile) << other.Pid() << "\n";
    EXPECT_TRUE(manager.KillSpamd());
    // No exit status means that the sleeping program was left alone.
    EXPECT_FALSE(other.Wait(0).has_value());

    // A daemon of an earlier run (its command line names our pid file) is ended.
    std::remove(pidFile.c_str());
    ForeignSpamd earlier(root_, "127.0.0.1", port_, pidFile);
    // Waits for the file as well as for an answer, since the kill below can find this daemon only
    // through it.
    ASSERT_TRUE(WaitUntil([&] { return earlier.Answers() && fs::exists(pidFile); }));
    EXPECT_TRUE(manager.KillSpamd());
    EXPECT_TRUE(earlier.Child().Wait(30000).has_value()) << "still running";
    // The file must go with its daemon, or it would go on naming a process that has ended.
    EXPECT_FALSE(fs::exists(pidFile));
}

// Spam passes tagged, not wrapped: the daemon adds its X-Spam headers, the
// report among them, and leaves the message's own body in place.
TEST_F(SpamDManagerTest, ItsOwnDaemonTagsSpamInsteadOfWrappingIt) {
    CSpamDConfig& manager = CSpamDConfig::Instance();
    ASSERT_TRUE(manager.StartSpamd());
    ASSERT_TRUE(WaitUntil([&] { return LocalAnswers(); })) << "spamd did not answer";
    qmtest::TempDir dir("qmgtube");
    // The body is GTUBE, the public test line that SpamAssassin rates as spam whatever the other
    // rules say, so the outcome does not hang on scores.
    const auto message = dir.WriteFile("gtube.eml",
                                       "From: s@example.org\nTo: r@example.org\nSubject: test\n\n"
                                       "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X\n");
    // Goes through the real spamc client, so the text checked is what the daemon sends back for a
    // message.
    const std::string out =
        qmtest::ShellOutput("spamc -d 127.0.0.1 -p " + std::to_string(port_) + " < " + message.string());
    EXPECT_NE(out.find("X-Spam-Flag: YES"), std::string::npos) << out;
    EXPECT_NE(out.find("X-Spam-Report:"), std::string::npos) << out;
    // A wrapped message would carry the original as an attachment of this type.
    EXPECT_EQ(out.find("message/rfc822"), std::string::npos) << out;
    // The line breaks on both sides make sure that the whole subject line is unchanged, with no
    // tag before or after the text.
    EXPECT_NE(out.find("\nSubject: test\n"), std::string::npos) << out;
    manager.KillSpamd();
}

// The daemon's local.cf says report_safe 0: a new one from the start, an
// older one that sets none gets the line, an administrator's own value stays.
TEST(SpamAssassinFolderTest, LocalCfHasSpamTaggedUnlessItSaysOtherwise) {
    struct Case {
        const char* what;
        const char* existing; // null: no local.cf yet
        const char* line;
        bool added;
    };
    // The "older" case holds a commented report_safe line, which must not pass for a setting. The
    // last case shows that indentation and a tab before the value still count as the
    // administrator's own.
    const Case cases[] = {
        {"new", nullptr, "report_safe 0\n", true},
        {"older", "use_bayes 1\n# report_safe 1\n", "report_safe 0\n", true},
        {"own value", "use_bayes 1\nreport_safe 1\n", "report_safe 1\n", false},
        {"own value indented", "use_bayes 0\n  report_safe\t2\n", "  report_safe\t2\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qmtest::TempDir root("qmsafolder"), empty("qmsaempty");
        if (c.existing) {
            fs::create_directories(root.Path() / "SpamAssassin/rules");
            std::ofstream(root.Path() / "SpamAssassin/rules/local.cf") << c.existing;
        }
        // The two extra arguments point to an empty folder, so the machine's own SpamAssassin
        // files do not influence the result.
        ASSERT_TRUE(PrepareSpamAssassinFolder(root.Str(), empty.Str(), empty.Str()));
        const std::string local = qmtest::ReadFile(root.Path() / "SpamAssassin/rules/local.cf");
        EXPECT_NE(local.find(c.line), std::string::npos) << local;
        // Checks both directions: the line is there where it was to be added and absent where the
        // administrator chose another value.
        EXPECT_EQ(local.find("report_safe 0") != std::string::npos, c.added) << local;
        // Existing settings must survive the addition, and a new file must have this one from the
        // start.
        EXPECT_NE(local.find("use_bayes"), std::string::npos) << local;
    }
}

TEST_F(SpamDManagerTest, StopEndsThreadsEvenDuringAPingToASilentListener) {
    // Accepts through its backlog and never answers.
    qm::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the system picks a free one at bind; getsockname reads it back for the
    // settings below.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener.get(), 8), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len);

    // With the local daemon off, the monitor pings the configured host and port, which is the
    // silent listener.
    Set("SpamDConfig", "LocalSpamD", "NO");
    Set("SpamDConfig", "Host", "127.0.0.1");
    Set("SpamDConfig", "Port", std::to_string(ntohs(sa.sin_port)));
    Set("SpamDConfig", "PingInterval", "1");
    StartSpamdThreads();
    // A listening socket becomes readable when a connection waits. It is not accepted, so the ping
    // has connected but gets no answer while the threads are told to stop.
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the monitor never pinged";
    StopSpamdThreads();
    EXPECT_EQ(CSpamDConfig::Instance().ThreadCount().load(), 0);
}

// Small shell scripts take the place of sa-update. Exit codes 0 and 1 both count as success, but
// only 0 may ask for a restart.
TEST_F(SpamDManagerTest, SaUpdateExitCodesGiveTheirResults) {
    Set("SpamDConfig", "SAUpdate", "YES");
    struct Case {
        const char* script; // nullptr: no program at all
        bool result;
        bool restart;
    };
    // The last script exits with 0 only if its first argument is an --updatedir that ends in
    // "default_rules", and with 9 otherwise, so it tests the command line too.
    const Case cases[] = {
        {"exit 0", true, true},   {"exit 1", true, false},
        {"exit 2", false, false}, {"exit 4", false, false},
        {nullptr, false, false},  {"case \"$1\" in --updatedir=*default_rules) exit 0;; esac; exit 9", true, true}};
    CSpamDConfig& manager = CSpamDConfig::Instance();
    int n = 0;
    for (const Case& c : cases) {
        // A new name for each case; the case without a script thus names a program that does not
        // exist.
        const std::string program = root_ + "fake-sa-update-" + std::to_string(n++);
        if (c.script) {
            std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
            // A script needs the execute permission before it can be started.
            fs::permissions(program, fs::perms::owner_all);
        }
        qm::ConfigFile().SetString("SaUpdatePath", program);
        // An earlier case may have set the event, which would hide a missing or a wrong signal in
        // this one.
        manager.RestartEvent().Reset();
        EXPECT_EQ(RunSaUpdate(), c.result) << (c.script ? c.script : "missing");
        EXPECT_EQ(Signalled(manager.RestartEvent()), c.restart) << (c.script ? c.script : "missing");
    }
    Set("SpamDConfig", "SAUpdate", "NO");
    // The path still names the last script, which would succeed, so the false can only come from
    // the setting.
    EXPECT_FALSE(RunSaUpdate());
    qm::ConfigFile().Remove("SaUpdatePath");
}

TEST(SpamRulesArchiveUrlTest, NamesTheArchiveBesideTheUpdateFile) {
    // A URL that ends in a slash keeps its folder, one without a path gets the archive at the top,
    // and a double slash at the end shrinks to one.
    const std::pair<const char*, const char*> cases[] = {
        {"https://rules.example/sa/update.ini", "https://rules.example/sa/spamassassinupdate.zip"},
        {"https://rules.example/sa/", "https://rules.example/sa/spamassassinupdate.zip"},
        {"https://rules.example/update.ini", "https://rules.example/spamassassinupdate.zip"},
        {"https://rules.example", "https://rules.example/spamassassinupdate.zip"},
        {"https://rules.example/a/b//", "https://rules.example/a/b/spamassassinupdate.zip"},
    };
    for (const auto& [url, expected] : cases) EXPECT_EQ(SpamRulesArchiveUrl(url), expected) << url;
}

// Builds a zip archive of the listed entries (a link when `link` is set).
struct Entry {
    // The defaults keep the tables short: a name with data is a file, true as the third value
    // makes a folder, and a fourth text makes a link.
    Entry(std::string n, std::string d = "", bool f = false, std::string l = "")
        : name(std::move(n)), data(std::move(d)), folder(f), link(std::move(l)) {}
    std::string name;
    std::string data;
    bool folder;
    std::string link;
};
// Writes names and links exactly as given, without cleaning them, since the tests need archives
// that a normal packer would not produce.
void WriteArchive(const std::string& path, const std::vector<Entry>& entries) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open_filename(a, path.c_str());
    for (const Entry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        if (e.folder) {
            archive_entry_set_filetype(entry, AE_IFDIR);
            archive_entry_set_perm(entry, 0755);
        } else if (!e.link.empty()) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.c_str());
            archive_entry_set_perm(entry, 0777);
        } else {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            // Set before the header is written, because the header carries the size.
            archive_entry_set_size(entry, la_int64_t(e.data.size()));
        }
        archive_write_header(a, entry);
        if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        // One entry object per round; the archive object itself lives until the end.
        archive_entry_free(entry);
    }
    // Closing writes the zip directory at the end of the file; without it the archive would be
    // incomplete.
    archive_write_close(a);
    archive_write_free(a);
}

// A complete rule with a score, so it passes the lint as well as the archive checks.
const char kGoodRule[] = "header QM_TEST_RULE Subject =~ /quillmere rule test/\nscore QM_TEST_RULE 0.1\n";

// Calls the staging step alone, so no daemon, server or lint is needed. The numbers are the values
// of StageResult: 0 staged, 2 bad entry, 3 too large, 4 loads a plug-in.
TEST(StageRulesArchiveTest, RefusesEverythingButRuleFiles) {
    qmtest::TempDir dir("qmstage");
    const std::string prefix = "SpamAssassin/default_rules/";
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        int result;
    };
    // Twice the entry limit of 1000 set below. It consists of comment signs only, so nothing but
    // its size can be the reason for the refusal.
    const std::string big(2000, '#');
    const Case cases[] = {
        {"rules", {{"SpamAssassin/", "", true}, {prefix, "", true}, {prefix + "80_qm.cf", kGoodRule}}, 0},
        {"parent folder", {{prefix + "../../../escape.cf", kGoodRule}}, 2},
        {"absolute path", {{"/tmp/qm-absolute.cf", kGoodRule}}, 2},
        {"outside the rules", {{"App/evil.cf", kGoodRule}}, 2},
        {"symbolic link", {{prefix + "link.cf", "", false, "/etc/passwd"}}, 2},
        {"plug-in loader", {{prefix + "v999.pre", "loadplugin Evil /tmp/evil.pm\n"}}, 2},
        {"not a rule file", {{prefix + "run.sh", "#!/bin/sh\n"}}, 2},
        {"loadplugin line", {{prefix + "80_qm.cf", std::string(kGoodRule) + "  LoadPlugin Evil /tmp/e.pm\n"}}, 4},
        {"tryplugin line", {{prefix + "80_qm.cf", "tryplugin Evil\n"}}, 4},
        {"oversize", {{prefix + "big.cf", big}}, 3},
        {"too many entries",
         {{prefix + "a.cf", "#\n"}, {prefix + "b.cf", "#\n"}, {prefix + "c.cf", "#\n"}, {prefix + "d.cf", "#\n"}},
         3},
    };
    RulesArchiveLimits limits;
    // Exactly the three entries of the "rules" case, two folders and a file, which must still
    // pass; the last case has four and must not.
    limits.maxEntries = 2 + 1;
    limits.maxEntryBytes = 1000;
    int n = 0;
    for (const Case& c : cases) {
        const std::string archive = (dir.Path() / ("a" + std::to_string(n) + ".zip")).string();
        // The counter moves on here, after the archive has used it, so archive and staging folder
        // of a case share a number.
        const std::string staging = (dir.Path() / ("s" + std::to_string(n++))).string();
        WriteArchive(archive, c.entries);
        std::string why;
        EXPECT_EQ(StageRulesArchive(archive, staging, &why, limits), c.result) << c.what << ": " << why;
    }
    // "s0" belongs to the first case, the only one that is accepted. The content must arrive
    // unchanged.
    EXPECT_EQ(qmtest::ReadFile(dir.Path() / "s0/default_rules/80_qm.cf"), kGoodRule);
    EXPECT_FALSE(fs::exists("/tmp/qm-absolute.cf"));
    EXPECT_FALSE(fs::exists(dir.Path() / "escape.cf"));
}

using qmtest::HttpsServer;

// Follows an update through the real steps: version file, archive, checks, lint and exchange. The
// order matters, because the refused archives have to run while version 7 is still installed, and
// the good one then raises it to 8.
TEST_F(SpamDManagerTest, RuleUpdatesComeOnlyFromACheckedHttpsArchive) {
    qmtest::TempDir web("qmhttps");
    HttpsServer server(web.Path());
    // Without this the server's certificate would be refused, as the last download of this test
    // shows.
    qm::ConfigFile().SetString("UpdateCAFile", server.CaFile());
    // Keeps sa-update out, so a change of the rules or a restart can only come from the archive.
    Set("SpamDConfig", "SAUpdate", "NO");
    Set("SpamDConfig", "UpdateURL", server.Url("/sa/update.ini"));
    Set("SpamDConfig", "UpdateVersion", "7");
    CSpamDConfig& manager = CSpamDConfig::Instance();
    const std::string rules = root_ + "SpamAssassin/default_rules/";
    auto rulesListing = [&] {
        std::string list;
        for (const auto& e : fs::directory_iterator(rules)) list += e.path().filename().string() + "\n";
        return list;
    };
    // The state that each refused archive has to leave behind.
    const std::string before = rulesListing();
    const std::string prefix = "SpamAssassin/default_rules/";

    // The same version as installed: no archive is fetched.
    server.Put("sa/update.ini", "[WiseUpdate]\nVersion=7\n");
    // A good archive lies ready, so its absence from the request log shows that the version check
    // stopped the update and not a missing file.
    WriteArchive(server.WwwPath("sa/spamassassinupdate.zip"), {{prefix + "80_qm.cf", kGoodRule}});
    EXPECT_FALSE(manager.UpdateRules());
    EXPECT_EQ(server.Requests().find("spamassassinupdate.zip"), std::string::npos);

    // Bad archives change nothing.
    server.Put("sa/update.ini", "[WiseUpdate]\nVersion=8\n");
    // Version 8 is newer than 7, so each of these gets past the version check and has to be
    // stopped later. The broken rule passes the staging, as it is a plain .cf file, and is caught
    // by the lint. The 9 MiB file lies below the 32 MiB download cap even unpacked, so it must be
    // refused after the download.
    const std::vector<std::pair<const char*, std::vector<Entry>>> bad = {
        {"parent folder", {{"SpamAssassin/../evil.cf", kGoodRule}}},
        {"absolute", {{"/tmp/qm-evil.cf", kGoodRule}}},
        {"link", {{prefix + "l.cf", "", false, "/etc/shadow"}}},
        {"pre file", {{prefix + "v1.pre", "# nothing\n"}}},
        {"loadplugin", {{prefix + "80_qm.cf", "loadplugin Mail::Evil /tmp/e.pm\n"}}},
        {"lint failure", {{prefix + "80_qm.cf", "header QM_BROKEN Subject =~ /unclosed(/\nnonsense_directive 1\n"}}},
        {"oversize", {{prefix + "80_qm.cf", std::string(9 * 1024 * 1024, '#')}}},
    };
    for (const auto& [what, entries] : bad) {
        WriteArchive(server.WwwPath("sa/spamassassinupdate.zip"), entries);
        EXPECT_FALSE(manager.UpdateRules()) << what;
        EXPECT_EQ(rulesListing(), before) << what;
        // The number must not move on a refusal, or a corrected archive under the same version
        // would be ignored.
        EXPECT_EQ(GlobalSettings("SpamDConfig").GetInt("UpdateVersion", 0), 7) << what;
        EXPECT_FALSE(Signalled(manager.RestartEvent())) << what;
    }

    // A newer version is fetched, checked, linted and installed.
    WriteArchive(server.WwwPath("sa/spamassassinupdate.zip"), {{prefix, "", true}, {prefix + "80_qm.cf", kGoodRule}});
    EXPECT_TRUE(manager.UpdateRules());
    EXPECT_EQ(qmtest::ReadFile(rules + "80_qm.cf"), kGoodRule);
    EXPECT_TRUE(fs::exists(rules + "10_default_prefs.cf")); // the rules in place stay beside it
    // Loads the section again, so the 8 comes from the database and not only from memory.
    GlobalSettings("SpamDConfig").Load(&Db(), "SpamDConfig");
    EXPECT_EQ(GlobalSettings("SpamDConfig").GetInt("UpdateVersion", 0), 8);
    EXPECT_TRUE(Signalled(manager.RestartEvent()));
    // Both the version file and the archive must be gone from the temporary folder.
    EXPECT_TRUE(fs::is_empty(root_ + "Temp/"));

    // Plain http, a redirect and a missing file download nothing.
    const std::string target = root_ + "Temp/fetched";
    const std::string http = "http://localhost:" + std::to_string(server.Port()) + "/sa/update.ini";
    // The redirect leads to a file that exists on the same server, so its failure shows that
    // redirects are not followed.
    for (const std::string& url : {http, server.Url("/moved"), server.Url("/sa/missing.ini")}) {
        EXPECT_EQ(DownloadFile(target, url), -1) << url;
        EXPECT_FALSE(fs::exists(target)) << url;
    }
    // The counterpart to the failures above: the same path over HTTPS does arrive, so the server
    // was not the cause.
    EXPECT_GT(DownloadFile(target, server.Url("/sa/update.ini")), 0);
    // An authority the download does not trust.
    qm::ConfigFile().Remove("UpdateCAFile");
    // The same URL worked just before, so only the missing authority can make it fail. The new
    // name keeps it apart from the file that now exists.
    EXPECT_EQ(DownloadFile(target + "2", server.Url("/sa/update.ini")), -1);
    Set("SpamDConfig", "UpdateURL", "");
}

// sa-learn's counts from the magic record: {nspam, nham}.
std::pair<int, int> LearnedCounts(const std::string& root) {
    // Uses the same two rule folders as the manager's daemon, so the counts come from the database
    // that learning fills.
    const std::string out = Run({"sa-learn", "--dump", "magic", "--configpath=" + root + "SpamAssassin/default_rules",
                                 "--siteconfigpath=" + root + "SpamAssassin/rules"});
    auto count = [&](const char* name) {
        // The leading blank makes the name match as a word of its own.
        const size_t at = out.find(std::string(" ") + name);
        // A database without any learned mail may lack the line, which counts as 0.
        if (at == std::string::npos) return 0;
        // If the name is in the first line, rfind gives npos, and adding 1 wraps it to 0, the
        // start of the text.
        const size_t lineStart = out.rfind('\n', at) + 1;
        int a = 0, b = 0, value = 0;
        // The value is the third column. In "0.000 0 3 0 non-token data: nspam" the first number
        // takes two fields, the next is read into a and dropped, and 3 is kept.
        std::sscanf(out.c_str() + lineStart, "%d.%d %d %d", &a, &b, &a, &value);
        return value;
    };
    return {count("nspam"), count("nham")};
}

// Number and topic make the Message-ID and the text differ. That matters because sa-learn skips a
// message it has learned before, which would make the counts too low.
std::string Message(int n, const std::string& topic) {
    return "From: sender" + std::to_string(n) + "@example.org\nTo: someone@example.org\nSubject: " + topic + " " +
           std::to_string(n) + "\nMessage-ID: <" + topic + std::to_string(n) + "@example.org>\n\n" + topic +
           " words for learning number " + std::to_string(n) + " with some more text to tokenise\n";
}

// Runs the learning twice on the same mail, first with a tool that fails and then with the real
// one. The first run must leave the folders and the database marks alone, so that the second has
// the full set to learn from.
TEST_F(SpamDManagerTest, LearnsBothFoldersAndKeepsTheCorpusWhenLearningFails) {
    // Blanks, quotes and a command in the folder names: if a shell ever saw them, it would create
    // a file called "pwned", for which the test looks at the end.
    const std::string spam = root_ + "learn spam 'q' $(touch pwned)/";
    const std::string ham = root_ + "learn \"ham\"/";
    Set("Directories", "BayesSpam", spam);
    Set("Directories", "BayesHam", ham);
    Set("SpamDConfig", "EnableBayes", "NO");
    Set("SpamDConfig", "LearnSizeLimit", "YES");
    // Only the message with 5000 extra characters is above this limit; the others are a few
    // hundred bytes long.
    Set("SpamDConfig", "LearnSizeLimitBytes", "2000");
    // Learning has to switch this on for its run and back again, so both runs are followed by a
    // look at the file.
    qm::RewriteIniValue(root_ + "SpamAssassin/rules/local.cf", "use_bayes", "0");
    CSpamDConfig& manager = CSpamDConfig::Instance();

    // Three spam and two ham messages are meant to be learned. The oversized message and the stray
    // .rte file are not, yet both must be gone after a successful run.
    auto fill = [&] {
        fs::create_directories(spam);
        fs::create_directories(ham);
        for (int i = 0; i < 3; ++i)
            std::ofstream(spam + "QM00000000" + std::to_string(i) + ".msg") << Message(i, "cheap pills");
        for (int i = 0; i < 2; ++i)
            std::ofstream(ham + "QM00000001" + std::to_string(i) + ".msg") << Message(i, "meeting notes");
        std::ofstream(spam + "QM000000099.msg") << Message(99, "cheap pills") << std::string(5000, 'x') << "\n";
        std::ofstream(ham + "QM000000050.rte") << "stray\n";
    };

    Exec("delete from messages where id in (900001, 900002)");
    Exec("insert into messages (id, bayes) values (900001, 1)");
    Exec("insert into messages (id, bayes) values (900002, 2)");
    // Puts the two marks into one number, the first as tens: 1 and 2 give 12 before learning, 5
    // and 6 give 56 after it.
    auto marks = [&] {
        return Int("select bayes from messages where id=900001") * 10 +
               Int("select bayes from messages where id=900002");
    };

    // sa-learn failing: nothing is lost and use_bayes is off again.
    fill();
    // A program that does nothing but exit with an error.
    qm::ConfigFile().SetString("SaLearnPath", "/bin/false");
    EXPECT_FALSE(manager.LearnBayes());
    EXPECT_TRUE(fs::exists(spam + "QM000000000.msg"));
    EXPECT_TRUE(fs::exists(ham + "QM000000010.msg"));
    EXPECT_NE(qmtest::ReadFile(root_ + "SpamAssassin/rules/local.cf").find("use_bayes 0"), std::string::npos);
    // The marks are as they were inserted, so they change only with a successful run.
    EXPECT_EQ(marks(), 12);
    qm::ConfigFile().Remove("SaLearnPath");

    // Counted before and after, since the database may hold mail from earlier runs; only the
    // difference is compared.
    const auto [spamBefore, hamBefore] = LearnedCounts(root_);
    EXPECT_TRUE(manager.LearnBayes());
    const auto [spamAfter, hamAfter] = LearnedCounts(root_);
    // Three and not four: the oversized message was left out.
    EXPECT_EQ(spamAfter - spamBefore, 3);
    EXPECT_EQ(hamAfter - hamBefore, 2);
    EXPECT_EQ(marks(), 56);
    // Covers the learned mail as well as the files that were only cleared away.
    EXPECT_TRUE(fs::is_empty(spam));
    EXPECT_TRUE(fs::is_empty(ham));
    EXPECT_FALSE(fs::exists(root_ + "pwned"));
    EXPECT_NE(qmtest::ReadFile(root_ + "SpamAssassin/rules/local.cf").find("use_bayes 0"), std::string::npos);
    const std::string log = qmtest::ReadFile(root_ + "Logs/BayesianLearning.log");
    // The log names the folder without its closing slash, so that is cut off for the comparison.
    EXPECT_NE(log.find("  Learning from Spam folder: " + spam.substr(0, spam.size() - 1)), std::string::npos) << log;
    EXPECT_NE(log.find("  --- End Bayesian learning results"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ + "Logs/BayesLearning.log"));
}

} // namespace
