#pragma once
// The socket event: what the owner of an event-driven socket keeps in its
// wait list (the Windows event registered with WSAEventSelect). It is
// signalled while the socket has one of the registered network events, so
// the socket's readiness joins the same wait as the thread's events and
// messages. Without a socket (or with nothing registered) it is never
// signalled.
#include "platform/Waitable.h"

namespace qm {

// Network events a socket can be registered for (the FD_* of Winsock).
enum NetworkEvent : unsigned {
    kNetRead = 0x01,
    kNetWrite = 0x02,
    kNetAccept = 0x08,
    kNetConnect = 0x10,
    kNetClose = 0x20,
};

class SocketEvent : public Waitable {
public:
    SocketEvent() = default;
    SocketEvent(const SocketEvent&) = delete;
    SocketEvent& operator=(const SocketEvent&) = delete;

    // Registers the socket (kNoSocket: none) for those events.
    void Select(int socket, unsigned events) {
        socket_ = socket;
        events_ = events;
        ready_ = 0;
    }
    // Write readiness is asked for only while the socket has bytes to send
    // (or a write notice is due): poll is level-triggered, so a socket that
    // is always writable would otherwise keep the wait busy.
    void SetWantWrite(bool want) { wantWrite_ = want; }
    bool WantWrite() const { return wantWrite_; }
    unsigned Events() const { return events_; }
    int Socket() const { return socket_; }

    // What the last wait saw, cleared (the reset of the Windows event).
    short TakeReady() {
        short r = ready_;
        ready_ = 0;
        return r;
    }

    int WaitFd() const override { return events_ ? socket_ : -1; }
    short WaitInterest() const override {
        short interest = 0;
        // Close alone: the bytes the peer sent stay unread and wake nobody.
        if (events_ == kNetClose) return kWaitPeerClosed;
        if (events_ & (kNetRead | kNetAccept | kNetClose)) interest |= kWaitReadable;
        if (events_ & kNetConnect) interest |= kWaitWritable;
        if ((events_ & kNetWrite) && wantWrite_) interest |= kWaitWritable;
        return interest;
    }
    bool TryAcquire(short ready) override {
        ready_ |= ready;
        return true;
    }

private:
    int socket_ = -1;
    unsigned events_ = 0;
    bool wantWrite_ = false;
    short ready_ = 0;
};

} // namespace qm
