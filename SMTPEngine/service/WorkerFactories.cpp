// The workers of the engine's pools: the send thread and the POP thread.
#include "SMTPEngine/service/Engine.h"
#include "SMTPEngine/pop/PopThread.h"
#include "SMTPEngine/delivery/SendThread.h"
#include "SMTPEngine/service/WorkerPools.h"
#include "services/EngineMessages.h"

// A worker may end after the stop gave up waiting for it and the engine has
// gone: its release then finds no engine in the program's Services.
std::unique_ptr<CThread> MakeSendWorker(CEngine& engine, const std::string& key, qm::Waitable* stop) {
    auto thread = std::make_unique<CSendThread>(key, stop, engine.SystemMessages(), engine.DueMessages());
    thread->SetKeyRelease([&services = engine.ProgramServices()](const std::string& released) {
        if (CEngine* running = CEngine::Instance(services)) running->ReleaseSendKey(released);
    });
    thread->SetEngineThread(engine.ThreadId());
    return thread;
}

std::unique_ptr<CThread> MakeTestSendWorker(CEngine& engine, const std::string& key, const MailServerRecord& server,
                                            TestRunHolder result, qm::Waitable* stop) {
    auto thread = MakeSendWorker(engine, key, stop);
    static_cast<CSendThread&>(*thread).SetConnectionTest(server, std::move(result));
    return thread;
}

std::unique_ptr<CThread> MakePopWorker(CEngine& engine, const PopSourceRecord& account, bool test, TestRunHolder result,
                                       qm::Waitable* stop) {
    auto thread = std::make_unique<CPopThread>(account, false, nullptr, stop);
    if (test) thread->SetTestRun(result ? std::move(result) : std::make_shared<TestRunResult>());
    // The release waits for the pool's lock, which the spawner holds until
    // the handle is stored: only then is ThreadHandle() safe to read.
    thread->SetHostRelease([&services = engine.ProgramServices(), host = account.Host] {
        if (CEngine* running = CEngine::Instance(services)) running->ReleasePopHost(host);
    });
    thread->SetEngineThread(engine.ThreadId());
    return thread;
}
