// The SMTP listener as the status pages start, stop and show it. The
// listener state belongs to the engine thread: a page posts its request
// there and waits for the answer.
#include "SMTPEngine/service/Engine.h"
#include "foundation/config/EngineServices.h"
#include "services/EngineMessages.h"

namespace {
struct ListenerRequest {
    CEngine::ListenerAction action = CEngine::ListenerAction::None;
    CEngine::ListenerState state;
    qm::Event done{qm::EventReset::Manual, false};
};
using SharedRequest = std::shared_ptr<ListenerRequest>;
// Set while a request acts: a stop pumps the engine's messages while it
// waits for the receive threads, and a request met there only reads.
bool g_acting = false; // engine thread only
} // namespace

bool CEngine::ControlSmtpListener(ListenerAction action, ListenerState& state) {
    auto request = std::make_shared<ListenerRequest>();
    request->action = action;
    // The engine thread owns one reference until it has answered.
    auto* handed = new SharedRequest(request);
    if (!qm::PostThreadMessage(ThreadId(), MsgSmtpListenerControl, reinterpret_cast<uintptr_t>(handed))) {
        delete handed;
        return false;
    }
    // The stop sequence sets the shutdown event before it waits for the web
    // workers: a page never holds the engine's stop.
    qm::Waitable* handles[] = {&request->done, &ShutdownEvent()};
    if (qm::WaitForAny(handles, false, qm::kInfinite) != 0) return false;
    state = request->state;
    return true;
}

void CEngine::AnswerListenerRequest(uintptr_t handed) {
    std::unique_ptr<SharedRequest> owner(reinterpret_cast<SharedRequest*>(handed));
    ListenerRequest& request = **owner;
    if (!g_acting) {
        g_acting = true;
        if (request.action == ListenerAction::Start)
            StartSmtpListener();
        else if (request.action == ListenerAction::Stop)
            StopSmtpListener();
        g_acting = false;
    }
    request.state.running = listenerRunning_;
    request.state.lowDiskStop = diskGuard_->LowDiskStop();
    request.done.Set();
}
