#include "foundation/threads/Lock.h"

// One mutex guards both counts, so "no writer inside" and "a reader enters"
// (or "no reader inside" and "the writer enters") are decided in one step:
// a writer and a reader can never be inside together.

void CRWLock::LockRead() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !writer_; });
    ++readers_;
}

void CRWLock::UnlockRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--readers_ == 0) changed_.notify_all();
}

void CRWLock::LockWrite() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !writer_ && readers_ == 0; });
    writer_ = true;
}

void CRWLock::UnlockWrite() {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_ = false;
    changed_.notify_all();
}
