#pragma once
// Starting helper programs (spamd, sa-learn, text extractors) without a
// shell: the program gets exactly the argument vector given, so no file or
// folder name can turn into a command. Each child leads its own process
// group, so ending it also ends whatever it started.
#include "platform/UniqueFd.h"
#include "platform/Waitable.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Where the child's standard output (and, unless told otherwise, its
// standard error) goes. Standard input is always /dev/null.
enum class ChildOutput {
    Inherit, // the parent's own descriptors
    Discard, // /dev/null
    File,    // outputPath, created mode 0600 when missing
    Pipe,    // a pipe the parent reads (OutputFd, ReadOutput)
};

struct ChildOptions {
    // argv[0] is the program: a path, or a bare name searched in PATH.
    std::vector<std::string> argv;
    std::string workingDir;                              // empty: the parent's
    std::optional<std::vector<std::string>> environment; // "NAME=value"; none: inherit
    ChildOutput output = ChildOutput::Discard;
    std::string outputPath; // for ChildOutput::File
    bool appendOutput = true;
    bool errorsToOutput = true; // standard error joins standard output, else /dev/null
    // Limits for untrusted work; 0 means none.
    uint64_t cpuSeconds = 0;  // RLIMIT_CPU
    uint64_t memoryBytes = 0; // RLIMIT_AS
    uint32_t wallTimeMs = 0;  // enforced by Finish
};

struct ChildExit {
    bool exited = false;   // ended through exit(); `code` holds its status
    int code = -1;         // exit status
    int signal = 0;        // the signal that ended it otherwise
    bool timedOut = false; // ended by us for passing the wall-time limit
    bool Succeeded() const { return exited && code == 0 && !timedOut; }
};

// A started child. It is a Waitable (through its pidfd) that is signalled once
// the child has ended, so a thread can wait for it beside its stop event.
// Destroying a child that still runs ends its group (Terminate).
class ChildProcess : public Waitable {
public:
    ChildProcess() = default;
    ~ChildProcess() override;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program. False (with a readable reason in *error) when it
    // could not be started, including when exec itself failed in the child.
    bool Start(const ChildOptions& options, std::string* error = nullptr);

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // True until the child's end has been collected by Wait, Finish or Terminate.
    bool Running() const { return pid_ > 0 && !result_; }
    // The read end of the output pipe (ChildOutput::Pipe), -1 otherwise.
    int OutputFd() const { return output_.get(); }

    // Appends the pipe's output to *out until end of stream, maxBytes read
    // (more is read and dropped, so the child never blocks on a full pipe),
    // or timeoutMs passed. True on end of stream.
    bool ReadOutput(std::string* out, size_t maxBytes, uint32_t timeoutMs);

    // Waits up to timeoutMs (kInfinite: no limit) for the child to end and
    // collects it; anything left in its process group is killed first.
    // Nothing when it still runs. Once collected, the result stays.
    std::optional<ChildExit> Wait(uint32_t timeoutMs);

    // Waits for the end within the wall-time limit of the options (none: no
    // limit); past it the group is ended and the result says timedOut.
    ChildExit Finish();

    // Ends the child's process group: SIGTERM, then SIGKILL after graceMs.
    ChildExit Terminate(uint32_t graceMs = 5000);

    int WaitFd() const override { return pidfd_.get(); }
    bool TryAcquire(short ready) override { return ready != 0; }

private:
    bool Ended(uint32_t timeoutMs) const;
    ChildExit Collect();
    void Reset() noexcept;

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd output_;
    std::optional<ChildExit> result_;
    uint32_t wallTimeMs_ = 0;
    uint64_t startedMs_ = 0;
};

// The program path for a bare name searched in PATH (names with a '/' come
// back unchanged); empty when no executable of that name is found.
std::string FindProgram(const std::string& name);

// A process we did not start (named by a pid file, say), held through a pidfd
// so that the pid cannot be reused by another process between the check of
// its command line and the signal.
class ProcessRef {
public:
    // Opens the process; Valid() is false when it does not exist.
    explicit ProcessRef(pid_t pid);
    bool Valid() const { return static_cast<bool>(fd_); }
    // The command line's arguments, read after the pidfd was opened and
    // checked again to belong to the same live process; empty when gone.
    std::vector<std::string> CommandLine() const;
    bool Signal(int signalNumber) const;
    // True once the process has ended, waiting up to timeoutMs.
    bool WaitGone(uint32_t timeoutMs) const;

private:
    pid_t pid_;
    UniqueFd fd_;
};

} // namespace qm
