#pragma once
// IPv4 datagram sockets for small request/reply protocols. A socket is
// connected to its one peer, so the kernel drops datagrams from anyone else.
// Failures are Winsock numbers (platform/WinsockErrors.h).
#include "platform/Socket.h"
#include "platform/UniqueFd.h"

#include <cstddef>
#include <cstdint>

namespace qm {

// A non-blocking, close-on-exec IPv4 datagram socket; none on failure.
UniqueFd CreateUdpSocket();
// Fixes the socket's peer; 0 or the failure.
int ConnectDatagram(int socket, const SocketAddress& to);
// Binds to an address (tests bind their responders to loopback); 0 or the failure.
int BindDatagram(int socket, const SocketAddress& at);
// Waits up to timeoutMs for the socket to become readable: 1 readable, 0
// time-out, -1 failure (*error set).
int WaitReadable(int socket, uint32_t timeoutMs, int* error);
// One datagram; bytes moved or -1 with *error set.
long SendDatagram(int socket, const void* data, size_t count, int* error);
long ReceiveDatagram(int socket, void* data, size_t count, SocketAddress* from, int* error);
long SendDatagramTo(int socket, const void* data, size_t count, const SocketAddress& to, int* error);

} // namespace qm
