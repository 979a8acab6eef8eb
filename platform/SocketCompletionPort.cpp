/*
 * Imitates a Windows completion port on top of epoll: a started read or write later yields one
 * Completion in a queue, which GetQueued hands out. Each associated socket has an Entry with at
 * most one pending read and one pending write. Progress tries the transfers, first on the caller's
 * thread and then on the watch thread whenever epoll reports the socket. tableMutex_ guards the
 * look-up tables, the entry's mutex its requests, and queueMutex_ the queue. queueMutex_ may be
 * taken while an entry's mutex is held, so never take them the other way round.
 */
#include "platform/SocketCompletionPort.h"

#include "platform/Socket.h"
#include "platform/Wait.h"
#include "platform/WinsockErrors.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace qm {

namespace {
// Marks the wake event in epoll's data. No entry may get this id, as WatchLoop ends when it sees
// it.
constexpr uint64_t kWakeId = 0;
}

SocketCompletionPort::SocketCompletionPort() {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) throw std::system_error(errno, std::generic_category(), "epoll_create1");
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) throw std::system_error(errno, std::generic_category(), "eventfd");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    // Started last, since the loop uses both descriptors at once.
    watcher_ = std::thread([this] { WatchLoop(); });
}

SocketCompletionPort::~SocketCompletionPort() { Close(); }

void SocketCompletionPort::Close() {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        closed_ = true;
        // Completions not yet fetched are dropped, and Enqueue refuses new ones from here on.
        queue_.clear();
    }
    queueReady_.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    // The wake event is never read, so it stays ready until the loop sees it. A thread cannot join
    // itself, hence the second test.
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

bool SocketCompletionPort::Associate(int socket, void* key) {
    if (socket < 0) return false;
    std::lock_guard<std::mutex> lock(tableMutex_);
    // A socket must be cancelled before its descriptor is closed: the number may be reused, and a
    // leftover entry would make this refuse the new socket.
    if (bySocket_.count(socket)) return false;
    auto entry = std::make_shared<Entry>();
    entry->socket = socket;
    entry->key = key;
    entry->id = nextId_++;
    // Registered disarmed; a started request arms it. One-shot, so a hang-up
    // is reported once and not again until a request asks for it.
    epoll_event ev{};
    ev.events = EPOLLONESHOT;
    // The id is not reused as a descriptor number is, so a late event of a cancelled socket cannot
    // reach its successor.
    ev.data.u64 = entry->id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, socket, &ev) < 0) return false;
    bySocket_[socket] = entry;
    byId_[entry->id] = entry;
    return true;
}

void SocketCompletionPort::Cancel(int socket) {
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        auto it = bySocket_.find(socket);
        if (it == bySocket_.end()) return;
        entry = it->second;
        bySocket_.erase(it);
        byId_.erase(entry->id);
    }
    void* key = nullptr;
    {
        // Waits for a transfer of the watch thread on this socket to end.
        std::lock_guard<std::mutex> lock(entry->mutex);
        // A thread that found the entry before it left the tables still holds it, and learns from
        // this flag to leave it alone.
        entry->cancelled = true;
        entry->read = Pending{};
        entry->write = Pending{};
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, socket, nullptr);
        key = entry->key;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    // Removes what is queued under the key, including posted completions and those of other
    // sockets with the same key. With a null key nothing is removed.
    for (auto it = queue_.begin(); it != queue_.end();) it = (key && it->key == key) ? queue_.erase(it) : it + 1;
}

std::shared_ptr<SocketCompletionPort::Entry> SocketCompletionPort::Find(int socket) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = bySocket_.find(socket);
    return it == bySocket_.end() ? nullptr : it->second;
}

