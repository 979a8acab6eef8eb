// The retention job against the real Firebird server: which messages go,
// in which batches, what a stop in between leaves, transcripts shared by two
// messages, and the attachment files it may and may not delete.
#include "SMTPEngine/maintenance/RetentionJob.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "database/connection/GlobalSettings.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/Str.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace maintenancetest;

// Sets a file's last write to `days` days ago.
void Age(const fs::path& file, int days) {
    // Counts on the filesystem's own clock, so no conversion between clocks is needed, and a day
    // is taken as 24 hours.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

class RetentionJobTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        qmtest::UseProjectLanguageTexts();
        dbtest::FreshDatabaseTest::SetUp();
        if (IsSkipped()) return;
        // The rows are dated by the server's clock.
        clock_.local = qm::CurrentLocalTime();
        // Messages go after 30 days, while transcripts and bandwidth records are left alone, so a
        // test has to switch those on if it needs them.
        SetSetting("Archiving", "MsgRetentionAction", "1");
        SetSetting("Archiving", "DeleteDays", "30");
        SetSetting("Archiving", "MsgTScriptRetention", "0");
        SetSetting("Archiving", "DeleteBandwidth", "NO");
        SetSetting("Directories", "Attachments", attachments_.Str() + "/");
        DrainLog();
    }
    void TearDown() override {
        dbtest::FreshDatabaseTest::TearDown();
        qmtest::ForgetProjectLanguageTexts();
    }

    // `count` rows from id `first` on, spread over the states, `ageDays` old.
    void InsertMessages(int64_t first, int count, const std::vector<int>& states, int ageDays) {
        std::string list;
        for (int state : states) list += (list.empty() ? "" : ",") + std::to_string(state);
        // The loop runs inside the server, so 12,000 rows cost one statement. The remainder of the
        // row number picks the state: with seven states, rows 0 and 7 both get the first one.
        Exec("execute block as declare i integer = 0; begin while (i < " + std::to_string(count) +
             ") do begin insert into messages (id, state, datetime, msgbodyid, logid, outlogid) values (" +
             std::to_string(first) + " + :i, decode(mod(:i, " + std::to_string(states.size()) + "), " +
             DecodeArms(states) + "), dateadd(-" + std::to_string(ageDays) +
             " day to current_timestamp), 0, 0, 0); i = i + 1; end end");
    }
    // Builds the pairs for the SQL decode call: the states 3 and 4 give "0, 3, 1, 4, 0". The last
    // 0 is the value for no match, which a remainder below the number of states never reaches.
    static std::string DecodeArms(const std::vector<int>& states) {
        std::string arms;
        for (size_t i = 0; i < states.size(); ++i)
            arms += (i ? ", " : "") + std::to_string(i) + ", " + std::to_string(states[i]);
        return arms + ", 0";
    }
    // The condition goes into the statement as it is, so "1=1" counts the whole table.
    int64_t Count(const std::string& where) { return Int("select count(*) from messages where " + where); }

    // Stays set until it is reset, so a job started after a stop would end early as well.
    qm::Event shutdown_{qm::EventReset::Manual, false};
    maintenancetest::TestClock clock_;
    qmtest::TempDir attachments_{"qmattachments"};
};

// The states in which the job may remove a message once it is old enough.
const std::vector<int> kFinalStates = {3, 4, 5, 6, 7, 8, 9};

TEST_F(RetentionJobTest, OldFinalMessagesGoInBatchesOf5000AndOthersStay) {
    // Three groups keep the conditions apart: 40 days old and final, which must go; 400 days old
    // in other states, which must stay at any age; and final but one day old, which is too young.
    InsertMessages(1, 12000, kFinalStates, 40);
    InsertMessages(20001, 30, {2, 10, 11}, 400);
    InsertMessages(30001, 10, {3}, 1);

    CRetentionJob job(db_, shutdown_, clock_);
    std::vector<size_t> batches;
    job.OnBatchCommitted([&](size_t n) { batches.push_back(n); });
    EXPECT_TRUE(job.Run());

    // The 12,000 rows split into two full batches and a rest of 2,000, with no empty batch
    // reported at the end.
    EXPECT_EQ(batches, (std::vector<size_t>{5000, 5000, 2000}));
    EXPECT_EQ(Count("id <= 12000"), 0);
    EXPECT_EQ(Count("state in (2, 10, 11)"), 30);
    EXPECT_EQ(Count("id > 30000"), 10);
    const std::string log = DrainLog();
    EXPECT_NE(log.find(LangText(1717)), std::string::npos) << log;
    EXPECT_NE(log.find(LangText(1718)), std::string::npos) << log;
}

TEST_F(RetentionJobTest, StopAfterTheFirstBatchEndsTheJobAndTheNextRunFinishes) {
    InsertMessages(1, 12000, kFinalStates, 40);
    {
        CRetentionJob job(db_, shutdown_, clock_);
        // The callback comes after the commit, so the stop falls between two batches and the first
        // one is already permanent.
        job.OnBatchCommitted([&](size_t) { shutdown_.Set(); });
        EXPECT_FALSE(job.Run());
    }
    // Of 12,000 rows, 5,000 are gone for good and 7,000 are left for the next run, so a stop loses
    // no work.
    EXPECT_EQ(Count("1=1"), 7000);
    const std::string log = DrainLog();
    EXPECT_NE(log.find(LangText(1207)), std::string::npos) << log;
    // The closing text must be missing after a stop, since the job did not finish.
    EXPECT_EQ(log.find(LangText(1718)), std::string::npos) << log;

    // Without the reset, the second run would find the old stop still set.
    shutdown_.Reset();
    EXPECT_TRUE(CRetentionJob(db_, shutdown_, clock_).Run());
    EXPECT_EQ(Count("1=1"), 0);
}

