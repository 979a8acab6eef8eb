/*
 * Opens, creates and closes the Firebird attachment of a CSmtpDB, and runs scripts and small
 * statements on it. OpenDatabase takes the open lock, resolves the path once per process, then
 * either creates a missing file through the registered schema builder or connects with retries and
 * runs the start-up script. The builder must therefore be set before an open that finds no file.
 * Each CSmtpDB also keeps prepared statements and a shared read transaction; both belong to one
 * attachment and are dropped before it is replaced or closed.
 */
#include "database/connection/SmtpDB.h"

#include "database/connection/GlobalMutex.h"
#include "database/connection/MessagesSettings.h"
#include "database/fb/FbStatement.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/ConfigFile.h"
#include "platform/DebugOutput.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Guards the path and the root; taken inside the database-open lock.
std::mutex g_pathMutex;
// Empty means not computed yet; ResetDatabasePath returns to that state.
std::string g_databasePath;
std::once_flag g_accountNote;
std::atomic<int> g_retryDelayMs{5000};
std::atomic<DatabaseBuilder> g_databaseBuilder{nullptr};

// Serialises opens inside the process when no engine has published its
// cross-process lock (the installer library, the maintenance tool, tests).
std::recursive_mutex g_localOpenLock;

// Five attempts mean at most four waits, 20 seconds in all with the default delay of 5000 ms.
constexpr int kConnectAttempts = 5;
constexpr std::size_t kMaxDbPathValue = 255;
// One fgets call takes at most 2047 characters and each piece read is run as a statement, so a
// script statement must fit within that length on a single line.
constexpr std::size_t kScriptLineBuffer = 2048;

// An empty folder becomes "/".
std::string WithSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

// The database-open lock for one open: held from construction to
// destruction, except between Release and the next Take.
class OpenLock {
public:
    OpenLock() { Take(); }
    ~OpenLock() { Release(); }
    OpenLock(const OpenLock&) = delete;
    OpenLock& operator=(const OpenLock&) = delete;

    // Must not be called while the lock is held. The published lock is looked up on each call, and
    // the local one stands in when there is none or its Wait fails; mutex_ remembers which was
    // taken, so that Release frees the same one.
    void Take() {
        mutex_ = PublishedGlobalMutex(GlobalMutexUse::DatabaseOpen);
        if (mutex_ && !mutex_->Wait()) mutex_ = nullptr;
        if (!mutex_) g_localOpenLock.lock();
        held_ = true;
    }
    void Release() {
        // Makes a second Release harmless: when connecting fails after the early release, the
        // destructor still calls this.
        if (!held_) return;
        if (mutex_)
            mutex_->Release();
        else
            g_localOpenLock.unlock();
        held_ = false;
    }

private:
    CGlobalMutex* mutex_ = nullptr;
    bool held_ = false;
};

// The file's permission bits, -1 when it does not exist.
int FileAttributes(const std::string& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return -1;
    // The number appears in the log as nDBAtt; mode 0644 shows as 420.
    return static_cast<int>(status.permissions());
}

// The path, computed on the first open of the process (under the open lock).
std::string DatabasePathForOpen() {
    const std::string root = DatabaseInstallRoot();
    std::lock_guard<std::mutex> lock(g_pathMutex);
    // DBPath is read only while no path is cached, so a changed setting takes effect after
    // ResetDatabasePath.
    if (g_databasePath.empty()) {
        std::string value = qm::ConfigFile().GetString("DBPath", "");
        if (value.size() > kMaxDbPathValue) value.resize(kMaxDbPathValue);
        g_databasePath = ResolveDatabasePath(value, root);
    }
    return g_databasePath;
}

// App/onstart.sql on every open; else App/onstartonce.sql, deleted once it ran.
void RunStartupScript(CSmtpDB& db) {
    // RunSqlScript answers whether the file could be opened, so an existing onstart.sql, even an
    // empty one, keeps onstartonce.sql from being looked at. A statement that throws skips the
    // removal below, and the one-time script runs again on the next open.
    if (RunSqlScript(AppScriptPath("onstart.sql"), db)) return;
    const std::string once = AppScriptPath("onstartonce.sql");
    if (RunSqlScript(once, db)) {
        std::error_code ec;
        fs::remove(once, ec);
    }
}

void DisconnectQuietly(CSmtpDB& db) {
    db.ForgetConnectionCaches();
    if (!db.Handle()) return;
    // The caller is already handling the failure that led here; a second error from disconnecting
    // must not replace it.
    try {
        db.Handle()->Disconnect();
    } catch (const fb::Exception&) {
    }
}

