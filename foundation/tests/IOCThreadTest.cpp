/*
 * Runs completion-port workers against loopback sockets and against packets posted by hand. In the
 * echo server an acceptor thread adds each new connection to a shared set, binds it to the port
 * and starts its first read; from then on the completions taken by the workers drive its reads and
 * writes. A closing connection only queues its pointer, and the acceptor later removes and deletes
 * it. Workers need their port and set before they start, and must have ended before either goes
 * away. The smaller tests check quit packets, completions for deleted connections, empty reads and
 * short writes.
 */
#include <gtest/gtest.h>

#include "foundation/IOCConnectionSet.h"
#include "foundation/IOCThread.h"
#include "foundation/tests/SocketTestSupport.h"
#include "platform/Socket.h"
#include "platform/SocketEvent.h"
#include "platform/Wait.h"
#include "platform/WinsockErrors.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The test protocol: every byte read is written back, in order. Writes
// wait for the one before them; closes are reported to the "engine" (the
// acceptor), which deletes the connection outside every connection lock.
class EchoConnection : public CIOCSocket {
public:
    // The closed callback is told once that the connection has ended; amplify is how many times
    // each block read is written back.
    EchoConnection(qm::UniqueFd socket, std::function<void(EchoConnection*)> closed, size_t amplify)
        : CIOCSocket(std::move(socket)), closed_(std::move(closed)), amplify_(amplify) {}

    // This runs on the acceptor thread while a worker may already serve the port, so it takes the
    // connection lock itself; the completion handlers below take none.
    void Begin() {
        CCriticalSectionGuard guard(ConnectionLock());
        IssueRead();
    }
    void OnReadComplete(int fill) override {
        CIOCSocket::OnReadComplete(fill);
        // The copies are of the whole block, not of single bytes: with 64, a read of 100 bytes
        // adds 6400 to pending_.
        for (size_t i = 0; i < amplify_; ++i) pending_.append(ReceiveBuffer().Data(), size_t(fill));
        ReceiveBuffer().Clear();  // every byte taken
        Flush();
        // The socket may have been closed by the time the flush returns, and a closed connection
        // must not start another read. Reading goes on while a write is running; what arrives
        // meanwhile gathers in pending_.
        if (SocketHandle() != qm::kNoSocket) IssueRead();
    }
    void OnWriteComplete(int bytes) override {
        writing_ = false;
        // After a short write the remainder is still in the send buffer and must go out before
        // anything newer, so it is written on directly. Only when nothing is left does Flush take
        // the bytes gathered in pending_.
        if (QueuedSendBytes() > 0 && bytes > 0) {
            writing_ = true;
            IssueWrite();
        } else {
            Flush();
        }
    }
    void Close(int error) override {
        // The state is taken before the base class drops the handle. A second Close then finds no
        // socket and reports nothing; otherwise the acceptor would get the same pointer twice and
        // delete it twice.
        bool had = SocketHandle() != qm::kNoSocket;
        CIOCSocket::Close(error);
        if (had && closed_) closed_(this);
    }

private:
    struct CCriticalSectionGuard {
        explicit CCriticalSectionGuard(CCriticalSection& c) : c_(c) { c_.Lock(); }
        ~CCriticalSectionGuard() { c_.Unlock(); }
        CCriticalSection& c_;
    };
    void Flush() {
        // One write at a time keeps the echo in order. Bytes held back here are sent by the Flush
        // that follows the running write's completion.
        if (writing_ || pending_.empty() || SocketHandle() == qm::kNoSocket) return;
        writing_ = true;
        std::string out;
        // The swap leaves pending_ empty for the bytes read while this write runs.
        out.swap(pending_);
        QueueSend(out.data(), int(out.size()));
    }

    std::function<void(EchoConnection*)> closed_;
    size_t amplify_;
    std::string pending_;
    bool writing_ = false;
};

