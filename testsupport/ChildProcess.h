#pragma once
// A peer program started by a test: runs with its standard error on a pipe,
// so the test can wait for the line that says it is ready, and is stopped
// (SIGTERM, then waited for) with the object.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace qmtest {

// For a forked child about to exec a peer: the test process's other
// descriptors stay behind. The Firebird client opens its sockets without
// close-on-exec, and a peer daemon holding a copy of a test's database
// connection keeps it open past the test.
inline void KeepInheritedDescriptorsBehind() {
    ::syscall(SYS_close_range, 3U, ~0U, unsigned(CLOSE_RANGE_CLOEXEC));
}

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program (searched in PATH) with its standard error and
    // output on the pipe; false when it could not be started.
    bool Start(const std::vector<std::string>& argv) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = ::fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            KeepInheritedDescriptorsBehind();
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
        return true;
    }

    // Reads the program's output until a line holds `text`; false when the
    // program ends first or nothing comes within the limit.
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
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) return false;
            char buffer[4096];
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            output_.append(buffer, size_t(n));
        }
    }
    const std::string& Output() const { return output_; }
    int Count(const std::string& text) const {
        int n = 0;
        for (size_t at = output_.find(text); at != std::string::npos; at = output_.find(text, at + text.size())) ++n;
        return n;
    }

    void Stop() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string output_;
};

} // namespace qmtest
