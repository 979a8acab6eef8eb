#pragma once
// What the maintenance tests share: a clock they set by hand (UTC follows
// local time with the machine's zone rules), settings changed in memory and
// the log lines queued so far.
#include "database/connection/GlobalSettings.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/Str.h"
#include "services/MaintenanceClock.h"

#include <string>

namespace maintenancetest {

inline qm::SystemTime At(int year, int month, int day, int hour, int minute, int second = 0) {
    qm::SystemTime t;
    t.wYear = uint16_t(year);
    t.wMonth = uint16_t(month);
    t.wDay = uint16_t(day);
    t.wHour = uint16_t(hour);
    t.wMinute = uint16_t(minute);
    t.wSecond = uint16_t(second);
    return qm::FileTimeToSystemTime(qm::SystemTimeToFileTime(t)); // fills the weekday
}

class TestClock : public IMaintenanceClock {
public:
    qm::SystemTime local = At(2026, 3, 15, 12, 0);
    qm::SystemTime LocalNow() const override { return local; }
    qm::SystemTime UtcNow() const override {
        qm::SystemTime utc;
        qm::LocalToUtc(local, utc);
        return utc;
    }
};

// A global setting changed in memory only.
inline void SetSetting(const char* section, const char* name, const std::string& value) {
    CGlobalSettingsMap& map = GlobalSettings(section);
    map.SetString(name, value);
    map.MergeChanges();
}

// Every queued log line, taken off the queue.
inline std::string DrainLog() {
    std::string all;
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry)) all += entry.text;
    return all;
}

inline std::string LangText(int id) {
    CStr text;
    text.LoadStringId(id);
    return text.c_str();
}

} // namespace maintenancetest
