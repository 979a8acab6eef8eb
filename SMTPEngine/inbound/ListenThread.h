#pragma once
// CListenThread: one listening socket per configured address and port of the
// SMTP services; each accepted socket goes to the engine's dispatcher.
#include "SMTPEngine/inbound/InboundEngine.h"
#include "foundation/net/ListeningSocket.h"
#include "foundation/threads/Thread.h"

#include <memory>
#include <vector>

class CListenThread : public CThread {
public:
    // The engine keeps the receive pool the accepted sockets go to.
    CListenThread(qm::Waitable* listenerStop, IInboundEngine& engine);

    // Set once the start-up has opened its sockets (or failed): the engine
    // reports itself ready only after that.
    qm::Event& Opened() { return opened_; }

protected:
    bool OnStartup() override;
    bool OnHandleSignalled(int index) override;
    void OnShutdown() override;

private:
    // The engine's receive pool takes each accepted socket.
    ConnectionDispatcher Dispatcher() const;

    IInboundEngine& engine_;
    std::vector<std::unique_ptr<CListeningSocket>> sockets_;
    qm::Event opened_{qm::EventReset::Manual, false};
};
