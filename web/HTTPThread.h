#pragma once
// CHTTPThread: one completion-port worker of the web server. Dynamic
// requests end in HandleDynamicRequest, which runs the web server's dynamic
// handler (the program's request controller; tests bring their own).
#include "foundation/files/FileMap.h"
#include "foundation/log/SessionLog.h"
#include "foundation/net/IOCConnectionSet.h"
#include "foundation/net/IOCThread.h"
#include "platform/SocketCompletionPort.h"
#include "services/HttpRecords.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

// The connections of one start of the web server and the port their workers
// wait on. Normally the engine deletes a connection once it reports its
// close, and the stop closes the port once the workers have ended. A stop
// that leaves workers behind busy in a request hands the set on to them
// (LeaveBehind): from then on a connection that closes is deleted by the
// worker it closed under, and the port closes once no connection is left,
// which ends those workers. So a request that outlives the stop still gets
// its whole answer, and its client sees the end as soon as it is sent.
class CHTTPConnectionSet : public CIOCConnectionSet {
public:
    explicit CHTTPConnectionSet(qm::SocketCompletionPort& port) : port_(port) {}

    qm::SocketCompletionPort& Port() { return port_; }
    void LeaveBehind() { leftBehind_ = true; }
    bool LeftBehind() const { return leftBehind_; }
    // Closes the port once, whoever asks first.
    void ClosePort();
    bool PortClosed() const { return portClosed_; }
    // Deletes the connection (outside every connection's lock); in a set
    // left behind, the last one closes the port.
    void Retire(CIOCSocket* connection);
    void CloseWhenEmpty();

private:
    qm::SocketCompletionPort& port_;
    std::atomic<bool> leftBehind_{false};
    std::once_flag closing_;
    std::atomic<bool> portClosed_{false};
};

class CHTTPThread : public CIOCThread {
public:
    // Answers the body text; may set the answer's fields (a file to send,
    // content type and length) or throw an HttpStatus.
    using DynamicHandler =
        std::function<std::string(CHTTPThread*, HttpRequest&, HttpResponse&, CSessionLog&, CFilemap&)>;

    // Serves the connections of `connections` on its port.
    CHTTPThread(uint32_t listenerThread, CHTTPConnectionSet& connections);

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

protected:
    void UnlockConnection(CIOCSocket* connection) override;

private:
    uint32_t listenerThread_;
    CHTTPConnectionSet& connections_;
    std::atomic<const void*> serving_{nullptr};
};

// The OS name of the calling thread (the system keeps 15 characters).
void SetOsThreadName(const std::string& name);
