// Disclaimers, their rules and their usage records against the real server.
#include "database/connection/MessageCodes.h"
#include "database/directory/Disclaimers.h"
#include "database/directory/Domains.h"
#include "database/schema/tests/RecordsTestDb.h"

namespace {

// Takes disclaimers, their rules and their usage rows through write, read, paging and delete on a
// real server. The helpers make the parent rows first and hand back ids, which the tests then use
// as keys for the records under test. The database is shared between tests, so the unfiltered page
// is compared with a fresh count of the table and not with a fixed number. The last test builds a
// disclaimer with a rule and a usage row, then deletes it to see what goes with it.
class DisclaimersData : public dbtest::SharedDatabaseTest {
protected:
    int64_t NewDomain() {
        DomainRecord d;
        d.Name = Unique("disc") + ".test";
        // EXPECT is used because an ASSERT would need a function that returns void, and this one
        // has to return the id.
        EXPECT_TRUE(WriteDomain(Db(), d, 0));
        return d.id;
    }
    int64_t NewDisclaimer(int64_t domainId, const std::string& name) {
        DisclaimerRecord r;
        r.domainid = domainId;
        r.name = name;
        r.templ = "Sent by " + name;
        EXPECT_TRUE(WriteDisclaimer(r, Db(), 0)) << Db().LastError();
        return r.id;
    }
    // Runs an INSERT ... RETURNING id and commits it.
    int64_t NewRow(const std::string& insertReturningId) {
        DbCall call(Db());
        call.St().Execute(insertReturningId);
        const int64_t id = call.St().GetInt64(1);
        call.Commit();
        return id;
    }
};

TEST_F(DisclaimersData, WriteReadAndPage) {
    const int64_t domain = NewDomain();
    DisclaimerRecord r;
    r.domainid = domain;
    r.name = "legal";
    r.type = 1;
    r.escapehtml = 0;
    // The text is 5012 characters, and the line break and tags come last, so a cut or altered end
    // shows up in the comparison below.
    r.templ = std::string(5000, 'x') + "\r\n<b>end</b>"; // long templates live in a blob
    ASSERT_TRUE(WriteDisclaimer(r, Db(), 0));
    ASSERT_NE(r.id, 0);

    DisclaimerRecord back;
    ASSERT_TRUE(ReadDisclaimer(back, Db(), r.id));
    EXPECT_EQ(back.id, r.id);
    EXPECT_EQ(back.domainid, domain);
    EXPECT_EQ(back.name, "legal");
    EXPECT_EQ(back.type, 1);
    EXPECT_EQ(back.escapehtml, 0);
    EXPECT_EQ(back.enabled, 1);
    EXPECT_EQ(back.templ, r.templ);
    EXPECT_FALSE(ReadDisclaimer(back, Db(), r.id + 1000));

    back.templ = "short";
    back.name = "Legal";
    // The id is cleared so that the check after the write proves the writer filled it in from its
    // id argument.
    back.id = 0;
    ASSERT_TRUE(WriteDisclaimer(back, Db(), r.id));
    EXPECT_EQ(back.id, r.id);
    ASSERT_TRUE(WritDisclaimerIsEnabled(Db(), r.id, false));
    ASSERT_TRUE(ReadDisclaimer(back, Db(), r.id));
    EXPECT_EQ(back.templ, "short");
    EXPECT_EQ(back.name, "Legal");
    EXPECT_EQ(back.enabled, 0);

    NewDisclaimer(domain, "beta");
    NewDisclaimer(domain, "Alpha");
    // This name would sort first, so its absence from the list below shows that the domain filter
    // works.
    NewDisclaimer(NewDomain(), "aardvark");
    std::vector<DisclaimerRecord> list;
    int64_t count = 0;
    // A first of 0 sets no limit. The order ignores case: by byte values "Legal" would come before
    // "beta".
    ASSERT_TRUE(ReadDisclaimersPage(Db(), count, 0, 0, list, domain));
    EXPECT_EQ(count, 3);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_EQ(list[1].name, "beta");
    EXPECT_EQ(list[2].name, "Legal");

    list.clear();
    // A domain of -1 lists across domains. The limit of 2 cuts the list but not the count.
    ASSERT_TRUE(ReadDisclaimersPage(Db(), count, 2, 0, list, -1));
    EXPECT_EQ(count, Int("select count(*) from disclaimers"));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "aardvark");
    EXPECT_EQ(list[1].name, "Alpha");
}

TEST_F(DisclaimersData, RulesAndUsageGoWithTheirDisclaimer) {
    const int64_t disclaimer = NewDisclaimer(NewDomain(), "footer");
    const int64_t filter = NewRow(
        "insert into filters (ownerid,scope,editor,reason,name,enabled,event,ordinal,script) values "
        "(0,1,0," +
        std::to_string(StoredNumber(MessageReason::None)) + ",'selects',1,6,1,'keep;') returning id");
    const int64_t message =
        NewRow("insert into messages (state) values (" + std::to_string(kMsgDelivered) + ") returning id");

    DisclaimerRuleRecord rule;
    // A marker value: a read that finds no rule must leave the caller's record alone.
    rule.id = 77;
    EXPECT_FALSE(ReadDisclaimerRules(rule, Db(), disclaimer));
    EXPECT_EQ(rule.id, 77); // untouched

    rule = DisclaimerRuleRecord();
    rule.disclaimerid = disclaimer;
    rule.filterid = filter;
    rule.outbound = 1;
    ASSERT_TRUE(WriteDisclaimerRule(rule, Db(), 0));
    ASSERT_NE(rule.id, 0);
    // The second write passes the id from the first, so it changes that row: outbound stays 1 and
    // internal joins it.
    rule.internal = 1;
    ASSERT_TRUE(WriteDisclaimerRule(rule, Db(), rule.id));
    DisclaimerRuleRecord back;
    ASSERT_TRUE(ReadDisclaimerRules(back, Db(), disclaimer));
    EXPECT_EQ(back.id, rule.id);
    EXPECT_EQ(back.disclaimerid, disclaimer);
    EXPECT_EQ(back.filterid, filter);
    EXPECT_EQ(back.inbound, 0);
    EXPECT_EQ(back.outbound, 1);
    EXPECT_EQ(back.internal, 1);

    EXPECT_TRUE(RecordDisclaimerUsage(Db(), disclaimer, message));
    // The same disclaimer and message are refused a second time, and the count stays at 1.
    EXPECT_FALSE(RecordDisclaimerUsage(Db(), disclaimer, message));
    EXPECT_EQ(Int("select count(*) from disclaimerusage where disclaimerid=?", disclaimer), 1);

    ASSERT_TRUE(RemoveItem(Db(), "disclaimers", disclaimer));
    EXPECT_EQ(Int("select count(*) from disclaimerrules where disclaimerid=?", disclaimer), 0);
    EXPECT_EQ(Int("select count(*) from disclaimerusage where disclaimerid=?", disclaimer), 0);
    // The message itself outlives the usage row that pointed at it.
    EXPECT_EQ(Int("select count(*) from messages where id=?", message), 1);
}

} // namespace
