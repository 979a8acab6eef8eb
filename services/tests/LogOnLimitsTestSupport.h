#pragma once
// The base of the log-on limits tests on the real database, for every path
// that checks a password: a program whose sessions run on the test's clock,
// a domain of the test's own, its users made through the data functions, and
// no verification source remembered from another test.
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "screening/verify/AuthServerCache.h"
#include "testsupport/TestProgram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace logontest {

class LogOnLimitsTest : public dbtest::SharedDatabaseTest {
protected:
    // The domain's name starts with the prefix.
    explicit LogOnLimitsTest(const char* domainPrefix) : domainPrefix_(domainPrefix) {}

    void SetUp() override {
        CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", "");
        CLanguageStrings::Instance().ResetForTest();
        program_.Sessions().ClearForTest();
        program_.Sessions().SetClock([this] { return now_; });
        GetAuthServerCache().Clear();
        SharedDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        domain_.Name = Unique(domainPrefix_) + ".test";
        ASSERT_TRUE(WriteDomain(Db(), domain_, 0));
        at_ = "@" + domain_.Name;
    }
    void TearDown() override {
        program_.Sessions().ClearForTest();
        GetAuthServerCache().Clear();
    }
    int64_t NewUser(const std::string& mailbox, const std::string& password) {
        UserRecord user;
        user.Mailbox = mailbox;
        user.Password = password;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(Db(), id, user, domain_.id));
        return id;
    }

    qmtest::TestProgram program_;
    int64_t now_ = int64_t(1) << 40;
    DomainRecord domain_;
    std::string at_;

private:
    const char* domainPrefix_;
};

} // namespace logontest
