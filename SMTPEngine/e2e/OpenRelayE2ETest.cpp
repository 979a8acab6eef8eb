// Open-relay probes with swaks against the real Quillmere and the rules of a
// new database: the client speaks from 127.0.0.2, which is no domain mail
// server (the new database's "localhost" makes 127.0.0.1 one). The MAIL
// look-up and Invalid Recipient rules run as a new database has them; the
// senders' domains resolve through a DNS responder on loopback.
#include "SMTPEngine/e2e/EngineSuite.h"

#include "database/connection/SmtpDB.h"
#include "database/directory/AuthServers.h"
#include "platform/tests/TestDnsServer.h"
#include "screening/tests/LoopbackSource.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

// The reply swaks printed for the first command that starts with `command`
// ("<-  250 ..." accepted, "<** 550 ..." refused), without swaks' marks;
// empty when the command was never sent.
std::string ReplyTo(const std::string& output, const std::string& command) {
    std::istringstream lines(output);
    std::string line;
    bool sent = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!sent) {
            sent = line.rfind(" -> " + command, 0) == 0;
            continue;
        }
        if (line.rfind("<-", 0) == 0 || line.rfind("<**", 0) == 0) {
            const size_t text = line.find_first_not_of("<-* ");
            return text == std::string::npos ? "" : line.substr(text);
        }
    }
    return "";
}

class OpenRelayE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(false);
        if (!Ready()) return;
        // The rules these probes meet, as a new database has them.
        ExecuteSQL("update filters set enabled=1 where editor in (4, 15)", db_);
        for (const char* domain : {"example.org", "example.com", "far.test"})
            dns_.Add(domain, 1, qmtest::TestDnsServer::Answer({qmtest::TestDnsServer::A("192.0.2.25")}));
        // A domain whose server fails (SERVFAIL).
        for (uint16_t type : {uint16_t(1), uint16_t(15)})
            dns_.Add("broken.test", type, qmtest::TestDnsServer::Rcode(2));
        dns_.Start();
        UseDnsServer(dns_.Port());
    }
    void CleanUp() override {
        ExecuteSQL("update filters set enabled=0 where editor in (4, 15)", db_);
        WriteDomainAuthServers(db_, 1, {});
    }

    // swaks from the client address up to RCPT; its whole output.
    std::string Probe(const std::string& from, const std::string& to) {
        std::string output;
        RunCommand("swaks --server 127.0.0.1:" + std::to_string(port_) + " --local-interface " + kOutsideClient +
                       " --ehlo client.test --from " + from + " --to " + to + " --quit-after RCPT 2>&1",
                   &output);
        return output;
    }
    int RefusalRows() {
        int rows = 0;
        for (const auto& row : H().Messages()) rows += row.state == 8;
        return rows;
    }

    qmtest::TestDnsServer dns_;
};

TEST_F(OpenRelayE2E, ANewDatabaseRelaysNothingForAClientOfNoDomainMailServer) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        std::string mailReply;
        std::string rcptReply; // empty: RCPT was never sent
    };
    const Case cases[] = {
        {"foreign sender to a foreign recipient", "sender@example.org", "someone@far.test",
         "250 <sender@example.org>, Sender ok", "550 This server will not relay mail for foreign domains"},
        {"existing local sender to a foreign recipient", "admin@example.com", "someone@far.test",
         "250 <admin@example.com>, Sender ok",
         "550 Sorry, <admin@example.com> is not allowed access from your location"},
        {"unknown local sender", "nobody@example.com", "someone@far.test", "550 <nobody@example.com>, Sender unknown",
         ""},
        {"foreign sender to a local recipient", "sender@example.org", "admin@example.com",
         "250 <sender@example.org>, Sender ok", "250 <admin@example.com>, Recipient ok"},
        {"existing local sender to a local recipient", "admin@example.com", "admin@example.com",
         "250 <admin@example.com>, Sender ok", "250 <admin@example.com>, Recipient ok"},
    };
    ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
    int refused = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string output = Probe(c.from, c.to);
        EXPECT_EQ(ReplyTo(output, "MAIL FROM"), c.mailReply) << output;
        EXPECT_EQ(ReplyTo(output, "RCPT TO"), c.rcptReply) << output;
        refused += c.mailReply[0] == '5' || c.rcptReply[0] == '5';
    }
    // Every refusal left its row.
    EXPECT_TRUE(H().WaitRows([&](size_t) { return RefusalRows() >= refused; }, 30));
    EXPECT_EQ(RefusalRows(), refused);
    EXPECT_EQ(H().Stop(), 0);
}

// A temporary refusal after a failed look-up or an unanswerable verification
// says so in its row (reason 40); one after a plain "no such name" keeps the
// rule's reason.
TEST_F(OpenRelayE2E, TemporaryRefusalsAfterFailedLookupsHaveReason40) {
    qmtest::ScriptedPeer source(qmtest::RefusesForNow);
    ASSERT_TRUE(qmtest::LinkLoopbackSource(db_, 1, source.Port())) << db_.LastError();
    struct Case {
        const char* what;
        const char* from;
        const char* to;
        const char* command;
        std::string reply;
        bool reason40;
    };
    const Case cases[] = {
        {"recipient whose source refuses for now", "sender@example.org", "nobody@example.com", "RCPT TO",
         "450 <nobody@example.com>, Unable to verify recipient", true},
        {"sender whose domain's server fails", "sender@broken.test", "admin@example.com", "MAIL FROM",
         "451 MAIL lookup failed", true},
        {"sender whose domain does not exist", "sender@nowhere.test", "admin@example.com", "MAIL FROM",
         "451 MAIL lookup failed", false},
    };
    ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = H().Messages().size();
        const std::string output = Probe(c.from, c.to);
        EXPECT_EQ(ReplyTo(output, c.command), c.reply) << output;
        ASSERT_TRUE(H().WaitRows([&](size_t count) { return count > before; }, 30));
        const EngineHarness::Row row = H().Messages()[before];
        EXPECT_EQ(row.state, 8);
        EXPECT_EQ(row.reason == 40, c.reason40) << row.reason;
    }
    EXPECT_EQ(H().Stop(), 0);
}

} // namespace
} // namespace e2e
