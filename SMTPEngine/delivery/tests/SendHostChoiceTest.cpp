// Which hosts a send session tries, in which order, and what a failed
// look-up makes of the message: DNS from a responder of the test's own,
// smtp-sink on port 25 of loopback addresses.
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "platform/tests/TestDnsServer.h"

#include <optional>

namespace deliverytest {
namespace {

using qmtest::TestDnsServer;

// A UDP port that takes questions and never answers.
class SilentDns {
public:
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back. As
    // the socket is open but never read, a question gets neither an answer nor a "port
    // unreachable" error, and the resolver has to run into its time-out.
    SilentDns() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~SilentDns() { ::close(fd_); }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class SendHostChoiceTest : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        // Much shorter than the values TearDown puts back, so that the case with a silent server
        // ends quickly.
        qm::SetDnsTimeouts(300, 1);
        TakeOutboundLog();
    }
    void TearDown() override {
        qm::SetDnsTimeouts(2000, 2);
        DeliveryTest::TearDown();
    }
    // Reads in a transaction of its own, begun after the session has run, so it sees what the
    // session committed. An empty table gives a null sum, which coalesce turns into 0. The column
    // name goes into the statement as it is, so pass only fixed names.
    static int64_t BandwidthSum(const std::string& column) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select coalesce(sum(" + column + "), 0) from bandwidth");
        const int64_t sum = st.Fetch() ? st.GetInt64(1) : 0;
        tr.Commit();
        return sum;
    }
    // A missing text gives -1, so a caller comparing positions has to check that the first one is
    // not negative.
    static int Position(const std::string& log, const std::string& text) {
        size_t at = log.find(text);
        return at == std::string::npos ? -1 : int(at);
    }
};

