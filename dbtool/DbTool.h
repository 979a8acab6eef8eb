#pragma once
// QMDBTool: the console program that maintains the database while the engine
// is stopped. Each run executes one command; RunDbTool is the whole program
// apart from its entry, so that it can be driven from tests as well.
#include <memory>
#include <string>
#include <vector>

namespace fb {
class Database;
class Transaction;
} // namespace fb

class CSessionMap;
class IMaintenanceClock;
struct Services;

namespace dbtool {

enum class CommandCode { Reset = 1, Backup, Restore, Export, Execute, FixDates, ListAdmins, CreateAdmin, Promote };

struct QMDBToolCommand {
    const char* word;
    CommandCode code;
    bool takesParameter;
};

// The command a word names after lower-casing and dropping everything up to
// the first "-" and then the first "/"; nullptr when none.
const QMDBToolCommand* FindCommand(const std::string& argument, std::string* normalized = nullptr);

// Runs the command line (argv[0] is the program name) with the tool's parts
// (its browser sessions and clock); the exit status.
int RunDbTool(const std::vector<std::string>& args, Services& services);

// The database file the program uses (DBPath of the configuration file).
std::string ToolDatabasePath();

// A connection to a database file on the local server as the Firebird
// administrator of the configuration file; with create, the file is made
// first (dialect 3). Database errors pass to the caller.
std::unique_ptr<fb::Database> OpenToolDatabase(const std::string& path, bool create);

// The commands. Each prints its progress on stdout and the reason of a
// failure on stderr, and answers true only when it did what it says. Reset
// and createadmin print every new password as "Password of ADDRESS: PASSWORD".
bool RunListAdminsCommand(const std::string& dbPath);
// Reset also ends the accounts' browser sessions (kept in the sessions file
// while the engine is stopped) and puts the new password into the first
// log-on file beside the configuration file when that file names one of them.
bool RunResetCommand(const std::string& dbPath, CSessionMap& sessions);
bool RunCreateAdminCommand(const std::string& dbPath);
bool RunPromoteCommand(const std::string& dbPath, const std::string& address);
bool RunBackupCommand(const std::string& dbPath, const std::string& backupFile, bool printMessages);
// A database that a restore replaced ends the browser sessions, as the
// engine's own restore does: a cookie from before must not log on to it.
bool RunRestoreCommand(const std::string& dbPath, const std::string& backupFile, CSessionMap& sessions);
bool RunExportCommand(const std::string& dbPath, const std::string& exportFile);
bool RunExecuteCommand(const std::string& dbPath, const std::string& scriptFile);
bool RunFixDatesCommand(const std::string& dbPath, const IMaintenanceClock& clock);

} // namespace dbtool
