#pragma once
// Full backups, configuration exports and restores of the database through
// the Firebird services manager, and the restore recorded for the next
// re-initialisation.
#include <functional>
#include <span>
#include <string>

class CSmtpDB;

namespace fb {
class Service;
struct ConnectParams;
} // namespace fb

// The tables a configuration export holds, in copy order: parents come
// before the tables that refer to them.
std::span<const char* const> ConfigurationExportTables();

// A database file name ("<prefix><8 hex digits>.fbd") that does not exist
// yet beside the given file, where the server can write.
std::string UniqueNameBeside(const std::string& path, const char* prefix);

// Removes a file the server created, ignoring failure: it may not be ours
// to remove.
void RemoveFileQuietly(const std::string& path);

// Reads a running backup or restore's output to its end, handing each
// non-empty line to onLine (when set). gbak reports its own failures as
// output lines, and a restore of a cut-off file can end "successfully"
// without its last part: a failure line, or (with requireCompletion, for a
// verbose restore) a missing closing line, is thrown as fb::Exception.
void ReadServiceOutput(fb::Service& service, const std::function<void(const std::string&)>& onLine,
                       bool requireCompletion);

// A restored file must open and answer a query on the schema's tables:
// database errors throw as fb::Exception.
void CheckRestoredDatabase(const fb::ConnectParams& params);

// A full backup of the connection's database into the file. The service's
// output becomes status lines of the backup thread. False (status line,
// error reported on the connection) on failure.
bool BackupDatabase(CSmtpDB& db, const std::string& backupFile);

// The configuration tables copied into a new temporary database beside the
// working one, backed up into the file; the temporary database is removed
// whatever happens. False as for BackupDatabase.
bool ExportConfiguration(CSmtpDB& db, const std::string& exportFile);

// Replaces the connection's database with a backup or export file (the
// caller has closed the connection). The file is first restored into a new
// file beside the database and checked; only a complete restore that opens
// replaces the working database, so a damaged file costs nothing. The
// connection is connected again in every case and "after_restore.sql" of
// the App folder runs on a replaced database. False (reason reported) on
// failure.
bool RestoreDatabase(CSmtpDB& db, const std::string& file);

// Restores the file recorded in the backup folder's list as the pending
// restore, if any; the record is removed first so that a failing restore is
// not tried again. True only when a file was restored; the caller then
// upgrades the schema. On success `removeWebSessions` (when given) ends
// every browser and user session: they belong to the database replaced.
bool RestorePendingBackup(CSmtpDB& db, const std::function<void()>& removeWebSessions = {});