TEST_F(RetentionJobTest, TranscriptOfTwoMessagesIsRemovedOnce) {
    // Message removal is off and transcripts go after 14 days, so the two rules are seen to work
    // separately.
    SetSetting("Archiving", "MsgRetentionAction", "0");
    SetSetting("Archiving", "MsgTScriptRetention", "1");
    SetSetting("Archiving", "DeleteMsgTScriptDays", "14");
    Exec("insert into messagelogs (id, logtxt) values (50, 'shared')");
    Exec("insert into messagelogs (id, logtxt) values (51, 'fresh')");
    // Two old messages share transcript 50, one through `logid` and the other through `outlogid`,
    // so both columns have to be searched. Their states are not final ones, which shows that
    // transcripts go by age alone.
    Exec(
        "insert into messages (id, state, datetime, logid, outlogid) values (1, 2, dateadd(-20 day to "
        "current_timestamp), 50, 0)");
    Exec(
        "insert into messages (id, state, datetime, logid, outlogid) values (2, 10, dateadd(-20 day to "
        "current_timestamp), 0, 50)");
    // Transcript 51 belongs to a message of today and must stay.
    Exec("insert into messages (id, state, datetime, logid, outlogid) values (3, 3, current_timestamp, 51, 0)");

    EXPECT_TRUE(CRetentionJob(db_, shutdown_, clock_).Run());
    EXPECT_EQ(Int("select count(*) from messagelogs where id = 50"), 0);
    EXPECT_EQ(Int("select count(*) from messagelogs where id = 51"), 1);
    // Only the transcripts are removed; the messages that used them remain.
    EXPECT_EQ(Count("1=1"), 3);
    CStr removed;
    // The expected count is 1 although two messages name the transcript, so the job must not count
    // or delete it twice.
    removed.FormatResource(1195, 1, 14);
    EXPECT_NE(DrainLog().find(removed.c_str()), std::string::npos);
}

TEST_F(RetentionJobTest, DeleteDaysZeroRemovesNothing) {
    // Zero means that nothing expires. Taken as an age of no days, it would remove everything
    // below.
    SetSetting("Archiving", "DeleteDays", "0");
    InsertMessages(1, 20, kFinalStates, 400);
    Exec("insert into users (id, isvalid, isenabled, mailbox) values (20, 1, 1, 'anna')");
    Exec(
        "insert into quarantine_reports (guid, userid, datetime) values ('old', 20, dateadd(-400 day to "
        "current_timestamp))");
    // Together with the rows above, this gives one old item for each kind of data that the setting
    // covers: messages, quarantine reports and attachment files.
    const fs::path file = attachments_.WriteFile("2025/01/02/03/QM000000001.MSG", "part");
    Age(file, 400);

    EXPECT_TRUE(CRetentionJob(db_, shutdown_, clock_).Run());
    EXPECT_EQ(Count("1=1"), 20);
    EXPECT_EQ(Int("select count(*) from quarantine_reports"), 1);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_NE(DrainLog().find(LangText(1204)), std::string::npos);
}

TEST_F(RetentionJobTest, OnlyOldStoredAttachmentFilesGo) {
    // A file goes only if it is old, has a stored attachment's name in upper or lower case, and
    // lies under folders for year, month, day and hour. The old files that stay each break one of
    // these conditions, such as a fitting name directly in the root or below a folder that is not
    // a year.
    struct File {
        const char* name;
        int ageDays;
        bool goes;
    } files[] = {
        {"2025/01/02/03/QM000000001.MSG", 40, true},   {"2025/01/02/03/qm000000002.msg", 40, true},
        {"2026/03/14/09/QM000000003.MSG", 1, false},   {"HIWATER.MRK", 40, false},
        {"2025/01/02/03/notes.txt", 40, false},        {"QM000000004.MSG", 40, false},
        {"other/01/02/03/QM000000005.MSG", 40, false},
    };
    for (const File& f : files) Age(attachments_.WriteFile(f.name, "x"), f.ageDays);

    EXPECT_TRUE(CRetentionJob(db_, shutdown_, clock_).Run());
    for (const File& f : files) EXPECT_EQ(fs::exists(attachments_.Path() / f.name), !f.goes) << f.name;
    // Clearing out old files must not remove the attachment folder itself.
    EXPECT_TRUE(fs::is_directory(attachments_.Path()));
}

TEST(RetentionAttachmentSweep, RefusesTheFilesystemRootAndTheInstallationRoot) {
    qmtest::TempDir install("qminstall");
    // The installation root is a setting of the whole process, so it is kept here and put back at
    // the end for later tests.
    const std::string saved = InstallRoot();
    SetInstallRoot(install.Str());
    // Name, folders and age all fit the rule for deletion, so the file survives only because the
    // sweep refuses the root.
    const fs::path kept = install.WriteFile("2025/01/02/03/QM000000001.MSG", "x");
    Age(kept, 400);
    const qm::SystemTime now = qm::CurrentUtcTime();
    // The result -1 means refused, which a caller can tell from 0 for a sweep that found nothing
    // to delete.
    EXPECT_EQ(CRetentionJob::DeleteOldAttachmentFiles("/", now), -1);
    EXPECT_EQ(CRetentionJob::DeleteOldAttachmentFiles(install.Str() + "/", now), -1);
    // This path leads back to the installation root although its text differs, so the paths have
    // to be normalized before they are compared.
    EXPECT_EQ(CRetentionJob::DeleteOldAttachmentFiles(install.Str() + "/sub/..", now), -1);
    EXPECT_TRUE(fs::exists(kept));
    SetInstallRoot(saved);
}

} // namespace
