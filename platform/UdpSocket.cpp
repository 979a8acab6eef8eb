/*
 * Wraps the IPv4 datagram calls so that callers deal in SocketAddress and Winsock numbers instead
 * of sockaddr_in and errno. The sockets are non-blocking, so a caller usually sends, waits in
 * WaitReadable and then receives. SendDatagram relies on the peer set by ConnectDatagram, while
 * SendDatagramTo names its target on each call.
 */
#include "platform/UdpSocket.h"

#include "platform/WinsockErrors.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace qm {

namespace {

// Address and port are copied without conversion, so SocketAddress must hold both in network byte
// order; ReceiveDatagram fills it the same way.
sockaddr_in ToSockaddrInUdpSocket(const SocketAddress& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address.address;
    sa.sin_port = address.port;
    return sa;
}

// Must run directly after the failed call, before anything else can overwrite errno.
int LastError() { return WinsockErrorFromErrno(errno); }

} // namespace

UniqueFd CreateUdpSocket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

int ConnectDatagram(int socket, const SocketAddress& to) {
    sockaddr_in sa = ToSockaddrInUdpSocket(to);
    return ::connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : LastError();
}

int BindDatagram(int socket, const SocketAddress& at) {
    sockaddr_in sa = ToSockaddrInUdpSocket(at);
    return ::bind(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : LastError();
}

int WaitReadable(int socket, uint32_t timeoutMs, int* error) {
    pollfd p{socket, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, int(timeoutMs));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        if (error) *error = LastError();
        return -1;
    }
    // An error condition on the socket also counts as 1, and the following receive then reports
    // it.
    return rc == 0 ? 0 : 1;
}

long SendDatagram(int socket, const void* data, size_t count, int* error) {
    long n = ::send(socket, data, count, MSG_NOSIGNAL);
    if (n < 0 && error) *error = LastError();
    return n;
}

long SendDatagramTo(int socket, const void* data, size_t count, const SocketAddress& to, int* error) {
    sockaddr_in sa = ToSockaddrInUdpSocket(to);
    long n = ::sendto(socket, data, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n < 0 && error) *error = LastError();
    return n;
}

long ReceiveDatagram(int socket, void* data, size_t count, SocketAddress* from, int* error) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    // A datagram longer than `count` is cut and its rest lost. A result of 0 is an empty datagram,
    // not a closed peer.
    long n = ::recvfrom(socket, data, count, 0, reinterpret_cast<sockaddr*>(&sa), &length);
    if (n < 0) {
        if (error) *error = LastError();
        return n;
    }
    if (from) {
        from->address = sa.sin_addr.s_addr;
        from->port = sa.sin_port;
    }
    return n;
}

} // namespace qm
