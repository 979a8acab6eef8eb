#pragma once
// A peer program started by a test: runs with its standard error on a pipe,
// so the test can wait for the line that says it is ready, and is stopped
// (SIGTERM, then SIGKILL should it not end soon) with the object. A peer
// that listens proves that its port is its own (WaitForListener) before a
// test sends it anything.
#include "testsupport/PortHolders.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace qmtest {

// For a forked child about to exec a peer: the test process's other
// descriptors stay behind. The Firebird client opens its sockets without
// close-on-exec, and a peer daemon holding a copy of a test's database
// connection keeps it open past the test.
inline void KeepInheritedDescriptorsBehind() { ::syscall(SYS_close_range, 3U, ~0U, unsigned(CLOSE_RANGE_CLOEXEC)); }

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program (searched in PATH) with its standard error and
    // output on the pipe. Returns once the program runs: until its exec the
    // forked copy of this process still holds this process's sockets, and
    // a look at who holds a port would count them as the program's. False
    // when it could not be started, with the reason in Output().
    bool Start(const std::vector<std::string>& argv) {
        // Made before the fork: the copy of a process with threads may only
        // make calls that take no lock (no allocation) before its exec.
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int output[2], execFailed[2];
        if (::pipe2(output, O_CLOEXEC) != 0) return false;
        if (::pipe2(execFailed, O_CLOEXEC) != 0) {
            ::close(output[0]);
            ::close(output[1]);
            return false;
        }
        pid_ = ::fork();
        const int forkError = errno;
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(output[1], 1);
            ::dup2(output[1], 2);
            KeepInheritedDescriptorsBehind();
            ::execvp(args[0], args.data());
            // The exec closes execFailed[1] unwritten; only a failure writes.
            const int error = errno;
            [[maybe_unused]] const ssize_t written = ::write(execFailed[1], &error, sizeof error);
            ::_exit(127);
        }
        ::close(output[1]);
        ::close(execFailed[1]);
        out_ = output[0];
        int error = forkError;
        ssize_t n = -1;
        if (pid_ > 0) {
            do n = ::read(execFailed[0], &error, sizeof error);
            while (n < 0 && errno == EINTR);
        }
        ::close(execFailed[0]);
        if (n == 0) return true;
        output_ +=
            "[test] could not start " + (argv.empty() ? std::string() : argv[0]) + ": " + std::strerror(error) + "\n";
        Stop();
        return false;
    }

    // Reads the program's output until a line holds `text`; false when the
    // program ends first or nothing comes within the limit, and then the
    // output ends with a line that says which.
    bool WaitForOutput(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(180)) {
        return WaitForOutputCount(text, 1, limit);
    }
    // The same for the `count`-th occurrence of the text.
    bool WaitForOutputCount(const std::string& text, int count,
                            std::chrono::seconds limit = std::chrono::seconds(180)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (Count(text) >= count) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int read = left.count() > 0 ? ReadFor(int(left.count())) : 0;
            if (read > 0) continue;
            output_ += "\n[test] " +
                       (read < 0 ? std::string("the program's output ended")
                                 : "nothing more came within " + std::to_string(limit.count()) + " s") +
                       " while waiting for \"" + text + "\"\n";
            return false;
        }
    }
    // Waits until the program (or a process it started) holds a listener
    // for address:port (a socket's path for Transport::Unix). False at once
    // when another program holds it, and when the program ends first or the
    // limit passes; then the output ends with a line that says which.
    bool WaitForListener(const std::string& address, int port, Transport transport = Transport::Tcp,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::string problem;
        const bool held = WaitUntilHeldBy(
            pid_, transport, address, port, limit,
            [this] {
                siginfo_t info{};
                return pid_ > 0 && ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == 0;
            },
            [this] {
                // A program that closed its output is waited for all the same.
                if (ReadFor(10) < 0) ::poll(nullptr, 0, 10);
            },
            &problem);
        if (!held) output_ += "\n[test] " + problem + "\n";
        return held;
    }
    // What the program wrote, with a line from each wait that gave up.
    const std::string& Output() const { return output_; }
    // How often the program wrote `text` (the waits' lines not counted).
    int Count(const std::string& text) const {
        int n = 0;
        for (size_t at = written_.find(text); at != std::string::npos; at = written_.find(text, at + text.size())) ++n;
        return n;
    }

    // SIGTERM to the program's process group; SIGKILL when the program has
    // not ended within a few seconds, so that a stop never hangs a test.
    void Stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            if (!EndsWithin(pid_, std::chrono::seconds(10))) ::kill(-pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
    // Whether the child `pid` ends within the limit (it is not reaped).
    static bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
        const int ended = int(::syscall(SYS_pidfd_open, pid, 0));
        if (ended < 0) return true; // gone already
        pollfd p{ended, POLLIN, 0};
        const bool within = ::poll(&p, 1, int(std::chrono::milliseconds(limit).count())) > 0;
        ::close(ended);
        return within;
    }
    // Appends what the program writes within `ms` milliseconds: >0 read,
    // 0 nothing came, <0 its output ended.
    int ReadFor(int ms) {
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms);
        if (ready <= 0) return ready == 0 ? 0 : -1;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return -1;
        output_.append(buffer, size_t(n));
        written_.append(buffer, size_t(n));
        return 1;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
    // Only what the program wrote: a later wait must not find its text in
    // the line of one that gave up.
    std::string written_;
};

} // namespace qmtest
