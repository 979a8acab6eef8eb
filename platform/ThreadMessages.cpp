/*
 * Gives threads numeric ids and message queues that other threads reach by id. A queue is shared
 * between its owner's thread-local state and a process-wide registry: posting looks the id up in
 * the registry, while peeking and taking go straight to the calling thread's own queue. An eventfd
 * mirrors whether the queue is empty, so that poll can wait for messages. The queue is created
 * when its owner first needs it and leaves the registry when that thread ends.
 */
#include "platform/ThreadMessages.h"

#include "platform/UniqueFd.h"

#include <sys/eventfd.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>

namespace qm {

namespace {

// The descriptor is readable exactly while the queue holds messages.
class MessageQueue {
public:
    MessageQueue() {
        fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!fd_) throw std::system_error(errno, std::generic_category(), "eventfd");
    }

    void Post(const ThreadMessage& m) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The eventfd counter moves between 0 and 1: three posts to an empty queue write once, and
        // the read that goes with emptying it brings the counter back to 0. Deque and counter
        // change under the same lock to stay in step.
        if (messages_.empty()) {
            uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
        }
        messages_.push_back(m);
    }

    bool Peek(ThreadMessage& out, bool remove) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (messages_.empty()) return false;
        out = messages_.front();
        if (remove) {
            messages_.pop_front();
            // While messages remain the descriptor must stay readable, or the next wait would
            // sleep on a non-empty queue.
            if (messages_.empty()) {
                uint64_t value;
                [[maybe_unused]] ssize_t n = ::read(fd_.get(), &value, sizeof value);
            }
        }
        return true;
    }

    std::vector<ThreadMessage> TakeAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ThreadMessage> all(messages_.begin(), messages_.end());
        if (!messages_.empty()) {
            messages_.clear();
            uint64_t value;
            [[maybe_unused]] ssize_t n = ::read(fd_.get(), &value, sizeof value);
        }
        return all;
    }

    bool HasMessages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return !messages_.empty();
    }

    int Fd() const { return fd_.get(); }

private:
    std::mutex mutex_;
    std::deque<ThreadMessage> messages_;
    UniqueFd fd_;
};

class QueueRegistry {
public:
    void Add(uint32_t id, std::shared_ptr<MessageQueue> q) {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_[id] = std::move(q);
    }
    void Remove(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        queues_.erase(id);
    }
    // The shared pointer keeps the queue alive if its thread removes it between this lookup and
    // the caller's use.
    std::shared_ptr<MessageQueue> Find(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = queues_.find(id);
        return it == queues_.end() ? nullptr : it->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues_;
};

QueueRegistry& Queues() {
    // Never destroyed: threads may still end while the process exits.
    static QueueRegistry* registry = new QueueRegistry;
    return *registry;
}

std::atomic<uint32_t> nextThreadId{1};

struct ThreadState {
    uint32_t id = 0;
    std::shared_ptr<MessageQueue> queue;
    // Covers threads that end without ReleaseMessageQueue, such as those not started through
    // ThreadHandle; otherwise the registry would keep their queues and posts would go on
    // succeeding.
    ~ThreadState() {
        if (queue) Queues().Remove(id);
    }
};

thread_local ThreadState currentThread;

MessageQueue& OwnQueue() {
    if (!currentThread.queue) {
        currentThread.queue = std::make_shared<MessageQueue>();
        // Removal later goes by the same id, so an id must be adopted before the queue is created.
        Queues().Add(CurrentThreadId(), currentThread.queue);
    }
    return *currentThread.queue;
}

} // namespace

uint32_t detail::AllocateThreadId() {
    uint32_t id;
    // 0 marks a thread that has no id yet, so it is skipped when the counter wraps: 0xFFFFFFFF,
    // then 1.
    do id = nextThreadId.fetch_add(1);
    while (id == 0);
    return id;
}

void detail::AdoptThreadId(uint32_t id) { currentThread.id = id; }

uint32_t CurrentThreadId() {
    if (currentThread.id == 0) currentThread.id = detail::AllocateThreadId();
    return currentThread.id;
}

void EnsureMessageQueue() { OwnQueue(); }

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    auto queue = Queues().Find(threadId);
    if (!queue) return false;
    // Runs outside the registry lock. If the target ends meanwhile, the message is dropped with
    // its queue although the result is true.
    queue->Post(ThreadMessage{message, wParam, lParam});
    return true;
}

bool PeekThreadMessage(ThreadMessage& out, bool remove) {
    if (!currentThread.queue) return false;
    return currentThread.queue->Peek(out, remove);
}

std::vector<ThreadMessage> TakeThreadMessages() {
    if (!currentThread.queue) return {};
    return currentThread.queue->TakeAll();
}

int detail::MessageQueueFd() { return OwnQueue().Fd(); }

bool detail::MessageQueueHasMessages() { return currentThread.queue && currentThread.queue->HasMessages(); }

void detail::ReleaseMessageQueue() {
    if (!currentThread.queue) return;
    Queues().Remove(currentThread.id);
    currentThread.queue.reset();
}

} // namespace qm
