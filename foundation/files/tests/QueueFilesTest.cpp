/*
 * Tests how queue files get their names, locks and temporary files, and how folders are aged,
 * emptied and settled after a crash. CreateQueueFileName takes the next number from HIWATER.MRK in
 * the target folder, skips numbers already used by a message or lock file in any case, creates the
 * file to claim the name and writes the number back. The tests therefore seed the counter file or
 * the folder, ask for a name and compare both the name and the counter. Threads and forked
 * processes check that no number is given twice.
 */
#include "foundation/files/QueueFiles.h"

#include "foundation/config/IniFile.h"
#include "foundation/files/FileHelpers.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qm;

namespace {

// Reads the number last given out in a folder, as text. A missing file or key gives an empty
// string, which matches none of the expected counts.
std::string Counter(const std::string& folder) {
    return ReadPrivateProfileString("Highest", "Count", "", folder + "/HIWATER.MRK");
}

std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }

} // namespace

TEST(QueueFilesTest, FirstNameInAnEmptyFolderAndTheCounterFile) {
    qmtest::TempDir dir("qmqueue");
    // Inbound does not exist yet; asking for a name creates it.
    std::string inbound = dir.Str() + "/Inbound/";
    std::string name = CreateQueueFileName(inbound, "MSG");
    EXPECT_EQ(name, inbound + "QM000000001.MSG");
    EXPECT_TRUE(fs::is_regular_file(name)); // created, empty, so no one else takes it
    EXPECT_EQ(fs::file_size(name), 0u);
    EXPECT_EQ(Counter(inbound), "1");
    EXPECT_EQ(NameOf(CreateQueueFileName(inbound, "MSG")), "QM000000002.MSG");
    EXPECT_EQ(Counter(inbound), "2");
}

TEST(QueueFilesTest, ExtensionsPrefixesAndLockNames) {
    qmtest::TempDir dir("qmqueue");
    struct Case {
        const char* extension;
        const char* prefix;
        const char* want;
    } cases[] = {
        {"MSG", "QM", "QM000000001.MSG"},
        {".msg", "qm", "qm000000002.msg"},
        {".ctl", "QM", "QM000000003.ctl"},
    };
    for (const auto& c : cases) EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), c.extension, c.prefix)), c.want);
    EXPECT_EQ(LockFileName("/q/QM000000123.MSG"), "/q/QM000000123.LCK");
    // The dot in the folder name q.d is not an extension, so .LCK is appended instead of cutting
    // the path there.
    EXPECT_EQ(LockFileName("/q.d/QM000000123"), "/q.d/QM000000123.LCK");
}

TEST(QueueFilesTest, CounterWrapsAfterTheLastNumber) {
    qmtest::TempDir dir("qmqueue");
    // Numbers have nine digits, so 999999999 is the last and 0 follows it.
    dir.WriteFile("HIWATER.MRK", "[Highest]\nCount=999999999\n");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000000.MSG");
    EXPECT_EQ(Counter(dir.Str()), "0");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000001.MSG");

    // Numbers out of range or not numbers at all start afresh.
    dir.WriteFile("HIWATER.MRK", "[Highest]\nCount=9999999999\n");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000002.MSG"); // 0 and 1 are in use
    dir.WriteFile("HIWATER.MRK", "[Highest]\nCount=-7\n");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000003.MSG");
}

