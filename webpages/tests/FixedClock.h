#pragma once
// A clock that stands at one local time, for pages and reports that ask
// the program's clock.
#include "foundation/files/DateTime.h"
#include "services/MaintenanceClock.h"

namespace pagetest {

class FixedClock : public IMaintenanceClock {
public:
    explicit FixedClock(const qm::SystemTime& local) : local_(local) {}
    qm::SystemTime LocalNow() const override { return local_; }
    qm::SystemTime UtcNow() const override {
        qm::SystemTime utc;
        qm::LocalToUtc(local_, utc);
        return utc;
    }

private:
    qm::SystemTime local_;
};

} // namespace pagetest
