/*
 * Translates the system's error codes into Winsock numbers, so that callers can compare against
 * one set of constants. Both functions are plain switches without shared state: one takes an errno
 * value, the other a getaddrinfo result together with the errno that belongs to it. The second
 * hands over to the first when the resolver reports a system error. They differ on unlisted input:
 * the errno mapping passes it through, the resolver mapping turns it into WSANO_RECOVERY.
 */
#include "platform/WinsockErrors.h"

#include <netdb.h>
#include <cerrno>

namespace qm {

int WinsockErrorFromErrno(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return WSAEINTR;
        case EBADF:
            return WSAEBADF;
        // Some numbers stand for two errno values, so the mapping cannot be reversed: EACCES and
        // EPERM both give 10013.
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        // A separate case for EWOULDBLOCK would be a duplicate label on Linux and would not
        // compile.
        case EAGAIN:
            return WSAEWOULDBLOCK; // EWOULDBLOCK is EAGAIN on Linux
        // WSAEINPROGRESS is not returned here, so code that waits for a connect to complete has to
        // test for 10035, not 10036.
        case EINPROGRESS:
            return WSAEWOULDBLOCK;
        case EALREADY:
            return WSAEALREADY;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP; // ENOTSUP is the same value
        case EPFNOSUPPORT:
            return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
        case EPIPE:
            return WSAECONNABORTED;
        case ECONNRESET:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETOOMANYREFS:
            return WSAETOOMANYREFS;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case ELOOP:
            return WSAELOOP;
        case ENAMETOOLONG:
            return WSAENAMETOOLONG;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        default:
            return err;
    }
}

int WinsockErrorFromAddrInfo(int eai, int err) {
    switch (eai) {
        case 0:
            return 0;
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
#ifdef EAI_NODATA
        // Not every netdb.h defines this code or EAI_ADDRFAMILY, hence the preprocessor checks
        // around both.
        case EAI_NODATA:
            return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY:
            return WSANO_DATA;
#endif
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_FAIL:
            return WSANO_RECOVERY;
        case EAI_MEMORY:
            return WSAENOBUFS;
        case EAI_FAMILY:
            return WSAEAFNOSUPPORT;
        case EAI_SOCKTYPE:
            return WSAESOCKTNOSUPPORT;
        case EAI_SERVICE:
            return WSAEINVAL;
        case EAI_BADFLAGS:
            return WSAEINVAL;
        // The only case that uses err. It must be the errno read right after getaddrinfo, before
        // another call changes it; with ECONNREFUSED the result is 10061.
        case EAI_SYSTEM:
            return WinsockErrorFromErrno(err);
        // EAI codes have a numbering of their own, so an unlisted one handed back as it is could
        // be mistaken for an errno value.
        default:
            return WSANO_RECOVERY;
    }
}

} // namespace qm
