/*
 * Checks how passwords are turned into their stored form and back: key bytes are added to the
 * password bytes and the sums written as base64. Most of the tests build a scrambler with a key of
 * their own; the last goes through the free functions, which take the key from the configuration
 * file. That file is found through an environment variable, so ScopedConfig points it at a
 * temporary directory for the length of the test.
 */
#include "foundation/text/PasswordScrambler.h"

#include "platform/ConfigFile.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>

using namespace qm;

namespace {

class ScopedConfig {
public:
    explicit ScopedConfig(const std::string& path) {
        // The old value is copied at once, since setenv may invalidate the pointer from getenv.
        if (const char* old = std::getenv("QUILLMERE_CONFIG")) old_ = old;
        setenv("QUILLMERE_CONFIG", path.c_str(), 1);
    }
    ~ScopedConfig() {
        if (old_)
            setenv("QUILLMERE_CONFIG", old_->c_str(), 1);
        else
            unsetenv("QUILLMERE_CONFIG");
    }

private:
    // Empty when the variable was not set, which differs from being set to an empty text.
    std::optional<std::string> old_;
};

} // namespace

TEST(PasswordScramblerTest, StoredFormIsBase64OfKeyRaisedBytes) {
    struct Case {
        const char* key;
        const char* password;
        const char* stored;
    } cases[] = {
        {"abc", "A", "og=="},
        {"abc", "Secret1", "tMfG08fXkg=="},
        {"K3y", "hello world", "s5jlt6KZwqLrt5c="}, // the key starts over after its last byte
        {"abc", "", ""},
    };
    // First row: 'A' is 65 and 'a' is 97, the sum 162 is the byte 0xA2, and base64 of that is
    // "og==".
    for (const auto& c : cases) {
        PasswordScrambler s(c.key);
        std::string stored;
        ASSERT_TRUE(s.Encode(stored, c.password));
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(s.Decode(c.stored), c.password);
    }
}

TEST(PasswordScramblerTest, RandomPasswordsRoundTrip) {
    PasswordScrambler s{std::string(kDefaultPasswordKey)};
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        size_t n = rng() % (kMaxPasswordLength + 1);
        bool printable = round % 2 == 0;
        std::string password;
        for (size_t i = 0; i < n; ++i) password += printable ? char(' ' + rng() % 95) : char(1 + rng() % 255);
        std::string stored;
        ASSERT_TRUE(s.Encode(stored, password));
        // Only printable rounds have a known size, such as 12 characters for 7 bytes; the others
        // may take the '!' form.
        if (printable) {
            EXPECT_EQ(stored.size(), 4 * ((n + 2) / 3));
        }
        EXPECT_LE(stored.size(), 255u);
        EXPECT_EQ(s.Decode(stored), password) << "round " << round;
    }
}

TEST(PasswordScramblerTest, ZeroScrambledByteUsesTheWholeForm) {
    // 'a' is 97: a byte of 159 scrambles to 0, which the plain form would lose.
    PasswordScrambler s("a");
    std::string password = std::string("x") + char(159) + "yz";
    std::string stored;
    ASSERT_TRUE(s.Encode(stored, password));
    ASSERT_FALSE(stored.empty());
    // '!' is outside the base64 alphabet, so it cannot be the start of a plain form.
    EXPECT_EQ(stored[0], '!');
    EXPECT_EQ(s.Decode(stored), password);
}

TEST(PasswordScramblerTest, LimitsAndBadInput) {
    PasswordScrambler s("abc");
    std::string stored = "previous";
    EXPECT_TRUE(s.Encode(stored, std::string(kMaxPasswordLength, 'p')));
    EXPECT_EQ(stored.size(), 252u);
    EXPECT_FALSE(s.Encode(stored, std::string(kMaxPasswordLength + 1, 'p')));
    EXPECT_EQ(stored, "");
    // The explicit length keeps the zero byte inside the text.
    EXPECT_FALSE(s.Encode(stored, std::string("ab\0cd", 5)));
    EXPECT_EQ(stored, "");

    EXPECT_EQ(s.Decode(""), "");
    // Decoding ends at the first character outside the alphabet.
    EXPECT_EQ(s.Decode("tMfG08fXkg==garbage"), "Secret1");
    EXPECT_EQ(s.Decode("tMfG\n08fX"), "Sec");
    // Only the first 255 characters of a stored form are read.
    std::string longForm = s.Scramble(std::string(200, 'q'));
    EXPECT_EQ(s.Decode(longForm), std::string(191, 'q'));
}

TEST(PasswordScramblerTest, KeyComesFromTheConfigurationFile) {
    qmtest::TempDir dir("qmscramble");
    // Declared after dir, so the variable is restored before dir is destroyed.
    ScopedConfig config(dir.Str() + "/quillmere.conf");
    EXPECT_EQ(PasswordKey(), kDefaultPasswordKey);
    std::string withDefault;
    ASSERT_TRUE(EncodePassword(withDefault, "Secret1"));

    // The new key must take effect at the next call, without a restart.
    ASSERT_TRUE(ConfigFile().SetString(kPasswordKeySetting, "abc"));
    EXPECT_EQ(PasswordKey(), "abc");
    std::string stored;
    ASSERT_TRUE(EncodePassword(stored, "Secret1"));
    EXPECT_EQ(stored, "tMfG08fXkg==");
    EXPECT_NE(stored, withDefault);
    std::string back;
    DecodePassword(back, stored);
    EXPECT_EQ(back, "Secret1");
    EXPECT_EQ(ScramblePassword("A"), "og==");

    // An empty setting counts as no setting.
    ASSERT_TRUE(ConfigFile().SetString(kPasswordKeySetting, ""));
    EXPECT_EQ(PasswordKey(), kDefaultPasswordKey);
}
