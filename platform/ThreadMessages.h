#pragma once
// Thread ids and per-thread message queues (the Windows thread message queue
// with PostThreadMessage). A thread's queue exists from its first call of
// EnsureMessageQueue (or of a wait that includes messages) until the thread
// ends; posting to a thread without a queue fails, as on Windows.
#include <cstdint>
#include <vector>

namespace qm {

inline constexpr uint32_t WM_QUIT = 0x0012;
inline constexpr uint32_t WM_USER = 0x0400;

struct ThreadMessage {
    uint32_t message = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// This thread's 32-bit id, never 0, unique within the process; threads
// started by ThreadHandle::Start have theirs before they run.
uint32_t CurrentThreadId();

// Creates this thread's queue when it has none.
void EnsureMessageQueue();

// Appends a message to the queue of that thread; false when the thread has
// no queue (not created yet, or the thread has ended).
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0);

// Takes (remove) or looks at the oldest message of this thread's queue;
// false when it is empty.
bool PeekThreadMessage(ThreadMessage& out, bool remove);

// Takes every message queued at this moment, oldest first; messages posted
// meanwhile wait for the next call. Lets a loop handle one batch at a time.
std::vector<ThreadMessage> TakeThreadMessages();

namespace detail {
// The descriptor that is readable while this thread's queue holds messages
// (creates the queue); used by the wait.
int MessageQueueFd();
bool MessageQueueHasMessages();
// Drops this thread's queue; later posts to it fail. Run as a thread ends.
void ReleaseMessageQueue();
// Gives the calling thread a pre-allocated id (ThreadHandle::Start).
void AdoptThreadId(uint32_t id);
uint32_t AllocateThreadId();
} // namespace detail

} // namespace qm
