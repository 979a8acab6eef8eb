#pragma once
// CHTTPThread: one completion-port worker of the web server. Dynamic
// requests end in HandleDynamicRequest, which runs the web server's dynamic
// handler (the program's request controller; tests bring their own).
#include "foundation/files/FileMap.h"
#include "foundation/log/SessionLog.h"
#include "foundation/net/IOCThread.h"
#include "services/HttpRecords.h"

#include <atomic>
#include <functional>
#include <string>

class CHTTPThread : public CIOCThread {
public:
    // Answers the body text; may set the answer's fields (a file to send,
    // content type and length) or throw an HttpStatus.
    using DynamicHandler =
        std::function<std::string(CHTTPThread*, HttpRequest&, HttpResponse&, CSessionLog&, CFilemap&)>;

    explicit CHTTPThread(uint32_t listenerThread);

    bool OnStartup() override;
    bool OnTimer() override { return false; }
    void OnShutdown() override;

    // Through the worker when there is one (a test may serve without);
    // without a handler no page is served (404). `connection` is the one
    // whose request it is, recorded for the stop while the handler runs.
    static std::string HandleDynamicRequest(const DynamicHandler& handler, CHTTPThread* worker, const void* connection,
                                            HttpRequest& request, HttpResponse& response, CSessionLog& log,
                                            CFilemap& body);

    // The connection whose request the worker's handler is running, or none;
    // read by the stop from another thread.
    const void* ServingConnection() const { return serving_.load(); }

private:
    uint32_t listenerThread_;
    std::atomic<const void*> serving_{nullptr};
};

// The OS name of the calling thread (the system keeps 15 characters).
void SetOsThreadName(const std::string& name);
