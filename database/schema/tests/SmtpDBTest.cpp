// Opening, creating and closing the database, the start-up scripts and the
// error conventions, against the real Firebird server.
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/DefaultRows.h"
#include "database/schema/Schema.h"
#include "database/schema/tests/DbTestEnv.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/Str.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using dbtest::TestInstallation;

// Every queued log line, drained.
std::string DrainLog() {
    std::string all;
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry)) all += entry.text;
    return all;
}

std::int64_t QueryInt(CSmtpDB& db, const std::string& sql) {
    fb::Transaction tr(*db.Handle());
    tr.Start();
    fb::Statement st(*db.Handle(), tr);
    st.Execute(sql);
    EXPECT_TRUE(st.Fetch());
    return st.GetInt64(1);
}

TEST(DatabasePathTest, DbPathValueNamesFileOrFolder) {
    const struct {
        const char* value;
        const char* expected;
    } cases[] = {
        {"/data/Mail.FBD", "/data/Mail.FBD"},
        {"/data/mail.fbd", "/data/mail.fbd"},
        {"/data", "/data/Quillmere.fbd"},
        {"/data/", "/data/Quillmere.fbd"},
        {"/data/mail.fdb", "/data/mail.fdb/Quillmere.fbd"},
        {"", "/opt/quillmere/App/Quillmere.fbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(ResolveDatabasePath(c.value, "/opt/quillmere/"), c.expected) << c.value;
    EXPECT_EQ(ResolveDatabasePath("", "/opt/quillmere"), "/opt/quillmere/App/Quillmere.fbd");
}

class OpenDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        DrainLog();
    }
};

// Stands in for the settings layer's default rows.
void WriteDefaultsForTest(CSmtpDB& db, const std::string& root, const std::string& path) {
    ExecuteSQL("insert into domains (name) values ('defaults.example')", db);
    EXPECT_EQ(root, DatabaseInstallRoot());
    EXPECT_EQ(path, GetDatabasePath());
}

TEST_F(OpenDatabaseTest, FirstOpenCreatesDatabaseAndRunsInitOnlyThenStartupOnLaterOpens) {
    TestInstallation inst;
    SetDatabaseBuilder([](CSmtpDB& db, const std::string& root, const std::string& path) {
        CreateSchema(db, &root, path, &WriteDefaultsForTest);
    });
    inst.WriteScript("init.sql",
                     "# set up\n\n   insert into domains (name) values ('init.example');\n"
                     "update domains set maxusers = 5 where name = 'defaults.example'\n");
    inst.WriteScript("onstart.sql", "insert into domains (name) values ('start' || gen_id(gen_domains, 0))\n");
    ASSERT_FALSE(std::filesystem::exists(inst.DatabaseFile()));

    CSmtpDB first;
    const bool opened = OpenDatabase(first);
    RegisterSchemaDefaults(RegisteredSystemRuleWriters()); // the test main's builder again
    ASSERT_TRUE(opened) << first.LastError();
    EXPECT_TRUE(first.IsConnected());
    EXPECT_EQ(GetDatabasePath(), inst.DatabaseFile());
    EXPECT_TRUE(std::filesystem::exists(inst.DatabaseFile()));
    EXPECT_NE(DrainLog().find(CStr(1684)), std::string::npos);
    EXPECT_EQ(QueryInt(first, "select count(*) from domains"), 2); // defaults, then init.sql
    EXPECT_EQ(QueryInt(first, "select maxusers from domains where name = 'defaults.example'"), 5);
    EXPECT_EQ(QueryInt(first, "select count(*) from rdb$relations where rdb$system_flag = 0"), 37);
    EXPECT_EQ(QueryInt(first, "select mon$page_size from mon$database"), 4096);
    EXPECT_EQ(QueryInt(first, "select mon$sql_dialect from mon$database"), 3);
    EXPECT_EQ(QueryInt(first, "select mon$forced_writes from mon$database"), 0);
    EXPECT_EQ(QueryInt(first,
                       "select count(*) from rdb$database where rdb$character_set_name is null"
                       " or rdb$character_set_name = 'NONE'"),
              1);
    EXPECT_EQ(QueryInt(first,
                       "select count(*) from mon$attachments a join rdb$character_sets c"
                       " on c.rdb$character_set_id = a.mon$character_set_id"
                       " where a.mon$attachment_id = current_connection"
                       " and c.rdb$character_set_name = 'UTF8'"),
              1);

    CSmtpDB second;
    ASSERT_TRUE(OpenDatabase(second)) << second.LastError();
    EXPECT_EQ(QueryInt(second, "select count(*) from domains"), 3); // onstart.sql ran
    CloseDatabase(second);
    EXPECT_FALSE(second.IsConnected());
    CloseDatabase(first);
    CloseDatabase(first); // closing twice is harmless
}

