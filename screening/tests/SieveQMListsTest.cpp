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

// Checks a rule's list conditions, such as whitelisted "ip", by running them in a DispatchSession
// against rows written to the database. A test adds rows with AddRow, sets the stage, client,
// sender and state with Prepare, and then asks Holds. A consulted step leaves a bit in
// ListCheckedBits and a hit one in ListMatchedBits, so an answer depends on what the same session
// was asked before. Keep drops bits to make a session consult lists again, and RemoveRows stops
// one scenario from feeding the next.
const ListStepSet kGlobalClientSteps = ListStep::GlobalAddress | ListStep::GlobalHost;

// Forgets the list steps outside `kept`, white and black, as the session
// does between stages.
void Keep(ScreeningState& state, ListStepSet kept) {
    // Both sets are cut with the same mask. If a step kept its checked bit but lost its matched
    // bit, an earlier hit would read as a remembered miss.
    for (ListSteps* steps : {&state.ListCheckedBits, &state.ListMatchedBits}) {
        steps->white = steps->white & kept;
        steps->black = steps->black & kept;
    }
}

constexpr uint32_t kRecipientVerified = 0x20000;

// Tracks the rows a test has written, because they live in the database and would outlast the
// test. TearDown deletes what is left, also after a failed assertion.
class SieveQMListsTest : public qmtest::TextsDatabaseTest {
protected:
    // An IP list keeps its pattern in the ip column, the others in val.
    void AddRow(int64_t owner, ListType type, const std::string& value) {
        ListEntryRecord r;
        r.listtype = type;
        const bool ipList = type == ListType::WhiteIp || type == ListType::BlackIp || type == ListType::DomainWhiteIp ||
                            type == ListType::DomainBlackIp;
        r.Value = ipList ? "" : value;
        r.IP = ipList ? value : "";
        // A failed ASSERT_TRUE leaves only this helper, not the calling test, and the row is then
        // neither announced nor remembered for removal.
        ASSERT_TRUE(WriteListEntry(Db(), r, owner)) << Db().LastError();
        AnnounceListChanged(type, owner); // as the list editors do
        rows_.push_back({r.id, owner, type});
    }
    void RemoveRows() {
        for (const auto& row : rows_) {
            DeleteListEntry(Db(), row.id, row.owner, row.type);
            AnnounceListChanged(row.type, row.owner);
        }
        // With the vector emptied a second call does nothing, so a test may remove its rows midway
        // and TearDown can still run.
        rows_.clear();
    }
    void TearDown() override { RemoveRows(); }

    // The screening state of a client, names and recipient unique to the test.
    ScreeningState StateFor(const std::string& tag, int octet) const {
        ScreeningState state;
        state.lookups.heloAddress = "203.0.113." + std::to_string(octet);
        state.envelope.Helo = "helo." + tag + ".test";
        state.lookups.PTRHostName = "ptr." + tag + ".test";
        // The header address is from@ while Prepare makes the envelope sender sender@, so an exact
        // row fits one of the two and a *@ pattern fits both.
        state.envelope.ActualFrom = "\"Head\" <from@" + tag + ".test>";
        state.envelope.recipientDomainRecord.id = domainId_;
        state.envelope.recipientUserRecord.id = userId_;
        return state;
    }
    // A session in `stage` whose client, names and sender are unique to the
    // test, with that state or one built from it.
    void Prepare(DispatchSession& s, int stage, const std::string& tag, int octet) {
        Prepare(s, stage, tag, octet, StateFor(tag, octet));
    }
    void Prepare(DispatchSession& s, int stage, const std::string& tag, int octet, ScreeningState state) {
        s.SetScreeningDatabase(&Db());
        s.Recorder().SetPhase(stage);
        s.Record().ip = "198.51.100." + std::to_string(octet);
        s.Record().mailfrom = "sender@" + tag + ".test";
        // Replaces the whole state, list bits included, so later changes to state_ belong after
        // this call.
        s.state_ = std::move(state);
    }

    struct Row {
        int64_t id, owner;
        ListType type;
    };
    std::vector<Row> rows_;
    // The remainder is 0 to 9999, which puts domain ids in 770000-779999 and user ids in
    // 780000-789999. The ranges do not overlap, so the two owners cannot share an id.
    const int64_t domainId_ = 770000 + static_cast<int64_t>(std::hash<std::string>{}(Unique("domain")) % 10000);
    const int64_t userId_ = 780000 + static_cast<int64_t>(std::hash<std::string>{}(Unique("user")) % 10000);
};

