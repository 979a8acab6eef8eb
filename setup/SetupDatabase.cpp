/*
 * Opens, creates and reads the installation's database for the setup functions. WithSetupDatabase
 * is the usual way in: it connects, runs the caller's work and disconnects, while Reported turns
 * an exception into a report and false. Work therefore signals failure by throwing, and Require
 * and ThrowIfReported translate the database layer's results and last error text into such
 * exceptions. Each call has a connection of its own, so nothing stays open between calls.
 */
#include "setup/SetupDatabase.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/fb/FbException.h"
#include "database/schema/Schema.h"
#include "foundation/files/RegistryHelpers.h"
#include "platform/ConfigFile.h"
#include "setup/SetupErrors.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace qmsetup {

namespace fs = std::filesystem;

namespace {

// Runs after failed work too, when there may be no connection, hence the check first.
void Disconnect(CSmtpDB& db) {
    if (!db.IsConnected()) return;
    try {
        db.Handle()->Disconnect();
    } catch (const fb::Exception&) {
        // The work is done or already failed; a failing disconnect adds nothing.
    }
}

} // namespace

// The database's own error text is preferred; the fallback serves only when that is empty.
void Require(bool ok, CSmtpDB& db, const std::string& fallback) {
    if (ok) return;
    throw SetupFailure(db.LastError().empty() ? fallback : db.LastError());
}

// For calls whose result alone does not tell a failure. The last error must be cleared before such
// a call, or an older text would be thrown here.
void ThrowIfReported(CSmtpDB& db) {
    if (!db.LastError().empty()) throw SetupFailure(db.LastError());
}

// Gives an absolute path with a closing slash: "/opt/qm" becomes "/opt/qm/", and a relative folder
// is taken from the current directory. If that cannot be worked out, the text is used as given; an
// empty one becomes "/".
std::string InstallFolder(const std::string& installDir) {
    std::error_code ec;
    std::string folder = installDir.empty() ? installDir : fs::absolute(installDir, ec).string();
    if (ec) folder = installDir;
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}

std::string GetSetupDatabasePath(const std::string& installDir) {
    const std::string path = ResolveDatabasePath(qm::GetDBPathSetting(), InstallFolder(installDir));
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.string();
}

void OpenSetupDatabase(CSmtpDB& db, const std::string& installDir) {
    db.SetHandle(std::make_unique<fb::Database>(LocalDatabaseParams(GetSetupDatabasePath(installDir))));
    db.Handle()->Connect();
}

// Nothing thrown by work gets past this function, whatever its type; the caller learns of it only
// by false.
bool Reported(const SetupErrors& errors, const std::function<void()>& work) {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        errors.Report(kDatabaseErrorCaption, e.what());
    } catch (...) {
        errors.Report(kDatabaseErrorCaption, "unknown failure");
    }
    return false;
}

bool WithSetupDatabase(const SetupErrors& errors, const std::string& installDir,
                       const std::function<void(CSmtpDB&)>& work) {
    // Lives outside the work so that it can still be disconnected after an exception has ended it.
    CSmtpDB db;
    const bool ok = Reported(errors, [&] {
        OpenSetupDatabase(db, installDir);
        work(db);
    });
    Disconnect(db);
    return ok;
}

bool CreateSetupDatabase(const SetupErrors& errors, const std::string& installDir) {
    CSmtpDB db;
    const bool ok = Reported(errors, [&] {
        const std::string root = InstallFolder(installDir);
        const std::string path = GetSetupDatabasePath(installDir);
        db.SetHandle(std::make_unique<fb::Database>(LocalDatabaseParams(path)));
        // The database has to exist before it can be connected to, and CreateSchema needs the open
        // connection.
        db.Handle()->Create(3);
        db.Handle()->Connect();
        CreateSchema(db, &root, path);
    });
    Disconnect(db);
    return ok;
}

std::optional<std::string> ReadDatabaseVersionText(const SetupErrors& errors, const std::string& installDir) {
    std::error_code ec;
    // A database that does not exist yet is version "0" and no failure, so nothing is reported.
    // Only a definite "not found" counts; any other trouble with the path goes on to the opening
    // below.
    if (fs::status(GetSetupDatabasePath(installDir), ec).type() == fs::file_type::not_found) return std::string("0");
    std::string version = "0";
    const bool ok = WithSetupDatabase(errors, installDir, [&](CSmtpDB& db) {
        db.SetLastError("");
        std::string value;
        // A false result can mean a missing setting or an error. The last error text, cleared
        // above, tells them apart: without one, the version stays "0".
        if (ReadSetting(db, 0, "Database", "Version", value))
            version = value;
        else
            ThrowIfReported(db);
    });
    if (!ok) return std::nullopt;
    return version;
}

// Unlike ReadDatabaseVersionText, this has no check for a missing file, so a database that cannot
// be opened is reported and gives no value. atoi takes the leading digits, and text without any
// gives 0.
std::optional<int> ReadDatabaseVersion(const SetupErrors& errors, const std::string& installDir) {
    const std::optional<std::string> text = ReadGlobalSetting(errors, installDir, "Database", "Version");
    if (!text) return std::nullopt;
    return std::atoi(text->c_str());
}

int NewDatabaseVersion() { return kSchemaVersion; }

std::optional<std::string> ReadGlobalSetting(const SetupErrors& errors, const std::string& installDir,
                                             const std::string& section, const std::string& name) {
    std::string value;
    const bool ok = WithSetupDatabase(errors, installDir, [&](CSmtpDB& db) {
        db.SetLastError("");
        if (!ReadSetting(db, 0, section, name, value)) ThrowIfReported(db);
    });
    if (!ok) return std::nullopt;
    return value;
}

// Success means that nothing was thrown; the last error text is not consulted here.
bool WriteGlobalSetting(const SetupErrors& errors, const std::string& installDir, const std::string& section,
                        const std::string& name, const std::string& value) {
    return WithSetupDatabase(errors, installDir,
                             [&](CSmtpDB& db) { PutGlobalSetting(*db.Handle(), section, name, value); });
}

std::optional<int32_t> CountSetupDomains(const SetupErrors& errors, const std::string& installDir) {
    int32_t count = 0;
    const bool ok = WithSetupDatabase(errors, installDir, [&](CSmtpDB& db) {
        db.SetLastError("");
        // The count cannot show a failure by itself, so the error text is cleared before and
        // checked after; a failed count thus gives no value instead of a number.
        count = CountDomains(db);
        ThrowIfReported(db);
    });
    if (!ok) return std::nullopt;
    return count;
}

} // namespace qmsetup
