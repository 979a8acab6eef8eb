// The screening steps of the SMTP stages against the real Quillmere: dynamic
// screening, bounce-address tags, VRFY, greylisting's first refusal and the
// PTR and HELO look-ups against dnsmasq. The client speaks from 127.0.0.2,
// which is no domain mail server. Steps that need time to pass stay with the
// session's own tests, where the clock is injected.
#include "SMTPEngine/e2e/EngineSuite.h"

#include "database/connection/MessageCodes.h"
#include "database/connection/SmtpDB.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/net/EventSocket.h"
#include "platform/Dns.h"
#include "screening/tests/DnsmasqSuite.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace e2e {
namespace {

constexpr int kReasonDynamicScreening = StoredNumber(MessageReason::DynamicScreening);
constexpr int kReasonGreylisting = StoredNumber(MessageReason::Greylisting);
constexpr int kReasonBounceAddress = StoredNumber(MessageReason::InvalidBounceAddress);

// One SMTP client connection from kOutsideClient; each reply is its last
// line without CR LF, empty when the connection ended first.
class Client {
public:
    explicit Client(int port) : raw_(port, "127.0.0.1", kOutsideClient) {}
    std::string Reply() { return LastLine(raw_.Reply()); }
    std::string Command(const std::string& line) { return LastLine(raw_.Command(line)); }

private:
    static std::string LastLine(std::string reply) {
        if (reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "\r\n") == 0) reply.resize(reply.size() - 2);
        const size_t start = reply.rfind("\r\n");
        return start == std::string::npos ? reply : reply.substr(start + 2);
    }
    RawClient raw_;
};

class SmtpStagesE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(false);
        if (!Ready()) return;
        ForgetScreening();
    }
    void CleanUp() override {
        for (int64_t id : rules_) DeleteScript(db_, id);
        if (ptrRuleOff_) ExecuteSQL("update filters set enabled=1 where editor=1", db_);
        ForgetScreening();
    }
    // A block of the client address would outlive the test.
    void ForgetScreening() {
        ExecuteSQL("delete from dynamicscreen", db_);
        ExecuteSQL("delete from greylist", db_);
    }
    // A global rule of our own at `stage`, taken away after the test.
    void AddRule(int16_t stage, const std::string& script) {
        ScriptRecord rule;
        rule.event = stage;
        rule.ordinal = 1;
        rule.name = "e2e stages " + std::to_string(rules_.size());
        rule.script = "require [\"quillmere\"];\n" + script;
        ASSERT_TRUE(WriteScript(db_, rule)) << db_.LastError();
        rules_.push_back(rule.id);
    }
    // HELO and MAIL, both accepted.
    static void Envelope(Client& client, const std::string& sender = "s@example.org") {
        ASSERT_EQ(client.Reply().substr(0, 4), "220 ");
        ASSERT_EQ(client.Command("HELO client.test").substr(0, 4), "250 ");
        ASSERT_EQ(client.Command("MAIL FROM:<" + sender + ">").substr(0, 4), "250 ");
    }
    std::vector<EngineHarness::Row> WaitRefusals(size_t count) {
        EXPECT_TRUE(H().WaitRows([&](size_t n) { return n >= count; }, 30)) << "rows: " << H().Messages().size();
        return H().Messages();
    }

    // The transcript is stored after its row.
    static std::string StoredTranscript(int64_t logId) {
        std::string transcript;
        EXPECT_TRUE(H().WaitRows(
            [&](size_t) {
                transcript = H().Transcript(logId);
                return !transcript.empty();
            },
            30));
        return transcript;
    }

    std::vector<int64_t> rules_;
    bool ptrRuleOff_ = false;
};

