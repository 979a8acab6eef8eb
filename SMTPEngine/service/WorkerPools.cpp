#include "SMTPEngine/service/WorkerPools.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/threads/OutlivingWorkers.h"
#include "platform/ThreadMessages.h"
#include "services/EngineMessages.h"

#include <algorithm>

namespace {
constexpr int kMaxThreadsPerDomainKey = 10;

unsigned PoolSetting(const char* name) {
    int size = GlobalSettings("Domain").GetInt(name, 1);
    return size < 2 ? 1u : unsigned(size);
}

bool IsOwnServersKey(const std::string& key) { return !key.empty() && (key[0] == 'L' || key[0] == 'l'); }

// Workers still running after a stop's wait, kept until a later wait finds
// them ended. Never destroyed, as a worker may still run when the program ends.
COutlivingWorkers& Outliving() {
    static auto* outliving = new COutlivingWorkers;
    return *outliving;
}

void KeepUntilEnded(std::unique_ptr<CThread> worker) {
    qm::ThreadHandle* thread = worker->ThreadHandle();
    Outliving().Keep({thread}, std::move(worker));
}
} // namespace

bool CWorkerPools::WaitOutlivingWorkers(uint32_t timeoutMs) { return Outliving().Wait(timeoutMs); }

CWorkerPools::CWorkerPools(qm::Event* stop, SendWorkerFactory sendFactory, PopWorkerFactory popFactory,
                           TestSendWorkerFactory testSendFactory)
    : stop_(stop),
      sendFactory_(std::move(sendFactory)),
      popFactory_(std::move(popFactory)),
      testSendFactory_(std::move(testSendFactory)) {}

CWorkerPools::~CWorkerPools() {
    // A worker still running keeps its object: it is still using it.
    for (Workers* workers : {&sendThreads_, &popThreads_})
        for (auto& worker : *workers)
            if (!worker->ThreadHandle()->HasEnded()) KeepUntilEnded(std::move(worker));
}

unsigned CWorkerPools::SendPoolSize() { return PoolSetting("SendThreadPool"); }
unsigned CWorkerPools::PopPoolSize() { return PoolSetting("PopThreadPool"); }

bool CWorkerPools::StartWorker(std::unique_ptr<CThread> worker, Workers& workers) {
    if (!worker || worker->Start() != 0) return false;
    workers.push_back(std::move(worker));
    return true;
}

void CWorkerPools::SpawnSendThreads(const std::string& key, int due) {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (stop_->IsSet()) return;
    const int pool = int(SendPoolSize());
    const int running = int(sendThreads_.size());
    // Equal to the pool still starts one, so a remote key is never starved
    // by a domain's own servers.
    if (running > pool) return;
    auto found = keyCounts_.find(key);
    const int have = found == keyCounts_.end() ? 0 : found->second;
    int wanted = 1;
    if (IsOwnServersKey(key)) {
        const int free = std::min(pool - running, kMaxThreadsPerDomainKey);
        if (have >= free) return;
        wanted = std::min(free - have, due);
    } else if (found != keyCounts_.end()) {
        return;
    }
    for (int i = 0; i < wanted; ++i) {
        if (!StartWorker(sendFactory_(key, stop_), sendThreads_)) return;
        ++keyCounts_[key];
    }
}

void CWorkerPools::ReleaseSendKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(sendLock_);
    auto found = keyCounts_.find(key);
    if (found == keyCounts_.end()) return;
    if (found->second < 2)
        keyCounts_.erase(found);
    else
        --found->second;
}

std::string CWorkerPools::TestSendKey(const MailServerRecord& server) {
    // The page puts "TN" before the host, so a test key never reads as a
    // domain's own servers.
    return server.Server + ":" + std::to_string(server.smtpport);
}

qm::ThreadHandle* CWorkerPools::SpawnTestSendThread(const MailServerRecord& server, TestRunHolder result) {
    std::lock_guard<std::mutex> lock(sendLock_);
    if (stop_->IsSet() || !testSendFactory_ || sendThreads_.size() > SendPoolSize()) return nullptr;
    const std::string key = TestSendKey(server);
    if (keyCounts_.count(key) != 0) return nullptr;
    if (!StartWorker(testSendFactory_(key, server, std::move(result), stop_), sendThreads_)) return nullptr;
    ++keyCounts_[key];
    return sendThreads_.back()->ThreadHandle();
}

