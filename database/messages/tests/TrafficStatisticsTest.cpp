// Traffic counters, report-date shifts and the small auxiliary queries,
// against the real server; bandwidth writers in two processes at once.
#include "database/connection/MessageCodes.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/TrafficStatistics.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/tests/DynamicScreenProcesses.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {

constexpr int kThreadsPerProcess = 3;
constexpr int kWritesPerThread = 10;

fb::Timestamp SharedSlot() { return fb::Timestamp::FromParts(2024, 6, 1, 14, 0, 0); }

// Each call adds 1, 2, 3 and 4 bytes to the four directions.
void LogSlotTraffic(CSmtpDB& db) {
    for (int i = 0; i < kWritesPerThread; ++i) LogBandwidth(db, 1, 2, 3, 4, SharedSlot());
}

class TrafficStatisticsData : public dbtest::SharedDatabaseTest {
protected:
    static fb::Timestamp DaysAgo(int days) {
        return fb::Timestamp::FromUnixTime(static_cast<int64_t>(std::time(nullptr)) - int64_t{days} * 86400);
    }
    void InsertDated(const char* table, const fb::Timestamp& t) {
        DbCall call(Db());
        call.St().Prepare(std::string("insert into ") + table + " (datetime) values (?)");
        call.St().Set(1, t);
        call.St().Execute();
        call.Commit();
    }
    // Whole days from the row's datetime to now (UTC), rounded.
    int64_t AgeInDays(const char* table, int64_t id) {
        DbCall call(Db());
        call.St().Prepare(std::string("select datetime from ") + table + " where id=?");
        call.St().Set(1, id);
        call.St().Execute();
        if (!call.St().Fetch()) return -1;
        const int64_t seconds = static_cast<int64_t>(std::time(nullptr)) - call.St().GetTimestamp(1).ToUnixTime();
        return (seconds + 43200) / 86400;
    }
    void SetSetting(int64_t domain, const char* section, const char* name, const char* value) {
        DbCall call(Db());
        call.St().Prepare("insert into settings (domainid,section,name,val) values (?,?,?,?)");
        call.St().Set(1, domain);
        call.St().Set(2, section);
        call.St().Set(3, name);
        call.St().Set(4, value);
        call.St().Execute();
        call.Commit();
    }
    void InsertFilter(int64_t owner, const std::string& name, MessageReason reason) {
        DbCall call(Db());
        call.St().Prepare(
            "insert into filters (ownerid,scope,editor,reason,name,enabled,event,ordinal,script) values "
            "(?,2,0,?,?,1,6,1,'keep;')");
        call.St().Set(1, owner);
        call.St().Set(2, StoredNumber(reason));
        call.St().Set(3, name);
        call.St().Execute();
        call.Commit();
    }
};

// Runs only as the child of the test below.
TEST(TrafficStatisticsChild, LogSlotTrafficFromThreads) {
    const char* root = dbtest::ChildRoot();
    if (!root) GTEST_SKIP() << "runs as a child of TrafficStatisticsData.TwoProcessesSumIntoOneRow only";
    dbtest::ChildInstallation inst(root, GlobalMutexUse::LogBandwidth);
    ASSERT_TRUE(inst.Ok());
    ASSERT_TRUE(dbtest::RunOnThreads(kThreadsPerProcess, LogSlotTraffic, std::string(root) + "child-ready",
                                     std::string(root) + "go"));
}

