// A session takes its next message while the peer answers the current one.
// However the session ends, every message the peer took is recorded
// delivered once, and one taken ahead and never sent is due again with its
// retry time and attempts as before.
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"

#include <string>
#include <vector>

namespace deliverytest {
namespace {

class TakeAheadTest : public DeliveryTest {
protected:
    static int Count(const std::string& where) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select count(*) from messages where " + where);
        const int n = st.Fetch() ? int(st.GetInt64(1)) : 0;
        tr.Commit();
        return n;
    }
};

TEST_F(TakeAheadTest, AMessageTakenAheadAndNeverSentIsDueAgainAsBefore) {
    constexpr int kQueued = 12;
    struct Case {
        const char* name;
        std::vector<std::string> sinkOptions;
        bool allDelivered;
    };
    const Case cases[] = {
        {"the peer takes every message", {}, true},
        {"the peer stops after three messages", {"-M", "3"}, false},
        {"the peer stops after eight messages", {"-M", "8"}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t domain = 631 + n;
        const std::string key = "L:" + std::to_string(domain);
        const std::string address = OwnAddress(81 + n++);
        Sink sink(address, c.sinkOptions);
        ASSERT_TRUE(sink.Ready()) << sink.Output();
        AddServer(domain, address, 25);
        const int64_t queuedAt = int64_t(std::time(nullptr));
        for (int i = 0; i < kQueued; ++i)
            AddMessage(key, "n" + std::to_string(i) + "@own.test", "Subject: n" + std::to_string(i) + "\r\n\r\nbody\r\n");

        RunSession(key);

        const std::string ofKey = "destination='" + key + "'";
        const int delivered = Count(ofKey + " and state=" + std::to_string(kMsgDelivered));
        const int deferred = Count(ofKey + " and state=" + std::to_string(kMsgDeferred));
        EXPECT_EQ(Count(ofKey + " and state=" + std::to_string(kMsgDelivered) + " and attempts<>1"), 0);
        // At most the message in transfer when the peer went.
        EXPECT_LE(deferred, 1);
        EXPECT_EQ(delivered + deferred + Count(ofKey + " and state=" + std::to_string(kMsgQueued)), kQueued);
        // No queued row is left reserved or counted as tried.
        EXPECT_EQ(Count(ofKey + " and state=" + std::to_string(kMsgQueued) + " and (attempts<>0 or retryat>" +
                        std::to_string(queuedAt + 1) + ")"),
                  0);
        if (c.allDelivered) EXPECT_EQ(delivered, kQueued);
        else EXPECT_GE(delivered, 1);
    }
}

TEST(DueMessageHandoutSessions, EachKeyCountsItsRunningSessions) {
    DueMessageHandout handout;
    struct Step {
        const char* what;
        bool start;
        const char* key;
        int sessionsOfA;
        int sessionsOfB;
    };
    const Step steps[] = {
        {"A starts", true, "L:1", 1, 0},  {"A starts again", true, "L:1", 2, 0}, {"B starts", true, "D:b.test", 2, 1},
        {"A ends", false, "L:1", 1, 1},   {"A ends again", false, "L:1", 0, 1}, {"A ends once more", false, "L:1", 0, 1},
        {"B ends", false, "D:b.test", 0, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.start)
            handout.StartSession(step.key);
        else
            handout.EndSession(step.key);
        EXPECT_EQ(handout.Sessions("L:1"), step.sessionsOfA);
        EXPECT_EQ(handout.Sessions("D:b.test"), step.sessionsOfB);
    }
}

} // namespace
} // namespace deliverytest
