#include "services/SystemMailWorker.h"

#include "database/connection/SmtpDB.h"
#include "foundation/threads/Thread.h"
#include "platform/Event.h"

#include <openssl/crypto.h>

#include <atomic>
#include <new>
#include <utility>

class CSystemMailWorker::Thread : public CThread {
public:
    explicit Thread(CSystemMailWorker& owner) : owner_(owner) {
        m_name = "System Mail Thread";
        m_handles = {&stop_, &queued_};
    }
    void Stop() { stop_.Set(); }
    void Queued() { queued_.Set(); }
    // Waits for the start-up's end: whether the thread has its connection.
    bool WaitConnected() {
        ready_.Wait(qm::kInfinite);
        return connected_;
    }

protected:
    bool OnStartup() override {
        connected_ = CThread::OnStartup();
        ready_.Set();
        return connected_;
    }
    bool OnHandleSignalled(int index) override {
        if (index == 0) return true;
        owner_.RunQueued(Connection(), false);
        return false;
    }
    void OnShutdown() override {
        // The stop comes before jobs queued with it: they run now. Without a
        // connection no job was ever queued.
        if (connected_) owner_.RunQueued(Connection(), true);
        CThread::OnShutdown();
        // The thread's OpenSSL state (the random generator a reset link
        // draws from) is freed before the worker's end is awaited: left to
        // the thread's exit, the process may end first.
        OPENSSL_thread_stop();
    }

private:
    CSmtpDB& Connection() { return dynamic_cast<CSmtpDB&>(Database()); }

    CSystemMailWorker& owner_;
    qm::Event stop_{qm::EventReset::Manual, false};
    qm::Event queued_{qm::EventReset::Auto, false};
    qm::Event ready_{qm::EventReset::Manual, false};
    std::atomic<bool> connected_{false};
};

CSystemMailWorker::CSystemMailWorker(LogSink sink) : sink_(std::move(sink)) {
    if (!sink_) sink_ = [](CSessionLog& log, int logType) { log.Flush(logType); };
}

CSystemMailWorker::~CSystemMailWorker() {
    if (!thread_) return;
    thread_->Stop();
    if (qm::ThreadHandle* handle = thread_->ThreadHandle()) handle->Wait(qm::kInfinite);
}

bool CSystemMailWorker::Post(Job job, const CSessionLog& like, int logType) {
    std::unique_lock<std::mutex> hold(lock_);
    if (ended_) return false;
    if (!thread_) {
        // Once, for the first job: the poster learns whether the worker can
        // run at all, and keeps a job that it could not.
        auto thread = std::unique_ptr<Thread>(new (std::nothrow) Thread(*this));
        if (!thread || thread->Start() != 0) return false;
        thread_ = std::move(thread);
        if (!thread_->WaitConnected()) ended_ = true;
        if (ended_) return false;
    }
    if (jobs_.size() >= kMaxQueued) return false;
    Posted posted{std::move(job), like, logType};
    posted.log.Clear();
    jobs_.push_back(std::move(posted));
    hold.unlock();
    thread_->Queued();
    return true;
}

void CSystemMailWorker::Drain() {
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait(hold, [this] { return ended_ || (jobs_.empty() && !busy_); });
}

void CSystemMailWorker::RunQueued(CSmtpDB& db, bool last) {
    std::unique_lock<std::mutex> hold(lock_);
    while (!jobs_.empty()) {
        Posted posted = std::move(jobs_.front());
        jobs_.pop_front();
        busy_ = true;
        hold.unlock();
        posted.job(db, posted.log);
        sink_(posted.log, posted.logType);
        hold.lock();
        busy_ = false;
    }
    // Checked and set under the lock that Post takes: no job comes after.
    if (last) ended_ = true;
    idle_.notify_all();
}
