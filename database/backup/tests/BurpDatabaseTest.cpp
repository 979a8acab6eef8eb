// Backups, exports and restores against the real Firebird server: the files
// are checked with gbak, the list through its file, the restore through the
// working database.
#include "database/backup/BurpDatabase.h"
#include "database/backup/BurpList.h"
#include "database/backup/BurpThread.h"
#include "database/connection/MessageCodes.h"
#include "database/schema/SchemaUpgrade.h"
#include "database/schema/tests/DbFixture.h"
#include "database/schema/tests/DefaultRowsTestDb.h"
#include "foundation/config/IniFile.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/log/LogQueue.h"
#include "testsupport/DamagedBackup.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Empties the queue as it reads, so a test calls it before an action to make the next result hold
// only what that action logged.
std::string DrainLog() {
    std::string all;
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry)) all += entry.text;
    return all;
}

// Makes one shell word of the text: a quote inside closes the quoted part, adds an escaped quote
// and opens it again, so a'b becomes 'a'\''b'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A connection to a database file of the test server.
std::unique_ptr<fb::Database> Attach(const std::string& path) {
    fb::ConnectParams params;
    params.server = "localhost";
    params.path = path;
    // gbak reads the same two environment variables, which is why GbakRestore passes no
    // credentials.
    params.user = std::getenv("ISC_USER");
    params.password = std::getenv("ISC_PASSWORD");
    auto db = std::make_unique<fb::Database>(params);
    db->Connect();
    return db;
}

// The text is pasted into the SQL after "from", so a caller may add a where clause to the table
// name.
std::int64_t Count(fb::Database& db, const std::string& table) {
    fb::Transaction tr(db, fb::Transaction::Access::ReadOnly);
    tr.Start();
    fb::Statement st(db, tr);
    st.Execute("select count(*) from " + table);
    // A result of -1 cannot be mistaken for a real count.
    return st.Fetch() ? st.GetInt64(1) : -1;
}

// Gives each test a fresh database with default rows, a backup folder the server can write to, and
// known texts for the status and log lines. Jobs run on the real backup thread with a connection
// of its own, so whatever a test prepares must be committed first.
class BurpDatabaseTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        // The tests search status and log for these texts, so a change here must be matched in
        // their expectations.
        languages_.WriteFile("Templates/Languages.ini",
                             "[en]\n1187=Backup completed\n1188=Database backed up to %s\n"
                             "1189=Backup failed\n1191=Database restore failed\n"
                             "1390=Restoring database from %s\n");
        CLanguageStrings::SetFilePlaces("", languages_.Str());
        CLanguageStrings::Instance().ResetForTest();
        RegisterLanguageTextLoader();
        withDefaultRows_ = true; // the schema version among them
        dbtest::FreshDatabaseTest::SetUp();
        // A skip in the base class ends only its own SetUp, so it is tested here before the
        // instance and database are used.
        if (IsSkipped()) return;
        // The server writes the backups: the folder must be open to it.
        folder_ = inst_->DatabaseFolder() + "/Backup/";
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::all);
        // The jobs find their folder through this stored row, not through a parameter.
        SetGlobal("Directories", "Backup", folder_);
        // Drops what the setup logged, so that the tests see only their own lines.
        DrainLog();
    }
    // Drops the databases gbak created, then lets the base class clean up, and last takes back the
    // language texts so that later tests in the process do not see them.
    void TearDown() override {
        for (const auto& path : restored_) {
            // A restore that failed may have left no database to attach to; that must not stop the
            // remaining ones from being dropped.
            try {
                Attach(path)->Drop();
            } catch (const fb::Exception&) {
            }
        }
        dbtest::FreshDatabaseTest::TearDown();
        CLanguageStrings::SetFilePlaces("", "/nonexistent");
        CLanguageStrings::Instance().ResetForTest();
    }

    // Writes a setting of domain 0, the global one. The matching clause replaces a row that the
    // default rows already brought instead of adding a second.
    void SetGlobal(const std::string& section, const std::string& name, const std::string& value) {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Prepare(
            "update or insert into settings (domainid, section, name, val) values (0, ?, ?, ?)"
            " matching (domainid, section, name)");
        st.Set(1, section);
        st.Set(2, name);
        st.Set(3, value);
        st.Execute();
        // The backup thread reads settings on another connection and sees committed rows only.
        tr.Commit();
    }

    // Runs one job of the backup thread to its end.
    void RunJob(bool exportJob) {
        CBurpThread& thread = GetBurpThread();
        // Starting a job clears the status lines of the one before, so afterwards the status text
        // describes this job alone.
        exportJob ? thread.StartExport() : thread.StartBackup();
        // Waits up to five minutes for the job and then for its thread. A failed assertion leaves
        // this helper only; the calling test goes on.
        ASSERT_TRUE(thread.WaitForJob(300000));
    }

    // gbak restores the file into a new database of the test folder.
    std::string GbakRestore(const std::string& file) {
        const std::string target = qmtest::NewTestDatabasePath("qmgbak");
        const std::string command = "gbak -c " + Quote(file) + " " + Quote("localhost:" + target) + " >/dev/null 2>&1";
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        // Recorded even when gbak failed, so that a partly created file is dropped too.
        restored_.push_back(target);
        return target;
    }

    // A new object for each call costs nothing: the operations read the file anew and so see what
    // the backup thread wrote.
    CBackupList List() const { return CBackupList(BackupListFile(folder_)); }

    qmtest::TempDir languages_{"qmburplang"};
    // Ends in "/", so the tests append file names directly.
    std::string folder_;
    // Databases made by GbakRestore, which TearDown drops.
    std::vector<std::string> restored_;
};

