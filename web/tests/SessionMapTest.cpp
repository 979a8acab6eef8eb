/*
 * Exercises an in-memory session map that ties browser sessions, keyed by a 16-letter id, to one
 * shared user session per account. Tests log browsers on through the fixture, then check reference
 * counts, lookups, expiry, saving to a file and parallel use. Time comes from a clock the fixture
 * controls, so idle time is simulated by advancing a number instead of waiting. The timeout
 * settings live outside the map in global settings, so the fixture resets them before and after
 * each test.
 */
#include <gtest/gtest.h>

#include "database/connection/GlobalSettings.h"
#include "foundation/log/SessionLog.h"
#include "services/SessionMap.h"
#include "testsupport/TestSupport.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

class SessionMapTest : public ::testing::Test {
protected:
    void SetUp() override {
        map_.ClearForTest();
        // The map reads time through this lambda, which captures the fixture. TearDown must detach
        // it again, because now_ is declared after map_ and is destroyed first.
        map_.SetClock([this] { return now_.load(); });
        SetTimeout("15", "YES");
    }
    void TearDown() override {
        map_.ClearForTest();
        map_.SetClock(nullptr);
        SetTimeout("15", "YES");
    }
    static void SetTimeout(const std::string& minutes, const std::string& enabled) {
        CGlobalSettingsMap& http = GlobalSettings("HTTP");
        http.SetString("SessionTimeout", minutes);
        http.SetString("EnableSessionTimeout", enabled);
        // Both values are set before the merge, so a timeout and its on/off switch change
        // together.
        http.MergeChanges();
    }
    static UserSession User(int64_t id, const std::string& email) {
        UserSession u;
        u.userId = id;
        u.email = email;
        u.isAdmin = true;
        return u;
    }
    static BrowserSession Browser(int64_t userId, const std::string& email) {
        BrowserSession b;
        b.userId = userId;
        b.email = email;
        b.language = "en";
        b.token = "tok";
        return b;
    }
    // Create takes the user and the browser record together; both carry the same user id and
    // address here so that the two sides agree.
    void LogOn(const std::string& id, int64_t userId, const std::string& email) {
        map_.Create(id, User(userId, email), Browser(userId, email));
    }

    CSessionMap map_;
    // Milliseconds. Atomic because the clock lambda can be called from several threads in the
    // concurrency test.
    std::atomic<int64_t> now_{1'800'000'000'000};
};

TEST_F(SessionMapTest, NewIdsAreSixteenCapitalLetters) {
    const std::string a = CSessionMap::NewSessionId();
    const std::string b = CSessionMap::NewSessionId();
    EXPECT_TRUE(CSessionMap::IsSessionId(a)) << a;
    EXPECT_NE(a, b);
    // The rejected ids are empty, 15 letters, 17 letters, 16 lower-case letters, and 15 capitals
    // followed by a digit.
    for (const char* bad : {"", "ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNOPQ", "abcdefghijklmnop", "ABCDEFGHIJKLMNO1"})
        EXPECT_FALSE(CSessionMap::IsSessionId(bad)) << bad;
    EXPECT_EQ(CSessionMap::NewToken().size(), 32u);
}

TEST_F(SessionMapTest, TwoBrowsersOfOneUserShareTheUserSession) {
    LogOn("AAAAAAAAAAAAAAAA", 7, "a@x.test");
    LogOn("BBBBBBBBBBBBBBBB", 7, "a@x.test");
    UserSession user;
    ASSERT_TRUE(map_.FindUser(7, user));
    // refCount counts browsers beyond the first, so two browsers give 1 and a single one gives 0.
    EXPECT_EQ(user.refCount, 1);
    // Remove returns true when the user session went with the browser. It is false here because
    // the second browser still holds the user, and false again below for an id that is already
    // gone.
    EXPECT_FALSE(map_.Remove("AAAAAAAAAAAAAAAA"));
    EXPECT_EQ(map_.UserCount(), 1u);
    EXPECT_TRUE(map_.Remove("BBBBBBBBBBBBBBBB"));
    EXPECT_EQ(map_.UserCount(), 0u);
    EXPECT_FALSE(map_.Remove("BBBBBBBBBBBBBBBB"));
}