std::shared_ptr<SocketCompletionPort::Entry> SocketCompletionPort::FindById(uint64_t id) {
    std::lock_guard<std::mutex> lock(tableMutex_);
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

int SocketCompletionPort::StartRead(int socket, IoRequest* request, void* buffer, size_t count) {
    auto entry = Find(socket);
    if (!entry || !request || !buffer) return WSAEINVAL;
    std::lock_guard<std::mutex> lock(entry->mutex);
    if (entry->cancelled || entry->read.request) return WSAEINVAL;
    // Only the pointer is kept, so the buffer must live until the completion arrives or Cancel
    // returns.
    entry->read = Pending{request, static_cast<char*>(buffer), count, 0};
    Progress(*entry);
    // Returned even when Progress has finished the read already; the result comes through the
    // queue alone, so callers have one path to handle.
    return kIoPending;
}

int SocketCompletionPort::StartWrite(int socket, IoRequest* request, const void* buffer, size_t count) {
    auto entry = Find(socket);
    // A null buffer is allowed for an empty write, which completes at once with 0 bytes.
    if (!entry || !request || (!buffer && count)) return WSAEINVAL;
    std::lock_guard<std::mutex> lock(entry->mutex);
    if (entry->cancelled || entry->write.request) return WSAEINVAL;
    entry->write = Pending{request, const_cast<char*>(static_cast<const char*>(buffer)), count, 0};
    Progress(*entry);
    return kIoPending;
}

// The caller holds the entry's mutex. An event for either direction retries both, which is
// harmless: a transfer that cannot move stays pending.
void SocketCompletionPort::Progress(Entry& entry) {
    if (entry.read.request) {
        int error = 0;
        long n = ReceiveBytes(entry.socket, entry.read.buffer, entry.read.count, &error);
        if (n >= 0 || error != WSAEWOULDBLOCK) {
            // 0 bytes is the peer's orderly close, reported as such.
            Enqueue(Completion{n > 0 ? uint32_t(n) : 0, entry.key, entry.read.request, n < 0 ? error : 0});
            entry.read = Pending{};
        }
    }
    if (entry.write.request) {
        int error = 0;
        // A write completes only when all of it is sent. If 10000 of 30000 bytes go out before the
        // socket would block, done stays at 10000 and the next event sends on from there.
        while (entry.write.done < entry.write.count) {
            long n = SendBytes(entry.socket, entry.write.buffer + entry.write.done,
                               entry.write.count - entry.write.done, &error);
            if (n <= 0) break;
            entry.write.done += size_t(n);
        }
        bool finished = entry.write.done == entry.write.count;
        if (finished || error != WSAEWOULDBLOCK) {
            // After a failure the count tells how much was sent before it.
            Enqueue(Completion{uint32_t(entry.write.done), entry.key, entry.write.request, finished ? 0 : error});
            entry.write = Pending{};
        }
    }
    Arm(entry);
}

void SocketCompletionPort::Arm(Entry& entry) {
    uint32_t events = 0;
    // EPOLLRDHUP wakes a waiting read when the peer closes its sending side.
    if (entry.read.request) events |= EPOLLIN | EPOLLRDHUP;
    if (entry.write.request) events |= EPOLLOUT;
    if (!events) return; // stays disarmed until the next request
    epoll_event ev{};
    // One-shot disarms the socket after each event, so this is needed again while a request is
    // pending. Changing the registration checks readiness anew, so data that arrived since the
    // last try is not missed.
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = entry.id;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, entry.socket, &ev);
}

void SocketCompletionPort::WatchLoop() {
    epoll_event events[64];
    for (;;) {
        int n = ::epoll_wait(epoll_.get(), events, 64, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kWakeId) return;
            auto entry = FindById(events[i].data.u64);
            if (!entry) continue; // cancelled meanwhile
            std::lock_guard<std::mutex> lock(entry->mutex);
            if (!entry->cancelled) Progress(*entry);
        }
    }
}

void SocketCompletionPort::Enqueue(const Completion& c) {
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (closed_) return;
        queue_.push_back(c);
    }
    queueReady_.notify_one();
}

void SocketCompletionPort::Post(uint32_t bytes, void* key, IoRequest* request) {
    Enqueue(Completion{bytes, key, request, 0});
}

bool SocketCompletionPort::GetQueued(Completion& out, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(queueMutex_);
    // The wait tests this again after each wake-up, so a spurious one does not end it.
    auto ready = [this] { return closed_ || !queue_.empty(); };
    if (timeoutMs == kInfinite) {
        queueReady_.wait(lock, ready);
    } else if (!queueReady_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        out = Completion{};
        out.error = WSAETIMEDOUT;
        return false;
    }
    // Closing wins over anything queued, and every waiting thread gets this answer.
    if (closed_) {
        out = Completion{};
        out.error = WSAEINVAL;
        return false;
    }
    out = queue_.front();
    queue_.pop_front();
    // A failed transfer returns false as well, but out then holds its key, request and byte count,
    // unlike after a time-out or a close.
    return out.error == 0;
}

} // namespace qm
