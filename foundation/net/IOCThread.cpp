/*
 * Runs a worker's life on its own thread: OnStartup, then LoopStep until it returns false, then
 * OnShutdown. LoopStep waits on the port, tells control packets from socket completions by their
 * key, and enters the connection's lock through the connection set before touching it.
 */
#include "foundation/net/IOCThread.h"

#include "foundation/threads/ThreadContext.h"
#include "platform/Tick.h"
#include "platform/Wait.h"

namespace {
// Shared by all quit packets, since LoopStep only reads its operation; being static, it outlasts
// any packet still queued.
qm::IoRequest g_quitRequest{qm::kIoQuit};
}

CIOCThread::CIOCThread() : m_database(CreateThreadDatabase()) {}

CIOCThread::~CIOCThread() = default;

bool CIOCThread::Start() {
    m_startTick = qm::TickCount();
    int error = 0;
    // The thread uses this object until Run returns, so the owner must keep it alive until then.
    m_threadHandle = qm::ThreadHandle::Start([this] { Run(this); }, &error, &m_threadId);
    return m_threadHandle != nullptr;
}

void CIOCThread::PostQuit(qm::SocketCompletionPort& port) { port.Post(0, nullptr, &g_quitRequest); }

unsigned CIOCThread::Run(CIOCThread* thread) {
    {
        ThreadPhaseScope phase(thread->m_name.c_str(), "OnStartup()");
        thread->m_running = thread->OnStartup();
    }
    {
        ThreadPhaseScope phase(thread->m_name.c_str(), "Run()");
        // When OnStartup returns false the loop is skipped, but OnShutdown still runs.
        while (thread->m_running)
            if (!thread->LoopStep()) thread->m_running = false;
    }
    {
        ThreadPhaseScope phase(thread->m_name.c_str(), "OnShutdown()");
        thread->OnShutdown();
    }
    return 0;
}

bool CIOCThread::OnStartup() {
    // Sockets need no per-thread start-up here; the database's result is
    // not a reason to stop serving.
    if (!m_noDatabase && m_database->Open() && m_database->IsConnected()) m_database->ApplyThreadAccount();
    return true;
}

bool CIOCThread::OnTimer() { return false; }

void CIOCThread::OnShutdown() {
    if (!m_noDatabase) m_database->Close();
}

bool CIOCThread::LockHTTPSocket(CIOCSocket* connection) {
    return m_connections && m_connections->LockHTTPSocket(connection);
}

void CIOCThread::UnlockConnection(CIOCSocket* connection) { connection->ConnectionLock().Unlock(); }

bool CIOCThread::LoopStep() {
    if (!m_completionPort) return false;
    qm::Completion c;
    const bool ok = m_completionPort->GetQueued(c, qm::kInfinite);
    if (!ok && !c.request) return false; // the port is closed
    // A packet without a key belongs to no connection: quit ends the loop, anything else is
    // ignored.
    if (!c.key) return !(c.request && c.request->operation == qm::kIoQuit);
    auto* connection = static_cast<CIOCSocket*>(c.key);
    // The request lies inside the connection: read it only once the
    // connection is known to live.
    if (!LockHTTPSocket(connection)) return true;
    // A failed request or zero bytes, as when the peer ends its stream, closes the connection
    // instead of reaching OnIoComplete.
    if (ok && c.bytes > 0) {
        connection->SetWorker(this);
        connection->OnIoComplete(int(c.bytes), c.request->operation);
    } else {
        connection->Close(0);
    }
    // The connection still exists after Close, because RemoveAndDelete needs this lock before it
    // can delete.
    UnlockConnection(connection);
    return true;
}