// Domain 7 and user 20 come before the rows that refer to them. The last two rows, in messages and
// bandwidth, are traffic: a full backup keeps them and an export leaves them out.
const std::string kConfiguration[] = {
    "insert into domains (id, name) values (7, 'burp.example')",
    "insert into domainaliases (id, domainid, name) values (3, 7, 'burp-alias.example')",
    "insert into users (id, isvalid, isenabled, mailbox) values (20, 1, 1, 'anna')",
    "insert into domainusers (id, domainid, userid) values (30, 7, 20)",
    "insert into messages (id, state, subject) values (1, " + std::to_string(kMsgInitial) +
        ", 'kept only by a full backup')",
    "insert into bandwidth (id, localin) values (1, 5)",
};

// Runs a full backup and then an export, and restores both with gbak itself, so the files are
// judged independently of RestoreDatabase.
TEST_F(BurpDatabaseTest, BackupAndExportAreListedAndRestoreWithGbak) {
    for (const std::string& sql : kConfiguration) Exec(sql);
    RunJob(false);
    RunJob(true);
    std::string status;
    // These are the lines of the export, the second job; the backup's success shows in the list
    // and the log below.
    GetBurpThread().GetStatusText(status);
    EXPECT_NE(status.find("Backup completed\r\n"), std::string::npos) << status;

    const auto entries = List().Entries();
    ASSERT_EQ(entries.size(), 2u);
    // folder_ ends in "/", so its parent_path is the folder itself without the slash, which is
    // also the parent_path of a file in it.
    EXPECT_EQ(fs::path(entries[0].path).parent_path(), fs::path(folder_).parent_path());
    EXPECT_TRUE(IsBackupFileName(fs::path(entries[0].path).filename().string())) << entries[0].path;
    EXPECT_EQ(fs::path(entries[0].path).filename().string().rfind("Backup", 0), 0u) << entries[0].path;
    EXPECT_EQ(fs::path(entries[1].path).filename().string().rfind("Export", 0), 0u) << entries[1].path;
    const std::string log = DrainLog();
    EXPECT_NE(log.find("Database backed up to " + entries[0].path), std::string::npos) << log;
    EXPECT_NE(log.find("Database backed up to " + entries[1].path), std::string::npos) << log;

    auto full = Attach(GbakRestore(entries[0].path));
    EXPECT_EQ(Count(*full, "messages"), 1);
    EXPECT_EQ(Count(*full, "bandwidth"), 1);
    EXPECT_EQ(Count(*full, "domainaliases"), 1);

    // The export: every configuration table as the working database has it,
    // the domain aliases among them, and none of the traffic.
    auto exported = Attach(GbakRestore(entries[1].path));
    bool aliasesListed = false;
    for (const char* table : ConfigurationExportTables()) {
        // Compared with the working database and not with fixed numbers, since the default rows
        // fill some of these tables too.
        EXPECT_EQ(Count(*exported, table), Count(Db(), table)) << table;
        aliasesListed = aliasesListed || std::string(table) == "DOMAINALIASES";
    }
    EXPECT_TRUE(aliasesListed);
    // A table added to or taken from the export changes this number.
    EXPECT_EQ(ConfigurationExportTables().size(), 25u);
    EXPECT_EQ(Count(*exported, "domainaliases where name = 'burp-alias.example' and domainid = 7"), 1);
    EXPECT_EQ(Count(*exported, "messages"), 0);
    EXPECT_EQ(Count(*exported, "bandwidth"), 0);
    // TearDown attaches again to drop these files, and the server refuses to drop a database that
    // others still use.
    full->Disconnect();
    exported->Disconnect();

    // No scratch database stays behind.
    for (const auto& entry : fs::directory_iterator(inst_->DatabaseFolder()))
        EXPECT_NE(entry.path().filename().string().rfind("QM", 0), 0u) << entry.path();
}