TEST_F(SmtpStagesE2E, DynamicScreeningClosesTheConnectionOverTheThreshold) {
    AddRule(1, "dynamicscreen;");
    Set("DynamicScreen", "Enable", "YES");
    Set("DynamicScreen", "ScreenConnections", "YES");
    Set("DynamicScreen", "ConnectionThreshold", "3");
    ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        Client client(port_);
        EXPECT_EQ(client.Reply().substr(0, 4), "220 ");
        EXPECT_EQ(client.Command("QUIT").substr(0, 4), "221 ");
        EXPECT_EQ(client.Reply(), ""); // the server closed after QUIT
    }
    Client fourth(port_);
    EXPECT_EQ(fourth.Reply(), ""); // closed without a word
    // The sessions that ended with QUIT have rows of their own.
    std::vector<EngineHarness::Row> screened;
    ASSERT_TRUE(H().WaitRows(
        [&](size_t) {
            screened.clear();
            for (const auto& row : H().Messages())
                if (row.state == 8 && row.reason == kReasonDynamicScreening) screened.push_back(row);
            return !screened.empty();
        },
        30));
    ASSERT_EQ(screened.size(), 1u);
    EXPECT_EQ(screened[0].ip, kOutsideClient);
    const std::string transcript = StoredTranscript(screened[0].logid);
    EXPECT_NE(transcript.find("Dynamic screening blocks 127.0.0.2 for "), std::string::npos) << transcript;
    EXPECT_EQ(H().Stop(), 0);
}

TEST_F(SmtpStagesE2E, BadRecipientsOverTheThresholdCloseWithRowsForEveryEntry) {
    AddRule(1, "dynamicscreen;");
    Set("DynamicScreen", "Enable", "YES");
    Set("DynamicScreen", "BadRcptThreshold", "2");
    Set("DynamicScreen", "CloseOnRcptError", "YES");
    ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
    {
        Client client(port_);
        Envelope(client);
        EXPECT_EQ(client.Command("RCPT TO:<nobody1@example.com>").substr(0, 4), "250 ");
        EXPECT_EQ(client.Command("RCPT TO:<nobody2@example.com>"),
                  "550 Dynamic screening configuration requires closing this session");
        EXPECT_EQ(client.Reply(), ""); // and the session is closed
    }
    // The refused RCPT and the entry it had.
    const auto rows = WaitRefusals(2);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rcptto);
        EXPECT_EQ(row.state, 8);
        EXPECT_EQ(row.reason, kReasonDynamicScreening);
    }
    EXPECT_EQ(H().Stop(), 0);
}

TEST_F(SmtpStagesE2E, ABounceToABadlyTaggedRecipientIsRefusedOnlyWithReject) {
    Set("BATV", "Enable", "YES");
    const int today = int((std::time(nullptr) / 86400) % 1000);
    char expired[64], invalid[64];
    // A day gone by is expired whatever the digest; a later one with a wrong
    // digest is invalid.
    std::snprintf(expired, sizeof expired, "prvs=1%03d000000=admin@example.com", (today + 990) % 1000);
    std::snprintf(invalid, sizeof invalid, "prvs=1%03d000000=admin@example.com", (today + 3) % 1000);
    struct Case {
        const char* name;
        const char* reject;
        const char* recipient;
        std::string reply;
        const char* result; // the result line of the refusal's transcript
    };
    const Case cases[] = {
        {"invalid, Reject", "YES", invalid, "550 Backscatter Protection detected an invalid bounce address", "fail"},
        {"expired, Reject", "YES", expired, "550 Backscatter Protection detected an invalid bounce address",
         "fail (expired)"},
        {"invalid, no Reject", "NO", invalid, "250 ", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Set("BATV", "Reject", c.reject);
        H().ClearMessages();
        ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
        {
            Client client(port_);
            Envelope(client, "");
            const std::string reply = client.Command(std::string("RCPT TO:<") + c.recipient + ">");
            EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply);
            client.Command("QUIT");
        }
        if (c.result) {
            const auto rows = WaitRefusals(1);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].reason, kReasonBounceAddress);
            const std::string transcript = StoredTranscript(rows[0].logid);
            EXPECT_NE(transcript.find(std::string("result: ") + c.result + "\n"), std::string::npos) << transcript;
        }
        EXPECT_EQ(H().Stop(), 0);
    }
}

TEST_F(SmtpStagesE2E, VrfyNamesLocalUsersWhenAllowed) {
    Set("Special", "AllowVRFY", "YES");
    struct Case {
        const char* command;
        std::string reply;
    };
    const Case cases[] = {
        {"VRFY <admin@example.com>", "250 User is admin@example.com <admin@example.com>."},
        {"VRFY <nobody@example.com>", "550 <nobody@example.com>, no such user."},
        {"VRFY <prvs=1123abcdef=admin@example.com>", "250 User is admin@example.com <admin@example.com>."},
    };
    ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
    Client client(port_);
    ASSERT_EQ(client.Reply().substr(0, 4), "220 ");
    for (const Case& c : cases) EXPECT_EQ(client.Command(c.command), c.reply) << c.command;
    EXPECT_EQ(client.Command("QUIT").substr(0, 4), "221 ");
    EXPECT_EQ(H().Stop(), 0);
}

