// The Vetto client and the verifier's Vetto check against a stand-in UDP
// server on loopback, and the verification-source cache on the test
// database.
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"
#include "platform/Dns.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/UserVerify.h"
#include "screening/verify/VettoClient.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/ScriptedPeer.h"
#include "screening/verify/tests/VerifyCheck.h"
#include "screening/verify/tests/VettoResponder.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

namespace {

using qmtest::VettoResponder;

constexpr uint32_t kShortWaitMs = 300; // the tests' stand-in for the 5 s wait

std::string Text(int id) { return CStr().LoadStringId(id); }

// Asks the openssl tool for the digest, so the expected values do not rest on the client's own
// code. printf '%s' adds no newline, which would change the MD5. The text is put between single
// quotes for the shell and must hold none itself.
std::string OpensslDigest(const std::string& text) {
    const std::string command = "printf '%s' '" + text + "' | openssl dgst -md5 -binary | base64";
    const std::string digest = qmtest::ShellOutput(command);
    return digest.substr(0, digest.find('\n'));
}

class VettoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qmtest::UseProjectLanguageTexts(); }
    static void TearDownTestSuite() { qmtest::ForgetProjectLanguageTexts(); }

    // The record keeps the port in a signed 16-bit field: 50000 goes in as -15536, the same bits.
    // The tests still expect the full number in the log, so a reader has to take it back as
    // unsigned.
    static AuthServerRecord Source(int port, int16_t requireauth = 0, const std::string& key = "") {
        AuthServerRecord source;
        source.type = 1;
        source.Host = "127.0.0.1";
        source.port = int16_t(port);
        source.requireauth = requireauth;
        source.AuthPassword = key;
        return source;
    }

    using Checked = qmtest::VerifyCheck;
    static Checked Check(const AuthServerRecord& source, const std::string& address) {
        return qmtest::CheckWith([&](CUserVerify& verifier, Checked& out) {
            // Shortened before the check starts; a case whose server stays silent lasts as long as
            // this wait.
            verifier.SetVettoReplyWaitForTesting(kShortWaitMs);
            return verifier.VerifyVetto(out.aliases, source, address, out.user);
        });
    }
};

// Compares the request text twice: as BuildRequest returns it and as the responder received it.
// The responder answers nothing, and the four case clients do not ask for a reply, so the loop
// runs without waiting.
TEST_F(VettoTest, RequestBytes) {
    VettoResponder server([](const std::string&) { return std::string(); });
    struct Case {
        const char* what;
        bool sign;
        const char* password;
        std::string expected;
    };
    // The fields stand in a fixed order: address, d=, qm=1, pw=. d= is the MD5 of shared key,
    // colon and address, pw= the same with the password in front, so both change with the address
    // and neither secret goes out in clear.
    const Case cases[] = {
        {"plain", false, "", "alice@example.test qm=1"},
        {"signed", true, "", "alice@example.test d=+3BmJE6M730hJNEyKDbWJw== qm=1"},
        {"signed with password", true, "pa55",
         "alice@example.test d=+3BmJE6M730hJNEyKDbWJw== qm=1 pw=15WrtsccdYeFLTpPI/56Yw=="},
        {"password only", false, "pa55", "alice@example.test qm=1 pw=15WrtsccdYeFLTpPI/56Yw=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CVettoClient client;
        // Each case passes the shared key, also the unsigned ones: the flag alone decides whether
        // d= is sent.
        ASSERT_TRUE(client.SetServer("127.0.0.1", server.Port(), c.sign, "sharedkey", "logon"));
        EXPECT_TRUE(client.SendQuery("alice@example.test", c.password));
        EXPECT_EQ(client.BuildRequest("alice@example.test", c.password), c.expected);
    }
    // The client waits for no reply here; what arrived is what was built.
    CVettoClient last;
    last.SetReplyWaitForTesting(kShortWaitMs);
    ASSERT_TRUE(last.SetServer("127.0.0.1", server.Port(), false, "", ""));
    ASSERT_TRUE(last.SendAddressQuery("last@example.test"));
    // Nothing answers, so this blocks for the short wait, which gives the responder's thread time
    // to store the fifth request before the list is read.
    EXPECT_FALSE(last.ReceiveReply());
    const std::vector<std::string> got = server.Requests();
    ASSERT_EQ(got.size(), 5u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], cases[i].expected);
    EXPECT_EQ(got[4], "last@example.test qm=1");
    // The digests are those openssl makes of "key:address".
    EXPECT_EQ(OpensslDigest("sharedkey:alice@example.test"), "+3BmJE6M730hJNEyKDbWJw==");
    EXPECT_EQ(OpensslDigest("pa55:alice@example.test"), "15WrtsccdYeFLTpPI/56Yw==");
    // A request that cannot fit is not sent.
    CVettoClient tooLong;
    ASSERT_TRUE(tooLong.SetServer("127.0.0.1", server.Port(), false, "", ""));
    EXPECT_FALSE(tooLong.SendAddressQuery(std::string(600, 'a') + "@example.test"));
}

