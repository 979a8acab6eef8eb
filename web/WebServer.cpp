#include "web/WebServer.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "foundation/threads/Thread.h"
#include "platform/Tick.h"
#include "platform/Wait.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/WebLog.h"
#include "web/GUIRequest.h"
#include "web/HTTPListenThread.h"
#include "web/HTTPSocket.h"
#include "web/HTTPThread.h"

#include <unistd.h>

#include <ctime>
#include <unordered_set>

namespace {
qm::IoRequest g_checkTimeout{CHTTPSocket::kIoCheckTimeout};
// At the web server's end, how long a worker left behind by a stop still gets.
constexpr uint32_t kLeftBehindLastWaitMs = 1000;
} // namespace

namespace {
CWebServer::Options ProgramOptions(Services& services, PageTableFiller pages) {
    CWebServer::Options options;
    options.pageController = true;
    options.services = &services;
    options.dynamic = CGUIRequest::Handler(services);
    options.bodyCap = CGUIRequest::BodyCap(services);
    options.pageTable = pages;
    return options;
}
} // namespace

CWebServer::CWebServer(Services& services, PageTableFiller pages) : CWebServer(ProgramOptions(services, pages)) {}

CWebServer::CWebServer(Options options) : options_(std::move(options)) {}

CWebServer::~CWebServer() {
    Stop();
    // A worker left behind that is still busy keeps what it uses for the
    // rest of the process: nothing it may touch is freed under it.
    bool busy = false;
    for (LeftBehind& group : leftBehind_)
        for (auto& worker : group.workers)
            if (!worker->m_threadHandle->Wait(kLeftBehindLastWaitMs)) busy = true;
    if (!busy) return;
    for (LeftBehind& group : leftBehind_) {
        for (auto& worker : group.workers) (void)worker.release();
        (void)group.port.release();
        (void)group.connections.release();
    }
}

size_t CWebServer::LeftBehindCount() const {
    size_t count = 0;
    for (const LeftBehind& group : leftBehind_)
        for (const auto& worker : group.workers)
            if (!worker->m_threadHandle->HasEnded()) ++count;
    return count;
}

int CWebServer::PoolSize() {
    int size = GlobalSettings("Domain").GetInt("HTTPThreadPool", 5);
    return size < 2 ? 1 : size;
}

void CWebServer::Start(qm::Event& shutdown, uint32_t engineThread) {
    engineThread_ = engineThread;
    if (options_.pageController) {
        CSessionLog log;
        options_.services->sessions->LoadSessions(CSessionMap::DefaultPath(), log);
        log.Flush(LogHTTP);
    }
    listener_ = std::make_unique<CHTTPListenThread>(*this, &shutdown);
    if (listener_->Start() != 0) {
        listener_.reset();
        return;
    }
    qm::Waitable* started[] = {&listener_->Opened(), listener_->ThreadHandle()};
    qm::WaitForAny(started, false, qm::kInfinite);
}

void CWebServer::SpawnHTTPThreads(uint32_t listenerThread) {
    StopHTTPWorkers();
    // No worker runs here, so the table is written without a lock.
    if (options_.pageTable) options_.pageTable(*options_.services->pages);
    port_ = std::make_unique<qm::SocketCompletionPort>();
    for (int i = 0, n = PoolSize(); i < n; ++i) {
        auto worker = std::make_unique<CHTTPThread>(listenerThread);
        worker->m_noDatabase = options_.noDatabase;
        worker->m_completionPort = port_.get();
        worker->m_connections = connections_.get();
        if (worker->Start()) workers_.push_back(std::move(worker));
    }
}

void CWebServer::AddHTTPConnection(qm::UniqueFd socket, int port, bool https) {
    if (!port_) return; // no workers: the socket closes
    auto* connection =
        new CHTTPSocket(std::move(socket), port, https, engineThread_, options_.dynamic, options_.bodyCap);
    {
        std::lock_guard<std::mutex> lock(liveMutex_);
        live_[connection] = connection->Serial();
    }
    connections_->Add(connection);
    // Completions wait for the lock until the connection has started.
    CSingleCrit guard(connection->ConnectionLock());
    connection->BindToPort(*port_);
    connection->OnConnect(0, 0);
    connection->IssueRead();
}

bool CWebServer::OnEngineMessage(const qm::ThreadMessage& message) {
    if (message.message != MsgHttpSocketClosed) return false;
    CloseHTTPConnection(reinterpret_cast<CHTTPSocket*>(message.wParam), uint64_t(message.lParam));
    return true;
}

