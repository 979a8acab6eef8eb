// The lost-password links against the real server: a link names its account
// only while the link is good and the account switched on, spending it sets
// no password for an account switched off, and any change of the account's
// password ends it.
#include "database/directory/PasswordResets.h"
#include "database/directory/Users.h"
#include "database/fb/FbTimestamp.h"
#include "database/schema/tests/RecordsTestDb.h"

#include <functional>
#include <string>

namespace {

class PasswordResetsTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        UserRecord user;
        user.Mailbox = Unique("reset");
        user.Password = "Old-pw-1";
        ASSERT_TRUE(WriteUser(Db(), userId_, user, 0));
    }
    std::string Password() {
        UserRecord user;
        EXPECT_TRUE(ReadUser(Db(), user, userId_));
        return user.Password;
    }

    const fb::Timestamp now_ = fb::Timestamp::FromUnixTime(1773050400);
    const fb::Timestamp later_ = fb::Timestamp::FromUnixTime(1773050400 + 3600);
    int64_t userId_ = 0;
};

TEST_F(PasswordResetsTest, ALinkWorksOnlyWhileItsAccountIsSwitchedOn) {
    struct Case {
        const char* name;
        bool enabledAtWrite; // switched on when the link is stored
        bool enabledAtUse;   // when it is looked up and spent
        bool works;
    };
    for (const Case& c :
         {Case{"switched on throughout", true, true, true}, Case{"switched off after the mail", true, false, false},
          Case{"switched off before the mail", false, false, false}, Case{"switched on again", false, true, true}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteUserPassword(Db(), userId_, "Old-pw-1"));
        ASSERT_TRUE(WriteUserIsEnabled(Db(), userId_, c.enabledAtWrite ? 1 : 0));
        const std::string token = NewPasswordResetToken();
        ASSERT_TRUE(WritePasswordReset(Db(), userId_, token, now_, later_));
        ASSERT_TRUE(WriteUserIsEnabled(Db(), userId_, c.enabledAtUse ? 1 : 0));

        EXPECT_EQ(FindPasswordReset(Db(), token, now_), c.works ? userId_ : 0);
        int64_t changed = -1;
        EXPECT_EQ(SpendPasswordReset(Db(), token, now_, "New-pw-1", changed), c.works);
        EXPECT_EQ(changed, c.works ? userId_ : 0);
        EXPECT_EQ(Password(), c.works ? "New-pw-1" : "Old-pw-1");
        // A refused link is not spent: switched on again, it works.
        if (c.works) continue;
        ASSERT_TRUE(WriteUserIsEnabled(Db(), userId_, 1));
        EXPECT_EQ(FindPasswordReset(Db(), token, now_), userId_);
    }
}

// Whichever writer changes the password, every link outstanding for the
// account ends with it: looked up it names nobody, spent it sets nothing. A
// write that leaves the password as it was leaves the links good.
TEST_F(PasswordResetsTest, AChangedPasswordEndsEveryLinkOfTheAccount) {
    UserRecord helper;
    helper.Mailbox = Unique("helper");
    helper.Password = "Helper-pw-1";
    int64_t helperId = 0;
    ASSERT_TRUE(WriteUser(Db(), helperId, helper, 0));
    std::string other; // a second link of the account, outstanding with the first
    const auto rowWith = [&](const std::function<void(UserRecord&)>& edit) {
        UserRecord user;
        if (!ReadUser(Db(), user, userId_)) return false;
        edit(user);
        int64_t id = userId_;
        return WriteUser(Db(), id, user, 0);
    };
    struct Case {
        const char* name;
        std::function<bool()> change;
        const char* password; // afterwards
        bool ends;
    };
    const Case cases[] = {
        {"a new password", [&] { return WriteUserPassword(Db(), userId_, "Set-pw-1"); }, "Set-pw-1", true},
        {"a new password in the account's row", [&] { return rowWith([](UserRecord& u) { u.Password = "Row-pw-1"; }); },
         "Row-pw-1", true},
        {"the other link spent",
         [&] {
             int64_t changed = 0;
             return SpendPasswordReset(Db(), other, now_, "Link-pw-1", changed) && changed == userId_;
         },
         "Link-pw-1", true},
        {"the row saved with its password as it was",
         [&] { return rowWith([](UserRecord& u) { u.RealName = "Renamed"; }); }, "Old-pw-1", false},
        {"the same password written again", [&] { return WriteUserPassword(Db(), userId_, "Old-pw-1"); }, "Old-pw-1",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteUserPassword(Db(), userId_, "Old-pw-1"));
        const std::string token = NewPasswordResetToken();
        other = NewPasswordResetToken();
        ASSERT_TRUE(WritePasswordReset(Db(), userId_, token, now_, later_));
        // Each account keeps its newest link only: the second is written
        // for the helper and handed over.
        ASSERT_TRUE(WritePasswordReset(Db(), helperId, other, now_, later_));
        Exec("update passwordresets set userid=" + std::to_string(userId_) +
             " where userid=" + std::to_string(helperId));
        ASSERT_EQ(FindPasswordReset(Db(), other, now_), userId_);

        ASSERT_TRUE(c.change());
        EXPECT_EQ(Password(), c.password);
        EXPECT_EQ(FindPasswordReset(Db(), token, now_), c.ends ? 0 : userId_);
        int64_t changed = -1;
        EXPECT_EQ(SpendPasswordReset(Db(), token, now_, "Late-pw-1", changed), !c.ends);
        EXPECT_EQ(Password(), c.ends ? c.password : "Late-pw-1");
    }
}

} // namespace
