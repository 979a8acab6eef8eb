/*
 * Replaces a file in one step, so that a reader finds either the old content or the new. A
 * StagedFile goes through Write or WriteInto, then Sync, then Rename; syncing the folder
 * afterwards makes the new name durable. Its state lies in two members: an open fd_ means written
 * but not yet synced, and a non-empty temp_ names a file that is deleted on failure or
 * destruction. Failures return false and pass the errno value through the optional error pointer.
 */
#include "platform/AtomicFile.h"

#include "platform/FolderSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

namespace qm {

namespace {

bool Fail(int* error, int code) {
    if (error) *error = code;
    return false;
}

// write may take fewer bytes than offered: if 6 of 10 are taken, the next round offers the
// remaining 4. On failure errno is left for the caller to read.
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

// "a/b" gives "a", "b" gives "." and "/b" gives "/".
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

bool WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode, int* error) {
    StagedFile file;
    if (!file.Write(path, content, mode, error) || !file.Sync(error) || !file.Rename(error)) return false;
    // The rename itself is durable only once the folder is synced.
    SyncFolderOf(path);
    return true;
}

// temp_ is emptied explicitly because a moved-from string has no guaranteed value; a leftover name
// would make the destructor of the source delete the file that now belongs here.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), temp_(std::exchange(other.temp_, {})), fd_(std::move(other.fd_)) {}

StagedFile::~StagedFile() { RemoveTemp(); }

void StagedFile::RemoveTemp() {
    fd_.reset();
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

bool StagedFile::Write(const std::string& path, std::string_view content, unsigned mode, int* error) {
    RemoveTemp();
    // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
    // replaces the six X in place.
    std::string temp = path + ".tmpXXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // created with mode 0600
    if (fd < 0) return Fail(error, errno);
    return Fill(path, std::move(temp), fd, content, mode, error);
}

// Reuses an existing file as the temporary one. Once opened it is truncated and owned, so a later
// failure deletes it; if the open fails, it is not removed.
bool StagedFile::WriteInto(const std::string& existing, const std::string& path, std::string_view content,
                           unsigned mode, int* error) {
    RemoveTemp();
    const int fd = ::open(existing.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(error, errno);
    return Fill(path, existing, fd, content, mode, error);
}

bool StagedFile::Fill(const std::string& path, std::string temp, int fd, std::string_view content, unsigned mode,
                      int* error) {
    // Both the name and the descriptor are taken over before anything can fail, so RemoveTemp can
    // clean up either. fchmod sets the mode exactly, without the umask.
    path_ = path;
    temp_ = std::move(temp);
    fd_.reset(fd);
    if (!WriteAll(fd_.get(), content) || ::fchmod(fd_.get(), mode_t(mode)) != 0) {
        // Saved first, since the close and unlink in RemoveTemp may change errno.
        const int code = errno;
        RemoveTemp();
        return Fail(error, code);
    }
    // The disk write starts now: files staged together are written out
    // side by side, and their syncs find most of the work done.
    ::sync_file_range(fd_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    // The result of the early start is not checked; the fsync in Sync decides whether the data
    // reached the disk.
    return true;
}

bool StagedFile::Sync(int* error) {
    if (!fd_) return Fail(error, EBADF);
    bool ok = ::fsync(fd_.get()) == 0;
    // Has meaning only if fsync failed. That code then wins over one from close.
    int code = errno;
    // Closed here, not by the owner: a failing close fails the write.
    if (::close(fd_.release()) != 0 && ok) {
        ok = false;
        code = errno;
    }
    if (!ok) {
        RemoveTemp();
        return Fail(error, code);
    }
    return true;
}

bool StagedFile::Rename(int* error) {
    if (temp_.empty() || fd_) return Fail(error, EINVAL); // not written, or not synced yet
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        const int code = errno;
        RemoveTemp();
        return Fail(error, code);
    }
    // The temporary name no longer exists, so the destructor must not try to unlink it.
    temp_.clear();
    return true;
}

bool SyncFolderOf(const std::string& path, int* error) { return FolderSync::For(FolderOf(path)).Sync(error); }

bool ReadWholeFile(const std::string& path, std::string& content, int* error, struct stat* identity) {
    content.clear();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Fail(error, errno);
    // Asking the descriptor, not the path, ties identity to the file being read even if a rename
    // replaces the path meanwhile.
    if (identity && ::fstat(fd.get(), identity) != 0) return Fail(error, errno);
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
