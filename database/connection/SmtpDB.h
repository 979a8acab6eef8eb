#pragma once
// One database connection per thread, the rule that locates the database
// file, opening (and creating) it, the start-up scripts, the SQL runner and
// the common error report of every data function.
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"
#include "foundation/threads/ThreadDatabase.h"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace fb {
class Statement;
}
struct MessageStoreSettings;

// The statements of one connection, prepared once and kept by their SQL
// text: the data functions run the same few statements for every message,
// and preparing one costs a round trip to the server. Only the program's
// constant statements belong here (text built from data would never be met
// again). A statement serves one use at a time.
class PreparedStatements {
public:
    PreparedStatements();
    ~PreparedStatements();
    PreparedStatements(const PreparedStatements&) = delete;
    PreparedStatements& operator=(const PreparedStatements&) = delete;

    // The statement of the text on the transaction, prepared on first use;
    // a text that fails to prepare is not kept. Statements of another
    // attachment (the connection was opened anew) are dropped first.
    fb::Statement& Get(fb::Database& db, fb::Transaction& tr, const std::string& sql);
    // Drops every statement; called before the connection closes or its
    // database object goes.
    void Clear();
    std::size_t Size() const { return statements_.size(); }

private:
    std::uint64_t attachment_ = 0; // the serial of the one they were prepared on
    std::unordered_map<std::string, std::unique_ptr<fb::Statement>> statements_;
};

// The connection's look-up transaction: read-only, each statement reading
// the rows committed when it runs (Access::ReadLatest), so that the
// look-ups made for every message need no transaction of their own (its
// start and end are two round trips to the server) and read what a
// transaction of their own would. Renewed now and then, after a failed
// look-up, and on another attachment.
class LookupTransaction {
public:
    static constexpr int kRenewAfter = 1000; // look-ups

    LookupTransaction();
    ~LookupTransaction();
    LookupTransaction(const LookupTransaction&) = delete;
    LookupTransaction& operator=(const LookupTransaction&) = delete;

    // Held from the start of a look-up to its end (Leave); look-ups may
    // nest. Started here when there is none.
    fb::Transaction& Enter(fb::Database& db);
    void Leave(bool failed);
    // Ends it; before the connection closes.
    void End();
    // Look-ups it served, 0 when there is none.
    int Uses() const { return tr_ ? uses_ : 0; }

private:
    std::unique_ptr<fb::Transaction> tr_;
    std::uint64_t attachment_ = 0;
    int uses_ = 0;
    int depth_ = 0;
    bool failed_ = false;
};

// One connection: the client's database object and the last reported error.
// Owned and used by one thread only. As a worker thread's connection it is
// opened and closed by the thread base.
class CSmtpDB : public CThreadDatabase {
public:
    CSmtpDB();
    ~CSmtpDB() override;
    CSmtpDB(const CSmtpDB&) = delete;
    CSmtpDB& operator=(const CSmtpDB&) = delete;

    // The database object; nullptr until OpenDatabase created it.
    fb::Database* Handle() const { return db_.get(); }
    void SetHandle(std::unique_ptr<fb::Database> db);

    // The connection's prepared statements; emptied when it closes.
    PreparedStatements& Statements() { return statements_; }
    // The connection's look-up transaction; ended when it closes.
    LookupTransaction& Lookups() { return lookups_; }
    // The message store's settings as this connection read them
    // (MessagesSettings.h); dropped when it closes.
    std::unique_ptr<MessageStoreSettings>& StoreSettings() { return storeSettings_; }
    // Drops them and ends the look-up transaction; before the attachment ends.
    void ForgetConnectionCaches();

    const std::string& LastError() const { return lastError_; }
    void SetLastError(const std::string& text) { lastError_ = text; }

