/*
 * Checks the file helpers mostly against real files that a test writes into its own temporary
 * folder and then inspects through std::filesystem, so both the return value and the effect on
 * disk are verified. Much of the work goes into what must be refused, such as paths that lead out
 * of a root or line breaks inside a settings value. Table-driven tests print the failing input
 * with the assertion. The installation root is process-wide state, so the test that changes it
 * puts the old value back.
 */
#include "foundation/files/FileHelpers.h"

#include "foundation/config/EngineServices.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace qm;

// A "?" needs exactly one character, so "ac" fails against "a?c", while "*" may stand for nothing
// or run across dots, as "a.b.c" shows. "*.*" also takes names without a dot, such as README.
TEST(FileHelpersTest, MasksAndNamesIgnoreCase) {
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"QM000000001.MSG", "*.msg", true},
        {"qm000000001.msg", "QM*.MSG", true},
        {"QM000000001.LCK", "*.MSG", false},
        {"README", "*.*", true},
        {"a.b.c", "*.c", true},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"HIWATER.MRK", "hiwater.mrk", true},
        {"x", "", false},
        {"", "*", true},
    };
    for (const auto& c : cases) EXPECT_EQ(MatchFileMask(c.name, c.mask), c.match) << c.name << " " << c.mask;

    qmtest::TempDir dir("qmfiles");
    dir.WriteFile("Inbound/qm000000001.msg", "x");
    dir.WriteFile("Inbound/.hidden.MSG", "x");
    fs::create_directory(dir.Path() / "Inbound/sub.MSG");
    EXPECT_EQ(FindNameNoCase(dir.Str() + "/Inbound", "QM000000001.MSG"), "qm000000001.msg");
    EXPECT_TRUE(FileExistsNoCase(dir.Str() + "/Inbound/QM000000001.MSG"));
    EXPECT_FALSE(FileExistsNoCase(dir.Str() + "/Inbound/QM000000002.MSG"));
    EXPECT_EQ(CountFiles(dir.Str() + "/Inbound/*.MSG"), 1); // not the folder, not the dot file
    // ListFolder returns every kind of entry: the message, the dot file and the folder all match
    // here. CountFiles gives 1 for the same mask, so one cannot replace the other.
    EXPECT_EQ(ListFolder(dir.Str() + "/Inbound", "*.msg").size(), 3u);
    EXPECT_TRUE(ListFolder(dir.Str() + "/missing").empty());
}

TEST(FileHelpersTest, CreateDirectoryPathAndSizes) {
    qmtest::TempDir dir("qmfiles");
    EXPECT_TRUE(CreateDirectoryPath(dir.Str() + "/a/b/c/"));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a/b/c"));
    // A folder that already exists counts as success, so callers need not check first.
    EXPECT_TRUE(CreateDirectoryPath(dir.Str() + "/a/b/c"));
    dir.WriteFile("x/file", "12345");
    // A regular file in the middle of the path cannot become a folder, so the call fails.
    EXPECT_FALSE(CreateDirectoryPath(dir.Str() + "/x/file/d/"));

    EXPECT_EQ(GetFileSize64(dir.Str() + "/x/file"), 5);
    EXPECT_EQ(GetFileSize32(dir.Str() + "/x/file"), 5u);
    // A missing file reports size 0, just as an empty one would; only FileExists tells the two
    // apart, and it also answers true for folders.
    EXPECT_EQ(GetFileSize64(dir.Str() + "/x/none"), 0);
    EXPECT_TRUE(FileExists(dir.Str() + "/x/file"));
    EXPECT_TRUE(FileExists(dir.Str() + "/x"));
    EXPECT_FALSE(FileExists(dir.Str() + "/x/none"));
    EXPECT_FALSE(FileExists(""));

    std::string version;
    EXPECT_TRUE(GetFileVersionString("", version));
    EXPECT_EQ(version, "1.0.0");
    EXPECT_FALSE(GetFileVersionString(dir.Str() + "/x/file", version));
}

TEST(FileHelpersTest, DeleteDirectoryTreeEmptiesOnlyFoldersInsideTheRoot) {
    qmtest::TempDir dir("qmfiles");
    std::string root = dir.Str() + "/root";
    dir.WriteFile("root/Temp/a.tmp", "x");
    dir.WriteFile("root/Temp/.dot", "x");
    dir.WriteFile("root/Temp/sub/deep/b.tmp", "x");
    dir.WriteFile("root/Temp/.keep/c", "x");
    dir.WriteFile("root/Temp/q/HIWATER.MRK", "x");
    dir.WriteFile("outside/precious", "x");
    fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "root/Temp/link");

    // The third argument keeps HIWATER.MRK, and with it the folder q that holds it. Dot entries
    // are treated by kind: the file .dot goes, but the folder .keep stays with its contents.
    EXPECT_TRUE(DeleteDirectoryTreeWithin(root + "/Temp/", root, true));
    EXPECT_TRUE(fs::exists(dir.Path() / "root/Temp/q/HIWATER.MRK")); // counter files kept when asked
    EXPECT_TRUE(fs::exists(dir.Path() / "root/Temp/.keep/c"));
    EXPECT_FALSE(fs::exists(dir.Path() / "root/Temp/sub"));
    EXPECT_FALSE(fs::exists(dir.Path() / "root/Temp/.dot"));
    EXPECT_FALSE(fs::exists(dir.Path() / "root/Temp/link")); // the link goes, not what it points at
    EXPECT_TRUE(fs::exists(dir.Path() / "outside/precious"));

    // White space around the path is trimmed before the checks. Without the third argument counter
    // files are deleted too, which lets q go.
    EXPECT_TRUE(DeleteDirectoryTreeWithin(" " + root + "/Temp\n", root));
    EXPECT_FALSE(fs::exists(dir.Path() / "root/Temp/q"));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "root/Temp")); // the folder itself stays

    dir.WriteFile("root/file", "x");
    fs::create_directory_symlink(dir.Path() / "outside", dir.Path() / "root/escape");
    // The target must lie strictly below the root once dots and links are resolved. Comparing text
    // alone would accept root/../outside and the link root/escape, since both begin with the
    // root's own path.
    for (std::string refused : {std::string(""), std::string(" \t\r\n"), std::string("/"), root, root + "/",
                                root + "/Temp/../", dir.Str() + "/outside", root + "/../outside", root + "/escape"})
        EXPECT_FALSE(DeleteDirectoryTreeWithin(refused, root)) << refused;
    EXPECT_TRUE(fs::exists(dir.Path() / "root/file"));
    EXPECT_TRUE(fs::exists(dir.Path() / "outside/precious"));
    // With an empty root nothing can be inside it, so even a real folder is refused.
    EXPECT_FALSE(DeleteDirectoryTreeWithin(root + "/Temp", ""));

    // The engine's form checks against the installation root.
    std::string before = InstallRoot();
    // The root is shared by the whole process. The checks up to the restoring call are EXPECT, not
    // ASSERT, so a failure does not return early and leave the test's root set.
    SetInstallRoot(root);
    dir.WriteFile("root/Temp/t", "x");
    EXPECT_TRUE(DeleteDirectoryTree(root + "/Temp/"));
    EXPECT_FALSE(fs::exists(dir.Path() / "root/Temp/t"));
    EXPECT_FALSE(DeleteDirectoryTree(root));
    SetInstallRoot(before);
}

