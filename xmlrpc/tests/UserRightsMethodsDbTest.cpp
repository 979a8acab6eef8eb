// The domain's user rights over XML-RPC against the real database server:
// EditUser as the user himself and as his domain's administrator, with the
// right taken away and granted, checking the answer and the stored row.
#include "database/connection/SettingsMap.h"
#include "xmlrpc/tests/RpcDbFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using rpctest::FaultCode;
using rpctest::FaultString;
using rpctest::kDomainAdmin;
using rpctest::kPlain;

class UserRightsMethodsDb : public rpctest::RpcDatabaseTest {
protected:
    void SetUp() override {
        RpcDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        MakeCallers();
        plain_ = "plain@" + home_.Name;
        std::string mailbox = "plain";
        plainId_ = GetUserIdByMailbox(Db(), mailbox, home_.id, true);
        ASSERT_NE(plainId_, 0);
    }

    void SetRight(const char* right, const char* value) {
        CSettingsMap rights(&Db(), home_.id);
        rights.Load("UserRights", home_.id, false);
        rights.SetString(right, value);
        ASSERT_TRUE(rights.Save(false));
    }
    UserRecord Plain() {
        UserRecord user;
        EXPECT_TRUE(ReadUser(Db(), user, plainId_));
        return user;
    }

    std::string plain_;
    int64_t plainId_ = 0;
};

TEST_F(UserRightsMethodsDb, EditUserKeepsThePasswordRightForTheUserAlone) {
    const std::string refusal = std::string("EditUser failed: ") + CLanguageStrings::Instance().GetString("en", 2502);
    struct Case {
        const char* right; // the domain's AllowPasswordModification
        const char* session;
        const char* caller;
        int fault; // -1: success
    };
    const Case cases[] = {
        {"NO", kPlain, "the user himself", 2},
        {"NO", kDomainAdmin, "his domain's administrator", -1},
        {"YES", kPlain, "the user himself", -1},
        {"YES", kDomainAdmin, "his domain's administrator", -1},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.caller) + ", right " + c.right);
        SetRight("AllowPasswordModification", c.right);
        // A new password set by another ends the user's own sessions.
        Login(kPlain, plainId_);
        const std::string before = Plain().Password;
        const std::string password = "Pw-rpc-" + std::to_string(++round);
        const std::string answer =
            Run("EditUser", {plain_, "password", password, "name", "Named " + password}, c.session);
        EXPECT_EQ(FaultCode(answer), c.fault) << answer;
        const UserRecord after = Plain();
        if (c.fault == -1) {
            EXPECT_EQ(after.Password, password);
            EXPECT_EQ(after.RealName, "Named " + password);
            continue;
        }
        EXPECT_EQ(FaultString(answer), refusal);
        // Nothing of the refused call is stored, its other changes neither.
        EXPECT_EQ(after.Password, before);
        EXPECT_NE(after.RealName, "Named " + password);
    }
    // Without the right the user still edits what it does not cover.
    SetRight("AllowPasswordModification", "NO");
    Login(kPlain, plainId_);
    const std::string answer = Run("EditUser", {plain_, "name", "Plain Named"}, kPlain);
    EXPECT_EQ(FaultCode(answer), -1) << answer;
    EXPECT_EQ(Plain().RealName, "Plain Named");
}

} // namespace
