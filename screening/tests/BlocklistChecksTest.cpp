// The DNS and URI blocklist checks against rows of the test database and
// a private rbldnsd, whose query log shows what was asked; the in-tree
// responder stands in for lists that fail (SERVFAIL) or never answer.
#include "database/screendata/Blocklists.h"
#include "platform/Dns.h"
#include "screening/DnsKinds.h"
#include "screening/dns/UriBlocklists.h"
#include "screening/tests/DispatchSession.h"
#include "screening/tests/DnsCheckFixture.h"
#include "screening/tests/RbldnsdInstance.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TextsDatabaseTest.h"
#include "screening/verify/tests/VerifyFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using qmtest::DispatchSession;
using Names = std::vector<std::string>;

// RFC 5782 test entries (127.0.0.2 listed, 127.0.0.1 not), a listed public
// address and one entry answering outside 127.0.0.0/8.
constexpr const char* kIpZone = ":127.0.0.2:Listed\n127.0.0.2\n192.0.2.7\n192.0.2.99 :192.0.2.1:\n";
constexpr const char* kDomainZone =
    ":127.0.0.2:\ntest\nexample.co.uk\n10.2.0.192\ntwo.example\n"
    "four.example :127.0.0.4:\nsix.example :127.0.0.6:\nlisted.example\n";

// One row for dnsblhosts. The constructor is not explicit, so a case can write {"bl.test"} and get
// an enabled list with no message.
struct DnsList {
    DnsList(std::string h, std::string m = "", int16_t e = 1) : host(std::move(h)), message(std::move(m)), enabled(e) {}
    std::string host;
    std::string message;
    int16_t enabled;
};

struct UriList {
    UriList(std::string h, int16_t mask = 0, int16_t resolve = 0, float points = 1.0f)
        : host(std::move(h)), bitmask(mask), resolveip(resolve), score(points) {}
    std::string host;
    int16_t bitmask;
    int16_t resolveip;
    float score;
};

// Searches for a substring, so callers can give just the part of a log line that matters and leave
// out what surrounds it.
bool Logged(const DispatchSession& s, const std::string& text) {
    for (const DispatchSession::Line& line : s.lines)
        if (line.text.find(text) != std::string::npos) return true;
    return false;
}

using Options = std::map<std::string, std::string>;

// One rbldnsd and one installation folder serve the whole suite, while the list tables, the URI
// list cache and the resolver settings are put into a known state for each test. Tests share one
// query log, so each of them compares only what came after its own Mark().
class BlocklistChecksTest : public qmtest::TextsDatabaseTest {
protected:
    static void SetUpTestSuite() {
        TextsDatabaseTest::SetUpTestSuite();
        rbldnsd_ = new qmtest::RbldnsdInstance({{"bl.test", "ip4set", kIpZone},
                                                {"clean.test", "ip4set", "127.0.0.3\n"},
                                                {"bl3.test", "ip4set", "127.0.0.2\n"},
                                                {"uri.test", "dnset", kDomainZone},
                                                {"host.test", "generic", "www A 192.0.2.10\n"}});
        // The country file the engine reads from its installation.
        root_ = new qmtest::TempInstallRoot("qm-blocklists");
        std::filesystem::create_directories(root_->Path() + "/App");
        std::filesystem::copy_file(std::string(QM_SOURCE_DIR) + "/app/ccTlds.cfg", root_->Path() + "/App/ccTlds.cfg");
    }
    static void TearDownTestSuite() {
        // Both objects belong to the suite, not to a test, so they are freed here, before the base
        // class ends its own part.
        delete root_;
        delete rbldnsd_;
        TextsDatabaseTest::TearDownTestSuite();
    }
    void SetUp() override {
        TextsDatabaseTest::SetUp();
        // A skip in the base SetUp only returns from that function. Without this check the lines
        // below would go on to use a database the base has given up on.
        if (IsSkipped()) return;
        ASSERT_TRUE(rbldnsd_->Ready()) << "rbldnsd did not start (scripts/setup.sh installs it):\n"
                                       << rbldnsd_->Output();
        // The resolver must point at this test's server before any lookup; tests with their own
        // responder call Use again to replace the port.
        Use(rbldnsd_->Port());
        Exec("delete from dnsblhosts");
        Exec("delete from uriblocklists");
        // Deleting rows by SQL does not reach the cache, which would go on giving the rows of the
        // previous test.
        CURIBlacklistCache::Instance().Invalidate();
    }
    void TearDown() override {
        // These settings are not tied to a session or to the fixture, so they would otherwise stay
        // in force for whatever runs next. TearDown also runs after a skipped or failed SetUp.
        qm::SetDnsServer("", 0);
        qm::SetDnsTimeouts(2000, 2);
    }
    // The timeout values are well below the ones TearDown sets, which keeps tests with servers
    // that do not answer short.
    static void Use(uint16_t port) {
        qm::SetDnsServer("127.0.0.1", port);
        qm::SetDnsTimeouts(300, 1);
    }

