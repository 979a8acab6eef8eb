#pragma once
// A started thread: its id (for posting messages) and a handle that becomes
// signalled when the thread has ended, so the thread can join any wait. The
// handle does not own the thread: destroying it neither stops nor waits for
// the thread, which runs on detached.
#include "platform/Event.h"

#include <functional>
#include <memory>

namespace qm {

class ThreadHandle : public Waitable {
public:
    // Starts `body` on a new thread; nullptr (with *error = errno value) when
    // no thread could be created. The thread has its id before it runs; its
    // message queue is dropped and the handle signalled when `body` returns.
    // *idOut (when given) receives the id before the thread starts, so the
    // caller may store it where the new thread reads it.
    static std::unique_ptr<ThreadHandle> Start(std::function<void()> body, int* error = nullptr,
                                               uint32_t* idOut = nullptr);

    uint32_t Id() const { return id_; }
    bool HasEnded() const { return state_->ended.IsSet(); }
    // True when the thread ended within the time-out.
    bool Wait(uint32_t timeoutMs) { return state_->ended.Wait(timeoutMs); }

    int WaitFd() const override { return state_->ended.WaitFd(); }
    bool TryAcquire(short ready) override { return state_->ended.TryAcquire(ready); }

    struct State {
        Event ended{EventReset::Manual, false};
    };

private:
    ThreadHandle(uint32_t id, std::shared_ptr<State> state) : id_(id), state_(std::move(state)) {}

    uint32_t id_;
    std::shared_ptr<State> state_; // shared with the running thread
};

} // namespace qm