// The gateway logs on with the programs' own account, never the
// administrator's, and the database it creates is that account's.
TEST_F(OpenDatabaseTest, NewDatabaseBelongsToTheProgramsOwnAccount) {
    if (!dbtest::TestAccountIsTheProgramsOwn())
        GTEST_SKIP() << "QM_TEST_DB_USER names no account of the programs' own (scripts/test.sh passes it)";
    const std::string account = dbtest::TestAccountName();
    TestInstallation inst;
    CSmtpDB db;
    ASSERT_TRUE(OpenDatabase(db)) << db.LastError();
    fb::Transaction tr(*db.Handle(), fb::Transaction::Access::ReadOnly);
    tr.Start();
    fb::Statement st(*db.Handle(), tr);
    st.Execute(
        "select trim(a.mon$user), trim(r.rdb$owner_name) from mon$attachments a"
        " cross join rdb$relations r"
        " where a.mon$attachment_id = current_connection and r.rdb$relation_name = 'SETTINGS'");
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(st.GetString(1), account);
    EXPECT_EQ(st.GetString(2), account);
    tr.Commit();
    EXPECT_EQ(dbtest::DatabaseOwner(inst.DatabaseFile()), account);
}

TEST_F(OpenDatabaseTest, StartupScriptChoiceAndSkippedLines) {
    TestInstallation inst;
    {
        CSmtpDB db;
        ASSERT_TRUE(OpenDatabase(db)) << db.LastError();
    }
    // Only onstartonce.sql: runs once and is deleted.
    inst.WriteScript("onstartonce.sql",
                     "  # comment after blanks\n \t \n\ninsert into domains (name) values ('once')  \r\n");
    {
        CSmtpDB db;
        ASSERT_TRUE(OpenDatabase(db)) << db.LastError();
        EXPECT_EQ(QueryInt(db, "select count(*) from domains where name = 'once'"), 1);
    }
    EXPECT_FALSE(inst.ScriptExists("onstartonce.sql"));
    // Both present: onstart.sql runs on every open, onstartonce.sql stays.
    inst.WriteScript("onstartonce.sql", "insert into domains (name) values ('twice')\n");
    inst.WriteScript("onstart.sql", "update domains set maxusers = maxusers + 1 where name = 'once'\n");
    for (int i = 0; i < 2; ++i) {
        CSmtpDB db;
        ASSERT_TRUE(OpenDatabase(db)) << db.LastError();
    }
    EXPECT_TRUE(inst.ScriptExists("onstartonce.sql"));
    CSmtpDB db;
    ASSERT_TRUE(OpenDatabase(db));
    EXPECT_EQ(QueryInt(db, "select maxusers from domains where name = 'once'"), 2); // -1 + 3 opens
    EXPECT_EQ(QueryInt(db, "select count(*) from domains where name = 'twice'"), 0);
}

TEST_F(OpenDatabaseTest, FailingStartupLineStopsEveryOpenAndIsLogged) {
    TestInstallation inst;
    {
        CSmtpDB db;
        ASSERT_TRUE(OpenDatabase(db)) << db.LastError();
    }
    inst.WriteScript("onstartonce.sql",
                     "insert into lists (val) values ('a')\n"
                     "insert into nosuchtable values (1)\n"
                     "insert into lists (val) values ('b')\n");
    DrainLog();
    for (int i = 0; i < 2; ++i) {
        CSmtpDB db;
        EXPECT_FALSE(OpenDatabase(db));
        EXPECT_FALSE(db.IsConnected());
        EXPECT_NE(db.LastError().find("NOSUCHTABLE"), std::string::npos) << db.LastError();
        const std::string log = DrainLog();
        EXPECT_NE(log.find("ERROR - Unable to initialize database: " + inst.DatabaseFile() + ", nDBAtt="),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("NOSUCHTABLE"), std::string::npos) << log;
    }
    EXPECT_TRUE(inst.ScriptExists("onstartonce.sql")); // not deleted after a failure
    std::filesystem::remove(inst.Root() + "App/onstartonce.sql");
    CSmtpDB db;
    ASSERT_TRUE(OpenDatabase(db));
    // The first line of each failed run stayed committed; the third never ran.
    EXPECT_EQ(QueryInt(db, "select count(*) from lists where val = 'a'"), 2);
    EXPECT_EQ(QueryInt(db, "select count(*) from lists where val = 'b'"), 0);
}

