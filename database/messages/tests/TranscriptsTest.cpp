// Session transcripts: compressed rows, appends, and switching them off.
#include "database/fb/FbBlob.h"
#include "database/messages/Messages.h"
#include "database/messages/Transcripts.h"
#include "database/messages/tests/MessagesFixture.h"
#include "foundation/log/SessionLog.h"

class TranscriptsTest : public dbtest::SharedMessageDb {
protected:
    void TearDown() override {
        if (opened_) SetGlobal("Archiving", "MsgTScriptRetention", "");
    }
    static CSessionLog Log(std::initializer_list<const char*> lines) {
        CSessionLog log;
        for (const char* line : lines) log.AddLine(line, 2);
        return log;
    }
    // The stored blob's first bytes.
    static std::string RawBlob(std::int64_t id) {
        fb::Transaction tr(*Db().Handle());
        tr.Start();
        fb::Statement st(*Db().Handle(), tr);
        st.Prepare("select logtxt from messagelogs where id=?");
        st.Set(1, id);
        st.Execute();
        if (!st.Fetch() || st.IsNull(1)) return {};
        return fb::Blob::ReadAll(*Db().Handle(), tr, st.GetBlobId(1));
    }
};

TEST_F(TranscriptsTest, AppendedTwiceReadsBackAsOneText) {
    MessageRecord r = Accepted("transcript@example.org");
    ASSERT_TRUE(WriteMessage(r, Db(), false, false));
    std::int64_t outId = -1;
    ASSERT_TRUE(AppendMessageTranscript(Db(), Log({"220 ready\n", "EHLO me\n"}), r.id, outId));
    ASSERT_GT(outId, 0);
    std::int64_t again = -1;
    ASSERT_TRUE(AppendMessageTranscript(Db(), Log({"250 ok\n"}), r.id, again));
    EXPECT_EQ(again, outId);
    EXPECT_EQ(Int("select outlogid from messages where id=?", r.id), outId);

    MessageLogText text;
    ASSERT_TRUE(ReadMessageLog(Db(), outId, text));
    EXPECT_EQ(text.id, outId);
    EXPECT_EQ(text.text, "220 ready\nEHLO me\n250 ok\n");
    // Stored as a gzip stream.
    const std::string raw = RawBlob(outId);
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);

    // Inbound transcript under the row's own id.
    ASSERT_NE(r.logid, 0);
    EXPECT_TRUE(InsertMessageLog(Log({"MAIL FROM:<a@b>\n"}), Db(), r.logid));
    ASSERT_TRUE(ReadMessageLog(Db(), r.logid, text));
    EXPECT_EQ(text.text, "MAIL FROM:<a@b>\n");
}

// A long connection stores its transcript part by part: the first part makes
// the row, each later one follows as a gzip member of its own, and the whole
// reads back as one text; an empty part changes nothing.
TEST_F(TranscriptsTest, PartsStoredOneAfterAnotherReadBackAsOneText) {
    const std::int64_t id = NewMessageLogId(Db());
    ASSERT_GT(id, 0);
    struct Part {
        std::initializer_list<const char*> lines;
        bool last;
        const char* readBack;
    };
    const Part parts[] = {
        {{"220 ready\n", "EHLO me\n"}, false, "220 ready\nEHLO me\n"},
        {{}, false, "220 ready\nEHLO me\n"},
        {{"250 Ok, message saved\n"}, false, "220 ready\nEHLO me\n250 Ok, message saved\n"},
        {{"QUIT\n"}, true, "220 ready\nEHLO me\n250 Ok, message saved\nQUIT\n"},
    };
    for (const Part& part : parts) {
        SCOPED_TRACE(part.readBack);
        EXPECT_TRUE(StoreMessageLogPart(Log(part.lines), Db(), id, part.last));
        MessageLogText text;
        ASSERT_TRUE(ReadMessageLog(Db(), id, text));
        EXPECT_EQ(text.text, part.readBack);
    }
    EXPECT_EQ(Int("select count(*) from messagelogs where id=?", id), 1);
    const std::string raw = RawBlob(id);
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);

    SetGlobal("Archiving", "MsgTScriptRetention", "2");
    EXPECT_TRUE(StoreMessageLogPart(Log({"more\n"}), Db(), id, true));
    EXPECT_EQ(RawBlob(id), raw);
}

TEST_F(TranscriptsTest, EmptyLogsMissingRowsAndBadIds) {
    MessageRecord r = Accepted("empty@example.org");
    ASSERT_TRUE(WriteMessage(r, Db(), false, false));
    std::int64_t outId = 0;
    // An empty log stores nothing; the next append finds no row and starts anew.
    ASSERT_TRUE(AppendMessageTranscript(Db(), CSessionLog(), r.id, outId));
    const std::int64_t first = outId;
    EXPECT_EQ(Int("select count(*) from messagelogs where id=?", first), 0);
    ASSERT_TRUE(AppendMessageTranscript(Db(), Log({"QUIT\n"}), r.id, outId));
    EXPECT_NE(outId, first);
    MessageLogText text;
    ASSERT_TRUE(ReadMessageLog(Db(), outId, text));
    EXPECT_EQ(text.text, "QUIT\n");

    EXPECT_FALSE(AppendMessageTranscript(Db(), Log({"x\n"}), 0, outId));
    EXPECT_FALSE(ReadMessageLog(Db(), 987654321, text));
    const std::int64_t nullRow = NewMessageLogId(Db());
    {
        fb::Transaction tr(*Db().Handle());
        tr.Start();
        fb::Statement st(*Db().Handle(), tr);
        st.Prepare("insert into messagelogs (id) values (?)");
        st.Set(1, nullRow);
        st.Execute();
        tr.Commit();
    }
    ASSERT_TRUE(ReadMessageLog(Db(), nullRow, text));
    EXPECT_EQ(text.text, "");
}

TEST_F(TranscriptsTest, RetentionTwoStoresNothing) {
    SetGlobal("Archiving", "MsgTScriptRetention", "2");
    EXPECT_EQ(NewMessageLogId(Db()), 0);
    MessageRecord r = Accepted("noscript@example.org");
    ASSERT_TRUE(WriteMessage(r, Db(), false, false));
    EXPECT_EQ(r.logid, 0);
    const std::int64_t rows = Int("select count(*) from messagelogs where id>?", std::int64_t{0});
    std::int64_t outId = 77;
    EXPECT_TRUE(AppendMessageTranscript(Db(), Log({"220 ready\n"}), r.id, outId));
    EXPECT_EQ(outId, 77);
    EXPECT_TRUE(InsertMessageLog(Log({"220 ready\n"}), Db(), 123456));
    EXPECT_EQ(Int("select count(*) from messagelogs where id>?", std::int64_t{0}), rows);
    EXPECT_EQ(Int("select outlogid from messages where id=?", r.id), 0);
}
