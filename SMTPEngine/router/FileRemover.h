#pragma once
// Removes files on threads of its own. Removing a file that was written a
// moment ago waits for the file system's journal, milliseconds each: the
// router hands its used copies and finished control files here and goes on
// with the next message, and waits for them all only at the end of a pass.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FileRemover {
public:
    explicit FileRemover(std::size_t threads = 2);
    // Removes what is still queued first.
    ~FileRemover();
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

    // Queues the file for removal; a file that is gone already is no error.
    void Remove(std::string path);
    // Returns once every file queued so far is removed.
    void Drain();

private:
    void Work();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable idle_;
    std::deque<std::string> paths_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
