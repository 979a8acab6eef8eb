/*
 * Stores a group of messages so that their control files appear under their final names only after
 * the contents are synced. Add collects open message files and control texts; Store writes the
 * texts to temporary files, syncs everything, renames and then syncs the folders. When a step
 * fails, Store removes the temporary files and the control files already renamed, and reports the
 * errno.
 */
#include "SMTPEngine/pop/PopInboundGroup.h"

#include "screening/ctl/CtlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>
#include <thread>

namespace {

constexpr mode_t kQueueFileMode = 0644;
constexpr size_t kSyncWorkers = 8;

bool Fail(int* error, int code) {
    if (error) *error = code;
    return false;
}

// Each file is synced on its own, but side by side: the journal and the
// disk then take the waits of a group together, so a group costs a few
// flushes instead of one per file. Answers 0 or the errno of a failed sync.
int SyncAll(const std::vector<int>& fds) {
    const size_t workers = std::min(fds.size(), kSyncWorkers);
    std::atomic<size_t> next{0};
    std::atomic<int> failure{0};
    auto work = [&] {
        // The shared counter hands each index to exactly one worker.
        for (size_t i = next++; i < fds.size(); i = next++)
            if (::fdatasync(fds[i]) != 0) failure = errno;
    };
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread works too: three files mean two extra threads.
    for (size_t i = 1; i < workers; ++i) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    return failure;
}

// "/q/a" gives "/q", "/a" gives "/" and a bare "a" gives ".".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

bool WriteWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        // A write interrupted before any byte went out is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(size_t(n));
    }
    return true;
}

InboundGroup::~InboundGroup() { RemoveTemps(); }

void InboundGroup::Add(const std::string& messageFile, qm::UniqueFd fd, std::string controlText) {
    File file;
    file.message = messageFile;
    file.messageFd = std::move(fd);
    file.control = CtlFileName(messageFile);
    file.controlText = std::move(controlText);
    files_.push_back(std::move(file));
}

bool InboundGroup::WriteTemps(int* error) {
    for (File& file : files_) {
        file.temp = file.control + ".tmpXXXXXX"; // a name the router does not take
        // mkostemp replaces the X characters in place, so file.temp holds the real name
        // afterwards.
        file.tempFd = qm::UniqueFd(::mkostemp(file.temp.data(), O_CLOEXEC));
        if (!file.tempFd) {
            const int code = errno;
            // No file was made, so the name is cleared to keep RemoveTemps from unlinking it.
            file.temp.clear();
            return Fail(error, code);
        }
        if (!WriteWhole(file.tempFd.get(), file.controlText) || ::fchmod(file.tempFd.get(), kQueueFileMode) != 0)
            return Fail(error, errno);
    }
    return true;
}

bool InboundGroup::Store(int* error) {
    if (!WriteTemps(error)) {
        RemoveTemps();
        return false;
    }
    std::vector<int> fds;
    for (File& file : files_)
        for (int fd : {file.messageFd.get(), file.tempFd.get()})
            if (fd >= 0) fds.push_back(fd);
    const int code = SyncAll(fds);
    if (code != 0) {
        RemoveTemps();
        return Fail(error, code);
    }
    std::set<std::string> folders;
    for (size_t i = 0; i < files_.size(); ++i) {
        File& file = files_[i];
        file.tempFd = qm::UniqueFd();
        if (::rename(file.temp.c_str(), file.control.c_str()) != 0) {
            const int code = errno;
            // Takes back the control files renamed so far; those from i onwards still have
            // temporary names, which RemoveTemps handles.
            for (size_t j = 0; j < i; ++j) ::unlink(files_[j].control.c_str());
            RemoveTemps();
            return Fail(error, code);
        }
        file.temp.clear();
        folders.insert(FolderOf(file.message));
    }
    // The new names (message and control files) are durable once their
    // folder is synced: once per folder for the whole group.
    for (const std::string& folder : folders) {
        qm::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || ::fsync(dir.get()) != 0) {
            // Saved before Undo, whose unlink calls may change errno.
            const int code = errno;
            Undo();
            return Fail(error, code);
        }
    }
    return true;
}

void InboundGroup::Undo() {
    for (File& file : files_) ::unlink(file.control.c_str());
}

void InboundGroup::RemoveTemps() {
    for (File& file : files_) {
        file.tempFd = qm::UniqueFd();
        if (!file.temp.empty()) ::unlink(file.temp.c_str());
        // An empty name marks the file as done, so the destructor can run this again after Store.
        file.temp.clear();
    }
}
