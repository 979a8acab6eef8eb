/*
 * Passes log entries from many producers to one consumer, in order, through a deque behind a
 * mutex. Push and PushBlock append under the lock, then call the consumer's wake function after
 * releasing it; Pop hands out the oldest entry. While no wake function is attached, the producers
 * echo to stderr and trim the queue themselves.
 */
#include "foundation/log/LogQueue.h"

#include <cstdio>

CLogQueue& CLogQueue::Instance() {
    // Never destroyed: threads may still log while static objects go away.
    static CLogQueue* queue = new CLogQueue;
    return *queue;
}

void CLogQueue::Push(int logType, int level, std::string text) {
    if (text.empty()) return;
    WakeFunction wake;
    void* context;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The function and its context are copied together under the lock, so the call after it
        // uses a matching pair even if the consumer changes meanwhile.
        wake = wake_;
        context = wakeContext_;
        // The echo has to come before the text is moved into the entry.
        if (!wake) std::fwrite(text.data(), 1, text.size(), stderr);
        entries_.push_back(LogQueueEntry{logType, level, std::move(text)});
        if (!wake) TrimWithoutConsumer();
    }
    Wake(wake, context);
}

void CLogQueue::PushBlock(int logType, const std::vector<std::pair<int, std::string>>& lines) {
    if (lines.empty()) return;
    WakeFunction wake;
    void* context;
    {
        std::lock_guard<std::mutex> guard(lock_);
        wake = wake_;
        context = wakeContext_;
        for (const auto& [level, text] : lines) {
            if (text.empty()) continue;
            if (!wake) std::fwrite(text.data(), 1, text.size(), stderr);
            entries_.push_back(LogQueueEntry{logType, level, text});
        }
        if (!wake) TrimWithoutConsumer();
    }
    Wake(wake, context);
}

bool CLogQueue::Pop(LogQueueEntry& out) {
    std::lock_guard<std::mutex> guard(lock_);
    if (entries_.empty()) return false;
    out = std::move(entries_.front());
    entries_.pop_front();
    return true;
}

std::size_t CLogQueue::Size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.size();
}

void CLogQueue::AttachConsumer(WakeFunction wake, void* context) {
    bool pending;
    {
        std::lock_guard<std::mutex> guard(lock_);
        wake_ = wake;
        wakeContext_ = context;
        pending = !entries_.empty();
    }
    // Entries queued before the attach woke nobody, so the new consumer is woken once for all of
    // them.
    if (pending) Wake(wake, context);
}

void CLogQueue::DetachConsumer() {
    std::lock_guard<std::mutex> guard(lock_);
    // A producer that copied the function earlier may still call it after this, so the context has
    // to outlive the detach.
    wake_ = nullptr;
    wakeContext_ = nullptr;
}

bool CLogQueue::HasConsumer() const {
    std::lock_guard<std::mutex> guard(lock_);
    return wake_ != nullptr;
}

void CLogQueue::TrimWithoutConsumer() {
    while (entries_.size() > HeldWithoutConsumer) entries_.pop_front();
}

void CLogQueue::Wake(WakeFunction wake, void* context) {
    if (wake) wake(context);
}

void CLogQueue::RunLocked(void (*action)()) {
    // The mutex is not recursive: an action that calls Push, Pop or Size on this queue from the
    // same thread would deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    action();
}
