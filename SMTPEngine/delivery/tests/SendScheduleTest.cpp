// The retry schedule with the clock given, the failed state, a stop in the
// middle of a session, many sessions of one key at once, and the connection
// test of a mail server.
#include "SMTPEngine/delivery/SendRetry.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "database/messages/MessageBodies.h"

#include <memory>
#include <set>

namespace deliverytest {
namespace {

class SendScheduleTest : public DeliveryTest {};

TEST_F(SendScheduleTest, RetryTimesFollowTheMessageAge) {
    struct Case {
        int ageMinutes;
        const char* firstHourPeriod;
        int result;
        int periodMinutes; // -1: nothing written
    };
    const Case cases[] = {
        {10, "5", RetryRescheduled, 5}, {70, "5", RetryDelayNoticeDue, 240}, {320, "5", RetryRescheduled, 240},
        {7201, "5", RetryExpired, -1},  {10, "0", RetryRescheduled, 1},      {10, "1", RetryRescheduled, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ageMinutes) + " minutes old, FirstHourPeriod " + c.firstHourPeriod);
        Setting("RemoteDelivery", "FirstHourPeriod", c.firstHourPeriod);
        const int64_t id = AddMessage("D:far.test", "x@far.test", "body\r\n");
        const MessageRecord message = Row(id);
        const int64_t now = message.datetime.ToUnixTime() + int64_t(c.ageMinutes) * 60;
        const std::string file = qm::MakeTempFileName();

        EXPECT_EQ(ScheduleRetry(*db_, message, kMsgDeferred, now, file), c.result);

        const MessageRecord after = Row(id);
        if (c.periodMinutes < 0) {
            EXPECT_EQ(after.state, kMsgQueued);
            EXPECT_EQ(after.attempts, message.attempts);
        } else {
            EXPECT_EQ(after.state, kMsgDeferred);
            EXPECT_EQ(after.retryat, now + int64_t(c.periodMinutes) * 60);
            EXPECT_EQ(after.attempts, message.attempts + 1);
        }
        // Only a plain reschedule drops the file; the others still need it.
        EXPECT_EQ(fs::exists(file), c.result != RetryRescheduled);
        fs::remove(file);
    }
}

TEST_F(SendScheduleTest, AnExpiredMessageFailsWhenItIsDeferred) {
    // Six days old and refused for now: no further try, state 4.
    const std::string address = OwnAddress(90);
    Sink sink(address, {"-r", "RCPT"});
    ASSERT_TRUE(sink.Ready()) << sink.Output();
    AddServer(503, address, 25);
    const int64_t id = AddMessage("L:503", "x@own.test", "Subject: s\r\n\r\nhi\r\n", "a@b.test", 6 * 1440);
    RunSession("L:503");
    EXPECT_EQ(State(id), kMsgFailed);
}

TEST_F(SendScheduleTest, FailedStateDropsTheBodyWhenAsked) {
    Setting("Archiving", "DeleteMsgAfterFailed", "YES");
    // A bounce: no notice is due, only the final state.
    const int64_t id = AddMessage("D:far.test", "x@far.test", "body\r\n", "");
    const MessageRecord message = Row(id);
    const std::string file = qm::MakeTempFileName();
    EXPECT_TRUE(SendPermFailureDSN("", file, *db_, messages_, message, false, true, true));
    EXPECT_EQ(State(id), kMsgFailed);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(ReadMsgBodyToFile(*db_, message.msgbodyid, qm::MakeTempFileName()));
    Setting("Archiving", "DeleteMsgAfterFailed", "NO");
}

TEST_F(SendScheduleTest, AStopGivesBackATakenMessageNoneOfWhichWentOut) {
    struct Case {
        const char* mode; // the peer holds the session here until it stops
        int messages;     // queued; the last is the one the stop meets
        bool givenBack;   // due at once as before its take, else reserved
    };
    const Case cases[] = {
        {"hold-greeting-once", 1, true},
        // Taken ahead while the first went out.
        {"hold-second-mail", 2, true},
        // The body has begun: the peer may hold it, so it waits.
        {"hold-data-once", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        SetUp();
        const std::string dump = (temp_ / (std::string("stop-") + c.mode)).string();
        PythonPeer peer({"script", c.mode, dump});
        ASSERT_NE(peer.Port(), 0) << peer.Output();
        AddServer(505, "127.0.0.1", peer.Port());
        const int64_t now = int64_t(std::time(nullptr));
        std::vector<int64_t> ids;
        for (int i = 0; i < c.messages; ++i) {
            ids.push_back(AddMessage("L:505", "x@own.test", "Subject: s\r\n\r\n" + std::string(20000, 'b')));
            SetRetryAt(ids.back(), now - 300 + i);
        }
        const MessageRecord before = Row(ids.back());

        CSendThread thread("L:505", &shutdown_, messages_, dueMessages_);
        ASSERT_EQ(thread.Start(), 0);
        // Stopped either way: the thread must end before it goes.
        EXPECT_TRUE(peer.WaitFor("HOLDING")) << peer.Output();
        shutdown_.Set();
        EXPECT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 60000), 0u);
        shutdown_.Reset();

        for (size_t i = 0; i + 1 < ids.size(); ++i) EXPECT_EQ(State(ids[i]), kMsgDelivered);
        const MessageRecord after = Row(ids.back());
        EXPECT_EQ(after.state, kMsgQueued);
        if (c.givenBack) {
            EXPECT_EQ(after.retryat, before.retryat);
            EXPECT_EQ(after.attempts, before.attempts);
        } else {
            EXPECT_GE(after.retryat, now + 5 * 60);
            EXPECT_EQ(after.attempts, before.attempts + 1);
        }
    }
}

