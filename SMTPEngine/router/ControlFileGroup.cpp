#include "SMTPEngine/router/ControlFileGroup.h"

#include <filesystem>
#include <map>

namespace {

// Queue files may be read by the administrator's tools.
constexpr unsigned kControlFileMode = 0644;

} // namespace

bool ControlFileGroup::Stage(const std::string& path, const std::string& text) {
    Staged staged{path, {}};
    if (!staged.file.Write(path, text, kControlFileMode)) return false;
    staged_.push_back(std::move(staged));
    return true;
}

std::vector<bool> ControlFileGroup::Commit() {
    std::vector<char> done(staged_.size(), 0); // a slot of its own for each job
    for (size_t i = 0; i < staged_.size(); ++i)
        syncs_.Post([&file = staged_[i].file, &placed = done[i]] { placed = file.Sync() && file.Rename(); });
    syncs_.Drain();
    std::vector<bool> placed(staged_.size(), false);
    std::map<std::string, std::string> folders; // a placed file of each
    for (size_t i = 0; i < staged_.size(); ++i) {
        placed[i] = done[i] != 0;
        if (placed[i]) folders.emplace(std::filesystem::path(staged_[i].path).parent_path().string(), staged_[i].path);
    }
    // The renames are durable only once their folders are synced.
    for (const auto& [folder, file] : folders) qm::SyncFolderOf(file);
    staged_.clear();
    return placed;
}