qm::ThreadHandle* CWorkerPools::SpawnPopThread(const PopSourceRecord& account, bool test, TestRunHolder result) {
    std::lock_guard<std::mutex> lock(popLock_);
    if (stop_->IsSet()) return nullptr;
    // A test from the web page runs whatever the pool and the host are doing.
    if (!test && popThreads_.size() > PopPoolSize()) return nullptr;
    if (!test && polledHosts_.count(account.Host) != 0) return nullptr;
    if (!StartWorker(popFactory_(account, test, std::move(result), stop_), popThreads_)) return nullptr;
    polledHosts_.insert(account.Host);
    return popThreads_.back()->ThreadHandle();
}

void CWorkerPools::ReleasePopHost(const std::string& host) {
    std::lock_guard<std::mutex> lock(popLock_);
    polledHosts_.erase(host);
}

std::unique_ptr<CThread> CWorkerPools::TakeWorker(Workers& workers, const qm::ThreadHandle* handle) {
    auto found = std::find_if(workers.begin(), workers.end(),
                              [handle](const auto& worker) { return worker->ThreadHandle() == handle; });
    if (found == workers.end()) return nullptr;
    std::unique_ptr<CThread> worker = std::move(*found);
    workers.erase(found);
    return worker;
}

void CWorkerPools::DeleteEndedWorker(std::unique_ptr<CThread> worker) {
    // It has posted its end as its last act; the object goes once it is out.
    if (worker) worker->ThreadHandle()->Wait(qm::kInfinite);
}

void CWorkerPools::RemoveSendThread(const qm::ThreadHandle* handle) {
    std::unique_lock<std::mutex> lock(sendLock_);
    std::unique_ptr<CThread> worker = TakeWorker(sendThreads_, handle);
    lock.unlock();
    DeleteEndedWorker(std::move(worker));
}

void CWorkerPools::RemovePopThread(const qm::ThreadHandle* handle) {
    std::unique_lock<std::mutex> lock(popLock_);
    std::unique_ptr<CThread> worker = TakeWorker(popThreads_, handle);
    lock.unlock();
    DeleteEndedWorker(std::move(worker));
}

bool CWorkerPools::HandleWorkerEnded(const qm::ThreadMessage& message) {
    const auto* handle = reinterpret_cast<const qm::ThreadHandle*>(message.wParam);
    if (message.message == MsgSendThreadEnded)
        RemoveSendThread(handle);
    else if (message.message == MsgPopThreadEnded)
        RemovePopThread(handle);
    else
        return false;
    return true;
}

void CWorkerPools::WaitWorkers(std::mutex& lock, Workers& workers) {
    Outliving().FreeEnded();
    std::vector<qm::ThreadHandle*> handles;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& worker : workers) handles.push_back(worker->ThreadHandle());
    }
    // Without the lock: an ending worker releases its key or host under it.
    for (qm::ThreadHandle* handle : handles) handle->Wait(1000);
    std::lock_guard<std::mutex> guard(lock);
    for (auto& worker : workers) {
        if (worker->ThreadHandle()->HasEnded()) continue;
        // A re-initialisation resets the stop event before it starts the new
        // workers: one busy all along would never see it set. Its queue keeps
        // the quit until it is back in its loop.
        qm::PostThreadMessage(worker->ThreadId(), qm::WM_QUIT);
        KeepUntilEnded(std::move(worker)); // not waited for again
    }
    workers.clear();
}

void CWorkerPools::WaitSendThreads() { WaitWorkers(sendLock_, sendThreads_); }
void CWorkerPools::WaitPopThreads() { WaitWorkers(popLock_, popThreads_); }

size_t CWorkerPools::SendThreadCount() const {
    std::lock_guard<std::mutex> lock(sendLock_);
    return sendThreads_.size();
}

int CWorkerPools::SendKeyCount(const std::string& key) const {
    std::lock_guard<std::mutex> lock(sendLock_);
    auto found = keyCounts_.find(key);
    return found == keyCounts_.end() ? 0 : found->second;
}

size_t CWorkerPools::PopThreadCount() const {
    std::lock_guard<std::mutex> lock(popLock_);
    return popThreads_.size();
}

bool CWorkerPools::IsHostPolled(const std::string& host) const {
    std::lock_guard<std::mutex> lock(popLock_);
    return polledHosts_.count(host) != 0;
}
