// The workers of the engine's pools: the send thread and the POP thread.
#include "SMTPEngine/Engine.h"
#include "SMTPEngine/PopThread.h"
#include "SMTPEngine/SendThread.h"
#include "SMTPEngine/WorkerPools.h"
#include "services/EngineMessages.h"

std::unique_ptr<CThread> MakeSendWorker(const std::string& key, qm::Waitable* stop) {
    auto thread = std::make_unique<CSendThread>(key, stop);
    thread->SetKeyRelease([](const std::string& released) {
        if (CEngine* engine = CEngine::Instance()) engine->ReleaseSendKey(released);
    });
    if (CEngine* engine = CEngine::Instance()) thread->SetEngineThread(engine->ThreadId());
    return thread;
}

std::unique_ptr<CThread> MakePopWorker(const PopSourceRecord& account, bool test, std::string* result,
                                       qm::Waitable* stop) {
    auto thread = std::make_unique<CPopThread>(account, test, result, stop);
    // The release waits for the pool's lock, which the spawner holds until
    // the handle is stored: only then is ThreadHandle() safe to read.
    thread->SetHostRelease([host = account.Host] {
        if (CEngine* engine = CEngine::Instance()) engine->ReleasePopHost(host);
    });
    if (CEngine* engine = CEngine::Instance()) thread->SetEngineThread(engine->ThreadId());
    return thread;
}
