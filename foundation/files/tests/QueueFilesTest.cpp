#include "foundation/files/QueueFiles.h"

#include "foundation/files/FileHelpers.h"
#include "foundation/config/IniFile.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace qm;

namespace {

std::string Counter(const std::string& folder) {
    return ReadPrivateProfileString("Highest", "Count", "", folder + "/HIWATER.MRK");
}

std::string NameOf(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

TEST(QueueFilesTest, FirstNameInAnEmptyFolderAndTheCounterFile) {
    qmtest::TempDir dir("qmqueue");
    std::string inbound = dir.Str() + "/Inbound/";
    std::string name = CreateQueueFileName(inbound, "MSG");
    EXPECT_EQ(name, inbound + "QM000000001.MSG");
    EXPECT_TRUE(fs::is_regular_file(name));  // created, empty, so no one else takes it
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
    EXPECT_EQ(LockFileName("/q.d/QM000000123"), "/q.d/QM000000123.LCK");
}

TEST(QueueFilesTest, CounterWrapsAfterTheLastNumber) {
    qmtest::TempDir dir("qmqueue");
    dir.WriteFile("HIWATER.MRK", "[Highest]\nCount=999999999\n");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000000.MSG");
    EXPECT_EQ(Counter(dir.Str()), "0");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000001.MSG");

    // Numbers out of range or not numbers at all start afresh.
    dir.WriteFile("HIWATER.MRK", "[Highest]\nCount=9999999999\n");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000002.MSG");  // 0 and 1 are in use
    dir.WriteFile("HIWATER.MRK", "[Highest]\nCount=-7\n");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000003.MSG");
}

TEST(QueueFilesTest, NamesInUseInAnyCaseAreSkipped) {
    qmtest::TempDir dir("qmqueue");
    dir.WriteFile("HIWATER.MRK", "[Highest]\nCount=4\n");
    dir.WriteFile("QM000000005.LCK", "");   // number 5: its lock file exists
    dir.WriteFile("qm000000006.msg", "x");  // number 6: the file, in the other case
    dir.WriteFile("Qm000000007.lck", "");   // number 7: a lock file in mixed case
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG")), "QM000000008.MSG");
    EXPECT_EQ(Counter(dir.Str()), "8");
    EXPECT_EQ(NameOf(CreateQueueFileName(dir.Str(), "MSG", "QM", false, true)), "QM000000009.MSG");
    EXPECT_TRUE(fs::exists(dir.Path() / "QM000000009.LCK"));
    EXPECT_TRUE(HasLockFile(dir.Str() + "/QM000000009.MSG"));
    EXPECT_TRUE(HasLockFile(dir.Str() + "/QM000000007.MSG"));
    EXPECT_TRUE(DeleteLockFile(dir.Str() + "/QM000000007.MSG"));  // found whatever its case
    EXPECT_FALSE(fs::exists(dir.Path() / "Qm000000007.lck"));
}

TEST(QueueFilesTest, LockFilesAreCreatedEmptiedAndDeleted) {
    qmtest::TempDir dir("qmqueue");
    std::string queueFile = dir.Str() + "/QM000000001.MSG";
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
    constexpr int kThreads = 8, kEach = 60;
    std::vector<std::vector<std::string>> names(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) names[t].push_back(CreateQueueFileName(dir.Str(), "MSG", "QM", false, t % 2 == 0));
        });
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& list : names)
        for (const auto& n : list) {
            EXPECT_FALSE(n.empty());
            EXPECT_TRUE(all.insert(n).second) << "duplicate " << n;
        }
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(Counter(dir.Str()), std::to_string(kThreads * kEach));
    EXPECT_EQ(CountFiles(dir.Str() + "/*.MSG"), kThreads * kEach);
}

TEST(QueueFilesTest, HourFoldersNumberOnTheirOwn) {
    qmtest::TempDir dir("qmqueue");
    SystemTime before = CurrentLocalTime();
    std::string name = CreateQueueFileName(dir.Str() + "/Attachments", "MSG", "QM", true);
    SystemTime after = CurrentLocalTime();
    auto folderOf = [&](const SystemTime& t) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d/%02d/%02d/%02d/", t.wYear, t.wMonth, t.wDay, t.wHour);
        return dir.Str() + "/Attachments/" + buf;
    };
    EXPECT_TRUE(name == folderOf(before) + "QM000000001.MSG" || name == folderOf(after) + "QM000000001.MSG") << name;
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
    EXPECT_EQ(CleanupQueueDir(root), 1);
    EXPECT_FALSE(fs::exists(dir.Path() / "Attachments/2024/03/07"));
    EXPECT_TRUE(fs::exists(dir.Path() / "Attachments/2024/03/08/09/HIWATER.MRK"));

    // A link to a folder elsewhere is never walked into.
    dir.WriteFile("elsewhere/HIWATER.MRK", "[Highest]\nCount=1\n");
    fs::create_directory_symlink(dir.Path() / "elsewhere", dir.Path() / "Attachments/link");
    EXPECT_EQ(CleanupQueueDir(root), 2);
    EXPECT_TRUE(fs::exists(dir.Path() / "elsewhere/HIWATER.MRK"));
    fs::remove(dir.Path() / "Attachments/link");

    fs::remove(dir.Path() / "Attachments/2024/03/08/09/QM000000001.MSG");
    EXPECT_EQ(CleanupQueueDir(root), 0);
    EXPECT_FALSE(fs::exists(dir.Path() / "Attachments"));  // the whole empty tree goes
    EXPECT_TRUE(fs::exists(dir.Path()));
}

TEST(QueueFilesTest, FilesOlderThanAMoment) {
    qmtest::TempDir dir("qmqueue");
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const char* f : {"a/old1.MSG", "a/old2.msg", "a/new.MSG", "a/old.txt", "a/sub/old3.MSG", "a/sub/new2.MSG"})
        dir.WriteFile(f, "x");
    for (const char* f : {"a/old1.MSG", "a/old2.msg", "a/old.txt", "a/sub/old3.MSG"})
        fs::last_write_time(dir.Path() / f, old);
    SystemTime dayAgo;
    AddDays(CurrentUtcTime(), dayAgo, -1);
    std::string a = dir.Str() + "/a/";
    EXPECT_EQ(CountFilesOlderThan(dayAgo, a, "*.MSG"), 2);
    EXPECT_EQ(DeleteFilesOlderThan(a, "*.msg", true, dayAgo), 2);  // the subfolder's file is not counted
    EXPECT_FALSE(fs::exists(dir.Path() / "a/sub/old3.MSG"));
    EXPECT_TRUE(fs::exists(dir.Path() / "a/sub/new2.MSG"));
    EXPECT_TRUE(fs::exists(dir.Path() / "a/old.txt"));
    fs::remove(dir.Path() / "a/sub/new2.MSG");
    EXPECT_EQ(DeleteFilesOlderThan(a, "*.*", true, CurrentUtcTime()), 2);
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a/sub"));  // folders are left for the clean-up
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
            EXPECT_TRUE(base.rfind("QM", 0) == 0 && base.size() > 6 && base.substr(base.size() - 4) == ".TMP") << base;
        }
    struct stat st{};
    ASSERT_EQ(stat(all.begin()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    EXPECT_EQ(MakeMessageID("/q/Inbound/QM000000123.MSG", "host", t),
              "<Quillmere-F202403071405.AA0512345QM000000123@host>");
    EXPECT_EQ(MakeMessageID("QM000000123.x.MSG", "h", t), "<Quillmere-F202403071405.AA0512345QM000000123@h>");
}
