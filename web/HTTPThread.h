#pragma once
// CHTTPThread: one completion-port worker of the web server. Dynamic
// requests end in HandleDynamicRequest, which runs the registered dynamic
// handler (the request controller once it is there; tests register their own).
#include "foundation/files/FileMap.h"
#include "foundation/log/SessionLog.h"
#include "foundation/net/IOCThread.h"
#include "services/HttpRecords.h"

#include <functional>
#include <string>

class CHTTPThread : public CIOCThread {
public:
    // Answers the body text; may set the answer's fields (a file to send,
    // content type and length) or throw a status as an int.
    using DynamicHandler =
        std::function<std::string(CHTTPThread*, HttpRequest&, HttpResponse&, CSessionLog&, CFilemap&)>;
    static void SetDynamicRequestHandler(DynamicHandler handler);

    explicit CHTTPThread(uint32_t listenerThread);

    bool OnStartup() override;
    bool OnTimer() override { return false; }
    void OnShutdown() override;

    std::string HandleDynamicRequest(HttpRequest& request, HttpResponse& response, CSessionLog& log, CFilemap& body);
    // Through the worker when there is one (a test may serve without).
    static std::string RunDynamicRequest(CHTTPThread* worker, HttpRequest& request, HttpResponse& response,
                                         CSessionLog& log, CFilemap& body);

private:
    uint32_t listenerThread_;
};

// The OS name of the calling thread (the system keeps 15 characters).
void SetOsThreadName(const std::string& name);
