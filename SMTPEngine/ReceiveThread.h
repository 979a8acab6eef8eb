#pragma once
// CReceiveThread: one SMTP session after the other. It waits on the
// listener's stop event and its session socket; the engine hands it
// connections with message 1026 and takes it back when the session ends.
#include "SMTPEngine/RemoteSocket.h"
#include "foundation/threads/Thread.h"

class CReceiveThread : public CThread {
public:
    // The listener's stop event becomes handle 0; `engineThread` hears of the end.
    CReceiveThread(qm::Waitable* listenerStop, uint32_t engineThread);

    CRemoteSocket& Session() { return session_; }

protected:
    bool OnStartup() override;
    bool OnMessage(const qm::ThreadMessage& message) override;
    bool OnHandleSignalled(int index) override;
    void OnTimer() override;
    void OnShutdown() override;

private:
    CRemoteSocket session_;
    uint32_t engineThread_;
};