TEST_F(SmtpStagesE2E, ANewTripletIsGreylistedForTheRefuseInterval) {
    AddRule(5, "greylist;");
    Set("GreyListing", "RefuseInterval", "15");
    ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
    {
        Client client(port_);
        Envelope(client);
        EXPECT_EQ(client.Command("RCPT TO:<admin@example.com>"), "451 Greylisting enabled, try again in 15 minutes");
        client.Command("QUIT");
    }
    const auto rows = WaitRefusals(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, 8);
    EXPECT_EQ(rows[0].reason, kReasonGreylisting);
    EXPECT_EQ(H().Stop(), 0);
}

// dnsmasq on a loopback port with a zone for the client: 127.0.0.2 is
// client.quillmere.test and back.
class DnsZone {
public:
    DnsZone() : port_(qmtest::UnusedLoopbackPort()) {
        started_ = qmtest::StartDnsmasq(server_, port_,
                                        {"--log-queries", "--host-record=client.quillmere.test,127.0.0.2",
                                         "--host-record=elsewhere.quillmere.test,192.0.2.9",
                                         "--ptr-record=2.0.0.127.in-addr.arpa,client.quillmere.test"});
    }
    bool Started() const { return started_; }
    int Port() const { return port_; }
    const std::string& Log() const { return server_.Output(); }
    // The server logs in order: once it logged a question of ours, every
    // question the engine asked before is in the log.
    bool Settle(const std::string& name) {
        qm::SetDnsServer("127.0.0.1", uint16_t(port_));
        DnsQueryRequest marker;
        std::snprintf(marker.name, sizeof marker.name, "%s", name.c_str());
        marker.type = qm::kDnsTypeA;
        RunDnsQuery(marker);
        qm::SetDnsServer("", 0);
        return server_.WaitForOutput("query[A] " + name);
    }
    int PtrQueries() const {
        int count = 0;
        for (size_t at = 0; (at = Log().find("query[PTR] 2.0.0.127", at)) != std::string::npos; ++at) ++count;
        return count;
    }

private:
    int port_;
    qmtest::ChildProcess server_;
    bool started_ = false;
};

TEST_F(SmtpStagesE2E, TheGreetingSaysWhetherTheHeloNameResolvesToTheClient) {
    DnsZone zone;
    ASSERT_TRUE(zone.Started()) << "dnsmasq (scripts/setup.sh) did not start: " << zone.Log();
    UseDnsServer(zone.Port());
    Set("ReverseLookup", "PTRExcludeDES", "NO");
    Set("ReverseLookup", "ExcludeDES", "NO");
    struct Case {
        const char* ipLookup;
        const char* helo;
        std::string reply; // after the server's name
        int ptrQueries;    // the zone server saw, in all
    };
    const Case cases[] = {
        {"YES", "client.quillmere.test", "Hello client.quillmere.test, pleased to meet you", 1},
        {"YES", "elsewhere.quillmere.test", "Hello client.quillmere.test (may be forged), pleased to meet you", 2},
        {"NO", "client.quillmere.test", "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helo + std::string(" with IPLookup ") + c.ipLookup);
        Set("ReverseLookup", "IPLookup", c.ipLookup);
        // The built-in PTR rule follows the setting, as it does when the
        // setting is saved.
        ptrRuleOff_ = std::string(c.ipLookup) == "NO";
        ExecuteSQL(
            ptrRuleOff_ ? "update filters set enabled=0 where editor=1" : "update filters set enabled=1 where editor=1",
            db_);
        ASSERT_TRUE(H().Start()) << "the engine did not report READY=1";
        {
            Client client(port_);
            ASSERT_EQ(client.Reply().substr(0, 4), "220 ");
            const std::string reply = client.Command(std::string("HELO ") + c.helo);
            EXPECT_EQ(reply.substr(0, 4), "250 ");
            EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
            client.Command("QUIT");
        }
        EXPECT_EQ(H().Stop(), 0);
        ASSERT_TRUE(zone.Settle("marker" + std::to_string(&c - cases) + ".quillmere.test")) << zone.Log();
        EXPECT_EQ(zone.PtrQueries(), c.ptrQueries) << zone.Log();
    }
}

} // namespace
} // namespace e2e
