// BATV tags against sha1sum, and the key set in the test database with a
// clock the tests move.
#include "database/connection/GlobalSettings.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Selectors.h"
#include "foundation/config/EngineServices.h"
#include "screening/verify/BatvTag.h"
#include "screening/verify/tests/VerifyFixture.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

constexpr int64_t kDay = 86400;
// A day whose number modulo 1000 is 995, at noon.
constexpr int64_t kDay995 = 20995;

// What sha1sum makes of the tag text: the first six hexadecimal digits.
std::string Sha1sumTag(int ddd, const std::string& address, const std::string& key) {
    char command[512];
    std::snprintf(command, sizeof command, "printf '%%s' '1%03d%s%s' | sha1sum", ddd, address.c_str(), key.c_str());
    return qmtest::ShellOutput(command).substr(0, 6);
}

std::string Upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

class BatvTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        if (IsSkipped()) return;
        oldRoot_ = InstallRoot();
        SetInstallRoot(root_.Str());
        // Tests share one database, and LoadKeys would pick up the keys an earlier test left for
        // domain 0.
        Exec("delete from selectors where domainid=0");
        // The clock reads now_ at each call, so SetDay takes effect at once, without telling
        // batv_.
        batv_.SetClockForTesting([this] { return now_; });
    }
    void TearDown() override { SetInstallRoot(oldRoot_); }

    // Noon keeps the time half a day away from both day borders; kDay995 gives 20995 * 86400 +
    // 43200 = 1814011200.
    void SetDay(int64_t day) { now_ = day * kDay + 12 * 3600; }
    // The name is the key's date as year/month/day, which BatvKeyDay turns into a day number; the
    // secret goes into the tag text as it stands.
    void AddKey(const std::string& name, const std::string& secret) {
        DkimSelectorRecord key;
        key.Name = name;
        key.PrivateKey = secret;
        key.PublicKey = "public";
        ASSERT_TRUE(WriteSelector(Db(), key)) << Db().LastError();
    }
    std::vector<DkimSelectorRecord> StoredKeys() {
        std::vector<DkimSelectorRecord> keys;
        GetSelectorsForDomin(Db(), keys, 0, false);
        return keys;
    }
    // Signs in place in a buffer of exactly size bytes, so a test can choose the room; an address
    // that is not signed comes back as it was.
    std::string Sign(const std::string& address, size_t size = 200) {
        std::vector<char> buffer(size);
        std::snprintf(buffer.data(), size, "%s", address.c_str());
        batv_.SignAddress(buffer.data(), size);
        return buffer.data();
    }
    // Writes the buffer back into address whatever the result, so a caller sees whether the tag
    // was taken off.
    int Validate(std::string& address) {
        char buffer[300];
        std::snprintf(buffer, sizeof buffer, "%s", address.c_str());
        const int result = batv_.Validate(buffer, nullptr);
        address = buffer;
        return result;
    }

    qmtest::TempDir root_{"qmbatv"};
    std::string oldRoot_;
    int64_t now_ = 0;
    CBATV batv_;
    qmtest::ScopedGlobalSetting rotate_{"BATV", "AutoRotate", "NO"};
    qmtest::ScopedGlobalSetting enable_{"BATV", "Enable", "YES"};
};

TEST_F(BatvTest, TagsAreTheFirstSixDigitsOfSha1) {
    SetDay(kDay995);
    AddKey("2027/06/01", "key-one");
    batv_.LoadKeys(Db());
    const std::string tagged = Sign("alice@example.test");
    // The tag carries the last day it holds, seven days on: 995 + 7 = 1002, of which three digits
    // remain, 002. The 1 before it is also the first character of the hashed text.
    const std::string expected = "prvs=1002" + Sha1sumTag(2, "alice@example.test", "key-one") + "=alice@example.test";
    EXPECT_EQ(tagged, expected);
    SetDay(kDay995 + 1);
    EXPECT_EQ(Sign("bob@example.test").substr(0, 16), "prvs=1003" + Sha1sumTag(3, "bob@example.test", "key-one") + "=");
}

TEST_F(BatvTest, ValidationTable) {
    AddKey("2027/06/01", "key-one");
    SetDay(kDay995);
    batv_.LoadKeys(Db());
    const std::string plain = "alice@example.test";
    const std::string good = Sign(plain);
    std::string forged = good;
    // Index 9 is the first digit of the hash, after prvs= and 1002; the swap gives a different
    // digit whatever was there.
    forged[9] = forged[9] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        int64_t day;
        std::string address;
        bool enable;
        int result;
        std::string after;
    };
    // good holds until day 1002, written 002. Day 997 is larger as a number yet the tag is still
    // valid, so the comparison has to allow for the wrap; day 1002 is the last good one and 1003
    // is too late. A valid or expired tag is taken off, a forged one stays in the address.
    const Case cases[] = {
        {"valid the same day", kDay995, good, true, 1, plain},
        {"upper-case digits", kDay995, "PRVS=1002" + Upper(good.substr(9, 6)) + "=" + plain, true, 1, plain},
        {"forged digits", kDay995, forged, true, 2, forged},
        {"across the wrap, day 997", kDay995 + 2, good, true, 1, plain},
        {"last valid day", kDay995 + 7, good, true, 1, plain},
        {"expired on day 3", kDay995 + 8, good, true, 3, plain},
        {"untagged, BATV on", kDay995, plain, true, 2, plain},
        {"untagged, BATV off", kDay995, plain, false, 0, plain},
        {"postmaster", kDay995, "PostMaster@example.test", true, 0, "PostMaster@example.test"},
        {"abuse", kDay995, "ABUSE@example.test", true, 0, "ABUSE@example.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qmtest::ScopedGlobalSetting enable("BATV", "Enable", c.enable ? "YES" : "NO");
        SetDay(c.day);
        std::string address = c.address;
        EXPECT_EQ(Validate(address), c.result);
        EXPECT_EQ(address, c.after);
    }
}