TEST_F(SendScheduleTest, TenSessionsOfOneKeyDeliverEveryMessageOnce) {
    const std::string address = OwnAddress(91);
    Sink sink(address, {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();
    AddServer(504, address, 25);
    std::vector<int64_t> ids;
    for (int i = 0; i < 200; ++i)
        ids.push_back(AddMessage("L:504", "x@own.test", "Subject: n" + std::to_string(i) + "\r\n\r\nbody\r\n"));

    std::atomic<int> released{0};
    std::vector<std::unique_ptr<CSendThread>> threads;
    for (int i = 0; i < 10; ++i) {
        threads.push_back(std::make_unique<CSendThread>("L:504", &shutdown_, messages_, dueMessages_));
        threads.back()->SetKeyRelease([&released](const std::string&) { ++released; });
    }
    for (auto& thread : threads) ASSERT_EQ(thread->Start(), 0);
    for (auto& thread : threads) EXPECT_EQ(qm::WaitForOne(*thread->ThreadHandle(), 300000), 0u);

    EXPECT_EQ(released.load(), 10);
    for (int64_t id : ids) EXPECT_EQ(State(id), kMsgDelivered) << id;
    std::multiset<std::string> subjects;
    for (const std::string& message : sink.Messages()) subjects.insert(message.substr(0, message.find('\n')));
    EXPECT_EQ(subjects.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(subjects.count("Subject: n" + std::to_string(i)), 1u) << i;
}

TEST_F(SendScheduleTest, ConnectionTestReportsTheServersAnswer) {
    const std::string address = OwnAddress(92);
    Sink sink(address, {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();

    auto runTest = [this](const std::string& key, const MailServerRecord& server) {
        std::string result;
        CSendThread thread(key, &shutdown_, messages_, dueMessages_);
        thread.Socket().SetConnectionTest(server, &result);
        EXPECT_EQ(thread.Start(), 0);
        EXPECT_EQ(qm::WaitForOne(*thread.ThreadHandle(), 60000), 0u);
        return result;
    };
    MailServerRecord server;
    EXPECT_NE(runTest("TN" + address + ":25", server).find("250"), std::string::npos);
    // Nothing listens on the next address: the socket's error.
    EXPECT_NE(runTest("TN" + OwnAddress(93) + ":25", server).find("refused"), std::string::npos);
    EXPECT_EQ(DestIpRows(1), 0);
}

} // namespace
} // namespace deliverytest
