// What a password change tells the program's watchers against the real
// server: every writer that really changes a password tells them the
// account once; a write of the password the account has, or of no account,
// tells them nothing, and a watch that has gone hears nothing more.
#include "database/directory/PasswordChange.h"
#include "database/directory/PasswordResets.h"
#include "database/directory/Users.h"
#include "database/fb/FbTimestamp.h"
#include "database/schema/tests/RecordsTestDb.h"

#include <functional>
#include <string>
#include <vector>

namespace {

// Runs a table of password writes under a watch and compares the accounts it was told of with what
// is expected. SetUp creates one account, and each case starts by putting its password back to the
// same known value. The watch lives in an inner block around the write under test, so its lifetime
// decides which changes are heard. SaveRow goes through the full user record, as the other way to
// change a password.
class PasswordChangeTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // A skip or failure in the base SetUp does not stop this function, so it has to check
        // before it uses the database.
        if (IsSkipped() || HasFatalFailure()) return;
        UserRecord user;
        user.Mailbox = Unique("changed");
        user.Password = "Old-pw-1";
        ASSERT_TRUE(WriteUser(Db(), userId_, user, 0));
    }
    bool SaveRow(const std::function<void(UserRecord&)>& edit) {
        UserRecord user;
        if (!ReadUser(Db(), user, userId_)) return false;
        edit(user);
        // WriteUser can set the id it is given, so it gets a copy and the fixture's id stays put.
        int64_t id = userId_;
        return WriteUser(Db(), id, user, 0);
    }

    int64_t userId_ = 0;
};

TEST_F(PasswordChangeTest, WatchersAreToldOfEveryRealChangeOnly) {
    const fb::Timestamp now = fb::Timestamp::FromUnixTime(1773050400);
    struct Case {
        const char* what;
        std::function<bool()> write;
        bool told;
    };
    const Case cases[] = {
        {"a new password", [&] { return WriteUserPassword(Db(), userId_, "New-pw-1"); }, true},
        {"the same password again", [&] { return WriteUserPassword(Db(), userId_, "Old-pw-1"); }, false},
        {"a new password in the account's row", [&] { return SaveRow([](UserRecord& u) { u.Password = "Row-pw-1"; }); },
         true},
        {"the row saved with its password as it was", [&] { return SaveRow([](UserRecord& u) { u.RealName = "R"; }); },
         false},
        {"a reset link spent",
         [&] {
             const std::string token = NewPasswordResetToken();
             int64_t changed = 0;
             // The link is good for 60 seconds from a fixed time, so the result does not depend on
             // the clock.
             return WritePasswordReset(Db(), userId_, token, now, fb::Timestamp::FromUnixTime(1773050400 + 60)) &&
                    SpendPasswordReset(Db(), token, now, "Link-pw-1", changed);
         },
         true},
        {"no such account", [&] { return !WriteUserPassword(Db(), userId_ + 1000000, "New-pw-1"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This write comes before the watch exists, so a real change here is not counted. It also
        // makes "the same password again" true for its case.
        ASSERT_TRUE(WriteUserPassword(Db(), userId_, "Old-pw-1"));
        std::vector<int64_t> told;
        {
            CPasswordChangeWatch watch([&](int64_t account) { told.push_back(account); });
            // The case without an account negates its write, so a refusal counts as success here.
            ASSERT_TRUE(c.write());
        }
        // The whole list is compared, so telling the account twice would fail too.
        EXPECT_EQ(told, c.told ? std::vector<int64_t>{userId_} : std::vector<int64_t>{});
        // This really changes the password after the watch is destroyed, so a callback still
        // registered would make the list grow.
        ASSERT_TRUE(WriteUserPassword(Db(), userId_, "Gone-pw-1"));
        EXPECT_EQ(told.size(), c.told ? 1u : 0u) << "the watch has gone";
    }
}

} // namespace
