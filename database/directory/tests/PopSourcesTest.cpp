// POP accounts, their UIDLs and the recipients taken from collected mail,
// against the real server.
#include "database/directory/Domains.h"
#include "database/directory/PopSources.h"
#include "database/schema/tests/RecordsTestDb.h"

#include <algorithm>
#include <ctime>

namespace {

// Checks POP accounts, when they fall due, the UIDLs kept for them and the recipients remembered
// from collected mail. The helpers write an account, move its last check back in time and look for
// it among the due ones, so the timing tests need no waiting. Some helpers go straight to the
// tables with SQL, to set times or to see exactly which rows are left. The database is shared, so
// lookups are narrowed to an account or a domain wherever other tests' rows could get in the way.
class PopSourcesData : public dbtest::SharedDatabaseTest {
protected:
    int64_t NewDomain() {
        DomainRecord d;
        d.Name = Unique("pop") + ".test";
        EXPECT_TRUE(WriteDomain(Db(), d, 0));
        return d.id;
    }
    // Writes a new account and answers its id (the writer does not read it back).
    int64_t NewAccount(int64_t domainId, const std::string& name, int16_t interval = 5, int16_t enabled = 1) {
        PopSourceRecord r;
        r.domainid = domainId;
        r.Name = name;
        r.Host = "pop." + name + ".test";
        r.interval = interval;
        r.enabled = enabled;
        EXPECT_TRUE(WritePopSource(Db(), r, 0)) << Db().LastError();
        DbCall call(Db());
        // Names can repeat between tests in the shared database, so the highest id picks the
        // newest row.
        call.St().Prepare("select max(id) from externalmailsources where name=?");
        call.St().Set(1, name);
        call.St().Execute();
        return call.St().Fetch() ? call.St().GetInt64(1) : 0;
    }
    static fb::Timestamp MinutesAgo(int minutes) {
        // The time is counted back from this machine's clock: 6 minutes ago is now less 360
        // seconds.
        return fb::Timestamp::FromUnixTime(static_cast<int64_t>(std::time(nullptr)) - minutes * 60);
    }
    void SetLastCheck(int64_t id, const fb::Timestamp& t) {
        DbCall call(Db());
        call.St().Prepare("update externalmailsources set lastcheck=? where id=?");
        call.St().Set(1, t);
        call.St().Set(2, id);
        call.St().Execute();
        // Without the commit, the later read of due accounts could miss the new time.
        call.Commit();
    }
    bool Due(int64_t id) {
        std::vector<PopSourceRecord> due;
        EXPECT_TRUE(ReadDuePopSources(Db(), due));
        // The due list can also hold accounts left by other tests, so just the one id is looked
        // for.
        return std::any_of(due.begin(), due.end(), [id](const PopSourceRecord& r) { return r.id == id; });
    }
    std::vector<std::string> Uidls(int64_t source) {
        std::vector<std::string> list;
        DbCall call(Db());
        // Sorted, so that callers can compare with a fixed list.
        call.St().Prepare("select uidl from externalmailUIDLs where source=? order by uidl");
        call.St().Set(1, source);
        call.St().Execute();
        while (call.St().Fetch()) list.push_back(call.St().GetString(1));
        return list;
    }
};

TEST_F(PopSourcesData, AccountRoundTripAndPages) {
    const int64_t domain = NewDomain();
    PopSourceRecord r;
    r.domainid = domain;
    r.Name = "beta";
    r.Host = "pop.example.test";
    r.AuthLogon = "collector";
    r.AuthPassword = "s3cret";
    r.port = 995;
    r.apop = 1;
    r.delete_days = 3;
    r.IPHeader = "X-Client-IP";
    r.RCPTHeaders = {"TO", "CC", "X-RCPT-TO"};
    ASSERT_TRUE(WritePopSource(Db(), r, 0));
    // This takes the newest row as the one just written, so nothing else may add an account in
    // between.
    const int64_t id = Int("select max(id) from externalmailsources");
    // The header names are kept in one column, joined by commas in the order given.
    EXPECT_EQ(Int("select count(*) from externalmailsources where rcpt_headers='TO,CC,X-RCPT-TO'"), 1);
    EXPECT_EQ(Int("select count(*) from externalmailsources where authpassword='s3cret'"), 0); // scrambled

    PopSourceRecord back;
    ASSERT_TRUE(ReadPopSource(Db(), back, id));
    EXPECT_EQ(back.id, id);
    EXPECT_EQ(back.domainid, domain);
    EXPECT_EQ(back.Host, "pop.example.test");
    EXPECT_EQ(back.AuthLogon, "collector");
    EXPECT_EQ(back.AuthPassword, "s3cret");
    EXPECT_EQ(back.port, 995);
    EXPECT_EQ(back.apop, 1);
    EXPECT_EQ(back.delete_days, 3);
    EXPECT_EQ(back.IPHeader, "X-Client-IP");
    EXPECT_EQ(back.RCPTHeaders, (std::vector<std::string>{"TO", "CC", "X-RCPT-TO"}));
    // The same record is written again below, so a read that finds nothing must not disturb it.
    // The password check after the update would show it if it did.
    EXPECT_FALSE(ReadPopSource(Db(), back, id + 1000));

    // An update writes every column, the last check included; an empty
    // header list is stored as empty text.
    back.RCPTHeaders.clear();
    back.Name = "Alpha";
    back.lastcheck = fb::Timestamp::FromParts(2024, 3, 1, 10, 0, 0);
    ASSERT_TRUE(WritePopSource(Db(), back, id));
    ASSERT_TRUE(ReadPopSource(Db(), r, id));
    EXPECT_EQ(r.Name, "Alpha");
    EXPECT_TRUE(r.RCPTHeaders.empty());
    EXPECT_EQ(r.lastcheck, back.lastcheck);
    EXPECT_EQ(r.AuthPassword, "s3cret");

    // A password too long for its column is refused, not cut.
    back.AuthPassword = std::string(40, 'p');
    EXPECT_FALSE(WritePopSource(Db(), back, id));

    // A second domain keeps the accounts above out of the count of 2.
    const int64_t other = NewDomain();
    NewAccount(other, "charlie");
    NewAccount(other, "Bravo");
    std::vector<PopSourceRecord> page;
    int64_t count = 0;
    ASSERT_TRUE(ReadPopSourcesPage(Db(), page, 0, 0, count, other));
    EXPECT_EQ(count, 2);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].Name, "Bravo");
    EXPECT_EQ(page[1].Name, "charlie");

    page.clear();
    // A domain of -1 takes in accounts of other domains, and the skip of 1 drops the first row.
    ASSERT_TRUE(ReadPopSourcesPage(Db(), page, 0, 1, count, -1));
    EXPECT_EQ(count, Int("select count(*) from externalmailsources"));
    EXPECT_EQ(static_cast<int64_t>(page.size()), count - 1); // first 0: all from the skip on
    // Names left by other tests are not known here, so the order is checked between neighbours,
    // lowered first because the sort ignores case.
    for (std::size_t i = 1; i < page.size(); ++i) {
        std::string a = page[i - 1].Name, b = page[i].Name;
        std::transform(a.begin(), a.end(), a.begin(), ::tolower);
        std::transform(b.begin(), b.end(), b.begin(), ::tolower);
        EXPECT_LE(a, b);
    }
    page.clear();
    // The count covers the domain, but the page holds one row after the skip: Bravo is passed over
    // and charlie remains.
    ASSERT_TRUE(ReadPopSourcesPage(Db(), page, 1, 1, count, other));
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].Name, "charlie");
}

