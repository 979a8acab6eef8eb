#pragma once
// Removes files on threads of its own. Removing a file that was written a
// moment ago waits for the file system's journal, milliseconds each: the
// router hands its used copies and finished messages (the message file,
// then its control file) here and goes on with the next message, and waits
// for them all only at the end of a pass.
#include "SMTPEngine/router/WorkQueue.h"

#include <cstddef>
#include <string>

class FileRemover {
public:
    explicit FileRemover(std::size_t threads = 2) : queue_(threads) {}
    // Removes what is still queued first.
    ~FileRemover() = default;
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

    // Queues the file for removal; a file that is gone already is no error.
    // `then`, when given, goes after it on the same thread, never before.
    void Remove(std::string path, std::string then = {});
    // Returns once every file queued so far is removed.
    void Drain() { queue_.Drain(); }

private:
    WorkQueue queue_;
};
