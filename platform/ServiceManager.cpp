/*
 * Deals with the service manager through environment variables, a datagram socket and child
 * processes. The two notification functions read NOTIFY_SOCKET anew on each call, so they share no
 * state and need no set-up. RunSystemctl blocks until its child ends and returns the exit code,
 * while SpawnDetached returns once the program is started.
 */
#include "platform/ServiceManager.h"

#include "platform/UniqueFd.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qm {

bool StartedByServiceManager() {
    const char* path = std::getenv("NOTIFY_SOCKET");
    return path && *path;
}

bool NotifyServiceManager(const std::string& state) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    // A path that would fill sun_path is refused, so at least one zero byte follows the copied
    // ones.
    if (length >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path, length);
    // "@name" is an abstract socket: its first byte is NUL on the wire.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    qm::UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // An abstract name ends by length and not by a NUL, so only its own bytes count: "@name" gives
    // the offset of sun_path plus 5.
    socklen_t size = socklen_t(offsetof(sockaddr_un, sun_path) + length);
    ssize_t sent =
        sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), size);
    return sent == ssize_t(state.size());
}

int RunSystemctl(const std::vector<std::string>& arguments) {
    const char* program = std::getenv("QM_SYSTEMCTL");
    std::string file = program && *program ? program : "systemctl";
    std::vector<char*> argv;
    argv.push_back(file.data());
    // argv needs writable strings and points into these copies, so the vector must not change
    // until the spawn is done.
    std::vector<std::string> copies(arguments);
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, file.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait; it starts again, or the child would stay unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child killed by a signal has no exit code and gives -1 too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SystemdRuns() {
    struct stat info {};
    return lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode);
}

bool PathOwner(const std::string& path, std::string& userName, unsigned& userId) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return false;
    userId = info.st_uid;
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // Without a user entry, or with one too large for the buffer, the name becomes the number: id
    // 1234 gives "1234".
    if (getpwuid_r(info.st_uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        userName = found->pw_name;
    else
        userName = std::to_string(info.st_uid);
    return true;
}

void SleepMilliseconds(unsigned milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

} // namespace qm

namespace qm {

bool SpawnDetached(const std::string& program) {
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) return false;
    // A new session has no controlling terminal, so Ctrl+C or a hang-up at the caller's terminal
    // does not reach the program.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string copy = program;
    char* argv[] = {copy.data(), nullptr};
    pid_t pid = 0;
    int result = posix_spawn(&pid, copy.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return result == 0;
}

} // namespace qm
