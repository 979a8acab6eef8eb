// The one mapping of the messages row: every column comes back into its own
// field, whichever reader reads the row.
#include "database/messages/MessageMarks.h"
#include "database/messages/Messages.h"
#include "database/messages/Quarantine.h"
#include "database/messages/tests/MessagesFixture.h"

#include <vector>

namespace {

// Stores a row with recognisable values and checks that each reader puts the columns into the
// right fields. StoredWithDistinctColumns() writes the row and returns the record as the store
// completed it, and ExpectSameColumns() compares a read record with it. ReadMessage and
// ReadMessageWithMarks differ only in the quarantine and Bayes marks, which are checked apart. A
// second test deletes a body record behind the row's back and expects the readers, including the
// quarantine report's, to give 0 as its id.
class MessageRowTest : public dbtest::SharedMessageDb {
protected:
    // A stored row whose every column holds a value no other column holds.
    MessageRecord StoredWithDistinctColumns() {
        MessageRecord r;
        r.fromdomainid = 11;
        r.fromuserid = 12;
        r.todomainid = 13;
        r.touserid = 14;
        r.state = kMsgDeferred;
        r.scriptid = 16;
        r.reason = MessageReason::Spf;
        r.bayes = BayesMark::HamByRule;
        r.quarant = MessageQuarant::AdminReleased;
        r.filesize = 19;
        r.attempts = 20;
        r.retryat = 21;
        // A value that binary floating point holds exactly, so storing it loses nothing.
        r.score = 2.5f;
        r.datetime = fb::Timestamp::FromParts(2025, 4, 5, 6, 7, 8);
        r.rcptto = "rcpt@to.example";
        r.mailfrom = "mail@from.example";
        r.fromuser = "fromuser";
        r.fromdomain = "fromdomain.example";
        r.subject = "the subject";
        r.virusname = "the virus";
        r.ip = "192.0.2.33";
        r.destination = "D:destination.example";
        // Given as text instead of a queue file; the insert stores it and sets msgbodyid.
        r.messageText = "Subject: the subject\r\n\r\nbody\r\n";
        EXPECT_TRUE(WriteMessage(r, Db(), false, false)) << Db().LastError();
        // The outbound transcript's id is written only by an update.
        r.outlogid = 18;
        EXPECT_TRUE(WriteMessage(r, Db(), false, true)) << Db().LastError();
        // The store assigns this id and the next. At 0 they would equal the default of a new
        // record, and comparing them later would prove nothing.
        EXPECT_NE(r.logid, 0);
        EXPECT_NE(r.msgbodyid, 0);
        return r;
    }