TEST_F(SendHostChoiceTest, MxHostsAreTriedByPreferenceThenAnswerOrder) {
    // Nothing listens on the first two addresses, so connecting to them is refused and the session
    // has to move on to the third, where the sink is.
    const std::string unboundFirst = OwnAddress(51), unboundSecond = OwnAddress(52), bound = OwnAddress(53);
    Sink sink(bound, {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();
    TestDnsServer dns;
    // The answer lists the host of preference 10 first, so taking the hosts as listed would reach
    // the sink at once. By preference the two hosts of 5 come first, in the order they have in the
    // answer: mx5a, mx5b, then mx10.
    dns.Add("far.test", qm::kDnsTypeMx,
            TestDnsServer::Answer({TestDnsServer::Named(15, "mx10.far.test", 10),
                                   TestDnsServer::Named(15, "mx5a.far.test", 5),
                                   TestDnsServer::Named(15, "mx5b.far.test", 5)}));
    dns.Add("mx10.far.test", qm::kDnsTypeA, TestDnsServer::Answer({TestDnsServer::A(bound)}));
    dns.Add("mx5a.far.test", qm::kDnsTypeA, TestDnsServer::Answer({TestDnsServer::A(unboundFirst)}));
    dns.Add("mx5b.far.test", qm::kDnsTypeA, TestDnsServer::Answer({TestDnsServer::A(unboundSecond)}));
    dns.Start();
    qm::SetDnsServer("127.0.0.1", dns.Port());
    const int64_t id = AddMessage("D:far.test", "x@far.test", "Subject: s\r\n\r\nhi\r\n");

    RunSession("D:far.test");

    EXPECT_EQ(State(id), kMsgDelivered);
    EXPECT_EQ(sink.Messages().size(), 1u);
    const std::string log = TakeOutboundLog();
    const int a = Position(log, "to " + unboundFirst + " port 25"),
              b = Position(log, "to " + unboundSecond + " port 25"), c = Position(log, "to " + bound + " port 25");
    // One chain covers everything: if any of the three attempts is missing from the log, its -1
    // breaks a comparison.
    EXPECT_TRUE(a >= 0 && a < b && b < c) << log;
    // Both refusals are marked for every destination; the delivered
    // session's own marks are gone.
    EXPECT_EQ(DestIpRows(1), 2);
    EXPECT_EQ(DestIpRows(2), 0);
    // The session's bytes count as Internet traffic out.
    EXPECT_GT(BandwidthSum("internetout"), 0);
}

TEST_F(SendHostChoiceTest, AnAddressThatFailedForAnotherDestinationIsSkipped) {
    const std::string failed = OwnAddress(61), bound = OwnAddress(62);
    Sink sink(bound, {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();
    // The mark belongs to another destination's key, yet it has to count for D:far.test as well.
    InsertDestIP(*db_, "D:other.test", failed, 1);
    TestDnsServer dns;
    dns.Add("far.test", qm::kDnsTypeMx, TestDnsServer::Answer({TestDnsServer::Named(15, "mx.far.test", 10)}));
    dns.Add("mx.far.test", qm::kDnsTypeA, TestDnsServer::Answer({TestDnsServer::A(failed), TestDnsServer::A(bound)}));
    dns.Start();
    qm::SetDnsServer("127.0.0.1", dns.Port());
    const int64_t id = AddMessage("D:far.test", "x@far.test", "Subject: s\r\n\r\nhi\r\n");

    RunSession("D:far.test");

    EXPECT_EQ(State(id), kMsgDelivered);
    const std::string log = TakeOutboundLog();
    // Delivery alone would not show the skip: nothing listens on the marked address, so an attempt
    // there would be refused and the second address used anyway. Only the log tells the two apart.
    EXPECT_NE(log.find("Skipping " + failed), std::string::npos) << log;
    EXPECT_EQ(log.find("to " + failed + " port 25"), std::string::npos) << log;
}

TEST_F(SendHostChoiceTest, LookUpOutcomes) {
    struct Case {
        const char* name;
        std::optional<TestDnsServer::Reply> mx; // nullopt: the server stays silent
        std::optional<TestDnsServer::Reply> a;
        int state;
        int queries; // -1: not counted
    };
    const std::string bound = OwnAddress(71);
    Sink sink(bound, {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();
    // The query counts show where the look-up stops. No MX leads to a second question, for A: 2. A
    // SERVFAIL on MX or a null MX ends it after 1, and both cases offer an A record that would
    // deliver the mail if it were asked for. Rcode 2 is SERVFAIL, a temporary trouble that defers;
    // 3 is NXDOMAIN, which fails the message.
    const Case cases[] = {
        {"no MX: A on port 25", TestDnsServer::Answer({}), TestDnsServer::Answer({TestDnsServer::A(bound)}),
         kMsgDelivered, 2},
        {"NXDOMAIN", TestDnsServer::Rcode(3), TestDnsServer::Rcode(3), kMsgFailed, -1},
        {"SERVFAIL on MX: no A", TestDnsServer::Rcode(2), TestDnsServer::Answer({TestDnsServer::A(bound)}),
         kMsgDeferred, 1},
        {"SERVFAIL on A", TestDnsServer::Answer({}), TestDnsServer::Rcode(2), kMsgDeferred, 2},
        {"null MX", TestDnsServer::Answer({TestDnsServer::Named(15, "", 0)}),
         TestDnsServer::Answer({TestDnsServer::A(bound)}), kMsgFailed, 1},
        {"MX time-out", std::nullopt, std::nullopt, kMsgDeferred, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Made anew for each case, so that Queries() counts only this case's questions.
        TestDnsServer dns;
        SilentDns silent;
        // An empty `mx` stands for a silent server; `a` is read only when `mx` is set.
        if (c.mx) {
            dns.Add("far.test", qm::kDnsTypeMx, *c.mx);
            dns.Add("far.test", qm::kDnsTypeA, *c.a);
            dns.Start();
            qm::SetDnsServer("127.0.0.1", dns.Port());
        } else {
            qm::SetDnsServer("127.0.0.1", silent.Port());
        }
        const int64_t id = AddMessage("D:far.test", "x@far.test", "Subject: s\r\n\r\nhi\r\n");

        RunSession("D:far.test");

        EXPECT_EQ(State(id), c.state);
        if (c.queries >= 0) {
            EXPECT_EQ(dns.Queries(), c.queries);
        }
    }
}

TEST_F(SendHostChoiceTest, DomainServersThenGlobalServersThenNone) {
    const std::string bound = OwnAddress(81);
    Sink sink(bound, {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();

    // Domain 502 has no servers of its own: the global ones serve it.
    AddServer(0, bound, 25);
    const int64_t viaGlobal = AddMessage("L:502", "x@own.test", "Subject: s\r\n\r\nhi\r\n");
    EXPECT_EQ(RunSession("L:502"), std::vector<std::string>{"L:502"});
    EXPECT_EQ(State(viaGlobal), kMsgDelivered);
    // Mail for an L: key counts as local traffic, while the D: key in the MX test counts as
    // Internet traffic.
    EXPECT_GT(BandwidthSum("localout"), 0);

    // No server anywhere: deferred, and the key is given back.
    Execute("delete from domainmailservers");
    const int64_t stranded = AddMessage("L:502", "y@own.test", "Subject: s\r\n\r\nhi\r\n");
    EXPECT_EQ(RunSession("L:502"), std::vector<std::string>{"L:502"});
    EXPECT_EQ(State(stranded), kMsgDeferred);
    EXPECT_NE(TakeOutboundLog().find("No mail server for L:502"), std::string::npos);
}

// No DNS responder or mail server is set up here: with no message to take, the session has to end
// before it needs either, and still give its key back.
TEST_F(SendHostChoiceTest, NoDueMessageEndsTheSessionAtOnce) {
    EXPECT_EQ(RunSession("D:nothing.test"), std::vector<std::string>{"D:nothing.test"});
}

} // namespace
} // namespace deliverytest