void CWebServer::CloseHTTPConnection(CHTTPSocket* connection, uint64_t serial) {
    std::lock_guard<std::mutex> closing(closingMutex_);
    {
        // Only a connection still live under the same serial is ours to delete.
        std::lock_guard<std::mutex> lock(liveMutex_);
        auto found = live_.find(connection);
        if (found == live_.end() || found->second != serial) return;
        live_.erase(found);
    }
    connections_->RemoveAndDelete(connection);
}

void CWebServer::CheckRequestTimeouts() {
    std::lock_guard<std::mutex> lock(liveMutex_);
    if (!port_) return;
    // A packet per connection still reading its request: the check runs on
    // a worker under the connection's lock, and one for a connection gone
    // since is dropped. A connection whose answer is under way is left
    // alone: its worker may be busy, and a packet would hold a second worker
    // on its lock.
    for (const auto& entry : live_)
        if (!entry.first->Answering()) port_->Post(1, entry.first, &g_checkTimeout);
}

size_t CWebServer::ConnectionCount() { return connections_->Size(); }

void CWebServer::StopHTTPWorkers() {
    const uint32_t start = qm::TickCount();
    const auto remaining = [&] {
        const uint32_t spent = qm::TickCount() - start;
        return spent < options_.workerStopGraceMs ? options_.workerStopGraceMs - spent : 0u;
    };
    if (port_) {
        for (size_t i = 0; i < workers_.size(); ++i) CIOCThread::PostQuit(*port_);
        for (auto& worker : workers_) worker->m_threadHandle->Wait(remaining());
        port_->Close();
    }
    // A worker that did not take its quit packet in time ends at its next
    // wait on the closed port; one still busy in a request after the grace
    // time is left behind with its connection, however long that request
    // takes: the stop goes on.
    LeftBehind busy;
    std::unordered_set<const void*> held;
    for (auto& worker : workers_) {
        if (worker->m_threadHandle->Wait(remaining())) continue;
        held.insert(worker->ServingConnection());
        busy.workers.push_back(std::move(worker));
    }
    workers_.clear();
    // Taken once no worker runs (but those left behind), so that no
    // connection lock is held: a close the engine thread has begun ends
    // before the port goes.
    std::lock_guard<std::mutex> closing(closingMutex_);
    std::unordered_map<CHTTPSocket*, uint64_t> live;
    {
        std::lock_guard<std::mutex> lock(liveMutex_);
        live.swap(live_);
    }
    if (busy.workers.empty()) {
        connections_->DeleteAll();
    } else {
        for (const auto& entry : live)
            if (!held.count(entry.first)) connections_->RemoveAndDelete(entry.first);
        LogLine(std::to_string(busy.workers.size()) +
                    " HTTP worker(s) still busy in a request at the stop were left behind",
                LogSystem);
        // The next start serves with a set of its own.
        busy.port = std::move(port_);
        busy.connections = std::move(connections_);
        connections_ = std::make_unique<CIOCConnectionSet>();
        leftBehind_.push_back(std::move(busy));
    }
    port_.reset();
}

void CWebServer::Stop() {
    const bool stopped = listener_ != nullptr;
    if (listener_) {
        if (listener_->ThreadHandle()) listener_->ThreadHandle()->Wait(qm::kInfinite);
        listener_.reset();
    }
    StopHTTPWorkers();
    // Every worker has ended: nothing reads the table any more.
    if (options_.pageTable) options_.services->pages->clear();
    if (options_.pageController && stopped) {
        // While the log thread still runs, so that the lines reach the log.
        CSessionLog log;
        options_.services->sessions->SaveSessions(CSessionMap::DefaultPath(), log);
        log.Flush(LogHTTP);
    }
}

void CWebServer::EndSessions() {
    if (!options_.pageController) return;
    options_.services->sessions->EndAllSessions();
}

void CWebServer::ExpireSessions() {
    if (!options_.pageController) return;
    const int64_t now = std::time(nullptr);
    if (now - lastExpiry_ < 60) return;
    lastExpiry_ = now;
    std::vector<std::string> expired;
    options_.services->sessions->ExpireSessions(expired);
    if (expired.empty()) return;
    CSessionLog log;
    for (const std::string& email : expired) WriteText(log, 2, 1551, email.c_str());
    log.Flush(LogHTTP);
}
