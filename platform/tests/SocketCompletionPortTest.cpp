/*
 * Drives the completion port with real loopback sockets and worker threads. A socket is associated
 * with a key, a read or write is started with a request, and GetQueued later hands back the key,
 * the request and the byte count. Packets can also be posted by hand, which is how workers are
 * told to quit. The tests cover shutdown, large writes, a closed peer and cancelling.
 */
#include <gtest/gtest.h>

#include "platform/Socket.h"
#include "platform/SocketCompletionPort.h"
#include "platform/Wait.h"
#include "platform/WinsockErrors.h"
#include "testsupport/TestSupport.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A connected loopback pair: [0] accepted, [1] the client.
struct Pair {
    qm::UniqueFd server;
    qm::UniqueFd client;
    // Binding to port 0 lets the system choose a free port, which is then read back for the client
    // to connect to.
    Pair() {
        qm::UniqueFd listener = qm::CreateTcpSocket();
        uint32_t lo = 0;
        qm::ParseDottedAddress("127.0.0.1", lo);
        EXPECT_EQ(qm::BindSocket(listener.get(), qm::SocketAddress{lo, 0}), 0);
        EXPECT_EQ(qm::ListenSocket(listener.get(), 4), 0);
        qm::SocketAddress at;
        qm::LocalAddressOf(listener.get(), at);
        client = qm::CreateTcpSocket();
        qm::StartConnect(client.get(), at);
        // The connection may not be ready at the first try, so accepting is retried up to 2000
        // times with a 1 ms pause, about two seconds at least.
        for (int i = 0; i < 2000 && !server; ++i) {
            int error = 0;
            server = qm::AcceptSocket(listener.get(), nullptr, &error);
            if (!server) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST(SocketCompletionPortTest, NQuitPacketsStopExactlyNWorkers) {
    qm::SocketCompletionPort port;
    qm::IoRequest quit{qm::kIoQuit};
    qm::IoRequest other{qm::kIoRead};
    std::atomic<int> ended{0};
    auto worker = [&] {
        for (;;) {
            qm::Completion c;
            bool ok = port.GetQueued(c, qm::kInfinite);
            // A failed call without a request means the port has closed; with a request it would
            // be a failed operation, and the worker carries on.
            if (!ok && !c.request) break; // port closed
            if (!c.key && c.request && c.request->operation == qm::kIoQuit) break;
        }
        ++ended;
    };
    std::vector<std::thread> workers;
    for (int i = 0; i < 5; ++i) workers.emplace_back(worker);
    port.Post(0, nullptr, &other); // a keyless packet that is not a quit changes nothing
    // One request object serves all three packets, because each packet is taken by one worker and
    // the request is only read.
    for (int i = 0; i < 3; ++i) port.Post(0, nullptr, &quit);
    EXPECT_TRUE(qmtest::WaitUntil([&] { return ended >= 3; }, std::chrono::seconds(20))) << ended.load();
    // Gives a fourth worker time to end by mistake before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ended.load(), 3);
    port.Close(); // the rest end because the port is gone
    for (auto& t : workers) t.join();
    EXPECT_EQ(ended.load(), 5);
}

TEST(SocketCompletionPortTest, LargeWriteCompletesWholeDespitePartialSends) {
    Pair pair;
    qm::SocketCompletionPort port;
    int key = 0;
    ASSERT_TRUE(port.Associate(pair.server.get(), &key));
    // 10 MiB is meant to exceed what the socket takes in one send, so the port has to continue as
    // the reader drains it.
    std::string data(10 * 1024 * 1024, '\0');
    // The i / 251 term stops the pattern from repeating every 256 bytes: index 0 gives 0 and index
    // 256 gives 1. Lost or swapped blocks then show up in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + i / 251);
    qm::IoRequest write{qm::kIoWrite};
    ASSERT_EQ(port.StartWrite(pair.server.get(), &write, data.data(), data.size()), qm::kIoPending);
    // A second write while one runs is refused.
    qm::IoRequest again{qm::kIoWrite};
    EXPECT_NE(port.StartWrite(pair.server.get(), &again, data.data(), 1), qm::kIoPending);

    std::string got;
    std::thread reader([&] {
        std::vector<char> buf(65536);
        // Gives up after 5000 empty reads in a row, so a stalled write fails the test instead of
        // hanging it. Any data resets the count.
        for (int idle = 0; got.size() < data.size() && idle < 5000;) {
            int error = 0;
            long n = qm::ReceiveBytes(pair.client.get(), buf.data(), buf.size(), &error);
            if (n > 0) {
                got.append(buf.data(), size_t(n));
                idle = 0;
            } else if (n == 0) {
                break;
            } else {
                ++idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    qm::Completion c;
    ASSERT_TRUE(port.GetQueued(c, 30000));
    EXPECT_EQ(c.key, &key);
    EXPECT_EQ(c.request, &write);
    // The partial sends are added up into one completion for the full 10485760 bytes.
    EXPECT_EQ(c.bytes, data.size());
    reader.join();
    EXPECT_TRUE(got == data);
    port.Cancel(pair.server.get());
}

TEST(SocketCompletionPortTest, ReadOfClosedPeerCompletesWithZeroBytes) {
    Pair pair;
    qm::SocketCompletionPort port;
    int key = 0;
    ASSERT_TRUE(port.Associate(pair.server.get(), &key));
    char buf[16];
    qm::IoRequest read{qm::kIoRead};
    // Started before the client sends anything, so the read is pending until "hi" arrives.
    ASSERT_EQ(port.StartRead(pair.server.get(), &read, buf, sizeof buf), qm::kIoPending);
    qm::SendBytes(pair.client.get(), "hi", 2, nullptr);
    qm::Completion c;
    ASSERT_TRUE(port.GetQueued(c, 10000));
    EXPECT_EQ(c.bytes, 2u);
    EXPECT_EQ(std::string(buf, 2), "hi");
    // The request and buffer can be used again because the earlier read has completed.
    ASSERT_EQ(port.StartRead(pair.server.get(), &read, buf, sizeof buf), qm::kIoPending);
    pair.client.reset();
    ASSERT_TRUE(port.GetQueued(c, 10000));
    // A close by the peer is a successful completion with zero bytes, so callers must check the
    // count as well as the result.
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(c.request, &read);
}

TEST(SocketCompletionPortTest, CancelDropsQueuedCompletionsOfThatSocket) {
    Pair pair;
    qm::SocketCompletionPort port;
    int key = 0;
    ASSERT_TRUE(port.Associate(pair.server.get(), &key));
    qm::IoRequest write{qm::kIoWrite};
    ASSERT_EQ(port.StartWrite(pair.server.get(), &write, "x", 1), qm::kIoPending); // completes at once
    port.Cancel(pair.server.get());
    qm::Completion c;
    EXPECT_FALSE(port.GetQueued(c, 100));
    // No request with a false result means the wait timed out, not that the write failed.
    EXPECT_EQ(c.request, nullptr);
    qm::IoRequest read{qm::kIoRead};
    char buf[4];
    // After Cancel the port takes no new operation for this socket.
    EXPECT_NE(port.StartRead(pair.server.get(), &read, buf, sizeof buf), qm::kIoPending);
}

} // namespace
