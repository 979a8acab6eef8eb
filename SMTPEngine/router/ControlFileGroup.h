#pragma once
// Control files of several messages written whole and made durable
// together. Each file is written under a temporary name, its disk write
// started at once; Commit syncs each and renames it over its old file on
// threads of its own, so that their waits for the disk overlap, then syncs
// their folders once, a sync shared with the other threads syncing the same
// folder. A crash before Commit leaves every old file as it was.
#include "SMTPEngine/router/WorkQueue.h"
#include "platform/AtomicFile.h"

#include <cstddef>
#include <string>
#include <vector>

class ControlFileGroup {
public:
    explicit ControlFileGroup(std::size_t syncThreads = 4) : syncs_(syncThreads) {}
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
        qm::StagedFile file; // a group dropped uncommitted takes it along
    };
    std::vector<Staged> staged_;
    WorkQueue syncs_;
};
