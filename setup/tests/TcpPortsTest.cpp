// The port helper against real listening sockets on loopback, checked
// against what `ss -ltn` reports for the same port.
#include "setup/TcpPorts.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace {

// A TCP socket listening on an ephemeral port of a loopback address.
class Listener {
public:
    explicit Listener(int family) {
        fd_ = socket(family, SOCK_STREAM, 0);
        EXPECT_GE(fd_, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        } else {
            int only = 1;
            setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        }
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(fd_, 4) == 0;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~Listener() { Close(); }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    bool Bound() const { return bound_; }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    uint16_t port_ = 0;
};

// What `ss -ltn` lists: true when some listening socket has the local port.
bool SsListsPort(uint16_t port) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("ss -ltnH 2>/dev/null", "r"), &pclose);
    if (!pipe) return false;
    const std::string suffix = ":" + std::to_string(port);
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get())) {
        // State, Recv-Q, Send-Q, Local Address:Port, Peer Address:Port
        char state[32], recvQ[32], sendQ[32], local[256];
        if (std::sscanf(line, "%31s %31s %31s %255s", state, recvQ, sendQ, local) != 4) continue;
        const std::string address = local;
        if (address.size() > suffix.size() &&
            address.compare(address.size() - suffix.size(), suffix.size(), suffix) == 0)
            return true;
    }
    return false;
}

std::string OwnProgramName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

TEST(TcpPorts, FindsListenerOpenedOnLoopbackAsSsDoes) {
    Listener listener(AF_INET);
    ASSERT_TRUE(listener.Bound());
    ASSERT_TRUE(SsListsPort(listener.Port())) << "ss -ltn does not list port " << listener.Port();

    const qmsetup::TcpPortOwner owner = qmsetup::FindTcpPortOwner(qmsetup::SetupErrors(), listener.Port(), "test");
    EXPECT_TRUE(owner.inUse);
    EXPECT_EQ(owner.programName, OwnProgramName());

    listener.Close();
    EXPECT_FALSE(SsListsPort(listener.Port()));
    const qmsetup::TcpPortOwner after = qmsetup::FindTcpPortOwner(qmsetup::SetupErrors(), listener.Port(), "test");
    EXPECT_FALSE(after.inUse);
    EXPECT_EQ(after.programName, "");
}

TEST(TcpPorts, FindsListenerOnIpv6LoopbackOnly) {
    Listener listener(AF_INET6);
    if (!listener.Bound()) GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(SsListsPort(listener.Port()), true);
    EXPECT_TRUE(qmsetup::FindTcpPortOwner(qmsetup::SetupErrors(), listener.Port(), "test").inUse);
}

TEST(TcpPorts, ReadsOnlyListeningRowsOfBothTableForms) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   107        0 25263 1 0 100 0 0 "
        "10 0\n"
        "   1: 0100007F:0019 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 31337 1 0 20 4 30 "
        "10 -1\n"
        "   2: 00000000000000000000000001000000:01BB 00000000000000000000000000000000:0000 0A 00000000:00000000 "
        "00:00000000 00000000     0        0 4242 1 0 100 0 0 10 0\n"
        "   3: garbage\n"
        "   4: 0100007F:XYZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000   0        0 77 1\n";
    const std::vector<qmsetup::TcpListener> listeners = qmsetup::ParseListeningSockets(table);
    ASSERT_EQ(listeners.size(), 2u);
    EXPECT_EQ(listeners[0].port, 3306);
    EXPECT_EQ(listeners[0].inode, 25263u);
    EXPECT_EQ(listeners[1].port, 443);
    EXPECT_EQ(listeners[1].inode, 4242u);
}

} // namespace
