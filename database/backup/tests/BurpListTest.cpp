// The list of backup files: entries stay numbered from 0 without gaps
// through additions, deletions and automatic deletion; only keys of the list
// and plain backup names are accepted.
#include "database/backup/BurpList.h"

#include "foundation/config/IniFile.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test runs on a fresh temporary folder, so deleting files or editing the list in one test
// cannot reach another.
class BackupListTest : public ::testing::Test {
protected:
    // Three listed files, oldest first.
    void SetUp() override {
        for (const char* name : {"Backup20240101120000.fbk", "Export20240102120000.fbk", "Backup20240103120000.fbk"}) {
            files_.push_back(dir_.WriteFile(name, "x").string());
            // The path is kept exactly as it was added, so tests can compare list entries with
            // files_ as plain strings.
            ASSERT_TRUE(list_.Add(files_.back()));
        }
    }

    // The list as the file holds it: Count and every Backup<n> key present.
    std::vector<std::string> Listed() const {
        std::vector<std::string> paths;
        const int count = list_.Count();
        // Reads two numbers past the end to catch leftovers of a renumbering. With a count of 3 it
        // reads Backup0 to Backup4, and the last two must be absent.
        for (int i = 0; i < count + 2; ++i) {
            const std::string value =
                qm::ReadPrivateProfileString("Backups", "Backup" + std::to_string(i), "<none>", list_.File());
            if (i < count)
                paths.push_back(value);
            else
                EXPECT_EQ(value, "<none>") << "stale key Backup" << i;
        }
        return paths;
    }

    // dir_ must stay declared before list_: members are built in declaration order, and list_
    // takes its path from dir_.
    qmtest::TempDir dir_{"qmburp"};
    CBackupList list_{BackupListFile(dir_.Str())};
    std::vector<std::string> files_;
};

TEST_F(BackupListTest, AddAppendsInOrder) {
    EXPECT_EQ(list_.File(), dir_.Str() + "/backup.ini");
    EXPECT_EQ(Listed(), files_);
    const auto entries = list_.Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2].key, "Backup2");
    EXPECT_EQ(entries[2].path, files_[2]);
}

TEST_F(BackupListTest, DeletingFromTheMiddleMovesLaterEntriesDown) {
    ASSERT_TRUE(list_.DeleteKey("Backup1"));
    EXPECT_EQ(Listed(), (std::vector<std::string>{files_[0], files_[2]}));
    EXPECT_FALSE(fs::exists(files_[1]));
    EXPECT_TRUE(fs::exists(files_[0]));
    EXPECT_TRUE(fs::exists(files_[2]));
    // The number is a position and not a lasting identity: after the deletion Backup1 names the
    // file that was Backup2.
    EXPECT_EQ(list_.PathOfKey("Backup1"), files_[2]);
}

TEST_F(BackupListTest, SeveralKeysDeleteTheEntriesTheyNamedTogether) {
    // Keys refer to the numbering before the call. Deleted one at a time, Backup1 would already
    // mean files_[2] once Backup0 was gone. The repeated Backup0 and the two unknown keys add
    // nothing to the result of 2.
    EXPECT_EQ(list_.DeleteKeys({"Backup0", "Backup1", "Backup0", "Backup7", "x"}), 2);
    EXPECT_EQ(Listed(), (std::vector<std::string>{files_[2]}));
    EXPECT_FALSE(fs::exists(files_[0]));
    EXPECT_FALSE(fs::exists(files_[1]));
    EXPECT_TRUE(fs::exists(files_[2]));
}

TEST_F(BackupListTest, KeysOutsideTheListAreRefused) {
    // Near misses of a valid key: one past the end, a sign, a leading zero, other case, inner or
    // trailing blanks, other keys of the file, a path, and a number too large for a 32-bit int.
    for (const char* key : {"Backup3", "Backup-1", "Backup01", "backup0", "Backup", "Backup 1", "Backup1 ", "Backup+1",
                            "Count", "../Backup0", "Backup99999999999", "File", ""}) {
        EXPECT_EQ(list_.IndexOfKey(key), -1) << key;
        EXPECT_EQ(list_.PathOfKey(key), "") << key;
        EXPECT_FALSE(list_.DeleteKey(key)) << key;
    }
    // The refused deletions must have changed neither the list nor the files on disk.
    EXPECT_EQ(Listed(), files_);
    for (const auto& file : files_) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(list_.IndexOfKey("Backup2"), 2);
}

