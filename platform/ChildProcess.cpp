/*
 * Starts a program by fork and exec, watches it through a pidfd and collects its exit status, and
 * can also hold a process it did not start. Start prepares every string and descriptor before the
 * fork, then reads a close-on-exec pipe that tells it whether exec succeeded. After that, Wait,
 * Finish and Terminate all end in Collect, which kills the rest of the group, reaps the child and
 * stores result_. Until then the pid stays reserved by the unreaped child, so signals to the group
 * reach the right processes. Once result_ is set, these methods return it and no longer touch the
 * pid.
 */
#include "platform/ChildProcess.h"

#include "platform/Wait.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Signal 0 delivers nothing and only tells whether the process can still be signalled; CommandLine
// relies on that.
bool PidfdSignal(int pidfd, int signalNumber) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signalNumber, nullptr, 0) == 0;
}

// Poll for readability with a time-out that survives EINTR.
bool PollReadable(int fd, uint32_t timeoutMs) {
    // The deadline is fixed once, so a poll restarted after a signal waits only for the time left.
    // With kInfinite it is computed but not used.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int wait = -1;
        if (timeoutMs != kInfinite) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, wait);
        // A hang-up counts as ready too, which is how ReadOutput gets to see the end of the
        // stream.
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Taken from the steady clock, so setting the system time cannot stretch or shorten a wall-time
// limit.
uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The regular-file test is needed because a folder with search permission also passes
// access(X_OK).
bool IsExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The pointers lead into the given strings, which must stay alive and unchanged until exec. The
// closing null is the end mark execve expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

void SetError(std::string* error, const std::string& what, int code) {
    if (error) *error = what + ": " + std::strerror(code);
}

// What the child reports back through the exec pipe when it fails.
struct ChildFailure {
    int step;
    int code;
};
// Indexed by the number RunChild passes to fail, so the order here and the numbers there must
// change together.
const char* const kSteps[] = {"set process group", "change to working folder", "set limit", "redirect output",
                              "run program"};

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void RunChild(int reportFd, int inFd, int outFd, int errFd, const char* workingDir, const rlimit* cpu,
                           const rlimit* memory, const char* program, char* const* argv, char* const* envp) {
    // errno is saved before write can change it. The record is far smaller than PIPE_BUF, so it
    // arrives whole or not at all. _exit skips the exit handlers and stdio buffers copied from the
    // parent.
    auto fail = [reportFd](int step) {
        const ChildFailure failure{step, errno};
        [[maybe_unused]] ssize_t n = ::write(reportFd, &failure, sizeof failure);
        ::_exit(127);
    };
    // A blocked or ignored signal in the parent (signalfd, SIGPIPE) would
    // otherwise survive exec and make the child deaf to SIGTERM.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // SIGKILL and SIGSTOP refuse a new action; that failure is harmless, so results are not looked
    // at.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);

    if (::setpgid(0, 0) != 0) fail(0);
    // Comes before exec, so a relative program path containing a '/' is resolved from the new
    // folder, whereas outputPath was opened from the parent's.
    if (workingDir && ::chdir(workingDir) != 0) fail(1);
    if (cpu && ::setrlimit(RLIMIT_CPU, cpu) != 0) fail(2);
    if (memory && ::setrlimit(RLIMIT_AS, memory) != 0) fail(2);
    // Must come before the close-on-exec marking below, which covers descriptor 3 and up: 0, 1 and
    // 2 are what the program keeps.
    if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) fail(3);
    // Descriptors the parent forgot to mark close-on-exec stay with it.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::execve(program, argv, envp);
    // Reached only when execve failed. The report pipe was marked close-on-exec rather than
    // closed, so it can still carry this message.
    fail(4);
    ::_exit(127);
}

UniqueFd OpenForChild(const std::string& path, int flags) {
    return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

} // namespace

