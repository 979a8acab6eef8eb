/*
 * Runs CIOCThread workers on a SocketCompletionPort and checks how completions reach their
 * connections. An echo server built on the IocServer harness loads the whole cycle of read,
 * handler, queued write and write completion, first with many clients and then with clients that
 * vanish. The remaining tests post packets or call the completion handler by hand, so that quits,
 * completions for deleted connections, empty reads and short writes come in a known order.
 */
#include <gtest/gtest.h>

#include "foundation/net/IOCConnectionSet.h"
#include "foundation/net/IOCThread.h"
#include "foundation/net/tests/SocketTestSupport.h"
#include "platform/Socket.h"
#include "platform/SocketEvent.h"
#include "platform/Wait.h"
#include "platform/WinsockErrors.h"
#include "testsupport/IocHarness.h"
#include "testsupport/TestSupport.h"

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// The test protocol: every byte read is written back, in order. Writes
// wait for the one before them.
class EchoConnection : public qmtest::IocServedConnection<CIOCSocket> {
public:
    EchoConnection(qm::UniqueFd socket, size_t amplify) : IocServedConnection(std::move(socket)), amplify_(amplify) {}

    // The whole chunk is appended amplify_ times, so "ab" with 2 becomes "abab". The buffer is
    // cleared before the next read is issued, and the handle is checked after Flush because a
    // closed socket must not start another read.
    void OnReadComplete(int fill) override {
        CIOCSocket::OnReadComplete(fill);
        for (size_t i = 0; i < amplify_; ++i) pending_.append(ReceiveBuffer().Data(), size_t(fill));
        ReceiveBuffer().Clear(); // every byte taken
        Flush();
        if (SocketHandle() != qm::kNoSocket) IssueRead();
    }
    // After a short write the rest of the send buffer goes first; text gathered in pending_ waits
    // until that buffer is empty. This keeps the echo in order.
    void OnWriteComplete(int bytes) override {
        writing_ = false;
        if (QueuedSendBytes() > 0 && bytes > 0) {
            writing_ = true;
            IssueWrite();
        } else {
            Flush();
        }
    }

private:
    // Does nothing while a write is under way, as OnWriteComplete calls it again. The swap leaves
    // pending_ empty, so whatever is read during this write collects there for the next batch.
    void Flush() {
        if (writing_ || pending_.empty() || SocketHandle() == qm::kNoSocket) return;
        writing_ = true;
        std::string out;
        out.swap(pending_);
        QueueSend(out.data(), int(out.size()));
    }

    size_t amplify_;
    std::string pending_;
    // True from the start of a write until its completion, so at most one write runs per
    // connection. It is also set again for the remainder of a short write.
    bool writing_ = false;
};

class EchoServer : public qmtest::IocServer<EchoConnection> {
public:
    // The factory lambda takes amplify by value because it is called for connections accepted long
    // after this constructor has returned.
    explicit EchoServer(int workers, size_t amplify = 1)
        : IocServer(workers,
                    [amplify](qm::UniqueFd socket) { return new EchoConnection(std::move(socket), amplify); }) {
        EXPECT_TRUE(Ready());
    }
    // Stopping is checked here, so each test that uses the server also proves that its workers
    // end.
    ~EchoServer() { EXPECT_TRUE(Stop()); }
};

