/*
 * Post, Drain and the worker loop share jobs_, busy_ and stopping_ under mutex_: a worker sleeps
 * on queued_ until there is a job or a stop, and Drain sleeps on idle_ until the queue is empty
 * and no job runs.
 */
#include "SMTPEngine/router/WorkQueue.h"

#include "platform/ThreadPriority.h"

#include <utility>

WorkQueue::WorkQueue(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void WorkQueue::Post(std::function<void()> job) {
    if (threads_.empty()) {
        job();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    queued_.notify_one();
}

void WorkQueue::Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return jobs_.empty() && busy_ == 0; });
}

void WorkQueue::Work() {
    qm::YieldToIntake();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return; // stopping, and nothing is left
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Counted before the lock is released; otherwise Drain could find the queue empty and
        // return while this job still runs.
        ++busy_;
        lock.unlock();
        job();
        lock.lock();
        --busy_;
        if (jobs_.empty() && busy_ == 0) idle_.notify_all();
    }
}
