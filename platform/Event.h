#pragma once
// Events as the engine's threads use them: manual-reset events stay signalled
// until reset; auto-reset events release one waiter and reset themselves.
#include "platform/UniqueFd.h"
#include "platform/Waitable.h"

#include <mutex>

namespace qm {

enum class EventReset { Manual, Auto };

class Event : public Waitable {
public:
    // Throws std::system_error when the system has no descriptor left.
    Event(EventReset kind, bool initiallySet);
    ~Event() override;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // The state without consuming it.
    bool IsSet() const;
    // Waits for the event alone (see platform/Wait.h); true when signalled.
    bool Wait(uint32_t timeoutMs);

    int WaitFd() const override { return fd_.get(); }
    bool TryAcquire(short ready) override;

private:
    // The descriptor is readable exactly while the event is set; the mutex
    // keeps flag and descriptor in step.
    mutable std::mutex mutex_;
    const EventReset kind_;
    bool set_ = false;
    UniqueFd fd_;
};

} // namespace qm