// The server side: a port, its workers, the connection set and an acceptor
// thread that also deletes closed connections, as the engine does.
class EchoServer {
public:
    explicit EchoServer(int workers, size_t amplify = 1) : amplify_(amplify) {
        listener_ = qm::CreateTcpSocket();
        uint32_t lo = 0;
        qm::ParseDottedAddress("127.0.0.1", lo);
        // Port 0 lets the system pick a free port; LocalAddressOf reads back which one, for the
        // clients to connect to.
        EXPECT_EQ(qm::BindSocket(listener_.get(), qm::SocketAddress{lo, 0}), 0);
        EXPECT_EQ(qm::ListenSocket(listener_.get(), 256), 0);
        qm::LocalAddressOf(listener_.get(), address_);
        for (int i = 0; i < workers; ++i) {
            auto w = std::make_unique<CIOCThread>();
            w->m_name = "HTTP Thread";
            w->m_noDatabase = true;
            w->m_completionPort = &port_;
            w->m_connections = &connections_;
            EXPECT_TRUE(w->Start());
            workers_.push_back(std::move(w));
        }
        // The acceptor starts last because it uses the listener, the port and the set, and hands
        // connections to workers that should already be running.
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    // The order matters. Once the acceptor is joined, no connection is added or deleted any more.
    // Each worker then takes one quit packet and ends, and only when none can touch a connection
    // are the port closed and the remaining connections deleted.
    ~EchoServer() {
        stop_ = true;
        acceptor_.join();
        for (size_t i = 0; i < workers_.size(); ++i) CIOCThread::PostQuit(port_);
        for (auto& w : workers_) EXPECT_TRUE(w->m_threadHandle->Wait(10000));
        port_.Close();
        connections_.DeleteAll();
    }
    const qm::SocketAddress& Address() const { return address_; }
    int Accepted() const { return accepted_; }
    int Deleted() const { return deleted_; }

private:
    void AcceptLoop() {
        qm::SocketEvent ready;
        ready.Select(listener_.get(), qm::kNetAccept);
        while (!stop_) {
            // The short wait also sets the pace for noticing stop_ and for deleting closed
            // connections when no client arrives.
            if (qm::WaitForOne(ready, 20) == 0) {
                // One signal may stand for several waiting clients, so accepting goes on until
                // none is left.
                for (;;) {
                    qm::UniqueFd s = qm::AcceptSocket(listener_.get(), nullptr, nullptr);
                    if (!s) break;
                    auto* c = new EchoConnection(
                        std::move(s),
                        [this](EchoConnection* gone) {
                            // The callback runs inside the connection's own Close, so it may only
                            // note the pointer; deleting here would destroy the object under its
                            // running method.
                            std::lock_guard<std::mutex> lock(closedMutex_);
                            closed_.push_back(gone);
                        },
                        amplify_);
                    // The connection must be in the set before its first read can complete,
                    // because a worker drops completions for connections the set does not hold.
                    connections_.Add(c);
                    c->BindToPort(port_);
                    c->Begin();
                    ++accepted_;
                }
            }
            std::vector<EchoConnection*> gone;
            {
                std::lock_guard<std::mutex> lock(closedMutex_);
                // Taking the list by swap keeps the mutex for a moment only, so a closing
                // connection does not wait for the deletions below.
                gone.swap(closed_);
            }
            for (EchoConnection* c : gone) {
                connections_.RemoveAndDelete(c);
                ++deleted_;
            }
        }
    }

    size_t amplify_;
    qm::UniqueFd listener_;
    qm::SocketAddress address_;
    qm::SocketCompletionPort port_;
    CIOCConnectionSet connections_;
    std::vector<std::unique_ptr<CIOCThread>> workers_;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> deleted_{0};
    std::mutex closedMutex_;
    std::vector<EchoConnection*> closed_;
};

// One client: sends its bytes in uneven pieces while reading the echo; true
// when exactly the sent bytes came back.
bool RunEchoClient(const qm::SocketAddress& to, unsigned seed, size_t size) {
    // A fixed seed per client makes its data the same in every run.
    std::mt19937 random(seed);
    std::string sent(size, '\0');
    for (char& c : sent) c = char(random());
    qm::UniqueFd s = qm::CreateTcpSocket();
    qm::StartConnect(s.get(), to);
    qm::SocketEvent event;
    event.Select(s.get(), qm::kNetConnect);
    // The event also reports a failed connect, so the pending error decides whether it succeeded.
    if (qm::WaitForOne(event, 10000) != 0 || qm::PendingSocketError(s.get()) != 0) return false;
    event.Select(s.get(), qm::kNetRead | qm::kNetWrite);
    std::string got;
    size_t offset = 0;
    std::vector<char> buf(16384);
    const uint32_t start = qm::TickCount();
    while (got.size() < size && qm::TickCount() - start < 60000) {
        // Once everything is sent, interest in writing is dropped; a socket that stays writable
        // would otherwise wake the loop again and again.
        event.SetWantWrite(offset < size);
        if (qm::WaitForOne(event, 1000) != 0) continue;
        event.TakeReady();
        if (offset < size) {
            // A piece has 1 to 3000 bytes, capped by what is left to send.
            size_t piece = std::min<size_t>(size - offset, 1 + random() % 3000);
            int error = 0;
            long n = qm::SendBytes(s.get(), sent.data() + offset, piece, &error);
            if (n > 0) offset += size_t(n);
        }
        int error = 0;
        long n = qm::ReceiveBytes(s.get(), buf.data(), buf.size(), &error);
        // The peer closed before the whole echo arrived, so the comparison below fails. A negative
        // result only means nothing was read this time, and the loop goes on.
        if (n == 0) break;
        if (n > 0) got.append(buf.data(), size_t(n));
    }
    return got == sent;
}

TEST(IOCThreadTest, FourWorkersServe200ConcurrentClientsExactly) {
    const int clients = 200;
    const size_t size = 20000;
    std::atomic<int> good{0};
    {
        EchoServer server(4);
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                // Each client has its own seed and so its own data; bytes sent to the wrong
                // connection would make the comparison fail.
                if (RunEchoClient(server.Address(), unsigned(i + 1), size)) ++good;
            });
        for (auto& t : threads) t.join();
        // Every client closed: each connection ends and is deleted.
        for (int i = 0; i < 500 && server.Deleted() < clients; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above waits at most about 5 seconds (500 times 10 ms), since deletion happens
        // on the acceptor thread some time after the clients have closed.
        EXPECT_EQ(server.Accepted(), clients);
        EXPECT_EQ(server.Deleted(), clients);
    }
    EXPECT_EQ(good.load(), clients);
}

