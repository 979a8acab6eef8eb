/*
 * Groups folder syncs so that threads asking at the same time share one fsync. Requests queue
 * under a mutex, and one of the waiting threads takes the whole queue and runs the sync unlocked.
 */
#include "platform/FolderSync.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <map>

namespace qm {

namespace {

int SyncFolderNow(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // errno is read before the UniqueFd goes out of scope and closes the descriptor.
    if (!fd || ::fsync(fd.get()) != 0) return errno;
    return 0;
}

} // namespace

FolderSync::FolderSync(SyncOnce sync) : sync_(std::move(sync)) {}

FolderSync& FolderSync::For(const std::string& folder) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<FolderSync>> groups; // never freed: threads may wait on them
    std::lock_guard<std::mutex> guard(mutex);
    std::unique_ptr<FolderSync>& group = groups[folder];
    if (!group) group = std::make_unique<FolderSync>([folder] { return SyncFolderNow(folder); });
    return *group;
}

bool FolderSync::Sync(int* error) {
    // Lives on this caller's stack while others hold its pointer; that works because the loop does
    // not end before done is set.
    Request request;
    std::unique_lock<std::mutex> lock(mutex_);
    waiting_.push_back(&request);
    while (!request.done) {
        if (syncing_) {
            ended_.wait(lock);
            continue;
        }
        // No sync running: this caller syncs for every one waiting.
        std::vector<Request*> batch;
        // If B and C arrive during A's sync, one of them later takes both requests, and three
        // calls cost two syncs.
        batch.swap(waiting_);
        syncing_ = true;
        lock.unlock();
        const int code = sync_();
        lock.lock();
        syncing_ = false;
        for (Request* served : batch) {
            served->error = code;
            served->done = true;
        }
        ended_.notify_all();
    }
    if (request.error == 0) return true;
    if (error) *error = request.error;
    return false;
}

size_t FolderSync::Waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return waiting_.size();
}

} // namespace qm