// A table name cannot be a bound parameter and goes into the SQL text itself. Letters, digits and
// underscores pass, with no digit in front: "usersettings" is accepted, while "2x", "a b", an
// empty name and null are refused.
bool IsPlainIdentifier(const char* name) {
    if (!name || !*name || std::isdigit(static_cast<unsigned char>(*name))) return false;
    for (const char* p = name; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
    return true;
}

} // namespace

fb::ConnectParams LocalDatabaseParams(const std::string& path) {
    const qm::ConfigFile config;
    fb::ConnectParams params;
    params.server = "localhost";
    params.path = path;
    params.user = config.DBUser();
    params.password = config.DBPassword();
    params.charset = "UTF8";
    params.createParams = "PAGE_SIZE 4096";
    return params;
}

PreparedStatements::PreparedStatements() = default;

PreparedStatements::~PreparedStatements() = default;

// Statements are kept by their exact SQL text. Two requests for the same text share one statement,
// so finish with its rows before asking for it again. The reference stays valid until Clear, which
// also runs here when the attachment has changed.
fb::Statement& PreparedStatements::Get(fb::Database& db, fb::Transaction& tr, const std::string& sql) {
    if (attachment_ != db.AttachmentSerial()) {
        Clear();
        attachment_ = db.AttachmentSerial();
    }
    auto found = statements_.find(sql);
    if (found != statements_.end()) {
        // The kept statement may last have run in a transaction that has since ended, so it is
        // moved to the caller's.
        found->second->UseTransaction(tr);
        return *found->second;
    }
    auto st = std::make_unique<fb::Statement>(db, tr);
    st->Prepare(sql); // a failure keeps nothing
    return *statements_.emplace(sql, std::move(st)).first->second;
}

void PreparedStatements::Clear() {
    statements_.clear();
    attachment_ = 0;
}

LookupTransaction::LookupTransaction() = default;

LookupTransaction::~LookupTransaction() = default;

fb::Transaction& LookupTransaction::Enter(fb::Database& db) {
    // Renewed only at depth 0, because an outer look-up may still be reading through the
    // transaction. A failed look-up, kRenewAfter uses or a new attachment each call for a fresh
    // one.
    if (depth_ == 0 && tr_ && (failed_ || uses_ >= kRenewAfter || attachment_ != db.AttachmentSerial())) End();
    if (!tr_) {
        tr_ = std::make_unique<fb::Transaction>(db, fb::Transaction::Access::ReadLatest);
        attachment_ = db.AttachmentSerial();
        uses_ = 0;
    }
    tr_->Start(); // a no-op once started; a failure leaves it to start again
    // Counted after Start, so when Start throws the depth is unchanged and no Leave is owed.
    ++depth_;
    ++uses_;
    return *tr_;
}

void LookupTransaction::Leave(bool failed) {
    // A failure is remembered until End: after a nested Leave(true) and an outer Leave(false), the
    // next Enter still renews the transaction.
    failed_ = failed_ || failed;
    // End may have set the depth to 0 while a look-up was open, for instance on a detach; its late
    // Leave must not count below 0.
    if (depth_ > 0) --depth_;
}

void LookupTransaction::End() {
    tr_.reset(); // rolled back: it only read
    attachment_ = 0;
    uses_ = 0;
    depth_ = 0;
    failed_ = false;
}

CSmtpDB::CSmtpDB() = default;

// Ends the transaction and the statements while db_ still exists, whatever order the members are
// destroyed in.
CSmtpDB::~CSmtpDB() { ForgetConnectionCaches(); }

void CSmtpDB::SetHandle(std::unique_ptr<fb::Database> db) {
    // Comes before the assignment, which destroys the old database object that the cached
    // statements and the look-up transaction refer to.
    ForgetConnectionCaches();
    db_ = std::move(db);
    // Whoever ends the attachment, the look-up transaction must not stop it.
    if (db_) db_->SetBeforeDetach([this] { lookups_.End(); });
}

void CSmtpDB::ForgetConnectionCaches() {
    lookups_.End();
    statements_.Clear();
    storeSettings_.reset();
}

bool CSmtpDB::Open() { return OpenDatabase(*this); }

void CSmtpDB::Close() { CloseDatabase(*this); }

