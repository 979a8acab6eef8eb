// The domains' mail-server address list: names resolved through Debian's
// dnsmasq on a loopback port, the refresh periods on an injected tick, a
// lookup while a rebuild waits for DNS, and the ip "des" test on top.
#include <gtest/gtest.h>

#include "platform/Dns.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/dns/DesIPList.h"
#include "screening/tests/DispatchSession.h"
#include "screening/tests/DnsmasqSuite.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using qmtest::TestDnsServer;

// Turns configured mail-server names into an address list and checks the label each address gets,
// when a refresh is due, that a lookup goes on during a rebuild's DNS wait, and what the ip "des"
// test records. dnsmasq answers for quillmere.test and passes fail.example to an in-process server
// that reports failure; one test answers its query by hand. Rebuild replaces the list and returns
// whether the names resolved, and Lookup gives label and failure flag. Addresses stay in network
// byte order, as inet_addr returns them. The last test works on the shared instance, which must be
// rebuilt before a session asks it.
uint32_t Address(const char* dotted) { return ::inet_addr(dotted); }

ScreeningState ClientAt(const char* dotted) {
    ScreeningState state;
    state.envelope.clientAddress = Address(dotted);
    return state;
}

MailServerRecord Server(const std::string& name, const std::string& host) {
    MailServerRecord r;
    r.Name = name;
    r.Server = host;
    return r;
}

class DesIPListTest : public qmtest::DnsmasqSuite {
protected:
    static void SetUpTestSuite() {
        qmtest::UseProjectLanguageTexts();
        // Started before dnsmasq, whose forwarding option for fail.example needs this server's
        // port. Rcode 2 is a server failure, as opposed to a name that does not exist.
        failing_ = new TestDnsServer();
        failing_->Add("mx.fail.example", qm::kDnsTypeA, TestDnsServer::Rcode(2));
        failing_->Start();
        StartDnsmasq({"--host-record=mx1.quillmere.test,192.0.2.31", "--host-record=mx2.quillmere.test,192.0.2.31",
                      "--host-record=mx3.quillmere.test,192.0.2.33",
                      "--server=/fail.example/127.0.0.1#" + std::to_string(failing_->Port())});
    }
    static void TearDownTestSuite() {
        qmtest::ForgetProjectLanguageTexts();
        // dnsmasq goes first, as it forwards to the server deleted next.
        StopDnsmasq();
        delete failing_;
    }

    static inline TestDnsServer* failing_ = nullptr;
};

TEST_F(DesIPListTest, RebuildResolvesNamesAndKeepsTheFirstLabel) {
    struct Case {
        const char* label;
        std::vector<MailServerRecord> servers;
        // What Rebuild returns: false once a name fails to resolve. The names that did resolve are
        // listed all the same, as "Third" is beside the missing one.
        bool clean;
        std::vector<std::pair<const char*, const char*>> found; // address, label
        std::vector<const char*> missing;
    } cases[] = {
        {"names and addresses",
         {Server("First", "mx1.quillmere.test"), Server("", "mx2.quillmere.test"), Server("", "mx3.quillmere.test"),
          Server("Literal", "192.0.2.40")},
         true,
         {{"192.0.2.31", "First"}, {"192.0.2.33", "mx3.quillmere.test"}, {"192.0.2.40", "Literal"}},
         {"192.0.2.32"}},
        {"a literal before a name of the same address",
         {Server("", "192.0.2.31"), Server("Named", "mx1.quillmere.test")},
         true,
         {{"192.0.2.31", "192.0.2.31"}},
         {}},
        {"a name that does not exist",
         {Server("Gone", "missing.quillmere.test"), Server("Third", "mx3.quillmere.test")},
         false,
         {{"192.0.2.33", "Third"}},
         {"192.0.2.31"}},
        {"a server failure", {Server("Broken", "mx.fail.example")}, false, {}, {"192.0.2.31"}},
        {"the broadcast text is a name",
         {Server("Everyone", "255.255.255.255")},
         true,
         {{"255.255.255.255", "Everyone"}},
         {}},
    };
    for (const Case& c : cases) {
        CDesIPList list;
        ASSERT_TRUE(list.Rebuild({Server("Old", "192.0.2.99")}));
        EXPECT_EQ(list.Rebuild(c.servers), c.clean) << c.label;
        for (const auto& [address, label] : c.found) {
            std::string got;
            bool failure = !c.clean;
            EXPECT_TRUE(list.Lookup(Address(address), got, failure)) << c.label << " " << address;
            EXPECT_EQ(got, label) << c.label;
            EXPECT_EQ(failure, !c.clean) << c.label;
        }
        for (const char* address : c.missing) {
            std::string got = "untouched";
            // Starts at the opposite of the expected value, so the check below passes only if
            // Lookup writes the flag on a miss. The label, by contrast, must be left alone.
            bool failure = c.clean;
            EXPECT_FALSE(list.Lookup(Address(address), got, failure)) << c.label << " " << address;
            EXPECT_EQ(got, "untouched");
            EXPECT_EQ(failure, !c.clean) << c.label;
        }
        std::string old;
        bool failure = false;
        EXPECT_FALSE(list.Lookup(Address("192.0.2.99"), old, failure)) << c.label; // replaced, not merged
    }
}

