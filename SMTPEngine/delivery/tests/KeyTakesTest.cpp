// The shared taker of a key's sessions: takes asked for at once each get
// their own due row, in the queue's order, with the delivered state that
// went with them committed; a take nobody collects gives its row back.
#include "SMTPEngine/delivery/DueMessages.h"
#include "SMTPEngine/delivery/KeyTakes.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"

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

} // namespace
} // namespace deliverytest
