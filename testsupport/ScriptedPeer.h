#pragma once
// A scripted TCP peer on 127.0.0.1 for the helper-socket tests: a thread
// accepts connections on a free port and runs a script on each, with
// blocking reads that give up after a while, so a faulty client fails the
// test instead of hanging it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "testsupport/TestSupport.h"

namespace qmtest {

class PeerConnection {
public:
    explicit PeerConnection(int fd) : fd_(fd) {
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~PeerConnection() { Close(); }

    // One line without its CR LF; false at end of stream or on a failure.
    bool ReadLine(std::string& line) {
        line.clear();
        char c;
        for (;;) {
            if (::recv(fd_, &c, 1, 0) != 1) return false;
            if (c == '\n') break;
            line += c;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }
    bool ReadExact(size_t count, std::string& out) {
        out.clear();
        char buffer[4096];
        while (out.size() < count) {
            ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0) return false;
            out.append(buffer, size_t(n));
        }
        return true;
    }
    // True when the next read finds the end of the stream.
    bool AtEndOfStream() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    // True when the client closed within `ms` milliseconds.
    bool ClosedWithin(int ms) {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, ms) > 0 && AtEndOfStream();
    }
    void Write(const std::string& text) {
        size_t sent = 0;
        while (sent < text.size()) {
            ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += size_t(n);
        }
    }
    // Ends the connection with a reset instead of an orderly close.
    void Reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class ScriptedPeer {
public:
    using Script = std::function<void(PeerConnection&)>;

    explicit ScriptedPeer(Script script, int connections = 1) : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener_, 8);
        socklen_t len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) return;
                PeerConnection connection(fd);
                script_(connection);
            }
        });
    }
    ~ScriptedPeer() {
        Join();
        ::close(listener_);
    }
    uint16_t Port() const { return port_; }
    // Waits for the script of the connection being served; connections
    // not made by now are not waited for.
    void Join() {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

private:
    Script script_;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace qmtest
