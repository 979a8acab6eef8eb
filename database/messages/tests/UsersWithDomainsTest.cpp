// The users the quarantine reports go through: every valid and enabled
// user once for each of its domains, read as the user pages read one user.
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/TrafficStatistics.h"
#include "database/schema/tests/RecordsTestDb.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Users and domains are written through the real write functions into a shared database, so domain
// names are made unique and other tests' rows may be present.
class UsersWithDomainsTest : public dbtest::SharedDatabaseTest {
protected:
    // User and the test read domain.id, which is not set by hand here, so WriteDomain has to store
    // the new id in d.
    DomainRecord Domain() {
        DomainRecord d;
        d.Name = Unique("members") + ".test";
        EXPECT_TRUE(WriteDomain(Db(), d, 0)) << Db().LastError();
        return d;
    }
    int64_t User(const std::string& mailbox, const DomainRecord& domain) {
        UserRecord u;
        u.Mailbox = mailbox;
        u.RealName = "Real " + mailbox;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, u, domain.id)) << Db().LastError();
        return id;
    }
};

TEST_F(UsersWithDomainsTest, EachMembershipOfAnEnabledValidUserInOrder) {
    const DomainRecord first = Domain(), second = Domain();
    const int64_t both = User("both", first);
    // User links a user to one domain only, so the second membership is inserted directly.
    Exec("insert into domainusers (domainid, userid) values (" + std::to_string(second.id) + "," +
         std::to_string(both) + ")");
    const int64_t disabled = User("disabled", first);
    ASSERT_TRUE(WriteUserIsEnabled(Db(), disabled, 0));
    const int64_t invalid = User("invalid", second);
    WriteUserIsValid(Db(), invalid, 0);
    const int64_t plain = User("plain", second);

    std::vector<UserRecord> users;
    ASSERT_TRUE(ReadEnabledUsersWithDomains(Db(), users));
    std::vector<UserRecord> ours;
    // The read returns users of the whole shared database. copy_if keeps their order, so the order
    // checks below still test the read itself.
    std::copy_if(users.begin(), users.end(), std::back_inserter(ours), [&](const UserRecord& u) {
        return u.id == both || u.id == disabled || u.id == invalid || u.id == plain;
    });
    // Two rows for "both" and one for "plain" make three; the disabled and the invalid user add
    // none. ASSERT stops the test here, before ours[2] could be read past the end.
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0].id, both);
    EXPECT_EQ(ours[0].domainid, first.id);
    EXPECT_EQ(ours[0].DomainName, first.Name);
    EXPECT_EQ(ours[1].id, both);
    EXPECT_EQ(ours[1].domainid, second.id);
    EXPECT_EQ(ours[1].DomainName, second.Name);
    EXPECT_EQ(ours[2].id, plain);
    EXPECT_EQ(ours[2].Mailbox, "plain");
    EXPECT_EQ(ours[2].RealName, "Real plain");

    // The one-user read fills the same fields.
    UserRecord one;
    ASSERT_TRUE(ReadUserWithDomain(one, Db(), plain));
    EXPECT_EQ(one.domainid, ours[2].domainid);
    EXPECT_EQ(one.DomainName, ours[2].DomainName);
    EXPECT_EQ(one.Mailbox, ours[2].Mailbox);
    EXPECT_EQ(one.RealName, ours[2].RealName);
}

} // namespace
