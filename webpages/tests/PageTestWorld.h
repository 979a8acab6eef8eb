#pragma once
// Small pieces of a page test's world on the real database: the project's
// own language texts for the test's life, and a user made as the pages
// make one.
#include "database/connection/Records.h"
#include "database/directory/Administrators.h"
#include "database/directory/Users.h"
#include "testsupport/ProjectTexts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pagetest {

// Languages.ini of the source tree while it lives.
class ProjectLanguageTexts {
public:
    ProjectLanguageTexts() {
        qmtest::UseProjectLanguageTexts();
    }
    ~ProjectLanguageTexts() {
        qmtest::ForgetProjectLanguageTexts();
    }
    ProjectLanguageTexts(const ProjectLanguageTexts&) = delete;
    ProjectLanguageTexts& operator=(const ProjectLanguageTexts&) = delete;
};

// A user of the domain (none: 0), administrator of the domains given; his id.
inline int64_t AddUser(CSmtpDB& db, const std::string& mailbox, int64_t domainId,
                       const std::vector<int64_t>& adminOf = {}) {
    UserRecord user;
    user.Mailbox = mailbox;
    user.Password = "Pw-" + mailbox + "-42";
    int64_t id = 0;
    EXPECT_TRUE(WriteUser(db, id, user, domainId));
    if (!adminOf.empty()) WriteUserAdminDomains(db, id, adminOf);
    return id;
}

} // namespace pagetest
