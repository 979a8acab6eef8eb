/*
 * Checks DNS queries and host resolution against a local test server whose replies are set here,
 * so the results do not depend on a real name server. The fixture registers the replies, starts
 * the server and directs the resolver to it. The resolver's server is a setting outside the test
 * objects, so it has to be reset after each test. The last test needs no replies and uses a server
 * that is never started.
 */
#include <gtest/gtest.h>

#include "platform/Dns.h"
#include "platform/Socket.h"
#include "platform/WinsockErrors.h"
#include "platform/tests/TestDnsServer.h"

namespace {

using qmtest::TestDnsServer;

class DnsTest : public ::testing::Test {
protected:
    // Names ending in .test and the 192.0.2.x addresses are reserved for tests and documentation,
    // so they cannot clash with real hosts.
    void SetUp() override {
        TestDnsServer::Reply two;
        two.answers = {TestDnsServer::A("192.0.2.1", 300), TestDnsServer::A("192.0.2.2", 600)};
        server_.Add("two.test", qm::kDnsTypeA, two);
        TestDnsServer::Reply empty; // the name exists, but has no such records
        server_.Add("empty.test", qm::kDnsTypeA, empty);
        server_.Add("empty.test", qm::kDnsTypeMx, empty);
        // No answer, only additional records: still "no records".
        TestDnsServer::Reply onlyExtra;
        onlyExtra.additional = {TestDnsServer::A("192.0.2.26", 120, "glue.test")};
        server_.Add("extra.test", qm::kDnsTypeMx, onlyExtra);
        TestDnsServer::Reply fail;
        // Response code 2 is SERVFAIL in the DNS protocol: the server could not answer, which says
        // nothing about whether the name exists.
        fail.rcode = 2;
        server_.Add("fail.test", qm::kDnsTypeA, fail);
        server_.Add("fail.test", qm::kDnsTypeTxt, fail);
        TestDnsServer::Reply mx;
        mx.answers = {TestDnsServer::Named(qm::kDnsTypeMx, "mail.mx.test", 10)};
        mx.additional = {TestDnsServer::A("192.0.2.25", 120, "mail.mx.test")};
        server_.Add("mx.test", qm::kDnsTypeMx, mx);
        TestDnsServer::Reply txt;
        // One record with two strings, which must come back as two and not joined.
        txt.answers = {TestDnsServer::Txt({"v=spf1 ip4:192.0.2.0/24", "-all"})};
        server_.Add("txt.test", qm::kDnsTypeTxt, txt);
        TestDnsServer::Reply ptr;
        ptr.answers = {TestDnsServer::Named(qm::kDnsTypePtr, "host.example.test")};
        // A reverse lookup name holds the address bytes in reverse order, so this one belongs to
        // 192.0.2.1.
        server_.Add("1.2.0.192.in-addr.arpa", qm::kDnsTypePtr, ptr);
        server_.Start();
        qm::SetDnsServer("127.0.0.1", server_.Port());
        qm::SetDnsTimeouts(500, 1);
    }
    // Left in place, the setting would send later queries to a server that is gone.
    void TearDown() override { qm::SetDnsServer("", 0); }

    TestDnsServer server_;
};

TEST_F(DnsTest, StatusesStayDistinct) {
    // "nosuch.test" is not registered and gives a name error, while "empty.test" exists without
    // records. Callers can tell the two apart only by the status, since the answer is empty in
    // both cases.
    struct Case {
        const char* name;
        uint16_t type;
        int status;
    } cases[] = {
        {"two.test", qm::kDnsTypeA, qm::kDnsSuccess},          {"nosuch.test", qm::kDnsTypeA, qm::kDnsNameError},
        {"empty.test", qm::kDnsTypeA, qm::kDnsNoRecords},      {"empty.test", qm::kDnsTypeMx, qm::kDnsNoRecords},
        {"extra.test", qm::kDnsTypeMx, qm::kDnsNoRecords},     {"fail.test", qm::kDnsTypeA, qm::kDnsServerFailure},
        {"fail.test", qm::kDnsTypeTxt, qm::kDnsServerFailure},
    };
    for (const Case& c : cases) {
        std::vector<qm::DnsRecord> answer;
        EXPECT_EQ(qm::DnsQuery(c.name, c.type, answer), c.status) << c.name << "/" << c.type;
        if (c.status != 0) {
            EXPECT_TRUE(answer.empty()) << c.name;
        }
    }
}

TEST_F(DnsTest, AnswersCarryOwnerTtlAndTypeData) {
    std::vector<qm::DnsRecord> answer;
    ASSERT_EQ(qm::DnsQuery("two.test", qm::kDnsTypeA, answer), 0);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].owner, "two.test");
    EXPECT_EQ(answer[0].ttl, 300u);
    EXPECT_EQ(qm::DottedAddress(answer[0].address), "192.0.2.1");
    EXPECT_EQ(qm::DottedAddress(answer[1].address), "192.0.2.2");

    // The vector still holds the two records of the previous query. A size of 2 afterwards, not 4,
    // shows that a query replaces the old content.
    ASSERT_EQ(qm::DnsQuery("mx.test", qm::kDnsTypeMx, answer), 0);
    ASSERT_EQ(answer.size(), 2u); // the exchange's address rides along
    EXPECT_EQ(answer[0].type, qm::kDnsTypeMx);
    EXPECT_EQ(answer[0].preference, 10);
    EXPECT_EQ(answer[0].target, "mail.mx.test");
    EXPECT_EQ(answer[1].type, qm::kDnsTypeA);
    EXPECT_EQ(answer[1].owner, "mail.mx.test");

    ASSERT_EQ(qm::DnsQuery("txt.test", qm::kDnsTypeTxt, answer), 0);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].strings, (std::vector<std::string>{"v=spf1 ip4:192.0.2.0/24", "-all"}));

    ASSERT_EQ(qm::DnsQuery("1.2.0.192.in-addr.arpa", qm::kDnsTypePtr, answer), 0);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0].target, "host.example.test");
}

TEST_F(DnsTest, HostResolutionGivesWinsockNumbers) {
    std::vector<uint32_t> addresses;
    ASSERT_EQ(qm::ResolveHostAddresses("two.test", addresses), 0);
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(qm::DottedAddress(addresses[0]), "192.0.2.1");
    EXPECT_EQ(qm::ResolveHostAddresses("nosuch.test", addresses), qm::WSAHOST_NOT_FOUND);
    // Two addresses were in the vector before the failed call, so a failure must clear it and not
    // leave old results for the caller.
    EXPECT_TRUE(addresses.empty());
    EXPECT_EQ(qm::ResolveHostAddresses("empty.test", addresses), qm::WSANO_DATA);
    // A server failure may pass, so it becomes "try again" (11002), distinct from a missing name
    // (11001) and a name without addresses (11004).
    EXPECT_EQ(qm::ResolveHostAddresses("fail.test", addresses), qm::WSATRY_AGAIN);
}

TEST(DnsNoServerTest, SilentServerIsATimeout) {
    // A bound UDP port that never answers.
    qmtest::TestDnsServer silent; // not started
    qm::SetDnsServer("127.0.0.1", silent.Port());
    qm::SetDnsTimeouts(200, 1);
    std::vector<qm::DnsRecord> answer;
    // Because the port is bound, the system does not report it as unreachable. The query hears
    // nothing at all and has to end through its own time limit.
    EXPECT_EQ(qm::DnsQuery("two.test", qm::kDnsTypeA, answer), qm::kDnsTimeout);
    qm::SetDnsServer("", 0);
}

} // namespace
