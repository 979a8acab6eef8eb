// The workers of the engine's pools: the send thread, and the POP worker
// until the real POP thread lands (it ends at once the way a real one ends
// after its session).
#include "SMTPEngine/Engine.h"
#include "SMTPEngine/EngineMessages.h"
#include "SMTPEngine/SendThread.h"
#include "SMTPEngine/WorkerPools.h"

#include <functional>

namespace {

class CStandInWorker : public CThread {
public:
    CStandInWorker(const char* name, qm::Waitable* stop, std::function<void(CEngine&)> release, uint32_t endMessage)
        : release_(std::move(release)), endMessage_(endMessage) {
        m_name = name;
        m_noDatabase = true;
        m_handles.push_back(stop);
    }

protected:
    bool OnStartup() override {
        if (!CThread::OnStartup()) return false;
        qm::PostThreadMessage(m_threadId, MsgSessionDone);
        return true;
    }
    bool OnMessage(const qm::ThreadMessage& message) override {
        return message.message == qm::WM_QUIT || message.message == MsgSessionDone;
    }
    void OnShutdown() override {
        CThread::OnShutdown();
        CEngine* engine = CEngine::Instance();
        if (!engine) return;
        // The release waits for the pool's lock, which the spawner holds until
        // our handle is stored: only then is ThreadHandle() safe to read.
        release_(*engine);
        qm::PostThreadMessage(engine->ThreadId(), endMessage_, reinterpret_cast<uintptr_t>(ThreadHandle()));
    }

private:
    std::function<void(CEngine&)> release_;
    uint32_t endMessage_;
};

} // namespace

std::unique_ptr<CThread> MakeSendWorker(const std::string& key, qm::Waitable* stop) {
    auto thread = std::make_unique<CSendThread>(key, stop);
    thread->SetKeyRelease([](const std::string& released) {
        if (CEngine* engine = CEngine::Instance()) engine->ReleaseSendKey(released);
    });
    if (CEngine* engine = CEngine::Instance()) thread->SetEngineThread(engine->ThreadId());
    return thread;
}

std::unique_ptr<CThread> MakePopWorker(const PopSourceRecord& account, bool, std::string*, qm::Waitable* stop) {
    return std::make_unique<CStandInWorker>(
        "POP Thread", stop, [host = account.Host](CEngine& engine) { engine.ReleasePopHost(host); }, MsgPopThreadEnded);
}
