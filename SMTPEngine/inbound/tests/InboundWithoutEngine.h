#pragma once
// The listener and receive threads of a test that runs no engine: accepted
// sockets are closed at once, and no one hears of sessions or queued mail.
#include "SMTPEngine/inbound/InboundEngine.h"

class InboundWithoutEngine final : public IInboundEngine {
public:
    void AddReceiveThread() override {}
    void DispatchConnection(qm::UniqueFd, unsigned int) override {}
    void ReturnReceiveThread(CReceiveThread*) override {}
    void ReceiveThreadEnded(CReceiveThread*) override {}
    void NotifyMessageQueued() override {}
    Services* SessionServices() override { return nullptr; }
};

// It keeps no state: one serves every test.
inline IInboundEngine& NoEngine() {
    static InboundWithoutEngine none;
    return none;
}
