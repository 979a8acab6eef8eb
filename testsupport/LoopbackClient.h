#pragma once
// A test's own client connection to a server on 127.0.0.1: it writes a whole
// request and reads the answer until the server closes. Reads give up after
// a receive bound, so a server that never answers fails the test instead of
// hanging it (a bound, not a wait for a result).
#include <chrono>
#include <string>

namespace qmtest {

class LoopbackClient {
public:
    LoopbackClient(int port, std::chrono::seconds receiveBound);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    // Sends all the bytes; false once the server stopped taking them (it
    // answered and closed) or when not connected.
    bool Send(const std::string& bytes);
    // Everything the server sends until it closes.
    std::string ReadUntilClosed();
    // Whether the last ReadUntilClosed ended because the server closed (and
    // not at the receive bound or on an error).
    bool ClosedByServer() const { return closedByServer_; }

private:
    int fd_ = -1;
    bool closedByServer_ = false;
};

// One connection: sends the request (as much as the server takes: it may
// answer before reading all of it) and returns the answer read until close.
std::string ExchangeOverLoopback(int port, const std::string& request, std::chrono::seconds receiveBound);

} // namespace qmtest
