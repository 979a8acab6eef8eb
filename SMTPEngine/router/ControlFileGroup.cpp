#include "SMTPEngine/router/ControlFileGroup.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>

namespace {

// Queue files may be read by the administrator's tools.
constexpr mode_t kControlFileMode = 0644;

std::string FolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

} // namespace

ControlFileGroup::~ControlFileGroup() { Discard(); }

bool ControlFileGroup::Stage(const std::string& path, const std::string& text) {
    Staged file{path, path + ".tmpXXXXXX"};
    const int fd = ::mkostemp(file.temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    file.out = ::fchmod(fd, kControlFileMode) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!file.out) {
        ::close(fd);
        ::unlink(file.temp.c_str());
        return false;
    }
    // Written out now; only the sync waits for the commit.
    if (std::fwrite(text.data(), 1, text.size(), file.out) != text.size() || std::fflush(file.out) != 0) {
        std::fclose(file.out);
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
        bool ok = ::fsync(::fileno(file.out)) == 0;
        // A failing close fails the write.
        if (std::fclose(file.out) != 0) ok = false;
        file.out = nullptr;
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
        if (file.out) std::fclose(file.out);
        ::unlink(file.temp.c_str());
    }
    staged_.clear();
}