TEST_F(SieveQMListsTest, EdgeCases) {
    const std::string tag = Unique("edge");
    // Whitelisted "ip" twice: one consultation, kept across transactions.
    {
        DispatchSession s;
        Prepare(s, 1, tag, 11);
        AddRow(0, ListType::WhiteIp, "198.51.100.11");
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 1));
        EXPECT_EQ(s.CountLines(1075), 1);
        EXPECT_NE(s.LastLine().find("IP global"), std::string::npos) << s.LastLine();
        RemoveRows(); // a second consultation would miss now
        Keep(s.state_, kGlobalClientSteps);
        s.Recorder().SetPhase(2);
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 1));
        EXPECT_EQ(s.CountLines(1075), 1); // answered from the bits, silently
    }
    // A miss is not looked up again either.
    {
        DispatchSession s;
        Prepare(s, 1, tag, 12);
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 1));
        AddRow(0, ListType::WhiteIp, "198.51.100.12");
        // The row exists now, but the first question left the step checked and unmatched, and that
        // answer stands.
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 1));
        RemoveRows();
    }
    // Blacklisted "host": nothing at the connect stage; the HELO name, then
    // the PTR host name from HELO on.
    {
        DispatchSession s;
        Prepare(s, 1, tag, 13);
        AddRow(0, ListType::BlackHost, "ptr." + tag + ".test");
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(blacklisted "host")", 1));
        // The early question must leave no checked bit. One set here would turn the question at
        // stage 2 into a remembered miss.
        EXPECT_EQ(s.state_.ListCheckedBits, ListSteps{});
        s.Recorder().SetPhase(2);
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(blacklisted "host")", 2));
        // The HELO name has no row, so the hit comes from the PTR name. Both names fall under the
        // one GlobalHost step.
        EXPECT_EQ(s.state_.ListMatchedBits, (ListSteps{{}, ListStep::GlobalHost}));
        EXPECT_NE(s.LastLine().find("Host global"), std::string::npos) << s.LastLine();
        EXPECT_EQ(s.CountLines(1131), 1);
        RemoveRows();
    }
    // Whitelisted "from" before DATA consults nothing.
    {
        DispatchSession s;
        ScreeningState state = StateFor(tag, 14);
        // Verification is already marked as done, so the stage alone separates the miss at 5 from
        // the hit at 6.
        state.EvaluatedBits.Set(ScreenCheck::RecipientVerify);
        Prepare(s, 5, tag, 14, state);
        AddRow(0, ListType::WhiteAddress, "from@" + tag + ".test");
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(whitelisted "from")", 4));
        EXPECT_EQ(s.state_.ListCheckedBits, ListSteps{});
        s.Recorder().SetPhase(6);
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "from")", 6));
        RemoveRows();
    }
    // The HELO address counts for the black list only.
    {
        AddRow(0, ListType::BlackIp, "203.0.113.15");
        AddRow(0, ListType::WhiteIp, "203.0.113.15");
        DispatchSession s;
        Prepare(s, 2, tag, 15);
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(blacklisted "ip")", 2));
        EXPECT_FALSE(s.Holds(R"("quillmere")", R"(whitelisted "ip")", 2));
        RemoveRows();
    }
}

TEST_F(SieveQMListsTest, HostNamesTheClientChoseAreTrustedOnlyWhenVerified) {
    const std::string tag = Unique("names");
    // With both names white-listed, either verified name is enough: HeloMatchesClient lets the
    // helo row count and PtrValidated the ptr row. HeloExists and PtrFound let neither count.
    AddRow(0, ListType::WhiteHost, "helo." + tag + ".test");
    AddRow(0, ListType::WhiteHost, "ptr." + tag + ".test");
    AddRow(0, ListType::BlackHost, "helo." + tag + ".test");
    struct Case {
        const char* label;
        FindingSet resultBits;
        bool white;
    } cases[] = {
        {"neither verified", {}, false},
        {"HELO resolves to the client", Finding::HeloMatchesClient, true},
        {"HELO only exists", Finding::HeloExists, false},
        {"PTR name validated", Finding::PtrValidated, true},
        {"PTR records only found", Finding::PtrFound, false},
    };
    for (const Case& c : cases) {
        // Each case needs a fresh session, since checked bits from one case would answer the next
        // without regard to its findings.
        DispatchSession s;
        ScreeningState state = StateFor(tag, 16);
        state.ResultBits = c.resultBits;
        Prepare(s, 2, tag, 16, state);
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(whitelisted "host")", 2), c.white) << c.label;
        // The black list matches the name as announced.
        EXPECT_TRUE(s.Holds(R"("quillmere")", R"(blacklisted "host")", 2)) << c.label;
    }
}

TEST_F(SieveQMListsTest, DomainAndUserListsOnlyAfterRecipientVerification) {
    const std::string tag = Unique("owners");
    // The domain row is black and the user row white, so the two answers show separately which
    // owner's list was consulted.
    AddRow(domainId_, ListType::DomainBlackAddress, "sender@" + tag + ".test");
    AddRow(userId_, ListType::UserWhite, "*@" + tag + ".test");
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
        ScreeningState state = StateFor(tag, 17);
        if (c.verified) state.EvaluatedBits.Set(ScreenCheck::RecipientVerify);
        if (!c.withDomain) state.envelope.recipientDomainRecord.id = 0;
        if (!c.withUser) state.envelope.recipientUserRecord.id = 0;
        Prepare(s, 5, tag, 17, state);
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(blacklisted "mail")", 5), c.black) << c.label;
        // Asked after the black question, so that the last line logged belongs to the white hit
        // when its label is compared.
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(whitelisted "mail")", 5), c.white) << c.label;
        if (c.white) EXPECT_NE(s.LastLine().find(c.whiteLabel), std::string::npos) << s.LastLine();
    }
}