TEST_F(SessionMapTest, AnotherUserLoggingOnInABrowserReleasesTheFirst) {
    LogOn("AAAAAAAAAAAAAAAA", 7, "a@x.test");
    // Reusing a browser id for user 8 drops that browser's hold on user 7. It was the only hold,
    // so the user session of 7 disappears.
    LogOn("AAAAAAAAAAAAAAAA", 8, "b@x.test");
    UserSession user;
    EXPECT_FALSE(map_.FindUser(7, user));
    BrowserSession browser;
    ASSERT_EQ(map_.Lookup("AAAAAAAAAAAAAAAA", user, browser), 0);
    EXPECT_EQ(user.userId, 8);
    // The same user again in the same browser changes nothing.
    LogOn("AAAAAAAAAAAAAAAA", 8, "b@x.test");
    ASSERT_TRUE(map_.FindUser(8, user));
    // Still 0 after the repeated logon. Counting it again would leave the user session behind once
    // this single browser logs off.
    EXPECT_EQ(user.refCount, 0);
}

// A new password ends the account's other browser sessions, keeps the one
// that set it, and leaves other accounts alone; with no session kept, the
// user session goes too.
TEST_F(SessionMapTest, ANewPasswordEndsTheAccountsOtherSessions) {
    LogOn("AAAAAAAAAAAAAAAA", 1, "a@x.test");
    LogOn("BBBBBBBBBBBBBBBB", 1, "a@x.test");
    LogOn("CCCCCCCCCCCCCCCC", 1, "a@x.test");
    LogOn("DDDDDDDDDDDDDDDD", 2, "d@x.test");
    // The second argument names the session to keep. Three browsers start with a refCount of 2,
    // and ending A and C brings it down to 0.
    map_.EndUserSessions(1, "BBBBBBBBBBBBBBBB");
    EXPECT_FALSE(map_.IsLive("AAAAAAAAAAAAAAAA"));
    EXPECT_TRUE(map_.IsLive("BBBBBBBBBBBBBBBB"));
    EXPECT_FALSE(map_.IsLive("CCCCCCCCCCCCCCCC"));
    EXPECT_TRUE(map_.IsLive("DDDDDDDDDDDDDDDD"));
    UserSession user;
    ASSERT_TRUE(map_.FindUser(1, user));
    EXPECT_EQ(user.refCount, 0);
    // Logging off the kept one removes the user session.
    EXPECT_TRUE(map_.Remove("BBBBBBBBBBBBBBBB"));
    LogOn("EEEEEEEEEEEEEEEE", 1, "a@x.test");
    map_.EndUserSessions(1);
    EXPECT_FALSE(map_.IsLive("EEEEEEEEEEEEEEEE"));
    EXPECT_FALSE(map_.FindUser(1, user));
    // The one left is D, which belongs to account 2.
    EXPECT_EQ(map_.BrowserCount(), 1u);
}

TEST_F(SessionMapTest, LookupAnswers) {
    UserSession user;
    BrowserSession browser;
    // An unknown id and an empty id both answer -1, while a live session answers 0.
    EXPECT_EQ(map_.Lookup("ZZZZZZZZZZZZZZZZ", user, browser), -1);
    EXPECT_EQ(map_.Lookup("", user, browser), -1);
    LogOn("AAAAAAAAAAAAAAAA", 7, "a@x.test");
    now_ += 5000;
    ASSERT_EQ(map_.Lookup("AAAAAAAAAAAAAAAA", user, browser), 0);
    // Lookup stamps the session with the current clock, so the copy handed back already shows the
    // time after the 5000 ms step.
    EXPECT_EQ(browser.lastRequest, now_.load());
    EXPECT_EQ(user.email, "a@x.test");
}

TEST_F(SessionMapTest, ExpiryFollowsTheSettings) {
    struct Case {
        const char* minutes;
        const char* enabled;
        bool expires;
    };
    // An empty minutes value still expires sessions, whereas an explicit "0" switches expiry off
    // just as "NO" does.
    for (const Case& c :
         {Case{"15", "YES", true}, Case{"", "YES", true}, Case{"0", "YES", false}, Case{"15", "NO", false}}) {
        // All cases share one map, so sessions left by the previous case must go first. The clock
        // is not reset and simply runs on.
        map_.ClearForTest();
        SetTimeout(c.minutes, c.enabled);
        LogOn("AAAAAAAAAAAAAAAA", 7, "a@x.test");
        LogOn("CCCCCCCCCCCCCCCC", 9, "c@x.test");
        // 16 * 60000 is 960000 ms, one minute past the 15-minute limit.
        now_ += 16 * 60000;
        UserSession user;
        BrowserSession browser;
        // This must come after the clock step and before ExpireSessions: it renews C's last
        // request, leaving A as the only idle session.
        map_.Lookup("CCCCCCCCCCCCCCCC", user, browser); // C stays active
        std::vector<std::string> expired;
        map_.ExpireSessions(expired);
        if (c.expires) {
            // The expired list receives the user's address, not the browser id.
            EXPECT_EQ(expired, std::vector<std::string>{"a@x.test"}) << c.minutes << c.enabled;
            EXPECT_EQ(map_.BrowserCount(), 1u);
        } else {
            EXPECT_TRUE(expired.empty()) << c.minutes << c.enabled;
            EXPECT_EQ(map_.BrowserCount(), 2u);
        }
    }
}

