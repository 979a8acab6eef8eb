#pragma once
// The engine's send and POP pools with their real workers, for page tests
// that start test sessions without running a whole engine: an engine
// control over a CWorkerPools whose workers report their end to a small
// thread of this object, which takes them out of the pools as the engine
// thread does. Stopping it stops every worker it started.
#include "SMTPEngine/delivery/DueMessages.h"
#include "services/EngineControl.h"
#include "services/SystemMessage.h"

#include <cstddef>
#include <memory>
#include <string>

class CWorkerPools;

namespace qmtest {

class PageTestEngine : public IEngineControl {
public:
    PageTestEngine();
    ~PageTestEngine() override;

    bool ControlSmtpListener(ListenerAction, ListenerState&) override { return false; }
    void RequestReInitialize() override {}
    qm::ThreadHandle* SpawnPopThread(const PopSourceRecord& account, bool test, TestRunHolder result) override;
    qm::ThreadHandle* SpawnTestSendThread(const MailServerRecord& server, TestRunHolder result) override;

    size_t PopThreadCount() const;
    bool IsHostPolled(const std::string& host) const;
    // Sets the workers' stop event and waits for them; idempotent.
    void Stop();

private:
    class Reaper;
    // Connection tests send no system mail: nothing renders here.
    const CSystemMessageQueue messages_{nullptr};
    DueMessageHandout dueMessages_;
    std::unique_ptr<qm::Event> stop_;
    std::unique_ptr<qm::Event> reaperStop_;
    std::unique_ptr<CWorkerPools> pools_;
    std::unique_ptr<Reaper> reaper_;
    bool stopped_ = false;
};

} // namespace qmtest
