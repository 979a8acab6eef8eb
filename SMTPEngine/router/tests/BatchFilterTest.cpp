// What a replayed session knows of its connection before any rule runs:
// the client address's kind, the sender's parts, and the held-message
// headers, which fetched mail cannot use to claim anything.
#include "SMTPEngine/router/BatchFilter.h"
#include "screening/SessionTypes.h"

#include <gtest/gtest.h>

namespace {

void AddHeaders(CBatchFilter& filter, const std::vector<const char*>& lines) {
    for (const char* line : lines) filter.Headers().AddLine(line);
    // Flushed after the last line, before RestoreSession reads the headers.
    filter.Headers().Flush();
}

TEST(BatchFilterSession, PublicClientAddresses) {
    struct Case {
        const char* ip;
        bool isPublic;
    };
    const Case cases[] = {
        {"0.0.0.0", true},      {"8.8.8.8", true},         {"127.0.0.1", false}, {"10.9.8.7", false},
        {"172.16.0.1", false},  {"172.31.255.255", false}, {"172.32.0.1", true}, {"192.168.4.5", false},
        {"169.254.1.1", false}, {"192.169.0.1", true},
    };
    for (const Case& c : cases) {
        CBatchFilter filter;
        // The bit is expected for fetched mail too, and with no header lines added it can come
        // from the address alone.
        filter.SetPopMessage(true);
        filter.Record().ip = c.ip;
        filter.RestoreSession();
        EXPECT_EQ(filter.state_.ResultBits.Has(Finding::PublicClient), c.isPublic) << c.ip;
    }
}

TEST(BatchFilterSession, HeldHeadersCountOnlyOutsideFetchedMail) {
    struct Case {
        bool pop;
        const char* helo;
        int port;
        FindingSet bits;
        const char* user;
    };
    // Both cases get the same header lines. For fetched mail the hold headers must leave no trace,
    // while the sender, From and Message-ID checks hold either way.
    const Case cases[] = {
        {false, "held.test", 587, Finding::Tls | Finding::OwnMailServer | Finding::Authenticated, "boss@pop.test"},
        {true, "", 0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pop ? "fetched" : "held");
        CBatchFilter filter;
        filter.SetPopMessage(c.pop);
        filter.Record().ip = "0.0.0.0";
        filter.Record().mailfrom = "someone@far.test";
        // The hold headers' names differ in case, so their lookup has to ignore it.
        AddHeaders(filter, {"X-QM-HoldQ-Helo: held.test", "x-qm-holdq-localport: 587", "X-Qm-HoldQ-SSL: 1",
                            "X-QM-HOLDQ-FROMDES: 1", "X-QM-HoldQ-AuthUser: boss@pop.test",
                            "From: Some One <someone@far.test>", "Message-ID: <m1@far.test>"});
        filter.RestoreSession();
        EXPECT_EQ(filter.state_.envelope.Helo, c.helo);
        EXPECT_EQ(filter.state_.envelope.LocalPort, c.port);
        EXPECT_EQ(filter.state_.ResultBits & (Finding::Tls | Finding::OwnMailServer | Finding::Authenticated), c.bits);
        EXPECT_EQ(filter.state_.envelope.AuthenticatedUser, c.user);
        EXPECT_EQ(filter.state_.envelope.senderLocal, "someone");
        EXPECT_EQ(filter.state_.envelope.senderDomain, "far.test");
        EXPECT_EQ(filter.state_.envelope.ActualFrom, "Some One <someone@far.test>");
        EXPECT_EQ(filter.state_.message.MessageID, "<m1@far.test>");
    }
}

TEST(BatchFilterSession, ActualFromFallsBackToSenderAndAHeldUserIsCut) {
    CBatchFilter filter;
    // This must stay longer than kHeldAuthUserCap: substr with a larger cap returns the whole
    // name, and the check would no longer show a cut.
    const std::string longUser(100, 'u');
    // The joined string lives until the end of this statement, so c_str() stays valid throughout
    // AddHeaders.
    AddHeaders(filter, {"Sender: list@far.test", ("X-QM-HoldQ-AuthUser: " + longUser).c_str()});
    filter.Record().mailfrom = "trailing@";
    filter.RestoreSession();
    EXPECT_EQ(filter.state_.envelope.ActualFrom, "list@far.test");
    EXPECT_EQ(filter.state_.envelope.AuthenticatedUser, longUser.substr(0, CBatchFilter::kHeldAuthUserCap));
    EXPECT_TRUE(filter.state_.envelope.senderDomain.empty()); // an "@" at the end splits nothing
}

} // namespace