// Clients vanish while the server still writes large answers and reads:
// closes and deletions race with completions; ASan keeps watch.
TEST(IOCThreadTest, ConnectionsClosingMidOperationAreSafe) {
    EchoServer server(4, 64);  // each byte read is written back 64 times
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&, i] {
            qm::UniqueFd s = qm::CreateTcpSocket();
            qm::StartConnect(s.get(), server.Address());
            qm::SocketEvent event;
            event.Select(s.get(), qm::kNetConnect);
            if (qm::WaitForOne(event, 5000) == 0) {
                // Sizes run from 4096 to 7996 bytes, so the full answers would be 262144 to 511744
                // bytes, far more than any client here reads.
                std::string data(size_t(4096 + i * 100), 'x');
                qm::SendBytes(s.get(), data.data(), data.size(), nullptr);
                // Odd clients wait for part of the answer and so leave while the server is
                // writing; even ones leave straight after sending.
                if (i % 2) {
                    char buf[1000];
                    event.Select(s.get(), qm::kNetRead);
                    if (qm::WaitForOne(event, 2000) == 0) qm::ReceiveBytes(s.get(), buf, sizeof buf, nullptr);
                }
            }
            s.reset();  // unread data makes this a reset
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 500 && server.Deleted() < 40; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.Deleted(), 40);
}

