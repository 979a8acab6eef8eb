#pragma once
// The database side of the installer library: where the database of an
// installation lies, how each call opens it, and the calls that create it and
// read and write its global settings. Every call opens its own connection and
// closes it again; a failure is reported to the SetupErrors passed in with the
// caption "Exception" and the call answers its "nothing" value.
#include "setup/SetupErrors.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

class CSmtpDB;

namespace qmsetup {

// A failure a setup call reports in its own words (bad input, a data
// function that said no without a database error).
class SetupFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws SetupFailure with the connection's last error, or with fallback
// when the data function left none, unless ok.
void Require(bool ok, CSmtpDB& db, const std::string& fallback);

// Throws SetupFailure when a data function left an error on the connection
// (clear it with SetLastError("") before the call).
void ThrowIfReported(CSmtpDB& db);

// The installation directory as an absolute folder path ending in "/".
std::string InstallFolder(const std::string& installDir);

// The database file of an installation: DBPath of the configuration file
// (a file when it ends in ".fbd", else a folder holding Quillmere.fbd), or
// App/Quillmere.fbd in the installation directory.
std::string GetSetupDatabasePath(const std::string& installDir);

// Connects db to the installation's database on the local server with the
// account of the configuration file. Database errors are thrown.
void OpenSetupDatabase(CSmtpDB& db, const std::string& installDir);

// Opens the database, runs work on it and disconnects. Any failure inside is
// caught and reported; false then.
bool WithSetupDatabase(const SetupErrors& errors, const std::string& installDir,
                       const std::function<void(CSmtpDB&)>& work);
// Runs work with the same reporting, without opening anything.
bool Reported(const SetupErrors& errors, const std::function<void()>& work);

// Creates the database file and its whole schema with the default settings
// (folders under the installation directory), default rows and system rules.
bool CreateSetupDatabase(const SetupErrors& errors, const std::string& installDir);

// Database/Version of the installation: "0" without a database file, empty
// after a failure.
std::optional<std::string> ReadDatabaseVersionText(const SetupErrors& errors, const std::string& installDir);
// The version as a number; 0 when missing or not a number, empty on failure.
std::optional<int> ReadDatabaseVersion(const SetupErrors& errors, const std::string& installDir);
// The schema version this library creates.
int NewDatabaseVersion();

// A global (domain 0) setting: its value, "" when the row is missing, empty
// on failure.
std::optional<std::string> ReadGlobalSetting(const SetupErrors& errors, const std::string& installDir,
                                             const std::string& section, const std::string& name);
// Updates the global row or inserts it.
bool WriteGlobalSetting(const SetupErrors& errors, const std::string& installDir, const std::string& section,
                        const std::string& name, const std::string& value);
// The number of domains; empty on failure.
std::optional<int32_t> CountSetupDomains(const SetupErrors& errors, const std::string& installDir);

} // namespace qmsetup