TEST_F(TrafficStatisticsData, TwoProcessesSumIntoOneRow) {
    const std::string root = inst_->Root();
    CGlobalMutex mutex;
    ASSERT_TRUE(mutex.Create(root));
    PublishGlobalMutex(GlobalMutexUse::LogBandwidth, &mutex);
    dbtest::ChildTest child("TrafficStatisticsChild.LogSlotTrafficFromThreads", root);
    ASSERT_TRUE(child.Started());
    const bool childReady = child.AwaitFile(root + "child-ready");
    const bool ran = childReady && dbtest::RunOnThreads(kThreadsPerProcess, LogSlotTraffic, root + "go", "");
    const bool childPassed = child.Succeeded();
    PublishGlobalMutex(GlobalMutexUse::LogBandwidth, nullptr);
    ASSERT_TRUE(childReady);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(childPassed);

    DbCall call(Db());
    auto& st = call.St();
    st.Prepare(
        "select count(*), sum(localin), sum(internetin), sum(internetout), sum(localout) from bandwidth "
        "where datetime=?");
    st.Set(1, SharedSlot());
    st.Execute();
    ASSERT_TRUE(st.Fetch());
    const int64_t calls = 2 * kThreadsPerProcess * kWritesPerThread;
    EXPECT_EQ(st.GetInt64(1), 1);
    EXPECT_EQ(st.GetInt64(2), calls * 1);
    EXPECT_EQ(st.GetInt64(3), calls * 2);
    EXPECT_EQ(st.GetInt64(4), calls * 3);
    EXPECT_EQ(st.GetInt64(5), calls * 4);
}

