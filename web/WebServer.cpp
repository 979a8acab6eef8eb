#include "web/WebServer.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "foundation/threads/Thread.h"
#include "foundation/threads/WaitDeadline.h"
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

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unordered_set>

namespace {
qm::IoRequest g_checkTimeout{CHTTPSocket::kIoCheckTimeout};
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
    // What a worker left behind uses (this server's handlers, the page table,
    // the sessions) is freed once this returns, so none may still run then.
    // The program waited for them at its end already; any other host gets the
    // stop's grace once more, and past it the process ends with the worker.
    if (WaitOutlivingWorkers(options_.workerStopGraceMs)) return;
    std::fputs("Quillmere: an HTTP worker left behind by the stop did not end; the process ends it\n", stderr);
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

bool CWebServer::WaitOutlivingWorkers(uint32_t timeoutMs) { return outliving_.Wait(timeoutMs); }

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
    // No worker runs here, so the table is written without a lock; while one
    // that a stop left behind still runs, it may read the table, which then
    // stays as the last start filled it.
    if (options_.pageTable && OutlivingWorkerCount() == 0) options_.pageTable(*options_.services->pages);
    port_ = std::make_unique<qm::SocketCompletionPort>();
    connections_ = std::make_unique<CHTTPConnectionSet>(*port_);
    for (int i = 0, n = PoolSize(); i < n; ++i) {
        auto worker = std::make_unique<CHTTPThread>(listenerThread, *connections_);
        worker->m_noDatabase = options_.noDatabase;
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

size_t CWebServer::ConnectionCount() { return connections_ ? connections_->Size() : 0; }

void CWebServer::StopHTTPWorkers() {
    outliving_.FreeEnded();
    if (!port_) return;
    const CWaitDeadline grace(options_.workerStopGraceMs);
    for (size_t i = 0; i < workers_.size(); ++i) CIOCThread::PostQuit(*port_);
    for (auto& worker : workers_) worker->m_threadHandle->Wait(grace.LeftMs());
    // A worker still busy in a request after the grace time is left behind,
    // however long that request takes: the stop goes on.
    LeftBehind busy;
    for (auto& worker : workers_)
        if (!worker->m_threadHandle->HasEnded()) busy.workers.push_back(std::move(worker));
    workers_.clear();
    // Taken once no worker runs (but those left behind), so that no
    // connection lock is held: a close the engine thread has begun ends
    // before the set is handed on or the port goes.
    std::lock_guard<std::mutex> closing(closingMutex_);
    std::unordered_map<CHTTPSocket*, uint64_t> live;
    {
        std::lock_guard<std::mutex> lock(liveMutex_);
        live.swap(live_);
    }
    if (busy.workers.empty()) {
        connections_->ClosePort();
        connections_->DeleteAll();
        connections_.reset();
        port_.reset();
        return;
    }
    // The set is the busy workers' from here on: a worker that leaves its
    // request after this finds it so, and the connection it was serving is
    // kept for it to answer; every other one goes now. The port closes once
    // the kept ones are gone, which ends the workers.
    connections_->LeaveBehind();
    std::unordered_set<const void*> held;
    for (const auto& worker : busy.workers) held.insert(worker->ServingConnection());
    for (const auto& entry : live)
        if (!held.count(entry.first)) connections_->Retire(entry.first);
    connections_->CloseWhenEmpty();
    LogLine(
        std::to_string(busy.workers.size()) + " HTTP worker(s) still busy in a request at the stop were left behind",
        LogSystem);
    busy.port = std::move(port_);
    busy.connections = std::move(connections_);
    std::vector<qm::ThreadHandle*> threads;
    for (const auto& worker : busy.workers) threads.push_back(worker->m_threadHandle.get());
    outliving_.Keep(std::move(threads), std::make_shared<LeftBehind>(std::move(busy)));
}

void CWebServer::Stop() {
    const bool stopped = listener_ != nullptr;
    if (listener_) {
        if (listener_->ThreadHandle()) listener_->ThreadHandle()->Wait(qm::kInfinite);
        listener_.reset();
    }
    StopHTTPWorkers();
    // Nothing reads the table any more, unless a worker was left behind.
    if (options_.pageTable && OutlivingWorkerCount() == 0) options_.services->pages->clear();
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
