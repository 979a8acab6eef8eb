#pragma once
// What the pages may ask of the running engine: its SMTP listener, a
// re-initialisation and the POP workers they test an account with.
#include <string>

namespace qm {
class ThreadHandle;
}
struct PopSourceRecord;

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

    // A POP worker for the account; a test run writes its outcome to `result`.
    virtual qm::ThreadHandle* SpawnPopThread(const PopSourceRecord& account, bool test, std::string* result) = 0;
};