TEST(QueueFilesTest, NamesInUseInAnyCaseAreSkipped) {
    qmtest::TempDir dir("qmqueue");
    // The next number would be 5, but 5 to 7 are each taken by a message or a lock. The counter
    // then jumps to 8, the number really used, so later calls do not try the taken ones again.
    dir.WriteFile("HIWATER.MRK", "[Highest]\nCount=4\n");
    dir.WriteFile("QM000000005.LCK", "");  // number 5: its lock file exists
    dir.WriteFile("qm000000006.msg", "x"); // number 6: the file, in the other case
    dir.WriteFile("Qm000000007.lck", "");  // number 7: a lock file in mixed case
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000008.MSG");
    EXPECT_EQ(Counter(dir.Str()), "8");
    // The last argument also creates the lock file, so the message is already locked when its name
    // is returned.
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG", "QM", false, true)), "QM000000009.MSG");
    EXPECT_TRUE(fs::exists(dir.Path() / "QM000000009.LCK"));
    EXPECT_TRUE(HasLockFile(dir.Str() + "/QM000000009.MSG"));
    EXPECT_TRUE(HasLockFile(dir.Str() + "/QM000000007.MSG"));
    EXPECT_TRUE(DeleteLockFile(dir.Str() + "/QM000000007.MSG")); // found whatever its case
    EXPECT_FALSE(fs::exists(dir.Path() / "Qm000000007.lck"));
}

TEST(QueueFilesTest, LockFilesAreCreatedEmptiedAndDeleted) {
    qmtest::TempDir dir("qmqueue");
    std::string queueFile = dir.Str() + "/QM000000001.MSG";
    // A leftover lock file is no obstacle: it is emptied and taken over. Deleting reports whether
    // there was a lock to delete, so the second attempt is false.
    dir.WriteFile("QM000000001.LCK", "stale");
    EXPECT_TRUE(CreateLockFile(queueFile));
    EXPECT_EQ(fs::file_size(dir.Path() / "QM000000001.LCK"), 0u);
    EXPECT_TRUE(HasLockFile(queueFile));
    EXPECT_TRUE(DeleteLockFile(queueFile));
    EXPECT_FALSE(HasLockFile(queueFile));
    EXPECT_FALSE(DeleteLockFile(queueFile));
    EXPECT_FALSE(CreateLockFile(dir.Str() + "/missing/QM000000001.MSG"));
}

TEST(QueueFilesTest, EightThreadsNeverShareAName) {
    qmtest::TempDir dir("qmqueue");
    // 8 threads with 60 names each make 480. Even-numbered threads ask for lock files too, so both
    // ways of claiming a name compete.
    constexpr int kThreads = 8, kEach = 60;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    // Each thread appends only to its own inner list, and the outer vector is sized beforehand, so
    // the test needs no mutex. The index t is captured by value because the loop goes on changing
    // it.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i)
                names[t].push_back(CreateQueueFileName(dir.Str(), "MSG", "QM", false, t % 2 == 0));
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& list : names)
        for (const auto& n : list) {
            EXPECT_FALSE(n.empty());
            EXPECT_TRUE(all.insert(n).second) << "duplicate " << n;
        }
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    // A final count of 480 shows that no number was skipped, not just that none was repeated.
    EXPECT_EQ(Counter(dir.Str()), std::to_string(kThreads * kEach));
    EXPECT_EQ(CountFiles(dir.Str() + "/*.MSG"), kThreads * kEach);
}

TEST(QueueFilesTest, FilesWaitingAtStartAreSkippedInAnyCase) {
    // As after a restart: the folder holds files this process never named,
    // and the counter lags behind them.
    qmtest::TempDir dir("qmqueue");
    constexpr int kWaiting = 2000;
    // Files 1 to 2000 rotate through five spellings, so 1 is qm000000001.msg and 5 is
    // QM000000005.MSG. Trying exact names one by one would miss most of them on a case-sensitive
    // file system.
    const char* spellings[] = {"QM%09d.MSG", "qm%09d.msg", "Qm%09d.Msg", "qM%09d.LCK", "qm%09d.lck"};
    for (int n = 1; n <= kWaiting; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, spellings[n % 5], n);
        dir.WriteFile(name, "");
    }
    dir.WriteFile("HIWATER.MRK", "[Highest]\nCount=0\n");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000002001.MSG");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), ".msg", "qm", false, true)), "qm000002002.msg");
    EXPECT_EQ(Counter(dir.Str()), "2002");
}

