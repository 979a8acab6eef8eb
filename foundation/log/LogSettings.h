#pragma once
// The settings the log thread works by, read from section Logs (and the log
// folder from Directories) at start and on every reload.
#include <string>
#include <string_view>

struct LogSettings {
    long long maxSize = 0;     // bytes; 0 means no limit
    bool byDate = false;       // LogByDay
    bool byWeekday = false;    // DailyLogs
    bool separateFiles = true; // SeparateLog
    int levelThreshold = 2;    // LogLevel
    bool overwrite = false;    // OverwriteLogs
    int backupCount = 0;       // 0 keeps up to 1000 backups
    std::string basePath;      // folder + LogFileName
    std::string workerAccount; // Advanced/NTLogonName (not used on this platform)
};

// Where the settings come from. Until the settings maps are wired in, the
// program (or a test) installs a look-up; without one every value takes its
// default. lookup answers false for a missing row.
struct LogSettingsSource {
    bool (*lookup)(std::string_view section, std::string_view name, std::string& value) = nullptr;
    std::string (*installRoot)() = nullptr; // null: the engine's installation root
};
void SetLogSettingsSource(const LogSettingsSource& source);

// Reads the settings now (creating an absolute log folder when missing).
LogSettings ReadLogSettings();

// "Quillmere v" and the version, shown in the opening banner; the program's
// own banner unless set.
void SetLogProgramBanner(const std::string& banner);
std::string LogProgramBanner();
