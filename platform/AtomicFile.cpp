#include "platform/AtomicFile.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace qm {

namespace {

bool Fail(int* error, int code) {
    if (error) *error = code;
    return false;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode, int* error) {
    std::string temp = path + ".tmpXXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC)); // created with mode 0600
    if (!fd) return Fail(error, errno);

    bool ok = WriteAll(fd.get(), content) && ::fchmod(fd.get(), mode_t(mode)) == 0 && ::fsync(fd.get()) == 0;
    int code = errno;
    // Closed here, not by the owner: a failing close fails the write.
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return Fail(error, code);
    }
    // The rename itself is durable only once the folder is synced.
    UniqueFd dir(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& content, int* error) {
    content.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(error, errno);
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(error, errno);
        }
        if (n == 0) break;
        content.append(buffer, size_t(n));
    }
    return true;
}

} // namespace qm
