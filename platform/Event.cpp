/*
 * Pairs a flag with an eventfd, so that an event can be polled like any descriptor while the flag
 * decides who gets it.
 */
#include "platform/Event.h"

#include "platform/Wait.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace qm {

Event::Event(EventReset kind, bool initiallySet) : kind_(kind) {
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
    if (initiallySet) Set();
}

Event::~Event() = default;

void Event::Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A repeated Set writes nothing, so the counter stays at 0 or 1 and one read clears it.
    if (set_) return;
    set_ = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!set_) return;
    set_ = false;
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_.get(), &value, sizeof value);
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
}

// Several waiters can wake for one Set of an auto-reset event; the first to get here clears it and
// the others get false.
bool Event::TryAcquire(short) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!set_) return false;
    if (kind_ == EventReset::Auto) {
        set_ = false;
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(fd_.get(), &value, sizeof value);
    }
    return true;
}

bool Event::Wait(uint32_t timeoutMs) { return WaitForOne(*this, timeoutMs) == 0; }

} // namespace qm