TEST_F(SessionMapTest, SessionsSurviveAFileRoundTrip) {
    qmtest::TempDir dir("qmsessions");
    const std::string path = dir.Str() + "/sessions.xml";
    // 2^33 + 5 is 8589934597, too large for 32 bits. An id cut to 32 bits on the way through the
    // file would come back as 5.
    const int64_t bigUser = (int64_t(1) << 33) + 5;
    LogOn("AAAAAAAAAAAAAAAA", bigUser, "big@x.test");
    // The address holds &, < and a quote, which must be escaped in the XML and restored on
    // loading.
    LogOn("BBBBBBBBBBBBBBBB", 7, "a&<\"b@x.test");
    map_.SetLastPage("AAAAAAAAAAAAAAAA", "Quillmere.dll?view=users&a=<1>");
    map_.SetReportData("AAAAAAAAAAAAAAAA", "<report/>");
    CSessionLog log;
    map_.SaveSessions(path, log);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits; 0600 lets only the owner read and write the file, which
    // holds session ids and tokens.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Emptying the map makes sure that whatever is found afterwards came from the file.
    map_.ClearForTest();
    map_.LoadSessions(path, log);
    // Loading consumes the file, so the same sessions cannot be loaded from it a second time.
    EXPECT_FALSE(std::filesystem::exists(path));
    UserSession user;
    BrowserSession browser;
    ASSERT_EQ(map_.Lookup("AAAAAAAAAAAAAAAA", user, browser), 0);
    EXPECT_EQ(user.userId, bigUser);
    EXPECT_TRUE(user.changed); // rights are read again from the database
    EXPECT_EQ(browser.lastPage, "Quillmere.dll?view=users&a=<1>");
    // Report data is not carried over, unlike the last page and the token.
    EXPECT_EQ(browser.reportData, "");
    EXPECT_EQ(browser.token, "tok");
    ASSERT_EQ(map_.Lookup("BBBBBBBBBBBBBBBB", user, browser), 0);
    EXPECT_EQ(browser.email, "a&<\"b@x.test");
}

TEST_F(SessionMapTest, FileOfAnotherVersionIsDiscardedUnread) {
    qmtest::TempDir dir("qmsessions");
    const std::string path = dir.Str() + "/sessions.xml";
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is loaded. Its version element follows the session elements, so a count of zero shows that
    // sessions standing ahead of it are not kept either.
    std::ofstream(path) << "<root><BrowserSession ID=\"AAAAAAAAAAAAAAAA\" UserID=\"7\"/>"
                           "<UserSession UserID=\"7\"/><Version>2.0.6</Version></root>";
    CSessionLog log;
    map_.LoadSessions(path, log);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(map_.BrowserCount(), 0u);
    // A missing file is no failure.
    map_.LoadSessions(path, log);
    EXPECT_EQ(map_.BrowserCount(), 0u);
}

TEST_F(SessionMapTest, ConcurrentUseKeepsTheCounts) {
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop variable changes while the threads run;
        // everything else is shared by reference.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string id(16, char('A' + t));
                // The first 15 letters identify the thread and the last one cycles through 26, so
                // threads never share an id. Thread 1 at i = 28 uses fifteen Bs and a C.
                id[15] = char('A' + i % 26);
                // Threads 0 and 2 share user 0, and threads 1 and 3 share user 1, so the reference
                // counts are contested even though the browser ids are not.
                map_.Create(id, User(t % 2, "u@x.test"), Browser(t % 2, "u@x.test"));
                UserSession user;
                BrowserSession browser;
                if (map_.Lookup(id, user, browser) == 0) ++found;
                std::vector<std::string> expired;
                map_.ExpireSessions(expired);
                map_.MarkUserChanged(t % 2);
                map_.SetLastPage(id, "x");
                map_.Remove(id);
            }
        });
    }
    // Joining first is required: the threads use locals of this test, and the counts are final
    // only when all have ended.
    for (auto& t : threads) t.join();
    EXPECT_GT(found.load(), 0);
    // Each Create is paired with a Remove of the same id, so a remainder in either count would
    // mean a lost or doubled reference.
    EXPECT_EQ(map_.BrowserCount(), 0u);
    EXPECT_EQ(map_.UserCount(), 0u);
}

} // namespace
