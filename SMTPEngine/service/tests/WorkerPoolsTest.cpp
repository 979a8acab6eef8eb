// The send and POP pool rules as tables: how many workers a key gets, which
// POP host may be polled, and what the releases undo. The workers are held
// until the row ends, so every count stays as the rule left it.
#include "SMTPEngine/service/WorkerPools.h"

#include "database/connection/GlobalSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// The pools read their sizes at each decision; a test changes them in memory.
void SetDomainSetting(const char* name, const char* value) {
    // Neither loaded nor saved: the value lives in the process's settings only, so these tests
    // need no database. It stays after a test, which is why each one sets the sizes it depends on.
    CGlobalSettingsMap& domain = GlobalSettings("Domain");
    domain.SetString(name, value);
    domain.MergeChanges();
}

// A worker that holds its place in the pool until the stop event.
class HeldWorker : public CThread {
public:
    // The stop event goes in as the first handle, as the pools ask of their send workers. No end
    // message or key release is set up, so a worker leaves the pool only when a test removes it or
    // waits for it, and its key only by an explicit release.
    explicit HeldWorker(qm::Waitable* stop) {
        m_noDatabase = true;
        m_handles.push_back(stop);
    }
};

// One maker serves all three kinds of worker. The factories capture `this` and the pools keep a
// pointer to `stop`, so this object must stay where it is and outlive the pools made from it.
struct Factories {
    qm::Event stop{qm::EventReset::Manual, false};
    int created = 0;
    int failFrom = -1; // the creation from which on no worker can be made

    CWorkerPools MakePools() {
        // The pools hold mutexes and can be neither copied nor moved. Returning the temporary
        // directly builds it in the caller's own object; a named local would not compile.
        return CWorkerPools(
            &stop, [this](const std::string&, qm::Waitable* s) { return Make(s); },
            [this](const PopSourceRecord&, bool, TestRunHolder, qm::Waitable* s) { return Make(s); },
            [this](const std::string&, const MailServerRecord&, TestRunHolder, qm::Waitable* s) { return Make(s); });
    }
    std::unique_ptr<CThread> Make(qm::Waitable* s) {
        // With `failFrom` 2 the first two creations succeed and the third returns null, as does
        // every later one, since a refusal does not raise `created`. A negative value never
        // refuses.
        if (failFrom >= 0 && created >= failFrom) return nullptr;
        ++created;
        return std::make_unique<HeldWorker>(s);
    }
};

// The order of the members matters: `pools` is built from `factories` and destroyed before it.
struct PoolsFixture {
    Factories factories;
    CWorkerPools pools = factories.MakePools();
    // Runs before the members are destroyed. The held workers wait on `factories.stop`, so they
    // are told to end and waited for while that event still exists.
    ~PoolsFixture() {
        factories.stop.Set();
        pools.WaitSendThreads();
        pools.WaitPopThreads();
    }
};

enum class Op { Spawn, Release };

// For a spawn `expected` is a difference, for a release the absolute count that remains; `due`
// plays no part in a release.
struct SendStep {
    Op op;
    std::string key;
    int due;
    int expected; // Spawn: workers started; Release: the key's count after
};

struct SendCase {
    const char* name;
    // Text, as the setting is stored, so that rows can also try values such as "0" and "-4".
    const char* pool;
    int failFrom;
    std::vector<SendStep> steps;
};

// Fills the pool to an exact size: a remote key gets one worker however much is due, so `count`
// different keys give `count` workers, as long as the pool has room.
std::vector<SendStep> RemoteKeys(int count) {
    std::vector<SendStep> steps;
    for (int i = 0; i < count; ++i) steps.push_back({Op::Spawn, "D:remote" + std::to_string(i) + ".test", 1, 1});
    return steps;
}

