// The nightly pass against the real Firebird server: every step runs in
// order, the stop event ends it before the next marked step, and the EHLO
// delay exemptions are emptied by a whole pass.
#include "SMTPEngine/maintenance/BackgroundThread.h"
#include "SMTPEngine/maintenance/EhloDelayExemptions.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "database/connection/GlobalSettings.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/Str.h"
#include "testsupport/ProjectTexts.h"
#include "services/SystemMessage.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace maintenancetest;

size_t ExemptionCount() {
    EhloDelayExemptionSet& set = EhloDelayExemptions();
    // The set is shared by the whole process, so even reading its size is done under its lock.
    std::lock_guard<std::mutex> lock(set.lock);
    return set.addresses.size();
}

void AddExemption(uint32_t address) {
    EhloDelayExemptionSet& set = EhloDelayExemptions();
    std::lock_guard<std::mutex> lock(set.lock);
    set.addresses.insert(address);
}

class MaintenancePassTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        qmtest::UseProjectLanguageTexts();
        dbtest::FreshDatabaseTest::SetUp();
        // A skip in the base class ends only the base method, so without this check the set-up
        // would go on without a database.
        if (IsSkipped()) return;
        SetSetting("Logs", "ArchiveLogs", "NO");
        SetSetting("Archiving", "MsgRetentionAction", "1");
        SetSetting("Archiving", "DeleteDays", "30");
        // The pass includes the retention work, so the attachment folder is pointed at an empty
        // temporary one to keep real files out of its reach.
        SetSetting("Directories", "Attachments", attachments_.Str() + "/");
        DrainLog();
    }
    void TearDown() override {
        dbtest::FreshDatabaseTest::TearDown();
        qmtest::ForgetProjectLanguageTexts();
    }
    qmtest::TempDir attachments_{"qmpassattachments"};
    maintenancetest::TestClock clock_;
    // The pass's mail: no template renders here.
    const CSystemMessageQueue messages_{nullptr};
};