TEST_F(SieveQMListsTest, FromEqualToTheSenderTakesTheSendersUserAnswer) {
    const std::string tag = Unique("same");
    AddRow(userId_, ListType::UserWhite, "same@" + tag + ".test");
    // The sender's own address in From, the recipient verified.
    ScreeningState same = StateFor(tag, 18);
    same.EvaluatedBits.Set(ScreenCheck::RecipientVerify);
    same.envelope.ActualFrom = "same@" + tag + ".test";
    DispatchSession s;
    Prepare(s, 6, tag, 18, same);
    // Prepare has set the sender to sender@, which the row does not match, so it has to be
    // replaced afterwards.
    s.Record().mailfrom = "same@" + tag + ".test";
    EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "mail")", 6));
    EXPECT_TRUE(s.Holds(R"("quillmere")", R"(whitelisted "from")", 6));
    const ListStepSet userSteps = ListStep::UserMail | ListStep::UserFrom;
    EXPECT_EQ(s.state_.ListMatchedBits.white & userSteps, userSteps);
    // Asked for "from" alone, the user list is consulted for the From address.
    DispatchSession alone;
    Prepare(alone, 6, tag, 18, same);
    alone.Record().mailfrom = "same@" + tag + ".test";
    EXPECT_TRUE(alone.Holds(R"("quillmere")", R"(whitelisted "from")", 6));
    // The comparison covers both colours in full, so UserMail must stay unset when the mail
    // question was never asked.
    EXPECT_EQ(alone.state_.ListMatchedBits, (ListSteps{ListStep::UserFrom, {}}));
}

// After the session clears steps, exactly the cleared steps are consulted
// again: the first of them that a new row matches wins.
TEST_F(SieveQMListsTest, MasksChooseWhatIsConsultedAgain) {
    const ListStepSet allSteps = kClientAddressSteps | kClientHostSteps | kMailFromSteps | kFromHeaderSteps;
    // The kept steps hold remembered misses, and step is the first hit among the rest. Keeping
    // GlobalAddress and GlobalHost, for example, leaves GlobalMail to win ahead of GlobalFrom and
    // of the domain and user steps, although rows for those match too.
    struct Case {
        ListStepSet kept;
        const char* firstLabel;
        ListStep step;
    } cases[] = {
        {kGlobalClientSteps, "Mail From global", ListStep::GlobalMail},
        {kGlobalClientSteps | ListStep::GlobalFrom | ListStep::GlobalMail, "IP domain", ListStep::DomainAddress},
        {kGlobalClientSteps | ListStep::GlobalFrom | ListStep::GlobalMail | ListStep::DomainAddress |
             ListStep::DomainHost | ListStep::DomainFrom | ListStep::DomainMail,
         "Mail From user", ListStep::UserMail},
    };
    for (const bool black : {false, true}) {
        const auto inColour = [black](ListStepSet steps) {
            return black ? ListSteps{{}, steps} : ListSteps{steps, {}};
        };
        for (const Case& c : cases) {
            const std::string tag = Unique("mask");
            DispatchSession s;
            ScreeningState state = StateFor(tag, 19);
            state.EvaluatedBits.Set(ScreenCheck::RecipientVerify);
            // White host rows count only for verified names, so both findings are set to let the
            // host steps match in either colour.
            state.ResultBits.Set({Finding::HeloMatchesClient, Finding::PtrValidated});
            Prepare(s, 6, tag, 19, state);
            const std::string test = black ? "blacklisted" : "whitelisted";
            // No kind is named, so the condition covers all four. No row matches yet, and every
            // step ends up checked as a miss.
            EXPECT_FALSE(s.Holds(R"("quillmere")", test, 6));
            EXPECT_EQ(s.state_.ListCheckedBits, inColour(allSteps));
            // Every list now names the session.
            const int16_t b = black ? 1 : 0;
            AddRow(0, WithColour(ListType::WhiteIp, b), "198.51.100.19");
            AddRow(0, WithColour(ListType::WhiteHost, b), "helo." + tag + ".test");
            AddRow(0, WithColour(ListType::WhiteAddress, b), "*@" + tag + ".test");
            AddRow(domainId_, WithColour(ListType::DomainWhiteIp, b), "198.51.100.19");
            AddRow(domainId_, WithColour(ListType::DomainWhiteHost, b), "helo." + tag + ".test");
            AddRow(domainId_, WithColour(ListType::DomainWhiteAddress, b), "*@" + tag + ".test");
            AddRow(userId_, WithColour(ListType::UserWhite, b), "*@" + tag + ".test");
            Keep(s.state_, c.kept);
            EXPECT_TRUE(s.Holds(R"("quillmere")", test, 6)) << c.firstLabel;
            EXPECT_EQ(s.state_.ListMatchedBits, inColour(c.step)) << c.firstLabel;
            EXPECT_NE(s.LastLine().find(c.firstLabel), std::string::npos) << s.LastLine();
            // The next round reuses the client address and the owner ids, so a leftover row would
            // spoil its opening miss.
            RemoveRows();
        }
    }
}

} // namespace