TEST_F(BackupListTest, AutomaticDeletionKeepsTheNewestAndNeverEmptiesTheList) {
    // A keep of 2 leaves files 1 and 2 of the three. A keep above the count, of zero or below zero
    // deletes nothing.
    const struct {
        int keep;
        std::vector<int> remaining; // indices into files_
    } cases[] = {
        {1, {2}}, {2, {1, 2}}, {3, {0, 1, 2}}, {7, {0, 1, 2}}, {0, {0, 1, 2}}, {-1, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        qmtest::TempDir dir("qmburp");
        CBackupList list(BackupListFile(dir.Str()));
        std::vector<std::string> files;
        for (int i = 0; i < 3; ++i) {
            files.push_back(dir.WriteFile("Backup2024010112000" + std::to_string(i) + ".fbk", "x").string());
            list.Add(files.back());
        }
        list.DeleteOldest(c.keep);
        std::vector<std::string> expected;
        for (int i = 0; i < 3; ++i) {
            const bool kept = std::find(c.remaining.begin(), c.remaining.end(), i) != c.remaining.end();
            EXPECT_EQ(fs::exists(files[i]), kept) << "keep " << c.keep << " file " << i;
            if (kept) expected.push_back(files[i]);
        }
        EXPECT_EQ(list.Count(), static_cast<int>(expected.size())) << "keep " << c.keep;
        // Survivors are numbered from 0 again: with a keep of 2, files[1] must answer to Backup0
        // and files[2] to Backup1.
        for (std::size_t i = 0; i < expected.size(); ++i)
            EXPECT_EQ(list.PathOfKey("Backup" + std::to_string(i)), expected[i]) << "keep " << c.keep;
    }
}

TEST_F(BackupListTest, PendingRestoreIsTakenOnce) {
    EXPECT_EQ(list_.TakePendingRestore(), "");
    ASSERT_TRUE(list_.SetPendingRestore(files_[1]));
    // The request lies in the same file as the list, under a section of its own, so taking it must
    // leave the Backups section as it was.
    EXPECT_EQ(qm::ReadPrivateProfileString("Restore", "File", "", list_.File()), files_[1]);
    EXPECT_EQ(list_.TakePendingRestore(), files_[1]);
    // Taking the request removes the key itself and does not just blank it; an empty value would
    // read as "" and not as the default.
    EXPECT_EQ(qm::ReadPrivateProfileString("Restore", "File", "<none>", list_.File()), "<none>");
    EXPECT_EQ(list_.TakePendingRestore(), "");
    EXPECT_EQ(Listed(), files_);
}

TEST(BackupListFileTest, MissingFileReadsEmpty) {
    qmtest::TempDir dir("qmburp");
    // The folder is given with a trailing slash here and without one in the fixture; both must
    // lead to the same path.
    CBackupList list(BackupListFile(dir.Str() + "/"));
    EXPECT_EQ(list.File(), dir.Str() + "/backup.ini");
    EXPECT_EQ(list.Count(), 0);
    EXPECT_TRUE(list.Entries().empty());
    EXPECT_EQ(list.IndexOfKey("Backup0"), -1);
    // Trimming a list that has no file must not create one.
    list.DeleteOldest(1);
    EXPECT_FALSE(fs::exists(list.File()));
}

TEST(BackupNamesTest, OnlyPlainBackupAndExportNamesAreAccepted) {
    // The two functions are judged apart. A date needs only the prefix and 14 digits at the start,
    // so the .zip name has one, while acceptance covers the whole name and refuses anything after
    // the extension.
    const struct {
        const char* name;
        bool accepted;
        const char* date;
    } cases[] = {
        {"Backup20240101120000.fbk", true, "2024-01-01 12:00:00"},
        {"Export20231231235959.FBK", true, "2023-12-31 23:59:59"},
        {"notes.txt", false, "?"},
        {"Backup2024010112000.fbk", false, "?"},
        {"backup20240101120000.fbk", false, "?"},
        {"Backup20240101120000.zip", false, "2024-01-01 12:00:00"},
        {"Backup20240101120000.fbk/../../../etc/cron.d/x", false, "2024-01-01 12:00:00"},
        {"../Backup20240101120000.fbk", false, "?"},
        {"Backup20240101120000/../x.fbk", false, "2024-01-01 12:00:00"},
        {"Backup20240101120000.fbk.sh", false, "2024-01-01 12:00:00"},
        {"Backup2024-01-01120000.fbk", false, "?"},
        {"", false, "?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsBackupFileName(c.name), c.accepted) << c.name;
        EXPECT_EQ(BackupDateOfName(c.name), c.date) << c.name;
    }
    // One-digit parts are padded to two digits, and the flag selects the Export prefix. The folder
    // may end in a slash or not.
    const int t[6] = {2024, 3, 4, 5, 6, 7};
    EXPECT_EQ(BackupFileName("/b", false, t), "/b/Backup20240304050607.fbk");
    EXPECT_EQ(BackupFileName("/b/", true, t), "/b/Export20240304050607.fbk");
}

} // namespace
