// The client layer against the real Firebird server.
#include "database/fb/FbBlob.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"
#include "database/fb/FbService.h"
#include "database/fb/FbStatement.h"
#include "database/fb/tests/FbTestDb.h"
#include "testsupport/DamagedBackup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

namespace {

using fb::Statement;
using fb::Timestamp;
using fb::Transaction;

// Runs one statement in a transaction of its own and commits it, so that transactions started
// afterwards see the new table, procedure or row.
void Exec(fb::Database& db, const std::string& sql) {
    Transaction tr(db);
    tr.Start();
    Statement st(db, tr);
    st.ExecuteImmediate(sql);
    tr.Commit();
}

// One database for the read/write tests of this suite.
class FbClientTest : public ::testing::Test {
protected:
    // Runs once before the suite's tests. Without a configured server db_ stays null, which SetUp
    // and TearDownTestSuite both test for.
    static void SetUpTestSuite() {
        if (!fbtest::ServerConfigured()) return;
        path_ = qmtest::NewTestDatabasePath("fbclient");
        db_ = std::make_unique<fb::Database>(fbtest::ParamsFor(path_));
        db_->Create(3);
        db_->Connect();
        // The tests share this table and keep to ids of their own, since some of them commit their
        // rows. The varchar is just 8 bytes of ASCII wide so that short texts can overrun it.
        Exec(*db_,
             "create table t (id bigint not null primary key, s smallint, i integer, f float, d double precision,"
             " v varchar(8), ts timestamp, b blob, n numeric(15,2))");
        Exec(*db_,
             "create procedure addone (x bigint, label varchar(20)) returns (y bigint, tag varchar(30))"
             " as begin y = x + 1; tag = label || '!'; end");
        // Gives the rows 1 to n, and no row for n = 0, so a test picks the number of rows through
        // the parameter.
        Exec(*db_,
             "create procedure upto (n integer) returns (k integer)"
             " as begin k = 1; while (k <= n) do begin suspend; k = k + 1; end end");
    }
    static void TearDownTestSuite() {
        if (db_) {
            db_->Drop();
            db_.reset();
        }
    }
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests may use db_ without a
        // check.
        if (!db_) GTEST_SKIP() << "no Firebird test server configured";
    }

    // Static because GoogleTest builds a new fixture object for each test, while the database has
    // to outlast them all.
    static std::string path_;
    static std::unique_ptr<fb::Database> db_;
};

std::string FbClientTest::path_;
std::unique_ptr<fb::Database> FbClientTest::db_;

