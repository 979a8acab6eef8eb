#include "web/HTTPThread.h"

#include "platform/ThreadMessages.h"
#include "services/EngineMessages.h"

#include <pthread.h>

#include <mutex>

namespace {
std::mutex g_handlerMutex;
CHTTPThread::DynamicHandler g_handler;
} // namespace

void SetOsThreadName(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

void CHTTPThread::SetDynamicRequestHandler(DynamicHandler handler) {
    std::lock_guard<std::mutex> lock(g_handlerMutex);
    g_handler = std::move(handler);
}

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

std::string CHTTPThread::HandleDynamicRequest(HttpRequest& request, HttpResponse& response, CSessionLog& log,
                                              CFilemap& body) {
    return RunDynamicRequest(this, request, response, log, body);
}

std::string CHTTPThread::RunDynamicRequest(CHTTPThread* worker, HttpRequest& request, HttpResponse& response,
                                           CSessionLog& log, CFilemap& body) {
    DynamicHandler handler;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_handler;
    }
    // No pages are served until a handler is registered.
    if (!handler) throw 404;
    return handler(worker, request, response, log, body);
}
