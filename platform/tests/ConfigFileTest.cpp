/*
 * Checks two things: replacing a file, in one call or in the steps write, sync and rename, and
 * reading and changing named settings in a configuration file. The tests that touch files use a
 * temporary folder of their own, so counting its entries shows whether a leftover remains. Where a
 * setting must be proved to be in the file, it is read back through a second ConfigFile on the
 * same path. Environment variables are changed through ScopedEnv, which restores them when its
 * scope ends.
 */
#include "platform/AtomicFile.h"
#include "platform/ConfigFile.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The mask 07777 keeps the setuid, setgid and sticky bits, so an unexpected one would fail the
// comparison. When stat fails, the failure is recorded and 0 is returned.
unsigned ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

// Restores an environment variable when the test ends.
class ScopedEnv {
public:
    // Only the pointer to the name is kept, so the name must outlive the object, as the literals
    // used here do. A null value removes the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the change, because setenv may overwrite what getenv
        // pointed to. An empty optional means the variable was not set, which differs from being
        // set to an empty text.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(AtomicFile, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
    qmtest::TempDir dir;
    std::string path = (dir.Path() / "f.txt").string();
    ASSERT_TRUE(qm::WriteFileAtomically(path, "first", 0644));
    EXPECT_EQ(ModeOf(path), 0644u);
    // The second write asks for a narrower mode, which shows that the mode given counts and not
    // that of the file being replaced.
    ASSERT_TRUE(qm::WriteFileAtomically(path, "second", 0600));
    EXPECT_EQ(qmtest::ReadFile(path), "second");
    EXPECT_EQ(ModeOf(path), 0600u);
    // One entry is the file itself; a second would be a temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);

    int error = 0;
    EXPECT_FALSE(qm::WriteFileAtomically((dir.Path() / "no/such/f").string(), "x", 0600, &error));
    EXPECT_EQ(error, ENOENT);
}

