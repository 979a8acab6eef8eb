// The system-mail worker against the real server: jobs run in the order
// posted on a connection of the worker's own, each with a log of its own;
// the worker's end runs what is still queued; without a connection nothing
// is queued, so that the poster does the job itself.
#include "database/connection/SmtpDB.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/log/Log.h"
#include "platform/Event.h"
#include "platform/Wait.h"
#include "services/SystemMailWorker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class SystemMailWorkerTest : public dbtest::SharedDatabaseTest {
protected:
    void TearDown() override { RegisterThreadDatabaseFactory({}); }
};

TEST_F(SystemMailWorkerTest, JobsRunInOrderAndTheEndRunsWhatIsQueued) {
    RegisterDatabaseForThreads();
    std::vector<int> ran;
    std::vector<std::pair<std::string, int>> logs;
    qm::Event release(qm::EventReset::Manual, false);
    CSessionLog request;
    request.Write("the request's own line", CSessionLog::Note, 1);
    {
        CSystemMailWorker worker([&logs](CSessionLog& log, int logType) { logs.emplace_back(log.GetText(), logType); });
        ASSERT_TRUE(worker.Post([&release](CSmtpDB&, CSessionLog&) { release.Wait(qm::kInfinite); }, request, LogHTTP));
        for (int job = 1; job <= 3; ++job)
            ASSERT_TRUE(worker.Post(
                [this, &ran, job](CSmtpDB& db, CSessionLog& log) {
                    EXPECT_NE(&db, &Db());
                    EXPECT_TRUE(db.IsConnected());
                    ran.push_back(job);
                    log.Write("job " + std::to_string(job), CSessionLog::Note, 1);
                },
                request, job == 3 ? LogSystem : LogHTTP));
        EXPECT_TRUE(ran.empty());
        release.Set();
    }
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[0].first, "");
    for (int job = 1; job <= 3; ++job) {
        EXPECT_NE(logs[job].first.find("job " + std::to_string(job)), std::string::npos) << logs[job].first;
        EXPECT_EQ(logs[job].first.find("the request's own line"), std::string::npos) << logs[job].first;
    }
    EXPECT_EQ(logs[2].second, LogHTTP);
    EXPECT_EQ(logs[3].second, LogSystem);
}

// A full queue takes no more: the poster does that job itself, and what
// was queued still runs.
TEST_F(SystemMailWorkerTest, AFullQueueHandsTheJobBack) {
    RegisterDatabaseForThreads();
    qm::Event release(qm::EventReset::Manual, false);
    int ran = 0;
    {
        CSystemMailWorker worker([](CSessionLog&, int) {});
        ASSERT_TRUE(
            worker.Post([&release](CSmtpDB&, CSessionLog&) { release.Wait(qm::kInfinite); }, CSessionLog(), LogHTTP));
        // The holding job may still be queued or already running.
        size_t posted = 0;
        while (worker.Post([&ran](CSmtpDB&, CSessionLog&) { ++ran; }, CSessionLog(), LogHTTP)) ++posted;
        EXPECT_GE(posted, CSystemMailWorker::kMaxQueued - 1);
        EXPECT_LE(posted, CSystemMailWorker::kMaxQueued);
        release.Set();
        worker.Drain();
        EXPECT_EQ(ran, int(posted));
        EXPECT_TRUE(worker.Post([&ran](CSmtpDB&, CSessionLog&) { ++ran; }, CSessionLog(), LogHTTP));
    }
    EXPECT_GT(ran, 0);
}

TEST_F(SystemMailWorkerTest, WithoutAConnectionNothingIsQueued) {
    RegisterThreadDatabaseFactory({});
    CSystemMailWorker worker;
    bool ran = false;
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_FALSE(worker.Post([&ran](CSmtpDB&, CSessionLog&) { ran = true; }, CSessionLog(), LogHTTP));
    worker.Drain();
    EXPECT_FALSE(ran);
}

} // namespace