TEST_F(FbClientTest, TypedColumnsRoundTripIncludingNull) {
    Transaction tr(*db_);
    tr.Start();
    Statement st(*db_, tr);
    st.Prepare("insert into t (id, s, i, f, d, v, ts, b, n) values (?,?,?,?,?,?,?,?,?)");
    ASSERT_EQ(st.Parameters(), 9);
    // A leap day with milliseconds, so that both the date arithmetic and the part below a second
    // are put to the test.
    const Timestamp when = Timestamp::FromParts(2024, 2, 29, 23, 59, 58, 120);
    st.Set(1, std::int64_t{1});
    st.Set(2, std::int16_t{-7});
    st.Set(3, std::int32_t{123456});
    // 2.5 is exact in binary, so it comes back from the float column unchanged. The 1e300 below is
    // beyond a float's range and needs the double column.
    st.Set(4, 2.5f);
    st.Set(5, 1e300);
    st.Set(6, "abc");
    st.Set(7, when);
    st.Set(8, std::string("blob text"));
    st.Set(9, 12.34);
    st.Execute();
    EXPECT_EQ(st.AffectedRows(), 1);
    // Parameters keep their values between runs, so the id has to change or the primary key would
    // be violated; the loop then replaces the other eight values with NULL.
    st.Set(1, std::int64_t{2});
    for (int p = 2; p <= 9; ++p) st.SetNull(p);
    st.Execute();

    // The same Statement is prepared anew as a SELECT. It sees both rows although nothing is
    // committed, as it runs in the transaction that inserted them.
    st.Execute("select id, s, i, f, d, v, ts, b, n from t where id in (1, 2) order by id");
    ASSERT_EQ(st.Columns(), 9);
    // Firebird folds unquoted names to upper case, so column v is reported as V.
    EXPECT_EQ(st.ColumnName(6), "V");
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(st.GetInt64(1), 1);
    EXPECT_EQ(st.GetInt16(2), -7);
    EXPECT_EQ(st.GetInt32(3), 123456);
    EXPECT_DOUBLE_EQ(st.GetDouble(4), 2.5);
    EXPECT_DOUBLE_EQ(st.GetDouble(5), 1e300);
    EXPECT_EQ(st.GetString(6), "abc");
    EXPECT_EQ(st.GetTimestamp(7), when);
    EXPECT_EQ(st.GetTimestamp(7).Millisecond(), 120);
    EXPECT_EQ(st.GetString(8), "blob text");
    EXPECT_DOUBLE_EQ(st.GetDouble(9), 12.34);
    // The text form of a numeric(15,2) has its two decimals, without the digits a binary double
    // could add.
    EXPECT_EQ(st.GetString(9), "12.34");
    ASSERT_TRUE(st.Fetch());
    for (int c = 2; c <= 9; ++c) EXPECT_TRUE(st.IsNull(c)) << c;
    // The getters may be called on a NULL column and give 0, empty text, an unset timestamp or an
    // empty blob id.
    EXPECT_EQ(st.GetInt32(3), 0);
    EXPECT_EQ(st.GetString(6), "");
    EXPECT_TRUE(st.GetTimestamp(7).IsUnset());
    EXPECT_TRUE(st.GetBlobId(8).IsEmpty());
    EXPECT_FALSE(st.Fetch());
}

TEST_F(FbClientTest, TextIsCutToTheColumnAtACharacterBoundary) {
    Transaction tr(*db_);
    tr.Start();
    Statement st(*db_, tr);
    st.Prepare("insert into t (id, v) values (?, ?)");
    // Each case is a text and what the 8-byte column should hold. Case 12 has 7 + 2 = 9 bytes, so
    // the whole last character goes; in case 13 the two-byte character ends exactly at byte 8 and
    // stays, and the rest is cut.
    const struct {
        std::int64_t id;
        std::string in;
        std::string stored;
    } cases[] = {
        {10, "12345678", "12345678"},
        {11, "123456789", "12345678"},
        // "é" is two bytes: the eighth byte would split it.
        {12, "1234567\xC3\xA9", "1234567"},
        {13, "123456\xC3\xA9xyz", "123456\xC3\xA9"},
        {14, "", ""},
    };
    for (const auto& c : cases) {
        st.Set(1, c.id);
        st.Set(2, c.in);
        st.Execute();
    }
    st.Prepare("select v from t where id = ?");
    for (const auto& c : cases) {
        st.Set(1, c.id);
        st.Execute();
        ASSERT_TRUE(st.Fetch());
        EXPECT_EQ(st.GetString(1), c.stored) << c.id;
        // Holds for the empty text of case 14 too: it is stored as an empty value, not as NULL.
        EXPECT_FALSE(st.IsNull(1));
    }
}