// A staged file reaches its path only through all three steps; whatever
// step it stops after, no temporary file is left and an older file stays.
TEST(AtomicFile, AStagedFileIsInPlaceOnlyWhenWrittenSyncedAndRenamed) {
    struct Case {
        const char* what;
        // The steps add up: 2 means written and synced, and only 3 reaches the rename.
        int steps; // 1 written, 2 synced, 3 renamed
        const char* content;
    };
    const Case cases[] = {
        {"written only", 1, "older"},
        {"written and synced", 2, "older"},
        {"renamed", 3, "newer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qmtest::TempDir dir;
        const std::string path = (dir.Path() / "f.txt").string();
        ASSERT_TRUE(qm::WriteFileAtomically(path, "older", 0600));
        {
            // The inner scope lets the content be checked twice: while the staged file exists, and
            // after its destructor has cleaned up.
            qm::StagedFile file;
            ASSERT_TRUE(file.Write(path, "newer", 0644));
            if (c.steps >= 2) ASSERT_TRUE(file.Sync());
            if (c.steps >= 3) ASSERT_TRUE(file.Rename());
            EXPECT_EQ(qmtest::ReadFile(path), c.content);
        }
        EXPECT_EQ(qmtest::ReadFile(path), c.content);
        // The mode arrives together with the content: 0644 after the rename, otherwise the 0600 of
        // the older file.
        EXPECT_EQ(ModeOf(path), c.steps == 3 ? 0644u : 0600u);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
        EXPECT_TRUE(qm::SyncFolderOf(path));
    }
}

TEST(AtomicFile, AStagedFileReportsWhatFailed) {
    qmtest::TempDir dir;
    int error = 0;
    qm::StagedFile missingFolder;
    EXPECT_FALSE(missingFolder.Write((dir.Path() / "no/such/f").string(), "x", 0600, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(qm::SyncFolderOf((dir.Path() / "no/such/f").string(), &error));
    EXPECT_EQ(error, ENOENT);

    // Renamed before it is on disk: refused, and nothing is left.
    {
        // A rename before the sync could, after a crash, leave the name on a file whose data never
        // reached the disk.
        qm::StagedFile unsynced;
        ASSERT_TRUE(unsynced.Write((dir.Path() / "f").string(), "x", 0600));
        EXPECT_FALSE(unsynced.Rename(&error));
        EXPECT_EQ(error, EINVAL);
    }
    // Over a folder: the rename fails and takes the temporary file with it.
    fs::create_directory(dir.Path() / "folder");
    {
        qm::StagedFile overFolder;
        ASSERT_TRUE(overFolder.Write((dir.Path() / "folder").string(), "x", 0600));
        ASSERT_TRUE(overFolder.Sync());
        EXPECT_FALSE(overFolder.Rename(&error));
        EXPECT_EQ(error, EISDIR);
        // Counted while overFolder still exists, so it is the failed rename, not the destructor,
        // that removed the temporary file. The one entry is the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

// Written into a file that is there already: that file takes the path's
// name when renamed, and is gone when the staged file goes before.
TEST(AtomicFile, AFileStagedIntoAnotherRenamesThatOneOrRemovesIt) {
    for (const bool renamed : {true, false}) {
        SCOPED_TRACE(renamed ? "renamed" : "not renamed");
        qmtest::TempDir dir;
        const std::string marker = (dir.Path() / "f.lck").string();
        const std::string path = (dir.Path() / "f.txt").string();
        ASSERT_TRUE(qm::WriteFileAtomically(marker, "", 0600));
        {
            qm::StagedFile file;
            ASSERT_TRUE(file.WriteInto(marker, path, "content", 0644));
            ASSERT_TRUE(file.Sync());
            if (renamed) ASSERT_TRUE(file.Rename());
        }
        // The marker is gone in both rounds: after a rename it has become the target file,
        // otherwise the destructor has removed it.
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(fs::exists(path), renamed);
        if (renamed) {
            EXPECT_EQ(qmtest::ReadFile(path), "content");
            EXPECT_EQ(ModeOf(path), 0644u);
        }
        int error = 0;
        qm::StagedFile missing;
        // The marker no longer exists by now. WriteInto does not create it but fails with ENOENT.
        EXPECT_FALSE(missing.WriteInto(marker, path, "x", 0644, &error));
        EXPECT_EQ(error, ENOENT);
    }
}

TEST(ConfigFile, MissingFileGivesDefaults) {
    qmtest::TempDir dir;
    qm::ConfigFile config((dir.Path() / "none.conf").string());
    EXPECT_EQ(config.GetString("DBPath"), std::nullopt);
    EXPECT_EQ(config.GetDword("RunAsService", 1), 1u);
    // Both variables are cleared so that the environment of whoever runs the tests cannot take the
    // place of the administrator defaults.
    ScopedEnv user("ISC_USER", nullptr), password("ISC_PASSWORD", nullptr);
    EXPECT_EQ(config.DBUser(), "QUILLMERE");
    EXPECT_EQ(config.DBPassword(), "");
    EXPECT_EQ(config.DBAdminUser(), "sysdba");
    EXPECT_EQ(config.DBAdminPassword(), "plumbtide");
}

TEST(ConfigFile, RoundTripKeepsOtherLinesAndIsPrivate) {
    qmtest::TempDir dir;
    fs::path path = dir.WriteFile("q.conf", "# operator's note\n[Other]\nX=1\n[Quillmere]\nDBPath=/old\n");
    ::chmod(path.c_str(), 0644);
    qm::ConfigFile config(path.string());

    // The file spells this name DBPath, so the lookup has to ignore case to change that entry.
    ASSERT_TRUE(config.SetString("dbpath", "/data/quillmere.fdb"));
    ASSERT_TRUE(config.SetDword("RunAsService", 0));
    ASSERT_TRUE(config.SetString("URL", "http://mail.example.com:8080/"));
    // The file was set to 0644 above, so writing a setting must narrow the mode of an existing
    // file too.
    EXPECT_EQ(ModeOf(path), 0600u);

    qm::ConfigFile reread(path.string());
    EXPECT_EQ(reread.GetString("DBPath"), "/data/quillmere.fdb");
    EXPECT_EQ(reread.GetDword("RunAsService"), 0u);
    EXPECT_EQ(reread.GetString("url", ""), "http://mail.example.com:8080/");
    std::string text = qmtest::ReadFile(path);
    EXPECT_NE(text.find("# operator's note\n[Other]\nX=1\n"), std::string::npos) << text;
    // A line break inside a value would make its rest a line of its own in the file. Such a value
    // is refused and the old one stays.
    EXPECT_FALSE(config.SetString("URL", "a\nb"));
    EXPECT_EQ(reread.GetString("URL", ""), "http://mail.example.com:8080/");
}

TEST(ConfigFile, DwordParsing) {
    qmtest::TempDir dir;
    fs::path path =
        dir.WriteFile("q.conf", "[Quillmere]\nA=42\nB=0x1F\nC=4294967295\nD=4294967296\nE=-1\nF=12abc\nG=\n");
    qm::ConfigFile config(path.string());
    struct Case {
        const char* name;
        std::optional<uint32_t> value;
    };
    // 0x1F is 16 + 15 = 31. C is the largest 32-bit value and D is one more, so D gives nothing
    // instead of wrapping to 0. A sign, trailing letters or an empty text also give no value, not
    // a partly read number.
    const Case cases[] = {{"A", 42},           {"B", 31},           {"C", 4294967295u}, {"D", std::nullopt},
                          {"E", std::nullopt}, {"F", std::nullopt}, {"G", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(config.GetDword(c.name), c.value) << c.name;
}

// The programs' own account is always the stored one; the environment
// stands in for the administrator's only.
TEST(ConfigFile, EnvironmentTakesThePlaceOfTheStoredAdministratorOnly) {
    qmtest::TempDir dir;
    fs::path path = dir.WriteFile("q.conf",
                                  "[Quillmere]\nDBUser=stored\nDBPassword=storedpw\n"
                                  "DBAdminUser=admin\nDBAdminPassword=adminpw\n");
    qm::ConfigFile config(path.string());
    struct Case {
        const char* envUser;
        const char* envPassword;
        const char* adminUser;
        const char* adminPassword;
    };
    // The last row sets both variables to empty texts, which must count as not set, so the stored
    // administrator is used.
    const Case cases[] = {
        {nullptr, nullptr, "admin", "adminpw"}, {"envuser", "envpw", "envuser", "envpw"}, {"", "", "admin", "adminpw"}};
    for (const Case& c : cases) {
        // Both objects end with each round, so the next row starts from the original environment.
        ScopedEnv user("ISC_USER", c.envUser), password("ISC_PASSWORD", c.envPassword);
        // A std::string must not be built from a null pointer, so the unset case gets a label of
        // its own.
        const std::string label = c.envUser ? c.envUser : "(unset)";
        EXPECT_EQ(config.DBUser(), "stored") << label;
        EXPECT_EQ(config.DBPassword(), "storedpw") << label;
        EXPECT_EQ(config.DBAdminUser(), c.adminUser) << label;
        EXPECT_EQ(config.DBAdminPassword(), c.adminPassword) << label;
    }
}

TEST(ConfigFile, PathFromEnvironment) {
    {
        ScopedEnv env("QUILLMERE_CONFIG", "/tmp/x.conf");
        EXPECT_EQ(qm::ConfigFilePath(), "/tmp/x.conf");
    }
    ScopedEnv env("QUILLMERE_CONFIG", nullptr);
    EXPECT_EQ(qm::ConfigFilePath(), "/etc/quillmere/quillmere.conf");
}

TEST(ConfigFile, ConcurrentWritersLoseNoValue) {
    qmtest::TempDir dir;
    std::string path = (dir.Path() / "q.conf").string();
    // Four threads write 10 values each into one file, 40 different names in all. If two of them
    // changed the same old text, the later write would drop the other's value, and a name would be
    // missing below.
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // Each thread has its own ConfigFile, so the protection cannot come from a lock inside
            // one shared object.
            qm::ConfigFile config(path);
            for (int i = 0; i < 10; ++i)
                config.SetDword("K" + std::to_string(t) + "_" + std::to_string(i), uint32_t(i));
        });
    for (auto& w : writers) w.join();
    qm::ConfigFile config(path);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(config.GetDword("K" + std::to_string(t) + "_" + std::to_string(i)), uint32_t(i));
}

} // namespace
