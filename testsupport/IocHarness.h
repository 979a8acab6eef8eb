#pragma once
// The completion-port harness shared by the tests and the benchmarks: a
// loopback server (listener, port, workers, the connection set and an
// acceptor thread that deletes closed connections outside every connection
// lock, as the engine does) and the client side's loopback connect. It uses
// no test framework, so the benchmarks link it as well; callers check
// Ready() and Stop() their own way.
#include "foundation/net/IOCConnectionSet.h"
#include "foundation/net/IOCThread.h"
#include "foundation/threads/Lock.h"
#include "platform/Socket.h"
#include "platform/SocketEvent.h"
#include "platform/UniqueFd.h"
#include "platform/Wait.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qmtest {

inline qm::SocketAddress LoopbackAddress(uint16_t port = 0) {
    uint32_t lo = 0;
    qm::ParseDottedAddress("127.0.0.1", lo);
    return qm::SocketAddress{lo, qm::HostToNetworkPort(port)};
}

// A non-blocking socket connected to `to`, or none when the connect did
// not finish within the time-out.
inline qm::UniqueFd ConnectLoopback(const qm::SocketAddress& to, uint32_t timeoutMs = 10000) {
    qm::UniqueFd s = qm::CreateTcpSocket();
    if (!s) return s;
    qm::StartConnect(s.get(), to);
    qm::SocketEvent event;
    event.Select(s.get(), qm::kNetConnect);
    if (qm::WaitForOne(event, timeoutMs) != 0 || qm::PendingSocketError(s.get()) != 0) return qm::UniqueFd();
    return s;
}

// A worker of the port serving the set, configured but not started: no
// database, named like the engine's web workers.
inline std::unique_ptr<CIOCThread> NewIocWorker(qm::SocketCompletionPort& port, CIOCConnectionSet& connections) {
    auto worker = std::make_unique<CIOCThread>();
    worker->m_name = "HTTP Thread";
    worker->m_noDatabase = true;
    worker->m_completionPort = &port;
    worker->m_connections = &connections;
    return worker;
}

template <class Connection>
class IocServer;

// The base of the connections an IocServer serves (Socket is CIOCSocket or a
// subclass): it reports its close to the server, which deletes it later.
template <class Socket>
class IocServedConnection : public Socket {
public:
    using ServedSocket = Socket;
    explicit IocServedConnection(qm::UniqueFd socket) : Socket(std::move(socket)) {}

    // Called once the connection is bound to the port: the first read.
    virtual void Begin() {
        CSingleCrit guard(this->ConnectionLock());
        this->IssueRead();
    }
    void Close(int error) override {
        const bool had = this->SocketHandle() != qm::kNoSocket;
        Socket::Close(error);
        if (had && closed_) closed_(this);
    }

private:
    template <class>
    friend class IocServer;
    std::function<void(IocServedConnection*)> closed_;
};

// Connection derives from IocServedConnection<some CIOCSocket>.
template <class Connection>
class IocServer {
public:
    using Make = std::function<Connection*(qm::UniqueFd socket)>;
    // Sees each connection as it closes (under the server's lock, on the
    // thread that closed it), e.g. to keep what it did.
    using Observe = std::function<void(Connection&)>;

    IocServer(int workers, Make make, Observe closed = {}, int backlog = 256)
        : make_(std::move(make)), observe_(std::move(closed)) {
        listener_ = qm::CreateTcpSocket();
        ready_ = listener_ && qm::BindSocket(listener_.get(), LoopbackAddress()) == 0 &&
                 qm::ListenSocket(listener_.get(), backlog) == 0 && qm::LocalAddressOf(listener_.get(), address_);
        for (int i = 0; i < workers; ++i) {
            auto worker = NewIocWorker(port_, connections_);
            if (!worker->Start()) {
                ready_ = false;
                continue;
            }
            workers_.push_back(std::move(worker));
        }
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~IocServer() { Stop(); }
    IocServer(const IocServer&) = delete;
    IocServer& operator=(const IocServer&) = delete;

    // Listening with every worker running.
    bool Ready() const { return ready_; }
    const qm::SocketAddress& Address() const { return address_; }
    int Port() const { return qm::NetworkToHostPort(address_.port); }
    int Accepted() const { return accepted_; }
    int Closed() const { return closed_; }
    int Deleted() const { return deleted_; }

    // Wait until that many connections have closed / been deleted.
    bool WaitForClosed(int count, uint32_t timeoutMs = 20000) {
        return WaitUntil([&] { return closed_ >= count; }, timeoutMs);
    }
    bool WaitForDeleted(int count, uint32_t timeoutMs = 20000) {
        return WaitUntil([&] { return deleted_ >= count; }, timeoutMs);
    }

    // Stops accepting, ends the workers and deletes the connections left;
    // true when every worker ended in time. Later calls do nothing.
    bool Stop() {
        if (stop_.exchange(true)) return stopped_;
        acceptor_.join();
        for (size_t i = 0; i < workers_.size(); ++i) CIOCThread::PostQuit(port_);
        stopped_ = true;
        for (auto& worker : workers_) stopped_ = worker->m_threadHandle->Wait(10000) && stopped_;
        port_.Close();
        connections_.DeleteAll();
        listener_.reset();
        return stopped_;
    }

private:
    using Served = IocServedConnection<typename Connection::ServedSocket>;

    void AcceptLoop() {
        qm::SocketEvent ready;
        ready.Select(listener_.get(), qm::kNetAccept);
        while (!stop_) {
            if (qm::WaitForOne(ready, 20) == 0) {
                ready.TakeReady();
                for (qm::UniqueFd s; (s = qm::AcceptSocket(listener_.get(), nullptr, nullptr));) Serve(std::move(s));
            }
            std::vector<Connection*> gone;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                gone.swap(gone_);
            }
            for (Connection* c : gone) {
                connections_.RemoveAndDelete(c);
                std::lock_guard<std::mutex> lock(mutex_);
                ++deleted_;
                changed_.notify_all();
            }
        }
    }
    void Serve(qm::UniqueFd socket) {
        Connection* c = make_(std::move(socket));
        static_cast<Served*>(c)->closed_ = [this](Served* served) {
            auto* gone = static_cast<Connection*>(served);
            std::lock_guard<std::mutex> lock(mutex_);
            if (observe_) observe_(*gone);
            gone_.push_back(gone);
            ++closed_;
            changed_.notify_all();
        };
        connections_.Add(c);
        c->BindToPort(port_);
        c->Begin();
        ++accepted_;
    }
    bool WaitUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done);
    }

    Make make_;
    Observe observe_;
    bool ready_ = false;
    bool stopped_ = false;
    qm::UniqueFd listener_;
    qm::SocketAddress address_;
    qm::SocketCompletionPort port_;
    CIOCConnectionSet connections_;
    std::vector<std::unique_ptr<CIOCThread>> workers_;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection*> gone_;
    std::atomic<int> closed_{0};
    std::atomic<int> deleted_{0};
};

} // namespace qmtest
