#include "testsupport/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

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

uint16_t UnusedLoopbackPort() {
    int port = 0;
    const int fd = BindLoopback(port);
    if (fd >= 0) ::close(fd);
    return uint16_t(port);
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

} // namespace qmtest

// The Firebird client library keeps process-wide caches (character-set
// converters, its big-number context) that it never frees: not our leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfbclient.so\n"; }