void CSmtpDB::ApplyThreadAccount() {
    // Windows ran each worker under the account of section Advanced. A Linux
    // process keeps its service account; say so once when one is configured.
    std::string account;
    try {
        // Needs a handle from SetHandle, because db_ is dereferenced here. The transaction only
        // reads and is never committed.
        fb::Transaction tr(*db_, fb::Transaction::Access::ReadOnly);
        tr.Start();
        fb::Statement st(*db_, tr);
        st.Prepare("select val from settings where domainid=? and section=? and name=?");
        st.Set(1, std::int64_t{0});
        st.Set(2, "Advanced");
        st.Set(3, "NTLogonName");
        st.Execute();
        if (st.Fetch()) account = st.GetString(1);
    } catch (const fb::Exception& e) {
        ReportDBException(e, *this);
        return;
    }
    if (account.empty()) return;
    // The flag is shared by the whole process, so the note appears once however many threads and
    // connections come through here.
    std::call_once(g_accountNote, [&] {
        LogFormat(LogSystem,
                  "The worker account \"%s\" of section Advanced is ignored: "
                  "the program runs under its own service account.",
                  account.c_str());
    });
}

void RegisterDatabaseForThreads() {
    // The factory makes objects without a handle; a thread's database is connected only by Open.
    RegisterThreadDatabaseFactory([] { return std::make_unique<CSmtpDB>(); });
}

// With root "/srv/qm", an empty value gives "/srv/qm/App/" plus kDatabaseFileName. A value such as
// "/data/mail.fbd" is taken as the file itself, and "/data" is a folder to which the file name is
// added.
std::string ResolveDatabasePath(const std::string& dbPathValue, const std::string& installRoot) {
    if (dbPathValue.empty()) return WithSlash(installRoot) + "App/" + kDatabaseFileName;
    if (StringEndsWith(dbPathValue, ".fbd")) return dbPathValue;
    return WithSlash(dbPathValue) + kDatabaseFileName;
}

std::string DatabaseInstallRoot() {
    const std::string root = InstallRoot();
    if (!root.empty()) return root;
    std::error_code ec;
    // Without a configured root, the location of the running program decides; "/" is the last
    // resort when the link cannot be read.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("/") : InstallRootOf(exe.string());
}

void ResetDatabasePath() {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    g_databasePath.clear();
}

void SetConnectRetryDelay(int milliseconds) { g_retryDelayMs = milliseconds; }

// Empty until the first open of the process has computed the path.
std::string GetDatabasePath() {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return g_databasePath;
}

bool OpenDatabase(CSmtpDB& db) {
    // The lock guards what must not run twice at once: the path's first
    // computation, creating a missing file, the start-up scripts. A thread
    // that connects to a file that exists lets go of it meanwhile: the
    // server's log-on takes ten milliseconds and more, and every other open
    // (and the bandwidth log, which shares the lock) waited for each.
    OpenLock lock;
    const std::string path = DatabasePathForOpen();
    const int attributes = FileAttributes(path);
    long lastCode = 0;
    try {
        db.SetHandle(std::make_unique<fb::Database>(LocalDatabaseParams(path)));
        // The lock is still held here, so an opener waiting for it looks for the file only after
        // creation has ended. A new database gets init.sql instead of the start-up scripts.
        if (attributes == -1) {
            CreateDatabase(db);
            return true;
        }
        lock.Release();
        for (int attempt = 1;; ++attempt) {
            try {
                db.Handle()->Connect();
                break;
            } catch (const fb::SqlException& e) {
                // The fifth failure goes on to the outer handler. Only SqlException is retried;
                // other database exceptions leave the loop at once.
                if (attempt >= kConnectAttempts) throw;
                LogFormat(LogSystem,
                          "Unable to connect to database, retry in 5 seconds: %s, nDBAtt=%d, GetLastError() = %d",
                          path.c_str(), attributes, static_cast<int>(e.EngineCode()));
                std::this_thread::sleep_for(std::chrono::milliseconds(g_retryDelayMs.load()));
            }
        }
        // Taken again so that one opener at a time runs the scripts; the next one then finds
        // onstartonce.sql already removed.
        lock.Take();
        RunStartupScript(db);
        return true;
    } catch (const fb::Exception& e) {
        // Exceptions that carry no engine code are logged with 0.
        if (const auto* sql = dynamic_cast<const fb::SqlException*>(&e)) lastCode = sql->EngineCode();
        LogFormat(LogSystem, "ERROR - Unable to initialize database: %s, nDBAtt=%d, GetLastError() = %d", path.c_str(),
                  attributes, static_cast<int>(lastCode));
        DisconnectQuietly(db);
        ReportDBException(e, db);
        return false;
    }
}

void SetDatabaseBuilder(DatabaseBuilder builder) { g_databaseBuilder = builder; }

