#include "testsupport/LoopbackBlock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qmtest {
namespace {

// 127.64.0.0 to 127.127.255.0: clear of 127.0.0.0/16, where the machine's
// own services listen.
constexpr unsigned kBlocks = 0x4000;
constexpr unsigned kFirstBlock = 0x4000;

// A name in the abstract socket namespace is bound by one socket at a time
// and released with the last descriptor of that socket: a claim that
// nothing has to clean up after a crash.
bool Claim(unsigned block) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length =
        std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "quillmere-test-loopback-%u", block);
    const socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0) return true; // kept open on purpose
    close(fd);
    return false;
}

} // namespace

std::string ClaimLoopbackBlock(unsigned firstTry) {
    for (unsigned i = 0; i < kBlocks; ++i) {
        const unsigned block = kFirstBlock + (firstTry + i) % kBlocks;
        if (Claim(block)) return "127." + std::to_string(block >> 8) + "." + std::to_string(block & 0xFF) + ".";
    }
    std::fprintf(stderr, "No block of loopback addresses is free for this test process\n");
    std::abort();
}

const std::string& OwnLoopbackBlock() {
    // Starting from the process id keeps the first try free in the common
    // case; the claim, not the id, is what makes the block this process's.
    static const std::string block = ClaimLoopbackBlock(unsigned(::getpid()));
    return block;
}

std::string OwnLoopbackAddress(int n) { return OwnLoopbackBlock() + std::to_string(n); }

} // namespace qmtest
