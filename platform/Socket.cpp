/*
 * Wraps the socket calls so that each failure comes back as a Winsock number translated from
 * errno. Calls that may be interrupted are repeated on EINTR, so callers do not see it. Apart from
 * the connect hook and its lock nothing is shared, and the functions work on the descriptor they
 * are given. A non-blocking connect begins in StartConnect and its outcome is read with
 * PendingSocketError.
 */
#include "platform/Socket.h"

#include "platform/Waitable.h"
#include "platform/WinsockErrors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <cerrno>
#include <mutex>
#include <utility>

namespace qm {

namespace {
// Nothing is swapped here, as SocketAddress already holds network order.
sockaddr_in ToSockaddr(const SocketAddress& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = a.port;
    sa.sin_addr.s_addr = a.address;
    return sa;
}

SocketAddress FromSockaddr(const sockaddr_in& sa) { return SocketAddress{sa.sin_addr.s_addr, sa.sin_port}; }
} // namespace

int LastSocketError() { return WinsockErrorFromErrno(errno); }

// Setting the flags in the call itself leaves no moment in which another thread's fork and exec
// could inherit the descriptor.
UniqueFd CreateTcpSocket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)); }

void ShutdownSend(int socket) {
    if (socket != kNoSocket) ::shutdown(socket, SHUT_WR);
}

void SetNoDelay(int socket) {
    int on = 1;
    if (socket != kNoSocket) ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

namespace {
std::mutex connectHookLock;
ConnectHook connectHook;
} // namespace

void SetConnectHookForTesting(ConnectHook hook) {
    std::lock_guard<std::mutex> lock(connectHookLock);
    connectHook = std::move(hook);
}

int StartConnect(int socket, const SocketAddress& to) {
    {
        // The hook runs under this lock, so it must not call SetConnectHookForTesting or
        // StartConnect itself: the mutex is not recursive.
        std::lock_guard<std::mutex> lock(connectHookLock);
        if (connectHook) {
            if (int refused = connectHook(to)) return refused;
        }
    }
    sockaddr_in sa = ToSockaddr(to);
    int rc;
    do {
        rc = ::connect(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } while (rc < 0 && errno == EINTR);
    return rc == 0 ? 0 : LastSocketError();
}

int PendingSocketError(int socket) {
    int err = 0;
    socklen_t len = sizeof err;
    // Reading SO_ERROR also clears it, so the caller has to keep the result; a second call would
    // not report the same error again.
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return LastSocketError();
    return WinsockErrorFromErrno(err);
}

int BindSocket(int socket, const SocketAddress& at) {
    int one = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = ToSockaddr(at);
    return ::bind(socket, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : LastSocketError();
}

int ListenSocket(int socket, int backlog) { return ::listen(socket, backlog) == 0 ? 0 : LastSocketError(); }

UniqueFd AcceptSocket(int listener, SocketAddress* peer, int* error) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int s;
    do {
        // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so it is
        // asked for here.
        s = ::accept4(listener, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) {
        if (error) *error = LastSocketError();
        return UniqueFd();
    }
    if (peer) *peer = FromSockaddr(sa);
    return UniqueFd(s);
}

// May take fewer bytes than count; the caller goes on from the returned number, as
// SocketCompletionPort::Progress does.
long SendBytes(int socket, const void* data, size_t count, int* error) {
    ssize_t n;
    do {
        n = ::send(socket, data, count, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && error) *error = LastSocketError();
    return long(n);
}

long ReceiveBytes(int socket, void* data, size_t count, int* error) {
    ssize_t n;
    do {
        n = ::recv(socket, data, count, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && error) *error = LastSocketError();
    return long(n);
}

bool LocalAddressOf(int socket, SocketAddress& out) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return false;
    out = FromSockaddr(sa);
    return true;
}

bool PeerAddressOf(int socket, SocketAddress& out) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return false;
    out = FromSockaddr(sa);
    return true;
}

bool ParseDottedAddress(const std::string& text, uint32_t& out) {
    in_addr a{};
    // inet_pton takes only the strict dotted-quad form (no "127.1", no hex).
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    // Reached only for valid text, so out keeps its old value on failure.
    out = a.s_addr;
    return true;
}

std::string DottedAddress(uint32_t networkOrder) {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = networkOrder;
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

// On a little-endian machine port 25 (0x0019) becomes 0x1900; on a big-endian one it stays.
uint16_t HostToNetworkPort(uint16_t port) { return htons(port); }
uint16_t NetworkToHostPort(uint16_t port) { return ntohs(port); }

short PollSocketNow(int socket, short interest) {
    if (socket == kNoSocket) return 0;
    pollfd p{socket, interest, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return 0;
    // poll reports errors and hang-ups even when interest does not name them. The mask passes
    // those on and drops bits that have no kWait name.
    return short(p.revents & (kWaitReadable | kWaitWritable | kWaitError | kWaitHangup | kWaitPeerClosed));
}

} // namespace qm
