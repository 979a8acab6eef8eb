// Control files written as a group: nothing replaces an old file before
// the commit, the commit places every file that could be synced, and a
// group dropped unfinished leaves no temporary file behind.
#include "SMTPEngine/router/ControlFileGroup.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// The names in the folder, sorted.
std::vector<std::string> Names(const qmtest::TempDir& folder) {
    // A directory iterator gives no fixed order, so the names are sorted before any comparison. A
    // leftover temporary file would be listed too, which is how the tests notice one.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.Str())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ControlFileGroupTest, FilesReplaceTheOldOnesOnlyAtTheCommit) {
    qmtest::TempDir folder("qmctlgroup");
    const std::string a = folder.Str() + "/a.ctl";
    const std::string b = folder.Str() + "/b.ctl";
    // The unnamed stream is closed at the end of the statement, so the old text is in the file
    // before anything is staged.
    std::ofstream(a) << "old a";
    ControlFileGroup group;
    ASSERT_TRUE(group.Stage(a, "new a"));
    ASSERT_TRUE(group.Stage(b, "new b"));
    EXPECT_EQ(qmtest::ReadFile(a), "old a");
    // b.ctl has no old version, so before the commit it must not exist at all.
    EXPECT_FALSE(fs::exists(b));

    EXPECT_EQ(group.Commit(), (std::vector<bool>{true, true}));
    EXPECT_TRUE(group.Empty());
    EXPECT_EQ(qmtest::ReadFile(a), "new a");
    EXPECT_EQ(qmtest::ReadFile(b), "new b");
    EXPECT_EQ(Names(folder), (std::vector<std::string>{"a.ctl", "b.ctl"}));
    struct stat info {};
    ASSERT_EQ(::stat(b.c_str(), &info), 0);
    // The mask drops the file type and keeps the permissions: read and write for the owner, read
    // for everyone else.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST(ControlFileGroupTest, EveryFileOfALargeGroupIsPlacedWhateverTheNumberOfSyncThreads) {
    for (const std::size_t threads : {std::size_t(4), std::size_t(1), std::size_t(0)}) {
        SCOPED_TRACE(threads);
        qmtest::TempDir folder("qmctlgroup");
        ControlFileGroup group(threads);
        std::vector<std::string> expected;
        for (int i = 0; i < 40; ++i) {
            // Counting from 100 gives every name three digits, so m100.ctl to m139.ctl are already
            // in the sorted order that Names returns.
            expected.push_back("m" + std::to_string(100 + i) + ".ctl");
            // Even numbers have an old file to replace and odd ones have none, so one commit
            // covers both.
            if (i % 2 == 0) std::ofstream(folder.Str() + "/" + expected.back()) << "old";
            ASSERT_TRUE(group.Stage(folder.Str() + "/" + expected.back(), "new " + std::to_string(i)));
        }
        EXPECT_EQ(group.Commit(), std::vector<bool>(40, true));
        EXPECT_EQ(Names(folder), expected);
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(qmtest::ReadFile(folder.Str() + "/" + expected[i]), "new " + std::to_string(i));
    }
}

TEST(ControlFileGroupTest, GroupDroppedBeforeItsCommitLeavesTheOldFilesAlone) {
    qmtest::TempDir folder("qmctlgroup");
    const std::string a = folder.Str() + "/a.ctl";
    std::ofstream(a) << "old a";
    {
        // The closing brace destroys this group with two files staged and no Commit, before the
        // folder is looked at.
        ControlFileGroup group;
        ASSERT_TRUE(group.Stage(a, "new a"));
        ASSERT_TRUE(group.Stage(folder.Str() + "/b.ctl", "new b"));
    }
    EXPECT_EQ(qmtest::ReadFile(a), "old a");
    EXPECT_EQ(Names(folder), std::vector<std::string>{"a.ctl"});
}

TEST(ControlFileGroupTest, FileThatCannotBeWrittenIsNotStagedAndHoldsBackNoOther) {
    qmtest::TempDir folder("qmctlgroup");
    ControlFileGroup group;
    EXPECT_FALSE(group.Stage(folder.Str() + "/missing/a.ctl", "a"));
    ASSERT_TRUE(group.Stage(folder.Str() + "/b.ctl", "b"));
    // The refused file takes no place in the result: two Stage calls, one of them failed, give one
    // entry, which is for b.ctl.
    EXPECT_EQ(group.Commit(), std::vector<bool>{true});
    EXPECT_EQ(Names(folder), std::vector<std::string>{"b.ctl"});
}

} // namespace