    // The expected query lists rely on lists being asked in the order they are added here.
    // ASSERT_TRUE needs a void function and leaves only this helper, so a failed write is reported
    // but the calling test runs on.
    void AddLists(const std::vector<DnsList>& lists) {
        for (const DnsList& list : lists) {
            DnsBlocklistRecord r;
            r.Host = list.host;
            r.Message = list.message;
            r.isenabled = list.enabled;
            ASSERT_TRUE(WriteDNSBlacklist(Db(), r)) << Db().LastError();
        }
    }
    void AddLists(const std::vector<UriList>& lists) {
        for (const UriList& list : lists) {
            UriBlocklistRecord r;
            r.Host = list.host;
            // Two rows may share a host and differ only in their mask, so the mask is part of the
            // name: "list uri.test/2" and "list uri.test/4".
            r.Name = "list " + list.host + "/" + std::to_string(list.bitmask);
            r.bitmask = list.bitmask;
            r.resolveip = list.resolveip;
            r.score = list.score;
            ASSERT_TRUE(WriteURIBlacklist(Db(), r)) << Db().LastError();
        }
        CURIBlacklistCache::Instance().Invalidate(); // as the list page does
    }

    // The blocklist options for one case: the stored defaults changed by `options`.
    static std::vector<std::unique_ptr<qmtest::ScopedGlobalSetting>> SetOptions(const Options& options) {
        // Every option is set for each case, not only the changed ones, so a result does not
        // depend on what the database happens to hold.
        Options all = {{"CheckReceived", "NO"},    {"SendMessage", "YES"},         {"StopOnFirstMatch", "NO"},
                       {"ReceivedSMTPCount", "0"}, {"ReceivedSMTPSkipFirst", "0"}, {"ReceivedSMTPSkipLast", "0"}};
        for (const auto& [name, value] : options) all[name] = value;
        // The guards live only as long as this vector. Callers must keep it in a local until their
        // last lookup, even where the local is not read.
        std::vector<std::unique_ptr<qmtest::ScopedGlobalSetting>> settings;
        for (const auto& [name, value] : all)
            settings.push_back(std::make_unique<qmtest::ScopedGlobalSetting>("DNSBlacklistOptions", name, value));
        return settings;
    }

    // A RCPT of rcpt@rcpt.example from `client`, the screening so far `state`.
    void Prepare(DispatchSession& s, const std::string& client, ScreeningState state = {}) {
        s.SetScreeningDatabase(&Db());
        s.Recorder().SetPhase(5);
        s.Record().ip = client;
        s.Record().rcptto = "rcpt@rcpt.example";
        // Set after the caller's state has come in, so this name wins over one given there. The
        // URI check leaves out links to this domain.
        state.envelope.recipientDomainRecord.Name = "rcpt.example";
        // Replaces the whole state. Headers and anything else kept in state_ must therefore be
        // added after Prepare, or they are lost.
        s.state_ = std::move(state);
    }

    // Runs one Sieve lookup test of the given kind. Without a word the test gets an empty word
    // list, not a list with an empty word. Results stay in the session, so later calls on the same
    // session can be answered without new queries.
    static bool Lookup(DispatchSession& s, const char* kind, const char* word = nullptr) {
        SieveTest test;
        qmtest::RuleTest(test, SieveTestLookup, {kind},
                         word ? std::vector<std::string>{word} : std::vector<std::string>{});
        return s.EvaluateTest(test);
    }

    // A message with a text and an HTML body in the installation folder.
    static std::string MessageFile(const std::string& text, const std::string& html) {
        // The path is the same for every call, so a new message overwrites the last one and only
        // one can be in use at a time. The stream is a temporary, closed at the end of its
        // statement, so the file is complete before the path is returned.
        const std::string path = root_->Path() + "/message.eml";
        std::ofstream(path, std::ios::binary)
            << "From: a@sender.example\r\nTo: rcpt@rcpt.example\r\nSubject: links\r\nMIME-Version: 1.0\r\n"
               "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
            << text << "\r\n--b\r\nContent-Type: text/html\r\n\r\n"
            << html << "\r\n--b--\r\n";
        return path;
    }

