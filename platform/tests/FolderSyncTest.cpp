// Folder syncs shared by the callers that wait together.
#include "platform/FolderSync.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A sync the test holds until it lets it end, answering from a list.
class HeldSync {
public:
    explicit HeldSync(std::vector<int> answers) : answers_(std::move(answers)) {}

    // Each call takes the next ticket, starting at 0, and ends only once released_ is greater than
    // that ticket. Release(1) therefore lets call 0 return answers_[0] while call 1 stays blocked.
    // The ticket is also the index of the answer, so answers follow the order in which syncs
    // began.
    int operator()() {
        std::unique_lock<std::mutex> lock(mutex_);
        const size_t mine = begun_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ > mine; });
        return answers_.at(mine);
    }
    void WaitBegun(size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return begun_ >= count; });
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> guard(mutex_);
        // With two answers this frees tickets 0 and 1 only; a third sync would still block, so an
        // extra one cannot pass unnoticed.
        released_ = answers_.size();
        changed_.notify_all();
    }
    void Release(size_t count) {
        std::lock_guard<std::mutex> guard(mutex_);
        released_ = count;
        changed_.notify_all();
    }
    size_t Begun() {
        std::lock_guard<std::mutex> guard(mutex_);
        return begun_;
    }

private:
    std::vector<int> answers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t begun_ = 0;
    size_t released_ = 0;
};

// One caller's sync runs while four more come: those four share one sync,
// begun after they came, and each hears that sync's answer.
TEST(FolderSync, CallersThatComeDuringASyncShareTheNextOne) {
    struct Case {
        const char* what;
        std::vector<int> answers; // of the first sync and the shared one
    };
    const Case cases[] = {
        {"both succeed", {0, 0}},
        {"the shared one fails", {0, EIO}},
        {"the first fails", {EIO, 0}},
    };
    constexpr size_t kLater = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HeldSync held(c.answers);
        qm::FolderSync group([&held] { return held(); });

        int firstError = 0;
        bool firstOk = false;
        std::thread first([&] { firstOk = group.Sync(&firstError); });
        // The first sync has to be running before the others arrive, or they could be served by
        // the same sync as the first caller.
        held.WaitBegun(1);

        std::vector<int> laterErrors(kLater, 0);
        // Elements are char because the threads write to neighbouring ones at the same time;
        // vector<bool> may pack them into shared bytes, which would be a data race.
        std::vector<char> laterOk(kLater, 0);
        std::vector<std::thread> later;
        for (size_t i = 0; i < kLater; ++i)
            later.emplace_back([&, i] { laterOk[i] = group.Sync(&laterErrors[i]); });
        while (group.Waiting() < kLater) std::this_thread::yield();

        // Only call 0 is let go. The shared sync stays held, so its start can be observed before
        // any later caller returns.
        held.Release(1);
        first.join();
        EXPECT_EQ(firstOk, c.answers[0] == 0);
        EXPECT_EQ(firstError, c.answers[0]);

        held.WaitBegun(2);
        // A caller counts as waiting only until the sync that serves it begins, so the count is
        // back to zero while that sync still runs.
        EXPECT_EQ(group.Waiting(), 0u);
        held.ReleaseAll();
        for (std::thread& t : later) t.join();
        for (size_t i = 0; i < kLater; ++i) {
            EXPECT_EQ(bool(laterOk[i]), c.answers[1] == 0) << i;
            EXPECT_EQ(laterErrors[i], c.answers[1]) << i;
        }
        EXPECT_EQ(held.Begun(), 2u);
    }
}

TEST(FolderSync, SyncsARealFolderAndReportsAMissingOne) {
    qmtest::TempDir dir;
    const std::string folder = dir.Path().string();
    // Callers can share a sync only if the same path leads them to the same object.
    EXPECT_EQ(&qm::FolderSync::For(folder), &qm::FolderSync::For(folder));
    EXPECT_TRUE(qm::FolderSync::For(folder).Sync());

    int error = 0;
    EXPECT_FALSE(qm::FolderSync::For(folder + "/missing").Sync(&error));
    EXPECT_EQ(error, ENOENT);
}

} // namespace
