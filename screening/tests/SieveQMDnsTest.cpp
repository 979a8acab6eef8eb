// The session's DNS path against Debian's dnsmasq on a loopback port: local
// records under .test, one domain forwarded to a port that never answers and
// one to a responder that answers SERVFAIL.
#include <gtest/gtest.h>

#include "platform/Dns.h"
#include "platform/Socket.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/tests/DnsmasqSuite.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/ScriptedPeer.h"
#include "screening/tests/SieveQMTestSession.h"

#include <algorithm>
#include <cstdio>

namespace {

using qmtest::TestDnsServer;
using qmtest::TestSession;

// dnsmasq answers for the local names and forwards two domains to helper servers owned by this
// suite. With no other server configured, a name outside these domains is refused, which the
// status test relies on.
class SieveQMDnsTest : public qmtest::DnsmasqSuite {
protected:
    static void SetUpTestSuite() {
        qmtest::UseProjectLanguageTexts();
        silent_ = new TestDnsServer(); // never started: bound, and silent
        failing_ = new TestDnsServer();
        // Response code 2 is SERVFAIL, which dnsmasq passes on to the session.
        failing_->Add("host.fail.example", qm::kDnsTypeA, TestDnsServer::Rcode(2));
        failing_->Start();
        // Both helpers must exist by now, because their port numbers become part of the command
        // line. The silent one has a port although it is never started.
        StartDnsmasq({"--host-record=mail.quillmere.test,192.0.2.25", "--mx-host=quillmere.test,mail.quillmere.test,10",
                      "--txt-record=quillmere.test,v=spf1 ip4:192.0.2.0/24 -all",
                      "--ptr-record=7.2.0.192.in-addr.arpa,host.quillmere.test",
                      "--server=/silent.example/127.0.0.1#" + std::to_string(silent_->Port()),
                      "--server=/fail.example/127.0.0.1#" + std::to_string(failing_->Port())});
    }
    // dnsmasq is stopped before the servers it forwards to are deleted.
    static void TearDownTestSuite() {
        qmtest::ForgetProjectLanguageTexts();
        StopDnsmasq();
        delete failing_;
        delete silent_;
    }