TEST_F(FbClientTest, TimestampRoundTripKeepsUnsetAndExtremes) {
    // The second case is the day right after the unset value, the smallest date here that must not
    // read back as unset. The last is the largest value FromParts accepts.
    const Timestamp cases[] = {
        Timestamp::Unset(),
        Timestamp::FromParts(1, 1, 2),
        Timestamp::FromParts(1970, 1, 1),
        Timestamp::FromUnixTime(1700000000),
        Timestamp::FromParts(9999, 12, 31, 23, 59, 59, 999),
    };
    Transaction tr(*db_);
    tr.Start();
    Statement st(*db_, tr);
    std::int64_t id = 100;
    for (const Timestamp& t : cases) {
        // One Statement serves for both the insert and the select, so each pass prepares both
        // again.
        st.Prepare("insert into t (id, ts) values (?, ?)");
        st.Set(1, id);
        st.Set(2, t);
        st.Execute();
        // The text form is fetched just to show in the failure message what the server holds.
        st.Prepare("select ts, cast(ts as varchar(30)) from t where id = ?");
        st.Set(1, id++);
        st.Execute();
        ASSERT_TRUE(st.Fetch());
        EXPECT_EQ(st.GetTimestamp(1), t) << st.GetString(2);
        EXPECT_EQ(st.GetTimestamp(1).IsUnset(), t.IsUnset());
    }
    // The unset value is stored as the smallest storable timestamp.
    st.Prepare("select count(*) from t where ts = timestamp '0001-01-01 00:00:00'");
    st.Execute();
    ASSERT_TRUE(st.Fetch());
    // Exactly one of the five cases, the unset one, may have landed on this value; rows without a
    // timestamp hold NULL and do not match.
    EXPECT_EQ(st.GetInt32(1), 1);
    // 1700000000 is 19675 days and 80000 seconds, and 80000 seconds are 22:13:20.
    EXPECT_EQ(Timestamp::FromUnixTime(1700000000).ToString(), "2023-11-14 22:13:20");
    EXPECT_EQ(Timestamp::FromUnixTime(1700000000).ToUnixTime(), 1700000000);
    EXPECT_TRUE(Timestamp::FromParts(1, 1, 1).IsUnset());
    EXPECT_THROW(Timestamp::FromParts(2023, 2, 29), fb::LogicException);
}

TEST_F(FbClientTest, LargeBlobIsWrittenAndReadInPieces) {
    std::string big(200000, '\0');
    // The pattern repeats every 251 bytes, a prime that does not divide the usual buffer sizes, so
    // a piece lost, doubled or out of place shows up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    Transaction tr(*db_);
    tr.Start();
    fb::Blob blob(*db_, tr);
    blob.Create();
    // A Firebird blob segment holds at most 65535 bytes, so neither this write of 70000 nor the
    // next of 130000 fits into one.
    blob.Write(std::string_view(big).substr(0, 70000));
    blob.Write(std::string_view(big).substr(70000));
    blob.Close();
    Statement st(*db_, tr);
    st.Prepare("insert into t (id, b) values (200, ?)");
    // Binds the id of the blob written above, so the row refers to that content and no text passes
    // through the parameter.
    st.Set(1, blob.Id());
    st.Execute();
    // The read below runs in another transaction, which sees the row and its blob only once they
    // are committed.
    tr.Commit();

    Transaction rd(*db_, Transaction::Access::ReadOnly);
    rd.Start();
    Statement sel(*db_, rd);
    sel.Execute("select b from t where id = 200");
    ASSERT_TRUE(sel.Fetch());
    EXPECT_EQ(fb::Blob::ReadAll(*db_, rd, sel.GetBlobId(1)), big);
}

TEST_F(FbClientTest, ExecuteProcedureReturnsOutputsAndSelectableProcedureRows) {
    Transaction tr(*db_);
    tr.Start();
    Statement st(*db_, tr);
    st.Prepare("execute procedure addone ?, ?");
    EXPECT_EQ(st.StatementKind(), Statement::Kind::ExecProcedure);
    st.Set(1, std::int64_t{41});
    st.Set(2, "x");
    st.Execute();
    // The outputs are readable straight after Execute, before any Fetch. The Fetch calls below
    // then give that row once and end.
    EXPECT_EQ(st.GetInt64(1), 42);
    EXPECT_EQ(st.GetString(2), "x!");
    EXPECT_TRUE(st.Fetch());
    EXPECT_FALSE(st.Fetch());

    // A procedure that suspends is read as a SELECT, with a cursor and one row per Fetch. Counting
    // rows along with k checks their order as well as their number.
    st.Prepare("select * from upto(?)");
    st.Set(1, std::int32_t{3});
    st.Execute();
    int rows = 0;
    while (st.Fetch()) EXPECT_EQ(st.GetInt32(1), ++rows);
    EXPECT_EQ(rows, 3);
}