    static std::vector<std::string> Suffixed(const Names& names, const std::string& zone) {
        std::vector<std::string> out;
        for (const std::string& name : names) out.push_back(name + "." + zone);
        return out;
    }

    static inline qmtest::RbldnsdInstance* rbldnsd_ = nullptr;
    static inline qmtest::TempInstallRoot* root_ = nullptr;
};

// Each row runs five lookups on one session and only then compares the query log. A name expected
// once thus also shows that the later lookups used the stored result.
TEST_F(BlocklistChecksTest, ClientAddressWords) {
    struct Case {
        const char* label;
        const char* client;
        std::vector<DnsList> lists;
        Options options;
        // all holds while no list reports the address, even if none was asked. any needs a list
        // that does not report it: bl.test alone gives false, clean.test followed by bl.test gives
        // true. It is also true when the check is skipped, but false when no list is enabled.
        // error tells of a list that gave no usable answer.
        bool all, any, error;
        int hits;
        Names queries;
        const char* warning;
        // before runs between Prepare and the first lookup, check after all the common
        // expectations; either may be null.
        std::function<void(DispatchSession&)> before = nullptr;
        std::function<void(DispatchSession&)> check = nullptr;
    } cases[] = {
        {"0.0.0.0 asks nothing and is asked again",
         "0.0.0.0",
         {{"bl.test"}},
         {},
         true,
         true,
         false,
         0,
         {},
         "",
         nullptr,
         [](DispatchSession& s) {
             // The bit stays clear, so the check is entered again for every lookup. That is why
             // the line below counts 5, the number of Lookup calls in the loop; adding a call
             // there changes this count.
             EXPECT_FALSE(s.state_.EvaluatedBits.Has(ScreenCheck::RblClient));
             EXPECT_EQ(s.CountLines(1734), 5); // once for each word asked
         }},
        {"127.0.0.1 is not listed", "127.0.0.1", {{"bl.test"}}, {}, true, true, false, 0, {"1.0.0.127.bl.test"}, ""},
        {"127.0.0.2 is listed; $IP$ names it",
         "127.0.0.2",
         {{"bl.test", "Blocked $IP$ at bl.test"}},
         {},
         false,
         false,
         false,
         1,
         {"2.0.0.127.bl.test"},
         "Blocked 127.0.0.2 at bl.test"},
        {"without a message: text 746",
         "127.0.0.2",
         {{"bl.test"}},
         {},
         false,
         false,
         false,
         1,
         {"2.0.0.127.bl.test"},
         "127.0.0.2 is blacklisted at bl.test"},
        {"SendMessage off: text 737 for the recipient",
         "127.0.0.2",
         {{"bl.test", "Blocked $IP$"}},
         {{"SendMessage", "NO"}},
         false,
         false,
         false,
         1,
         {"2.0.0.127.bl.test"},
         "<$RECIPIENT$>, Recipient unknown"},
        {"StopOnFirstMatch: the third list is not asked",
         "127.0.0.2",
         {{"clean.test"}, {"bl.test"}, {"bl3.test"}},
         {{"StopOnFirstMatch", "YES"}},
         false,
         true,
         false,
         1,
         {"2.0.0.127.clean.test", "2.0.0.127.bl.test"},
         "127.0.0.2 is blacklisted at bl.test",
         nullptr,
         [](DispatchSession& s) { EXPECT_EQ(s.CountLines(1421), 1); }},
        {"the first reason stays; every list counts",
         "127.0.0.2",
         {{"clean.test"}, {"bl.test", "first"}, {"bl3.test", "second"}},
         {},
         false,
         true,
         false,
         2,
         {"2.0.0.127.clean.test", "2.0.0.127.bl.test", "2.0.0.127.bl3.test"},
         "first",
         nullptr,
         [](DispatchSession& s) { EXPECT_EQ(s.CountLines(1421), 0); }},
        {"a disabled list is not asked",
         "127.0.0.2",
         {{"bl.test", "", 0}, {"clean.test"}},
         {},
         true,
         true,
         false,
         0,
         {"2.0.0.127.clean.test"},
         ""},
        {"an answer outside 127.0.0.0/8 is an error, not a listing",
         "192.0.2.99",
         {{"bl.test"}},
         {},
         true,
         true,
         true,
         0,
         {"99.2.0.192.bl.test"},
         "",
         nullptr,
         [](DispatchSession& s) {
             EXPECT_EQ(s.CountLines(1840), 1);
             EXPECT_TRUE(Logged(s, "192.0.2.1"));
         }},
        {"spam filtering off: nothing is asked",
         "127.0.0.2",
         {{"bl.test"}},
         {},
         true,
         true,
         false,
         0,
         {},
         "",
         [](DispatchSession& s) { s.Recorder().Current().spamFilterOff = true; }},
        {"no enabled list: only all", "127.0.0.2", {{"bl.test", "", 0}}, {}, true, false, false, 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Rows of the previous case would be asked too and would show up in the query log.
        Exec("delete from dnsblhosts");
        AddLists(c.lists);
        const auto options = SetOptions(c.options);
        DispatchSession s;
        Prepare(s, c.client);
        if (c.before) c.before(s);
        // Taken after all the setup, so that queries of earlier cases stay out of the comparison.
        const size_t mark = rbldnsd_->Mark();
        EXPECT_EQ(Lookup(s, "rblip", "all"), c.all);
        // No word means the same as "all".
        EXPECT_EQ(Lookup(s, "rblip"), c.all);
        EXPECT_EQ(Lookup(s, "rblip", "any"), c.any);
        EXPECT_EQ(Lookup(s, "rblip", "error"), c.error);
        // An unknown word is false here even if nothing is listed; the URIBL lookup treats it
        // differently.
        EXPECT_FALSE(Lookup(s, "rblip", "other"));
        EXPECT_EQ(rbldnsd_->NamesSince(mark), c.queries);
        EXPECT_EQ(s.state_.blocklists.hits, c.hits);
        // $IP$ is already filled in at this point, while $RECIPIENT$ is still there as written and
        // is replaced only when a reply is made.
        EXPECT_EQ(s.state_.blocklists.rblIpWarning, c.warning);
        if (c.check) c.check(s);
    }
}

// Positions count from 0 at the top header. With five headers .20 to .24, skipping one at each end
// leaves .21, .22 and .23. A count of 2 is measured from the top, not from the first header kept:
// it allows positions 0 and 1, position 0 is skipped, and only .21 is asked.
TEST_F(BlocklistChecksTest, ReceivedHeaderPositions) {
    AddLists(std::vector<DnsList>{{"bl.test"}});
    struct Case {
        const char* label;
        std::vector<std::string> addresses; // one Received header each, from the top
        Options options;
        Names queries; // reversed, without the zone
        bool all, any;
    } cases[] = {
        {"private networks are never asked",
         {"10.1.2.3", "192.0.2.7", "172.16.0.1", "192.168.1.1", "169.254.0.1", "127.0.0.2"},
         {{"CheckReceived", "YES"}},
         {"7.2.0.192"},
         false,
         false},
        {"each address once",
         {"192.0.2.8", "192.0.2.9", "192.0.2.8"},
         {{"CheckReceived", "YES"}},
         {"8.2.0.192", "9.2.0.192"},
         true,
         true},
        {"skip first 1, skip last 1",
         {"192.0.2.20", "192.0.2.21", "192.0.2.22", "192.0.2.23", "192.0.2.24"},
         {{"CheckReceived", "YES"}, {"ReceivedSMTPSkipFirst", "1"}, {"ReceivedSMTPSkipLast", "1"}},
         {"21.2.0.192", "22.2.0.192", "23.2.0.192"},
         true,
         true},
        {"then count 2: position 1 only",
         {"192.0.2.20", "192.0.2.21", "192.0.2.22", "192.0.2.23", "192.0.2.24"},
         {{"CheckReceived", "YES"},
          {"ReceivedSMTPSkipFirst", "1"},
          {"ReceivedSMTPSkipLast", "1"},
          {"ReceivedSMTPCount", "2"}},
         {"21.2.0.192"},
         true,
         true},
        {"without CheckReceived nothing is asked", {"192.0.2.7"}, {}, {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto options = SetOptions(c.options);
        DispatchSession s;
        // The client is an address that appears in no header, so a query for it would stand out in
        // the log.
        Prepare(s, "198.51.100.1");
        for (const std::string& address : c.addresses)
            s.state_.message.headers.AddLine(
                ("Received: from relay (relay [" + address + "]) by mx; Mon, 1 Jan 2024").c_str());
        s.state_.message.headers.Flush();
        const size_t mark = rbldnsd_->Mark();
        EXPECT_EQ(Lookup(s, "rblhdr", "all"), c.all);
        EXPECT_EQ(Lookup(s, "rblhdr", "any"), c.any);
        EXPECT_FALSE(Lookup(s, "rblhdr", "error"));
        EXPECT_EQ(rbldnsd_->NamesSince(mark), Suffixed(c.queries, "bl.test"));
        // One such line is expected for each address asked, which holds because there is a single
        // list.
        EXPECT_EQ(s.CountLines(1649), int(c.queries.size()));
    }
}

TEST_F(BlocklistChecksTest, ThousandsOfReceivedHeadersAskTenAddresses) {
    AddLists(std::vector<DnsList>{{"clean.test"}});
    const auto options = SetOptions({{"CheckReceived", "YES"}});
    DispatchSession s;
    Prepare(s, "198.51.100.1");
    for (int i = 0; i < 2000; ++i) {
        const std::string address = "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        s.state_.message.headers.AddLine(("Received: from h (h [" + address + "]) by mx").c_str());
    }
    s.state_.message.headers.Flush();
    const size_t mark = rbldnsd_->Mark();
    EXPECT_TRUE(Lookup(s, "rblhdr", "all"));
    // Ten is the limit on addresses taken from the headers; with one list that means ten queries.
    EXPECT_EQ(rbldnsd_->NamesSince(mark).size(), 10u);
}

TEST_F(BlocklistChecksTest, ReceivedListingFillsTheHeaderWarning) {
    AddLists(std::vector<DnsList>{{"bl.test", "Relay $IP$ listed"}});
    const auto options = SetOptions({{"CheckReceived", "YES"}});
    DispatchSession s;
    ScreeningState earlier;
    // Within one check the first reason stays, so text left from before could be mistaken for it.
    // The expectation below shows that the check starts from a fresh reason.
    earlier.blocklists.rblHeaderWarning = "from an earlier message";
    Prepare(s, "198.51.100.1", earlier);
    s.state_.message.headers.AddLine("Received: from h (h [192.0.2.7]) by mx");
    s.state_.message.headers.Flush();
    EXPECT_FALSE(Lookup(s, "rblhdr"));
    EXPECT_EQ(s.state_.blocklists.rblHeaderWarning, "Relay 192.0.2.7 listed");
    // The client address and the headers have separate reasons, and a header listing must not fill
    // the client's.
    EXPECT_EQ(s.state_.blocklists.rblIpWarning, "");
    EXPECT_EQ(s.state_.blocklists.hits, 1);
}

TEST_F(BlocklistChecksTest, ListsThatFailOrNeverAnswer) {
    // RCODE 2 is SERVFAIL, and TIMEOUT leaves the query without a reply. The working list is added
    // last, so its hit shows that two failures in a row do not end the check.
    qmtest::ZoneResponder responder(R"({
        "2.0.0.127.fail.test": [{"RCODE": 2}],
        "2.0.0.127.drop.test": ["TIMEOUT"],
        "2.0.0.127.ok.test": [{"A": "127.0.0.2"}]
    })");
    ASSERT_NE(responder.Port(), 0) << responder.Output();
    // SetUp has pointed the resolver at rbldnsd, so it must be moved to the responder before the
    // first lookup.
    Use(responder.Port());
    AddLists(std::vector<DnsList>{{"fail.test"}, {"drop.test"}, {"ok.test"}});
    const auto options = SetOptions({});
    DispatchSession s;
    Prepare(s, "127.0.0.2");
    // A failure and a listing can stand side by side: error is true because of two lists, all is
    // false because of the third, and any is true because the failed lists do not count as
    // listings.
    EXPECT_TRUE(Lookup(s, "rblip", "error"));
    EXPECT_TRUE(Lookup(s, "rblip", "any"));
    EXPECT_FALSE(Lookup(s, "rblip", "all"));
    EXPECT_EQ(s.state_.blocklists.hits, 1);
    EXPECT_TRUE(Logged(s, "*  fail.test - " + std::string(CStr(1216).c_str())));
    EXPECT_TRUE(Logged(s, "*  drop.test - " + std::string(CStr(1217).c_str())));
    EXPECT_TRUE(Logged(s, "(9002)"));
    EXPECT_TRUE(Logged(s, "(1460)"));
}

// RFC 5782 has domain lists carry "test" and leave out "invalid". The names are asked directly
// through QueryDns, so no list rows or options are needed.
TEST_F(BlocklistChecksTest, Rfc5782TestEntriesOfTheDomainZone) {
    DispatchSession s;
    s.QueryDns(dns_kind::kUriBlocklist, qm::kDnsTypeA, "test.uri.test", 0);
    EXPECT_EQ(s.state_.lookups.answers.uriBlocklistOutcome, kListed);
    // 2 comes from the default answer of kDomainZone, 127.0.0.2.
    EXPECT_EQ(s.state_.lookups.answers.uriBlocklistLastOctet, 2);
    // Uses the same session on purpose: the outcome of the listed name must be replaced, not kept.
    s.QueryDns(dns_kind::kUriBlocklist, qm::kDnsTypeA, "invalid.uri.test", 0);
    EXPECT_EQ(s.state_.lookups.answers.uriBlocklistOutcome, kNotListed);
}

TEST_F(BlocklistChecksTest, UriLinks) {
    struct Case {
        const char* label;
        std::string text, html;
        std::vector<UriList> lists;
        Names queries; // in the order asked
        bool nothingListed;
        // Each row that matches adds its points once, however many names it lists. With masks 2
        // and 4, six.example matches both rows, and the score is 1.0 + 2.0 = 3.0.
        float score;
        // The first match of the first matching row. Mask 2 passes over four.example (4 & 2 is 0)
        // and takes six.example; mask 4 alone takes four.example.
        const char* reason;
    } cases[] = {
        {"two hosts under co.uk give one name",
         "http://a.example.co.uk:8080/path?q=1 and http://b.example.co.uk/",
         "",
         {{"uri.test", 0, 0, 2.5f}},
         {"example.co.uk.uri.test"},
         false,
         2.5f,
         "URIBL listing: example.co.uk - uri.test"},
        {"an IPv4 host is reversed",
         "http://192.0.2.10/x",
         "",
         {{"uri.test"}},
         {"10.2.0.192.uri.test"},
         false,
         1.0f,
         "URIBL listing: 10.2.0.192 - uri.test"},
        {"the first six names only",
         "http://n1.example http://n2.example http://n3.example http://n4.example",
         R"(<a href="http://n5.example">x</a> <a href="http://n6.example">y</a> <a href="http://n7.example">z</a>)",
         {{"uri.test"}},
         Suffixed({"n1.example", "n2.example", "n3.example", "n4.example", "n5.example", "n6.example"}, "uri.test"),
         true,
         0.0f,
         ""},
        {"the recipient's own domain is skipped",
         "http://rcpt.example/ http://www.listed.example/",
         "",
         {{"uri.test"}},
         {"listed.example.uri.test"},
         false,
         1.0f,
         "URIBL listing: listed.example - uri.test"},
        {"bitmask 4 ignores 127.0.0.2",
         "http://two.example http://four.example http://six.example",
         "",
         {{"uri.test", 4}},
         Suffixed({"four.example", "six.example", "two.example"}, "uri.test"),
         false,
         1.0f,
         "URIBL listing: four.example - uri.test"},
        {"two rows on one zone ask each name once",
         "http://two.example http://four.example http://six.example",
         "",
         {{"uri.test", 2, 0, 1.0f}, {"uri.test", 4, 0, 2.0f}},
         Suffixed({"four.example", "six.example", "two.example"}, "uri.test"),
         false,
         3.0f,
         "URIBL listing: six.example - uri.test"},
        {"resolveip asks for the host's address",
         "http://www.host.test/",
         "",
         {{"uri.test", 0, 1}},
         {"www.host.test", "10.2.0.192.uri.test"},
         false,
         1.0f,
         "URIBL listing: 10.2.0.192 - uri.test"},
        {"nothing listed", "http://clean.example", "", {{"uri.test"}}, {"clean.example.uri.test"}, true, 0.0f, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The delete becomes visible only because AddLists then invalidates the cache.
        Exec("delete from uriblocklists");
        AddLists(c.lists);
        DispatchSession s;
        Prepare(s, "198.51.100.1");
        s.Record().messageFile = MessageFile(c.text, c.html);
        const size_t mark = rbldnsd_->Mark();
        EXPECT_EQ(Lookup(s, "URIBL"), c.nothingListed);
        // An unknown word gives the same result as no word, unlike rblip, where it is false.
        EXPECT_EQ(Lookup(s, "URIBL", "other"), c.nothingListed);
        EXPECT_FALSE(Lookup(s, "URIBL", "error"));
        EXPECT_EQ(rbldnsd_->NamesSince(mark), c.queries);
        EXPECT_FLOAT_EQ(s.state_.blocklists.uriScore, c.score);
        EXPECT_EQ(s.state_.blocklists.uriWarning, c.reason);
        // One line for each row that matches, not for each name; in the cases with a listing every
        // row matches.
        EXPECT_EQ(s.CountLines(1177), c.nothingListed ? 0 : int(c.lists.size()));
    }
}

TEST_F(BlocklistChecksTest, UriListSkippedAfterItFails) {
    qmtest::ZoneResponder responder(R"({
        "b.example.dead.test": ["TIMEOUT"],
        "c.example.dead.test": [{"A": "127.0.0.2"}],
        "b.example.bad.test": [{"RCODE": 2}],
        "c.example.bad.test": [{"A": "127.0.0.2"}],
        "b.example.ok.test": [{"A": "127.0.0.2"}]
    })");
    ASSERT_NE(responder.Port(), 0) << responder.Output();
    Use(responder.Port());
    // Two rows share dead.test, so the test also covers whether a failure seen by one row holds
    // for the other.
    AddLists(std::vector<UriList>{{"dead.test"}, {"dead.test", 2}, {"bad.test"}, {"ok.test"}});
    DispatchSession s;
    Prepare(s, "198.51.100.1");
    // c.example stands first in the text, but b.example is asked first because names are sorted.
    // The name that fails is therefore b, and c is the one that must be skipped. The responder
    // would list c, so asking it would be seen.
    s.Record().messageFile = MessageFile("http://c.example http://b.example", "");
    EXPECT_FALSE(Lookup(s, "URIBL"));
    EXPECT_TRUE(Lookup(s, "URIBL", "error"));
    EXPECT_EQ(s.CountLines(1100), 2); // both dead.test rows
    EXPECT_EQ(s.CountLines(1099), 1);
    std::vector<qm::DnsRecord> answer;
    // The answer does not matter. This query is a marker: once the responder has logged it, the
    // earlier queries are in its output too, and a missing name really was not asked.
    qm::DnsQuery("end.test", qm::kDnsTypeA, answer);
    ASSERT_TRUE(responder.WaitForQuery("end.test"));
    const std::string asked = responder.Output();
    // c.example.ok.test is expected although b.example is already listed there: a listing does not
    // stop the remaining names, only a failure does. The space after the name keeps a longer name
    // from matching.
    for (const char* name : {"b.example.dead.test", "b.example.bad.test", "b.example.ok.test", "c.example.ok.test"})
        EXPECT_NE(asked.find("query " + std::string(name) + " "), std::string::npos) << name;
    for (const char* name : {"c.example.dead.test", "c.example.bad.test"})
        EXPECT_EQ(asked.find("query " + std::string(name) + " "), std::string::npos) << name;
    // First and last position are the same only if the name occurs once, so the second dead.test
    // row did not ask it again.
    EXPECT_EQ(asked.find("query b.example.dead.test "), asked.rfind("query b.example.dead.test "));
}

TEST_F(BlocklistChecksTest, UriCheckSkippedOrUnreadable) {
    AddLists(std::vector<UriList>{{"uri.test"}});
    {
        SCOPED_TRACE("spam filtering off");
        DispatchSession s;
        Prepare(s, "198.51.100.1");
        s.Record().messageFile = MessageFile("http://listed.example", "");
        s.Recorder().Current().spamFilterOff = true;
        const size_t mark = rbldnsd_->Mark();
        // A skipped check reads as nothing listed. The bit below stays clear, so the result is not
        // taken as a finished check.
        EXPECT_TRUE(Lookup(s, "URIBL"));
        EXPECT_FALSE(s.state_.EvaluatedBits.Has(ScreenCheck::Uribl));
        EXPECT_TRUE(rbldnsd_->NamesSince(mark).empty());
    }
    {
        SCOPED_TRACE("an unreadable message");
        DispatchSession s;
        Prepare(s, "198.51.100.1");
        s.Record().messageFile = root_->Path() + "/missing.eml";
        EXPECT_TRUE(Lookup(s, "URIBL"));
        // An unreadable message is true for both: no listing was found, and the check could not do
        // its work. The text is logged once for two lookups, so the failed result is kept as well.
        EXPECT_TRUE(Lookup(s, "URIBL", "error"));
        EXPECT_EQ(s.CountLines(1422), 1);
    }
}

TEST_F(BlocklistChecksTest, CacheKeepsRowsUntilInvalidated) {
    AddLists(std::vector<UriList>{{"uri.test"}});
    std::vector<UriBlocklistRecord> rows;
    ASSERT_TRUE(CURIBlacklistCache::Instance().GetHosts(Db(), rows));
    ASSERT_EQ(rows.size(), 1u);
    // Goes past the cache on purpose, so the next GetHosts can still give the old row.
    Exec("delete from uriblocklists");
    ASSERT_TRUE(CURIBlacklistCache::Instance().GetHosts(Db(), rows));
    // The vector already held one row, so a size of 1 also shows that GetHosts replaces the
    // content and does not append.
    EXPECT_EQ(rows.size(), 1u); // a copy of the cached rows
    CURIBlacklistCache::Instance().Invalidate();
    ASSERT_TRUE(CURIBlacklistCache::Instance().GetHosts(Db(), rows));
    EXPECT_TRUE(rows.empty());
}

TEST_F(BlocklistChecksTest, SpamscoreUriblRunsTheCheckOnceAndAddsTwice) {
    AddLists(std::vector<UriList>{{"uri.test", 0, 0, 1.5f}});
    DispatchSession s;
    Prepare(s, "198.51.100.1");
    s.Record().messageFile = MessageFile("http://listed.example", "");
    s.Recorder().BeginRule(5, 0, MessageReason::UriBlacklist);
    // This name becomes the tag in the score header checked below.
    s.runningScript_ = "URI";
    const size_t mark = rbldnsd_->Mark();
    SieveCommand command;
    command.id = SieveCmdSpamScore;
    command.arg1 = {"URIBL"};
    // The qualified call runs the CSieveQM version itself, even if DispatchSession overrides it.
    s.CSieveQM::ExecuteCommand(command);
    s.CSieveQM::ExecuteCommand(command);
    EXPECT_EQ(rbldnsd_->NamesSince(mark), Names{"listed.example.uri.test"});
    // The second command adds the stored 1.5 again without a new query, giving 1.5 + 1.5.
    EXPECT_FLOAT_EQ(s.Recorder().GetScore(), 3.0f);
    EXPECT_EQ(s.Recorder().Current().scoreHeader, "[URI:1.50][URI:1.50]");
}

// Outside text that reaches a 5xx reply cannot add a line to it. A link
// host holding a decoded line break is asked as it is, but the resolver
// reports no listing for it; a reason holding one is shown on one line by
// the session commands' own test.
TEST_F(BlocklistChecksTest, RejectionsShowTheReasonOnOneLine) {
    AddLists(std::vector<DnsList>{{"bl.test"}});
    AddLists(std::vector<UriList>{{"uri.test"}});
    // With SendMessage off the reason is the stock text with $RECIPIENT$ in it, so the reply has
    // to expand a placeholder that comes out of another one.
    const auto options = SetOptions({{"SendMessage", "NO"}});
    DispatchSession s;
    Prepare(s, "127.0.0.2");
    s.Record().rcptto = "rcpt@rcpt.example";
    s.Record().mailfrom = "a@b.example\r\n250 2.0.0 ok";
    s.Record().virusname = "Eicar\r\n550 x";
    s.Record().messageFile = MessageFile("http://evil%0d%0a250%20ok.co.uk/ http://listed.example/", "");
    // Both lookups must run before the reject, as they fill in the two reasons it quotes; without
    // them the comparison below would have no meaning.
    ASSERT_FALSE(Lookup(s, "rblip"));
    ASSERT_FALSE(Lookup(s, "URIBL"));
    s.Recorder().BeginRule(9, 0, MessageReason::DnsBlacklist);
    SieveCommand reject;
    reject.id = SieveCmdReject;
    reject.arg1 = {"$RBLREASON$ / $URIBLREASON$ / $SENDER$ / $VIRUS$"};
    s.CSieveQM::ExecuteCommand(reject);
    EXPECT_EQ(s.Recorder().GetErrorText(),
              "550 <rcpt@rcpt.example>, Recipient unknown / URIBL listing: listed.example - uri.test / "
              "a@b.example250 2.0.0 ok / Eicar550 x\r\n");
}

} // namespace
