#pragma once
// Syncs of one folder shared by the threads that ask for them together: a
// folder sync makes every name created or renamed in the folder before it
// began durable, so one sync serves every caller waiting while another was
// running. The first caller to find no sync running does the sync for all
// that are waiting; callers that come during a sync wait for the next one.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qm {

class FolderSync {
public:
    // The sync itself: 0, or the errno it failed with.
    using SyncOnce = std::function<int()>;

    explicit FolderSync(SyncOnce sync);
    FolderSync(const FolderSync&) = delete;
    FolderSync& operator=(const FolderSync&) = delete;

    // The process's one group for the folder (a path as given, without a
    // trailing slash), syncing it with fsync.
    static FolderSync& For(const std::string& folder);

    // Returns once a sync that began after this call has ended: true when
    // it succeeded; false with *error (when given) its errno.
    bool Sync(int* error = nullptr);

    // Callers waiting for a sync that has not begun yet.
    size_t Waiting() const;

private:
    struct Request {
        bool done = false;
        int error = 0;
    };

    SyncOnce sync_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::vector<Request*> waiting_;
    bool syncing_ = false;
};

} // namespace qm