TEST_F(OpenDatabaseTest, RefusedConnectionIsRetriedThenReported) {
    TestInstallation inst;
    // A file that exists but is no database: every attempt fails.
    std::filesystem::create_directories(inst.DatabaseFolder());
    { std::ofstream(inst.DatabaseFile()) << "not a database"; }
    CSmtpDB db;
    EXPECT_FALSE(OpenDatabase(db));
    EXPECT_FALSE(db.IsConnected());
    EXPECT_FALSE(db.LastError().empty());
    const std::string log = DrainLog();
    std::size_t retries = 0;
    for (std::size_t at = log.find("Unable to connect to database, retry in 5 seconds: "); at != std::string::npos;
         at = log.find("Unable to connect to database, retry in 5 seconds: ", at + 1))
        ++retries;
    EXPECT_EQ(retries, 4u) << log;
    EXPECT_NE(log.find("ERROR - Unable to initialize database"), std::string::npos);
    std::filesystem::remove(inst.DatabaseFile());
}

class DataCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        inst_ = std::make_unique<TestInstallation>();
        ASSERT_TRUE(OpenDatabase(db_)) << db_.LastError();
    }
    void TearDown() override {
        CloseDatabase(db_);
        inst_.reset();
    }
    std::unique_ptr<TestInstallation> inst_;
    CSmtpDB db_;
};

