/*
 * Backs up, exports and restores the Firebird database through the server's service interface. The
 * server reads and writes the backup files, while this process checks, renames and removes files
 * by the same paths, so both must see the same folders. An export copies the configuration tables
 * into a scratch database and backs that up; a restore builds a scratch database, checks it and
 * only then renames it over the live file. Helpers signal failure by throwing, and the backup,
 * export and restore functions turn that into a report and false.
 */
#include "database/backup/BurpDatabase.h"

#include "database/backup/BurpList.h"
#include "database/backup/BurpThread.h"
#include "database/connection/DbUtilities.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbService.h"
#include "database/fb/FbStatement.h"
#include "database/schema/Schema.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <random>

namespace fs = std::filesystem;

namespace {

// Parents first. The domain aliases belong to the configuration: a restored
// export without them would lose every alias name of every domain.
constexpr const char* kConfigurationTables[] = {
    "DOMAINS",
    "DOMAINALIASES",
    "USERS",
    "ALIASES",
    "AUTHSERVERS",
    "AUTHSERVERSETTINGS",
    "MAILSERVERS",
    "DOMAINADMINS",
    "DOMAINAUTHSERVERS",
    "DOMAINMAILSERVERS",
    "DOMAINUSERS",
    "EXTERNALADMINS",
    "FILTERS",
    "LISTS",
    "DNSBLHOSTS",
    "URIBLOCKLISTS",
    "SELECTORS",
    "SETTINGS",
    "USERSETTINGS",
    "DESTINATIONIPS",
    "CUSTOMDOMAINSTYLES",
    "EXTERNALMAILSOURCES",
    "DISCLAIMERS",
    "DISCLAIMERIMGS",
    "DISCLAIMERRULES",
};

// The closing line of a verbose restore that reached the end of its file.
constexpr const char* kRestoreCompleted = "finishing, closing, and going home";

// A plain function, so that it can be handed to ReadServiceOutput as its line callback.
void AddStatus(const std::string& line) { GetBurpThread().AddStatus(line); }

// Needs only the handle's stored parameters, not an open attachment, so it still works after
// CloseDatabase.
std::unique_ptr<fb::Service> ConnectService(CSmtpDB& db) {
    const fb::ConnectParams& params = db.Handle()->Params();
    auto service = std::make_unique<fb::Service>(params.server, params.user, params.password);
    service->Connect();
    return service;
}

// A database the server made for us and no longer needed: dropped through
// the server, else removed as a file.
void DiscardDatabase(fb::Database& database) {
    // Dropping needs an attachment, and an export has normally disconnected its scratch database
    // by then, so it is connected again first.
    try {
        if (!database.Connected()) database.Connect();
        database.Drop();
    } catch (const fb::Exception&) {
        RemoveFileQuietly(database.Params().path);
    }
}

// The backup's output becomes the job's status lines.
void BackUpFile(CSmtpDB& db, const std::string& databaseFile, const std::string& backupFile) {
    auto service = ConnectService(db);
    service->StartBackup(databaseFile, backupFile, true, true);
    // Reading until the output ends is what waits for the job. Completion is not required here
    // because the closing line looked for is that of a restore.
    ReadServiceOutput(*service, AddStatus, false);
    service->Disconnect();
    std::error_code ec;
    // Catches a job that printed no error and yet left no file.
    if (!fs::exists(backupFile, ec)) throw fb::Exception("the backup file " + backupFile + " was not written");
}

// "x/name.zip" becomes "x/name.fbk"; only the file's own name is cut.
std::string WithBackupExtension(const std::string& path) {
    // In "a.b/name" the last dot comes before the slash and belongs to the folder, so the result
    // is "a.b/name.fbk".
    const auto slash = path.find_last_of('/');
    const auto dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) return path.substr(0, dot) + ".fbk";
    return path + ".fbk";
}

// Used after a failed restore, while the old file is still in place. A failure here is only
// reported, because the caller already returns false.
void ReconnectQuietly(CSmtpDB& db) {
    try {
        if (!db.Handle()->Connected()) db.Handle()->Connect();
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
    }
}

} // namespace

// Shows that the new file can be attached and its settings table read. The count itself is not
// looked at, so an empty table passes; a failure throws and stops the restore before the live file
// is replaced.
void CheckRestoredDatabase(const fb::ConnectParams& params) {
    fb::Database restored(params);
    restored.Connect();
    {
        fb::Transaction tr(restored, fb::Transaction::Access::ReadOnly);
        tr.Start();
        fb::Statement st(restored, tr);
        st.Execute("select count(*) from settings");
        st.Fetch();
        tr.Commit();
    }
    restored.Disconnect();
}

// The server writes the database's folder, so it can create a database
// there; the process's own current folder is not one it can be trusted to
// write.
std::string UniqueNameBeside(const std::string& path, const char* prefix) {
    // The random number is written as eight hex digits: prefix QM with 0x1a2b gives
    // QM00001a2b.fbd. Names are drawn until one is not in use.
    const fs::path folder = fs::path(path).parent_path();
    std::random_device random;
    for (;;) {
        char name[64];
        std::snprintf(name, sizeof name, "%s%08x.fbd", prefix, static_cast<unsigned>(random()));
        const fs::path candidate = folder / name;
        std::error_code ec;
        if (!fs::exists(candidate, ec)) return candidate.string();
    }
}

