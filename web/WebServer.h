#pragma once
// CWebServer: the web server the engine starts and stops. It owns the listener, the completion port with its pool of
// HTTP workers and the set of live connections; a connection that reports
// its close (MsgHttpSocketClosed) is removed from the set and deleted once
// no worker is inside it. Workers that a stop leaves behind busy in a
// request keep what they use until they have ended: the program waits for
// them (WaitOutlivingWorkers) before it frees its parts.
#include "database/connection/Records.h"
#include "foundation/net/IOCConnectionSet.h"
#include "foundation/threads/OutlivingWorkers.h"
#include "platform/SocketCompletionPort.h"
#include "platform/UniqueFd.h"
#include "services/PageRegistry.h"
#include "services/WebServerHook.h"
#include "web/HTTPSocket.h"
#include "web/HTTPThread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class CHTTPListenThread;
class CHTTPSocket;
class CHTTPThread;
class CThread;
struct Services;

class CWebServer : public IWebServer {
public:
    struct Options {
        // Threads without database connections (a test host without one).
        bool noDatabase = false;
        // The rows of the allowed web-client list; by default list type 6
        // of owner 0 through the listener's own connection.
        std::function<bool(CThread& listener, std::vector<ListEntryRecord>& rows)> allowedRows;
        // The request controller serves the dynamic pages, and the browser
        // sessions live across restarts in the sessions file.
        bool pageController = false;
        // The program's parts; its page table and sessions are the server's.
        Services* services = nullptr;
        // Serves the dynamic requests (none: 404) and caps request bodies.
        CHTTPThread::DynamicHandler dynamic;
        CHTTPSocket::BodyCapHook bodyCap;
        // Fills the page table of `services` at each start of the listener.
        PageTableFiller pageTable = nullptr;
        // How long a stop waits for the workers to end; one still busy in a
        // request after it is left behind, so that the stop goes on.
        uint32_t workerStopGraceMs = kWorkerStopGraceMs;
    };
    static constexpr uint32_t kWorkerStopGraceMs = 10000;

    // The program's web server: the request controller over `services`,
    // with the page table that `pages` fills.
    CWebServer(Services& services, PageTableFiller pages);
    explicit CWebServer(Options options);
    ~CWebServer() override;

    void Start(qm::Event& shutdown, uint32_t engineThread) override;
    void Stop() override;
    bool OnEngineMessage(const qm::ThreadMessage& message) override;
    void EndSessions() override;
    bool WaitOutlivingWorkers(uint32_t timeoutMs) override;

    // Called by the listener at its start: a fresh port and HTTPThreadPool workers.
    void SpawnHTTPThreads(uint32_t listenerThread);
    // Wraps an accepted socket in a connection and starts serving it.
    void AddHTTPConnection(qm::UniqueFd socket, int port, bool https);
    // Asks every connection still reading its request to check its time-out.
    void CheckRequestTimeouts();
    // Ends idle browser sessions (at most once a minute).
    void ExpireSessions();

    const Options& GetOptions() const { return options_; }
    // Workers that a stop left behind still busy in a request.
    size_t OutlivingWorkerCount() const { return outliving_.RunningCount(); }
    CHTTPListenThread* Listener() const { return listener_.get(); }
    size_t WorkerCount() const { return workers_.size(); }
    size_t ConnectionCount();

    // Workers of the pool for the HTTPThreadPool setting (below 2 counts as 1).
    static int PoolSize();

private:
    // Deletes a connection that reported its close, when it is still the
    // live one of that serial.
    void CloseHTTPConnection(CHTTPSocket* connection, uint64_t serial);
    void StopHTTPWorkers();

    Options options_;
    int64_t lastExpiry_ = 0;
    uint32_t engineThread_ = 0;
    std::unique_ptr<CHTTPListenThread> listener_;
    std::unique_ptr<qm::SocketCompletionPort> port_;
    std::vector<std::unique_ptr<CHTTPThread>> workers_;
    // A stop that leaves a worker behind hands the set on with it.
    std::unique_ptr<CHTTPConnectionSet> connections_;
    // Workers still busy past a stop's grace time, with the port and the set
    // of the connections they serve to their end; freed once they have ended
    // (the connections before their port).
    struct LeftBehind {
        std::vector<std::unique_ptr<CHTTPThread>> workers;
        std::unique_ptr<qm::SocketCompletionPort> port;
        std::unique_ptr<CHTTPConnectionSet> connections;
    };
    COutlivingWorkers outliving_;
    std::mutex liveMutex_;
    std::unordered_map<CHTTPSocket*, uint64_t> live_; // connection -> serial
    // Held by a reported close while it deletes its connection, and by the
    // stop while the workers' port goes: a closing connection cancels its
    // requests on that port, which must still exist then.
    std::mutex closingMutex_;
};