// The export can build its temporary database but cannot write the backup file, so this covers the
// clean-up after a failure late in the job.
TEST_F(BurpDatabaseTest, FailedJobsLeaveNoEntryAndNoFile) {
    SetGlobal("Directories", "Backup", inst_->DatabaseFolder() + "/missing/");
    fs::create_directories(inst_->DatabaseFolder() + "/missing"); // the server may not write here
    // The folder belongs to the account running the test and is closed to others, the server's
    // account among them.
    fs::permissions(inst_->DatabaseFolder() + "/missing", fs::perms::owner_all);
    RunJob(true);
    std::string status;
    GetBurpThread().GetStatusText(status);
    EXPECT_NE(status.find("Backup failed\r\n"), std::string::npos) << status;
    EXPECT_EQ(CBackupList(BackupListFile(inst_->DatabaseFolder() + "/missing/")).Count(), 0);
    // Not even a list file may appear: a job adds its entry, and so creates the list, only after
    // success.
    for (const auto& entry : fs::directory_iterator(inst_->DatabaseFolder() + "/missing"))
        ADD_FAILURE() << "left behind: " << entry.path();
    // The temporary database is created beside the working one, not in the backup folder, so that
    // place is checked as well.
    for (const auto& entry : fs::directory_iterator(inst_->DatabaseFolder()))
        EXPECT_NE(entry.path().filename().string().rfind("QM", 0), 0u) << entry.path();
    EXPECT_NE(DrainLog().find("Backup failed"), std::string::npos);
}

// Each case starts with two older entries and adds a backup. Threshold 1 leaves the new one alone;
// threshold 0 deletes nothing, and neither does a switched-off setting whatever its threshold.
TEST_F(BurpDatabaseTest, AutomaticDeletionAfterAJob) {
    const struct {
        const char* autoDelete;
        const char* threshold;
        int expectedCount; // of the two older entries and the new one
    } cases[] = {
        {"YES", "1", 1},
        {"YES", "0", 3},
        {"NO", "1", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.autoDelete) + " " + c.threshold);
        // Starts the case with an empty list, as the entries of the last case would change the
        // count.
        fs::remove(BackupListFile(folder_));
        const std::string old0 = folder_ + "Backup20200101000000.fbk", old1 = folder_ + "Export20200102000000.fbk";
        for (const auto& file : {old0, old1}) {
            // Empty files are enough: the deletion goes by the list and never opens them.
            std::FILE* f = std::fopen(file.c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
            ASSERT_TRUE(List().Add(file));
        }
        SetGlobal("Backup", "AutoDelete", c.autoDelete);
        SetGlobal("Backup", "AutoDeleteThreshold", c.threshold);
        RunJob(false);
        const auto entries = List().Entries();
        ASSERT_EQ(static_cast<int>(entries.size()), c.expectedCount);
        EXPECT_EQ(fs::path(entries.back().path).filename().string().rfind("Backup2", 0), 0u);
        EXPECT_NE(entries.back().path, old1);
        EXPECT_TRUE(fs::exists(entries.back().path));
        // The old files must go together with their entries: both are gone when one entry is left,
        // and both remain when three are.
        EXPECT_EQ(fs::exists(old0), c.expectedCount == 3);
        EXPECT_EQ(fs::exists(old1), c.expectedCount == 3);
        fs::remove(entries.back().path);
        fs::remove(old0);
        fs::remove(old1);
    }
}

