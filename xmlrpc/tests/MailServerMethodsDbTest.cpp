// The domain mail-server methods through the page against the real
// database server: option words, ids, links, who may list a domain's
// servers, and the address list rebuilt after a write.
#include "platform/tests/TestDnsServer.h"
#include "screening/dns/DesIPList.h"
#include "screening/tests/DnsCheckFixture.h"
#include "xmlrpc/tests/RpcDbFixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using rpctest::Call;
using rpctest::CallXml;
using rpctest::FaultCode;
using rpctest::FaultString;

using rpctest::kAdmin;
using rpctest::kDomainAdmin;
using rpctest::kPlain;

// Drives the mail-server calls as XML-RPC requests and checks both the fault code in the answer
// and the rows left behind. The fixture makes the domains home_ and other_ with three logged-on
// callers, and a call that names no session runs as kAdmin. Tests create servers under unique
// names, keep the row id and pass it back as text to the edit, link and delete calls. The two
// address tests also ask the shared CDesIPList after each write, so they depend on the order
// create, look up, change, look up again.
class MailServerMethodsDb : public rpctest::RpcDatabaseTest {
protected:
    void SetUp() override {
        RpcDatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so without
        // this check MakeCallers would still run on a half-made fixture.
        if (IsSkipped() || HasFatalFailure()) return;
        MakeCallers();
    }
    // Creates a server and answers its id.
    int64_t Create(const std::string& name, const std::vector<std::string>& params) {
        // The id is found as the highest one with this name, so the name passed here must equal
        // the first parameter and be unique in the table.
        return CreateRow("CreateDMS", "mailservers", name, params);
    }
    std::string Column(const std::string& column, int64_t id) {
        return RpcDatabaseTest::Column("mailservers", column, id);
    }
};

TEST_F(MailServerMethodsDb, OptionWordsOfCreateAndEdit) {
    const std::string name = Unique("relay");
    const int64_t id = Create(name, {name, "relay.test", "port", "2525", "requiresmtpauth", "relayuser", "pw"});
    EXPECT_EQ(Column("smtpport", id), "2525");
    EXPECT_EQ(Column("requireauth", id), "1");
    EXPECT_EQ(Column("authlogon", id), "relayuser");
    // The list may hold other servers too, so the test searches for its own logon instead of
    // comparing the whole answer.
    std::vector<std::string> listed = rpctest::Strings(Run("ListDMS", {}));
    EXPECT_NE(std::find(listed.begin(), listed.end(), "relayuser"), listed.end());

    // noauth does more than turn the flag from 1 to 0: the stored logon and password must be blank
    // afterwards as well.
    EXPECT_EQ(FaultCode(Run("EditDMS", {std::to_string(id), "noauth"})), -1);
    EXPECT_EQ(Column("requireauth", id), "0");
    EXPECT_EQ(Column("authlogon", id), "");
    EXPECT_EQ(Column("authpassword", id), "");

    const std::string bare = Unique("bare");
    // The bare 2526 has no port word before it, so it does not set the port, which stays 25, and
    // the create still succeeds.
    const int64_t bareId = Create(bare, {bare, "bare.test", "2526", "noauth"});
    EXPECT_EQ(Column("smtpport", bareId), "25");
    EXPECT_EQ(Column("requireauth", bareId), "0");

    // Fault 1 goes with missing parameters, including an option word without its value, and
    // carries the help text. Fault 8 goes with a bad value or an unknown server, and 2 with a
    // caller who lacks the right. Deleting an unknown server id counts as success. The domain
    // administrator may list home_ but not other_, and the plain user may not list even the domain
    // he belongs to.
    RunFaultCases({
        {"EditDMS", {"x", "port", "1"}, kAdmin, 8, "Invalid Domain Mail Server"},
        {"EditDMS", {std::to_string(id)}, kAdmin, 1, Help("EditDMS")},
        {"EditDMS", {std::to_string(id), "host", ""}, kAdmin, 8, "Invalid Domain Mail Server"},
        {"EditDMS", {std::to_string(id), "port"}, kAdmin, 1, Help("EditDMS")},
        {"CreateDMS", {"", "h.test"}, kAdmin, 8, "Invalid Domain Mail Server"},
        {"CreateDMS", {"n"}, kAdmin, 1, Help("CreateDMS")},
        {"CreateDMS", {"n", "h.test"}, kDomainAdmin, 2, ""},
        {"DeleteDMS", {"987654321"}, kAdmin, -1, ""},
        {"ListDomainsForDMS", {}, kAdmin, 1, Help("ListDomainsForDMS")},
        {"ListDomainsForDMS", {"987654321"}, kAdmin, 8, "Mail Server Does Not Exist"},
        {"AddDMSForDomain", {"987654321", home_.Name}, kAdmin, 8, "Mail Server Does Not Exist"},
        {"ListDMSForDomain", {"unknown.invalid"}, kAdmin, 9, ""},
        {"ListDMSForDomain", {other_.Name}, kDomainAdmin, 2, ""},
        {"ListDMSForDomain", {home_.Name}, kPlain, 2, ""},
        {"ListDMSForDomain", {home_.Name}, kDomainAdmin, -1, ""},
    });
}