TEST(QueueFilesTest, FilesThatAppearedSinceTheFolderWasListedAreSkipped) {
    struct Case {
        const char* what;
        const char* counterBefore;                  // set before the first name
        const char* counterAfter;                   // set after it (nullptr: left alone)
        bool counterFileAnew;                       // ... in a new file
        std::vector<const char*> createdAfterwards; // by another writer, after the first name
        const char* want;
    } cases[] = {
        // Exact spellings ahead of the counter: the exclusive creation finds them.
        {"ahead, same case", "3", nullptr, false, {"QM000000005.MSG", "QM000000006.LCK"}, "QM000000007.MSG"},
        // The counter fell back or its file was replaced: the folder is
        // listed again, so other spellings count too.
        {"counter reset", "3", "", false, {"qm000000001.msg", "Qm000000002.lck", "QM000000003.MSG"}, "QM000000005.MSG"},
        {"counter file made anew", "3", "4", true, {"qm000000005.msg"}, "QM000000006.MSG"},
        {"counter wrapped", "999999998", nullptr, false, {"qm000000000.msg", "QM000000001.lck"}, "QM000000002.MSG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qmtest::TempDir dir("qmqueue");
        dir.WriteFile("HIWATER.MRK", std::string("[Highest]\nCount=") + c.counterBefore + "\n");
        ASSERT_FALSE(CreateQueueFileName(dir.Str(), "MSG").empty());
        if (c.counterAfter) {
            const std::string text = std::string("[Highest]\nCount=") + c.counterAfter + "\n";
            // The renamed file holds 4, the same count the first call left behind. The value alone
            // would show no change; only the file itself is different.
            if (c.counterFileAnew)
                fs::rename(dir.WriteFile("HIWATER.NEW", text), dir.Path() / "HIWATER.MRK");
            else
                dir.WriteFile("HIWATER.MRK", text);
        }
        for (const char* f : c.createdAfterwards) dir.WriteFile(f, "");
        EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), c.want);
    }
}

TEST(QueueFilesTest, FolderEmptiedByTheCleanupStartsAgainAtOne) {
    qmtest::TempDir dir("qmqueue");
    std::string folder = dir.Str() + "/Bayes/";
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) names.push_back(CreateQueueFileName(folder, ".msg", "qm"));
    EXPECT_EQ(NameOf(names.back()), "qm000000003.msg");
    for (const auto& n : names) fs::remove(n);
    // A folder holding nothing but its counter is removed with it. The next call must not go on
    // from a remembered 3, so numbering restarts at 1 in the folder made anew.
    EXPECT_EQ(CleanupQueueDir(folder), 0);
    ASSERT_FALSE(fs::exists(folder));
    EXPECT_EQ(NameOf(CreateQueueFileName(folder, ".msg", "qm")), "qm000000001.msg");
}

TEST(QueueFilesTest, ManyFoldersEachKeepTheirOwnNumbers) {
    qmtest::TempDir dir("qmqueue");
    constexpr int kFolders = 150; // more than the process keeps in memory
    // The second round must give 2 in each folder, including those the process has dropped from
    // memory since the first round.
    for (int round = 1; round <= 2; ++round)
        for (int f = 0; f < kFolders; ++f)
            EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str() + "/f" + std::to_string(f), "MSG")),
                      "QM00000000" + std::to_string(round) + ".MSG");
}