// One client: sends its bytes in uneven pieces while reading the echo; true
// when exactly the sent bytes came back.
bool RunEchoClient(const qm::SocketAddress& to, unsigned seed, size_t size) {
    // A fixed seed makes each client's bytes and piece sizes the same on every run.
    std::mt19937 random(seed);
    std::string sent(size, '\0');
    for (char& c : sent) c = char(random());
    qm::UniqueFd s = qmtest::ConnectLoopback(to);
    if (!s) return false;
    qm::SocketEvent event;
    event.Select(s.get(), qm::kNetRead | qm::kNetWrite);
    std::string got;
    size_t offset = 0;
    std::vector<char> buf(16384);
    const uint32_t start = qm::TickCount();
    // The unsigned difference stays right across a tick wrap. After 60 seconds the loop gives up,
    // and the comparison at the end fails.
    while (got.size() < size && qm::TickCount() - start < 60000) {
        // A socket with free send space is writable almost all the time, so asking for that after
        // the last byte would make every wait return at once.
        event.SetWantWrite(offset < size);
        if (qm::WaitForOne(event, 1000) != 0) continue;
        event.TakeReady();
        if (offset < size) {
            // Pieces run from 1 to 3000 bytes, cut to what is left. Only the bytes really sent
            // advance offset, so a partial or blocked send is picked up again in a later round.
            size_t piece = std::min<size_t>(size - offset, 1 + random() % 3000);
            int error = 0;
            long n = qm::SendBytes(s.get(), sent.data() + offset, piece, &error);
            if (n > 0) offset += size_t(n);
        }
        int error = 0;
        long n = qm::ReceiveBytes(s.get(), buf.data(), buf.size(), &error);
        // Zero means that the server closed early, which leaves got too short. A negative result
        // only means another round.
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
                // Seeds run from 1 to 200, so each client sends different bytes, and an echo
                // delivered to the wrong connection would be noticed.
                if (RunEchoClient(server.Address(), unsigned(i + 1), size)) ++good;
            });
        for (auto& t : threads) t.join();
        // Every client closed: each connection ends and is deleted.
        EXPECT_TRUE(server.WaitForDeleted(clients));
        EXPECT_EQ(server.Accepted(), clients);
        EXPECT_EQ(server.Deleted(), clients);
    }
    EXPECT_EQ(good.load(), clients);
}

// Clients vanish while the server still writes large answers and reads:
// closes and deletions race with completions; ASan keeps watch.
TEST(IOCThreadTest, ConnectionsClosingMidOperationAreSafe) {
    // The smallest request, 4096 bytes, asks for 262144 bytes back, so a client that leaves early
    // is likely to leave writes unfinished.
    EchoServer server(4, 64); // each byte read is written back 64 times
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i)
        threads.emplace_back([&, i] {
            qm::UniqueFd s = qmtest::ConnectLoopback(server.Address(), 5000);
            if (!s) return;
            std::string data(size_t(4096 + i * 100), 'x');
            qm::SendBytes(s.get(), data.data(), data.size(), nullptr);
            // Odd clients wait for the first part of the answer before they go, even ones leave
            // straight after sending, so the closes fall at different stages.
            if (i % 2) {
                char buf[1000];
                qm::SocketEvent event;
                event.Select(s.get(), qm::kNetRead);
                if (qm::WaitForOne(event, 2000) == 0) qm::ReceiveBytes(s.get(), buf, sizeof buf, nullptr);
            }
            s.reset(); // unread data makes this a reset
        });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(server.WaitForDeleted(40));
    EXPECT_EQ(server.Deleted(), 40);
}

TEST(IOCThreadTest, QuitPacketsStopExactlyThatManyWorkers) {
    qm::SocketCompletionPort port;
    CIOCConnectionSet connections;
    std::vector<std::unique_ptr<CIOCThread>> workers;
    for (int i = 0; i < 4; ++i) {
        auto w = qmtest::NewIocWorker(port, connections);
        ASSERT_TRUE(w->Start());
        workers.push_back(std::move(w));
    }
    // Counts the workers whose threads have ended; it doesn't wait.
    auto ended = [&] {
        int n = 0;
        for (auto& w : workers) n += w->m_threadHandle->HasEnded() ? 1 : 0;
        return n;
    };
    qm::IoRequest notQuit{qm::kIoRead};
    port.Post(0, nullptr, &notQuit); // keyless but not a quit: ignored
    CIOCThread::PostQuit(port);
    CIOCThread::PostQuit(port);
    // First waits until two have gone, then allows another 100 ms in which a third worker, wrongly
    // stopped, would show up.
    EXPECT_TRUE(qmtest::WaitUntil([&] { return ended() >= 2; }, std::chrono::seconds(20))) << ended();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended(), 2);
    CIOCThread::PostQuit(port);
    CIOCThread::PostQuit(port);
    // The workers use the port and the set, both locals of this test, so they have to end before
    // it returns.
    for (auto& w : workers) EXPECT_TRUE(w->m_threadHandle->Wait(10000));
}