// A writer that follows the concurrent-update rule.
bool SetMaxUsers(CSmtpDB& db, fb::Transaction& tr, std::int64_t id, std::int64_t value) {
    try {
        fb::Statement st(*db.Handle(), tr);
        st.Prepare("update domains set maxusers=? where id=?");
        st.Set(1, value);
        st.Set(2, id);
        st.Execute();
        tr.Commit();
        return true;
    } catch (const fb::SqlException& e) {
        if (IgnoreConcurrentUpdate(e, "SetMaxUsers")) return true;
        ReportDBException(e, db);
        return false;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

TEST_F(DataCallTest, UpdateConflictBetweenConnectionsIsIgnoredAsTheRuleSays) {
    ExecuteSQL("insert into domains (id, name) values (7, 'x.example')", db_);
    CSmtpDB other;
    ASSERT_TRUE(OpenDatabase(other));
    fb::Transaction mine(*db_.Handle());
    mine.Start();
    fb::Transaction theirs(*other.Handle());
    theirs.Start();
    ASSERT_TRUE(SetMaxUsers(db_, mine, 7, 10));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(SetMaxUsers(other, theirs, 7, 20));
    const std::string debug = testing::internal::GetCapturedStderr();
    EXPECT_NE(debug.find("Ignoring concurrent update exception in SetMaxUsers"), std::string::npos) << debug;
    EXPECT_TRUE(other.LastError().empty());
    EXPECT_EQ(QueryInt(db_, "select maxusers from domains where id = 7"), 10);

    // Any other error is reported and stored.
    fb::Transaction tr(*db_.Handle());
    tr.Start();
    fb::Statement st(*db_.Handle(), tr);
    try {
        st.Execute("insert into domains (id, name) values (8, 'x.example')"); // unique name
        FAIL();
    } catch (const fb::SqlException& e) {
        EXPECT_FALSE(IgnoreConcurrentUpdate(e, "Insert"));
        EXPECT_FALSE(IgnoreConcurrentUpdate(e, "Insert", true));
        ReportDBException(e, db_);
    }
    EXPECT_NE(db_.LastError().find("UNQ_NAME_DOMAINS"), std::string::npos) << db_.LastError();
}

TEST_F(DataCallTest, PreparedStatementsAreKeptPerConnectionUntilItCloses) {
    ExecuteSQL("insert into domains (id, name) values (9, 'kept.example')", db_);
    const std::string sql = "select name from domains where id=?";
    auto readName = [&] {
        std::string name;
        EXPECT_TRUE(RunDbRead(db_, [&](DbCall& call) {
            auto& st = ExecuteWith(call.Prepared(sql), std::int64_t{9});
            if (st.Fetch()) name = st.GetString(1);
            return true;
        })) << db_.LastError();
        return name;
    };
    const fb::Statement* first = nullptr;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(readName(), "kept.example");
        DbCall peek(db_);
        const fb::Statement* now = &peek.Prepared(sql);
        if (!first) first = now;
        EXPECT_EQ(now, first) << "prepared once for every call";
    }
    EXPECT_EQ(db_.Statements().Size(), 1u);

    // A new attachment on the same database object prepares anew.
    db_.Handle()->Disconnect();
    db_.Handle()->Connect();
    EXPECT_EQ(readName(), "kept.example");
    EXPECT_EQ(db_.Statements().Size(), 1u);
    {
        DbCall peek(db_);
        EXPECT_EQ(peek.Prepared(sql).Parameters(), 1);
    }

    CloseDatabase(db_);
    EXPECT_EQ(db_.Statements().Size(), 0u);
}

TEST_F(DataCallTest, StatementThatFailsToPrepareIsNotKept) {
    {
        DbCall call(db_);
        EXPECT_THROW(call.Prepared("select nosuchcolumn from domains"), fb::SqlException);
        EXPECT_EQ(db_.Statements().Size(), 0u);
        // The call's transaction is still good for the next statement.
        auto& st = ExecuteWith(call.Prepared("select count(*) from domains where id=?"), std::int64_t{1});
        EXPECT_TRUE(st.Fetch());
    }
    EXPECT_EQ(db_.Statements().Size(), 1u);
    // Asked again, the bad text is prepared again and fails again.
    EXPECT_FALSE(RunDbRead(db_, [&](DbCall& call) {
        call.Prepared("select nosuchcolumn from domains");
        return true;
    }));
    EXPECT_NE(db_.LastError().find("NOSUCHCOLUMN"), std::string::npos) << db_.LastError();
    EXPECT_EQ(db_.Statements().Size(), 1u);
}

TEST_F(DataCallTest, ConnectionsOnTwoThreadsRunTheSameTextOnStatementsOfTheirOwn) {
    for (int id = 1; id <= 2; ++id)
        ExecuteSQL("insert into domains (id, name) values (" + std::to_string(100 + id) + ", 'thread" +
                       std::to_string(id) + ".example')",
                   db_);
    const std::string sql = "select name from domains where id=?";
    constexpr int kRounds = 200;
    struct Outcome {
        int right = 0;
        const fb::Statement* statement = nullptr;
        std::size_t kept = 0;
        std::string error;
    };
    Outcome outcomes[2];
    auto work = [&](int id, Outcome& out) {
        CSmtpDB db;
        if (!OpenDatabase(db)) {
            out.error = db.LastError();
            return;
        }
        const std::string expected = "thread" + std::to_string(id) + ".example";
        for (int round = 0; round < kRounds; ++round) {
            RunDbRead(db, [&](DbCall& call) {
                auto& st = ExecuteWith(call.Prepared(sql), std::int64_t{100 + id});
                out.statement = &st;
                if (st.Fetch() && st.GetString(1) == expected) ++out.right;
                return true;
            });
        }
        out.kept = db.Statements().Size();
        if (out.right != kRounds) out.error = db.LastError();
        CloseDatabase(db);
    };
    std::thread first(work, 1, std::ref(outcomes[0]));
    std::thread second(work, 2, std::ref(outcomes[1]));
    first.join();
    second.join();
    for (const Outcome& out : outcomes) {
        EXPECT_EQ(out.right, kRounds) << out.error;
        EXPECT_EQ(out.kept, 1u);
    }
    EXPECT_NE(outcomes[0].statement, outcomes[1].statement);
}

TEST_F(DataCallTest, LookupsShareOneTransactionThatReadsTheLatestCommittedRows) {
    ExecuteSQL("insert into domains (id, name) values (21, 'before.example')", db_);
    const std::string sql = "select name from domains where id=?";
    const fb::Transaction* shared = nullptr;
    auto lookUp = [&] {
        std::string name;
        EXPECT_TRUE(RunDbLookup(db_, [&](DbLookup& lookup) {
            auto& st = ExecuteWith(lookup.Prepared(sql), std::int64_t{21});
            if (st.Fetch()) name = st.GetString(1);
            return true;
        })) << db_.LastError();
        shared = &db_.Lookups().Enter(*db_.Handle());
        db_.Lookups().Leave(false);
        return name;
    };
    EXPECT_EQ(lookUp(), "before.example");
    const fb::Transaction* first = shared;
    // Another connection's commit is read by the next look-up of the same
    // transaction; what it has not committed is not.
    CSmtpDB other;
    ASSERT_TRUE(OpenDatabase(other)) << other.LastError();
    ExecuteSQL("update domains set name='after.example' where id=21", other);
    EXPECT_EQ(lookUp(), "after.example");
    {
        fb::Transaction pending(*other.Handle());
        pending.Start();
        fb::Statement st(*other.Handle(), pending);
        st.ExecuteImmediate("update domains set name='pending.example' where id=21");
        EXPECT_EQ(lookUp(), "after.example");
    }
    EXPECT_EQ(shared, first) << "one transaction for all of them";
    const int uses = db_.Lookups().Uses();
    EXPECT_GE(uses, 3);

    // A failed look-up, even one inside another, renews the transaction once
    // the outer one ends; the outer one goes on reading.
    EXPECT_TRUE(RunDbLookup(db_, [&](DbLookup& outer) {
        EXPECT_FALSE(RunDbLookup(db_, [&](DbLookup& inner) {
            inner.Prepared("select nosuchcolumn from domains");
            return true;
        }));
        auto& st = ExecuteWith(outer.Prepared(sql), std::int64_t{21});
        return st.Fetch() && st.GetString(1) == "after.example";
    }));
    EXPECT_EQ(lookUp(), "after.example");
    EXPECT_LT(db_.Lookups().Uses(), uses);

    // Renewed after its share of look-ups, and on a new attachment.
    while (db_.Lookups().Uses() < LookupTransaction::kRenewAfter) lookUp();
    EXPECT_EQ(lookUp(), "after.example");
    EXPECT_LT(db_.Lookups().Uses(), LookupTransaction::kRenewAfter);
    db_.Handle()->Disconnect();
    db_.Handle()->Connect();
    EXPECT_EQ(lookUp(), "after.example");
    EXPECT_LE(db_.Lookups().Uses(), 2);
    CloseDatabase(db_);
    EXPECT_EQ(db_.Lookups().Uses(), 0);
    CloseDatabase(other);
}

TEST_F(DataCallTest, RemoveItemDeletesByIdAndRefusesNonIdentifiers) {
    ExecuteSQL("insert into domains (id, name) values (5, 'y.example')", db_);
    EXPECT_TRUE(RemoveItem(db_, "domains", 5));
    EXPECT_EQ(QueryInt(db_, "select count(*) from domains where id = 5"), 0);
    EXPECT_TRUE(RemoveItem(db_, "domains", 12345)); // no such row
    EXPECT_FALSE(RemoveItem(db_, "domains where 1=1 --", 5));
    EXPECT_FALSE(RemoveItem(db_, "nosuchtable", 5));
    EXPECT_NE(db_.LastError().find("NOSUCHTABLE"), std::string::npos);
}

TEST_F(DataCallTest, ScriptLongerThanTheBufferIsCutIntoPieces) {
    // A 2047-character piece is a statement of its own: the rest fails.
    const std::string longLine = "insert into domains (name) values ('" + std::string(3000, 'a') + "')\n";
    inst_->WriteScript("long.sql", longLine);
    EXPECT_THROW(RunSqlScript(inst_->Root() + "App/long.sql", db_), fb::SqlException);
    EXPECT_FALSE(RunSqlScript(AppScriptPath("missing.sql"), db_));
    EXPECT_EQ(AppScriptPath("after_restore.sql"), inst_->Root() + "App/after_restore.sql");
}

} // namespace
