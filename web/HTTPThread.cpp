#include "web/HTTPThread.h"

#include "platform/ThreadMessages.h"
#include "services/EngineMessages.h"
#include "services/HttpStatus.h"

#include <pthread.h>

void SetOsThreadName(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

CHTTPThread::CHTTPThread(uint32_t listenerThread) : listenerThread_(listenerThread) { m_name = "HTTP Thread"; }

bool CHTTPThread::OnStartup() {
    SetOsThreadName(m_name);
    return CIOCThread::OnStartup();
}

void CHTTPThread::OnShutdown() {
    CIOCThread::OnShutdown();
    // The listener ignores it; the web server deletes the worker once it ended.
    if (listenerThread_) qm::PostThreadMessage(listenerThread_, MsgReceiveThreadEnded, 0, 0);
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
