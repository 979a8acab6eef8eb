// Dynamic-screening rows against the real server, with writers in two
// processes at once.
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/DynamicScreen.h"
#include "database/screendata/tests/DynamicScreenProcesses.h"

namespace {

// Two processes of 4 threads with 25 writes each make 200 sightings of the one shared address.
constexpr int kThreadsPerProcess = 4;
constexpr int kWritesPerThread = 25;
constexpr const char* kSharedAddress = "192.0.2.77";

class DynamicScreenData : public dbtest::SharedDatabaseTest {
protected:
    // Inserts the row directly instead of through WriteDynamicScreen, so a test can set the count
    // and place both times in the past.
    void Row(const std::string& ip, int32_t first, int32_t blocked, int32_t cnt) {
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("insert into dynamicscreen (first,blocked,ip,cnt) values (?,?,?,?)");
        st.Set(1, first);
        st.Set(2, blocked);
        st.Set(3, ip);
        st.Set(4, cnt);
        st.Execute();
        call.Commit();
    }
    bool Exists(const std::string& ip) {
        DynamicScreenRecord r;
        return ReadDynamicScreen(r, Db(), ip);
    }
};

// One fresh connection counted per call, as a session's first sighting does.
void CountConnections(CSmtpDB& db) {
    // The record is new in each round and so has no row id: each write adds 1 to the address's row
    // instead of replacing its count. Results are not checked here; a lost write shows in the
    // total the parent reads at the end.
    for (int i = 0; i < kWritesPerThread; ++i) {
        DynamicScreenRecord r;
        r.ip = kSharedAddress;
        r.first = DynamicScreenSecondsNow();
        WriteDynamicScreen(r, db);
    }
}

// The stored count 4 and the new record's 1 give 5, while first and blocked are overwritten with
// the record's values. The write also hands the row's id and the new total back in the record.
TEST_F(DynamicScreenData, WriteAddsAFreshCountToTheAddressRow) {
    Row("198.51.100.1", 1000, 2000, 4);
    DynamicScreenRecord r;
    r.ip = "198.51.100.1";
    r.first = 3000;
    r.blocked = 3500;
    ASSERT_TRUE(WriteDynamicScreen(r, Db()));
    EXPECT_NE(r.id, 0);
    EXPECT_EQ(r.cnt, 5);

    DynamicScreenRecord back;
    ASSERT_TRUE(ReadDynamicScreen(back, Db(), "198.51.100.1"));
    EXPECT_EQ(back.id, r.id);
    EXPECT_EQ(back.cnt, 5);
    EXPECT_EQ(back.first, 3000);
    EXPECT_EQ(back.blocked, 3500);
    EXPECT_EQ(Int("select count(*) from dynamicscreen where ip='198.51.100.1'"), 1);

    // A record that knows its row replaces the count.
    back.cnt = 1;
    // The 0 has to replace the stored 3500, so a write through a known row can also lift a block.
    back.blocked = 0;
    ASSERT_TRUE(WriteDynamicScreen(back, Db()));
    ASSERT_TRUE(ReadDynamicScreen(r, Db(), "198.51.100.1"));
    EXPECT_EQ(r.cnt, 1);
    EXPECT_EQ(r.blocked, 0);

    // A new address gets its own row with the record's count.
    DynamicScreenRecord fresh;
    fresh.ip = "198.51.100.2";
    ASSERT_TRUE(WriteDynamicScreen(fresh, Db()));
    ASSERT_TRUE(ReadDynamicScreen(r, Db(), "198.51.100.2"));
    EXPECT_EQ(r.cnt, 1);
    EXPECT_FALSE(Exists("198.51.100.3"));
}

// A row survives while at least one of its two windows is open, and goes only when both are over.
// The reads of blocked rows look at the blocked time alone.
TEST_F(DynamicScreenData, BlockedRowsAndExpiryWindows) {
    // One clock reading serves all rows, so their ages fit together. The rows that must stay have
    // at least 100 s to spare, so a slow run does not change the outcome.
    const int32_t now = DynamicScreenSecondsNow();
    // Windows 600 s (screening) and 300 s (connection).
    struct Case {
        const char* ip;
        int32_t firstAgo;
        int32_t blockedAgo; // -1: never blocked (0)
        bool kept;
    } cases[] = {
        {"203.0.113.1", 400, 500, true},  // blocked less than 600 s ago
        {"203.0.113.2", 200, -1, true},   // window started less than 300 s ago
        {"203.0.113.3", 200, 700, true},  // the same, old block
        {"203.0.113.4", 400, 700, false}, // both windows over
        {"203.0.113.5", 400, -1, false},  // never blocked, window over
    };
    // The marker -1 must become 0; subtracting it like the other values would give now + 1, a
    // block that lies ahead.
    for (const auto& c : cases) Row(c.ip, now - c.firstAgo, c.blockedAgo < 0 ? 0 : now - c.blockedAgo, 1);
    Row("203.0.113.0", now - 100, now + 3600, 1); // blocked until later

    std::vector<DynamicScreenRecord> blocked;
    // 650 s reaches back to the block of 500 s ago but not to those of 700 s ago. The block that
    // ends in an hour counts with any window.
    ASSERT_TRUE(ReadBlockedDynamicScreen(Db(), blocked, 650));
    ASSERT_EQ(blocked.size(), 2u);
    EXPECT_EQ(blocked[0].ip, "203.0.113.0"); // address order
    EXPECT_EQ(blocked[1].ip, "203.0.113.1");
    blocked.clear();
    // With a window of 0 only the block that still lies ahead is left.
    ASSERT_TRUE(ReadBlockedDynamicScreen(Db(), blocked, 0));
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_EQ(blocked[0].ip, "203.0.113.0");

    EXPECT_TRUE(ExpireDynamicScreen(Db(), 600, 300));
    for (const auto& c : cases) EXPECT_EQ(Exists(c.ip), c.kept) << c.ip;
    EXPECT_TRUE(Exists("203.0.113.0"));
}

// Runs only as the child of the test below.
TEST(DynamicScreenChild, CountConnectionsFromThreads) {
    const char* root = dbtest::ChildRoot();
    if (!root) GTEST_SKIP() << "runs as a child of DynamicScreenData.TwoProcessesOfThreadsCountExactly only";
    dbtest::ChildInstallation inst(root, GlobalMutexUse::DynamicScreen);
    ASSERT_TRUE(inst.Ok());
    ASSERT_TRUE(dbtest::RunOnThreads(kThreadsPerProcess, CountConnections, std::string(root) + "child-ready",
                                     std::string(root) + "go"));
}

// The child opens its connections and creates child-ready; only then does the parent open its own
// and create go, which releases the threads of both processes at nearly the same time. The
// increments therefore overlap, and an update lost between reading and writing the count would
// leave the total below 200.
TEST_F(DynamicScreenData, TwoProcessesOfThreadsCountExactly) {
    const std::string root = inst_->Root();
    CGlobalMutex mutex;
    ASSERT_TRUE(mutex.Create(root));
    // The parent's writers reach the engine mutex through this publication; the child publishes an
    // object of its own, created for the same root.
    PublishGlobalMutex(GlobalMutexUse::DynamicScreen, &mutex);
    dbtest::ChildTest child("DynamicScreenChild.CountConnectionsFromThreads", root);
    ASSERT_TRUE(child.Started());
    const bool childReady = child.AwaitFile(root + "child-ready");
    // The file the parent creates as its ready sign is the one the child waits for as its go. The
    // parent's own threads start without a wait, and not at all when the child never got ready.
    const bool ran = childReady && dbtest::RunOnThreads(kThreadsPerProcess, CountConnections, root + "go", "");
    const bool childPassed = child.Succeeded();
    PublishGlobalMutex(GlobalMutexUse::DynamicScreen, nullptr);
    ASSERT_TRUE(childReady);
    ASSERT_TRUE(ran);
    ASSERT_TRUE(childPassed);

    DynamicScreenRecord r;
    ASSERT_TRUE(ReadDynamicScreen(r, Db(), kSharedAddress));
    EXPECT_EQ(r.cnt, 2 * kThreadsPerProcess * kWritesPerThread);
    // No row exists before the race, so several writers may find none at once; they must still end
    // up sharing a single row.
    EXPECT_EQ(Int("select count(*) from dynamicscreen where ip='192.0.2.77'"), 1);
}

// Runs only as the child of the test below: takes the engine mutex and
// keeps it until it is killed.
TEST(DynamicScreenChild, HoldTheMutexUntilKilled) {
    const char* root = dbtest::ChildRoot();
    if (!root) GTEST_SKIP() << "runs as a child of DynamicScreenData.AHolderThatDiesBlocksNobody only";
    dbtest::ChildInstallation inst(root, GlobalMutexUse::DynamicScreen);
    ASSERT_TRUE(inst.Ok());
    // The mutex is taken before the file appears, so the parent can rely on it being held once it
    // sees the file.
    ASSERT_TRUE(inst.Mutex().Wait());
    dbtest::TouchFile(std::string(root) + "holding");
    // Nobody creates this file: the wait ends when the child is killed, or when the parent is
    // gone.
    dbtest::AwaitParentFile(std::string(root) + "never");
}

// The child is killed while it holds the mutex, so none of its code gets to release it. The next
// writer must still obtain the mutex and store its row.
TEST_F(DynamicScreenData, AHolderThatDiesBlocksNobody) {
    const std::string root = inst_->Root();
    CGlobalMutex mutex;
    ASSERT_TRUE(mutex.Create(root));
    dbtest::ChildTest child("DynamicScreenChild.HoldTheMutexUntilKilled", root);
    ASSERT_TRUE(child.Started());
    ASSERT_TRUE(child.AwaitFile(root + "holding"));
    // This also waits for the child's end, so the holder is really gone before the write below
    // starts.
    child.Kill();

    PublishGlobalMutex(GlobalMutexUse::DynamicScreen, &mutex);
    DynamicScreenRecord r;
    r.ip = "192.0.2.99";
    // The result is kept and checked only after the mutex is withdrawn: a failed assertion leaves
    // the test at once and would leave a pointer to a destroyed local object published.
    const bool written = WriteDynamicScreen(r, Db());
    PublishGlobalMutex(GlobalMutexUse::DynamicScreen, nullptr);
    EXPECT_TRUE(written);
    EXPECT_TRUE(Exists("192.0.2.99"));
    EXPECT_FALSE(mutex.Release()); // the writer let go of it
}

} // namespace
