// Greylist triplets against the real server.
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/GreyList.h"

namespace {

class GreyListData : public dbtest::SharedDatabaseTest {
protected:
    int64_t Insert(const std::string& ip, const std::string& sender, const std::string& recipient, int32_t first) {
        GreyListRecord r;
        r.ip = ip;
        r.sender = sender;
        r.recipient = recipient;
        r.first = first;
        EXPECT_TRUE(InsertGreyList(r, Db()));
        return Int("select max(id) from greylist");
    }
    void SetPassInterval(const std::string& value) {
        Exec("delete from settings where domainid=0 and section='GreyListing' and name='PassInterval'");
        if (!value.empty())
            Exec("insert into settings (domainid,section,name,val) values (0,'GreyListing','PassInterval','" + value +
                 "')");
    }
};

TEST_F(GreyListData, LookupsMatchTheTripletLiterallyWithoutRegardToCase) {
    const int64_t plain = Insert("192.0.2.1", "Alice@Example.COM", "Bob@Local.test", 100);
    const int64_t percent = Insert("192.0.2.1", "a%b@example.com", "bob@local.test", 200);
    const int64_t slash = Insert("192.0.2.1", "x\\y@example.com", "bob@local.test", 300);
    EXPECT_EQ(Int("select count(*) from greylist where sender='alice@example.com' and recipient='bob@local.test'"), 1);

    struct Case {
        const char* ip; // nullptr: by sender and recipient only
        const char* sender;
        const char* recipient;
        int64_t found; // 0: no row
    } cases[] = {
        {"192.0.2.1", "alice@example.com", "bob@local.test", plain},
        {"192.0.2.1", "ALICE@example.com", "BOB@LOCAL.TEST", plain},
        {nullptr, "Alice@Example.com", "bob@local.test", plain},
        {"192.0.2.2", "alice@example.com", "bob@local.test", 0}, // another client
        {"192.0.2.1", "%@example.com", "bob@local.test", 0},     // '%' is no wildcard
        {nullptr, "%", "%", 0},
        {"%", "alice@example.com", "bob@local.test", 0},
        {"192.0.2.1", "_lice@example.com", "bob@local.test", 0}, // nor '_'
        {"192.0.2.1", "alice@example.com", "bob@local.tes_", 0},
        {"192.0.2.1", "a%b@example.com", "bob@local.test", percent}, // matches itself only
        {nullptr, "a%b@example.com", "bob@local.test", percent},
        {"192.0.2.1", "x\\y@example.com", "bob@local.test", slash},
        {"192.0.2.1", "x\\\\y@example.com", "bob@local.test", 0},
        {"192.0.2.1", "alice@example.com", "carol@local.test", 0},
    };
    for (const auto& c : cases) {
        std::string sender = c.sender;
        std::string recipient = c.recipient;
        GreyListRecord r;
        const bool found =
            c.ip ? FindGreyList(recipient, Db(), c.ip, sender, r) : FindGreyListBySender(recipient, Db(), sender, r);
        EXPECT_EQ(found, c.found != 0) << c.sender << " " << c.recipient;
        if (found) {
            EXPECT_EQ(r.id, c.found) << c.sender;
        }
    }

    // The look-ups lower-case the caller's texts.
    std::string sender = "Alice@Example.COM";
    std::string recipient = "Bob@Local.TEST";
    GreyListRecord r;
    ASSERT_TRUE(FindGreyList(recipient, Db(), "192.0.2.1", sender, r));
    EXPECT_EQ(sender, "alice@example.com");
    EXPECT_EQ(recipient, "bob@local.test");
    EXPECT_EQ(r.first, 100);

    r.first = 150;
    EXPECT_TRUE(UpdateGreyListTime(r, Db()));
    EXPECT_EQ(Int("select first from greylist where id=?", plain), 150);
}

TEST_F(GreyListData, ExpiryCountsPassIntervalInDays) {
    struct Case {
        const char* passInterval; // empty: no row (10 days)
        int32_t oldestKeptAgo;    // minutes
    } cases[] = {{"7", 7 * 1440}, {"", 10 * 1440}, {"x", 0}};
    for (const auto& c : cases) {
        Exec("delete from greylist");
        SetPassInterval(c.passInterval);
        const int32_t now = GreyListMinutesNow();
        const int64_t kept = Insert("192.0.2.5", "k@example.com", "r@local.test", now - c.oldestKeptAgo + 2);
        const int64_t gone = Insert("192.0.2.5", "g@example.com", "r@local.test", now - c.oldestKeptAgo - 2);
        ExpireGreyList(Db());
        EXPECT_EQ(Int("select count(*) from greylist where id=?", kept), 1) << c.passInterval;
        EXPECT_EQ(Int("select count(*) from greylist where id=?", gone), 0) << c.passInterval;
    }
}

} // namespace
