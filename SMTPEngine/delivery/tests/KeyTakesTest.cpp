// The shared taker of a key's sessions: takes asked for at once each get
// their own due row, in the queue's order, with the delivered state that
// went with them committed; a take nobody collects gives its row back.
#include "SMTPEngine/delivery/DueMessages.h"
#include "SMTPEngine/delivery/KeyTakes.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "database/connection/RecordsDb.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace deliverytest {
namespace {

using KeyTakesTest = DeliveryTest;

TEST_F(KeyTakesTest, TakesAskedAtOnceEachGetTheirOwnRowAndWhatNobodyCollectsGoesBack) {
    const std::string key = "L:641";
    const int64_t now = int64_t(std::time(nullptr));
    constexpr int kDue = 6;
    std::vector<int64_t> due; // in retry order
    for (int i = 0; i < kDue; ++i) {
        due.push_back(AddMessage(key, "d" + std::to_string(i) + "@own.test", "Subject: d\r\n\r\nbody\r\n"));
        SetRetryAt(due.back(), now - 100 + i);
    }
    // Messages a session has sent: their states ride with the takes.
    std::vector<int64_t> sent;
    for (int i = 0; i < 3; ++i) {
        sent.push_back(AddMessage(key, "s" + std::to_string(i) + "@own.test", "Subject: s\r\n\r\nbody\r\n"));
        SetRetryAt(sent.back(), now + 300);
    }

    struct Round {
        const char* name;
        int tickets;
        int abandoned; // index of the ticket given up at once (-1: none)
        int sentFrom;  // tickets from this index on carry a sent message (while there are any)
        int expectedTaken;
    };
    const Round rounds[] = {
        {"four at once, one given up", 4, 1, 2, 3},
        {"more than are due", 5, -1, 0, 3},
    };
    DueMessageHandout handout;
    std::set<int64_t> takenRows;
    std::set<int64_t> storedSent;
    std::size_t nextSent = 0;
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.name);
        {
            KeyTakes takes(handout, key);
            ASSERT_TRUE(takes.WaitUntilOpen());
            std::vector<KeyTakes::Ticket> tickets;
            std::map<int, int64_t> sentOf;
            for (int i = 0; i < round.tickets; ++i) {
                DeliveredMsg delivered;
                const bool withSent = i >= round.sentFrom && nextSent < sent.size();
                if (withSent) {
                    delivered.messageId = sent[nextSent++];
                    sentOf[i] = delivered.messageId;
                }
                tickets.push_back(takes.Start(now + 300, withSent ? &delivered : nullptr));
            }
            if (round.abandoned >= 0) takes.Abandon(tickets[size_t(round.abandoned)]);
            int taken = 0;
            for (int i = 0; i < round.tickets; ++i) {
                if (i == round.abandoned) continue;
                const KeyTakes::Result result = takes.Collect(tickets[size_t(i)]);
                EXPECT_TRUE(result.ran) << i;
                EXPECT_EQ(result.delivered, sentOf.count(i) == 1) << i;
                EXPECT_TRUE(!result.deliveredStored || result.delivered) << i;
                if (result.deliveredStored) storedSent.insert(sentOf[i]);
                if (!result.taken) continue;
                // A take commits the state that went with it.
                EXPECT_EQ(result.deliveredStored, result.delivered) << i;
                ++taken;
                EXPECT_TRUE(takenRows.insert(result.record.id).second) << "row " << result.record.id << " taken twice";
                EXPECT_TRUE(result.body.read) << i;
                EXPECT_EQ(result.retryAt, now + 300);
            }
            EXPECT_EQ(taken, round.expectedTaken);
        } // the taker is gone: whatever it gave back is stored
        for (const int64_t id : sent) EXPECT_EQ(State(id), storedSent.count(id) ? kMsgDelivered : kMsgQueued) << id;
    }
    // The rows taken are the queue's first ones; the others, and the one
    // taken for the ticket given up, are due as before.
    EXPECT_EQ(takenRows, std::set<int64_t>(due.begin(), due.end()));
    for (int i = 0; i < kDue; ++i) {
        const MessageRecord row = Row(due[size_t(i)]);
        EXPECT_EQ(row.attempts, 1) << i;
        EXPECT_EQ(row.retryat, now + 300) << i;
    }
}

// Sessions of a key that run dry together each ask for a take: one read
// that begins after a take was asked for and finds nothing due answers it.
TEST_F(KeyTakesTest, ATakeAskedBeforeAReadThatFoundNothingDueFindsNothingWithoutAReadOfItsOwn) {
    const std::string key = "L:642";
    const int64_t now = int64_t(std::time(nullptr));
    DueMessageHandout handout;
    handout.StartSession(key);
    using Take = DueMessageHandout::Take;
    const auto take = [&](DueMessageHandout::ReadMark asked, MessageRecord& record) {
        Take outcome = Take::NotTaken;
        std::vector<int64_t> held;
        EXPECT_TRUE(RunDbCall(*db_, [&](DbCall& call) {
            TakenBody body;
            bool deliveredDone = false;
            outcome =
                handout.TakeNextInCall(call, *db_, key, now + 300, record, body, nullptr, deliveredDone, held, asked);
            call.Commit();
            return true;
        }));
        handout.Release(key, held);
        return outcome;
    };

    const DueMessageHandout::ReadMark askedEarly = handout.ReadsBegun();
    MessageRecord record;
    EXPECT_EQ(take(handout.ReadsBegun(), record), Take::NoneDue);
    // Queued after that read: the take asked before it does not see it...
    const int64_t queued = AddMessage(key, "late@own.test", "Subject: late\r\n\r\nbody\r\n");
    EXPECT_EQ(take(askedEarly, record), Take::NoneDue);
    EXPECT_EQ(Row(queued).attempts, 0);
    // ...one asked now reads again and takes it.
    EXPECT_EQ(take(handout.ReadsBegun(), record), Take::Taken);
    EXPECT_EQ(record.id, queued);
    // A read that found rows since answers no earlier take with nothing.
    const int64_t another = AddMessage(key, "another@own.test", "Subject: another\r\n\r\nbody\r\n");
    EXPECT_EQ(take(askedEarly, record), Take::Taken);
    EXPECT_EQ(record.id, another);
    handout.EndSession(key);
}

// A session's last sent message rides with its last take, which finds
// nothing due: its delivered state is stored in that take's commit.
TEST_F(KeyTakesTest, ATakeThatFindsNothingDueStillStoresTheSentMessage) {
    const std::string key = "L:643";
    const int64_t now = int64_t(std::time(nullptr));
    const int64_t sent = AddMessage(key, "sent@own.test", "Subject: sent\r\n\r\nbody\r\n");
    SetRetryAt(sent, now + 300);
    DueMessageHandout handout;
    KeyTakes takes(handout, key);
    ASSERT_TRUE(takes.WaitUntilOpen());
    DeliveredMsg delivered;
    delivered.messageId = sent;
    delivered.transcript = "250 2.0.0 Ok: queued\r\n";
    const KeyTakes::Result result = takes.Collect(takes.Start(now + 300, &delivered));
    EXPECT_TRUE(result.ran);
    EXPECT_FALSE(result.taken);
    EXPECT_TRUE(result.noneDue);
    EXPECT_TRUE(result.deliveredStored);
    EXPECT_EQ(State(sent), kMsgDelivered);
    EXPECT_NE(Transcript(sent).find("250 2.0.0 Ok: queued"), std::string::npos);
}

} // namespace
} // namespace deliverytest
