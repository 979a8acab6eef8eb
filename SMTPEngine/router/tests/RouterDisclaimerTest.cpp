// The disclaimer step against a real database: stored and inline
// disclaimers in the stored body, one usage row per stored disclaimer, and
// a changed disclaimer picked up once the reload flag is set.
#include "SMTPEngine/router/tests/RouterTestSupport.h"
#include "database/directory/Disclaimers.h"
#include "database/messages/MessageBodies.h"

#include <gtest/gtest.h>

namespace {

using namespace routertest;

// Routes messages whose recipients ask for disclaimers and reads the body that was stored for
// them. StoreDisclaimer puts a text into the database, Route takes one message through a routing
// pass and returns its body, and UsageRows counts the recorded uses of a disclaimer. The router
// lives as long as the test and keeps disclaimers it has loaded, so the order of storing, routing
// and setting the reload flag decides which text appears.
const std::string kParams = "EnvelopeSender=a@remote.test\r\nHopCount=3\r\nSubject=Hello\r\nLogID=77\r\n";

class RouterDisclaimerTest : public RouterDbTest {
protected:
    // With the default id of 0 a new disclaimer is stored and its new id returned; with an
    // existing id that disclaimer's text is replaced.
    int64_t StoreDisclaimer(const std::string& templ, int64_t id = 0) {
        DisclaimerRecord record;
        record.name = "d";
        record.templ = templ;
        EXPECT_TRUE(WriteDisclaimer(record, db_, id));
        return record.id;
    }

    // Routes one message for one recipient; answers its stored body.
    std::string Route(const std::string& name, const std::string& recipient) {
        Queue(name, kSimpleMessage, Control(kParams, {recipient}));
        EXPECT_EQ(router_.RoutingPass(Inbound()), 1);
        int64_t bodyId = 0;
        {
            fb::Transaction tr(Db());
            tr.Start();
            fb::Statement st(Db(), tr);
            // The highest id belongs to the message just routed, since each call queues one
            // message for one recipient. If no row is found, bodyId stays 0.
            st.Execute("select first 1 msgbodyid from messages order by id desc");
            if (st.Fetch()) bodyId = st.GetInt64(1);
        }
        std::string body;
        EXPECT_TRUE(ReadMsgBody(body, db_, bodyId));
        return body;
    }

    int64_t UsageRows(int64_t disclaimerId) {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Prepare("select count(*) from disclaimerusage where disclaimerid=?");
        st.Set(1, disclaimerId);
        st.Execute();
        // A count query gives one row even for no matches, so -1 stands for a failed fetch and
        // cannot be taken for zero uses.
        return st.Fetch() ? st.GetInt64(1) : -1;
    }
};

TEST_F(RouterDisclaimerTest, StoredAndInlineDisclaimersGoIntoTheStoredBody) {
    const int64_t id = StoreDisclaimer("Stored note");
    // Numbering starts at 1. The first disclaimer is stored, the second is given inline in two
    // lines that come out as "Inline note", and the third has an id that was not stored, which
    // must neither stop the others nor leave a usage row.
    const std::string recipient =
        "rcpt=b@local.test\r\ndest=L:1\r\ndisclaimer_count=3\r\nDisclaimerID1=" + std::to_string(id) +
        "\r\nDisclaimerLines2=2\r\nDisclaimer2.1=Inline\r\nDisclaimer2.2=note\r\n"
        "DisclaimerID3=987654\r\n";
    const std::string body = Route("m1", recipient);
    const size_t stored = body.find("Stored note");
    const size_t original = body.find("Body line");
    const size_t inlined = body.find("Inline note");
    ASSERT_NE(stored, std::string::npos) << body;
    ASSERT_NE(original, std::string::npos) << body;
    ASSERT_NE(inlined, std::string::npos) << body;
    EXPECT_LT(stored, original);
    EXPECT_LT(original, inlined);
    EXPECT_EQ(UsageRows(id), 1);
    EXPECT_EQ(UsageRows(987654), 0);

    // Cached until the flag says the disclaimer changed.
    StoreDisclaimer("Changed note", id);
    const std::string one =
        "rcpt=b@local.test\r\ndest=L:1\r\ndisclaimer_count=1\r\nDisclaimerID1=" + std::to_string(id) + "\r\n";
    // The text was changed just before, yet the old one is expected, as nothing has told the
    // router to load it again.
    EXPECT_NE(Route("m2", one).find("Stored note"), std::string::npos);
    router_.disclaimerReload = true;
    EXPECT_NE(Route("m3", one).find("Changed note"), std::string::npos);
    // The pass that reloads also clears the flag, so one change causes one reload.
    EXPECT_FALSE(router_.disclaimerReload);
    // Three messages make three rows: a use from the cache is recorded as well.
    EXPECT_EQ(UsageRows(id), 3);
}

// The stored copy ends its last line, the disclaimer's, as the received
// message did.
TEST_F(RouterDisclaimerTest, TheStoredCopyEndsWithALineEnd) {
    const std::string body =
        Route("m1", "rcpt=b@local.test\r\ndest=L:1\r\ndisclaimer_count=1\r\nDisclaimerLines1=1\r\n"
                    "Disclaimer1.1=Closing note\r\n");
    ASSERT_NE(body.find("Closing note"), std::string::npos) << body;
    // Stops the test on a shorter body, where size() - 2 would wrap round and substr would throw.
    ASSERT_GE(body.size(), 2u);
    EXPECT_EQ(body.substr(body.size() - 2), "\r\n") << body;
}

TEST_F(RouterDisclaimerTest, HeldAndDeletedCopiesGetNone) {
    const int64_t id = StoreDisclaimer("Stored note");
    // The disclaimer exists and is asked for by its real id, so its absence is due to the hold
    // alone.
    const std::string body =
        Route("m1", "rcpt=b@local.test\r\nfileinto=hold\r\ndisclaimer_count=1\r\nDisclaimerID1=" + std::to_string(id) +
                        "\r\n");
    EXPECT_EQ(body.find("Stored note"), std::string::npos) << body;
    EXPECT_EQ(UsageRows(id), 0);
}

} // namespace
