#pragma once
// Control files of several messages written whole and made durable
// together. Each file is written under a temporary name; Commit syncs them
// all, renames each over its old file and syncs their folders once. On a
// journaling file system the first sync carries the others, so a group of
// messages pays about one sync where each alone paid two. A crash before
// Commit leaves every old file as it was.
#include <cstdio>
#include <string>
#include <vector>

class ControlFileGroup {
public:
    ControlFileGroup() = default;
    // Removes the temporary files of a group that was never committed.
    ~ControlFileGroup();
    ControlFileGroup(const ControlFileGroup&) = delete;
    ControlFileGroup& operator=(const ControlFileGroup&) = delete;

    // Writes `text` for `path` under a temporary name; false (nothing
    // staged) when it cannot be written.
    bool Stage(const std::string& path, const std::string& text);
    // Syncs and renames every staged file; answers, in staging order,
    // which of them are in place and durable. The group is empty after it.
    std::vector<bool> Commit();
    bool Empty() const { return staged_.empty(); }

private:
    struct Staged {
        std::string path;
        std::string temp;
        std::FILE* out = nullptr;
    };
    void Discard();

    std::vector<Staged> staged_;
};