TEST_F(FbClientTest, SelectOfOneRowIsReadWithItsExecute) {
    Transaction tr(*db_);
    tr.Start();
    Statement st(*db_, tr);
    // A block that suspends once, run again and again as the mail path's are.
    st.Prepare(
        "execute block (x integer = ?) returns (y integer, twice integer) as begin y = x + 1; twice = 2 * x; "
        "suspend; end");
    // The statement is prepared once and run three times; for -3 it gives -2 and -6. The second
    // Fetch of each round must report the end, or a row could leak into the next run.
    for (std::int32_t x : {1, 7, -3}) {
        st.Set(1, x);
        st.ExecuteForOneRow();
        ASSERT_TRUE(st.Fetch()) << x;
        EXPECT_EQ(st.GetInt32(1), x + 1);
        EXPECT_EQ(st.GetInt32(2), 2 * x);
        EXPECT_FALSE(st.Fetch()) << x;
    }

    struct Case {
        std::int32_t rows;
        bool fails;
    };
    st.Prepare("select k from upto(?)");
    // No row and two rows must both fail, and one row must pass. As all three run on one prepared
    // statement, the good run in the middle also shows that the failure before it left the
    // statement usable.
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, true}}) {
        st.Set(1, c.rows);
        if (c.fails) {
            EXPECT_THROW(st.ExecuteForOneRow(), fb::SqlException) << c.rows;
            continue;
        }
        st.ExecuteForOneRow();
        ASSERT_TRUE(st.Fetch()) << c.rows;
        EXPECT_EQ(st.GetInt32(1), 1);
        EXPECT_FALSE(st.Fetch()) << c.rows;
    }
    // The statement is still usable as a cursor afterwards.
    st.Set(1, std::int32_t{2});
    // Runs right after the failed two-row case: the same two rows are no error when read through a
    // cursor.
    st.Execute();
    int rows = 0;
    while (st.Fetch()) ++rows;
    EXPECT_EQ(rows, 2);
}

TEST_F(FbClientTest, PreparedStatementRunsInLaterTransactions) {
    Transaction first(*db_);
    first.Start();
    Statement insert(*db_, first);
    insert.Prepare("insert into t (id, i) values (?, ?)");
    Statement select(*db_, first);
    select.Prepare("select i from t where id >= ? and id < 510 order by id");
    insert.Set(1, std::int64_t{500});
    insert.Set(2, std::int32_t{1});
    insert.Execute();
    select.Set(1, std::int64_t{500});
    select.Execute();
    ASSERT_TRUE(select.Fetch()); // the cursor stays open as the transaction ends
    // The select's cursor is left open on purpose; UseTransaction has to drop it before the
    // statement can run in another transaction.
    first.Commit();

    // A new transaction, and the same transaction object started anew.
    Transaction second(*db_);
    // Each round binds both statements to the started transaction before setting values. Neither
    // is prepared again, so their parameters and columns must outlast the change.
    for (Transaction* tr : {&second, &first}) {
        tr->Start();
        insert.UseTransaction(*tr);
        select.UseTransaction(*tr);
        // A new id per round avoids the primary key, and as it is the highest below 510 so far,
        // the select finds exactly one row.
        const std::int64_t id = tr == &second ? 501 : 502;
        insert.Set(1, id);
        insert.Set(2, std::int32_t{2});
        insert.Execute();
        select.Set(1, id);
        select.Execute();
        ASSERT_TRUE(select.Fetch());
        EXPECT_EQ(select.GetInt32(1), 2);
        EXPECT_FALSE(select.Fetch());
        tr->Commit();
    }
    Transaction rd(*db_, Transaction::Access::ReadOnly);
    rd.Start();
    Statement count(*db_, rd);
    // Counts the rows of all three transactions, 500, 501 and 502, to show that each insert ran in
    // the transaction that was then committed.
    count.Execute("select count(*) from t where id between 500 and 502");
    ASSERT_TRUE(count.Fetch());
    EXPECT_EQ(count.GetInt64(1), 3);
}