TEST_F(BatvTest, AnOlderKeyStillValidatesAndTheDetailNamesTheDigest) {
    AddKey("2027/06/01", "old-key");
    AddKey("2027/06/05", "new-key");
    SetDay(kDay995);
    batv_.LoadKeys(Db());
    ASSERT_EQ(batv_.Keys().size(), 2u);
    const std::string digest = Sha1sumTag(2, "carol@example.test", "old-key");
    char buffer[100];
    std::snprintf(buffer, sizeof buffer, "prvs=1002%s=carol@example.test", digest.c_str());
    std::string detail;
    EXPECT_EQ(batv_.Validate(buffer, &detail), 1);
    EXPECT_STREQ(buffer, "carol@example.test");
    EXPECT_EQ(detail, "key=1 date=2 sha-1 hmac=" + digest);
    EXPECT_EQ(Sign("carol@example.test").substr(9, 6), Sha1sumTag(2, "carol@example.test", "new-key"))
        << "new tags use the newest key";
}

TEST_F(BatvTest, SigningNeedsRoomForTheTag) {
    AddKey("2027/06/01", "key-one");
    SetDay(kDay995);
    batv_.LoadKeys(Db());
    const std::string address = "abcdefghijklmnopqr@example.org"; // 30 characters
    ASSERT_EQ(address.size(), 30u);
    // The tag adds 16 characters, 30 to 46, yet 50 bytes are asked for: the address's length plus
    // 20. With 49 the address is left alone rather than cut.
    EXPECT_EQ(Sign(address, 49), address);
    EXPECT_EQ(Sign(address, 50).size(), 46u);
    qmtest::ScopedGlobalSetting off("BATV", "Enable", "NO");
    EXPECT_EQ(Sign(address), address);
}

TEST_F(BatvTest, KeyFoldersAreImportedOnceAndRemoved) {
    for (const char* folder : {"Pem/_batv", "Pem/_rotate"}) {
        root_.WriteFile(std::string(folder) + "/rsa.private", std::string("private of ") + folder);
        root_.WriteFile(std::string(folder) + "/rsa.public", "public");
    }
    now_ = int64_t(std::time(nullptr)); // the keys are named by their files' dates
    batv_.LoadKeys(Db());
    EXPECT_EQ(StoredKeys().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "Pem/_batv"));
    EXPECT_FALSE(std::filesystem::exists(root_.Path() / "Pem/_rotate"));
    // With the folders gone and two keys stored, a second load neither imports nor makes a key.
    batv_.LoadKeys(Db());
    EXPECT_EQ(StoredKeys().size(), 2u);
}

TEST_F(BatvTest, WithoutKeysOrFoldersAKeyIsMadeAndNamedByTheUtcDate) {
    SetDay(kDay995);
    batv_.LoadKeys(Db());
    const std::vector<DkimSelectorRecord> keys = StoredKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(BatvKeyDay(keys[0].Name), kDay995);
    EXPECT_NE(keys[0].PrivateKey.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(batv_.Keys().size(), 1u);
}

// Rotation every 30 days: the key of day 0 is superseded on day 31; its
// last tags (made that day) hold until day 38, so it goes on day 39.
TEST_F(BatvTest, RotationKeepsASupersededKeyUntilItsTagsExpired) {
    qmtest::ScopedGlobalSetting rotate("BATV", "AutoRotate", "YES");
    qmtest::ScopedGlobalSetting days("BATV", "AutoRotateDays", "30");
    qmtest::ScopedGlobalSetting save("BATV", "SaveOldKeyDays", "0");
    const int64_t start = kDay995;
    SetDay(start);
    batv_.LoadKeys(Db());
    ASSERT_EQ(StoredKeys().size(), 1u);
    struct Step {
        int64_t day;
        size_t stored;
    };
    // The steps build on each other's keys. The key made on day 31 repeats the first one's course:
    // still alone on day 61, superseded on 62, its last tags good until 62 + 7 = 69, gone on 70.
    for (const Step s :
         {Step{30, 1}, Step{31, 2}, Step{38, 2}, Step{39, 1}, Step{61, 1}, Step{62, 2}, Step{69, 2}, Step{70, 1}}) {
        SCOPED_TRACE(s.day);
        SetDay(start + s.day);
        batv_.RotateKeys(Db(), false);
        EXPECT_EQ(StoredKeys().size(), s.stored);
    }
    batv_.LoadKeys(Db());
    ASSERT_FALSE(batv_.Keys().empty());
}

TEST_F(BatvTest, PurgeWithoutRotationNeverLeavesNoKey) {
    qmtest::ScopedGlobalSetting days("BATV", "AutoRotateDays", "0");
    qmtest::ScopedGlobalSetting save("BATV", "SaveOldKeyDays", "0");
    AddKey("2027/06/01", "older");
    AddKey("2027/06/09", "newest");
    // Both keys are now over 400 days old, 425 and 417, and past keeping; the newest stays because
    // without it nothing could be signed.
    SetDay(kDay995 + 400);
    batv_.LoadKeys(Db());
    const std::vector<DkimSelectorRecord> keys = StoredKeys();
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].PrivateKey, "newest");
    // Forced, it adds a key although AutoRotate is off, and the superseded one stays beside it for
    // now.
    batv_.RotateKeys(Db(), true);
    EXPECT_EQ(StoredKeys().size(), 2u) << "a forced rotation adds a key";
}

} // namespace