// The limit of 8 leaves room for 7 characters, so the long line yields "0123456". Its remainder is
// dropped rather than returned by the next call, which gives "last" although no newline ends it.
TEST(FileHelpersTest, ReadStreamLineCutsLongLines) {
    std::istringstream in("short\n0123456789abcdef\nlast");
    std::string line;
    ASSERT_TRUE(ReadStreamLine(8, line, in));
    EXPECT_EQ(line, "short");
    ASSERT_TRUE(ReadStreamLine(8, line, in));
    EXPECT_EQ(line, "0123456");
    ASSERT_TRUE(ReadStreamLine(8, line, in));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(ReadStreamLine(8, line, in));
}

// Each case is the file before, the setting and the file after. A key matches whole and in any
// case, keeps the file's spelling, and is rewritten wherever it occurs; an unknown key is
// appended. Every line also loses its leading blanks and CR, and the last one gains a newline, so
// "b 2" becomes "b 2\n".
TEST(FileHelpersTest, RewriteIniValue) {
    qmtest::TempDir dir("qmfiles");
    struct Case {
        const char* before;
        const char* key;
        const char* value;
        const char* after;
    } cases[] = {
        {"Required_Score 3.0\n", "required_score", "5.0", "Required_Score 5.0\n"},
        {"required_scoreX 3.0\n", "required_score", "5.0", "required_scoreX 3.0\nrequired_score 5.0\n"},
        {"  a 1\r\n\tuse_bayes 0\r\nb 2", "use_bayes", "1", "a 1\nuse_bayes 1\nb 2\n"},
        {"use_bayes 0\nx\nUSE_BAYES 0\n", "use_bayes", "1", "use_bayes 1\nx\nUSE_BAYES 1\n"},
        {"", "k", "v", "k v\n"},
    };
    for (const auto& c : cases) {
        auto path = dir.WriteFile("local.cf", c.before);
        EXPECT_TRUE(RewriteIniValue(path.string(), c.key, c.value)) << c.before;
        EXPECT_EQ(qmtest::ReadFile(path), c.after) << c.before;
    }

    auto path = dir.WriteFile("local.cf", "required_score 3.0\n");
    chmod(path.c_str(), 0640);
    // A line break in the key or value would start a line of its own, here a second setting named
    // allow_user_rules. Such calls fail and leave the file as it was.
    EXPECT_FALSE(RewriteIniValue(path.string(), "required_score", "5.0\nallow_user_rules 1"));
    EXPECT_FALSE(RewriteIniValue(path.string(), "required_score", "5.0\r"));
    EXPECT_FALSE(RewriteIniValue(path.string(), "a\nb", "1"));
    EXPECT_EQ(qmtest::ReadFile(path), "required_score 3.0\n");
    EXPECT_TRUE(RewriteIniValue(path.string(), "required_score", "4.0"));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u); // the file keeps its permissions
    // A missing file is an error and is not created, unlike a missing key, which is added.
    EXPECT_FALSE(RewriteIniValue(dir.Str() + "/missing.cf", "k", "v"));
    EXPECT_FALSE(fs::exists(dir.Path() / "missing.cf"));
}

TEST(FileHelpersTest, ReadWiseUpdateValue) {
    qmtest::TempDir dir("qmfiles");
    // A value of 3000 characters must come back whole, so no fixed small buffer may cut it. A
    // missing key and a missing file both give an empty string.
    std::string longValue(3000, 'v');
    auto path = dir.WriteFile("update.ini", "[WiseUpdate]\nVersion=1.0.1\nInstall=" + longValue + "\n");
    EXPECT_EQ(ReadWiseUpdateValue(path.string(), "version"), "1.0.1");
    EXPECT_EQ(ReadWiseUpdateValue(path.string(), "Install"), longValue);
    EXPECT_EQ(ReadWiseUpdateValue(path.string(), "ReadMe"), "");
    EXPECT_EQ(ReadWiseUpdateValue(dir.Str() + "/none.ini", "Version"), "");
}
