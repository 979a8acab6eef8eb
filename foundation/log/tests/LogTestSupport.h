#pragma once
// Shared set-up for the log tests: settings from a table, a clock the test
// moves, and a temporary installation root.
#include <atomic>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "foundation/log/LogClock.h"
#include "foundation/log/LogSettings.h"
#include "testsupport/TestSupport.h"

namespace logtest {

inline std::mutex settingsLock;
inline std::map<std::string, std::string> settings; // "Section/Name" -> value
inline std::string installRoot;
inline std::atomic<std::time_t> now{0};

inline bool Lookup(std::string_view section, std::string_view name, std::string& value) {
    std::lock_guard<std::mutex> guard(settingsLock);
    auto found = settings.find(std::string(section) + "/" + std::string(name));
    if (found == settings.end()) return false;
    value = found->second;
    return true;
}
inline std::string Root() { return installRoot; }
inline std::time_t Clock() { return now.load(); }

inline void Set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> guard(settingsLock);
    settings[key] = value;
}

// Local time, so the names hold in any time zone.
inline std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    parts.tm_isdst = -1;
    return std::mktime(&parts);
}

// Installs the table, the clock (Monday 2024-01-15 09:00) and the root.
class Environment {
public:
    Environment() {
        {
            std::lock_guard<std::mutex> guard(settingsLock);
            settings.clear();
            installRoot = dir.Str();
        }
        now = LocalTime(2024, 1, 15, 9, 0, 0);
        SetLogClockSource(&Clock);
        SetLogSettingsSource(LogSettingsSource{&Lookup, &Root});
        SetLogProgramBanner("Quillmere v1.0.0");
    }
    ~Environment() {
        SetLogClockSource(nullptr);
        SetLogSettingsSource(LogSettingsSource{});
    }
    std::string LogPath(const std::string& name) const { return dir.Str() + "/Logs/" + name; }

    qmtest::TempDir dir{"qmlog"};
};

} // namespace logtest