TEST(QueueFilesTest, ProcessesNeverShareANameInAnyCase) {
    // Writers in other processes name files in the same folder at the same
    // time, some in the other case; none of them knows the others' names.
    qmtest::TempDir dir("qmqueue");
    constexpr int kProcesses = 4, kEach = 150;
    // The pipe is a starting gate. Reading it returns 0 only when every write end is closed, in
    // the parent and in all children, so nobody begins before the last fork.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Without this the child would hold a write end open itself, and its read would never
            // see the end of the pipe.
            close(go[1]);
            char c;
            bool ok = read(go[0], &c, 1) == 0; // all start when the pipe closes
            for (int i = 0; i < kEach && ok; ++i)
                ok = !CreateQueueFileName(dir.Str(), p % 2 ? ".msg" : "MSG", p % 2 ? "qm" : "QM", false, i % 2 == 0)
                          .empty();
            // _exit skips destructors and exit handlers, so a child does not run the cleanup and
            // reporting that belong to the parent.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> numbers;
    int files = 0;
    for (const FolderEntry& e : ListFolder(dir.Str(), "*.msg")) {
        ++files;
        // Only the nine digits after the two-letter prefix are compared, so QM000000005.MSG and
        // qm000000005.msg count as the same number.
        EXPECT_TRUE(numbers.insert(e.name.substr(2, 9)).second) << "number given twice: " << e.name;
    }
    EXPECT_EQ(files, kProcesses * kEach);
    EXPECT_EQ(Counter(dir.Str()), std::to_string(kProcesses * kEach));
}

TEST(QueueFilesTest, HourFoldersNumberOnTheirOwn) {
    qmtest::TempDir dir("qmqueue");
    // The hour may turn during the call, so the time is taken before and after and either folder
    // is accepted.
    SystemTime before = CurrentLocalTime();
    std::string name = CreateQueueFileName(dir.Str() + "/Attachments", "MSG", "QM", true);
    SystemTime after = CurrentLocalTime();
    auto folderOf = [&](const SystemTime& t) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d/%02d/", t.wYear, t.wMonth, t.wDay, t.wHour);
        return dir.Str() + "/Attachments/" + buf;
    };
    EXPECT_TRUE(name == folderOf(before) + "QM000000001.MSG" || name == folderOf(after) + "QM000000001.MSG") << name;
    // The counter belongs to the hour folder; the base folder gets none, so numbers restart at 1
    // every hour.
    EXPECT_TRUE(fs::exists(fs::path(name).parent_path() / "HIWATER.MRK"));
    EXPECT_FALSE(fs::exists(dir.Path() / "Attachments" / "HIWATER.MRK"));
}

TEST(QueueFilesTest, CleanupRemovesEmptiedFoldersAndCountsFiles) {
    qmtest::TempDir dir("qmqueue");
    std::string root = dir.Str() + "/Attachments/";
    dir.WriteFile("Attachments/2024/03/07/14/HIWATER.MRK", "[Highest]\nCount=3\n");
    dir.WriteFile("Attachments/2024/03/07/15/hiwater.mrk", "[Highest]\nCount=1\n");
    dir.WriteFile("Attachments/2024/03/08/09/QM000000001.MSG", "x");
    dir.WriteFile("Attachments/2024/03/08/09/HIWATER.MRK", "[Highest]\nCount=1\n");
    // The result counts the files that remain, leaving out counter files. Hours 14 and 15 hold
    // only counters and vanish together with day 07, while hour 09 keeps its counter because a
    // message is still there.
    EXPECT_EQ(CleanupQueueDir(root), 1);
    EXPECT_FALSE(fs::exists(dir.Path() / "Attachments/2024/03/07"));
    EXPECT_TRUE(fs::exists(dir.Path() / "Attachments/2024/03/08/09/HIWATER.MRK"));

    // A link to a folder elsewhere is never walked into.
    dir.WriteFile("elsewhere/HIWATER.MRK", "[Highest]\nCount=1\n");
    fs::create_directory_symlink(dir.Path() / "elsewhere", dir.Path() / "Attachments/link");
    // The link itself counts as one remaining entry, which makes 2 with the message.
    EXPECT_EQ(CleanupQueueDir(root), 2);
    EXPECT_TRUE(fs::exists(dir.Path() / "elsewhere/HIWATER.MRK"));
    fs::remove(dir.Path() / "Attachments/link");

    fs::remove(dir.Path() / "Attachments/2024/03/08/09/QM000000001.MSG");
    EXPECT_EQ(CleanupQueueDir(root), 0);
    EXPECT_FALSE(fs::exists(dir.Path() / "Attachments")); // the whole empty tree goes
    EXPECT_TRUE(fs::exists(dir.Path()));
}

