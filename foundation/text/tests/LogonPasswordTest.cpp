/*
 * Draws 200 logon passwords and checks the length and alphabet of each, while two sets carried
 * across the rounds catch a repeated password or a letter that never turns up.
 */
#include "foundation/text/LogonPassword.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(LogonPasswordTest, LongLettersAndDigitsAndNeverTheSameTwice) {
    std::set<std::string> seen;
    std::set<char> used;
    for (int i = 0; i < 200; ++i) {
        // The old content must be replaced, not added to, or the length check fails.
        std::string password = "left over";
        ASSERT_TRUE(qm::NewLogonPassword(password));
        ASSERT_EQ(password.size(), qm::kLogonPasswordLength);
        EXPECT_GE(password.size(), 16u);
        for (char c : password) {
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << password;
            used.insert(c);
        }
        EXPECT_TRUE(seen.insert(password).second) << password;
    }
    // 4000 draws from 62 letters: every letter turns up.
    EXPECT_EQ(used.size(), 62u);
}

} // namespace