// A completion whose connection has already been deleted is dropped without
// touching it (ASan would report any use).
TEST(IOCThreadTest, CompletionForAConnectionAlreadyGoneIsDropped) {
    qm::SocketCompletionPort port;
    CIOCConnectionSet connections;
    auto worker = qmtest::NewIocWorker(port, connections);
    ASSERT_TRUE(worker->Start());

    auto* gone = new CIOCSocket(qm::UniqueFd());
    connections.Add(gone);
    // The request's address is taken while the connection still exists; afterwards both pointers
    // are stale, and the worker may only look the key up in the set.
    qm::IoRequest* request = gone->ReadRequest();
    connections.RemoveAndDelete(gone);
    port.Post(10, gone, request);
    // The quit is queued behind the stale packet and there is one worker, so its ending shows that
    // it got past that packet.
    CIOCThread::PostQuit(port);
    EXPECT_TRUE(worker->m_threadHandle->Wait(10000));
}

// Read completions with no bytes close the connection without a read
// handler call; after a handler the buffer is empty whatever it did.
class RecordingConnection : public CIOCSocket {
public:
    using CIOCSocket::CIOCSocket;
    using CIOCSocket::ReceiveBuffer;
    using CIOCSocket::SendBuffer;
    std::vector<int> fills;
    int closes = 0;
    void OnReadComplete(int fill) override {
        fills.push_back(fill); // a careless handler takes nothing
    }
    // Counts the call and then really closes, so the test can check the handle too.
    void Close(int error) override {
        ++closes;
        CIOCSocket::Close(error);
    }
};

TEST(IOCThreadTest, ZeroByteReadClosesAndFillIsResetAfterHandler) {
    qmtest::LoopbackPair pair;
    qm::SocketCompletionPort port;
    CIOCConnectionSet connections;
    auto* c = new RecordingConnection(std::move(pair.accepted));
    connections.Add(c);
    c->BindToPort(port);
    // This worker is never started: the test calls LoopStep itself, which handles one packet per
    // call and lets it check between the two.
    auto worker = qmtest::NewIocWorker(port, connections);
    // The posted packet claims 5 bytes that no read delivered, so the buffer needs room for them
    // first.
    ASSERT_TRUE(c->ReceiveBuffer().Reserve(16));

    port.Post(5, c, c->ReadRequest());
    port.Post(0, c, c->ReadRequest());
    EXPECT_TRUE(worker->LoopStep());
    EXPECT_EQ(c->fills, std::vector<int>{5});
    EXPECT_EQ(c->ReceiveBuffer().Size(), 0u);
    EXPECT_EQ(c->closes, 0);
    // The empty read adds no entry to fills and closes once. The connection is still examined
    // afterwards, so closing must not delete it.
    EXPECT_TRUE(worker->LoopStep());
    EXPECT_EQ(c->fills.size(), 1u);
    EXPECT_EQ(c->closes, 1);
    EXPECT_EQ(c->SocketHandle(), qm::kNoSocket);
}

TEST(IOCThreadTest, ShortWriteCompletionLeavesTheRestInFront) {
    RecordingConnection c{qm::UniqueFd()};
    c.QueueSend("abcdef", 6); // no port: nothing is started
    // Two of the six bytes are reported as written, so "ab" leaves the front, "cdef" stays queued
    // and the sent count is 2.
    c.OnIoComplete(2, qm::kIoWrite);
    EXPECT_EQ(std::string(c.SendBuffer().Data(), c.SendBuffer().Size()), "cdef");
    EXPECT_EQ(c.BytesSent(), 2);
}

} // namespace