TEST_F(FbClientTest, ErrorsCarryEngineCodeAndSqlCode) {
    Transaction tr(*db_);
    tr.Start();
    Statement st(*db_, tr);
    try {
        st.Prepare("selec nothing");
        FAIL() << "no exception";
    } catch (const fb::SqlException& e) {
        EXPECT_EQ(e.SqlCode(), -104);
        EXPECT_EQ(e.EngineCode(), 335544569); // dynamic SQL error
    }
    st.Prepare("insert into t (id) values (?)");
    st.Set(1, std::int64_t{300});
    st.Execute();
    try {
        // Runs again with the id it kept from the first run, and so inserts 300 twice.
        st.Execute();
        FAIL() << "no exception";
    } catch (const fb::SqlException& e) {
        EXPECT_EQ(e.SqlCode(), -803);
        EXPECT_EQ(e.EngineCode(), 335544665); // unique key violation
        // The exception text has to carry the engine's own message, which names the kind of key
        // violated.
        EXPECT_NE(std::string(e.what()).find("PRIMARY"), std::string::npos) << e.what();
    }
    // The statement has a single parameter, so number 2 is out of range and is refused by the
    // client layer with a LogicException, not by the server.
    EXPECT_THROW(st.Set(2, std::int64_t{1}), fb::LogicException);
    st.Prepare("select id from t where id = ?");
    // The new Prepare dropped the 300 set for the insert, so this parameter has no value and
    // Execute must refuse to run.
    EXPECT_THROW(st.Execute(), fb::LogicException); // parameter not set
}

TEST_F(FbClientTest, AttachmentSerialTellsEveryAttachmentApart) {
    fb::Database other(fbtest::ParamsFor(path_));
    EXPECT_EQ(other.AttachmentSerial(), 0u);
    other.Connect();
    const std::uint64_t first = other.AttachmentSerial();
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, db_->AttachmentSerial());
    other.Disconnect();
    // The serial is 0 while detached and a new number after each Connect, so a holder of an old
    // serial can tell that the attachment it knew is gone even when the Database object is the
    // same.
    EXPECT_EQ(other.AttachmentSerial(), 0u);
    other.Connect(); // the same object attached anew
    EXPECT_NE(other.AttachmentSerial(), 0u);
    EXPECT_NE(other.AttachmentSerial(), first);
    EXPECT_NE(other.AttachmentSerial(), db_->AttachmentSerial());
}

TEST_F(FbClientTest, ConcurrentUpdateRaisesUpdateConflict) {
    // Committed before either transaction starts, so both of them see the row.
    Exec(*db_, "insert into t (id, i) values (400, 0)");
    // Declared before the transaction that uses it: locals are destroyed in reverse order, so the
    // transaction goes before its attachment.
    fb::Database other(fbtest::ParamsFor(path_));
    other.Connect();

    Transaction first(*db_);
    first.Start();
    Transaction second(other);
    second.Start(); // its snapshot predates the first's change
    Statement upd1(*db_, first);
    upd1.Execute("update t set i = 1 where id = 400");
    // Committed before the second update runs, so that update has no open transaction to wait for
    // and meets a row version newer than its snapshot.
    first.Commit();

    Statement upd2(other, second);
    try {
        upd2.Execute("update t set i = 2 where id = 400");
        FAIL() << "no conflict";
    } catch (const fb::SqlException& e) {
        EXPECT_EQ(e.EngineCode(), fb::kUpdateConflict);
        EXPECT_EQ(e.SqlCode(), -913);
    }
}

