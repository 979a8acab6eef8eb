#pragma once
// Ports for test servers that are started after the port is chosen (slapd,
// the engine's listeners). A port that was free when chosen by bind(0) is in
// the kernel's ephemeral range: until the server binds it, another test may
// get the same number from its own bind(0), or the kernel may give it to an
// outgoing connection, and the server then cannot listen - while a client of
// the test reaches whatever holds the port. These ports come from below the
// ephemeral range instead, which the kernel never hands out, in turn across
// all test processes (a counter in a shared file, under a lock), so no two
// tests get the same port until the whole range has gone round.
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace qmtest {

// The first port of the kernel's ephemeral range (32768 when unreadable).
inline int EphemeralPortsStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 2048 ? low : 32768;
}

// Whether nothing is bound to 127.0.0.1:port at this moment.
inline bool LoopbackPortFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// A free loopback port below the ephemeral range that no other test process
// was given lately; one from bind(0) when the shared counter cannot be used.
inline uint16_t ReservedLoopbackPort() {
    const int high = EphemeralPortsStart();
    const int low = high > 16384 + 1024 ? high - 16384 : 1024;
    const int count = high - low;
    const int fd = ::open("/tmp/quillmere-test-ports", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return UnusedLoopbackPort();
    ::fchmod(fd, 0666); // tests of other accounts share the counter
    uint16_t port = 0;
    if (::flock(fd, LOCK_EX) == 0) {
        char text[16] = {};
        const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
        unsigned next = n > 0 ? unsigned(std::strtoul(text, nullptr, 10)) : unsigned(::getpid());
        for (int tried = 0; tried < count && port == 0; ++tried) {
            const int candidate = low + int(next++ % unsigned(count));
            if (LoopbackPortFree(candidate)) port = uint16_t(candidate);
        }
        const int length = std::snprintf(text, sizeof text, "%u", next % unsigned(count));
        const bool saved = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, text, size_t(length), 0) == length;
        (void)saved; // unsaved, the next caller starts from its own process id
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return port != 0 ? port : UnusedLoopbackPort();
}

} // namespace qmtest