TEST_F(MaintenancePassTest, FullPassRunsEveryStepAndStopsBeforeTheNextMarkedOne) {
    // Not every step checks the stop event first. A stop during step 1 ends the pass before step
    // 2, but one during step 2 still lets steps 3 and 4 run. The exemptions survive even a stop
    // after step 9, so they are emptied only once the pass gets beyond it.
    struct Case {
        int stopAfter; // 0: never
        std::vector<int> ran;
        bool exemptionsEmptied;
    } cases[] = {
        {0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true},
        {1, {1}, false},
        {2, {1, 2, 3, 4}, false},
        {7, {1, 2, 3, 4, 5, 6, 7}, false},
        {9, {1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
    };
    for (const Case& c : cases) {
        // Manual reset keeps the event set once it is signalled, so a stop raised after step 2 is
        // still seen when the pass next looks for one. Each case has its own event and so starts
        // without a stop.
        qm::Event shutdown(qm::EventReset::Manual, false);
        // Put in again for each case, since the case that ran to the end has emptied the shared
        // set.
        AddExemption(0x7F000001);
        CMaintenancePass pass(db_, messages_, shutdown, clock_, UpdateCheckPeers{});
        std::vector<int> ran;
        pass.AfterEachStep([&](int step) {
            ran.push_back(step);
            // Setting the event from within the step callback puts the stop at an exact point of
            // the pass, with no second thread and no timing involved.
            if (step == c.stopAfter) shutdown.Set();
        });
        EXPECT_EQ(pass.RunFullPass(), c.stopAfter == 0) << c.stopAfter;
        EXPECT_EQ(ran, c.ran) << c.stopAfter;
        EXPECT_EQ(ExemptionCount() == 0, c.exemptionsEmptied) << c.stopAfter;
        const std::string log = DrainLog();
        // One text is logged by every pass, the other only by one that ran to its end.
        EXPECT_NE(log.find(LangText(1162)), std::string::npos) << log;
        EXPECT_EQ(log.find(LangText(1161)) != std::string::npos, c.stopAfter == 0) << log;
    }
}

TEST_F(MaintenancePassTest, ThreadRunsItsPassOnItsOwnConnectionAndEnds) {
    qm::Event shutdown(qm::EventReset::Manual, false);
    AddExemption(0x7F000001);
    CBackgroundThread thread(true, shutdown, messages_, clock_, UpdateCheckPeers{});
    ASSERT_EQ(thread.Start(), 0);
    // The checks below read what the finished pass left behind, so they make sense only after the
    // thread has ended.
    ASSERT_TRUE(thread.ThreadHandle()->Wait(600000));
    EXPECT_EQ(ExemptionCount(), 0u);
    EXPECT_NE(DrainLog().find(LangText(1161)), std::string::npos);
}

// The update check's switch as the update page stores it: the check runs
// (and, with no update server configured, says so) only when it is on.
TEST_F(MaintenancePassTest, UpdateCheckFollowsTheStoredSwitch) {
    // Going back to YES at the end shows that a switch turned off by one pass can be turned on
    // again for the next.
    for (const char* value : {"YES", "NO", "YES"}) {
        // Stored, then forgotten in memory: the pass must read the stored one.
        CGlobalSettingsMap& updates = GlobalSettings("Updates");
        updates.SetString("CheckForUpdates", value);
        updates.MergeChanges();
        ASSERT_TRUE(updates.Save(&db_));
        // Memory now holds the opposite of what is stored. With YES in the database it holds NO,
        // so a pass that relied on memory would skip the check and fail the comparison below.
        SetSetting("Updates", "CheckForUpdates", std::string(value) == "YES" ? "NO" : "YES");
        qm::Event shutdown(qm::EventReset::Manual, false);
        CMaintenancePass pass(db_, messages_, shutdown, clock_, UpdateCheckPeers{});
        EXPECT_TRUE(pass.RunFullPass());
        const std::string log = DrainLog();
        EXPECT_EQ(log.find(LangText(1820)) != std::string::npos, std::string(value) == "YES") << value << log;
    }
}

// What the overview step was handed (a plain function: the services hold one).
struct OverviewCall {
    CSmtpDB* db = nullptr;
    const CSystemMessageQueue* messages = nullptr;
    const IMaintenanceClock* clock = nullptr;
    int calls = 0;
    // Points at the list of the running test, so it must be cleared before that list goes out of
    // scope.
    std::vector<int>* ranBefore = nullptr;
    std::vector<int> stepsBefore;
};
// The step takes a plain function, which cannot capture anything, so the record has to be
// reachable from a static object.
OverviewCall& LastOverviewCall() {
    static OverviewCall call;
    return call;
}
void RecordOverview(CSmtpDB& db, const CSystemMessageQueue& messages, const IMaintenanceClock& clock) {
    OverviewCall& call = LastOverviewCall();
    call.db = &db;
    call.messages = &messages;
    call.clock = &clock;
    ++call.calls;
    // Copied at the moment of the call, because the list goes on growing as later steps finish.
    if (call.ranBefore) call.stepsBefore = *call.ranBefore;
}

TEST_F(MaintenancePassTest, OverviewMailIsTheSixthStepOnThePassConnectionAndClock) {
    qm::Event shutdown(qm::EventReset::Manual, false);
    std::vector<int> ran;
    // Cleared first, so the count of calls starts at zero and no pointer from an earlier use
    // remains.
    LastOverviewCall() = OverviewCall();
    LastOverviewCall().ranBefore = &ran;
    CMaintenancePass pass(db_, messages_, shutdown, clock_, UpdateCheckPeers{});
    pass.AfterEachStep([&](int step) { ran.push_back(step); });
    pass.OverviewReports(&RecordOverview);
    EXPECT_TRUE(pass.RunFullPass());
    EXPECT_EQ(LastOverviewCall().calls, 1);
    // Addresses are compared here and below, so equal-looking copies would fail: the step must be
    // handed the pass's own connection, queue and clock.
    EXPECT_EQ(LastOverviewCall().db, &db_);
    EXPECT_EQ(LastOverviewCall().messages, &messages_);
    EXPECT_EQ(LastOverviewCall().clock, &clock_);
    // The callback reports a step after it has finished, so five entries mean that the overview
    // runs as the sixth.
    EXPECT_EQ(LastOverviewCall().stepsBefore, (std::vector<int>{1, 2, 3, 4, 5}));
    // Drops the pointer to the local list before the test returns.
    LastOverviewCall() = OverviewCall();
    DrainLog();
}

} // namespace
