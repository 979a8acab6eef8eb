#pragma once
// CWaitDeadline: one time-out that several waits share in turn, each getting
// what the ones before it left of it.
#include "platform/Tick.h"
#include "platform/Wait.h"

#include <cstdint>

class CWaitDeadline {
public:
    using Clock = uint32_t (*)();
    // Runs from now; qm::kInfinite never passes. The clock is the tick count
    // unless a test passes its own.
    explicit CWaitDeadline(uint32_t timeoutMs, Clock clock = qm::TickCount)
        : clock_(clock), start_(clock()), timeoutMs_(timeoutMs) {}

    // The milliseconds left: qm::kInfinite for an infinite time-out, 0 once
    // the deadline has passed.
    uint32_t LeftMs() const {
        if (timeoutMs_ == qm::kInfinite) return qm::kInfinite;
        const uint32_t spent = clock_() - start_; // right across the tick's wrap
        return spent < timeoutMs_ ? timeoutMs_ - spent : 0;
    }

private:
    Clock clock_;
    uint32_t start_;
    uint32_t timeoutMs_;
};
