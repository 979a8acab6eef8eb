#pragma once
// Non-blocking IPv4 TCP sockets as the connection classes use them. Every
// failure is reported as a Winsock number (platform/WinsockErrors.h), so the
// code above speaks of 10035, 10054, 10061... as the mail logic does.
// Descriptor 0 is a valid socket; "no socket" is kNoSocket (-1). The calls
// that make a socket hand it over as its owner; the others only use one.
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qm {

inline constexpr int kNoSocket = -1;

// An IPv4 end point; address and port in network byte order.
struct SocketAddress {
    uint32_t address = 0;
    uint16_t port = 0;
};

// The Winsock number of the calling thread's last socket failure (errno).
int LastSocketError();

// A non-blocking, close-on-exec IPv4 stream socket; none on failure.
UniqueFd CreateTcpSocket();
// Shuts down the sending side (the peer reads end of stream).
void ShutdownSend(int socket);
// Turns the Nagle delay off (TLS records leave at once).
void SetNoDelay(int socket);

// Starts a connect: 0 when connected at once, WSAEWOULDBLOCK while it
// proceeds (finish it with PendingSocketError), otherwise the failure.
int StartConnect(int socket, const SocketAddress& to);
// Tests put a hook before every connect: it sees the address first and may
// refuse it with a Winsock number (0 lets the connect go on), so a test can
// prove that no packet leaves for an address the caller should have
// refused. An empty hook removes it. Process-wide.
using ConnectHook = std::function<int(const SocketAddress& to)>;
void SetConnectHookForTesting(ConnectHook hook);
// The error of a finished connect or of a failed socket (SO_ERROR); 0 for none.
int PendingSocketError(int socket);

// Sets SO_REUSEADDR, binds and listens; 0 or the failure. A bind failure
// leaves the socket as it was.
int BindSocket(int socket, const SocketAddress& at);
int ListenSocket(int socket, int backlog);
// Accepts one connection as a non-blocking socket; none with *error set
// (WSAEWOULDBLOCK when none waits).
UniqueFd AcceptSocket(int listener, SocketAddress* peer, int* error);

// Bytes moved (>0), 0 for end of stream (receive only), or -1 with *error set
// (WSAEWOULDBLOCK when nothing can move now). Sending never raises SIGPIPE.
long SendBytes(int socket, const void* data, size_t count, int* error);
long ReceiveBytes(int socket, void* data, size_t count, int* error);

bool LocalAddressOf(int socket, SocketAddress& out);
bool PeerAddressOf(int socket, SocketAddress& out);

// Dotted-quad text <-> network-order address. ParseDottedAddress accepts
// only a strict a.b.c.d.
bool ParseDottedAddress(const std::string& text, uint32_t& out);
std::string DottedAddress(uint32_t networkOrder);
uint16_t HostToNetworkPort(uint16_t port);
uint16_t NetworkToHostPort(uint16_t port);

// Which readiness is there right now (kWaitReadable... bits), without waiting.
short PollSocketNow(int socket, short interest);

} // namespace qm
