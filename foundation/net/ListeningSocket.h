#pragma once
// CListeningSocket: one listening address and port of a listener thread. It
// accepts connections and hands each accepted socket, with its accept value,
// to the connection dispatcher (the engine's DispatchConnection).
#include "foundation/net/EventSocket.h"

#include <functional>

// The engine's hand-over of an accepted socket (its owner, accept value); it
// gives the socket to a worker or refuses it, which closes it. Installed by
// the engine at start; until then accepted sockets are closed at once.
using ConnectionDispatcher = std::function<void(qm::UniqueFd socket, unsigned int acceptValue)>;
void SetConnectionDispatcher(ConnectionDispatcher dispatcher);

class CListeningSocket : public CEventSocket {
public:
    static constexpr unsigned int ImplicitTlsFlag = 0x100000;

    // Creates the event, then listens; true when listening. The name
    // "SSL-SMTP" (exactly so) marks connections that start with TLS.
    bool Start(int port, const char* address, const char* name);
    void OnAccept() override;

    // The port, with ImplicitTlsFlag added for "SSL-SMTP".
    unsigned int AcceptValue() const { return m_acceptValue; }

private:
    unsigned int m_acceptValue = 0;
};
