/*
 * Builds a LogSettings value from a replaceable look-up, filling in a default for each row that is
 * not found. ReadLogSettings copies the installed source, reads the rows through SettingReader,
 * and then puts the folder and file name together as the base path. The source and the banner text
 * are shared between threads under one mutex.
 */
#include "foundation/log/LogSettings.h"

#include <filesystem>
#include <mutex>

#include "foundation/config/EngineServices.h"
#include "foundation/config/Settings.h"

namespace {

std::mutex g_lock;
LogSettingsSource g_settingsSource;
std::string g_banner; // empty: the program's own banner

// Holds only a reference, so the source has to outlive the reader.
class SettingReader {
public:
    explicit SettingReader(const LogSettingsSource& source) : source_(source) {}

    bool Find(std::string_view section, std::string_view name, std::string& value) const {
        // No look-up installed counts the same as a missing row, which is what makes each getter
        // return its fallback.
        return source_.lookup && source_.lookup(section, name, value);
    }
    bool Bool(std::string_view name, bool fallback) const {
        std::string value;
        return Find("Logs", name, value) ? CSettings::ReadsTrue(value) : fallback;
    }
    int Int(std::string_view name, int fallback) const {
        std::string value;
        return Find("Logs", name, value) ? CSettings::ReadsInt(value) : fallback;
    }
    std::string String(std::string_view section, std::string_view name, std::string fallback) const {
        std::string value;
        return Find(section, name, value) ? value : fallback;
    }

private:
    const LogSettingsSource& source_;
};

// An absolute folder gets its trailing "/" and is created when missing;
// anything else is used as it stands.
std::string CheckedFolder(std::string folder) {
    if (folder.empty() || folder[0] != '/') return folder;
    if (folder.back() != '/') folder += '/';
    // A failure to create the folder is not reported here; the path is returned either way.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

} // namespace

void SetLogSettingsSource(const LogSettingsSource& source) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_settingsSource = source;
}

LogSettings ReadLogSettings() {
    // Works on a copy so that the look-up calls run without the lock; a look-up that itself takes
    // g_lock, through LogProgramBanner for instance, would otherwise deadlock.
    LogSettingsSource source;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        source = g_settingsSource;
    }
    SettingReader read(source);
    LogSettings s;
    // MaxSize counts only while LimitFileSize is on: on without a MaxSize row gives 1024000, off
    // gives 0 whatever MaxSize says. A negative value also ends as 0, no limit.
    s.maxSize = read.Bool("LimitFileSize", false) ? read.Int("MaxSize", 1024000) : 0;
    if (s.maxSize < 0) s.maxSize = 0;
    s.byDate = read.Bool("LogByDay", false);
    s.byWeekday = read.Bool("DailyLogs", false);
    s.separateFiles = read.Bool("SeparateLog", true);
    s.levelThreshold = read.Int("LogLevel", 2);
    s.overwrite = read.Bool("OverwriteLogs", false);
    // Same pattern as the size: without LimitRollOverFiles the count is 0, which CLogFile reads as
    // its own upper bound of 1000.
    s.backupCount = read.Bool("LimitRollOverFiles", false) ? read.Int("AutoBackupCount", 0) : 0;
    if (s.backupCount < 0) s.backupCount = 0;

    std::string folder;
    // Only a missing row leads to the default folder: a root of "/opt/q" gives "/opt/q/Logs", and
    // CheckedFolder adds the last "/".
    if (!read.Find("Directories", "LogFiles", folder)) {
        folder = source.installRoot ? source.installRoot() : InstallRoot();
        if (!folder.empty() && folder.back() != '/') folder += '/';
        folder += "Logs";
    }
    folder = CheckedFolder(folder);
    // Still needed for a relative folder, which CheckedFolder returns without a trailing "/".
    if (!folder.empty() && folder.back() != '/') folder += '/';
    std::string fileName = read.String("Logs", "LogFileName", "Quillmere.log");
    // A row that exists but is empty gets past the fallback above, so the default name is applied
    // again here.
    s.basePath = folder + (fileName.empty() ? std::string("Quillmere.log") : fileName);
    s.workerAccount = read.String("Advanced", "NTLogonName", "");
    return s;
}

void SetLogProgramBanner(const std::string& banner) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_banner = banner;
}

std::string LogProgramBanner() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_banner.empty() ? ProgramBanner() : g_banner;
}