TEST_F(TrafficStatisticsData, CountsOfWritersAtOnceAndOfAFailedWriteAreEachAddedOnce) {
    Exec("delete from bandwidth");
    const fb::Timestamp slotA = fb::Timestamp::FromParts(2024, 6, 2, 9, 0, 0);
    const fb::Timestamp slotB = fb::Timestamp::FromParts(2024, 6, 2, 10, 0, 0);
    // Threads at once, alternating between two slots: every call adds 1, 2, 3, 4.
    constexpr int kThreads = 6;
    std::atomic<int> next{0};
    ASSERT_TRUE(dbtest::RunOnThreads(
        kThreads,
        [&](CSmtpDB& db) {
            const bool a = next++ % 2 == 0;
            for (int i = 0; i < kWritesPerThread; ++i) LogBandwidth(db, 1, 2, 3, 4, a ? slotA : slotB);
        },
        "", ""));
    // A connection that is not open writes nothing; its counts go with the next write.
    CSmtpDB closed;
    LogBandwidth(closed, 100, 200, 300, 400, slotA);
    LogBandwidth(Db(), 1000, 2000, 3000, 4000, slotB);

    struct Case {
        const char* name;
        fb::Timestamp slot;
        int64_t calls;       // calls of 1, 2, 3, 4
        int64_t extraFactor; // the further calls, in hundreds
    };
    const Case cases[] = {
        {"slot A", slotA, kThreads / 2 * kWritesPerThread, 1},
        {"slot B", slotB, kThreads / 2 * kWritesPerThread, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("select count(*), sum(localin), sum(internetin), sum(internetout), sum(localout) from bandwidth "
                   "where datetime=?");
        st.Set(1, c.slot);
        st.Execute();
        ASSERT_TRUE(st.Fetch());
        EXPECT_EQ(st.GetInt64(1), 1);
        for (int column = 1; column <= 4; ++column)
            EXPECT_EQ(st.GetInt64(column + 1), c.calls * column + c.extraFactor * 100 * column) << column;
    }
}

TEST_F(TrafficStatisticsData, ExpiryAndDateShifts) {
    Exec("delete from bandwidth");
    Exec("delete from messages");
    // Both tables empty: nothing to move, and no error.
    EXPECT_TRUE(FixUpDates(Db()));

    InsertDated("bandwidth", DaysAgo(40));
    InsertDated("bandwidth", DaysAgo(10));
    const int64_t oldSlot = Int("select min(id) from bandwidth");
    const int64_t newSlot = Int("select max(id) from bandwidth");
    EXPECT_TRUE(FixUpDates(Db())); // no messages: only the bandwidth rows move
    EXPECT_EQ(AgeInDays("bandwidth", newSlot), 0);
    EXPECT_EQ(AgeInDays("bandwidth", oldSlot), 30);

    // Each table moves by the distance of its own newest row to now.
    Exec("delete from bandwidth");
    InsertDated("messages", DaysAgo(32));
    InsertDated("messages", DaysAgo(30));
    InsertDated("bandwidth", DaysAgo(8));
    InsertDated("bandwidth", DaysAgo(5));
    const int64_t olderMessage = Int("select min(id) from messages");
    const int64_t newestMessage = Int("select max(id) from messages");
    const int64_t olderSlot = Int("select min(id) from bandwidth");
    const int64_t latestSlot = Int("select max(id) from bandwidth");
    EXPECT_TRUE(FixUpDates(Db()));
    EXPECT_EQ(AgeInDays("messages", newestMessage), 0);
    EXPECT_EQ(AgeInDays("messages", olderMessage), 2);
    EXPECT_EQ(AgeInDays("bandwidth", latestSlot), 0);
    EXPECT_EQ(AgeInDays("bandwidth", olderSlot), 3);

    EXPECT_TRUE(ExpireBandwidth(2, Db()));
    EXPECT_EQ(Int("select count(*) from bandwidth"), 1);
    EXPECT_EQ(Int("select count(*) from bandwidth where id=?", latestSlot), 1);
}

TEST_F(TrafficStatisticsData, SpamDaemonSwitchIsAnExactYes) {
    struct Case {
        int64_t domain;
        const char* value;
        bool enabled;
    } cases[] = {{0, "Yes", false}, {0, "1", false}, {0, "yes", false}, {0, "YES", true}, {7, "YES", true}};
    for (const auto& c : cases) {
        Exec("delete from settings where section='SpamD' and name='EnableSpamD'");
        SetSetting(c.domain, "SpamD", "EnableSpamD", c.value);
        EXPECT_EQ(IsSpamDEnabled(Db()), c.enabled) << c.value;
    }
    Exec("delete from settings where section='SpamD' and name='EnableSpamD'");
    EXPECT_FALSE(IsSpamDEnabled(Db()));
}

TEST_F(TrafficStatisticsData, ContentFilterRulePagesAndUserWithDomain) {
    InsertFilter(5, "charlie", MessageReason::ContentFilter);
    InsertFilter(5, "Alpha", MessageReason::ContentFilter);
    InsertFilter(6, "bravo", MessageReason::ContentFilter);
    InsertFilter(5, "not a content rule", MessageReason::SpamAssassin);
    const int64_t before =
        Int("select count(*) from filters where reason=" + std::to_string(StoredNumber(MessageReason::ContentFilter)));

    std::vector<ScriptRecord> list;
    int64_t total = 0;
    ASSERT_TRUE(ReadScriptsByReasonPage(Db(), total, 100, 0, list, 5));
    EXPECT_EQ(total, 2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Alpha");
    EXPECT_EQ(list[1].name, "charlie");
    EXPECT_EQ(list[0].reason, MessageReason::ContentFilter);
    EXPECT_EQ(list[0].ownerId, 5);
    EXPECT_EQ(StoredNumber(list[0].scope), 2);
    EXPECT_EQ(list[0].script, "keep;");

    // Every owner's rules, page by page, ordered by name without regard to case.
    std::vector<std::string> names;
    for (int64_t skip = 0; skip <= before; skip += 2) {
        list.clear();
        ASSERT_TRUE(ReadScriptsByReasonPage(Db(), total, 2, skip, list, -1));
        EXPECT_EQ(total, before);
        for (const auto& r : list) names.push_back(r.name);
    }
    ASSERT_EQ(static_cast<int64_t>(names.size()), before);
    const auto at = std::find(names.begin(), names.end(), "Alpha");
    ASSERT_TRUE(at + 2 < names.end());
    EXPECT_EQ(at[1], "bravo");
    EXPECT_EQ(at[2], "charlie");

    DomainRecord d;
    d.Name = Unique("traffic") + ".test";
    ASSERT_TRUE(WriteDomain(Db(), d, 0));
    UserRecord u;
    u.Mailbox = "carol";
    u.RealName = "Carol Example";
    int64_t userId = 0;
    ASSERT_TRUE(WriteUser(Db(), userId, u, d.id)) << Db().LastError();
    UserRecord back;
    ASSERT_TRUE(ReadUserWithDomain(back, Db(), userId));
    EXPECT_EQ(back.id, userId);
    EXPECT_EQ(back.domainid, d.id);
    EXPECT_EQ(back.DomainName, d.Name);
    EXPECT_EQ(back.Mailbox, "carol");
    EXPECT_EQ(back.RealName, "Carol Example");
    EXPECT_FALSE(ReadUserWithDomain(back, Db(), userId + 1000));
}

} // namespace
