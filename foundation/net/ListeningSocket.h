#pragma once
// CListeningSocket: one listening address and port of a listener thread. It
// accepts connections and hands each accepted socket, with its accept value,
// to its connection dispatcher (the engine's DispatchConnection).
#include "foundation/net/EventSocket.h"

#include <functional>

// The engine's hand-over of an accepted socket (its owner, accept value); it
// gives the socket to a worker or refuses it, which closes it.
using ConnectionDispatcher = std::function<void(qm::UniqueFd socket, unsigned int acceptValue)>;

class CListeningSocket : public CEventSocket {
public:
    static constexpr unsigned int ImplicitTlsFlag = 0x100000;

    // Without a dispatcher accepted sockets are closed at once.
    explicit CListeningSocket(ConnectionDispatcher dispatcher = nullptr) : m_dispatcher(std::move(dispatcher)) {}

    // Creates the event, then listens; true when listening. The name
    // "SSL-SMTP" (exactly so) marks connections that start with TLS.
    bool Start(int port, const char* address, const char* name);
    void OnAccept() override;

    // The port, with ImplicitTlsFlag added for "SSL-SMTP".
    unsigned int AcceptValue() const { return m_acceptValue; }

private:
    ConnectionDispatcher m_dispatcher;
    unsigned int m_acceptValue = 0;
};