TEST_F(VettoTest, ReplyTable) {
    std::string reply;
    // The lambda reads reply on the responder's thread. It is changed only between checks, when no
    // request is under way, and it is declared before the server so that it outlives that thread.
    VettoResponder server([&](const std::string&) { return reply; });
    struct Case {
        const char* reply;
        bool result;
        bool unverifiable;
        int16_t isvalid;
        std::string mailbox;
        std::string logged; // a text the log must hold
    };
    const Case cases[] = {
        {"x 3", false, false, 0, "", ""},
        {"x 4", false, false, 1, "", ""},
        {"Alice@Example.Test 5", true, false, 1, "Alice", ""},
        {"alice@example.test 6 more text", true, false, 1, "alice", ""},
        {"5", false, true, 0, "", Text(1406)},
        {"x 0", false, true, 0, "", Text(1405)},
        {"x 1", false, true, 0, "", Text(1403)},
        {"x 2", false, true, 0, "", Text(1404)},
        {"x 9", false, true, 0, "", CStr().FormatResource(1407, "x 9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        reply = c.reply;
        const Checked out = Check(Source(server.Port()), "alice@example.test");
        EXPECT_EQ(out.result, c.result) << out.log;
        EXPECT_EQ(out.unverifiable, c.unverifiable) << out.log;
        EXPECT_EQ(out.user.isvalid, c.isvalid);
        EXPECT_EQ(out.user.Mailbox, c.mailbox);
        // The canonical address differs from the asked one only in case.
        EXPECT_TRUE(out.aliases.empty());
        if (!c.logged.empty()) {
            EXPECT_NE(out.log.find(c.logged), std::string::npos) << out.log;
        }
        EXPECT_NE(out.log.find(CStr().FormatResource(1368, "127.0.0.1", server.Port(), "alice@example.test")),
                  std::string::npos)
            << out.log;
    }
}

TEST_F(VettoTest, ADifferentCanonicalAddressMakesTheAskedOneAnAlias) {
    VettoResponder server([](const std::string&) { return std::string("alice@example.test 5"); });
    const Checked out = Check(Source(server.Port()), "a.archer@example.test");
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.user.Mailbox, "alice");
    EXPECT_EQ(out.aliases, std::vector<std::string>{"a.archer@example.test"});
}

// Three ways to get no usable reply. Each must come out as unverifiable, since a plain false would
// read as a verdict on the address.
TEST_F(VettoTest, MissingRepliesLeaveTheAddressUnverifiable) {
    const std::string noReply = CStr().FormatResource(1252, Text(1475).c_str());
    {
        SCOPED_TRACE("a reply from another port is never read");
        VettoResponder server([](const std::string&) { return std::string("x 5"); }, true);
        const Checked out = Check(Source(server.Port()), "alice@example.test");
        EXPECT_FALSE(out.result);
        EXPECT_TRUE(out.unverifiable);
        EXPECT_NE(out.log.find(noReply), std::string::npos) << out.log;
        // The request did arrive, once: only the reply was lost, and it was not asked for again.
        EXPECT_EQ(server.Requests().size(), 1u);
    }
    {
        SCOPED_TRACE("a server that stays silent");
        VettoResponder server([](const std::string&) { return std::string(); });
        const Checked out = Check(Source(server.Port()), "alice@example.test");
        EXPECT_FALSE(out.result);
        EXPECT_TRUE(out.unverifiable);
        EXPECT_NE(out.log.find(noReply), std::string::npos) << out.log;
    }
    {
        SCOPED_TRACE("nobody listens: the refusal ends the wait");
        const Checked out = Check(Source(qmtest::UnusedLoopbackPort()), "alice@example.test");
        EXPECT_FALSE(out.result);
        EXPECT_TRUE(out.unverifiable);
        // The reason inside text 1252 may differ from the timeout's, so only the first 10
        // characters of the text are looked for.
        EXPECT_NE(out.log.find(CStr().FormatResource(1252, "").substr(0, 10)), std::string::npos) << out.log;
    }
}

// ---- The log-on check -------------------------------------------------------

TEST_F(VettoTest, LogOnReplies) {
    std::string reply;
    VettoResponder server([&](const std::string&) { return reply; });
    struct Case {
        const char* reply;
        bool accepted;
        std::string logged; // a text the log must hold; "" none at level 4
    };
    // A log-on needs code 6 after an address; text behind the code does not matter. Code 5, which
    // satisfies the address check in ReplyTable, is refused here. A lone "6" fails for want of an
    // address. A reply with an error is logged through text 1251, a missing one through 1252.
    const Case cases[] = {
        {"x 6 more", true, ""},
        {"alice@example.test 6", true, ""},
        {"alice@example.test 5", false, ""},
        {"x 3", false, ""},
        {"6", false, CStr().FormatResource(1251, Text(1406).c_str())},
        {"x 2", false, CStr().FormatResource(1251, Text(1404).c_str())},
        {"", false, CStr().FormatResource(1252, Text(1475).c_str())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        reply = c.reply;
        CSessionLog log;
        EXPECT_EQ(CheckVettoLogon(Source(server.Port()), "alice@example.test", "pa55", log, kShortWaitMs), c.accepted);
        if (!c.logged.empty()) {
            EXPECT_NE(log.GetText().find(c.logged), std::string::npos) << log.GetText();
        }
        EXPECT_NE(log.GetText().find(CStr().FormatResource(1368, "127.0.0.1", server.Port(), "alice@example.test")),
                  std::string::npos);
    }
    EXPECT_EQ(server.Requests().back(), "alice@example.test qm=1 pw=15WrtsccdYeFLTpPI/56Yw==");
    // Counted here and again after the next call; an equal count shows that call sent nothing.
    const size_t asked = server.Requests().size();
    CSessionLog log;
    EXPECT_FALSE(CheckVettoLogon(Source(server.Port()), "alice@example.test", "", log, kShortWaitMs));
    EXPECT_EQ(server.Requests().size(), asked) << "an empty password is never sent";
    CSessionLog unresolved;
    AuthServerRecord nowhere = Source(server.Port());
    nowhere.Host = "";
    EXPECT_FALSE(CheckVettoLogon(nowhere, "alice@example.test", "pa55", unresolved, kShortWaitMs));
    EXPECT_NE(unresolved.GetText().find(CStr().FormatResource(1253, "")), std::string::npos) << unresolved.GetText();
}

// A stranger who sees the request answers "x 6" from another port before
// the server's own "x 3": only the server's reply is read.
TEST_F(VettoTest, AForgedReplyFromAnotherPortIsNeverRead) {
    uint32_t loopback = 0;
    qm::ParseDottedAddress("127.0.0.1", loopback);
    qm::UniqueFd server = qm::CreateUdpSocket(), forger = qm::CreateUdpSocket();
    ASSERT_EQ(qm::BindDatagram(server.get(), {loopback, 0}), 0);
    qm::SocketAddress local;
    qm::LocalAddressOf(server.get(), local);
    std::thread peer([&] {
        int error = 0;
        // Gives up after 10 s so that the join below cannot hang if no request comes.
        if (qm::WaitReadable(server.get(), 10000, &error) <= 0) return;
        char buffer[600];
        qm::SocketAddress from;
        if (qm::ReceiveDatagram(server.get(), buffer, sizeof buffer, &from, &error) < 0) return;
        // The forged acceptance goes first. A client that read whatever arrives would return true
        // on it; the right one skips it and meets the refusal, code 3.
        qm::SendDatagramTo(forger.get(), "x 6", 3, from, &error);
        qm::SendDatagramTo(server.get(), "x 3", 3, from, &error);
    });
    CSessionLog log;
    EXPECT_FALSE(CheckVettoLogon(Source(qm::NetworkToHostPort(local.port)), "alice@example.test", "pa55", log, 5000))
        << log.GetText();
    // The thread uses the sockets by reference, so it has to end before they go out of scope.
    peer.join();
}

TEST_F(VettoTest, AHostWithThreeAddressesIsAskedAtTheFirst) {
    qmtest::TestDnsServer dns;
    qmtest::TestDnsServer::Reply three;
    for (const char* a : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) three.answers.push_back(qmtest::TestDnsServer::A(a));
    dns.Add("vetto.test", 1, three);
    dns.Start();
    qm::SetDnsServer("127.0.0.1", dns.Port());
    VettoResponder server([](const std::string&) { return std::string("x 6"); }); // listens on 127.0.0.1 only
    CVettoClient client;
    // The name is resolved inside SetServer, so the DNS setting is needed only for this call.
    const bool set = client.SetServer("vetto.test", server.Port(), false, "", "");
    // The setting is shared by the process and is put back before the assertion, which would leave
    // the test on failure.
    qm::SetDnsServer("", 0);
    ASSERT_TRUE(set);
    EXPECT_EQ(client.ServerAddresses().size(), 3u);
    client.SetReplyWaitForTesting(2000);
    ASSERT_TRUE(client.SendQuery("alice@example.test", "pa55"));
    ASSERT_TRUE(client.ReceiveReply()) << client.ErrorText();
    EXPECT_TRUE(client.IsAuthenticated());
    EXPECT_EQ(server.Requests().size(), 1u);
}

// ---- The verification-source cache ----------------------------------------

class AuthServerCacheTest : public dbtest::SharedDatabaseTest {
protected:
    // The database is shared, hence the unique name. EXPECT is used because ASSERT cannot stand in
    // a function that returns a value.
    int64_t NewSource(const std::string& name) {
        AuthServerRecord record;
        record.Name = Unique(name);
        record.Host = "127.0.0.1";
        record.type = 1;
        int64_t id = 0;
        EXPECT_TRUE(WriteAuthServer(Db(), record, id)) << Db().LastError();
        return id;
    }
    int64_t NewDomain() {
        DomainRecord domain;
        domain.Name = Unique("cache") + ".test";
        EXPECT_TRUE(WriteDomain(Db(), domain, 0)) << Db().LastError();
        return domain.id;
    }
    static std::vector<int64_t> Ids(const std::vector<AuthServerRecord>& list) {
        std::vector<int64_t> ids;
        for (const AuthServerRecord& r : list) ids.push_back(r.id);
        return ids;
    }
};

TEST_F(AuthServerCacheTest, EntriesPerDomainAndFlagHandedOutAsCopiesUntilClear) {
    CAuthServerCache cache;
    const int64_t global = NewSource("global");
    // Domain id 0 holds the global list, used for a domain without sources of its own.
    ASSERT_TRUE(AddDomainForAuthServer(Db(), 0, global));
    const int64_t own = NewSource("own");
    const int64_t withOwn = NewDomain();
    const int64_t withNone = NewDomain();
    ASSERT_TRUE(WriteDomainAuthServers(Db(), withOwn, {own}));

    std::vector<AuthServerRecord> list;
    cache.Lookup(Db(), withOwn, list, true);
    EXPECT_EQ(Ids(list), std::vector<int64_t>{own});
    cache.Lookup(Db(), withNone, list, true);
    EXPECT_EQ(Ids(list), std::vector<int64_t>{global}) << "the global list is the fall-back";
    // With the flag off there is no fall-back, and the entry just cached with it on must not
    // answer.
    cache.Lookup(Db(), withNone, list, false);
    EXPECT_TRUE(list.empty()) << "the flag is part of the key";

    list.clear(); // a caller's changes stay its own
    const int64_t added = NewSource("added");
    // The database now holds two sources for the domain while the cache still holds one; only
    // after Clear does a lookup read both.
    ASSERT_TRUE(WriteDomainAuthServers(Db(), withOwn, {own, added}));
    cache.Lookup(Db(), withOwn, list, true);
    EXPECT_EQ(Ids(list), std::vector<int64_t>{own}) << "cached until Clear";
    cache.Clear();
    cache.Lookup(Db(), withOwn, list, true);
    EXPECT_EQ(Ids(list), (std::vector<int64_t>{own, added}));
    // The row for domain 0 would show up in other tests' global list, so it is removed.
    ASSERT_TRUE(DeleteDomainForAuthServer(Db(), 0, global));
}

TEST_F(AuthServerCacheTest, AFailedReadIsReadAgain) {
    CAuthServerCache cache;
    const int64_t source = NewSource("later");
    const int64_t domain = NewDomain();
    ASSERT_TRUE(WriteDomainAuthServers(Db(), domain, {source}));
    CSmtpDB closed; // never opened: every read fails
    std::vector<AuthServerRecord> list;
    // Lookup returns true with an empty list although the read failed. That empty list must not be
    // cached: the second lookup, with the same domain and flag, has to find the source.
    EXPECT_TRUE(cache.Lookup(closed, domain, list, true));
    EXPECT_TRUE(list.empty());
    cache.Lookup(Db(), domain, list, true);
    EXPECT_EQ(Ids(list), std::vector<int64_t>{source});
}

} // namespace
