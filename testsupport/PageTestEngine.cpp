#include "testsupport/PageTestEngine.h"

#include "SMTPEngine/pop/PopThread.h"
#include "SMTPEngine/delivery/SendThread.h"
#include "SMTPEngine/service/WorkerPools.h"
#include "foundation/threads/Thread.h"

namespace qmtest {

// Takes ended workers out of the pools, as the engine thread does with
// their end messages.
class PageTestEngine::Reaper : public CThread {
public:
    Reaper(qm::Waitable* stop, CWorkerPools& pools) : pools_(pools) {
        m_noDatabase = true;
        m_handles.push_back(stop);
    }

protected:
    bool OnMessage(const qm::ThreadMessage& message) override {
        if (message.message == qm::WM_QUIT) return true;
        pools_.HandleWorkerEnded(message);
        return false;
    }

private:
    CWorkerPools& pools_;
};

PageTestEngine::PageTestEngine() : stop_(std::make_unique<qm::Event>(qm::EventReset::Manual, false)) {
    pools_ = std::make_unique<CWorkerPools>(
        stop_.get(),
        [this](const std::string& key, qm::Waitable* stop) { return std::make_unique<CSendThread>(key, stop, messages_, dueMessages_); },
        [this](const PopSourceRecord& account, bool test, TestRunHolder result, qm::Waitable* stop) {
            auto thread = std::make_unique<CPopThread>(account, false, nullptr, stop);
            if (test) thread->SetTestRun(result ? std::move(result) : std::make_shared<TestRunResult>());
            thread->SetHostRelease([this, host = account.Host] { pools_->ReleasePopHost(host); });
            thread->SetEngineThread(reaper_->ThreadId());
            return thread;
        },
        [this](const std::string& key, const MailServerRecord& server, TestRunHolder result, qm::Waitable* stop) {
            auto thread = std::make_unique<CSendThread>(key, stop, messages_, dueMessages_);
            thread->SetConnectionTest(server, std::move(result));
            thread->SetKeyRelease([this](const std::string& released) { pools_->ReleaseSendKey(released); });
            thread->SetEngineThread(reaper_->ThreadId());
            return thread;
        });
    // The reaper has a stop of its own: it outlives the workers' stop.
    reaperStop_ = std::make_unique<qm::Event>(qm::EventReset::Manual, false);
    reaper_ = std::make_unique<Reaper>(reaperStop_.get(), *pools_);
    reaper_->Start();
}

PageTestEngine::~PageTestEngine() { Stop(); }

size_t PageTestEngine::PopThreadCount() const { return pools_->PopThreadCount(); }
bool PageTestEngine::IsHostPolled(const std::string& host) const { return pools_->IsHostPolled(host); }

qm::ThreadHandle* PageTestEngine::SpawnPopThread(const PopSourceRecord& account, bool test, TestRunHolder result) {
    return pools_->SpawnPopThread(account, test, std::move(result));
}

qm::ThreadHandle* PageTestEngine::SpawnTestSendThread(const MailServerRecord& server, TestRunHolder result) {
    return pools_->SpawnTestSendThread(server, std::move(result));
}

void PageTestEngine::Stop() {
    if (stopped_) return;
    stopped_ = true;
    // The reaper goes first: the pools' own wait then takes every worker,
    // and no two threads delete workers at once.
    reaperStop_->Set();
    reaper_->ThreadHandle()->Wait(qm::kInfinite);
    stop_->Set();
    pools_->WaitSendThreads();
    pools_->WaitPopThreads();
}

} // namespace qmtest