TEST(FbServiceTest, BackupRestoresWithGbakAndRestoreReplacesDatabase) {
    if (!fbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    const std::string path = qmtest::NewTestDatabasePath("fbsvc");
    const std::string backup = path + ".fbk";
    const std::string copy = qmtest::NewTestDatabasePath("fbsvc-gbak");
    const fb::ConnectParams params = fbtest::ParamsFor(path);
    {
        fb::Database db(params);
        db.Create(3);
        db.Connect();
        Exec(db, "create table k (id integer)");
        Exec(db, "insert into k values (1)");
    }
    fb::Service svc("localhost", params.user, params.password);
    svc.Connect();
    // Switched through the service and then read back from the monitoring table over a fresh
    // connection, where 0 means off.
    svc.SetForcedWrites(path, false);
    {
        fb::Database db(params);
        db.Connect();
        Transaction tr(db);
        tr.Start();
        Statement st(db, tr);
        st.Execute("select mon$forced_writes from mon$database");
        ASSERT_TRUE(st.Fetch());
        EXPECT_EQ(st.GetInt32(1), 0);
    }
    svc.StartBackup(path, backup, true);
    std::string line;
    int lines = 0;
    bool sawRelation = false;
    // WaitMsg gives one line at a time and returns false when the service has finished, so the
    // backup file is complete after this loop.
    while (svc.WaitMsg(line)) {
        ++lines;
        // The table was created unquoted as k, so the backup's output names it in upper case.
        if (line.find("K") != std::string::npos && line.find("writing") != std::string::npos) sawRelation = true;
    }
    EXPECT_GT(lines, 5);
    EXPECT_TRUE(sawRelation);
    // The server writes the file on its own host, so this check and the gbak call below need the
    // test to run on that same machine.
    ASSERT_TRUE(std::filesystem::exists(backup));

    // gbak alone restores the file.
    const std::string cmd = "gbak -c -user \"$ISC_USER\" -password \"$ISC_PASSWORD\" '" + backup +
                            "' 'localhost:" + copy + "' >/dev/null 2>&1";
    // The shell fills in the user and password from the environment; a result other than 0 means
    // that gbak failed.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    {
        fb::Database restored(fbtest::ParamsFor(copy));
        restored.Connect();
        Transaction tr(restored);
        tr.Start();
        Statement st(restored, tr);
        st.Execute("select count(*) from k");
        ASSERT_TRUE(st.Fetch());
        EXPECT_EQ(st.GetInt32(1), 1);
        // Ends the transaction before the database it runs in is dropped.
        tr.Rollback();
        restored.Drop();
    }

    // Change the database, then put the backup back over it.
    {
        fb::Database db(params);
        db.Connect();
        // A second row makes the outcome visible: the count is 1 again if the restore replaced the
        // database, and 2 if it left it alone.
        Exec(db, "insert into k values (2)");
    }
    svc.StartRestore(backup, path, 4096, true, true);
    lines = 0;
    while (svc.WaitMsg(line)) ++lines;
    EXPECT_GT(lines, 5);
    {
        fb::Database db(params);
        db.Connect();
        Transaction tr(db);
        tr.Start();
        Statement st(db, tr);
        st.Execute("select count(*) from k");
        ASSERT_TRUE(st.Fetch());
        EXPECT_EQ(st.GetInt32(1), 1);
        tr.Rollback();
        db.Drop();
    }
    // A restore without replace over an existing file fails.
    {
        fb::Database db(params);
        // The database was dropped above, so it is created again to put a file in the way of the
        // restore.
        db.Create(3);
    }
    svc.StartRestore(backup, path, 4096, false, false);
    // The refusal arrives while waiting for the service; StartRestore itself is expected to return
    // normally.
    EXPECT_THROW(svc.Wait(), fb::SqlException);
    fb::Database(params).Drop();
    std::filesystem::remove(backup);
}

// Counts in a new transaction each time, so a call also shows that the connection still works.
// Gives -1 if the count yields no row, which matches no expected number.
int CountRows(fb::Database& db, const std::string& table) {
    Transaction tr(db, Transaction::Access::ReadOnly);
    tr.Start();
    Statement st(db, tr);
    st.Execute("select count(*) from " + table);
    if (!st.Fetch()) return -1;
    const int n = st.GetInt32(1);
    tr.Commit();
    return n;
}

