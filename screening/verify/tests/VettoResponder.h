/*
 * Plays a UDP server for a test, on a thread of its own. The constructor binds two loopback
 * sockets to ports the system picks and then starts the loop, which receives on the first, stores
 * each client datagram and hands it to the answer function. Requests() and the loop share the
 * stored list under the mutex. The destructor wakes the loop with a datagram from the second
 * socket and joins the thread.
 */
#pragma once
// A stand-in Vetto server on a loopback UDP port: it records each request
// and answers with what the test's function returns for it (nothing for an
// empty text), from its own port or, when told, from another one.
#include "platform/Socket.h"
#include "platform/UdpSocket.h"
#include "platform/UniqueFd.h"

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmtest {

class VettoResponder {
public:
    using Answer = std::function<std::string(const std::string& request)>;

    explicit VettoResponder(Answer answer, bool replyFromOtherPort = false)
        : answer_(std::move(answer)), otherPort_(replyFromOtherPort) {
        uint32_t loopback = 0;
        qm::ParseDottedAddress("127.0.0.1", loopback);
        socket_ = qm::CreateUdpSocket();
        other_ = qm::CreateUdpSocket();
        qm::BindDatagram(socket_.get(), {loopback, 0});
        qm::BindDatagram(other_.get(), {loopback, 0});
        qm::SocketAddress local;
        qm::LocalAddressOf(socket_.get(), local);
        port_ = qm::NetworkToHostPort(local.port);
        // Started in the body, not in the initialiser list: the loop uses mutex_ and requests_,
        // which are declared after thread_.
        thread_ = std::thread([this] { Serve(); });
    }
    ~VettoResponder() {
        // A datagram from the responder's own other socket ends the loop.
        int error = 0;
        uint32_t loopback = 0;
        qm::ParseDottedAddress("127.0.0.1", loopback);
        qm::SendDatagramTo(other_.get(), "", 0, {loopback, qm::HostToNetworkPort(uint16_t(port_))}, &error);
        thread_.join();
    }
    VettoResponder(const VettoResponder&) = delete;
    VettoResponder& operator=(const VettoResponder&) = delete;

    int Port() const { return port_; }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }

private:
    void Serve() {
        qm::SocketAddress otherAddress;
        qm::LocalAddressOf(other_.get(), otherAddress);
        for (;;) {
            int error = 0;
            // A minute without a datagram ends the loop too.
            if (qm::WaitReadable(socket_.get(), 60000, &error) <= 0) return;
            char buffer[1024];
            qm::SocketAddress from;
            long n = qm::ReceiveDatagram(socket_.get(), buffer, sizeof buffer, &from, &error);
            if (n < 0) continue;
            // Checked before storing, so the stop datagram never shows up in Requests().
            if (from.port == otherAddress.port && from.address == otherAddress.address) return;
            const std::string request(buffer, size_t(n));
            {
                std::lock_guard<std::mutex> hold(mutex_);
                requests_.push_back(request);
            }
            // Runs on the responder's thread without the lock, after the request is stored: a
            // client that has its reply finds the request in Requests().
            const std::string reply = answer_(request);
            if (reply.empty()) continue;
            qm::SendDatagramTo(otherPort_ ? other_.get() : socket_.get(), reply.data(), reply.size(), from, &error);
        }
    }

    Answer answer_;
    bool otherPort_;
    qm::UniqueFd socket_;
    qm::UniqueFd other_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

} // namespace qmtest
