#include "SMTPEngine/router/FileRemover.h"

#include <cstdio>

void FileRemover::RemoveInOrder(const std::string& path, const std::string& then) {
    std::remove(path.c_str());
    if (!then.empty()) std::remove(then.c_str());
}

FileRemover::FileRemover(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

FileRemover::~FileRemover() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& thread : threads_) thread.join();
}

void FileRemover::Remove(std::string path, std::string then) {
    if (threads_.empty()) {
        RemoveInOrder(path, then);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths_.emplace_back(std::move(path), std::move(then));
    }
    queued_.notify_one();
}

void FileRemover::Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return paths_.empty() && busy_ == 0; });
}

void FileRemover::Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        queued_.wait(lock, [this] { return stopping_ || !paths_.empty(); });
        if (paths_.empty()) return; // stopping, and nothing is left
        const auto [path, then] = std::move(paths_.front());
        paths_.pop_front();
        ++busy_;
        lock.unlock();
        RemoveInOrder(path, then);
        lock.lock();
        --busy_;
        if (paths_.empty() && busy_ == 0) idle_.notify_all();
    }
}