TEST_F(PopSourcesData, WhichAccountsAreDue) {
    const int64_t domain = NewDomain();
    // A new account is due at once, whatever its interval.
    const int64_t five = NewAccount(domain, "five", 5);
    const int64_t fifteen = NewAccount(domain, "fifteen", 15);
    EXPECT_TRUE(Due(five));
    EXPECT_TRUE(Due(fifteen));

    struct Case {
        // With an interval of 5 minutes, a check 4 minutes ago still waits and one 6 minutes ago
        // is due.
        int checkedMinutesAgo;
        bool due;
    } cases[] = {{0, false}, {4, false}, {6, true}, {60, true}};
    for (const auto& c : cases) {
        SetLastCheck(five, MinutesAgo(c.checkedMinutesAgo));
        EXPECT_EQ(Due(five), c.due) << c.checkedMinutesAgo;
    }

    // The POP worker's own write of the last check makes it wait again.
    PopSourceRecord r;
    ASSERT_TRUE(ReadPopSource(Db(), r, five));
    // One minute is inside the interval. This goes through the full writer, where the cases above
    // set the column directly.
    r.lastcheck = MinutesAgo(1);
    ASSERT_TRUE(WritePopSource(Db(), r, five));
    EXPECT_FALSE(Due(five));

    // A disabled account is never due.
    const int64_t off = NewAccount(domain, "off", 5, 0);
    // The last check lies about 69 days back, far beyond the interval, so the switch alone keeps
    // the account off the list.
    SetLastCheck(off, MinutesAgo(100000));
    EXPECT_FALSE(Due(off));
    // Switching it on leaves the last check alone, so the account is due at once.
    ASSERT_TRUE(WritPopSourceIsEnabled(Db(), off, true));
    EXPECT_TRUE(Due(off));
    ASSERT_TRUE(WritPopSourceIsEnabled(Db(), off, false));
    EXPECT_FALSE(Due(off));
}

