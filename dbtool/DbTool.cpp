// The command interpreter of QMDBTool.
#include "dbtool/DbTool.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbDatabase.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/RegistryHelpers.h"
#include "platform/ActiveLock.h"
#include "platform/ConfigFile.h"
#include "services/Services.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace dbtool {
namespace {

constexpr QMDBToolCommand kCommands[] = {
    {"reset", CommandCode::Reset, false},           {"backup", CommandCode::Backup, true},
    {"restore", CommandCode::Restore, true},        {"export", CommandCode::Export, true},
    {"execute", CommandCode::Execute, true},        {"fixdates", CommandCode::FixDates, false},
    {"listadmins", CommandCode::ListAdmins, false}, {"createadmin", CommandCode::CreateAdmin, false},
    {"promote", CommandCode::Promote, true},
};

void PrintUsage(const std::string& program) {
    const char* p = program.c_str();
    std::FILE* out = stderr;
    std::fprintf(out, "Usage:\n\n");
    std::fprintf(out, "%s listadmins\tList global administrator accounts\n", p);
    std::fprintf(out, "%s reset\t\tReset global administrator passwords\n", p);
    std::fprintf(out, "%s createadmin\tCreate global administrator account\n", p);
    std::fprintf(out, "\t\t\tEmail Address: admin, Password: printed once\n");
    std::fprintf(out, "%s promote email\tPromotes user with email address to global\n", p);
    std::fprintf(out, "\t\t\tadministrator\n");
    std::fprintf(out, "\n");
    std::fprintf(out, "%s backup file\tBackup DB to file\n", p);
    std::fprintf(out, "%s export file\tExport config to file\n", p);
    std::fprintf(out, "%s restore file\tRestore DB/config from file\n", p);
    std::fprintf(out, "%s execute file\tExcute SQL script\n", p);
}

bool IsEngineRunning() {
    if (!qm::IsActiveLockHeld(EngineRunFolder(), kActiveEventName)) return false;
    std::fprintf(stderr, "Quillmere is running - The service must be stopped to use this tool\n");
    return true;
}

// The server opens files by its own working folder: hand it absolute paths.
std::string Absolute(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
}

bool RunCommand(const QMDBToolCommand& command, const std::string& dbPath, const std::string& parameter,
                Services& services) {
    switch (command.code) {
        case CommandCode::Reset:
            return RunResetCommand(dbPath, *services.sessions);
        case CommandCode::Backup:
            return RunBackupCommand(dbPath, Absolute(parameter), true);
        case CommandCode::Restore:
            return RunRestoreCommand(dbPath, Absolute(parameter), *services.sessions);
        case CommandCode::Export:
            return RunExportCommand(dbPath, Absolute(parameter));
        case CommandCode::Execute:
            return RunExecuteCommand(dbPath, parameter);
        case CommandCode::FixDates:
            return RunFixDatesCommand(dbPath, *services.clock);
        case CommandCode::ListAdmins:
            return RunListAdminsCommand(dbPath);
        case CommandCode::CreateAdmin:
            return RunCreateAdminCommand(dbPath);
        case CommandCode::Promote:
            return RunPromoteCommand(dbPath, parameter);
    }
    return false;
}

} // namespace

const QMDBToolCommand* FindCommand(const std::string& argument, std::string* normalized) {
    std::string word = argument;
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (const auto dash = word.find('-'); dash != std::string::npos) word.erase(0, dash + 1);
    if (const auto slash = word.find('/'); slash != std::string::npos) word.erase(0, slash + 1);
    if (normalized) *normalized = word;
    for (const auto& command : kCommands)
        if (word == command.word) return &command;
    return nullptr;
}

std::string ToolDatabasePath() { return Absolute(ResolveDatabasePath(qm::GetDBPathSetting(), DatabaseInstallRoot())); }

std::unique_ptr<fb::Database> OpenToolDatabase(const std::string& path, bool create) {
    auto db = std::make_unique<fb::Database>(LocalDatabaseParams(path));
    if (create) db->Create(3);
    db->Connect();
    return db;
}

int RunDbTool(const std::vector<std::string>& args, Services& services) {
    const std::string program = args.empty() ? std::string("QMDBTool") : args[0];
    if (args.size() < 2) {
        PrintUsage(program);
        return 1;
    }
    std::string word;
    const QMDBToolCommand* command = FindCommand(args[1], &word);
    if (!command) {
        std::fprintf(stderr, "\nError:\tUnknown command: %s \n\n", word.c_str());
        PrintUsage(program);
        return 1;
    }
    if (command->takesParameter && args.size() < 3) {
        std::fprintf(stderr, "\nError:\tThe %s command requires an additional parameter\n\n", command->word);
        PrintUsage(program);
        return 1;
    }
    if (IsEngineRunning()) return 1;
    const std::string dbPath = ToolDatabasePath();
    std::error_code ec;
    if (command->code != CommandCode::Restore && !std::filesystem::exists(dbPath, ec)) {
        const int code = ec ? ec.value() : ENOENT;
        std::fprintf(stderr, "\nError:\t%s (0x%x)\n\t%s\n\n", std::strerror(code), code, dbPath.c_str());
        return 1;
    }
    const bool done = RunCommand(*command, dbPath, command->takesParameter ? args[2] : std::string(), services);
    std::fflush(stdout);
    return done ? 0 : 1;
}

} // namespace dbtool
