// The white-list and black-list tests against list rows in the real
// database, written with the list functions.
#include <gtest/gtest.h>

#include "database/screendata/Lists.h"
#include "database/screendata/RuleChanges.h"
#include "screening/tests/DispatchSession.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/TextsDatabaseTest.h"

namespace {

using qmtest::DispatchSession;

constexpr uint32_t kRecipientVerified = 0x20000;

class SieveQMListsTest : public qmtest::TextsDatabaseTest {
protected:
    // An IP list keeps its pattern in the ip column, the others in val.
    void AddRow(int64_t owner, int16_t type, const std::string& value) {
        ListEntryRecord r;
        r.listtype = type;
        const bool ipList =
            type == kListWhiteIp || type == kListBlackIp || type == kListDomainWhiteIp || type == kListDomainBlackIp;
        r.Value = ipList ? "" : value;
        r.IP = ipList ? value : "";
        ASSERT_TRUE(WriteListEntry(Db(), r, owner)) << Db().LastError();
        AnnounceListChanged(type, owner); // as the list editors do
        rows_.push_back({r.id, owner, type});
    }
    void RemoveRows() {
        for (const auto& row : rows_) {
            DeleteListEntry(Db(), row.id, row.owner, row.type);
            AnnounceListChanged(row.type, row.owner);
        }
        rows_.clear();
    }
    void TearDown() override { RemoveRows(); }

    // A session in `stage` whose client, names and sender are unique to the test.
    void Prepare(DispatchSession& s, int stage, const std::string& tag, int octet) {
        s.SetScreeningDatabase(&Db());
        s.Recorder().SetPhase(stage);
        s.Record().ip = "198.51.100." + std::to_string(octet);
        s.heloAddress_ = "203.0.113." + std::to_string(octet);
        s.Helo = "helo." + tag + ".test";
        s.PTRHostName = "ptr." + tag + ".test";
        s.Record().mailfrom = "sender@" + tag + ".test";
        s.ActualFrom = "\"Head\" <from@" + tag + ".test>";
        s.recipientDomainRecord_.id = domainId_;
        s.recipientUserRecord_.id = userId_;
    }

    struct Row {
        int64_t id, owner;
        int16_t type;
    };
    std::vector<Row> rows_;
    const int64_t domainId_ = 770000 + static_cast<int64_t>(std::hash<std::string>{}(Unique("domain")) % 10000);
    const int64_t userId_ = 780000 + static_cast<int64_t>(std::hash<std::string>{}(Unique("user")) % 10000);
};

TEST_F(SieveQMListsTest, EdgeCases) {
    const std::string tag = Unique("edge");
    // Whitelisted "ip" twice: one consultation, kept across transactions.
    {
        DispatchSession s;
        Prepare(s, 1, tag, 11);
        AddRow(0, kListWhiteIp, "198.51.100.11");
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 1));
        EXPECT_EQ(s.CountLines(1075), 1);
        EXPECT_NE(s.LastLine().find("IP global"), std::string::npos) << s.LastLine();
        RemoveRows(); // a second consultation would miss now
        s.ListCheckedBits &= 0xffc03c03;
        s.ListMatchedBits &= 0xffc03c03;
        s.Recorder().SetPhase(2);
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 1));
        EXPECT_EQ(s.CountLines(1075), 1); // answered from the bits, silently
    }
    // A miss is not looked up again either.
    {
        DispatchSession s;
        Prepare(s, 1, tag, 12);
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 1));
        AddRow(0, kListWhiteIp, "198.51.100.12");
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 1));
        RemoveRows();
    }
    // Blacklisted "host": nothing at the connect stage; the HELO name, then
    // the PTR host name from HELO on.
    {
        DispatchSession s;
        Prepare(s, 1, tag, 13);
        AddRow(0, kListBlackHost, "ptr." + tag + ".test");
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(blacklisted "host")", 1));
        EXPECT_EQ(s.ListCheckedBits, 0u);
        s.Recorder().SetPhase(2);
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(blacklisted "host")", 2));
        EXPECT_EQ(s.ListMatchedBits, 0x2u << 12);
        EXPECT_NE(s.LastLine().find("Host global"), std::string::npos) << s.LastLine();
        EXPECT_EQ(s.CountLines(1131), 1);
        RemoveRows();
    }
    // Whitelisted "from" before DATA consults nothing.
    {
        DispatchSession s;
        Prepare(s, 5, tag, 14);
        s.EvaluatedBits |= kRecipientVerified;
        AddRow(0, kListWhiteAddress, "from@" + tag + ".test");
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(whitelisted "from")", 4));
        EXPECT_EQ(s.ListCheckedBits, 0u);
        s.Recorder().SetPhase(6);
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "from")", 6));
        RemoveRows();
    }
    // The HELO address counts for the black list only.
    {
        AddRow(0, kListBlackIp, "203.0.113.15");
        AddRow(0, kListWhiteIp, "203.0.113.15");
        DispatchSession s;
        Prepare(s, 2, tag, 15);
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(blacklisted "ip")", 2));
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 2));
        RemoveRows();
    }
}