    // dig's short answer lines for the name and type, sorted.
    static std::vector<std::string> Dig(const std::string& name, const std::string& type) {
        // One try of two seconds keeps a failing dig short. port_ is the port of the same dnsmasq
        // that the session asks.
        const std::string command =
            "dig @127.0.0.1 -p " + std::to_string(port_) + " +short +time=2 +tries=1 " + name + " " + type;
        std::vector<std::string> lines;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            // A line longer than the buffer would arrive as two entries, so the records compared
            // here have to stay below 512 characters.
            char buffer[512];
            while (std::fgets(buffer, sizeof buffer, p)) {
                std::string line = buffer;
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                if (!line.empty()) lines.push_back(line);
            }
            ::pclose(p);
        }
        // The order of records in an answer is not fixed, so both sides are sorted before they are
        // compared.
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    // The answer records of a type in dig's short form, sorted.
    static std::vector<std::string> ShortForm(const std::vector<qm::DnsRecord>& answer, uint16_t type) {
        std::vector<std::string> lines;
        for (const qm::DnsRecord& r : answer) {
            // An MX answer also carries the address of the exchange. dig's short form does not
            // print it, so records of other types are left out.
            if (r.type != type) continue;
            switch (r.type) {
                case qm::kDnsTypeA:
                    lines.push_back(qm::DottedAddress(r.address));
                    break;
                case qm::kDnsTypeMx:
                    // dig prints names with a final dot and the session's records have none, so it
                    // is added: preference 10 and mail.quillmere.test give "10
                    // mail.quillmere.test.".
                    lines.push_back(std::to_string(r.preference) + " " + r.target + ".");
                    break;
                case qm::kDnsTypePtr:
                    lines.push_back(r.target + ".");
                    break;
                case qm::kDnsTypeTxt: {
                    std::string line;
                    // Each string of the record gets its own quotes, with a space between them, so
                    // two strings a and b become "a" "b". Quotes inside a string are not escaped,
                    // so the test records must not contain any.
                    for (const std::string& s : r.strings) line += (line.empty() ? "\"" : " \"") + s + "\"";
                    lines.push_back(line);
                    break;
                }
            }
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    static inline TestDnsServer* silent_ = nullptr;
    static inline TestDnsServer* failing_ = nullptr;
};

TEST_F(SieveQMDnsTest, RecordsEqualWhatDigGets) {
    struct Case {
        const char* name;
        uint16_t type;
        const char* digType;
    } cases[] = {
        {"mail.quillmere.test", qm::kDnsTypeA, "A"},
        {"quillmere.test", qm::kDnsTypeMx, "MX"},
        {"quillmere.test", qm::kDnsTypeTxt, "TXT"},
        {"7.2.0.192.in-addr.arpa", qm::kDnsTypePtr, "PTR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string("/") + c.digType);
        TestSession session;
        // 17 and 42 have no meaning of their own. They must come back unchanged with the answer,
        // which shows that kind and context are handed through.
        EXPECT_TRUE(session.QueryDns(17, c.type, c.name, 42));
        EXPECT_EQ(session.state_.lookups.LastDnsStatus, 0);
        EXPECT_EQ(session.lastKind, 17);
        EXPECT_EQ(session.lastContext, 42u);
        const auto dig = Dig(c.name, c.digType);
        // Without this check, a dig that could not be run would give an empty list, which would
        // equal an empty answer from the session.
        EXPECT_FALSE(dig.empty());
        EXPECT_EQ(ShortForm(session.lastAnswer, c.type), dig);
    }
}

TEST_F(SieveQMDnsTest, MxAnswerCarriesTheExchangesAddress) {
    TestSession session;
    session.QueryDns(1, qm::kDnsTypeMx, "quillmere.test", 0);
    ASSERT_EQ(session.state_.lookups.LastDnsStatus, 0);
    bool found = false;
    // Each matching record overwrites the result, so the last one decides. dnsmasq is given a
    // single address for this host.
    for (const qm::DnsRecord& r : session.lastAnswer)
        if (r.type == qm::kDnsTypeA && r.owner == "mail.quillmere.test")
            found = qm::DottedAddress(r.address) == "192.0.2.25";
    EXPECT_TRUE(found);
}

// Separates answers from failures. A name that does not exist (9003) and a name without records of
// the type (9501) are valid answers and no lookup error; SERVFAIL, a refusal and a timeout are
// errors. Code that treats a missing record as a failure would break this.
TEST_F(SieveQMDnsTest, StatusesStayDistinctWithTheirTexts) {
    struct Case {
        const char* name;
        uint16_t type;
        int status;
        bool lookupError;
        const char* text;
    } cases[] = {
        {"mail.quillmere.test", qm::kDnsTypeA, 0, false, "The operation completed successfully."},
        {"nosuch.quillmere.test", qm::kDnsTypeA, 9003, false, "DNS name does not exist."},
        {"mail.quillmere.test", qm::kDnsTypeTxt, 9501, false, "No records found for given DNS query."},
        {"host.fail.example", qm::kDnsTypeA, 9002, true, "DNS server failure."},
        {"www.example.org", qm::kDnsTypeA, 9005, true, "DNS operation refused."},
        {"host.silent.example", qm::kDnsTypeA, 1460, true, "The DNS query timed out."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSession session;
        session.QueryDns(1, c.type, c.name, 0);
        EXPECT_EQ(session.state_.lookups.LastDnsStatus, c.status);
        EXPECT_EQ(session.IsDnsLookupError(), c.lookupError);
        EXPECT_STREQ(DnsStatusText(session.state_.lookups.LastDnsStatus), c.text);
        // Called for each status, success included: for 0 the log is expected to say "DNS lookup
        // error: The operation completed successfully. (0)". Deciding whether to log is left to
        // the caller.
        session.LogDnsLookupError(2);
        const std::string line = "DNS lookup error: " + std::string(c.text) + " (" + std::to_string(c.status) + ")";
        EXPECT_NE(session.SessionLog().GetText().find(line), std::string::npos) << session.SessionLog().GetText();
    }
}

// Thirty times "abcdefghi." makes 300 characters. The cut at 255 leaves 25 whole labels and
// "abcde", and the query for that name must not succeed.
TEST_F(SieveQMDnsTest, LongNameIsCutTo255Characters) {
    std::string name;
    while (name.size() < 300) name += "abcdefghi.";
    TestSession session;
    session.QueryDns(1, qm::kDnsTypeA, name, 0);
    EXPECT_EQ(session.lastName, name.substr(0, 255));
    EXPECT_NE(session.state_.lookups.LastDnsStatus, 0);
}

} // namespace