TEST_F(PopSourcesData, UidlsArePrunedToWhatTheServerLists) {
    const int64_t domain = NewDomain();
    const int64_t a = NewAccount(domain, "uidl-a");
    const int64_t b = NewAccount(domain, "uidl-b");
    for (const char* uidl : {"u1", "u2", "u3", "u4"}) {
        PopUidlRecord r;
        r.source = a;
        r.uidl = uidl;
        ASSERT_TRUE(InsertSourceUIDL(r, Db()));
    }
    PopUidlRecord rb;
    rb.source = b;
    // The second account gets a UIDL the first one already has. It must be accepted, since UIDLs
    // are kept per account.
    rb.uidl = "u1";
    ASSERT_TRUE(InsertSourceUIDL(rb, Db()));

    PopUidlRecord found;
    ASSERT_TRUE(FindSourceUIDL(found, Db(), a, "u3"));
    EXPECT_EQ(found.source, a);
    EXPECT_EQ(found.uidl, "u3");
    // The test never sets a received time, yet the stored row has one.
    EXPECT_FALSE(found.received.IsUnset());
    EXPECT_FALSE(FindSourceUIDL(found, Db(), a, "u9"));
    EXPECT_FALSE(FindSourceUIDL(found, Db(), b, "u3"));

    // Of u1 to u4, just u2 and u4 are on the server's list and stay. The unknown u9 is not added.
    PruneSourceUIDLs(Db(), {"u2", "u4", "u9"}, a);
    EXPECT_EQ(Uidls(a), (std::vector<std::string>{"u2", "u4"}));
    EXPECT_EQ(Uidls(b), (std::vector<std::string>{"u1"})); // another account's are not touched
    // An empty list keeps nothing, so a caller must pass one only when the server really lists no
    // messages.
    PruneSourceUIDLs(Db(), {}, a);
    EXPECT_TRUE(Uidls(a).empty());

    // Deleting the account takes its UIDLs with it.
    ASSERT_TRUE(RemoveItem(Db(), "externalmailsources", b));
    EXPECT_TRUE(Uidls(b).empty());
}

TEST_F(PopSourcesData, RecipientsAreRememberedUntilTheyExpire) {
    const int64_t domain = NewDomain();
    PopRcptRecord r;
    r.domainid = domain;
    r.msgid = "<m1@example.test>";
    r.rcptid = "user@local.test";
    ASSERT_TRUE(InsertPopRcpt(r, Db()));
    EXPECT_TRUE(FindPopRcpt(r, Db()));
    PopRcptRecord other = r;
    // The message is the same and just the recipient differs, so the lookup must compare both.
    other.rcptid = "another@local.test";
    EXPECT_FALSE(FindPopRcpt(other, Db()));

    struct Case {
        // An age of 30 hours is kept under 48 but dropped under the default 24, which proves that
        // the setting is read.
        const char* hoursSetting; // empty: no row (24 hours)
        int ageHours;
        bool kept;
    } cases[] = {{"48", 30, true}, {"48", 50, false}, {"", 20, true}, {"", 30, false}};
    for (const auto& c : cases) {
        // Removes the row of the case before. The last case adds none, so no setting is left for
        // other tests.
        Exec("delete from settings where domainid=0 and section='Timeouts' and name='ExternalMailRcpts'");
        // An empty text starts with the terminating zero, so this is false and no row is written.
        if (*c.hoursSetting)
            Exec(std::string("insert into settings (domainid,section,name,val) values (0,'Timeouts',"
                             "'ExternalMailRcpts','") +
                 c.hoursSetting + "')");
        // The update below has no condition, so the table must hold just the one fresh row.
        Exec("delete from externalmailrcpts");
        ASSERT_TRUE(InsertPopRcpt(r, Db()));
        DbCall call(Db());
        call.St().Prepare("update externalmailrcpts set received=?");
        // The insert gives no way to choose an age, so the time is moved back afterwards: 30 hours
        // become 1800 minutes.
        call.St().Set(1, MinutesAgo(c.ageHours * 60));
        call.St().Execute();
        // The new time has to be committed before the expiry runs, or the expiry could still see
        // the fresh one.
        call.Commit();
        ExpirePopRcpts(Db());
        EXPECT_EQ(FindPopRcpt(r, Db()), c.kept) << c.hoursSetting << " " << c.ageHours;
    }
}

} // namespace
