// Sessions and rights checks against the real database server.
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/files/FileMap.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/ExceptObj.h"
#include "services/SessionMap.h"
#include "services/XMLDataClass.h"

namespace {

// A concrete page on which the tests call the access checks directly; its handler does nothing
// because no request is dispatched to it.
class Page : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    int HandleRequest(PageDescriptor&) override { return 0; }
};

// Sets up two domains: admin_ and userA_ belong to a_, userB_ to b_, and admin_ administers a_
// alone. The tests compare what is allowed inside a_ with what is refused in b_.
class SessionRightsDb : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        SharedDatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        a_.Name = Unique("a") + ".test";
        b_.Name = Unique("b") + ".test";
        // Domains are written before users, because each user is stored under a domain id.
        ASSERT_TRUE(WriteDomain(Db(), a_, 0));
        ASSERT_TRUE(WriteDomain(Db(), b_, 0));
        admin_ = NewUser("boss", a_.id);
        WriteUserAdminDomains(Db(), admin_, {a_.id});
        userA_ = NewUser("ann", a_.id);
        userB_ = NewUser("bob", b_.id);
        sessions_.ClearForTest();
    }
    void TearDown() override { sessions_.ClearForTest(); }
    int64_t NewUser(const std::string& mailbox, int64_t domainId) {
        UserRecord u;
        u.Mailbox = mailbox;
        int64_t id = 0;
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value. The id starts at 0 and is passed to WriteUser, which supplies the new
        // one.
        EXPECT_TRUE(WriteUser(Db(), id, u, domainId));
        return id;
    }
    void InitRequest(int64_t caller) {
        SetField(http_.method, "GET");
        SetField(http_.queryString, "view=x");
        data_.Init(&response_, &log_, &body_, &http_, &Db());
        // Load finds the account by userId, so the id is set first. Rights then come from the
        // database, not from the test.
        data_.User().userId = caller;
        data_.User().Load(Db());
    }

    DomainRecord a_, b_;
    int64_t admin_ = 0, userA_ = 0, userB_ = 0;
    HttpRequest http_;
    HttpResponse response_;
    CSessionLog log_;
    CFilemap body_;
    CISAPIData data_;
    CSessionMap sessions_;
};

TEST_F(SessionRightsDb, LoadReadsRightsAndAddress) {
    UserSession s;
    s.userId = admin_;
    // Set beforehand so that the later check proves Load clears the flag.
    s.changed = true;
    s.Load(Db());
    EXPECT_FALSE(s.invalid);
    EXPECT_TRUE(s.isAdmin);
    EXPECT_FALSE(s.isGlobalAdmin);
    EXPECT_FALSE(s.changed);
    EXPECT_EQ(s.domainId, a_.id);
    EXPECT_EQ(s.email, "boss@" + a_.Name);
    UserSession missing;
    missing.userId = 999999;
    // An id without a record is reported through the invalid flag, not by an exception.
    missing.Load(Db());
    EXPECT_TRUE(missing.invalid);
}

TEST_F(SessionRightsDb, RefreshOfADisabledUserDropsHisBrowserSessions) {
    UserSession user;
    user.userId = userA_;
    user.Load(Db());
    BrowserSession browser;
    browser.userId = userA_;
    browser.email = user.email;
    CSessionMap& map = sessions_;
    map.Create("AAAAAAAAAAAAAAAA", user, browser);
    map.Create("BBBBBBBBBBBBBBBB", user, browser);
    map.MarkUserChanged(userA_);
    ASSERT_TRUE(WriteUserIsEnabled(Db(), userA_, 0));
    UserSession found;
    BrowserSession foundBrowser;
    // Disabling the account does not end its sessions by itself: the lookup still succeeds and
    // only hands back the changed mark. The refresh below is what acts on it.
    ASSERT_EQ(map.Lookup("AAAAAAAAAAAAAAAA", found, foundBrowser), 0);
    ASSERT_TRUE(found.changed);
    // The refresh rereads the account, marks the passed copy invalid and removes both browsers,
    // including B, which was never looked up.
    map.RefreshUser(found, Db());
    EXPECT_TRUE(found.invalid);
    EXPECT_EQ(map.Lookup("AAAAAAAAAAAAAAAA", found, foundBrowser), -1);
    EXPECT_EQ(map.Lookup("BBBBBBBBBBBBBBBB", found, foundBrowser), -1);
    EXPECT_EQ(map.UserCount(), 0u);
}

TEST_F(SessionRightsDb, RefreshAllUsersKeepsValidOnes) {
    CSessionMap& map = sessions_;
    for (int64_t id : {admin_, userB_}) {
        UserSession user;
        user.userId = id;
        user.Load(Db());
        BrowserSession browser;
        browser.userId = id;
        map.Create(std::string(16, id == admin_ ? 'C' : 'D'), user, browser);
    }
    // Disabled only after both users are logged on, so the sessions exist when the refresh runs.
    ASSERT_TRUE(WriteUserIsEnabled(Db(), userB_, 0));
    // No user was marked as changed beforehand; the full refresh drops the disabled one
    // regardless.
    map.RefreshAllUsers(Db());
    UserSession user;
    EXPECT_TRUE(map.FindUser(admin_, user));
    EXPECT_FALSE(map.FindUser(userB_, user));
    EXPECT_EQ(map.BrowserCount(), 1u);
}

TEST_F(SessionRightsDb, DomainAdministratorRights) {
    InitRequest(admin_);
    Page page(data_);
    EXPECT_TRUE(page.IsAdminOfDomain(a_.id));
    EXPECT_FALSE(page.IsAdminOfDomain(b_.id));
    // Domain id 0 is refused even to an administrator.
    EXPECT_FALSE(page.IsAdminOfDomain(0));
    EXPECT_NO_THROW(page.RequireDomainAccess(a_.id));
    EXPECT_THROW(page.RequireDomainAccess(b_.id), CExceptObj);
    EXPECT_NO_THROW(page.RequireAccessToUser(userA_));
    EXPECT_THROW(page.RequireAccessToUser(userB_), CExceptObj);
    EXPECT_NO_THROW(page.RequireUserAccess(userA_, a_.id));
    // A's domain id beside B's user does not widen access.
    EXPECT_THROW(page.RequireUserAccess(userB_, a_.id), CExceptObj);
    // The matching pair is refused as well, because admin_ has no rights in b_.
    EXPECT_THROW(page.RequireUserAccess(userB_, b_.id), CExceptObj);
}

TEST_F(SessionRightsDb, PlainUserRights) {
    InitRequest(userA_);
    Page page(data_);
    EXPECT_THROW(page.RequireAdmin(), CExceptObj);
    EXPECT_NO_THROW(page.RequireAccessToUser(userA_));
    EXPECT_NO_THROW(page.RequireUserAccess(userA_, a_.id));
    // The user's own id is not enough when it comes with a domain he does not belong to.
    EXPECT_THROW(page.RequireUserAccess(userA_, b_.id), CExceptObj);
    // Sharing a domain with the administrator gives a plain user no access to that account.
    EXPECT_THROW(page.RequireAccessToUser(admin_), CExceptObj);
}

} // namespace
