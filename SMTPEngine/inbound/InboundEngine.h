#pragma once
// IInboundEngine: what the SMTP listener and the receive threads ask of the
// engine that runs them. The engine keeps the receive pool and the router;
// the inbound side only reports to it, so it needs no more of the engine.
#include "platform/UniqueFd.h"

class CReceiveThread;
struct Services;

class IInboundEngine {
public:
    virtual ~IInboundEngine() = default;

    // The listener opens: an idle receive thread waits for the first client.
    virtual void AddReceiveThread() = 0;
    // An accepted socket and its listener's port word: an idle thread takes
    // it, or the client is told the server is busy.
    virtual void DispatchConnection(qm::UniqueFd socket, unsigned int portWord) = 0;
    // A session has ended: the thread is idle again.
    virtual void ReturnReceiveThread(CReceiveThread* thread) = 0;
    // The thread is ending; told from the thread itself, after which no
    // connection is handed to it.
    virtual void ReceiveThreadEnded(CReceiveThread* thread) = 0;
    // A message was queued: the router takes it now.
    virtual void NotifyMessageQueued() = 0;
    // The program's parts the sessions use; null where there are none.
    virtual Services* SessionServices() = 0;
};
