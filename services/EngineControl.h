#pragma once
// What the pages may ask of the running engine: its SMTP listener, a
// re-initialisation and the POP and send workers they start from a page.
#include "platform/Event.h"

#include <memory>
#include <string>

namespace qm {
class ThreadHandle;
}
struct MailServerRecord;
struct PopSourceRecord;

// The outcome of one test run, owned jointly by the page that waits for it
// and the worker that writes it: a worker that outlives the page's wait
// still writes into live memory, and the last owner frees it.
struct TestRunResult : std::enable_shared_from_this<TestRunResult> {
    // Written by the worker only; read once `ended` is set.
    std::string text;
    // Set by the worker as its last act on the run.
    qm::Event ended{qm::EventReset::Manual, false};
};
using TestRunHolder = std::shared_ptr<TestRunResult>;

class IEngineControl {
public:
    virtual ~IEngineControl() = default;

    // The action runs on the engine thread, which owns the listener state; a
    // stop returns once the listener and its receive threads have ended.
    // False when the engine stops before it answers.
    enum class ListenerAction { None, Start, Stop };
    struct ListenerState {
        bool running = false;
        bool lowDiskStop = false;
    };
    virtual bool ControlSmtpListener(ListenerAction action, ListenerState& state) = 0;

    // The engine re-reads its settings and restarts its parts at its next turn.
    virtual void RequestReInitialize() = 0;

    // A POP worker for the account (null when none was started); a test run
    // writes its outcome to `result`.
    virtual qm::ThreadHandle* SpawnPopThread(const PopSourceRecord& account, bool test, TestRunHolder result) = 0;
    // A send worker that tries the server's greeting, EHLO and log-on and
    // writes its outcome to `result`; null when the send pool is full or a
    // test of the same server and port still runs.
    virtual qm::ThreadHandle* SpawnTestSendThread(const MailServerRecord& server, TestRunHolder result) = 0;
};