std::vector<SendStep> Then(std::vector<SendStep> first, const std::vector<SendStep>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

// Each row replays its steps on new pools and checks after every spawn that the number of workers
// and the key's count grew by the same amount.
TEST(WorkerPoolsTest, SendSpawnAndReleaseFollowTheKeyRules) {
    // Own servers may have min(pool - running, 10) workers, less those they already have, and
    // never more than are due. With 25 of 30 running that is 5; when 3 of those 25 are their own,
    // 2 more start. The size check refuses only above the pool, so a pool of 3 takes a fourth
    // worker for a remote key, after which nothing starts, not even for own servers.
    const std::vector<SendCase> cases = {
        {"own servers, 25 due, empty pool of 30", "30", -1, {{Op::Spawn, "L:7", 25, 10}}},
        {"own servers, 25 due, 25 running", "30", -1, Then(RemoteKeys(25), {{Op::Spawn, "L:7", 25, 5}})},
        {"own servers that already have 3, 25 running", "30", -1,
         Then(RemoteKeys(22), {{Op::Spawn, "L:7", 3, 3}, {Op::Spawn, "L:7", 25, 2}})},
        {"own servers, fewer due than free", "30", -1, {{Op::Spawn, "L:7", 4, 4}, {Op::Spawn, "L:7", 3, 3}}},
        {"lower-case l is a domain key", "30", -1, {{Op::Spawn, "l:7", 25, 10}}},
        {"nothing due starts nothing", "30", -1, {{Op::Spawn, "L:7", 0, 0}}},
        {"remote key with a worker gets no second",
         "30",
         -1,
         {{Op::Spawn, "D:example.test", 50, 1}, {Op::Spawn, "D:example.test", 50, 0}}},
        {"full pool still starts one remote key, then none", "3", -1,
         Then(RemoteKeys(3),
              {{Op::Spawn, "D:one-more.test", 1, 1}, {Op::Spawn, "D:next.test", 1, 0}, {Op::Spawn, "L:7", 5, 0}})},
        {"pool below 2 counts as 1",
         "0",
         -1,
         {{Op::Spawn, "L:7", 5, 1}, {Op::Spawn, "D:a.test", 1, 1}, {Op::Spawn, "D:b.test", 1, 0}}},
        {"negative pool counts as 1", "-4", -1, {{Op::Spawn, "L:7", 5, 1}, {Op::Spawn, "L:7", 5, 0}}},
        {"a worker that cannot be made ends the call", "30", 2, {{Op::Spawn, "L:7", 5, 2}}},
        {"release counts down, then removes the key",
         "30",
         -1,
         {{Op::Spawn, "L:7", 3, 3},
          {Op::Release, "L:7", 0, 2},
          {Op::Release, "L:7", 0, 1},
          {Op::Release, "L:7", 0, 0},
          {Op::Release, "L:7", 0, 0},
          {Op::Release, "D:never.test", 0, 0}}},
        {"a released remote key gets a worker again",
         "30",
         -1,
         {{Op::Spawn, "D:example.test", 1, 1},
          {Op::Release, "D:example.test", 0, 0},
          {Op::Spawn, "D:example.test", 1, 1}}},
    };
    for (const SendCase& test : cases) {
        SCOPED_TRACE(test.name);
        SetDomainSetting("SendThreadPool", test.pool);
        // New for each row, so counts start at zero; its destructor ends the row's workers before
        // the next row begins.
        PoolsFixture fixture;
        fixture.factories.failFrom = test.failFrom;
        for (size_t i = 0; i < test.steps.size(); ++i) {
            const SendStep& step = test.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " " + step.key);
            if (step.op == Op::Spawn) {
                // Nothing leaves the pool while a row runs, so the unsigned difference taken below
                // cannot wrap around.
                const size_t before = fixture.pools.SendThreadCount();
                const int keyBefore = fixture.pools.SendKeyCount(step.key);
                fixture.pools.SpawnSendThreads(step.key, step.due);
                EXPECT_EQ(fixture.pools.SendThreadCount() - before, size_t(step.expected));
                EXPECT_EQ(fixture.pools.SendKeyCount(step.key) - keyBefore, step.expected);
            } else {
                // A release lowers the key's count but leaves the worker in the pool, so a key can
                // be spawned again while its earlier worker still holds a place. Releasing a key
                // that is not counted changes nothing.
                fixture.pools.ReleaseSendKey(step.key);
                EXPECT_EQ(fixture.pools.SendKeyCount(step.key), step.expected);
            }
        }
    }
}