void CreateDatabase(CSmtpDB& db) {
    // Copied once, so the pointer tested is the pointer called even if another thread sets a new
    // builder.
    const DatabaseBuilder builder = g_databaseBuilder;
    // Checked before the file is created, so a missing builder leaves no database without a
    // schema. Errors are thrown from here, and OpenDatabase reports them.
    if (!builder) throw fb::LogicException("CreateDatabase: no schema builder is registered");
    LogLine(CStr(1684));
    fb::Database& handle = *db.Handle();
    handle.Create(3);
    handle.Connect();
    const std::string root = DatabaseInstallRoot();
    builder(db, root, handle.Params().path);
    // Runs after the builder, when the tables exist. The script is optional: the answer for a
    // missing file is ignored.
    RunSqlScript(AppScriptPath("init.sql"), db);
}

void CloseDatabase(CSmtpDB& db) {
    // Done before the connection test, so the caches are emptied even when the connection is
    // already gone. The handle itself stays set.
    db.ForgetConnectionCaches();
    if (!db.IsConnected()) return;
    try {
        db.Handle()->Disconnect();
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
    }
}

void ExecuteDDL(fb::Database& db, const std::string& sql) {
    // Each call has a transaction of its own. When the statement throws, Commit is not reached and
    // the exception goes to the caller.
    fb::Transaction tr(db);
    tr.Start();
    fb::Statement st(db, tr);
    st.ExecuteImmediate(sql);
    tr.Commit();
}

void ExecuteDDL(CSmtpDB& db, const std::string& sql) {
    if (!db.Handle()) throw fb::LogicException("ExecuteDDL: no database");
    ExecuteDDL(*db.Handle(), sql);
}

void ExecuteSQL(const std::string& sql, CSmtpDB& db) { ExecuteDDL(db, sql); }

std::string AppScriptPath(const char* name) { return WithSlash(DatabaseInstallRoot()) + "App/" + name; }

// Runs each line as one statement with its own commit, skipping blank lines and lines starting
// with #. True means the file could be opened. A failing statement throws and ends the script,
// while the lines before it stay committed.
bool RunSqlScript(const std::string& path, CSmtpDB& db) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "r"), &std::fclose);
    if (!file) return false;
    char buffer[kScriptLineBuffer];
    while (std::fgets(buffer, sizeof buffer, file.get())) {
        std::string line(buffer);
        const auto first = line.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) continue;
        // Trims both ends: for " ab\n" the first kept position is 1 and the last is 2, giving a
        // length of 2.
        line = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
        if (line[0] == '#') continue;
        ExecuteSQL(line, db);
    }
    return true;
}

// Works in the caller's transaction and leaves the commit to the caller. Errors are reported here
// and answered with false; an id that matches no row still gives true.
bool RemoveItemInTx(fb::Statement& st, CSmtpDB& db, const char* table, std::int64_t id) {
    try {
        // Table names come from the program's constants; refuse anything else.
        if (!IsPlainIdentifier(table))
            throw fb::LogicException(std::string("RemoveItem: not a table name: ") + (table ? table : ""));
        CStr sql;
        sql.Format("delete from %s where %s=?", table, "id");
        st.Prepare(sql);
        st.Set(1, id);
        st.Execute();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool RemoveItem(CSmtpDB& db, const char* table, std::int64_t id) {
    try {
        if (!db.Handle()) throw fb::LogicException("RemoveItem: no database");
        fb::Transaction tr(*db.Handle());
        tr.Start();
        fb::Statement st(*db.Handle(), tr);
        // The error has already been reported, so this only leaves before the commit.
        if (!RemoveItemInTx(st, db, table, id)) return false;
        tr.Commit();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

void ReportDBException(const fb::Exception& e, CSmtpDB& db) {
    const std::string message = e.what();
    db.SetLastError(message);
    LogLine(message);
    qm::DebugOutput(message + "\n");
}

// True means the exception was a conflict the caller may pass over, noted in the debug output
// only. Any other code gives false and remains the caller's to handle; kRandomError counts as a
// conflict only with acceptDeleteCode.
bool IgnoreConcurrentUpdate(const fb::SqlException& e, const char* function, bool acceptDeleteCode, bool noteAsDelete) {
    const bool conflict =
        e.EngineCode() == fb::kUpdateConflict || (acceptDeleteCode && e.EngineCode() == fb::kRandomError);
    if (!conflict) return false;
    qm::DebugOutput(std::string(noteAsDelete ? "Ignoring concurrent delete exception in "
                                             : "Ignoring concurrent update exception in ") +
                    (function ? function : "") + "\n");
    return true;
}
