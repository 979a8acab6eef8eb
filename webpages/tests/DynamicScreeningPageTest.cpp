// The dynamic-screening page on a real database: the blocked addresses by
// the page's clock and the screening interval, their release, the rule's
// stages and a regeneration the database refuses.
#include "services/XMLDataClass.h"
#include "webpages/tests/SettingsPageTestSupport.h"

#include "database/screendata/DynamicScreen.h"
#include "foundation/files/DateTime.h"
#include "screening/rules/SystemRules.h"
#include "webpages/tests/FixedClock.h"

#include <regex>

namespace {

using namespace settingstest;

// Drives the dynamic-screening page through Call as different callers and compares its answers
// with rows, settings and stage marks in the database. The page and the test share one fixed
// clock, so Blocked can write rows of an exact age and Listed can read those ages back from the
// page's XML. Settings are held in memory as well as in their table, so SetInterval, which writes
// by SQL, loads the section again before the page is asked. The remaining tests post settings
// through the page itself and check the rule's stage, a failure after the save, and who is let in.
class DynamicScreeningPageTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        // A skipped or failed base set-up returns here normally, so the check is needed before db_
        // is used.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(GlobalSettings("DynamicScreen").Load(&db_, "DynamicScreen"));
        services_.clock = &clock_;
        // Taken in UTC from the clock the page is given, so an age does not depend on how long the
        // test runs.
        now_ = qm::SystemTimeToUnix(clock_.UtcNow());
    }

    // A row for the address blocked that many seconds before the page's now.
    int64_t Blocked(const std::string& ip, int64_t secondsAgo) {
        DynamicScreenRecord row;
        row.ip = ip;
        // The first sighting is put one minute before the block. The narrowing is harmless for
        // 2026, as signed 32-bit Unix seconds last until January 2038.
        row.first = static_cast<int32_t>(now_ - secondsAgo - 60);
        row.blocked = static_cast<int32_t>(now_ - secondsAgo);
        WriteDynamicScreen(row, db_);
        // The row is read back by address to learn its id, which
        // DeleteReleasesOneAddressWithTheToken needs; this also shows that the write arrived.
        DynamicScreenRecord back;
        EXPECT_TRUE(ReadDynamicScreen(back, db_, ip));
        return back.id;
    }
    void SetInterval(const char* minutes) {
        // Null removes the row, so that the page has to fall back on its default; the text
        // otherwise goes into the statement as it stands, so pass plain digits.
        if (minutes)
            Exec(std::string("update or insert into settings (domainid, section, name, val) values "
                             "(0, 'DynamicScreen', 'ScreeningInterval', '") +
                 minutes + "') matching (domainid, section, name)");
        else
            Exec("delete from settings where section = 'DynamicScreen' and name = 'ScreeningInterval'");
        // The SQL above bypasses the settings held in memory; without this load the page could
        // still use the previous interval.
        ASSERT_TRUE(GlobalSettings("DynamicScreen").Load(&db_, "DynamicScreen"));
    }
    // "address:age" of each listed row, in order.
    std::vector<std::string> Listed() {
        const Outcome outcome = Call(Caller::Global, "view=dynamic_screening_ajax");
        // Tells an empty list from a page that failed: both would otherwise return no rows.
        EXPECT_NE(outcome.xml.find("DynamicallyScreenedIP"), std::string::npos) << outcome.xml;
        std::vector<std::string> rows;
        // The groups are id, age and address. A negative age would not match, so its row would be
        // missing from the result.
        const std::regex ip(R"re(<IP id="(\d+)" age="(\d+)">([^<]*)</IP>)re");
        for (std::sregex_iterator it(outcome.xml.begin(), outcome.xml.end(), ip), end; it != end; ++it)
            rows.push_back((*it)[3].str() + ":" + (*it)[2].str());
        return rows;
    }

    // A fixed local moment: the page's now.
    pagetest::FixedClock clock_{qm::SystemTime{2026, 12, 2, 15, 10, 30, 0, 0}};
    int64_t now_ = 0;
};

