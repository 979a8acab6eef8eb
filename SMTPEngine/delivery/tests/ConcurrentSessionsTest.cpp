// Many sessions of one key at once: the handout gives each due message to
// one session, in retry order, and every message reaches the next hop once
// with its own transcript.
#include "SMTPEngine/delivery/DueMessages.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace deliverytest {
namespace {

class ConcurrentSessionsTest : public DeliveryTest {
protected:
    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
};

TEST_F(ConcurrentSessionsTest, TakersOnTheirOwnConnectionsShareTheQueueInRetryOrder) {
    constexpr int kTakers = 10;
    constexpr int kRows = 300;
    const std::string key = "L:611";
    const int64_t now = int64_t(std::time(nullptr));
    // Retry times in an order of their own, unlike the ids'.
    std::map<int64_t, int64_t> retryAtOf;
    for (int i = 0; i < kRows; ++i) {
        const int64_t id = AddMessage(key, "x@own.test", "body\r\n");
        retryAtOf[id] = now - 1000 + (i * 37) % kRows;
        SetRetryAt(id, retryAtOf[id]);
    }
    // A row that another process takes while the takers run: a snapshot
    // read before that commit still lists it.
    const int64_t elsewhere = AddMessage(key, "x@own.test", "body\r\n");
    SetRetryAt(elsewhere, now - 2000);
    const int64_t notDue = AddMessage(key, "x@own.test", "body\r\n");
    SetRetryAt(notDue, now + 600);

    std::vector<std::vector<MessageRecord>> taken(kTakers);
    std::vector<std::string> errors(kTakers);
    std::atomic<int> ready{0};
    fb::Transaction other(*db_->Handle());
    other.Start();
    fb::Statement hold(*db_->Handle(), other);
    hold.Prepare("update messages set retryat=? where id=?");
    hold.Set(1, now + 600);
    hold.Set(2, elsewhere);
    hold.Execute();
    std::vector<std::thread> takers;
    for (int n = 0; n < kTakers; ++n) {
        takers.emplace_back([&, n] {
            CSmtpDB db;
            const bool open = OpenDatabase(db);
            ++ready;
            while (ready.load() < kTakers) std::this_thread::yield();
            if (!open) {
                errors[n] = "not open: " + db.LastError();
                return;
            }
            MessageRecord record;
            while (dueMessages_.TakeNext(db, key, now + 300, record)) taken[n].push_back(record);
            errors[n] = db.LastError();
            CloseDatabase(db);
        });
    }
    other.Commit();
    for (auto& taker : takers) taker.join();

    std::set<int64_t> all;
    for (int n = 0; n < kTakers; ++n) {
        SCOPED_TRACE("taker " + std::to_string(n));
        EXPECT_EQ(errors[n], "");
        int64_t last = 0;
        for (const MessageRecord& record : taken[n]) {
            EXPECT_TRUE(all.insert(record.id).second) << "message " << record.id << " taken twice";
            // Each taker's messages follow the queue's order.
            EXPECT_GE(retryAtOf[record.id], last) << record.id;
            last = retryAtOf[record.id];
        }
    }
    EXPECT_EQ(all.size(), size_t(kRows));
    EXPECT_EQ(all.count(elsewhere), 0u);
    EXPECT_EQ(all.count(notDue), 0u);
    for (const auto& [id, retryAt] : retryAtOf) EXPECT_EQ(Row(id).attempts, 1) << id;
    EXPECT_EQ(Row(elsewhere).attempts, 0);
}

TEST_F(ConcurrentSessionsTest, TenSessionsSendEachMessageOnceWithItsOwnTranscript) {
    constexpr int kSessions = 10;
    constexpr int kMessages = 150;
    const std::string address = OwnAddress(94);
    Sink sink(address, {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();
    AddServer(612, address, 25);
    std::vector<int64_t> ids;
    for (int i = 0; i < kMessages; ++i)
        ids.push_back(AddMessage("L:612", "n" + std::to_string(i) + "@own.test",
                                 "Subject: n" + std::to_string(i) + "\r\n\r\nbody\r\n"));

    std::atomic<int> released{0};
    std::vector<std::unique_ptr<CSendThread>> threads;
    for (int i = 0; i < kSessions; ++i) {
        threads.push_back(std::make_unique<CSendThread>("L:612", &shutdown_, messages_, dueMessages_));
        threads.back()->SetKeyRelease([&released](const std::string&) { ++released; });
    }
    for (auto& thread : threads) ASSERT_EQ(thread->Start(), 0);
    for (auto& thread : threads) EXPECT_EQ(qm::WaitForOne(*thread->ThreadHandle(), 300000), 0u);
    EXPECT_EQ(released.load(), kSessions);

    std::multiset<std::string> subjects;
    for (const std::string& message : sink.Messages()) subjects.insert(message.substr(0, message.find('\n')));
    EXPECT_EQ(subjects.size(), size_t(kMessages));
    for (int i = 0; i < kMessages; ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(subjects.count("Subject: n" + std::to_string(i)), 1u);
        const MessageRecord row = Row(ids[size_t(i)]);
        EXPECT_EQ(row.state, kMsgDelivered);
        EXPECT_EQ(row.attempts, 1);
        // Stored with the state: the one sending of this message, no other's.
        const std::string transcript = Transcript(row.id);
        EXPECT_EQ(Count(transcript, "<n" + std::to_string(i) + "@own.test>"), 1) << transcript;
        EXPECT_EQ(Count(transcript, "@own.test>"), 1) << transcript;
    }
}

} // namespace
} // namespace deliverytest