struct PopStep {
    Op op;
    std::string host;
    // True for a test from the web page, which passes over both the pool size and the host rule.
    bool test;
    bool started; // Spawn: a handle came back; Release: ignored
};

struct PopCase {
    const char* name;
    const char* pool;
    std::vector<PopStep> steps;
};

// With a pool of 2, polls start at 0, 1 and 2 running workers and are refused at 3, where a test
// still starts. Polled hosts form a set: a test on a host already polled adds no second entry, and
// one release clears the host.
TEST(WorkerPoolsTest, PopSpawnHoldsOneRetrievalPerHost) {
    const std::vector<PopCase> cases = {
        {"a host being polled gets no second account",
         "5",
         {{Op::Spawn, "pop.example.test", false, true}, {Op::Spawn, "pop.example.test", false, false}}},
        {"host names compare exactly",
         "5",
         {{Op::Spawn, "pop.example.test", false, true}, {Op::Spawn, "POP.example.test", false, true}}},
        {"a released host can be polled again",
         "5",
         {{Op::Spawn, "pop.example.test", false, true},
          {Op::Release, "pop.example.test", false, false},
          {Op::Spawn, "pop.example.test", false, true}}},
        {"a test runs while the host is polled, then holds it",
         "5",
         {{Op::Spawn, "pop.example.test", false, true},
          {Op::Spawn, "pop.example.test", true, true},
          {Op::Release, "pop.example.test", false, false},
          {Op::Spawn, "test.example.test", true, true},
          {Op::Spawn, "test.example.test", false, false}}},
        {"the pool can reach its size plus one, then refuses",
         "2",
         {{Op::Spawn, "a.test", false, true},
          {Op::Spawn, "b.test", false, true},
          {Op::Spawn, "c.test", false, true},
          {Op::Spawn, "d.test", false, false},
          {Op::Spawn, "d.test", true, true}}},
        {"pool below 2 counts as 1",
         "1",
         {{Op::Spawn, "a.test", false, true}, {Op::Spawn, "b.test", false, true}, {Op::Spawn, "c.test", false, false}}},
    };
    for (const PopCase& test : cases) {
        SCOPED_TRACE(test.name);
        SetDomainSetting("PopThreadPool", test.pool);
        PoolsFixture fixture;
        for (size_t i = 0; i < test.steps.size(); ++i) {
            const PopStep& step = test.steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " " + step.host);
            if (step.op == Op::Release) {
                fixture.pools.ReleasePopHost(step.host);
                EXPECT_FALSE(fixture.pools.IsHostPolled(step.host));
                continue;
            }
            PopSourceRecord account;
            // The pool rules look at nothing in the account but its host.
            account.Host = step.host;
            const size_t before = fixture.pools.PopThreadCount();
            qm::ThreadHandle* handle =
                fixture.pools.SpawnPopThread(account, step.test, std::make_shared<TestRunResult>());
            EXPECT_EQ(handle != nullptr, step.started);
            EXPECT_EQ(fixture.pools.PopThreadCount() - before, size_t(step.started ? 1 : 0));
            // Checked for started steps only: a refused host may still be held by an earlier
            // worker, or may never have been entered because the pool was full.
            if (step.started) {
                EXPECT_TRUE(fixture.pools.IsHostPolled(step.host));
            }
        }
    }
}