TEST_F(DynamicScreeningPageTest, ListsTheAddressesBlockedWithinTheInterval) {
    // Ages are whole minutes rounded down: 545 seconds give 9, 30 seconds give 0.
    Blocked("192.0.2.9", 9 * 60 + 5);
    Blocked("192.0.2.11", 11 * 60);
    Blocked("192.0.2.1", 30);
    Blocked("192.0.2.77", -120); // blocked until a time still to come
    struct Case {
        const char* interval; // null: no row
        std::vector<std::string> listed;
    };
    // With 10 minutes the row of 545 seconds is inside 600 and the one of 660 is not; 12 minutes,
    // 720 seconds, let both in. With 0 even 30 seconds are too old, and only the block dated ahead
    // is left, shown with age 0 rather than -2. A missing row gives the same list as 10. The order
    // is that of the addresses as text: .11 comes before .9.
    const Case cases[] = {
        {"10", {"192.0.2.1:0", "192.0.2.77:0", "192.0.2.9:9"}},
        {"0", {"192.0.2.77:0"}},
        {nullptr, {"192.0.2.1:0", "192.0.2.77:0", "192.0.2.9:9"}},
        {"12", {"192.0.2.1:0", "192.0.2.11:11", "192.0.2.77:0", "192.0.2.9:9"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval ? c.interval : "missing");
        SetInterval(c.interval);
        EXPECT_EQ(Listed(), c.listed);
    }
}

TEST_F(DynamicScreeningPageTest, DeleteReleasesOneAddressWithTheToken) {
    const int64_t id = Blocked("192.0.2.5", 60);
    Blocked("192.0.2.6", 60);
    const std::string query = "view=dynamic_screening&Delete=1&id=" + std::to_string(id);
    // Without "id": the missing-parameter error; without the token: 403.
    const Outcome missing = Call(Caller::Global, "view=dynamic_screening&Delete=1");
    EXPECT_FALSE(missing.error.empty());
    EXPECT_TRUE(Call(Caller::Global, query, {}, false).forbidden);
    EXPECT_TRUE(Call(Caller::AdminA, query).denied);
    EXPECT_TRUE(Call(Caller::User, query).denied);
    // Checked before the accepted request: both rows are still there, so none of the refused ones
    // deleted anything.
    EXPECT_EQ(Listed(), (std::vector<std::string>{"192.0.2.5:1", "192.0.2.6:1"}));
    EXPECT_TRUE(Call(Caller::Global, query).error.empty());
    EXPECT_EQ(Listed(), (std::vector<std::string>{"192.0.2.6:1"}));
    // An id that is gone deletes nothing and says nothing.
    EXPECT_TRUE(Call(Caller::Global, query).error.empty());
}

TEST_F(DynamicScreeningPageTest, ASaveThatMovesTheRuleMarksItsOldAndNewStage) {
    const std::vector<Posted> authenticated = {{"DynamicScreen", "Enable", "YES"},
                                               {"DynamicScreen", "ExcludeAuth", "YES"}};
    EXPECT_TRUE(Call(Caller::Global, "view=dynamic_screening", PostBody(authenticated, 0)).error.empty());
    // With ExcludeAuth on, the rule belongs to stage 3.
    EXPECT_EQ(GetSystemScriptEvent(db_, 0, RuleDynamicScreening), 3);
    // Drops the marks of the first save, so that those found below come from the second alone.
    ClearStages();
    const std::vector<Posted> trusted = {{"DynamicScreen", "ExcludeAuth", "NO"},
                                         {"DynamicScreen", "ExcludeTrusted", "YES"}};
    EXPECT_TRUE(Call(Caller::Global, "view=dynamic_screening", PostBody(trusted, 0)).error.empty());
    EXPECT_EQ(GetSystemScriptEvent(db_, 0, RuleDynamicScreening), 2);
    // Stage 3 has to lose the rule and stage 2 to gain it; marking just the new one would leave
    // the old script in force.
    EXPECT_EQ(DirtyStages(), (std::vector<int>{2, 3}));
    // Read without another Load: the save itself has to renew the values held in memory.
    EXPECT_EQ(GlobalSettings("DynamicScreen").GetString("ExcludeAuth"), "NO");
}

TEST_F(DynamicScreeningPageTest, ARefusedRegenerationIsThePageErrorAfterTheSave) {
    // The trigger names this exception, so it is created first and dropped last.
    Exec("create exception qm_test_refused 'filters refused by the test'");
    Exec(
        "create trigger qm_test_filters for filters active before insert or update as begin "
        "exception qm_test_refused; end");
    const Outcome outcome =
        Call(Caller::Global, "view=dynamic_screening", PostBody({{"DynamicScreen", "BadRcptThreshold", "4"}}, 0));
    EXPECT_NE(outcome.error.find("filters refused by the test"), std::string::npos) << outcome.error;
    // The failure comes from the database, not from a posted value, so no field is named.
    EXPECT_TRUE(outcome.refusedField.empty());
    std::string stored;
    ASSERT_TRUE(ReadSetting(db_, 0, "DynamicScreen", "BadRcptThreshold", stored));
    // The setting was stored before the regeneration failed and is not rolled back with it.
    EXPECT_EQ(stored, "4");
    Exec("drop trigger qm_test_filters");
    Exec("drop exception qm_test_refused");
}

TEST_F(DynamicScreeningPageTest, EveryRequestNeedsAGlobalAdministrator) {
    Blocked("192.0.2.8", 0);
    // A snapshot of the settings, so that a denied post that still wrote something would show
    // below.
    const SettingsRows before = ReadSettingsRows();
    for (const Caller caller : {Caller::AdminA, Caller::User}) {
        EXPECT_TRUE(Call(caller, "view=dynamic_screening").denied);
        EXPECT_TRUE(Call(caller, "view=dynamic_screening_ajax").denied);
        EXPECT_TRUE(Call(caller, "view=dynamic_screening", PostBody({{"DynamicScreen", "Enable", "NO"}}, 0)).denied);
    }
    EXPECT_EQ(ReadSettingsRows(), before);
    // The same request succeeds for the global administrator, so the denials above are due to the
    // caller and not to the query.
    EXPECT_NE(Call(Caller::Global, "view=dynamic_screening").xml.find("<Settings type=\"DynamicScreen\""),
              std::string::npos);
}

} // namespace