// Row 7 is in the backup, row 8 comes after it and row 9 is inserted by the script, so which of
// them exist afterwards tells whether the restore and the script ran.
TEST_F(BurpDatabaseTest, PendingRestoreAtReinitialisationIsUpgradedAndEndsWebSessions) {
    // A database two schema steps behind, as an older installation left it.
    Exec("insert into domains (id, name) values (7, 'before.example')");
    Exec("delete from settings where domainid = 0 and section = 'OutbreakProtection' and name = 'MaxScanSize'");
    Exec("drop table passwordresets");
    // The recorded version is set back along with the contents, so that the upgrade at the end has
    // steps to run.
    ASSERT_TRUE(WriteSchemaVersion(db_, 51));
    const std::string file = folder_ + "Backup20240101120000.fbk";
    ASSERT_TRUE(BackupDatabase(db_, file));
    // BackupDatabase only writes the file; listing it is the backup thread's work, which this test
    // bypasses.
    List().Add(file);
    Exec("insert into domains (id, name) values (8, 'after.example')");
    inst_->WriteScript("after_restore.sql",
                       "# runs once the file is back\n"
                       "insert into domains (id, name) values (9, 'script.example')\n");
    int sessionsRemoved = 0;
    const auto removeSessions = [&] { ++sessionsRemoved; };
    // The recorded name's extension is replaced by ".fbk".
    ASSERT_TRUE(List().SetPendingRestore(folder_ + "Backup20240101120000.zip"));
    DrainLog();

    ASSERT_TRUE(RestorePendingBackup(db_, removeSessions));
    ASSERT_TRUE(db_.IsConnected());
    EXPECT_EQ(sessionsRemoved, 1);
    EXPECT_EQ(qm::ReadPrivateProfileString("Restore", "File", "<none>", List().File()), "<none>");
    // Taking the pending restore removes its own section and leaves the list of backups as it was.
    EXPECT_EQ(List().Count(), 1);
    EXPECT_NE(DrainLog().find("Restoring database from " + file), std::string::npos);
    EXPECT_EQ(Int("select count(*) from domains where id = 7"), 1);
    EXPECT_EQ(Int("select count(*) from domains where id = 8"), 0);
    EXPECT_EQ(Int("select count(*) from domains where id = 9"), 1);

    // What the engine does next.
    EXPECT_EQ(ReadSchemaVersion(db_), 51);
    CStr message;
    ASSERT_TRUE(UpgradeDatabase(db_, GetDatabasePath(), message)) << message;
    EXPECT_EQ(ReadSchemaVersion(db_), 54);
    // This row was deleted before the backup, so its return shows that the upgrade steps ran on
    // the restored data.
    EXPECT_EQ(Text("select val from settings where domainid = 0 and section = 'OutbreakProtection'"
                   " and name = 'MaxScanSize'"),
              "0");

    // Nothing is pending any more.
    EXPECT_FALSE(RestorePendingBackup(db_, removeSessions));
    EXPECT_TRUE(db_.IsConnected());
    EXPECT_EQ(sessionsRemoved, 1);
}

// Tries five unusable files in turn. Each must be refused with a reason in the log, while the
// working database stays in place and connected.
TEST_F(BurpDatabaseTest, DamagedBackupLeavesTheWorkingDatabaseAndSaysWhy) {
    Exec("insert into domains (id, name) values (7, 'before.example')");
    const std::string good = folder_ + "Backup20240101120000.fbk";
    ASSERT_TRUE(BackupDatabase(db_, good));
    const std::string damaged = folder_ + "Backup20240101130000.fbk";
    fs::copy_file(good, damaged);
    ASSERT_TRUE(qmtest::DamageBackupHead(damaged));
    // Cut short as an upload broken off leaves it: inside the header, inside
    // the data, one byte short of the end.
    const std::size_t content = qmtest::BackupContentLength(good);
    const std::string cutHead = folder_ + "Backup20240101150000.fbk";
    const std::string cutData = folder_ + "Backup20240101160000.fbk";
    const std::string cutEnd = folder_ + "Backup20240101170000.fbk";
    ASSERT_TRUE(qmtest::CutBackup(good, cutHead, 100));
    ASSERT_TRUE(qmtest::CutBackup(good, cutData, content / 2));
    ASSERT_TRUE(qmtest::CutBackup(good, cutEnd, content - 1));
    // Added after the backup, so only the working database has it. Finding both 7 and 8 later
    // proves that nothing was replaced.
    Exec("insert into domains (id, name) values (8, 'after.example')");
    int sessionsRemoved = 0;
    const auto removeSessions = [&] { ++sessionsRemoved; };

    const struct {
        const char* name;
        std::string file;
    } cases[] = {{"damaged", damaged},
                 {"missing", folder_ + "Backup20240101140000.fbk"},
                 {"cut inside the header", cutHead},
                 {"cut inside the data", cutData},
                 {"cut one byte short", cutEnd}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Recorded again for every case, because a failing restore uses up the record as well.
        ASSERT_TRUE(List().SetPendingRestore(c.file));
        DrainLog();
        EXPECT_FALSE(RestorePendingBackup(db_, removeSessions));
        const std::string log = DrainLog();
        EXPECT_NE(log.find("Unable to restore " + c.file + ": "), std::string::npos) << log;
        // Refused by the server at its start, not read to an unexpected end.
        EXPECT_EQ(log.find("restore stopped after"), std::string::npos) << log;
        EXPECT_NE(log.find("Database restore failed"), std::string::npos) << log;
        ASSERT_TRUE(db_.IsConnected());
        EXPECT_EQ(Int("select count(*) from domains where id in (7, 8)"), 2);
        // Sessions end only with the database they belong to, and that one is still in use.
        EXPECT_EQ(sessionsRemoved, 0);
        EXPECT_EQ(qm::ReadPrivateProfileString("Restore", "File", "<none>", List().File()), "<none>");
        // The restore goes into a new file beside the working database first; a failed one must
        // not leave that file behind.
        for (const auto& entry : fs::directory_iterator(inst_->DatabaseFolder()))
            EXPECT_NE(entry.path().filename().string().rfind("QM", 0), 0u) << entry.path();
    }
}

} // namespace
