#pragma once
// The I/O completion port over epoll: sockets are bound to the port with a
// key; reads and writes are started on them with a request record, and any
// worker thread waiting on the port receives the completion (bytes, key,
// request). One internal thread watches the sockets with epoll and does the
// transfers; completions wait in one queue for the workers. A write
// completes only when every byte is out (partial sends keep the write
// interest armed), as an overlapped write does. Packets can be posted
// without a socket (the quit packets that stop the workers).
#include "platform/UniqueFd.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace qm {

// The request record of one read or write (the overlapped structure); the
// operation code says what finished: 0 read, 1 write, 2 quit.
struct IoRequest {
    int operation = 0;
};

inline constexpr int kIoRead = 0;
inline constexpr int kIoWrite = 1;
inline constexpr int kIoQuit = 2;
inline constexpr int kIoPending = 997; // a started request completes later

struct Completion {
    uint32_t bytes = 0;
    void* key = nullptr;
    IoRequest* request = nullptr;
    int error = 0; // Winsock number of a failed request; 0 on success
};

class SocketCompletionPort {
public:
    // Throws std::system_error when epoll or its thread cannot be created.
    SocketCompletionPort();
    // Closes the port (see Close).
    ~SocketCompletionPort();
    SocketCompletionPort(const SocketCompletionPort&) = delete;
    SocketCompletionPort& operator=(const SocketCompletionPort&) = delete;

    // Binds a socket to the port; its completions carry `key`. False when
    // the socket is already bound or epoll refuses it.
    bool Associate(int socket, void* key);
    // Forgets the socket: requests still running are dropped without a
    // completion, and completions of it still queued are discarded, so the
    // key may be deleted once the socket is closed. Call before closing it.
    void Cancel(int socket);

    // Starts a transfer of at most `count` bytes into / of all `count` bytes
    // out of the caller's buffer, which must stay valid until the completion.
    // Returns kIoPending, or the failure (not bound, a request of that
    // direction still running, WSAEINVAL).
    int StartRead(int socket, IoRequest* request, void* buffer, size_t count);
    int StartWrite(int socket, IoRequest* request, const void* buffer, size_t count);

    // Queues a completion that no socket made.
    void Post(uint32_t bytes, void* key, IoRequest* request);

    // Waits for the next completion (timeoutMs: kInfinite for none). True for
    // a successful one; false for a failed request (with the request set),
    // or when the port is closed or the time-out passed (request null).
    bool GetQueued(Completion& out, uint32_t timeoutMs);

    // Wakes every waiter with a failure and refuses all further work.
    void Close();

private:
    struct Pending {
        IoRequest* request = nullptr;
        char* buffer = nullptr;
        size_t count = 0;
        size_t done = 0;
    };
    struct Entry {
        std::mutex mutex;
        int socket = -1;
        uint64_t id = 0;
        void* key = nullptr;
        bool cancelled = false;
        Pending read;
        Pending write;
    };

    void WatchLoop();
    std::shared_ptr<Entry> Find(int socket);
    std::shared_ptr<Entry> FindById(uint64_t id);
    // With the entry's lock held: moves what can move now, queues finished
    // requests and re-arms the watch for the rest.
    void Progress(Entry& entry);
    void Arm(Entry& entry);
    void Enqueue(const Completion& c);

    UniqueFd epoll_;
    UniqueFd wake_; // eventfd that ends the watch thread
    std::thread watcher_;

    std::mutex tableMutex_;
    std::unordered_map<int, std::shared_ptr<Entry>> bySocket_;
    std::unordered_map<uint64_t, std::shared_ptr<Entry>> byId_;
    uint64_t nextId_ = 1;

    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    std::deque<Completion> queue_;
    bool closed_ = false;
};

} // namespace qm
