#include "web/HTTPThread.h"

#include "platform/Socket.h"
#include "platform/ThreadMessages.h"
#include "services/EngineMessages.h"
#include "services/HttpStatus.h"

#include <openssl/crypto.h>
#include <pthread.h>

void SetOsThreadName(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

void CHTTPConnectionSet::ClosePort() {
    std::call_once(closing_, [this] {
        // First, so that a worker woken by the close sees why.
        portClosed_ = true;
        port_.Close();
    });
}

void CHTTPConnectionSet::Retire(CIOCSocket* connection) {
    RemoveAndDelete(connection);
    if (LeftBehind()) CloseWhenEmpty();
}

void CHTTPConnectionSet::CloseWhenEmpty() {
    if (Size() == 0) ClosePort();
}

CHTTPThread::CHTTPThread(uint32_t listenerThread, CHTTPConnectionSet& connections)
    : listenerThread_(listenerThread), connections_(connections) {
    m_name = "HTTP Thread";
    m_connections = &connections;
    m_completionPort = &connections.Port();
}

bool CHTTPThread::OnStartup() {
    SetOsThreadName(m_name);
    return CIOCThread::OnStartup();
}

void CHTTPThread::OnShutdown() {
    // The stop posts a quit packet for each worker, and one left behind
    // takes its own (or another's) once its request is done, while its
    // answer is still going out: in a set left behind, a worker serves on
    // until the last connection is gone and the port closes.
    if (connections_.LeftBehind())
        while (!connections_.PortClosed()) LoopStep();
    CIOCThread::OnShutdown();
    // The listener ignores it; the web server deletes the worker once it ended.
    if (listenerThread_) qm::PostThreadMessage(listenerThread_, MsgReceiveThreadEnded, 0, 0);
    // The thread's OpenSSL state (the random generators a session id draws
    // from, the error queue) is freed now, before the thread reports its
    // end: left to the thread's exit, it would still be in use after a stop
    // had returned, and the process may end first.
    OPENSSL_thread_stop();
}

void CHTTPThread::UnlockConnection(CIOCSocket* connection) {
    // Whether this completion closed it, read while it surely lives.
    const bool closed = connection->SocketHandle() == qm::kNoSocket;
    CIOCThread::UnlockConnection(connection);
    // No engine deletes a connection of a set left behind: its worker does.
    if (closed && connections_.LeftBehind()) connections_.Retire(connection);
}

std::string CHTTPThread::HandleDynamicRequest(const DynamicHandler& handler, CHTTPThread* worker,
                                              const void* connection, HttpRequest& request, HttpResponse& response,
                                              CSessionLog& log, CFilemap& body) {
    if (!handler) throw HttpStatus(404);
    struct Serving {
        CHTTPThread* worker;
        ~Serving() {
            if (worker) worker->serving_ = nullptr;
        }
    } serving{worker};
    if (worker) worker->serving_ = connection;
    return handler(worker, request, response, log, body);
}
