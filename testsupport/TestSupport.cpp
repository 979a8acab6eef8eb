#include "testsupport/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qmtest {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

fs::path TempDir::WriteFile(const std::string& name, const std::string& content) const {
    fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}

std::string FirebirdTestDir() {
    const char* dir = std::getenv("QM_TEST_DB_DIR");
    return dir ? dir : "";
}

std::string NewTestDatabasePath(const std::string& stem) {
    static std::atomic<int> counter{0};
    std::ostringstream name;
    name << FirebirdTestDir() << "/" << stem << "-" << getpid() << "-" << counter++ << ".fdb";
    return name.str();
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {
// A TCP socket bound to 127.0.0.1 at a port the system picks (in `port`).
int BindLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}
} // namespace

namespace {
// A port from bind(0), released at once: for when the shared counter below
// cannot be used.
uint16_t EphemeralLoopbackPort() {
    int port = 0;
    const int fd = BindLoopback(port);
    if (fd >= 0) ::close(fd);
    return uint16_t(port);
}

// The first port of the kernel's ephemeral range (32768 when unreadable).
int EphemeralPortsStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low && low > 2048 ? low : 32768;
}

// Whether nothing is bound to 127.0.0.1:port at this moment.
bool LoopbackPortFree(int port) {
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
} // namespace

// A port that was free when chosen by bind(0) lies in the kernel's
// ephemeral range: until the test's server binds it, another test may get
// the same number from its own bind(0), or the kernel may give it to an
// outgoing connection (or take it back while a re-initialised server has it
// closed). The server then cannot listen, and a client of the test reaches
// whatever holds the port. These ports come from below the ephemeral range,
// which the kernel never hands out, in turn across all test processes (a
// counter in a shared file, under a lock), so no two tests get the same port
// until the whole range has gone round.
uint16_t UnusedLoopbackPort() {
    const int high = EphemeralPortsStart();
    const int low = high > 16384 + 1024 ? high - 16384 : 1024;
    const int count = high - low;
    const int fd = ::open("/tmp/quillmere-test-ports", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return EphemeralLoopbackPort();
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
    return port != 0 ? port : EphemeralLoopbackPort();
}

int ListenOnLoopback(int backlog, int& port) {
    const int fd = BindLoopback(port);
    if (fd >= 0 && ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int RunShell(const std::string& command, std::string* output) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    const int status = ::pclose(pipe);
    if (output) *output = std::move(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ShellOutput(const std::string& command) {
    std::string output;
    RunShell(command, &output);
    return output;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace qmtest

// The Firebird client library keeps process-wide caches (character-set
// converters, its big-number context) that it never frees: not our leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfbclient.so\n"; }
