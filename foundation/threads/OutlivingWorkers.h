#pragma once
// COutlivingWorkers: what a stop keeps of the workers still running after
// its wait. Their threads still use their objects and whatever else they
// were given, so those stay here, reachable, until a later wait or look
// finds every thread of their group ended; only then are they freed.
#include "platform/ThreadHandle.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class COutlivingWorkers {
public:
    // Keeps `parts` until every thread of `threads` has ended; the handles
    // belong to the parts (the workers' own), which keep them valid.
    void Keep(std::vector<qm::ThreadHandle*> threads, std::shared_ptr<void> parts);
    // Waits up to `timeoutMs` in all (qm::kInfinite: no limit) for the kept
    // threads, frees the groups that have ended, and says whether none is
    // left running.
    bool Wait(uint32_t timeoutMs);
    // Frees the groups whose threads have all ended.
    void FreeEnded();
    // Kept threads still running.
    size_t RunningCount() const;

private:
    struct Group {
        std::vector<qm::ThreadHandle*> threads;
        std::shared_ptr<void> parts;
        bool Ended() const;
    };

    mutable std::mutex lock_;
    std::vector<Group> groups_;
};
