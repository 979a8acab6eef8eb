#include "foundation/threads/Thread.h"

#include "foundation/threads/ThreadContext.h"
#include "platform/DebugOutput.h"
#include "platform/Tick.h"

#include <cstdlib>

CThread::CThread() : m_database(CreateThreadDatabase()) {}

CThread::~CThread() = default;

int CThread::Start() {
    m_lastTimerTick = qm::TickCount();
    int error = 0;
    m_threadHandle = qm::ThreadHandle::Start([this] { Run(this); }, &error, &m_threadId);
    if (!m_threadHandle) return error ? error : -1;
    if (!m_started.Wait(5000)) qm::DebugOutput("Timeout waiting for thread to start!\n");
    return 0;
}

unsigned CThread::Run(CThread* thread) {
    // Each phase names itself for the crash report of a fault inside it;
    // the fault itself goes on to the default handling.
    {
        ThreadPhaseScope phase(thread->m_name.c_str(), "OnStartup()");
        thread->m_running = thread->OnStartup();
    }
    {
        ThreadPhaseScope phase(thread->m_name.c_str(), "Run()");
        while (thread->m_running) thread->PumpStep();
    }
    {
        ThreadPhaseScope phase(thread->m_name.c_str(), "OnShutdown()");
        thread->OnShutdown();
    }
    return 0;
}

bool CThread::OnStartup() {
    // The queue must exist before Start returns, so that the creator can post.
    qm::EnsureMessageQueue();
    m_started.Set();
    // rand() has one state per process here, not per thread.
    std::srand(qm::CurrentThreadId());
    // Winsock and COM need no per-thread start-up on Linux.
    if (!m_noDatabase) {
        if (!m_database->Open() || !m_database->IsConnected()) return false;
        m_database->ApplyThreadAccount();
    }
    return true;
}

bool CThread::OnMessage(const qm::ThreadMessage& message) {
    // No windows to dispatch to: only WM_QUIT means anything here.
    return message.message == qm::WM_QUIT;
}

bool CThread::OnHandleSignalled(int index) { return index == 0; }

void CThread::OnTimer() {}

void CThread::OnShutdown() {
    // Nothing to undo for Winsock or COM here; there is no logon token either.
    if (!m_noDatabase) m_database->Close();
}

void CThread::PumpStep() {
    const uint32_t result = qm::WaitForAny(m_handles, true, m_period);
    if (result < m_handles.size()) {
        if (OnHandleSignalled(int(result))) m_running = false;
    } else if (result == m_handles.size()) {
        // The messages queued now form one batch; a steady stream of posts
        // cannot keep the loop from its timer.
        for (const qm::ThreadMessage& message : qm::TakeThreadMessages())
            if (OnMessage(message)) m_running = false; // the rest is still handled
    } else if (result == qm::kWaitTimeout) {
        m_lastTimerTick = qm::TickCount();
        OnTimer();
    } else {
        m_running = false;
    }
    // A busy thread still gets its timer once per period; unsigned arithmetic
    // keeps this right across the tick's wrap and never fires for kInfinite.
    uint32_t now = qm::TickCount();
    if (now - m_lastTimerTick > m_period) {
        m_lastTimerTick = now;
        OnTimer();
    }
}
