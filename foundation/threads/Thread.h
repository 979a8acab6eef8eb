#pragma once
// CThread: the base of every long-lived worker thread. The creator fills the
// handle list (index 0 is the stop event) and the period, then calls Start.
// The thread runs the common start-up, then waits on its handles and its
// message queue with the period as time-out, calling OnHandleSignalled,
// OnMessage and OnTimer, until a handler answers true; then the common
// shutdown. Other threads reach a worker only by signalling its handles or
// posting messages to its thread id.
#include "foundation/threads/ThreadDatabase.h"
#include "platform/Event.h"
#include "platform/ThreadHandle.h"
#include "platform/ThreadMessages.h"
#include "platform/Wait.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CThread {
public:
    CThread();
    // Neither stops nor waits for the thread: the creator stops it (handle 0
    // or WM_QUIT), waits on ThreadHandle() and then deletes the object.
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // 0 when the thread runs; non-zero (the system's error) when it could not
    // be created. Waits up to 5000 ms for the thread's start-up to signal.
    int Start();

    // The thread's body: start-up, the loop, shutdown. Returns 0.
    static unsigned Run(CThread* thread);

    uint32_t ThreadId() const { return m_threadId; }
    // Signalled once the thread has ended; null before Start.
    qm::ThreadHandle* ThreadHandle() const { return m_threadHandle.get(); }
    // This worker's own connection; used only on the worker's thread.
    CThreadDatabase& Database() { return *m_database; }

protected:
    // Common start-up; false ends the thread before its loop. Overrides call it.
    virtual bool OnStartup();
    // True ends the loop. Base: true for WM_QUIT, false for anything else.
    virtual bool OnMessage(const qm::ThreadMessage& message);
    // True ends the loop. Base: true exactly for index 0 (the stop event).
    virtual bool OnHandleSignalled(int index);
    // Called when the period has elapsed. Base: nothing.
    virtual void OnTimer();
    // Common shutdown. Overrides call it.
    virtual void OnShutdown();

    // One wait and what it brings; exposed for subclasses that wait inside a
    // handler (e.g. for a helper socket) with the same rules.
    void PumpStep();

    std::vector<qm::Waitable*> m_handles; // at most 63; index 0: the stop event
    std::unique_ptr<qm::ThreadHandle> m_threadHandle;
    uint32_t m_threadId = 0;
    uint32_t m_period = qm::kInfinite; // ms between OnTimer calls; kInfinite: none
    std::string m_name;                // shown in crash reports
    uint32_t m_lastTimerTick = 0;
    bool m_running = false;
    std::unique_ptr<CThreadDatabase> m_database;
    qm::Event m_started{qm::EventReset::Manual, false};
    bool m_noDatabase = false; // set before Start: never open a connection
};