// Errors, a missing file included, are ignored, so that cleaning up does not hide the failure that
// led to it.
void RemoveFileQuietly(const std::string& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

std::span<const char* const> ConfigurationExportTables() { return kConfigurationTables; }

// Drains the whole output before judging it. Lines containing ERROR are joined with spaces and
// thrown as one exception at the end; other lines go to onLine, which may be null.
void ReadServiceOutput(fb::Service& service, const std::function<void(const std::string&)>& onLine,
                       bool requireCompletion) {
    std::string line, failure, last;
    bool completed = false;
    while (service.WaitMsg(line)) {
        if (line.empty()) continue;
        if (line.find("ERROR") != std::string::npos)
            failure += (failure.empty() ? "" : " ") + line;
        else if (onLine)
            onLine(line);
        if (line.find(kRestoreCompleted) != std::string::npos) completed = true;
        last = line;
    }
    if (!failure.empty()) throw fb::Exception(failure);
    // A restore can stop early without an ERROR line, so the closing line is the proof that it
    // reached the end. The last line seen goes into the message to show how far it came.
    if (requireCompletion && !completed)
        throw fb::Exception("the backup file is incomplete or damaged (restore stopped after: " + last + ")");
}

bool BackupDatabase(CSmtpDB& db, const std::string& backupFile) {
    try {
        if (!db.Handle()) throw fb::LogicException("BackupDatabase: no database");
        BackUpFile(db, db.Handle()->Params().path, backupFile);
        return true;
    } catch (const fb::Exception& e) {
        AddStatus(e.what());
        ReportDBException(e, db);
        return false;
    }
}

// The scratch database lies beside the live one and exists only during this call. The file left at
// the end is a normal backup holding the full schema but only the rows of the configuration
// tables.
bool ExportConfiguration(CSmtpDB& db, const std::string& exportFile) {
    if (!db.Handle()) {
        AddStatus("ExportConfiguration: no database");
        return false;
    }
    fb::ConnectParams params = db.Handle()->Params();
    params.path = UniqueNameBeside(params.path, "QM");
    CSmtpDB target;
    target.SetHandle(std::make_unique<fb::Database>(params));
    bool created = false;
    bool done = false;
    try {
        target.Handle()->Create(3);
        // Set once the database exists, so the cleanup below drops only what this call made.
        created = true;
        {
            // A scratch database: its schema need not wait for the disk.
            auto service = ConnectService(db);
            service->SetForcedWrites(params.path, false);
        }
        target.Handle()->Connect();
        CreateSchema(target, nullptr, params.path);
        // One read-only transaction serves all the table copies, which follow the parents-first
        // order of the table list. It changes nothing, so it ends with a rollback.
        fb::Transaction source(*db.Handle(), fb::Transaction::Access::ReadOnly);
        source.Start();
        for (const char* table : kConfigurationTables) CopyTable(*db.Handle(), *target.Handle(), table, source);
        // The scratch database is detached before the server opens it by its path for the backup.
        target.Handle()->Disconnect();
        BackUpFile(db, params.path, exportFile);
        source.Rollback();
        done = true;
    } catch (const fb::Exception& e) {
        AddStatus(e.what());
        ReportDBException(e, db);
    }
    // Runs after success and failure alike, since the scratch database is of no use once the
    // backup is written.
    if (created) DiscardDatabase(*target.Handle());
    return done;
}

bool RestoreDatabase(CSmtpDB& db, const std::string& file) {
    if (!db.Handle()) {
        LogLine("Unable to restore " + file + ": no database connection");
        return false;
    }
    CloseDatabase(db); // nothing may stay attached to the file being replaced
    fb::ConnectParams params = db.Handle()->Params();
    const std::string databaseFile = params.path;
    // Restoring under a new name leaves the live file untouched until the copy has been checked,
    // and using the same folder lets a plain rename put it in place.
    params.path = UniqueNameBeside(databaseFile, "QMrestore");
    try {
        auto service = ConnectService(db);
        service->StartRestore(file, params.path, 0, false, true);
        ReadServiceOutput(*service, nullptr, true);
        service->SetForcedWrites(params.path, false);
        service->Disconnect();
        CheckRestoredDatabase(params);
    } catch (const fb::Exception& e) {
        // The live file has not been touched yet, so removing the partial copy and connecting
        // again brings the old database back into use.
        RemoveFileQuietly(params.path);
        ReportDBException(fb::Exception("Unable to restore " + file + ": " + e.what()), db);
        ReconnectQuietly(db);
        return false;
    }
    std::error_code ec;
    fs::rename(params.path, databaseFile, ec);
    if (ec) {
        RemoveFileQuietly(params.path);
        ReportDBException(fb::Exception("Unable to replace " + databaseFile + ": " + ec.message()), db);
        ReconnectQuietly(db);
        return false;
    }
    try {
        // The restored file is already in place, so false from here on means that connecting or
        // after_restore.sql failed, not that the old database is back.
        db.Handle()->Connect();
        RunSqlScript(AppScriptPath("after_restore.sql"), db);
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

// False covers both nothing pending and a failed restore; true means that a restore was carried
// out.
bool RestorePendingBackup(CSmtpDB& db, const std::function<void()>& removeWebSessions) {
    CBackupList list(BackupListFile(BackupFolder(db)));
    std::string path = list.TakePendingRestore();
    if (path.empty()) return false;
    // The list may name the backup by another extension, such as .zip, while the restore reads the
    // .fbk file of the same name.
    path = WithBackupExtension(path);
    CloseDatabase(db);
    LogLine(CStr().FormatResource(1390, path.c_str()));
    if (!RestoreDatabase(db, path)) {
        LogLine(CStr(1191));
        return false;
    }
    // Called only after a successful restore, so a failed one leaves the sessions alone. The
    // callback may be empty.
    if (removeWebSessions) removeWebSessions();
    return true;
}
