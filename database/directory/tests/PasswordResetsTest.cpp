// The lost-password links against the real server: a link names its account
// only while the link is good and the account switched on, and spending it
// sets no password for an account switched off.
#include "database/directory/PasswordResets.h"
#include "database/directory/Users.h"
#include "database/fb/FbTimestamp.h"
#include "database/schema/tests/RecordsTestDb.h"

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

} // namespace
