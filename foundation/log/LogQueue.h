#pragma once
// The queue between every thread that logs and the one log thread that
// writes the files. Producers only append under a short lock; the consumer
// takes one entry at a time and writes outside the lock.
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct LogQueueEntry {
    int logType = 0;
    int level = 0;    // 0 for program-wide lines, 1..4 for session-log lines
    std::string text; // stamped, ends in "\n"
};

class CLogQueue {
public:
    // Called, outside the lock, after lines were appended.
    using WakeFunction = void (*)(void* context);

    static CLogQueue& Instance();

    CLogQueue() = default;
    CLogQueue(const CLogQueue&) = delete;
    CLogQueue& operator=(const CLogQueue&) = delete;

    // An empty text is not queued.
    void Push(int logType, int level, std::string text);
    // All lines of one session under one hold of the lock, so they stay together.
    void PushBlock(int logType, const std::vector<std::pair<int, std::string>>& lines);

    bool Pop(LogQueueEntry& out);
    std::size_t Size() const;

    // The log thread attaches itself while it runs. Without a consumer, lines
    // are also echoed to stderr (so that early start-up problems are seen) and
    // only the newest HeldWithoutConsumer lines are kept for the first drain.
    void AttachConsumer(WakeFunction wake, void* context);
    void DetachConsumer();
    bool HasConsumer() const;

    static constexpr std::size_t HeldWithoutConsumer = 10000;

    // Runs the action with the lock held (fault tests: a crash report must
    // not depend on this lock).
    void RunLocked(void (*action)());

private:
    void TrimWithoutConsumer();
    void Wake(WakeFunction wake, void* context);

    mutable std::mutex lock_;
    std::deque<LogQueueEntry> entries_;
    WakeFunction wake_ = nullptr;
    void* wakeContext_ = nullptr;
};
