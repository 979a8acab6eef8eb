// The tests' peers count as ready only once they hold their own port: a
// port that another program holds (a gateway on every address of port 25)
// fails the test at once, naming the port and its holder, and the other
// program is never sent anything.
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/LoopbackBlock.h"
#include "testsupport/PortHolders.h"
#include "testsupport/TestSupport.h"

#include <fcntl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace deliverytest {
namespace {

// A socket of this test process standing in for another program: listening
// (TCP, Unix) or bound (UDP) at the address.
class ForeignSocket {
public:
    ForeignSocket(qmtest::Transport transport, const std::string& address, int port) {
        if (transport == qmtest::Transport::Unix) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::snprintf(to.sun_path, sizeof to.sun_path, "%s", address.c_str());
            ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && ::listen(fd_, 8) == 0;
            return;
        }
        const bool udp = transport == qmtest::Transport::Udp;
        fd_ = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 && (udp || ::listen(fd_, 8) == 0);
    }
    ~ForeignSocket() { ::close(fd_); }
    bool Ok() const { return ok_; }
    // Whether anyone connected (or sent a datagram) so far.
    bool Reached() const {
        char byte;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) ::close(fd);
        return fd >= 0 || ::recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

// Test processes whose ids are 16,384 apart start from the same block of
// addresses: the claim, not the id, decides, so two processes running at
// once never share their peers' addresses.
TEST(PeerPort, ABlockOfAddressesBelongsToOneClaimantAtATime) {
    const std::string own = qmtest::OwnLoopbackBlock();
    const unsigned pid = unsigned(::getpid());
    const std::string twin = qmtest::ClaimLoopbackBlock(pid + 0x4000);
    const std::string third = qmtest::ClaimLoopbackBlock(pid);
    EXPECT_NE(twin, own);
    EXPECT_NE(third, own);
    EXPECT_NE(third, twin);
    EXPECT_EQ(OwnAddress(7), own + "7");
}

TEST(PeerPort, APeerIsReadyOnlyOnceItHoldsItsOwnPort) {
    const std::string address = OwnAddress(201);
    const int port = qmtest::UnusedLoopbackPort();
    qmtest::TempDir dir("qmpeerport");
    const std::string socketPath = dir.Str() + "/peer.sock";
    struct Case {
        const char* name;
        qmtest::Transport transport;
        std::string script; // python3 -c: the peer
        std::string at;     // the address it is waited for at
    };
    const std::string head = "import socket, sys, time\n";
    const Case cases[] = {
        {"TCP", qmtest::Transport::Tcp,
         head + "s = socket.socket(); s.bind(('" + address + "', " + std::to_string(port) +
             ")); s.listen(); time.sleep(60)",
         address},
        {"TCP on every address", qmtest::Transport::Tcp,
         head + "s = socket.socket(); s.bind(('0.0.0.0', " + std::to_string(port) + ")); s.listen(); time.sleep(60)",
         address},
        {"UDP", qmtest::Transport::Udp,
         head + "s = socket.socket(type=socket.SOCK_DGRAM); s.bind(('" + address + "', " + std::to_string(port) +
             ")); time.sleep(60)",
         address},
        {"Unix", qmtest::Transport::Unix,
         head + "s = socket.socket(socket.AF_UNIX); s.bind('" + socketPath + "'); s.listen(); time.sleep(60)",
         socketPath},
        {"a child of the peer", qmtest::Transport::Tcp,
         "import subprocess, sys\nsubprocess.run([sys.executable, '-c', 'import socket, time; s = socket.socket(); "
         "s.bind((\"" +
             address + "\", " + std::to_string(port) + ")); s.listen(); time.sleep(60)'])",
         address},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(socketPath.c_str());
        qmtest::ChildProcess peer;
        ASSERT_TRUE(peer.Start({"/usr/bin/python3", "-c", c.script}));
        EXPECT_TRUE(peer.WaitForListener(c.at, port, c.transport, std::chrono::seconds(30))) << peer.Output();
    }
}

TEST(PeerPort, APortHeldByAnotherProgramFailsAtOnceNamingItsHolder) {
    const std::string address = OwnAddress(202);
    const int port = qmtest::UnusedLoopbackPort();
    qmtest::TempDir dir("qmpeerport");
    struct Case {
        const char* name;
        qmtest::Transport transport;
        std::string foreignAt; // where this process holds the port
        std::string at;        // where the peer is waited for
        std::string holder;    // what the failure names
    };
    const std::string where = address + ":" + std::to_string(port);
    const Case cases[] = {
        {"the same address", qmtest::Transport::Tcp, address, address, where + " is held by another program: pid "},
        {"every address", qmtest::Transport::Tcp, "0.0.0.0", address, " on 0.0.0.0:" + std::to_string(port)},
        {"UDP", qmtest::Transport::Udp, address, address, where + " is held by another program: pid "},
        {"Unix", qmtest::Transport::Unix, dir.Str() + "/taken.sock", dir.Str() + "/taken.sock",
         dir.Str() + "/taken.sock is held by another program: pid "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ForeignSocket foreign(c.transport, c.foreignAt, port);
        ASSERT_TRUE(foreign.Ok());
        // A peer that never listens: only the other program's socket is there.
        qmtest::ChildProcess peer;
        ASSERT_TRUE(peer.Start({"sleep", "60"}));
        // A wait that went on until its limit would outlast the test's own
        // time-out: the holder fails it at once.
        EXPECT_FALSE(peer.WaitForListener(c.at, port, c.transport, std::chrono::seconds(3600)));
        EXPECT_NE(peer.Output().find(c.holder), std::string::npos) << peer.Output();
        EXPECT_NE(peer.Output().find("pid " + std::to_string(::getpid()) + " ("), std::string::npos) << peer.Output();
        EXPECT_FALSE(foreign.Reached());
    }
}

// Between its fork and its exec a peer still holds the test's sockets
// (close-on-exec ones included): a listener it shares with the test is the
// test's, not a listener of its own.
TEST(PeerPort, AListenerAPeerOnlyInheritedIsNotItsOwn) {
    const std::string address = OwnAddress(204);
    const int port = qmtest::UnusedLoopbackPort();
    ForeignSocket foreign(qmtest::Transport::Tcp, address, port);
    ASSERT_TRUE(foreign.Ok());
    // A copy of this process held between its fork and its exec until the
    // test closes `release`.
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t copy = ::fork();
    ASSERT_GE(copy, 0);
    if (copy == 0) {
        ::close(release[1]);
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(release[0]);
    std::string problem;
    const bool held = qmtest::WaitUntilHeldBy(
        copy, qmtest::Transport::Tcp, address, port, std::chrono::seconds(3600), [] { return true; }, [] {}, &problem);
    ::close(release[1]);
    int status = 0;
    ::waitpid(copy, &status, 0);
    EXPECT_FALSE(held);
    EXPECT_NE(problem.find(address + ":" + std::to_string(port) + " is held by another program: pid " +
                           std::to_string(::getpid())),
              std::string::npos)
        << problem;
    EXPECT_FALSE(foreign.Reached());
}

// Start returns once the program runs, so the peer holds none of the test's
// sockets by then; a program that cannot run fails the start, saying why.
TEST(PeerPort, StartReturnsOnceTheProgramRunsOrSaysWhyItCannot) {
    const std::string address = OwnAddress(205);
    const int port = qmtest::UnusedLoopbackPort();
    ForeignSocket foreign(qmtest::Transport::Tcp, address, port);
    ASSERT_TRUE(foreign.Ok());
    qmtest::ChildProcess peer;
    ASSERT_TRUE(peer.Start({"sleep", "60"}));
    const auto listeners = qmtest::ListenersFor(qmtest::Transport::Tcp, address, port);
    ASSERT_EQ(listeners.size(), 1u);
    ASSERT_EQ(listeners[0].holders.size(), 1u) << qmtest::DescribeForeignHolder(address, listeners[0]);
    EXPECT_EQ(listeners[0].holders[0].pid, ::getpid());

    qmtest::ChildProcess missing;
    EXPECT_FALSE(missing.Start({"/nonexistent/qm-no-such-program"}));
    EXPECT_NE(missing.Output().find("could not start /nonexistent/qm-no-such-program: No such file or directory"),
              std::string::npos)
        << missing.Output();
}

TEST(PeerPort, APeerThatEndsOrNeverListensIsNotReady) {
    const int port = qmtest::UnusedLoopbackPort();
    qmtest::ChildProcess ended;
    ASSERT_TRUE(ended.Start({"true"}));
    EXPECT_FALSE(ended.WaitForListener("127.0.0.1", port, qmtest::Transport::Tcp, std::chrono::seconds(30)));
    EXPECT_NE(ended.Output().find("the peer ended before it held 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << ended.Output();
    qmtest::ChildProcess silent;
    ASSERT_TRUE(silent.Start({"sleep", "60"}));
    EXPECT_FALSE(silent.WaitForListener("127.0.0.1", port, qmtest::Transport::Tcp, std::chrono::seconds(1)));
    EXPECT_NE(silent.Output().find("did not hold 127.0.0.1:" + std::to_string(port) + " within 1 s"), std::string::npos)
        << silent.Output();
}

// A sink that could not bind is not ready: a probe by connecting would take
// the answer of a gateway on every address of port 25 for the sink's, and the
// tests' mail would go to it. (On a port of its own here, so that it runs
// beside such a gateway too.)
TEST(PeerPort, ASinkWhosePortIsTakenSendsNothingThere) {
    const std::string address = OwnAddress(203);
    const int port = qmtest::UnusedLoopbackPort();
    ForeignSocket gateway(qmtest::Transport::Tcp, address, port);
    ASSERT_TRUE(gateway.Ok());
    Sink sink(address, {}, port);
    EXPECT_FALSE(sink.Ready());
    const std::string where = address + ":" + std::to_string(port);
    EXPECT_NE(sink.Output().find(where + " is held by another program: pid " + std::to_string(::getpid())),
              std::string::npos)
        << sink.Output();
    EXPECT_FALSE(gateway.Reached());
}

TEST(PeerPort, AFixedPortOfEveryAddressNamesItsHolder) {
    int port = 0;
    const int own = qmtest::ListenOnLoopback(8, port);
    ASSERT_GE(own, 0);
    // This process's own listener is no other program's.
    EXPECT_EQ(qmtest::ForeignHolderOfPort(port), "");
    ::close(own);
    qmtest::ChildProcess holder;
    ASSERT_TRUE(holder.Start({"/usr/bin/python3", "-c",
                              "import socket, time; s = socket.socket(); s.bind(('127.0.0.1', " + std::to_string(port) +
                                  ")); s.listen(); time.sleep(60)"}));
    ASSERT_TRUE(holder.WaitForListener("127.0.0.1", port)) << holder.Output();
    EXPECT_NE(
        qmtest::ForeignHolderOfPort(port).find("port " + std::to_string(port) + " is held by another program: pid "),
        std::string::npos);
    EXPECT_NE(qmtest::ForeignHolderOfPort(port).find("(/usr/bin/python3 -c import socket"), std::string::npos)
        << qmtest::ForeignHolderOfPort(port);
}

} // namespace
} // namespace deliverytest
