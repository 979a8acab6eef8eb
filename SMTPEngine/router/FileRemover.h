#pragma once
// Removes files on threads of its own. Removing a file that was written a
// moment ago waits for the file system's journal, milliseconds each: the
// router hands its used copies and finished messages (the message file,
// then its control file) here and goes on with the next message, and waits
// for them all only at the end of a pass.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class FileRemover {
public:
    explicit FileRemover(std::size_t threads = 2);
    // Removes what is still queued first.
    ~FileRemover();
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

    // Queues the file for removal; a file that is gone already is no error.
    // `then`, when given, goes after it on the same thread, never before.
    void Remove(std::string path, std::string then = {});
    // Returns once every file queued so far is removed.
    void Drain();

private:
    void Work();
    static void RemoveInOrder(const std::string& path, const std::string& then);

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable idle_;
    std::deque<std::pair<std::string, std::string>> paths_; // the file, and the one that follows it
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