uint32_t g_tick = 0;
uint32_t InjectedTick() { return g_tick; }

// Two periods: 3600000 ticks after a clean rebuild or none at all, 300000 after a failed one. A
// refresh is due once more than the period has passed, so the exact period still gives false.
TEST_F(DesIPListTest, RefreshPeriodsOnTheTick) {
    struct Case {
        const char* label;
        uint32_t rebuildAt; // 0: never rebuilt
        bool failed;
        uint32_t elapsed;
        bool expected;
    } cases[] = {
        {"never rebuilt, at the period", 0, false, 3600000, false},
        {"never rebuilt, past it", 0, false, 3600001, true},
        {"clean, at the period", 5000, false, 3600000, false},
        {"clean, past it", 5000, false, 3600001, true},
        {"clean, past the retry period", 5000, false, 300001, false},
        {"failed, at the retry period", 5000, true, 300000, false},
        {"failed, past it", 5000, true, 300001, true},
        {"clean, across the wrap", 0xFFFFFF00u, false, 3600000, false},
        {"clean, across the wrap, past", 0xFFFFFF00u, false, 3600001, true},
        {"failed, across the wrap", 0xFFFFFFF0u, true, 300000, false},
        {"failed, across the wrap, past", 0xFFFFFFF0u, true, 300001, true},
    };
    for (const Case& c : cases) {
        CDesIPList list(&InjectedTick);
        if (c.rebuildAt != 0) {
            // Set before the rebuild, which has to take its time from this tick.
            g_tick = c.rebuildAt;
            EXPECT_EQ(list.Rebuild({Server("", c.failed ? "missing.quillmere.test" : "192.0.2.31")}), !c.failed);
        }
        // For example, 0xFFFFFF00 + 3600001 wraps to 3599745. The unsigned difference of the two
        // ticks is still 3600001, whereas comparing them directly would show time running
        // backwards.
        g_tick = c.rebuildAt + c.elapsed; // wraps
        EXPECT_EQ(list.NeedsRefresh(), c.expected) << c.label;
    }
}

// A name server on loopback that the test answers by hand.
class HeldServer {
public:
    HeldServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        // No port was set, so bind lets the system choose a free one, and getsockname reads it
        // back for Port().
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~HeldServer() { ::close(fd_); }
    uint16_t Port() const { return port_; }

    // Blocks until a query arrives.
    bool Receive() {
        peerLength_ = sizeof peer_;
        const ssize_t n = ::recvfrom(fd_, query_, sizeof query_, 0, reinterpret_cast<sockaddr*>(&peer_), &peerLength_);
        // A DNS header alone is 12 bytes, so a datagram no longer than that, or the -1 of an
        // error, holds no question.
        queryLength_ = n > 12 ? size_t(n) : 0;
        return queryLength_ != 0;
    }
    // Answers the held query with one A record.
    void AnswerA(uint32_t address) {
        // The reply starts as a copy of the query, which keeps the id and the question the
        // resolver matches on. Receive must have succeeded before, since the bytes overwritten
        // below lie in the copied header.
        std::string reply(reinterpret_cast<const char*>(query_), queryLength_);
        reply[2] = char(0x81);
        reply[3] = char(0x80);
        reply[6] = 0;
        reply[7] = 1; // one answer
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        const unsigned char answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
        reply.append(reinterpret_cast<const char*>(answer), sizeof answer);
        // Already in network byte order from inet_addr, so the bytes go in unchanged.
        reply.append(reinterpret_cast<const char*>(&address), 4);
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer_), peerLength_);
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    unsigned char query_[512];
    size_t queryLength_ = 0;
    sockaddr_in peer_{};
    socklen_t peerLength_ = 0;
};

