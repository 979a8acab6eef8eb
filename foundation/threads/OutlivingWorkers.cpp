/*
 * Holds groups of threads together with the objects they use and drops a group once its threads
 * have ended. The lock covers just the list: waiting works on a copy and destruction on groups
 * moved out, so neither holds up other callers.
 */
#include "foundation/threads/OutlivingWorkers.h"

#include "foundation/threads/WaitDeadline.h"

#include <algorithm>
#include <iterator>

// An empty group counts as ended.
bool COutlivingWorkers::Group::Ended() const {
    return std::all_of(threads.begin(), threads.end(), [](const qm::ThreadHandle* t) { return t->HasEnded(); });
}

void COutlivingWorkers::Keep(std::vector<qm::ThreadHandle*> threads, std::shared_ptr<void> parts) {
    std::lock_guard<std::mutex> guard(lock_);
    groups_.push_back({std::move(threads), std::move(parts)});
}

bool COutlivingWorkers::Wait(uint32_t timeoutMs) {
    // Waited on without the lock, each group held meanwhile, so that a free
    // elsewhere leaves its handles valid here.
    std::vector<Group> kept;
    {
        std::lock_guard<std::mutex> guard(lock_);
        kept = groups_;
    }
    const CWaitDeadline deadline(timeoutMs);
    bool allEnded = true;
    // All threads share one deadline. The wait stands left of && so that it still takes place
    // after an earlier thread has failed to end.
    for (const Group& group : kept)
        for (qm::ThreadHandle* thread : group.threads) allEnded = thread->Wait(deadline.LeftMs()) && allEnded;
    // Released first, so that this copy does not keep the parts alive through FreeEnded.
    kept.clear();
    FreeEnded();
    return allEnded;
}

void COutlivingWorkers::FreeEnded() {
    std::vector<Group> ended;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto first = std::stable_partition(groups_.begin(), groups_.end(), [](const Group& g) { return !g.Ended(); });
        std::move(first, groups_.end(), std::back_inserter(ended));
        groups_.erase(first, groups_.end());
    }
    // Freed here, outside the lock: a worker's destructor may take a while.
}

size_t COutlivingWorkers::RunningCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t count = 0;
    for (const Group& group : groups_)
        count += size_t(std::count_if(group.threads.begin(), group.threads.end(),
                                      [](const qm::ThreadHandle* t) { return !t->HasEnded(); }));
    return count;
}
