/*
 * Turns a Winsock or errno number into log text in two steps: the number is mapped to the errno
 * value the platform knows, then the C library supplies the message for that value. The number
 * printed behind the message stays the one the caller passed, so the log keeps the code that was
 * reported. Neither function keeps any state.
 */
#include "platform/SystemError.h"

#include "platform/WinsockErrors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qm {

int ErrnoFromWinsockError(int code) {
    switch (code) {
        case WSAEINTR:
            return EINTR;
        case WSAEBADF:
            return EBADF;
        case WSAEACCES:
            return EACCES;
        case WSAEFAULT:
            return EFAULT;
        case WSAEINVAL:
            return EINVAL;
        case WSAEMFILE:
            return EMFILE;
        case WSAEWOULDBLOCK:
            return EWOULDBLOCK;
        case WSAEINPROGRESS:
            return EINPROGRESS;
        case WSAEALREADY:
            return EALREADY;
        case WSAENOTSOCK:
            return ENOTSOCK;
        case WSAEDESTADDRREQ:
            return EDESTADDRREQ;
        case WSAEMSGSIZE:
            return EMSGSIZE;
        case WSAEPROTOTYPE:
            return EPROTOTYPE;
        case WSAENOPROTOOPT:
            return ENOPROTOOPT;
        case WSAEPROTONOSUPPORT:
            return EPROTONOSUPPORT;
        case WSAESOCKTNOSUPPORT:
            return ESOCKTNOSUPPORT;
        case WSAEOPNOTSUPP:
            return EOPNOTSUPP;
        case WSAEPFNOSUPPORT:
            return EPFNOSUPPORT;
        case WSAEAFNOSUPPORT:
            return EAFNOSUPPORT;
        case WSAEADDRINUSE:
            return EADDRINUSE;
        case WSAEADDRNOTAVAIL:
            return EADDRNOTAVAIL;
        case WSAENETDOWN:
            return ENETDOWN;
        case WSAENETUNREACH:
            return ENETUNREACH;
        case WSAENETRESET:
            return ENETRESET;
        case WSAECONNABORTED:
            return ECONNABORTED;
        case WSAECONNRESET:
            return ECONNRESET;
        case WSAENOBUFS:
            return ENOBUFS;
        case WSAEISCONN:
            return EISCONN;
        case WSAENOTCONN:
            return ENOTCONN;
        case WSAESHUTDOWN:
            return ESHUTDOWN;
        case WSAETOOMANYREFS:
            return ETOOMANYREFS;
        case WSAETIMEDOUT:
            return ETIMEDOUT;
        case WSAECONNREFUSED:
            return ECONNREFUSED;
        case WSAELOOP:
            return ELOOP;
        case WSAENAMETOOLONG:
            return ENAMETOOLONG;
        case WSAEHOSTDOWN:
            return EHOSTDOWN;
        case WSAEHOSTUNREACH:
            return EHOSTUNREACH;
        // Plain errno values arrive here and pass through, so callers need not say which kind of
        // code they hold. A Winsock number without a case passes too: 10093, for example, finds no
        // system message, and FormatSystemError then returns an empty string.
        default:
            return code;
    }
}

// Code 10060 maps to ETIMEDOUT, whose text is "Connection timed out", so the result is "Connection
// timed out (10060)".
std::string FormatSystemError(int code) {
    const int err = ErrnoFromWinsockError(code);
    char buffer[256];
    // The GNU strerror_r gives a text for every number; "Unknown error"
    // means the system has none.
    const char* text = strerror_r(err, buffer, sizeof buffer);
    // The GNU call may return a fixed string and leave `buffer` unfilled, so only `text` may be
    // read. Just the 13-character prefix is compared because the number follows it.
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0) return {};
    char out[320];
    std::snprintf(out, sizeof out, "%s (%d)", text, code);
    return out;
}

} // namespace qm