TEST_F(DesIPListTest, LookupsDoNotWaitForARebuildsDns) {
    HeldServer server;
    qm::SetDnsServer("127.0.0.1", server.Port());
    qm::SetDnsTimeouts(10000, 1);
    CDesIPList list;
    // A literal address needs no query, so this finishes without the held server.
    ASSERT_TRUE(list.Rebuild({Server("Old", "192.0.2.50")}));
    bool rebuilt = false;
    std::thread rebuild([&] { rebuilt = list.Rebuild({Server("New", "held.quillmere.test")}); });
    ASSERT_TRUE(server.Receive()); // the rebuild now waits for this answer
    std::string label;
    bool failure = true;
    // Runs between the query and its answer. If the rebuild locked the list while waiting, this
    // lookup would block until the DNS wait ended, because the answer is sent after the join.
    std::thread reader([&] { EXPECT_TRUE(list.Lookup(Address("192.0.2.50"), label, failure)); });
    reader.join();
    EXPECT_EQ(label, "Old");
    EXPECT_FALSE(failure);
    server.AnswerA(Address("192.0.2.51"));
    // The other thread writes rebuilt, so it is read after the join.
    rebuild.join();
    EXPECT_TRUE(rebuilt);
    EXPECT_TRUE(list.Lookup(Address("192.0.2.51"), label, failure));
    EXPECT_EQ(label, "New");
    EXPECT_FALSE(list.Lookup(Address("192.0.2.50"), label, failure));
}

TEST_F(DesIPListTest, IpDesTestOncePerConnection) {
    struct Case {
        const char* label;
        std::vector<MailServerRecord> servers;
        const char* client;
        bool expected;
        bool error;
        int textId;
        int level;
    } cases[] = {
        {"a domain mail server", {Server("Relay", "mx1.quillmere.test")}, "192.0.2.31", true, false, 1074, 2},
        {"not a mail server", {Server("Relay", "mx1.quillmere.test")}, "192.0.2.77", false, false, 1060, 2},
        {"not found after a failed name",
         {Server("Relay", "mx1.quillmere.test"), Server("Gone", "missing.quillmere.test")},
         "192.0.2.77",
         false,
         true,
         1214,
         4},
        {"found despite a failed name",
         {Server("Relay", "mx1.quillmere.test"), Server("Gone", "missing.quillmere.test")},
         "192.0.2.31",
         true,
         false,
         1074,
         2},
    };
    for (const Case& c : cases) {
        // The result is ignored, as some rows contain a name that fails. The ip "des" test reads
        // this shared instance, not a list of the test's own.
        CDesIPList::Instance().Rebuild(c.servers);
        qmtest::DispatchSession s;
        s.Record().ip = c.client;
        s.state_ = ClientAt(c.client);
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(ip "des")", 1), c.expected) << c.label;
        // A failed name counts as an error when the client was not found, since it might have been
        // that server. A client that was found is a sure answer, so the same failed name leaves
        // the bit unset.
        EXPECT_EQ(s.state_.LookupErrorBits.Has(ScreenCheck::OwnMailServer), c.error) << c.label;
        EXPECT_EQ(s.state_.ResultBits.Has(Finding::OwnMailServer), c.expected) << c.label;
        ASSERT_EQ(s.lines.size(), 1u) << c.label;
        EXPECT_EQ(s.CountLines(c.textId), 1) << c.label << ": " << s.LastLine();
        EXPECT_EQ(s.lines.back().level, c.level);
        if (c.expected) {
            EXPECT_NE(s.LastLine().find("Relay"), std::string::npos);
        }
        // Once per connection: the list changing does not matter until the
        // session clears the connection's bits.
        CDesIPList::Instance().Rebuild({});
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(ip "des")", 1), c.expected) << c.label;
        EXPECT_EQ(s.lines.size(), 1u);
    }
    // The instance outlives the test, so it is left empty for whatever runs next.
    CDesIPList::Instance().Rebuild({});
}

} // namespace
