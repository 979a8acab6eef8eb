#pragma once
// The one interface through which objects join a thread's wait.
//
// A wait (platform/Wait.h) polls the descriptor of every object in its list
// and, in list order, asks each object that poll reported ready whether it
// is really signalled. Events, thread handles and sockets all implement this,
// so one wait covers a thread's stop event, its sockets and its messages.
//
// How to implement it (e.g. for a socket):
// - WaitFd(): a descriptor that poll(2) reports ready when the object may be
//   signalled; it must stay valid while the object is in any wait list.
// - WaitInterest(): the readiness to ask poll for (kWaitReadable,
//   kWaitWritable, or both); read on every wait, so it may change between
//   waits (a socket asks for writability only while it has data to send or
//   a connect is pending). Error and hang-up are always reported.
// - TryAcquire(ready): called by the waiting thread with what poll reported.
//   Answer true when the object counts as signalled: the wait then returns
//   its index. An object that resets on being waited for (auto-reset events)
//   consumes its signal here, atomically, so that of several waiters only one
//   gets it. Answer false for a spurious readiness; the wait goes on. A socket
//   typically records `ready` for its network-event handler and answers true.
//   Never block in TryAcquire.
#include <cstdint>

namespace qm {

// Readiness bits; the same values as poll(2)'s POLLIN, POLLOUT, POLLERR, POLLHUP.
inline constexpr short kWaitReadable = 0x001;
inline constexpr short kWaitWritable = 0x004;
inline constexpr short kWaitError = 0x008;
inline constexpr short kWaitHangup = 0x010;
// The peer shut its sending side (poll's POLLRDHUP): a socket can watch for
// its close alone while unread bytes wait in it.
inline constexpr short kWaitPeerClosed = 0x2000;

class Waitable {
public:
    virtual ~Waitable() = default;
    virtual int WaitFd() const = 0;
    virtual short WaitInterest() const { return kWaitReadable; }
    virtual bool TryAcquire(short ready) = 0;
};

} // namespace qm
