/*
 * Finds the running processes of one named program inside the installation folder and kills them.
 * TerminateInstalledProcesses checks its arguments, lists the process ids from /proc and compares
 * each program file with the name and the folder. A match is opened as a process descriptor, its
 * program file is read again, and only then is the signal sent through that descriptor. The order
 * matters, because an id read from the list may belong to another process by the time it is used.
 */
#include "setup/ProcessTermination.h"

#include "foundation/text/TextFunctions.h"
#include "platform/UniqueFd.h"
#include "setup/SetupErrors.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace qmsetup {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCaller = "TerminateProcessByName";
constexpr size_t kLongestComparedName = 260;

// Linux adds this mark to the exe link once the program file has been removed or replaced on disk.
// With it, "/opt/qm/bin/tool (deleted)" would not match the name "tool", and the still running
// process would be missed.
std::string WithoutDeletedMark(std::string path) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
    a = a.substr(0, std::min(a.size(), kLongestComparedName));
    b = b.substr(0, std::min(b.size(), kLongestComparedName));
    return StringEquals(a, b);
}

// The program file of a process, empty when it cannot be read (kernel
// threads, processes of other users).
std::string ProgramOf(pid_t pid) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return ec ? std::string() : WithoutDeletedMark(exe.string());
}

bool ListProcesses(std::vector<pid_t>& pids, int& error) {
    std::error_code ec;
    fs::directory_iterator proc("/proc", ec);
    if (ec) {
        error = ec.value();
        return false;
    }
    for (fs::directory_iterator end; proc != end; proc.increment(ec)) {
        if (ec) {
            error = ec.value();
            return false;
        }
        const std::string name = proc->path().filename().string();
        // Directories in /proc whose names are all digits are processes; the other entries are
        // skipped.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::sort(pids.begin(), pids.end());
    return true;
}

// A descriptor that keeps the process's id from being reused until it is
// closed, so the process checked is the process signalled.
class ProcessHandle {
public:
    // Called by number through syscall. A failure gives -1 and leaves its reason in errno, which
    // the caller reads right after Valid(), so nothing that may change errno should come between.
    explicit ProcessHandle(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    bool Valid() const { return bool(fd_); }
    bool Kill() const { return syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) == 0; }

private:
    qm::UniqueFd fd_;
};

// The format must hold exactly one %d; text beyond 127 characters is cut.
void ReportCode(const SetupErrors& errors, const char* format, int code) {
    char text[128];
    std::snprintf(text, sizeof text, format, code);
    errors.Report(kCaller, text);
}

} // namespace

bool ProgramLiesUnder(const std::string& programPath, const std::string& root) {
    if (root.empty() || programPath.size() <= root.size()) return false;
    std::string prefix = root;
    // The closing slash keeps a sibling folder out: with root "/opt/qm", "/opt/qm/bin/tool"
    // matches and "/opt/qm2/tool" does not. The comparison is plain text, so root must already be
    // free of links and relative parts.
    if (prefix.back() != '/') prefix += '/';
    return programPath.compare(0, prefix.size(), prefix) == 0;
}

int TerminateInstalledProcesses(const SetupErrors& errors, const std::string& programName,
                                const std::string& installDir) {
    std::error_code ec;
    // The exe links show resolved paths, so the folder has to be resolved too, or an installation
    // reached through a symbolic link would match nothing.
    const fs::path root = installDir.empty() ? fs::path() : fs::canonical(installDir, ec);
    // The file system root is refused because every program lies below it, and the folder check
    // would then exclude nothing.
    if (installDir.empty() || ec || !fs::is_directory(root) || root == root.root_path()) {
        errors.Report(kCaller, "Not an installation folder: \"" + installDir + "\"");
        return 0;
    }
    // The name is compared with the last part of a path, so one with a slash could never match.
    if (programName.empty() || programName.find('/') != std::string::npos) {
        errors.Report(kCaller, "Not a program file name: \"" + programName + "\"");
        return 0;
    }
    std::vector<pid_t> pids;
    int listError = 0;
    if (!ListProcesses(pids, listError)) {
        ReportCode(errors, "CreateToolhelp32Snapshot() failed : %d", listError);
        return 0;
    }
    for (pid_t pid : pids) {
        const std::string program = ProgramOf(pid);
        if (program.empty() || !SameNameNoCase(fs::path(program).filename().string(), programName) ||
            !ProgramLiesUnder(program, root.string()))
            continue;
        ProcessHandle process(pid);
        if (!process.Valid()) {
            if (errno == ESRCH) continue; // it ended meanwhile
            ReportCode(errors, "OpenProcess() failed : %d", errno);
            return 0;
        }
        // Checked again through the handle: the id now names this process.
        const std::string again = ProgramOf(pid);
        // The id may have passed to another process between the first look and the opening of the
        // handle. Only the folder is compared this time, not the name.
        if (again.empty() || !ProgramLiesUnder(again, root.string())) continue;
        if (!process.Kill()) {
            // A process this one may not signal ends the run with 0. One that has already ended is
            // no failure, and any other error is reported while the loop goes on and the result
            // stays 1.
            if (errno == EPERM) {
                ReportCode(errors, "OpenProcess() failed : %d", errno);
                return 0;
            }
            if (errno != ESRCH) ReportCode(errors, "TerminateProcess() failed : %d", errno);
        }
    }
    return 1;
}

} // namespace qmsetup
