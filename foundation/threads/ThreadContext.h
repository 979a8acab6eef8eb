#pragma once
// The name and phase of the worker thread that is running, for the crash
// report of a fault on that thread ("Router Thread", "Run()"). Set by the
// thread base around each phase; readable from a signal handler on the same
// thread (plain pointers to text that outlives the phase, no allocation).

struct ThreadContext {
    const char* name = nullptr;  // null: not a named worker
    const char* phase = nullptr; // "OnStartup()", "Run()", "OnShutdown()" or null
};

// The calling thread's context (a thread-local record).
ThreadContext& CurrentThreadContext();

// Sets the phase for a scope and puts the previous one back at its end.
class ThreadPhaseScope {
public:
    ThreadPhaseScope(const char* name, const char* phase) : saved_(CurrentThreadContext()) {
        CurrentThreadContext() = ThreadContext{name, phase};
    }
    ~ThreadPhaseScope() { CurrentThreadContext() = saved_; }
    ThreadPhaseScope(const ThreadPhaseScope&) = delete;
    ThreadPhaseScope& operator=(const ThreadPhaseScope&) = delete;

private:
    ThreadContext saved_;
};