    // The worker-thread seam: OpenDatabase, IsConnected, CloseDatabase, and
    // the account of section Advanced, which a Linux process cannot take on.
    bool Open() override;
    bool IsConnected() const override { return db_ && db_->Connected(); }
    void Close() override;
    void ApplyThreadAccount() override;

private:
    std::unique_ptr<fb::Database> db_;
    std::string lastError_;
    // Declared after db_: they go before the database object they use.
    PreparedStatements statements_;
    LookupTransaction lookups_;
    std::unique_ptr<MessageStoreSettings> storeSettings_;
};

// The product's database file name.
inline constexpr const char* kDatabaseFileName = "Quillmere.fbd";

// Locates the database, creates a missing file and runs the start-up script
// under the database-open lock; connects to an existing file without it.
// False (error logged and reported) on failure.
bool OpenDatabase(CSmtpDB& db);
// Creates the file, has the registered builder write the schema and the
// default rows, and runs App/init.sql. Called by OpenDatabase; exceptions
// leave it (also when no builder is registered).
void CreateDatabase(CSmtpDB& db);
// Writes the schema of a database file just created, on its open connection.
// The schema layer supplies it (see RegisterSchemaDefaults).
using DatabaseBuilder = void (*)(CSmtpDB& db, const std::string& installRoot, const std::string& databasePath);
void SetDatabaseBuilder(DatabaseBuilder builder);
// Disconnects when connected; a failure is reported, not thrown.
void CloseDatabase(CSmtpDB& db);
// The process-wide database file path; empty before the first open.
std::string GetDatabasePath();

// The file a DBPath value names: a value ending in ".fbd" (any case) is the
// file; another non-empty value is a folder holding Quillmere.fbd; an empty
// one means App/Quillmere.fbd under the installation root ("/" at its end).
std::string ResolveDatabasePath(const std::string& dbPathValue, const std::string& installRoot);

// The installation root the database layer builds its paths on ("/" at the
// end): the one the program entry set, else the folder above the one that
// holds the running program.
std::string DatabaseInstallRoot();

// Makes every worker thread created afterwards own a CSmtpDB; the program
// entry calls it at start-up.
void RegisterDatabaseForThreads();

// Forgets the computed database path so that the next open computes it anew
// from the configuration (tests, tools that switch databases).
void ResetDatabasePath();
// Milliseconds between connection attempts (5000); tests shorten it.
void SetConnectRetryDelay(int milliseconds);

// One statement in a transaction of its own (start, execute immediately,
// commit). Exceptions leave them.
void ExecuteSQL(const std::string& sql, CSmtpDB& db);
void ExecuteDDL(CSmtpDB& db, const std::string& sql);
void ExecuteDDL(fb::Database& db, const std::string& sql);

// A start-up script's place: App/ under the installation root, beside the
// default database file ("init.sql", "onstart.sql", "onstartonce.sql",
// "after_restore.sql").
std::string AppScriptPath(const char* name);

// Runs a script file line by line, each line one statement in its own
// transaction; blank lines and lines starting with '#' are skipped. False
// when the file cannot be opened; a failing line throws, later lines do not run.
bool RunSqlScript(const std::string& path, CSmtpDB& db);

// Deletes the row with the given id; true also when no row matched. The
// table name must be a constant of the program.
bool RemoveItem(CSmtpDB& db, const char* table, std::int64_t id);
bool RemoveItemInTx(fb::Statement& st, CSmtpDB& db, const char* table, std::int64_t id);

// How every program of the system reaches a database file: the local
// server, the configured credentials, UTF8, and 4096-byte pages for a file
// it creates.
fb::ConnectParams LocalDatabaseParams(const std::string& path);

// The common error report: last error of the connection, System log,
// debugger output.
void ReportDBException(const fb::Exception& e, CSmtpDB& db);

// The concurrent-update rule for writers: true (after noting
// "Ignoring concurrent update exception in <function>" on the debugger
// output) when the error is an update conflict that the writer treats as
// success. acceptDeleteCode also accepts 335544382, for the deletes that say
// so; noteAsDelete writes "Ignoring concurrent delete exception in " instead.
bool IgnoreConcurrentUpdate(const fb::SqlException& e, const char* function, bool acceptDeleteCode = false,
                            bool noteAsDelete = false);