TEST_F(MailServerMethodsDb, LinksKeepTheirPreference) {
    const std::string a = Unique("la"), b = Unique("lb");
    const int64_t first = Create(a, {a, "a.test"});
    const int64_t second = Create(b, {b, "b.test"});
    // Reads the preference of the link between home_ and one server. After the link is removed the
    // test expects 0 here, a value neither live link has.
    auto preference = [&](int64_t id) {
        return Int("select preference from domainmailservers where domainid=? and mailserverid=?", home_.id, id);
    };
    EXPECT_EQ(FaultCode(Run("AddDMSForDomain", {std::to_string(first), home_.Name}, kDomainAdmin)), -1);
    EXPECT_EQ(FaultCode(Run("AddDMSForDomain", {std::to_string(second), home_.Name})), -1);
    // Linking the same server again answers success but changes nothing: the first link keeps 10
    // and the second, added after it, has 20.
    EXPECT_EQ(FaultCode(Run("AddDMSForDomain", {std::to_string(first), home_.Name})), -1);
    EXPECT_EQ(preference(first), 10);
    EXPECT_EQ(preference(second), 20);
    const std::vector<std::string> domains = rpctest::Strings(Run("ListDomainsForDMS", {std::to_string(first)}));
    EXPECT_NE(std::find(domains.begin(), domains.end(), home_.Name), domains.end());
    EXPECT_EQ(FaultCode(Run("DeleteDMSForDomain", {std::to_string(first), home_.Name})), -1);
    // The link is already gone, and removing it once more still answers success.
    EXPECT_EQ(FaultCode(Run("DeleteDMSForDomain", {std::to_string(first), home_.Name})), -1);
    EXPECT_EQ(preference(first), 0);
    // The right is judged by the domain named in the call, so the administrator of home_ is
    // refused for other_.
    EXPECT_EQ(FaultCode(Run("DeleteDMSForDomain", {std::to_string(second), other_.Name}, kDomainAdmin)), 2);
}

TEST_F(MailServerMethodsDb, WritesRebuildTheAddressList) {
    const std::string name = Unique("addr");
    const int64_t id = Create(name, {name, "127.0.0.9"});
    std::string label;
    bool failure = false;
    // inet_addr gives the address in network byte order, the form passed to Lookup throughout.
    // Only the returned bool is judged; label and failure are just handed in.
    EXPECT_TRUE(CDesIPList::Instance().Lookup(inet_addr("127.0.0.9"), label, failure));
    EXPECT_EQ(FaultCode(Run("EditDMS", {std::to_string(id), "host", "127.0.0.10"})), -1);
    // Checking the old address as well as the new one shows that an edit replaces the entry and
    // does not merely add another.
    EXPECT_FALSE(CDesIPList::Instance().Lookup(inet_addr("127.0.0.9"), label, failure));
    EXPECT_TRUE(CDesIPList::Instance().Lookup(inet_addr("127.0.0.10"), label, failure));
    EXPECT_EQ(FaultCode(Run("DeleteDMS", {std::to_string(id)})), -1);
    EXPECT_EQ(Int("select count(*) from mailservers where id=?", id), 0);
    EXPECT_FALSE(CDesIPList::Instance().Lookup(inet_addr("127.0.0.10"), label, failure));
}

// A server given by host name is known by the address its name resolves to
// (the test's own DNS responder), and leaves the list with its row.
TEST_F(MailServerMethodsDb, AHostNameEntersTheListByItsAddress) {
    // The responder has its answer and is running before the create, so the host name can resolve
    // by the time the list is asked. It is declared before use, so it is destroyed after it and
    // outlives the redirection.
    qmtest::TestDnsServer dns;
    dns.Add("relay.dms-dns.test", qm::kDnsTypeA,
            qmtest::TestDnsServer::Answer({qmtest::TestDnsServer::A("127.0.0.11")}));
    dns.Start();
    qmtest::UseDnsServer use(dns.Port());
    const std::string name = Unique("named");
    const int64_t id = Create(name, {name, "relay.dms-dns.test"});
    std::string label;
    bool failure = false;
    EXPECT_TRUE(CDesIPList::Instance().Lookup(inet_addr("127.0.0.11"), label, failure));
    EXPECT_EQ(FaultCode(Run("DeleteDMS", {std::to_string(id)})), -1);
    EXPECT_FALSE(CDesIPList::Instance().Lookup(inet_addr("127.0.0.11"), label, failure));
}

} // namespace
