#pragma once
// A clock the maintenance tests set by hand; UTC follows local time with
// the machine's zone rules.
#include "SMTPEngine/MaintenanceClock.h"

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

} // namespace maintenancetest