    // Leaves out quarant and bayes, since what they should hold depends on the reader.
    static void ExpectSameColumns(const MessageRecord& read, const MessageRecord& stored) {
        EXPECT_EQ(read.id, stored.id);
        EXPECT_EQ(read.fromdomainid, stored.fromdomainid);
        EXPECT_EQ(read.fromuserid, stored.fromuserid);
        EXPECT_EQ(read.todomainid, stored.todomainid);
        EXPECT_EQ(read.touserid, stored.touserid);
        EXPECT_EQ(read.state, stored.state);
        EXPECT_EQ(read.scriptid, stored.scriptid);
        EXPECT_EQ(read.reason, stored.reason);
        EXPECT_EQ(read.logid, stored.logid);
        EXPECT_EQ(read.outlogid, stored.outlogid);
        EXPECT_EQ(read.filesize, stored.filesize);
        EXPECT_EQ(read.msgbodyid, stored.msgbodyid);
        EXPECT_EQ(read.attempts, stored.attempts);
        EXPECT_EQ(read.retryat, stored.retryat);
        EXPECT_FLOAT_EQ(read.score, stored.score);
        // A timestamp is compared in two parts, the day and the time within it.
        EXPECT_EQ(read.datetime.DayNumber(), stored.datetime.DayNumber());
        EXPECT_EQ(read.datetime.Ticks(), stored.datetime.Ticks());
        EXPECT_EQ(read.rcptto, stored.rcptto);
        EXPECT_EQ(read.mailfrom, stored.mailfrom);
        EXPECT_EQ(read.fromuser, stored.fromuser);
        EXPECT_EQ(read.fromdomain, stored.fromdomain);
        EXPECT_EQ(read.subject, stored.subject);
        EXPECT_EQ(read.virusname, stored.virusname);
        EXPECT_EQ(read.ip, stored.ip);
        EXPECT_EQ(read.destination, stored.destination);
    }
};

TEST_F(MessageRowTest, EveryColumnComesBackIntoItsOwnField) {
    const MessageRecord stored = StoredWithDistinctColumns();

    // The message reader leaves the marks as they were.
    MessageRecord read;
    // Different from the stored marks, so it would be noticed if ReadMessage wrote to these
    // fields, even with the right values.
    read.quarant = MessageQuarant::UserDeleted;
    read.bayes = BayesMark::LearnedSpamByPage;
    ASSERT_TRUE(ReadMessage(read, Db(), stored.id));
    ExpectSameColumns(read, stored);
    EXPECT_EQ(read.quarant, MessageQuarant::UserDeleted);
    EXPECT_EQ(read.bayes, BayesMark::LearnedSpamByPage);

    MessageRecord marked;
    ASSERT_TRUE(ReadMessageWithMarks(marked, Db(), stored.id));
    ExpectSameColumns(marked, stored);
    EXPECT_EQ(marked.quarant, MessageQuarant::AdminReleased);
    EXPECT_EQ(marked.bayes, BayesMark::HamByRule);

    // A row that is not there changes nothing.
    MessageRecord none;
    // A value set beforehand shows that a failed read leaves the caller's record as it was, rather
    // than clearing it.
    none.subject = "kept";
    EXPECT_FALSE(ReadMessageWithMarks(none, Db(), stored.id + 1000));
    EXPECT_EQ(none.subject, "kept");
    EXPECT_EQ(none.id, 0);
}

// A row that names a body whose record is gone reads as a row without its
// body, whichever reader reads it; one whose body is kept reads its id.
TEST_F(MessageRowTest, ABodyWhoseRecordIsGoneReadsAsNone) {
    const std::int64_t user = AddUser("row-body-gone@example.org");
    // Called twice for two rows that are alike except for their own ids, so that the missing body
    // record is the only difference that counts.
    auto held = [&] {
        MessageRecord r = Accepted("row-body-gone@example.org");
        r.touserid = user;
        r.state = kMsgQuarantined;
        r.quarant = MessageQuarant::User;
        r.messageText = "Subject: held\r\n\r\nbody\r\n";
        EXPECT_TRUE(WriteMessage(r, Db(), false, false)) << Db().LastError();
        return r;
    };
    const MessageRecord kept = held();
    const MessageRecord gone = held();
    {
        fb::Transaction tr(*Db().Handle());
        tr.Start();
        fb::Statement st(*Db().Handle(), tr);
        // Deletes the body record directly, so the messages row is not updated and goes on naming
        // it.
        st.Prepare("delete from messagebodies where id=?");
        st.Set(1, gone.msgbodyid);
        st.Execute();
        tr.Commit();
    }
    // Makes sure the row still has the old id. The 0 expected below then comes from the readers
    // looking for the body record, not from the column.
    ASSERT_NE(Int("select msgbodyid from messages where id=?", gone.id), 0);
    for (const MessageRecord* row : {&kept, &gone}) {
        // Compares addresses, which works because the loop goes over pointers to these two
        // records.
        const std::int64_t expected = row == &kept ? kept.msgbodyid : 0;
        MessageRecord read, marked;
        ASSERT_TRUE(ReadMessage(read, Db(), row->id));
        ASSERT_TRUE(ReadMessageWithMarks(marked, Db(), row->id));
        EXPECT_EQ(read.msgbodyid, expected);
        EXPECT_EQ(marked.msgbodyid, expected);
    }
    // The quarantine report's rows, too.
    std::vector<MessageRecord> rows;
    std::int64_t total = 0;
    // The user was added for this test and the limit of 10 is above the two rows, so both must
    // come back.
    ASSERT_TRUE(ReadUserQuarantined(Db(), user, 10, rows, total));
    ASSERT_EQ(rows.size(), 2u);
    // Matches the rows by id and does not depend on the order of the report.
    for (const MessageRecord& r : rows) EXPECT_EQ(r.msgbodyid, r.id == kept.id ? kept.msgbodyid : 0) << r.id;
}

} // namespace
