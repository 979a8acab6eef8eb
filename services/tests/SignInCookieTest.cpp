// The sign-in cookie: what it vouches for, and what it never does.
#include "services/SignInCookie.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Makes real cookies with fixed keys and checks that each is accepted only for the account,
// password, key and time it was made with. Value cuts the cookie's value out of the header text,
// and tables of cases then change one thing at a time, either in the value or in what Vouches is
// asked. Passwords are handed over as plain strings, so no database is needed.
constexpr int64_t kNow = int64_t(1) << 40; // milliseconds
// The lifetime is given in seconds while the clock counts milliseconds.
constexpr int64_t kLifetimeMs = CSignInCookie::kLifetimeSeconds * 1000;
const std::string kPassword = "Its-pw-1"; // the account's, as stored

// The value the browser sends back.
std::string Value(const std::string& setCookie) {
    // For "n=abc; Path=/" the equals sign is at 1 and the semicolon at 5, so 5 - 1 - 1 = 3
    // characters are kept: "abc".
    const size_t equals = setCookie.find('=');
    return setCookie.substr(equals + 1, setCookie.find(';') - equals - 1);
}

TEST(SignInCookie, VouchesOnlyForItsAccountUntilItExpires) {
    const CSignInCookie cookie(std::string(64, 'a'));
    const std::string made = Value(cookie.SetCookieFor(7, kPassword, kNow, false));
    std::string altered = made;
    // Picks a character that differs whatever the last one was, so the altered value can never
    // equal the real one.
    altered.back() = altered.back() == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string value;
        int64_t account;
        int64_t nowMs;
        bool vouches;
    };
    // The forged rows keep the real signature and swap the id or the expiry in front of it, so
    // they are refused only if the signature covers both. Replacing one character turns account 7
    // into 8 because the id has a single digit. The end of the lifetime is exclusive: one second
    // earlier is accepted, the exact end is not.
    const Case cases[] = {
        {"its account", made, 7, kNow, true},
        {"a moment before it expires", made, 7, kNow + kLifetimeMs - 1000, true},
        {"expired", made, 7, kNow + kLifetimeMs, false},
        {"another account", made, 8, kNow, false},
        {"no account", made, 0, kNow, false},
        {"the signature altered", altered, 7, kNow, false},
        {"another account's id under the signature", "8" + made.substr(1), 8, kNow, false},
        {"signed by another key", Value(CSignInCookie(std::string(64, 'b')).SetCookieFor(7, kPassword, kNow, false)), 7,
         kNow, false},
        {"a later expiry under the signature",
         made.substr(0, made.find('.') + 1) + "99999999999" + made.substr(made.rfind('.')), 7, kNow, false},
        {"empty", "", 7, kNow, false},
        {"no signature", made.substr(0, made.rfind('.')), 7, kNow, false},
        {"not numbers", "x.y." + made.substr(made.rfind('.') + 1), 7, kNow, false},
    };
    for (const Case& c : cases) EXPECT_EQ(cookie.Vouches(c.value, c.account, kPassword, c.nowMs), c.vouches) << c.what;
}

// Tied to the account's password: it vouches under that password only, and
// a cookie tied to none is not taken for one tied to a password.
TEST(SignInCookie, ATiedCookieVouchesOnlyUnderThePasswordItWasMadeUnder) {
    const CSignInCookie cookie(std::string(64, 'a'));
    const std::string made = Value(cookie.SetCookieFor(7, "Old-pw-1", kNow, false));
    // Same key, account and time as `made`, so only the tie to a password sets the two apart.
    const std::string untied = Value(cookie.SetCookieFor(7, kNow, false));
    struct Case {
        const char* what;
        std::string value;
        std::string password;
        bool vouches;
    };
    const Case cases[] = {
        {"the same password", made, "Old-pw-1", true},
        {"a new password", made, "New-pw-1", false},
        {"the password in other case", made, "old-pw-1", false},
        {"no password", made, "", false},
        {"a cookie tied to no password", untied, "Old-pw-1", false},
        {"a cookie tied to no password, no password", untied, "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(cookie.Vouches(c.value, 7, c.password, kNow), c.vouches) << c.what;
    EXPECT_FALSE(cookie.Vouches(made, 7, kNow)) << "a tied cookie is not taken for an untied one";
    EXPECT_EQ(made.size(), untied.size()) << "the same form";
}

TEST(SignInCookie, WithoutAKeyNothingIsSignedOrVouchedFor) {
    // Braces are needed: with parentheses this line would declare a function instead of an object.
    const CSignInCookie none{std::string()};
    EXPECT_EQ(none.SetCookieFor(7, kPassword, kNow, true), "");
    // Made with a working key, so the refusal below comes from the checking object and not from a
    // bad cookie.
    const std::string made = Value(CSignInCookie(std::string(64, 'a')).SetCookieFor(7, kPassword, kNow, false));
    EXPECT_FALSE(none.Vouches(made, 7, kPassword, kNow));
}

} // namespace
