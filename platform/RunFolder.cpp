/*
 * Chooses and prepares the run folder and builds the paths of the files in it. PrepareRunFolder
 * has to succeed before a lock or pid file can be written there. No state is kept between calls,
 * and a folder may be given with or without its final slash.
 */
#include "platform/RunFolder.h"

#include "platform/AtomicFile.h"
#include "platform/ConfigFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace qm {

namespace {

std::string WithSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

bool FailInRunFolder(int* error, int code) {
    if (error) *error = code;
    return false;
}

std::string PidFilePath(const std::string& folder) { return WithSlash(folder) + "Quillmere.pid"; }

} // namespace

std::string RunFolderPath(const std::string& installRoot) {
    std::string configured = ConfigFile().GetString("RunDir", "");
    if (!configured.empty()) return WithSlash(configured);
    return WithSlash(installRoot) + "run/";
}

bool PrepareRunFolder(const std::string& folder, int* error) {
    // lstat on "run/" would follow a symbolic link, so the slash has to go for the link to be
    // seen.
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // An existing path passes here; the checks below judge what it is.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return FailInRunFolder(error, errno);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return FailInRunFolder(error, errno);
    if (!S_ISDIR(st.st_mode)) return FailInRunFolder(error, ENOTDIR);
    uid_t me = ::geteuid();
    // Root takes another owner's folder as it is and leaves its mode alone.
    if (st.st_uid != me) return me == 0 ? true : FailInRunFolder(error, EPERM);
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return FailInRunFolder(error, errno);
    return true;
}

// Different names can share a file: "a b" and "a_b" both give "a_b.lock".
std::string LockFilePath(const std::string& folder, const std::string& name) {
    std::string file;
    for (char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        file += keep ? c : '_';
    }
    return WithSlash(folder) + file + ".lock";
}

bool WritePidFile(const std::string& folder, int* error) {
    return WriteFileAtomically(PidFilePath(folder), std::to_string(::getpid()) + "\n", 0600, error);
}

std::optional<int> ReadPidFile(const std::string& folder) {
    std::string text;
    if (!ReadWholeFile(PidFilePath(folder), text)) return std::nullopt;
    long pid = 0;
    size_t digits = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        pid = pid * 10 + (c - '0');
        // Checked after each digit, so a long number ends here before pid can overflow.
        if (pid > 0x3FFFFFFF) return std::nullopt;
        ++digits;
    }
    // "123\n" gives 123, as reading stops at the first non-digit. 0 and 1 are refused: kill(2)
    // takes 0 for the caller's own process group, and 1 is init.
    if (digits == 0 || pid <= 1) return std::nullopt;
    return int(pid);
}

void RemovePidFile(const std::string& folder) { ::unlink(PidFilePath(folder).c_str()); }

} // namespace qm
