// The nightly log archive with a hand-set clock and file times set by touch:
// the archive's name, its content as unzip and bsdtar see it, what is
// deleted afterwards, and the clean-up of old archives.
#include "SMTPEngine/maintenance/LogArchive.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "database/connection/GlobalSettings.h"
#include "foundation/log/LogQueue.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using maintenancetest::At;

namespace {

using namespace maintenancetest;

using qmtest::RunShell;

void Touch(const fs::path& file, const std::string& date) {
    // A failed assertion here leaves only this helper, so the test is marked as failed but carries
    // on.
    ASSERT_EQ(RunShell("touch -d '" + date + "' '" + file.string() + "'"), 0);
}

class LogArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetSetting("Directories", "LogFiles", logs_.Str() + "/");
        SetSetting("Logs", "ArchiveLogs", "YES");
        SetSetting("Logs", "ArchiveAge", "14");
        SetSetting("Logs", "DeleteZips", "YES");
        SetSetting("Logs", "DeleteZipsAfterDays", "90");
        // With an age of 14 days this clock puts the limit at 1 March, and the archive is named
        // after the day before it, 28 February 2026, a Saturday.
        clock_.local = At(2026, 3, 15, 10, 30);
    }
    void TearDown() override {
        // The log queue is shared by the whole process, so it is emptied here to keep these lines
        // out of later tests.
        LogQueueEntry entry;
        while (CLogQueue::Instance().Pop(entry)) {
        }
    }
    fs::path Write(const std::string& name, const std::string& date) {
        fs::path file = logs_.WriteFile(name, "line of " + name + "\n");
        Touch(file, date);
        return file;
    }
    std::vector<std::string> Listing(const fs::path& archive) {
        std::string out;
        EXPECT_EQ(RunShell("bsdtar -tf '" + archive.string() + "'", &out), 0);
        std::vector<std::string> names;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) names.push_back(line);
        // Sorted because the order of entries inside the archive is not part of what the tests
        // promise.
        std::sort(names.begin(), names.end());
        return names;
    }

    qmtest::TempDir logs_{"qmlogarchive"};
    maintenancetest::TestClock clock_;
};

TEST_F(LogArchiveTest, OldLogsGoIntoOneZipNamedAfterTheDayBeforeTheAge) {
    // The first two files are older than the limit and go into the archive, the second by just an
    // hour. The third is too young. The text file is old enough, but its name is not that of a
    // log, so it must stay where it is.
    Write("SYSTEM-0220.log", "2026-02-20 12:00");
    Write("INBOUND-0228.old", "2026-02-28 23:00");
    Write("ROUTING-0310.log", "2026-03-10 12:00");
    Write("notes.txt", "2026-01-01 12:00");

    ArchiveLogs(clock_);

    const fs::path archive = logs_.Path() / "OldLogs" / "Logs-2026-02-28-Sat.zip";
    ASSERT_TRUE(fs::exists(archive));
    // This makes unzip read every entry and compare its checksum, so a damaged archive fails here
    // even if its listing looks right.
    EXPECT_EQ(RunShell("unzip -t '" + archive.string() + "' >/dev/null"), 0);
    EXPECT_EQ(Listing(archive), (std::vector<std::string>{"INBOUND-0228.old", "SYSTEM-0220.log"}));
    // Archived logs are removed from the folder, so from here on the zip holds the only copy.
    EXPECT_FALSE(fs::exists(logs_.Path() / "SYSTEM-0220.log"));
    EXPECT_FALSE(fs::exists(logs_.Path() / "INBOUND-0228.old"));
    EXPECT_TRUE(fs::exists(logs_.Path() / "ROUTING-0310.log"));
    EXPECT_TRUE(fs::exists(logs_.Path() / "notes.txt"));
    std::string content;
    // Reads the entry back, to show that the content was stored and not just the name.
    RunShell("unzip -p '" + archive.string() + "' SYSTEM-0220.log", &content);
    EXPECT_EQ(content, "line of SYSTEM-0220.log\n");
}

TEST_F(LogArchiveTest, WithoutOldLogsNoArchiveButOldArchivesStillGo) {
    Write("ROUTING-0310.log", "2026-03-10 12:00");
    const fs::path oldZip = logs_.WriteFile("OldLogs/Logs-2025-11-01-Sat.zip", "zip");
    const fs::path recentZip = logs_.WriteFile("OldLogs/Logs-2026-02-01-Sun.ZIP", "zip");
    // At the test's clock this archive is 133 days old and the next one 41, on either side of the
    // 90-day limit. Names and file times agree, so both point to the same result.
    Touch(oldZip, "2025-11-02 12:00");
    Touch(recentZip, "2026-02-02 12:00");

    ArchiveLogs(clock_);

    // With nothing old enough to pack, no empty archive may appear, yet the clean-up of old
    // archives still has to run.
    EXPECT_FALSE(fs::exists(logs_.Path() / "OldLogs" / "Logs-2026-02-28-Sat.zip"));
    EXPECT_FALSE(fs::exists(oldZip));
    EXPECT_TRUE(fs::exists(recentZip));
    EXPECT_TRUE(fs::exists(logs_.Path() / "ROUTING-0310.log"));
}

TEST_F(LogArchiveTest, SwitchedOffOrFailedArchivesDeleteNothing) {
    struct Case {
        const char* name;
        const char* archiveLogs;
        const char* age;
        bool blockFolder; // "OldLogs" is a file, so no archive can be written
    } cases[] = {
        {"archiving off", "NO", "14", false},
        {"age 0", "YES", "0", false},
        {"the archive cannot be written", "YES", "14", true},
    };
    for (const Case& c : cases) {
        SetSetting("Logs", "ArchiveLogs", c.archiveLogs);
        SetSetting("Logs", "ArchiveAge", c.age);
        // Old enough to be archived in each case, so its survival shows that the switch or the
        // failure stopped the deletion.
        const fs::path old = Write("SYSTEM-0220.log", "2026-02-20 12:00");
        // A plain file in the place of the folder makes writing the archive fail. It stays there
        // afterwards, which is why this case has to come last.
        if (c.blockFolder) logs_.WriteFile("OldLogs", "not a folder");
        ArchiveLogs(clock_);
        // Logs may be deleted only after their archive has been written, otherwise a failure would
        // lose them.
        EXPECT_TRUE(fs::exists(old)) << c.name;
    }
}

} // namespace