TEST(IOCThreadTest, QuitPacketsStopExactlyThatManyWorkers) {
    qm::SocketCompletionPort port;
    CIOCConnectionSet connections;
    std::vector<std::unique_ptr<CIOCThread>> workers;
    for (int i = 0; i < 4; ++i) {
        auto w = std::make_unique<CIOCThread>();
        w->m_noDatabase = true;
        w->m_completionPort = &port;
        w->m_connections = &connections;
        ASSERT_TRUE(w->Start());
        workers.push_back(std::move(w));
    }
    auto ended = [&] {
        int n = 0;
        for (auto& w : workers) n += w->m_threadHandle->HasEnded() ? 1 : 0;
        return n;
    };
    // The request lives on this stack frame, which is long enough because the test waits for all
    // workers before it returns.
    qm::IoRequest notQuit{qm::kIoRead};
    port.Post(0, nullptr, &notQuit);  // keyless but not a quit: ignored
    CIOCThread::PostQuit(port);
    CIOCThread::PostQuit(port);
    for (int i = 0; i < 500 && ended() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Two workers have ended by now; the extra pause gives a third one, stopped by mistake, time
    // to show up in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended(), 2);
    // The other two quits must end the remaining workers before the port and the set they point to
    // go out of scope.
    CIOCThread::PostQuit(port);
    CIOCThread::PostQuit(port);
    for (auto& w : workers) EXPECT_TRUE(w->m_threadHandle->Wait(10000));
}

// A completion whose connection has already been deleted is dropped without
// touching it (ASan would report any use).
TEST(IOCThreadTest, CompletionForAConnectionAlreadyGoneIsDropped) {
    qm::SocketCompletionPort port;
    CIOCConnectionSet connections;
    CIOCThread worker;
    worker.m_noDatabase = true;
    worker.m_completionPort = &port;
    worker.m_connections = &connections;
    ASSERT_TRUE(worker.Start());

    auto* gone = new CIOCSocket(qm::UniqueFd());
    connections.Add(gone);
    // The request belongs to the connection, so its address has to be fetched before the deletion.
    qm::IoRequest* request = gone->ReadRequest();
    connections.RemoveAndDelete(gone);
    // Key and request both point to freed memory now. The worker may compare the key with the set
    // but must not follow either pointer.
    port.Post(10, gone, request);
    // The quit is queued behind the stale packet, so the worker's end shows that it got past that
    // packet.
    CIOCThread::PostQuit(port);
    EXPECT_TRUE(worker.m_threadHandle->Wait(10000));
}

// Read completions with no bytes close the connection without a read
// handler call; after a handler the fill is 0 whatever it did.
class RecordingConnection : public CIOCSocket {
public:
    using CIOCSocket::CIOCSocket;
    using CIOCSocket::ReceiveBuffer;
    using CIOCSocket::SendBuffer;
    std::vector<int> fills;
    int closes = 0;
    void OnReadComplete(int fill) override {
        // Neither the base class is called nor the buffer cleared, so the reset checked below has
        // to come from the code around the handler.
        fills.push_back(fill);  // a careless handler takes nothing
    }
    void Close(int error) override {
        ++closes;
        CIOCSocket::Close(error);
    }
};

// The worker is never started: LoopStep runs on the test's own thread and handles one packet per
// call, so the state can be checked between the two.
TEST(IOCThreadTest, ZeroByteReadClosesAndFillIsResetAfterHandler) {
    qmtest::LoopbackPair pair;
    qm::SocketCompletionPort port;
    CIOCConnectionSet connections;
    auto* c = new RecordingConnection(std::move(pair.accepted));
    connections.Add(c);
    c->BindToPort(port);
    CIOCThread worker;
    worker.m_noDatabase = true;
    worker.m_completionPort = &port;
    worker.m_connections = &connections;
    // No real read takes place, so the buffer needs room for the 5 bytes the first packet claims.
    ASSERT_TRUE(c->ReceiveBuffer().Reserve(16));

    port.Post(5, c, c->ReadRequest());
    port.Post(0, c, c->ReadRequest());
    EXPECT_TRUE(worker.LoopStep());
    EXPECT_EQ(c->fills, std::vector<int>{5});
    EXPECT_EQ(c->ReceiveBuffer().Size(), 0u);
    EXPECT_EQ(c->closes, 0);
    EXPECT_TRUE(worker.LoopStep());
    EXPECT_EQ(c->fills.size(), 1u);
    EXPECT_EQ(c->closes, 1);
    EXPECT_EQ(c->SocketHandle(), qm::kNoSocket);
}

TEST(IOCThreadTest, ShortWriteCompletionLeavesTheRestInFront) {
    RecordingConnection c{qm::UniqueFd()};
    c.QueueSend("abcdef", 6);  // no port: nothing is started
    // The completion reports 2 of the 6 queued bytes as written: "ab" leaves the buffer and "cdef"
    // moves to its front, ready for the next write.
    c.OnIoComplete(2, qm::kIoWrite);
    EXPECT_EQ(std::string(c.SendBuffer().Data(), c.SendBuffer().Size()), "cdef");
    EXPECT_EQ(c.BytesSent(), 2);
}

} // namespace
