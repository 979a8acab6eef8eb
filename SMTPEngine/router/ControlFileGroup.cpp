#include "SMTPEngine/router/ControlFileGroup.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string_view>

namespace {

// Queue files may be read by the administrator's tools.
constexpr mode_t kControlFileMode = 0644;

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(size_t(n));
    }
    return true;
}

std::string FolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

} // namespace

ControlFileGroup::~ControlFileGroup() { Discard(); }

bool ControlFileGroup::Stage(const std::string& path, const std::string& text) {
    Staged file{path, path + ".tmpXXXXXX"};
    file.fd = ::mkostemp(file.temp.data(), O_CLOEXEC);
    if (file.fd < 0) return false;
    if (!WriteAll(file.fd, text) || ::fchmod(file.fd, kControlFileMode) != 0) {
        ::close(file.fd);
        ::unlink(file.temp.c_str());
        return false;
    }
    staged_.push_back(std::move(file));
    return true;
}

std::vector<bool> ControlFileGroup::Commit() {
    std::vector<bool> placed(staged_.size(), false);
    std::set<std::string> folders;
    for (size_t i = 0; i < staged_.size(); ++i) {
        Staged& file = staged_[i];
        bool ok = ::fsync(file.fd) == 0;
        // A failing close fails the write.
        if (::close(file.fd) != 0) ok = false;
        file.fd = -1;
        if (ok && ::rename(file.temp.c_str(), file.path.c_str()) == 0) {
            placed[i] = true;
            folders.insert(FolderOf(file.path));
        } else {
            ::unlink(file.temp.c_str());
        }
    }
    staged_.clear();
    // The renames are durable only once their folders are synced.
    for (const std::string& folder : folders) {
        qm::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) ::fsync(dir.get());
    }
    return placed;
}

void ControlFileGroup::Discard() {
    for (Staged& file : staged_) {
        if (file.fd >= 0) ::close(file.fd);
        ::unlink(file.temp.c_str());
    }
    staged_.clear();
}