// A connection test counts as a send worker of its own "TN" key.
TEST(WorkerPoolsTest, TestSendRunsOncePerServerWithinThePool) {
    struct Step {
        const char* what;
        const char* server; // null: fill the pool with remote keys instead
        int16_t port;
        bool started;
    };
    struct Case {
        const char* name;
        const char* pool;
        std::vector<Step> steps;
    };
    // The key holds host and port, so port 2525 on the same host is a separate test. The fill step
    // starts three workers in a pool of 2 as well as in one of 3. Three is above 2, so the test is
    // refused there; it is not above 3, so one test starts, and the fourth worker then shuts out
    // the next.
    const std::vector<Case> cases = {
        {"one test per server and port",
         "30",
         {{"first", "TNmx.test", 25, true},
          {"same again", "TNmx.test", 25, false},
          {"other port", "TNmx.test", 2525, true},
          {"other host", "TNmx2.test", 25, true}}},
        {"a pool over its size refuses the test", "2", {{"fill", nullptr, 0, true}, {"test", "TNmx.test", 25, false}}},
        {"a pool at its size still takes one",
         "3",
         {{"fill", nullptr, 0, true}, {"test", "TNmx.test", 25, true}, {"next", "TNmx2.test", 25, false}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SetDomainSetting("SendThreadPool", test.pool);
        PoolsFixture fixture;
        for (const Step& step : test.steps) {
            SCOPED_TRACE(step.what);
            if (!step.server) {
                for (int i = 0; i < 3; ++i) fixture.pools.SpawnSendThreads("D:fill" + std::to_string(i) + ".test", 1);
                continue;
            }
            MailServerRecord server;
            server.Server = step.server;
            server.smtpport = step.port;
            const std::string key = CWorkerPools::TestSendKey(server);
            // A refused repeat finds the count already at 1, so the check is on the change and not
            // on the value.
            const int before = fixture.pools.SendKeyCount(key);
            qm::ThreadHandle* handle = fixture.pools.SpawnTestSendThread(server, std::make_shared<TestRunResult>());
            EXPECT_EQ(handle != nullptr, step.started);
            EXPECT_EQ(fixture.pools.SendKeyCount(key) - before, step.started ? 1 : 0);
        }
    }
    SetDomainSetting("SendThreadPool", "30");
    PoolsFixture fixture;
    MailServerRecord server;
    server.Server = "TNmx.test";
    // The same record is used for both starts and for the release, so the three calls agree on the
    // key. The first worker is still in the pool at the second start: it is the key's count, not
    // the worker's end, that lets the server be tested again.
    ASSERT_NE(fixture.pools.SpawnTestSendThread(server, std::make_shared<TestRunResult>()), nullptr);
    // Its session gives the key back; then the server can be tested again.
    fixture.pools.ReleaseSendKey(CWorkerPools::TestSendKey(server));
    EXPECT_NE(fixture.pools.SpawnTestSendThread(server, std::make_shared<TestRunResult>()), nullptr);
}

// The router may still hand out keys while the engine stops: a session
// started then would take a message only to be cut short.
TEST(WorkerPoolsTest, NothingStartsOnceTheStopIsSet) {
    SetDomainSetting("SendThreadPool", "30");
    SetDomainSetting("PopThreadPool", "5");
    PoolsFixture fixture;
    // Set before the first spawn. The fixture's destructor sets it again, which does no harm.
    fixture.factories.stop.Set();
    fixture.pools.SpawnSendThreads("L:7", 5);
    fixture.pools.SpawnSendThreads("D:example.test", 1);
    MailServerRecord server;
    server.Server = "TNmx.test";
    EXPECT_EQ(fixture.pools.SpawnTestSendThread(server, std::make_shared<TestRunResult>()), nullptr);
    PopSourceRecord account;
    account.Host = "pop.example.test";
    EXPECT_EQ(fixture.pools.SpawnPopThread(account, false, nullptr), nullptr);
    // A page test skips the pool and host rules, but not the stop.
    EXPECT_EQ(fixture.pools.SpawnPopThread(account, true, std::make_shared<TestRunResult>()), nullptr);
    // Zero creations show that the spawns turned back before they asked a factory, so no worker
    // was made and then dropped.
    EXPECT_EQ(fixture.factories.created, 0);
    EXPECT_EQ(fixture.pools.SendKeyCount("D:example.test"), 0);
    EXPECT_FALSE(fixture.pools.IsHostPolled(account.Host));
}

TEST(WorkerPoolsTest, EndedWorkersLeaveThePools) {
    PoolsFixture fixture;
    SetDomainSetting("SendThreadPool", "30");
    SetDomainSetting("PopThreadPool", "5");
    fixture.pools.SpawnSendThreads("L:7", 2);
    PopSourceRecord account;
    account.Host = "pop.example.test";
    qm::ThreadHandle* pop = fixture.pools.SpawnPopThread(account, false, nullptr);
    ASSERT_NE(pop, nullptr);
    // Has to come before the removal, which waits without a limit for the worker's thread: a held
    // worker that was never told to stop would block the test for good.
    fixture.factories.stop.Set();

    // Stands in for the POP end message, which leads to this same call. The second call only
    // compares the handle's address with those in the pool and finds none, so the handle is not
    // read after its worker has gone.
    fixture.pools.RemovePopThread(pop);
    fixture.pools.RemovePopThread(pop); // a second end message is ignored
    EXPECT_EQ(fixture.pools.PopThreadCount(), 0u);
    // Empties the pool but does not touch the key counts, which only a release lowers.
    fixture.pools.WaitSendThreads();
    EXPECT_EQ(fixture.pools.SendThreadCount(), 0u);
    // The key stays counted until its session releases it.
    EXPECT_EQ(fixture.pools.SendKeyCount("L:7"), 2);
}

// A worker that stays busy after the stop until the test lets it go, and
// counts the deletion of its object.
class LingeringWorker : public CThread {
public:
    // Both references must outlive the worker, which can itself outlive the pools that started it.
    LingeringWorker(qm::Waitable* stop, qm::Event& letGo, std::atomic<int>& deleted)
        : letGo_(letGo), deleted_(deleted) {
        m_noDatabase = true;
        m_handles.push_back(stop);
    }
    ~LingeringWorker() override { ++deleted_; }
    // Holds the thread in its shutdown until the test sets `letGo`, well past the 1000 ms the
    // pools wait for it. The write that follows would land in freed memory if the pools had
    // deleted the object by then.
    void OnShutdown() override {
        letGo_.Wait(qm::kInfinite);
        finished_ = true; // its own object, still in use after the stop's wait
    }

private:
    qm::Event& letGo_;
    std::atomic<int>& deleted_;
    bool finished_ = false;
};

TEST(WorkerPoolsTest, AWorkerStillRunningAfterTheWaitKeepsItsObjectUntilItEnds) {
    SetDomainSetting("SendThreadPool", "30");
    // In the second round the pools go while the worker runs. The wait has already moved the
    // worker to the list shared by the whole process, so destroying them must not delete it.
    for (const bool poolsGoFirst : {false, true}) {
        SCOPED_TRACE(poolsGoFirst ? "the pools destroyed while it runs" : "the pools stay");
        qm::Event stop{qm::EventReset::Manual, false};
        qm::Event letGo{qm::EventReset::Manual, false};
        std::atomic<int> deleted{0};
        // A plain pointer to the worker, as the pools own it. It may be used until the last wait
        // of the round, which deletes the object.
        LingeringWorker* made = nullptr;
        auto make = [&](const std::string&, qm::Waitable* s) -> std::unique_ptr<CThread> {
            auto worker = std::make_unique<LingeringWorker>(s, letGo, deleted);
            made = worker.get();
            return worker;
        };
        auto pools = std::make_unique<CWorkerPools>(&stop, make, nullptr);
        pools->SpawnSendThreads("D:example.test", 1);
        ASSERT_EQ(pools->SendThreadCount(), 1u);
        stop.Set();
        // Gives up after 1000 ms, posts a quit to the worker and moves it out of the pool, so the
        // count is 0 although its thread still runs.
        pools->WaitSendThreads();
        EXPECT_EQ(pools->SendThreadCount(), 0u);
        if (poolsGoFirst) pools.reset();
        EXPECT_EQ(deleted, 0);

        letGo.Set();
        made->ThreadHandle()->Wait(qm::kInfinite);
        // The end of the thread alone frees nothing; the object stays until some later wait looks
        // for ended workers.
        EXPECT_EQ(deleted, 0);
        // The next stop's wait frees what has ended since.
        CWorkerPools(&stop, make, nullptr).WaitSendThreads();
        // Other pools than the ones that started the worker could free it, because the list of
        // outliving workers belongs to the process and not to one CWorkerPools.
        EXPECT_EQ(deleted, 1);
    }
}

// A worker busy through the whole of a re-initialisation's wait, which then
// resets the stop event for the workers it starts: the worker never saw the
// event set, and still ends once it is back in its loop.
class SlowStartingWorker : public CThread {
public:
    SlowStartingWorker(qm::Waitable* stop, qm::Event& letGo) : letGo_(letGo) {
        m_noDatabase = true;
        m_handles.push_back(stop);
    }
    // The base start-up is done first and its answer passed on; the block comes after it, before
    // the thread gets to its loop.
    bool OnStartup() override {
        const bool started = CThread::OnStartup();
        letGo_.Wait(qm::kInfinite);
        return started;
    }

private:
    qm::Event& letGo_;
};

TEST(WorkerPoolsTest, AWorkerThatMissedTheStopOfAReInitialisationStillEnds) {
    SetDomainSetting("SendThreadPool", "30");
    qm::Event stop{qm::EventReset::Manual, false};
    qm::Event letGo{qm::EventReset::Manual, false};
    CThread* made = nullptr;
    auto make = [&](const std::string&, qm::Waitable* s) -> std::unique_ptr<CThread> {
        auto worker = std::make_unique<SlowStartingWorker>(s, letGo);
        made = worker.get();
        return worker;
    };
    CWorkerPools pools(&stop, make, nullptr);
    pools.SpawnSendThreads("D:example.test", 1);
    ASSERT_NE(made, nullptr);
    stop.Set();
    // The worker is still in its start-up when the 1000 ms are over, so it is given a quit and put
    // aside.
    pools.WaitSendThreads();
    // From here the event is clear again, as after a re-initialisation. When `letGo` frees the
    // worker, the quit waiting in its queue is what ends it.
    stop.Reset();
    letGo.Set();
    // Bounded only against a hang: the worker runs on until the next stop
    // when nothing but the event tells it to end.
    EXPECT_TRUE(made->ThreadHandle()->Wait(60000));
    // Reached even when the check above fails, since that is an EXPECT. The worker refers to both
    // local events, so it must have ended before they go out of scope.
    stop.Set();
    EXPECT_TRUE(CWorkerPools::WaitOutlivingWorkers(qm::kInfinite));
}

// The end of a run frees the engine only once its workers have ended: the
// last wait says whether one is still running, and frees those that ended.
TEST(WorkerPoolsTest, TheLastWaitTellsWhetherAWorkerStillRuns) {
    SetDomainSetting("SendThreadPool", "30");
    qm::Event stop{qm::EventReset::Manual, false};
    qm::Event letGo{qm::EventReset::Manual, false};
    std::atomic<int> deleted{0};
    auto make = [&](const std::string&, qm::Waitable* s) -> std::unique_ptr<CThread> {
        return std::make_unique<LingeringWorker>(s, letGo, deleted);
    };
    CWorkerPools pools(&stop, make, nullptr);
    pools.SpawnSendThreads("D:example.test", 1);
    stop.Set();
    // After this the worker is no longer in the pool, and the static wait is what still keeps
    // track of it.
    pools.WaitSendThreads();

    // A timeout of 0 only asks: the worker is still held by `letGo`, so the answer is false and
    // its object stays.
    EXPECT_FALSE(CWorkerPools::WaitOutlivingWorkers(0));
    EXPECT_EQ(deleted, 0);
    letGo.Set();
    // Returns once the thread has ended, and has deleted the object by then, as the count shows.
    EXPECT_TRUE(CWorkerPools::WaitOutlivingWorkers(qm::kInfinite));
    EXPECT_EQ(deleted, 1);
    // With nobody left the answer is true at once. The list is shared by all tests of the process,
    // so a worker left behind by an earlier one would make this fail.
    EXPECT_TRUE(CWorkerPools::WaitOutlivingWorkers(0));
}

} // namespace