// A name with a slash is not checked here; if it cannot be run, exec fails and Start reports that.
// The built-in folder list applies only when PATH is unset, not when it is empty.
std::string FindProgram(const std::string& name) {
    if (name.empty()) return {};
    if (name.find('/') != std::string::npos) return name;
    const char* path = ::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue; // an empty entry would mean the current folder
        const std::string candidate = folder + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

ChildProcess::~ChildProcess() { Reset(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      output_(std::move(other.output_)),
      result_(other.result_),
      wallTimeMs_(other.wallTimeMs_),
      startedMs_(other.startedMs_) {
    // The source must stop looking like a running child, or its destructor would end the process
    // that now belongs to this object.
    other.pid_ = -1;
    other.result_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Ends the child held so far before its pid is overwritten; this can block, see Reset.
        Reset();
        pid_ = other.pid_;
        pidfd_ = std::move(other.pidfd_);
        output_ = std::move(other.output_);
        result_ = other.result_;
        wallTimeMs_ = other.wallTimeMs_;
        startedMs_ = other.startedMs_;
        other.pid_ = -1;
        other.result_.reset();
    }
    return *this;
}

// Terminate runs with its default grace of 5000 ms, so destroying, reassigning or restarting an
// object with a live child can wait that long or longer.
void ChildProcess::Reset() noexcept {
    if (Running()) Terminate();
    pid_ = -1;
    pidfd_.reset();
    output_.reset();
    result_.reset();
}

bool ChildProcess::Start(const ChildOptions& options, std::string* error) {
    Reset();
    if (options.argv.empty() || options.argv[0].empty()) {
        if (error) *error = "no program given";
        return false;
    }
    // Everything the child needs is prepared here: after fork only
    // async-signal-safe calls may run.
    std::string program = FindProgram(options.argv[0]);
    if (program.empty()) {
        SetError(error, "program \"" + options.argv[0] + "\" not found", ENOENT);
        return false;
    }
    // Copied because execve takes pointers to non-const characters, while the options are const.
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env;
    if (options.environment) {
        env = *options.environment;
    } else {
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
    }
    std::vector<char*> argv = CStrings(args);
    std::vector<char*> envp = CStrings(env);

    UniqueFd in = OpenForChild("/dev/null", O_RDONLY);
    UniqueFd out;
    UniqueFd readEnd;
    switch (options.output) {
        case ChildOutput::Inherit:
            // Numbers from 3 up keep the copy clear of the standard descriptors that the child's
            // dup2 calls overwrite.
            out.reset(::fcntl(1, F_DUPFD_CLOEXEC, 3));
            break;
        case ChildOutput::Discard:
            out = OpenForChild("/dev/null", O_WRONLY);
            break;
        case ChildOutput::File:
            out = OpenForChild(options.outputPath, O_WRONLY | O_CREAT | (options.appendOutput ? O_APPEND : O_TRUNC));
            break;
        case ChildOutput::Pipe: {
            int fds[2];
            // On failure `out` stays empty, and the check after the switch reports the errno.
            if (::pipe2(fds, O_CLOEXEC) == 0) {
                readEnd.reset(fds[0]);
                out.reset(fds[1]);
            }
            break;
        }
    }
    if (!in || !out) {
        SetError(
            error,
            options.output == ChildOutput::File ? "cannot open \"" + options.outputPath + "\"" : "cannot open output",
            errno);
        return false;
    }
    UniqueFd err;
    if (options.errorsToOutput) {
        err.reset(::fcntl(out.get(), F_DUPFD_CLOEXEC, 3));
    } else {
        err = OpenForChild("/dev/null", O_WRONLY);
    }
    int report[2];
    if (!err || ::pipe2(report, O_CLOEXEC) != 0) {
        SetError(error, "cannot create pipe", errno);
        return false;
    }
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);

    // Soft and hard limit are equal, so an unprivileged child cannot raise its own. A limit of 0
    // is passed to the child as null and not set at all.
    rlimit cpu{options.cpuSeconds, options.cpuSeconds};
    rlimit memory{options.memoryBytes, options.memoryBytes};
    const char* dir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();

    const pid_t pid = ::fork();
    if (pid < 0) {
        SetError(error, "cannot start \"" + program + "\"", errno);
        return false;
    }
    if (pid == 0) {
        RunChild(reportWrite.get(), in.get(), out.get(), err.get(), dir, options.cpuSeconds ? &cpu : nullptr,
                 options.memoryBytes ? &memory : nullptr, program.c_str(), argv.data(), envp.data());
    }
    // Also set here, so the group exists before we might signal it; EACCES
    // once the child has exec'd means it had already done so itself.
    ::setpgid(pid, pid);
    // Without this the parent would hold a write end itself, and the read below would never see
    // the end of the pipe after a successful exec.
    reportWrite.reset();
    pid_ = pid;
    pidfd_.reset(PidfdOpen(pid)); // the child is not collected yet, so the pid is still ours
    startedMs_ = NowMs();
    wallTimeMs_ = options.wallTimeMs;

    // Blocks until the child execs or fails. A successful exec closes the pipe and gives 0 bytes;
    // a full record means a step failed.
    ChildFailure failure{};
    ssize_t n;
    do {
        n = ::read(reportRead.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) {
        int status;
        // The failed child is reaped here, so it leaves no zombie, and clearing pid_ makes the
        // object count as not started.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        pidfd_.reset();
        SetError(error, std::string("cannot ") + kSteps[failure.step] + " for \"" + program + "\"", failure.code);
        return false;
    }
    if (!pidfd_) {
        const int code = errno;
        Terminate(0);
        pid_ = -1;
        result_.reset();
        SetError(error, "cannot watch \"" + program + "\"", code);
        return false;
    }
    // Handed over only on success, so a failed start leaves no output pipe behind.
    output_ = std::move(readEnd);
    return true;
}

// The time-out covers the whole call, not each read. On false, what was read so far is already in
// *out and a later call can go on from there.
bool ChildProcess::ReadOutput(std::string* out, size_t maxBytes, uint32_t timeoutMs) {
    if (!output_) return true;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t taken = 0;
    char buffer[8192];
    for (;;) {
        uint32_t left = kInfinite;
        if (timeoutMs != kInfinite) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            left = ms > 0 ? static_cast<uint32_t>(ms) : 0;
        }
        if (!PollReadable(output_.get(), left)) return false;
        const ssize_t n = ::read(output_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error other than EINTR is treated like the end of the stream.
        if (n <= 0) {
            output_.reset();
            return true;
        }
        // `taken` never passes maxBytes, so the subtraction cannot wrap. With maxBytes 10000 and
        // two full reads of 8192, the first keeps 8192, the second 1808, and later ones 0 while
        // still draining the pipe.
        const size_t keep = std::min(static_cast<size_t>(n), maxBytes - taken);
        out->append(buffer, keep);
        taken += keep;
    }
}

// A pidfd turns readable when its process ends, and polling it does not reap the child.
bool ChildProcess::Ended(uint32_t timeoutMs) const { return PollReadable(pidfd_.get(), timeoutMs); }

// The child has ended but is not collected yet, so its pid (and with it the
// group id) cannot have been reused: the group may still be signalled.
ChildExit ChildProcess::Collect() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ChildExit exit;
    // A child killed by SIGKILL gives exited false, code -1 and signal 9.
    if (WIFEXITED(status)) {
        exit.exited = true;
        exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        exit.signal = WTERMSIG(status);
    }
    result_ = exit;
    return exit;
}

std::optional<ChildExit> ChildProcess::Wait(uint32_t timeoutMs) {
    if (pid_ <= 0) return std::nullopt;
    // Checked before anything that uses the pid, which may belong to another process once the
    // child is collected.
    if (result_) return result_;
    if (!Ended(timeoutMs)) return std::nullopt;
    return Collect();
}

ChildExit ChildProcess::Finish() {
    if (pid_ <= 0) return {};
    if (result_) return *result_;
    uint32_t left = kInfinite;
    if (wallTimeMs_ != 0) {
        // The limit counts from Start, not from this call: with 10000 ms allowed and 4000 spent,
        // 6000 remain. Past the limit the wait is 0, yet a child that has already ended is still
        // collected as a normal end.
        const uint64_t spent = NowMs() - startedMs_;
        left = spent >= wallTimeMs_ ? 0 : static_cast<uint32_t>(wallTimeMs_ - spent);
    }
    if (Ended(left)) return Collect();
    ChildExit exit = Terminate(0);
    exit.timedOut = true;
    // Collect stored the result without timedOut; storing it again lets later calls see the flag.
    result_ = exit;
    return exit;
}

ChildExit ChildProcess::Terminate(uint32_t graceMs) {
    if (pid_ <= 0) return {};
    if (result_) return *result_;
    ::kill(-pid_, SIGTERM);
    // A grace of 0 sends SIGKILL right after SIGTERM, leaving the group practically no time to
    // clean up.
    if (graceMs == 0 || !Ended(graceMs)) ::kill(-pid_, SIGKILL);
    Ended(kInfinite);
    return Collect();
}

ProcessRef::ProcessRef(pid_t pid) : pid_(pid), fd_(pid > 0 ? PidfdOpen(pid) : -1) {}

// Arguments in cmdline each end with a zero byte, so "a\0--b\0" gives two entries. Empty arguments
// are kept.
std::vector<std::string> ProcessRef::CommandLine() const {
    if (!fd_) return {};
    std::ifstream file("/proc/" + std::to_string(pid_) + "/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Alive after the read: /proc/<pid> was this process, not a successor.
    if (!PidfdSignal(fd_.get(), 0)) return {};
    std::vector<std::string> args;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool ProcessRef::Signal(int signalNumber) const { return fd_ && PidfdSignal(fd_.get(), signalNumber); }

// A reference that could not be opened counts as gone and returns at once.
bool ProcessRef::WaitGone(uint32_t timeoutMs) const { return !fd_ || PollReadable(fd_.get(), timeoutMs); }

} // namespace qm