TEST(QueueFilesTest, FilesOlderThanAMoment) {
    qmtest::TempDir dir("qmqueue");
    auto now = fs::file_time_type::clock::now();
    auto old = now - std::chrono::hours(48);
    // The new files lie clearly before the current time, which the last
    // deletion cuts to whole milliseconds.
    auto recent = now - std::chrono::minutes(1);
    for (const char* f : {"a/old1.MSG", "a/old2.msg", "a/new.MSG", "a/old.txt", "a/sub/old3.MSG", "a/sub/new2.MSG"})
        dir.WriteFile(f, "x");
    for (const char* f : {"a/old1.MSG", "a/old2.msg", "a/old.txt", "a/sub/old3.MSG"})
        fs::last_write_time(dir.Path() / f, old);
    for (const char* f : {"a/new.MSG", "a/sub/new2.MSG"}) fs::last_write_time(dir.Path() / f, recent);
    // The limit is one day ago: files dated 48 hours back fall before it, those dated one minute
    // back after it.
    SystemTime dayAgo;
    AddDays(CurrentUtcTime(), dayAgo, -1);
    std::string a = dir.Str() + "/a/";
    // old1.MSG and old2.msg are counted. old.txt fails the mask, and files in the subfolder are
    // left out.
    EXPECT_EQ(CountFilesOlderThan(dayAgo, a, "*.MSG"), 2);
    EXPECT_EQ(DeleteFilesOlderThan(a, "*.msg", true, dayAgo), 2); // the subfolder's file is not counted
    EXPECT_FALSE(fs::exists(dir.Path() / "a/sub/old3.MSG"));
    EXPECT_TRUE(fs::exists(dir.Path() / "a/sub/new2.MSG"));
    EXPECT_TRUE(fs::exists(dir.Path() / "a/old.txt"));
    // Removed beforehand so that the next call finds only new.MSG and old.txt, which are the 2 it
    // returns.
    fs::remove(dir.Path() / "a/sub/new2.MSG");
    EXPECT_EQ(DeleteFilesOlderThan(a, "*.*", true, CurrentUtcTime()), 2);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a/sub")); // folders are left for the clean-up
}

