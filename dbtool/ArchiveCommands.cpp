// Backup, restore and configuration export of the database file.
#include "dbtool/DbTool.h"

#include "database/backup/BurpDatabase.h"
#include "database/connection/DbUtilities.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbDatabase.h"
#include "database/fb/FbException.h"
#include "database/fb/FbService.h"
#include "database/fb/FbStatement.h"
#include "database/schema/Schema.h"
#include "platform/ConfigFile.h"
#include "services/SessionMap.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace dbtool {
namespace {

void PrintDbErrorInArchiveCommands(const fb::Exception& e) { std::fprintf(stderr, "Error: %s\n", e.what()); }

std::unique_ptr<fb::Service> ConnectService() {
    const qm::ConfigFile config;
    auto service = std::make_unique<fb::Service>("localhost", config.DBUser(), config.DBPassword());
    service->Connect();
    return service;
}

// Reads the running service's output to its end, printing it when asked;
// a failure or (requireCompletion) a cut-off restore is thrown.
void DrainService(fb::Service& service, bool printLines, bool requireCompletion) {
    const auto print = [](const std::string& line) { std::printf("%s\n", line.c_str()); };
    ReadServiceOutput(service, printLines ? std::function<void(const std::string&)>(print) : nullptr,
                      requireCompletion);
}

} // namespace

bool RunBackupCommand(const std::string& dbPath, const std::string& backupFile, bool printMessages) {
    if (printMessages) std::printf("Starting Backup...\n");
    try {
        auto service = ConnectService();
        service->StartBackup(dbPath, backupFile, false);
        DrainService(*service, printMessages, false);
        service->Disconnect();
    } catch (const fb::Exception& e) {
        PrintDbErrorInArchiveCommands(e);
        return false;
    }
    std::error_code ec;
    if (!fs::exists(backupFile, ec)) {
        std::fprintf(stderr, "Error: the backup file %s was not written\n", backupFile.c_str());
        return false;
    }
    if (printMessages) std::printf("Backup successful\n");
    return true;
}

bool RunRestoreCommand(const std::string& dbPath, const std::string& backupFile, CSessionMap& sessions) {
    std::printf("Starting Restore...\n");
    std::error_code ec;
    if (!fs::exists(backupFile, ec)) {
        std::fprintf(stderr, "Error: cannot read the backup file %s\n", backupFile.c_str());
        return false;
    }
    // The working database is replaced only by a restore that completed and
    // opens: a damaged backup must not cost the database it was meant to save.
    const std::string restored = UniqueNameBeside(dbPath, "QMrestore");
    try {
        auto service = ConnectService();
        service->StartRestore(backupFile, restored, 0, false, true);
        DrainService(*service, false, true);
        service->SetForcedWrites(restored, false);
        service->Disconnect();
        CheckRestoredDatabase(LocalDatabaseParams(restored));
    } catch (const fb::Exception& e) {
        PrintDbErrorInArchiveCommands(e);
        RemoveFileQuietly(restored);
        return false;
    }
    fs::rename(restored, dbPath, ec);
    if (ec) {
        std::fprintf(stderr, "Error: cannot replace %s: %s\n", dbPath.c_str(), ec.message().c_str());
        RemoveFileQuietly(restored);
        return false;
    }
    sessions.EndAllSessions();
    std::printf("Restore successful\n");
    return true;
}

bool RunExportCommand(const std::string& dbPath, const std::string& exportFile) {
    std::printf("Starting Export...\n");
    const std::string temp = UniqueNameBeside(dbPath, "QM");
    bool copied = false;
    try {
        auto source = OpenToolDatabase(dbPath, false);
        CSmtpDB target;
        target.SetHandle(OpenToolDatabase(temp, true));
        CreateSchema(target, nullptr, temp);
        fb::Transaction tr(*source, fb::Transaction::Access::ReadOnly);
        tr.Start();
        for (const char* table : ConfigurationExportTables()) ::CopyTable(*source, *target.Handle(), table, tr);
        tr.Commit();
        source->Disconnect();
        target.Handle()->Disconnect();
        copied = true;
    } catch (const fb::Exception& e) {
        PrintDbErrorInArchiveCommands(e);
    }
    const bool done = copied && RunBackupCommand(temp, exportFile, false);
    RemoveFileQuietly(temp);
    if (!done) return false;
    std::printf("Export successful\n");
    return true;
}

} // namespace dbtool
