/*
 * Runs client and server sockets over loopback and checks what their callbacks, state, handle and
 * session log show afterwards. Two tests put each end on a SocketThread of its own and pass the
 * port and the finish across with events; the others work on the calling thread, either stepping a
 * socket with DriveUntil or calling it directly. Accepted descriptors reach the server side
 * through the listener's dispatcher and AttachAccepted, and a client creates its socket event
 * before it connects.
 */
#include <gtest/gtest.h>

#include "foundation/net/EventSocket.h"
#include "foundation/net/ListeningSocket.h"
#include "foundation/net/tests/SocketTestSupport.h"
#include "platform/WinsockErrors.h"
#include "platform/tests/TestDnsServer.h"

#include <unistd.h>

namespace {

using qmtest::LineSocket;
using qmtest::SocketThread;

class EventSocketTest : public ::testing::Test {
protected:
    void SetUp() override { qmtest::UseSourceLanguageFile(); }
    // The lookup test points DNS at a server that dies with the test, and the time-out test shifts
    // the tick. Both are put back here so that the next test does not inherit them.
    void TearDown() override {
        qm::SetDnsServer("", 0);
        qm::SetTickOffsetForTesting(0);
    }

    // A listener on 127.0.0.1 with an ephemeral port, driven on the calling thread.
    int StartListener(CListeningSocket& listener) {
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value. As port 0 is asked for, the real port has to be read back from the bound address,
        // where it is in network byte order.
        EXPECT_TRUE(listener.Start(0, "127.0.0.1", "SMTP"));
        return qm::NetworkToHostPort(listener.LocalAddress().port);
    }
};

// Client and server each run on a worker thread of their own: the client
// says HELLO three times, the server answers each, then QUIT ends it.
TEST_F(EventSocketTest, ThreadsExchangeLinesBothWays) {
    SocketThread serverThread, clientThread;
    ASSERT_EQ(serverThread.Start(), 0);
    ASSERT_EQ(clientThread.Start(), 0);
    LineSocket server, client;
    // The dispatcher runs on serverThread, which adopts the listener below, so the accepted socket
    // is attached and adopted on the thread that then serves it.
    CListeningSocket listener([&](qm::UniqueFd socket, unsigned) {
        server.AttachAccepted(std::move(socket));
        serverThread.Adopt(&server);
    });
    qm::Event done(qm::EventReset::Manual, false);
    // Atomic because the server thread stores it and the client thread reads it.
    std::atomic<int> port{0};

    server.onLine = [](LineSocket& s, const std::string& line) {
        if (line == "QUIT") {
            // BYE is queued just before the close; the client's list of lines below proves that it
            // still goes out.
            s.SendLine("BYE");
            s.Close();
        } else {
            s.SendLine(("OK " + line).c_str());
        }
    };
    qm::Event listening(qm::EventReset::Manual, false);
    // The order matters: the port is stored before `listening` is set, so the client can't start
    // with port 0.
    serverThread.Run([&] {
        port = StartListener(listener);
        serverThread.Adopt(&listener);
        listening.Set();
    });
    ASSERT_TRUE(listening.Wait(10000));

    client.onConnect = [](LineSocket& s, bool ok, int) {
        if (ok) s.SendLine("HELLO 1");
    };
    // Each answer releases exactly one further line, so only one request is under way at a time
    // and the order of both lists is fixed.
    client.onLine = [](LineSocket& s, const std::string& line) {
        if (line == "OK HELLO 1") s.SendLine("HELLO 2");
        if (line == "OK HELLO 2") s.SendLine("HELLO 3");
        if (line == "OK HELLO 3") s.SendLine("QUIT");
    };
    // The client never calls Close itself, so this fires on the server's close after QUIT, and BYE
    // has been read by then.
    client.onClose = [&](LineSocket&, int) { done.Set(); };
    clientThread.Run([&] {
        client.CreateSocketEvent();
        clientThread.Adopt(&client);
        client.Connect("127.0.0.1", port);
    });
    ASSERT_TRUE(done.Wait(20000));
    // Both threads must have stopped before the lists and states are compared, or a worker could
    // still be changing them.
    serverThread.Stop();
    clientThread.Stop();

    EXPECT_EQ(server.lines, (std::vector<std::string>{"HELLO 1", "HELLO 2", "HELLO 3", "QUIT"}));
    EXPECT_EQ(client.lines, (std::vector<std::string>{"OK HELLO 1", "OK HELLO 2", "OK HELLO 3", "BYE"}));
    ASSERT_EQ(client.connects.size(), 1u);
    EXPECT_TRUE(client.connects[0].first);
    EXPECT_EQ(client.closes, std::vector<int>{0}); // the server's orderly close
    EXPECT_EQ(server.closes, std::vector<int>{0});
    EXPECT_EQ(client.State(), CEventSocket::Idle);
    EXPECT_EQ(client.SocketHandle(), qm::kNoSocket);
    // A dotted address needs no lookup, so the log goes straight to the connect line and has no
    // "Resolving host".
    EXPECT_NE(client.LogText().find("Connecting with TCP to 127.0.0.1 port"), std::string::npos);
    EXPECT_EQ(client.LogText().find("Resolving host"), std::string::npos);
    listener.Close();
}

// 10 MB queued in one call leave in many partial sends; every byte arrives.
TEST_F(EventSocketTest, TenMegabyteSendCompletes) {
    SocketThread serverThread, clientThread;
    ASSERT_EQ(serverThread.Start(), 0);
    ASSERT_EQ(clientThread.Start(), 0);
    LineSocket server, client;
    CListeningSocket listener([&](qm::UniqueFd socket, unsigned) {
        server.AttachAccepted(std::move(socket));
        serverThread.Adopt(&server);
    });
    qm::Event done(qm::EventReset::Manual, false);
    std::atomic<int> port{0};
    const int total = 10 * 1024 * 1024;
    std::string payload(size_t(total), '\0');
    // The pattern climbs unevenly (0, 16, 32, 49, ...) and passes through all 256 byte values,
    // line ends included.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 131) >> 3);
    uint64_t expectedSum = 0;
    // The sum depends on order as well as content: bytes 1, 2 give 33, but 2, 1 give 63. Overflow
    // wraps in the same way on both sides.
    for (unsigned char c : payload) expectedSum = expectedSum * 31 + c;

    uint64_t sum = 0;
    server.keepLines = false;
    // The sum carries on from chunk to chunk, so it doesn't matter how the stream is cut up.
    // rawBytes must already include the current chunk here, or the last one would not bring the
    // total to 10485760 and the reply would never be sent.
    server.onRaw = [&](LineSocket& s, const char* bytes, int n) {
        for (int i = 0; i < n; ++i) sum = sum * 31 + static_cast<unsigned char>(bytes[i]);
        if (s.rawBytes == total) s.SendLine(("GOT " + std::to_string(s.rawBytes)).c_str());
    };
    qm::Event listening(qm::EventReset::Manual, false);
    serverThread.Run([&] {
        port = StartListener(listener);
        serverThread.Adopt(&listener);
        listening.Set();
    });
    ASSERT_TRUE(listening.Wait(10000));
    client.onConnect = [&](LineSocket& s, bool ok, int) {
        if (ok) s.QueueSend(payload.data(), total);
    };
    // The reply, not a close, ends the wait. The client is still connected when its counters are
    // read, and is closed by hand at the end.
    client.onLine = [&](LineSocket&, const std::string&) { done.Set(); };
    clientThread.Run([&] {
        client.CreateSocketEvent();
        clientThread.Adopt(&client);
        client.Connect("127.0.0.1", port);
    });
    ASSERT_TRUE(done.Wait(60000));
    serverThread.Stop();
    clientThread.Stop();
    EXPECT_EQ(client.lines, std::vector<std::string>{"GOT " + std::to_string(total)});
    EXPECT_EQ(client.BytesSent(), total);
    EXPECT_EQ(client.QueuedSendBytes(), 0);
    EXPECT_EQ(sum, expectedSum);
    client.Close();
    server.Close();
    listener.Close();
}

TEST_F(EventSocketTest, RefusedPortGives10061) {
    // The system picks a free port for the probe, and closing the probe leaves a port number that
    // refuses connections.
    int port;
    {
        CListeningSocket probe;
        port = StartListener(probe);
        probe.Close(); // nothing listens there any more
    }
    LineSocket client;
    client.CreateSocketEvent();
    // Connect returns true although the port refuses: it only reports that the attempt is under
    // way, and the outcome arrives later through the connect callback.
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(qmtest::DriveUntil(client, [&] { return !client.connects.empty(); }));
    EXPECT_EQ(client.connects, (std::vector<std::pair<bool, int>>{{false, qm::WSAECONNREFUSED}}));
    EXPECT_EQ(client.State(), CEventSocket::Idle);
    EXPECT_EQ(client.SocketHandle(), qm::kNoSocket);
    EXPECT_NE(client.LogText().find("Connection refused"), std::string::npos);
}

TEST_F(EventSocketTest, NamesResolveThroughTheConfiguredServer) {
    qmtest::TestDnsServer dns;
    qmtest::TestDnsServer::Reply here;
    here.answers = {qmtest::TestDnsServer::A("127.0.0.1")};
    dns.Add("here.test", 1, here);
    dns.Start();
    qm::SetDnsServer("127.0.0.1", dns.Port());
    CListeningSocket listener;
    int port = StartListener(listener);

    // An unknown name: "host not found", then no address left (9003).
    LineSocket lost;
    lost.CreateSocketEvent();
    EXPECT_TRUE(lost.Connect("nosuch.test", port));
    // No DriveUntil is needed here, as the failure is already recorded when Connect returns. The
    // callback gets the general "no address" code, while LastError keeps the lookup's own error.
    EXPECT_EQ(lost.connects, (std::vector<std::pair<bool, int>>{{false, CEventSocket::ErrorNoAddress}}));
    EXPECT_EQ(lost.LastError(), qm::WSAHOST_NOT_FOUND);
    EXPECT_NE(lost.LogText().find("Resolving host nosuch.test"), std::string::npos);
    EXPECT_NE(lost.LogText().find("Host not found"), std::string::npos);

    LineSocket found;
    found.CreateSocketEvent();
    EXPECT_TRUE(found.Connect("here.test", port));
    ASSERT_TRUE(qmtest::DriveUntil(found, [&] { return !found.connects.empty(); }));
    EXPECT_EQ(found.connects, (std::vector<std::pair<bool, int>>{{true, 0}}));
    EXPECT_NE(found.LogText().find("Host here.test resolved to 127.0.0.1"), std::string::npos);
    // One query for each of the two names at least; repeats are allowed.
    EXPECT_GE(dns.Queries(), 2);
    found.Close();
    listener.Close();
}

class RefusingSocket : public LineSocket {
public:
    int asked = 0;
    // Consulted for each candidate address before an attempt is made; false skips that address.
    bool AcceptAddress(uint32_t) override {
        ++asked;
        return false;
    }
};

TEST_F(EventSocketTest, RefusingEveryAddressMakesNoAttempt) {
    CListeningSocket listener;
    int port = StartListener(listener);
    uint32_t lo = 0;
    qm::ParseDottedAddress("127.0.0.1", lo);
    RefusingSocket client;
    client.CreateSocketEvent();
    // The same address three times: duplicates are not merged, so the hook is asked three times.
    // When the list runs out, the result is the same 9003 as for a name without addresses.
    ASSERT_TRUE(client.ConnectAddresses(port, {lo, lo, lo}));
    EXPECT_EQ(client.asked, 3);
    EXPECT_EQ(client.connects, (std::vector<std::pair<bool, int>>{{false, CEventSocket::ErrorNoAddress}}));
    EXPECT_EQ(client.LogText().find("Connecting with"), std::string::npos);
    int error = 0;
    // The listener was never driven, so a connection made by mistake would still be waiting in its
    // queue and would be returned here.
    EXPECT_FALSE(qm::AcceptSocket(listener.SocketHandle(), nullptr, &error));
    EXPECT_EQ(error, qm::WSAEWOULDBLOCK); // nobody knocked
    listener.Close();
}

// Time-outs count whole seconds by unsigned difference and fire only when
// the limit is passed, also across the tick's wrap.
TEST_F(EventSocketTest, ConnectAndIdleTimeoutsFireOnlyAfterTheirLimit) {
    // Milliseconds are cut to whole seconds before the comparison. With the limit of 30, 30999 ms
    // counts as 30 and stays quiet, while 31000 ms counts as 31 and fires; with 180, the same
    // happens at 180999 and 181000.
    struct Case {
        bool connected;
        uint32_t elapsedMs;
        bool fires;
    } cases[] = {
        {false, 29999, false}, {false, 30000, false}, {false, 30999, false}, {false, 31000, true},
        {true, 180000, false}, {true, 180999, false}, {true, 181000, true},
    };
    // TickCount includes the offset, so the offset is cleared before the new one is worked out
    // from it. The tick then stands at 0xFFFFF000, 4096 ms before the wrap: 30000 ms later it
    // reads 25904, and the unsigned difference is still 30000.
    qm::SetTickOffsetForTesting(0);
    qm::SetTickOffsetForTesting(0xFFFFF000u - qm::TickCount()); // the wrap lies ahead
    for (const Case& c : cases) {
        LineSocket s;
        s.CreateSocketEvent();
        qmtest::LoopbackPair pair;
        // A connected socket is measured against the idle limit from its last activity, an
        // unconnected one against the connect limit from the start of its attempt. Nothing drives
        // the socket, so the closed peer goes unnoticed and only CheckTimeouts can end it.
        if (c.connected) {
            s.AttachAccepted(std::move(pair.accepted));
            pair.client.reset();
        } else {
            ASSERT_TRUE(s.CreateSocket(25));
            pair.accepted.reset();
            pair.client.reset();
        }
        const uint32_t start = c.connected ? s.LastActivity() : s.ConnectStart();
        // The time is passed in, so no case has to wait for real.
        s.CheckTimeouts(start + c.elapsedMs);
        if (c.fires) {
            EXPECT_EQ(s.closes, std::vector<int>{CEventSocket::ErrorTimedOut}) << c.elapsedMs;
            EXPECT_EQ(s.State(), CEventSocket::Idle);
            EXPECT_EQ(s.SocketHandle(), qm::kNoSocket);
            const char* text = c.connected ? "idle for more than 180 seconds" : "timed out after 30 seconds";
            EXPECT_NE(s.LogText().find(text), std::string::npos) << s.LogText();
        } else {
            EXPECT_TRUE(s.closes.empty()) << c.elapsedMs;
            EXPECT_NE(s.SocketHandle(), qm::kNoSocket);
            s.CloseSocket();
        }
    }
}

TEST_F(EventSocketTest, CloseAndQueueSendOutsideAConnection) {
    LineSocket idle;
    idle.Close();
    idle.Close();
    EXPECT_EQ(idle.closes, (std::vector<int>{0, 0})); // once per Close, even when idle

    LineSocket connecting;
    connecting.CreateSocketEvent();
    ASSERT_TRUE(connecting.CreateSocket(25));
    // The socket exists but isn't connected yet, so the line is dropped rather than kept for
    // later.
    connecting.SendLine("too early");
    EXPECT_EQ(connecting.QueuedSendBytes(), 0);
    connecting.CloseSocket();
}

// Descriptor 0 is a socket like any other.
TEST_F(EventSocketTest, DescriptorZeroIsAValidSocket) {
    CListeningSocket listener;
    int port = StartListener(listener);
    // POSIX gives out the lowest free descriptor, so with 0 closed the client's new socket
    // receives it. The listener is started earlier so that it can't take the number first.
    int savedStdin = ::dup(0);
    ::close(0);
    LineSocket client;
    client.CreateSocketEvent();
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    EXPECT_EQ(client.SocketHandle(), 0);
    // Kept in a variable and asserted only after standard input is back, because a failing ASSERT
    // leaves the test at once.
    bool connected = qmtest::DriveUntil(client, [&] { return !client.connects.empty(); });
    // The client must let go of descriptor 0 before dup2 reuses it; a later Close would shut the
    // restored standard input.
    client.Close();
    ::dup2(savedStdin, 0);
    ::close(savedStdin);
    ASSERT_TRUE(connected);
    EXPECT_EQ(client.connects, (std::vector<std::pair<bool, int>>{{true, 0}}));
    listener.Close();
}

// The socket object owns its connection: destroying it closes the socket,
// and the peer reads end of stream.
TEST_F(EventSocketTest, DestroyingTheSocketClosesItsConnection) {
    qmtest::LoopbackPair pair;
    ASSERT_TRUE(pair.accepted);
    {
        LineSocket server;
        server.CreateSocketEvent();
        server.AttachAccepted(std::move(pair.accepted));
        EXPECT_NE(server.SocketHandle(), qm::kNoSocket);
    }
    // The peer's close makes this end readable, so the wait needs no data; the read then returns 0
    // for end of stream.
    qm::SocketEvent readable;
    readable.Select(pair.client.get(), qm::kNetRead);
    ASSERT_EQ(qm::WaitForOne(readable, 10000), 0);
    char byte;
    int error = 0;
    EXPECT_EQ(qm::ReceiveBytes(pair.client.get(), &byte, 1, &error), 0);
}

// A code without a text of its own falls back to its number, as 12345 does.
TEST_F(EventSocketTest, SocketErrorsHaveTheirTexts) {
    EXPECT_STREQ(DescribeSocketError(10061), "Connection refused");
    EXPECT_STREQ(DescribeSocketError(11001), "Host not found");
    EXPECT_STREQ(DescribeSocketError(12345), "Socket error 12345");
}

} // namespace