TEST(QueueFilesTest, TemporaryFilesAreCreatedExclusivelyAndPrivately) {
    qmtest::TempDir dir("qmtemp");
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) names[t].push_back(MakeTempFileName(dir.Str()));
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& list : names)
        for (const auto& n : list) {
            ASSERT_FALSE(n.empty());
            EXPECT_TRUE(all.insert(n).second) << "duplicate " << n;
            std::string base = NameOf(n);
            // The length check demands at least one character between the QM prefix and the .TMP
            // ending.
            EXPECT_TRUE(base.rfind("QM", 0) == 0 && base.size() > 6 && base.substr(base.size() - 4) == ".TMP") << base;
        }
    struct stat st {};
    ASSERT_EQ(stat(all.begin()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Failure is an empty name, not an exception; the same holds when no folder is given and none
    // is set.
    EXPECT_EQ(MakeTempFileName(dir.Str() + "/missing"), "");

    SetTempFolder("");
    EXPECT_EQ(MakeTempFileName(), "");
    SetTempFolder(dir.Str());
    std::string fromSetting = MakeTempFileName();
    EXPECT_EQ(fs::path(fromSetting).parent_path(), dir.Path());
    SetTempFolder("");
}

TEST(QueueFilesTest, MessageIdFromTheQueueFileName) {
    SystemTime t;
    t.wYear = 2024;
    t.wMonth = 3;
    t.wDay = 7;
    t.wHour = 14;
    t.wMinute = 5;
    t.wSecond = 12;
    t.wMilliseconds = 345;
    // After F come the date, hour and minute, 202403071405. After AA come minute 05, second 12 and
    // milliseconds 345, joined as 0512345, then the file name.
    EXPECT_EQ(MakeMessageID("/q/Inbound/QM000000123.MSG", "host", t),
              "<Quillmere-F202403071405.AA0512345QM000000123@host>");
    // The file name is cut at its first dot, not its last, so ".x.MSG" drops out entirely.
    EXPECT_EQ(MakeMessageID("QM000000123.x.MSG", "h", t), "<Quillmere-F202403071405.AA0512345QM000000123@h>");
}

// What a crash can leave of a message, and what the start makes of it: a
// committed message stays for the router without its lock, anything else
// that was locked goes, and unlocked files are not touched.
TEST(QueueFilesTest, LockedNamesAreSettledAtStartByTheirFiles) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> left;
        // Expected return value: the number of locked messages that were committed. Files that
        // were never locked do not count, even though they stay.
        int kept;
    };
    // A locked message is committed only if both it and its finished .ctl file exist. A name such
    // as QM000000001.ctl.tmpA1b2C3 is still being written and does not count, so all files of that
    // number go. Only the number must match: 000000011 is untouched when 000000001 is settled.
    const Case cases[] = {
        {"receiving", {"QM000000001.LCK", "QM000000001.MSG"}, {}, 0},
        {"a lock alone, any case", {"qm000000001.lck"}, {}, 0},
        {"ended, an alert half written",
         {"QM000000001.LCK", "QM000000001.MSG", "QM000000001.MSG.alert.0", "QM000000001.MSG.alert.1.tmpA1b2C3"},
         {},
         0},
        {"ended, the control file half written", {"QM000000001.LCK", "QM000000001.MSG", "QM000000001.ctl.tmpA1b2C3"},
         {},
         0},
        {"committed",
         {"QM000000001.LCK", "QM000000001.MSG", "QM000000001.MSG.alert.0", "QM000000001.ctl"},
         {"QM000000001.MSG", "QM000000001.MSG.alert.0", "QM000000001.ctl"},
         1},
        {"committed, mixed case, a stray temporary file",
         {"qm000000001.lck", "QM000000001.MSG", "QM000000001.CTL", "QM000000001.ctl.tmpZ9y8X7"},
         {"QM000000001.CTL", "QM000000001.MSG"},
         1},
        {"a control file whose message went", {"QM000000001.LCK", "QM000000001.ctl"}, {}, 0},
        {"queued, and one without a control file",
         {"QM000000001.MSG", "QM000000001.ctl", "QM000000002.MSG", "HIWATER.MRK"},
         {"HIWATER.MRK", "QM000000001.MSG", "QM000000001.ctl", "QM000000002.MSG"},
         0},
        {"only the locked name's files",
         {"QM000000001.LCK", "QM000000001.MSG", "QM000000011.MSG", "QM000000011.ctl"},
         {"QM000000011.MSG", "QM000000011.ctl"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qmtest::TempDir dir("qmsettle");
        for (const std::string& file : c.files) dir.WriteFile(file, "x");
        // The name looks like a lock file, so this shows that the type of the entry is checked
        // too.
        fs::create_directory(dir.Path() / "Bad.LCK"); // folders are never touched
        EXPECT_EQ(SettleLockedQueueFiles(dir.Str()), c.kept);
        // Sets compare without regard to the order in which the folder lists its entries. Folders
        // are left out here because Bad.LCK is checked separately.
        std::set<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            if (!entry.is_directory()) left.insert(entry.path().filename().string());
        EXPECT_EQ(left, std::set<std::string>(c.left.begin(), c.left.end()));
        EXPECT_TRUE(fs::is_directory(dir.Path() / "Bad.LCK"));
    }
}