// True when the service reported a failure, as an error line or a thrown one.
bool ServiceFailed(fb::Service& svc) {
    std::string line;
    bool failed = false;
    try {
        // Reading goes on after an error line until the output ends or throws, so the service's
        // remaining lines are not left unread.
        while (svc.WaitMsg(line))
            if (line.find("ERROR") != std::string::npos) failed = true;
    } catch (const fb::SqlException&) {
        failed = true;
    }
    return failed;
}

TEST(FbServiceTest, RestoreOfABackupCutShortFailsAndSparesAConnectionOpenedMeanwhile) {
    if (!fbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    const std::string path = qmtest::NewTestDatabasePath("fbsvc-cut");
    const std::string backup = path + ".fbk";
    const std::string cut = path + ".cut.fbk";
    const fb::ConnectParams params = fbtest::ParamsFor(path);
    {
        fb::Database db(params);
        db.Create(3);
        db.Connect();
        Exec(db, "create table k (id integer, s varchar(100))");
        // The rows are inserted by one block on the server, which saves 2000 round trips. The
        // later counts rely on this number.
        Exec(db,
             "execute block as declare i integer = 0; begin while (i < 2000) do begin"
             " insert into k values (:i, lpad('', 100, 'x')); i = i + 1; end end");
    }
    fb::Service svc("localhost", params.user, params.password);
    svc.Connect();
    svc.StartBackup(path, backup, false);
    svc.Wait();
    const std::size_t content = qmtest::BackupContentLength(backup);
    // Ensures that half the content, over 2048 bytes, lies well past the 40-byte cut, so the cases
    // test different places.
    ASSERT_GT(content, 4096u);

    // The lengths go from a file that breaks off almost at once to one that lacks a single byte of
    // content, the cut that is easiest to miss.
    const struct {
        const char* name;
        std::size_t length;
    } cases[] = {{"inside the header", 40}, {"inside the data", content / 2}, {"one byte short", content - 1}};
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a service connection and a cut file of its own: a
        // failed restore may still be ending on the server when its error
        // has been read, and its connection stays busy until then.
        const std::string cutHere = cut + std::to_string(++number);
        ASSERT_TRUE(qmtest::CutBackup(backup, cutHere, c.length));
        const std::string target = qmtest::NewTestDatabasePath("fbsvc-cut-restored");
        fb::Service restore("localhost", params.user, params.password);
        restore.Connect();
        restore.StartRestore(cutHere, target, 4096, false, true);
        // Attached while the restore runs: its descriptor is one the server
        // may hand out next to the restore's.
        fb::Database other(params);
        other.Connect();
        // Counted before and after the failure on the same connection: the failing restore must
        // end without closing or disturbing it.
        EXPECT_EQ(CountRows(other, "k"), 2000);
        EXPECT_TRUE(ServiceFailed(restore));
        EXPECT_EQ(CountRows(other, "k"), 2000);
        other.Disconnect();
        std::error_code ec;
        // The error_code form does not throw, as a failed restore may or may not leave a target
        // file behind.
        std::filesystem::remove(target, ec);
        std::filesystem::remove(cutHere, ec);
    }

    // The whole file, without output lines to wait on, restores every row.
    const std::string target = qmtest::NewTestDatabasePath("fbsvc-whole");
    // The uncut backup serves as the counter-check: it shows that the failures above came from the
    // cuts and not from the backup itself.
    svc.StartRestore(backup, target, 4096, false, false);
    svc.Wait();
    {
        fb::Database restored(fbtest::ParamsFor(target));
        restored.Connect();
        EXPECT_EQ(CountRows(restored, "k"), 2000);
        restored.Drop();
    }
    // A missing backup file is expected to fail in StartRestore itself, before any Wait. The check
    // accepts any fb::Exception.
    EXPECT_THROW(svc.StartRestore(path + ".missing.fbk", target, 4096, false, false), fb::Exception);
    fb::Database(params).Drop();
    std::filesystem::remove(backup);
}

} // namespace