TEST_F(SieveQMListsTest, HostNamesTheClientChoseAreTrustedOnlyWhenVerified) {
    const std::string tag = Unique("names");
    AddRow(0, kListWhiteHost, "helo." + tag + ".test");
    AddRow(0, kListWhiteHost, "ptr." + tag + ".test");
    AddRow(0, kListBlackHost, "helo." + tag + ".test");
    struct Case {
        const char* label;
        uint64_t resultBits;
        bool white;
    } cases[] = {
        {"neither verified", 0, false},
        {"HELO resolves to the client", session_bits::kHeloMatchesClient, true},
        {"HELO only exists", session_bits::kHeloExists, false},
        {"PTR name validated", session_bits::kPtrValidated, true},
        {"PTR records only found", session_bits::kPtrFound, false},
    };
    for (const Case& c : cases) {
        DispatchSession s;
        Prepare(s, 2, tag, 16);
        s.ResultBits = c.resultBits;
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(whitelisted "host")", 2), c.white) << c.label;
        // The black list matches the name as announced.
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(blacklisted "host")", 2)) << c.label;
    }
}

TEST_F(SieveQMListsTest, DomainAndUserListsOnlyAfterRecipientVerification) {
    const std::string tag = Unique("owners");
    AddRow(domainId_, kListDomainBlackAddress, "sender@" + tag + ".test");
    AddRow(userId_, kListUserWhite, "*@" + tag + ".test");
    struct Case {
        const char* label;
        bool verified;
        bool withDomain, withUser;
        bool black, white;
        const char* whiteLabel;
    } cases[] = {
        {"not verified", false, true, true, false, false, ""},
        {"verified", true, true, true, true, true, "Mail From user"},
        {"verified, no domain", true, false, true, false, true, "Mail From user"},
        {"verified, no user", true, true, false, true, false, ""},
    };
    for (const Case& c : cases) {
        DispatchSession s;
        Prepare(s, 5, tag, 17);
        if (c.verified) s.EvaluatedBits |= kRecipientVerified;
        if (!c.withDomain) s.recipientDomainRecord_.id = 0;
        if (!c.withUser) s.recipientUserRecord_.id = 0;
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(blacklisted "mail")", 5), c.black) << c.label;
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(whitelisted "mail")", 5), c.white) << c.label;
        if (c.white) EXPECT_NE(s.LastLine().find(c.whiteLabel), std::string::npos) << s.LastLine();
    }
}

TEST_F(SieveQMListsTest, FromEqualToTheSenderTakesTheSendersUserAnswer) {
    const std::string tag = Unique("same");
    AddRow(userId_, kListUserWhite, "same@" + tag + ".test");
    DispatchSession s;
    Prepare(s, 6, tag, 18);
    s.EvaluatedBits |= kRecipientVerified;
    s.Record().mailfrom = "same@" + tag + ".test";
    s.ActualFrom = "same@" + tag + ".test";
    EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "mail")", 6));
    EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "from")", 6));
    EXPECT_EQ(s.ListMatchedBits & 0x240u, 0x240u);
    // Asked for "from" alone, the user list is consulted for the From address.
    DispatchSession alone;
    Prepare(alone, 6, tag, 18);
    alone.EvaluatedBits |= kRecipientVerified;
    alone.Record().mailfrom = "same@" + tag + ".test";
    alone.ActualFrom = "same@" + tag + ".test";
    EXPECT_TRUE(alone.Holds(R"("quillmere")", R"(whitelisted "from")", 6));
    EXPECT_EQ(alone.ListMatchedBits, 0x40u);
}

// After the session clears bits with one of its masks, exactly the cleared
// steps are consulted again: the first of them that a new row matches wins.
TEST_F(SieveQMListsTest, MasksChooseWhatIsConsultedAgain) {
    struct Case {
        uint32_t mask;
        const char* firstLabel;
        uint32_t whiteBit;
    } cases[] = {
        {0xffc03c03, "Mail From global", 0x80},
        {0xffc87c87, "IP domain", 0x8},
        {0xffdbfdbf, "Mail From user", 0x200},
    };
    for (const bool black : {false, true}) {
        const int shift = black ? 12 : 0;
        for (const Case& c : cases) {
            const std::string tag = Unique("mask");
            DispatchSession s;
            Prepare(s, 6, tag, 19);
            s.EvaluatedBits |= kRecipientVerified;
            s.ResultBits |= session_bits::kHeloMatchesClient | session_bits::kPtrValidated;
            const std::string test = black ? "blacklisted" : "whitelisted";
            EXPECT_FALSE(s.Holds(R"("quillmere")", test, 6));
            EXPECT_EQ(s.ListCheckedBits, 0x3ffu << shift);
            // Every list now names the session.
            const int16_t b = black ? 1 : 0;
            AddRow(0, int16_t(kListWhiteIp + b), "198.51.100.19");
            AddRow(0, int16_t(kListWhiteHost + b), "helo." + tag + ".test");
            AddRow(0, int16_t(kListWhiteAddress + b), "*@" + tag + ".test");
            AddRow(domainId_, int16_t(kListDomainWhiteIp + b), "198.51.100.19");
            AddRow(domainId_, int16_t(kListDomainWhiteHost + b), "helo." + tag + ".test");
            AddRow(domainId_, int16_t(kListDomainWhiteAddress + b), "*@" + tag + ".test");
            AddRow(userId_, int16_t(kListUserWhite + b), "*@" + tag + ".test");
            s.ListCheckedBits &= c.mask;
            s.ListMatchedBits &= c.mask;
            EXPECT_TRUE(s.Holds(R"("quillmere")", test, 6)) << c.firstLabel;
            EXPECT_EQ(s.ListMatchedBits, c.whiteBit << shift) << std::hex << c.mask;
            EXPECT_NE(s.LastLine().find(c.firstLabel), std::string::npos) << s.LastLine();
            RemoveRows();
        }
    }
}

} // namespace
