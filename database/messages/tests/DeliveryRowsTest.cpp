// The delivery side of the messages rows: due rows read in retry order and
// taken one at a time, and the delivered state stored with its transcript.
#include "database/messages/Messages.h"
#include "database/messages/Transcripts.h"
#include "database/messages/tests/MessagesFixture.h"
#include "foundation/log/SessionLog.h"

#include <set>
#include <string>
#include <vector>

namespace {

class DeliveryRowsTest : public dbtest::SharedMessageDb {
protected:
    void TearDown() override {
        if (opened_) SetGlobal("Archiving", "MsgTScriptRetention", "");
    }
    // A row of the destination in the state, due at `retryAt`.
    static std::int64_t Row(const std::string& destination, MessageState state, std::int64_t retryAt) {
        MessageRecord r = Accepted("row" + std::to_string(++rows_) + "@example.org");
        r.destination = destination;
        r.state = state;
        r.retryat = retryAt;
        EXPECT_TRUE(WriteMessage(r, Db(), false, false)) << Db().LastError();
        return r.id;
    }
    static std::vector<std::int64_t> Ids(const std::vector<MessageRecord>& rows) {
        std::vector<std::int64_t> ids;
        for (const MessageRecord& r : rows) ids.push_back(r.id);
        return ids;
    }
    static CSessionLog Log(std::initializer_list<const char*> lines) {
        CSessionLog log;
        for (const char* line : lines) log.AddLine(line, 2);
        return log;
    }
    static std::string OutboundText(std::int64_t messageId) {
        MessageLogText text;
        const std::int64_t outLogId = Int("select outlogid from messages where id=?", messageId);
        if (outLogId == 0 || !ReadMessageLog(Db(), outLogId, text)) return "<none>";
        return text.text;
    }
    static inline int rows_ = 0;
};

TEST_F(DeliveryRowsTest, DueRowsComeInRetryOrderAcrossBothStates) {
    const std::string dest = "L:801";
    const std::int64_t now = Now();
    const std::int64_t q300 = Row(dest, kMsgQueued, now - 300);
    const std::int64_t d500 = Row(dest, kMsgDeferred, now - 500);
    const std::int64_t q400 = Row(dest, kMsgQueued, now - 400);
    const std::int64_t d350 = Row(dest, kMsgDeferred, now - 350);
    Row(dest, kMsgDelivered, now - 900);
    Row(dest, kMsgHeld, now - 900);
    Row(dest, kMsgQueued, now + 600); // reserved by a session
    Row("L:802", kMsgQueued, now - 900);

    struct Case {
        const char* name;
        int limit;
        std::set<std::int64_t> skip;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"all", 10, {}, {d500, q400, d350, q300}},
        {"the first two", 2, {}, {d500, q400}},
        {"rows being taken left out", 2, {d500, q400}, {d350, q300}},
        {"every row being taken", 3, {d500, q400, d350, q300}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MessageRecord> rows;
        ASSERT_TRUE(ReadDueMsgs(Db(), dest, c.limit, c.skip, rows)) << Db().LastError();
        EXPECT_EQ(Ids(rows), c.expected);
    }
    std::vector<MessageRecord> rows;
    ASSERT_TRUE(ReadDueMsgs(Db(), dest, 1, {}, rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].state, kMsgDeferred);
    EXPECT_EQ(rows[0].retryat, now - 500);
    EXPECT_EQ(rows[0].mailfrom, "Sender@Example.COM");
}

TEST_F(DeliveryRowsTest, ARowIsTakenOnlyWhileItIsDue) {
    const std::string dest = "L:803";
    const std::int64_t now = Now();
    const std::int64_t due = Row(dest, kMsgDeferred, now - 60);
    const std::int64_t delivered = Row(dest, kMsgDelivered, now - 60);
    const std::int64_t reserved = Row(dest, kMsgQueued, now + 60);
    struct Case {
        const char* name;
        std::int64_t id;
        DueMsgTake expected;
    };
    const Case cases[] = {
        {"due", due, DueMsgTake::Taken},
        {"taken already", due, DueMsgTake::Gone},
        {"delivered", delivered, DueMsgTake::Gone},
        {"reserved by a session", reserved, DueMsgTake::Gone},
        {"no such row", due + 100000, DueMsgTake::Gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TakeDueMsg(Db(), c.id, now + 300), c.expected);
    }
    EXPECT_EQ(Int("select retryat from messages where id=?", due), now + 300);
    EXPECT_EQ(Int("select attempts from messages where id=?", due), 1);
    EXPECT_EQ(Int("select state from messages where id=?", due), kMsgDeferred);
    EXPECT_EQ(Int("select attempts from messages where id=?", reserved), 0);
}

TEST_F(DeliveryRowsTest, TheDeliveredStateCarriesTheTranscriptOfItsSending) {
    struct Case {
        const char* name;
        const char* earlier;    // an earlier attempt's transcript (nullptr: none)
        bool earlierRowDeleted; // its messagelogs row is gone
        bool transcriptsOff;
        std::initializer_list<const char*> lines;
        const char* expected;
    };
    const Case cases[] = {
        {"first attempt", nullptr, false, false, {"MAIL\n", "250 ok\n"}, "MAIL\n250 ok\n"},
        {"after a deferral", "421 busy\n", false, false, {"250 ok\n"}, "421 busy\n250 ok\n"},
        {"its earlier transcript deleted", "421 busy\n", true, false, {"250 ok\n"}, "250 ok\n"},
        {"nothing logged", nullptr, false, false, {}, "<none>"},
        {"transcripts switched off", nullptr, false, true, {"250 ok\n"}, "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetGlobal("Archiving", "MsgTScriptRetention", c.transcriptsOff ? "2" : "");
        const std::int64_t id = Row("L:804", kMsgQueued, Now() + 300);
        std::int64_t earlierId = 0;
        if (c.earlier) ASSERT_TRUE(AppendMessageTranscript(Db(), Log({c.earlier}), id, earlierId));
        if (c.earlierRowDeleted) {
            fb::Transaction tr(*Db().Handle());
            tr.Start();
            fb::Statement st(*Db().Handle(), tr);
            st.Prepare("delete from messagelogs where id=?");
            st.Set(1, earlierId);
            st.Execute();
            tr.Commit();
        }
        ASSERT_TRUE(RecordDelivered(Db(), id, Log(c.lines))) << Db().LastError();
        EXPECT_EQ(Int("select state from messages where id=?", id), kMsgDelivered);
        EXPECT_EQ(OutboundText(id), c.expected);
        if (c.earlier && !c.earlierRowDeleted)
            EXPECT_EQ(Int("select outlogid from messages where id=?", id), earlierId);
    }
}

} // namespace
