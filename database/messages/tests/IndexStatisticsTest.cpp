// Index statistics and the estimate of the messages rows, against the real server.
#include "database/messages/IndexStatistics.h"
#include "database/messages/Messages.h"
#include "database/schema/tests/DbFixture.h"

namespace {

using IndexStatisticsTest = dbtest::FreshDatabaseTest;

TEST_F(IndexStatisticsTest, EstimateFollowsTheMessagesRows) {
    MessageRowEstimate = 5;
    RefreshMessageIndexStatistics(db_);
    EXPECT_EQ(MessageRowEstimate, 0); // an empty table

    Exec(
        "execute block as declare i integer = 0; begin while (i < 1000) do begin "
        "insert into messages (state) values (" +
        std::to_string(kMsgDelivered) + "); i = i + 1; end end");
    EXPECT_EQ(MessageRowEstimate, 0); // the statistics are as old as the last refresh
    RefreshMessageIndexStatistics(db_);
    EXPECT_EQ(MessageRowEstimate, 1000);

    EXPECT_TRUE(RunMaintenanceSelectivity(db_));
    // Every index now has statistics computed over its rows.
    EXPECT_EQ(Int("select count(*) from rdb$indices where rdb$relation_name='MESSAGES' and rdb$statistics=0"), 0);
}

} // namespace
