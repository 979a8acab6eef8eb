#pragma once
// Jobs run on threads of its own, in the order posted, each on one thread;
// Drain waits for all posted so far. Without threads a job runs at once.
// Its threads are the router's helpers: they yield to intake as it does.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkQueue {
public:
    explicit WorkQueue(std::size_t threads);
    // Runs what is still queued first.
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    void Post(std::function<void()> job);
    // Returns once every job posted so far has ended; what the jobs wrote
    // is visible to the caller then.
    void Drain();

private:
    void Work();

    std::mutex mutex_;
    std::condition_variable queued_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};
