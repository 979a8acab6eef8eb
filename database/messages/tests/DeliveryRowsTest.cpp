// The delivery side of the messages rows: due rows read in retry order and
// taken one at a time, and the delivered state stored with its transcript.
#include "database/connection/RecordsDb.h"
#include "database/messages/Messages.h"
#include "database/messages/Transcripts.h"
#include "database/messages/tests/MessagesFixture.h"
#include "foundation/log/SessionLog.h"
#include "testsupport/TestSupport.h"

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// Seeds messages rows at chosen states and retry times, runs the calls that read, take, return,
// renew and finish them, and checks the outcome with plain SQL. A take moves retryat into the
// future and counts an attempt, and that pair is what later calls rely on to see who holds a row.
// The take can also carry the delivered state and transcript of the message sent before it, so
// several tests prepare a sent row next to the due one. Row() inserts the rows, Exec() plays
// another writer with its own commit, and OutboundText() reads the stored transcript back. The
// database is shared, so rows left due under a destination would show up in later reads of it.
class DeliveryRowsTest : public dbtest::SharedMessageDb {
protected:
    // The retention setting is changed by the transcript test and would otherwise stay in force
    // for the next test on the shared database.
    void TearDown() override {
        if (opened_) SetGlobal("Archiving", "MsgTScriptRetention", "");
    }
    // A row of the destination in the state, due at `retryAt`.
    static std::int64_t Row(const std::string& destination, MessageState state, std::int64_t retryAt) {
        MessageRecord r = Accepted("row" + std::to_string(++rows_) + "@example.org");
        r.destination = destination;
        r.state = state;
        r.retryat = retryAt;
        // The last argument false means insert, which fills in r.id. The check is an EXPECT
        // because an ASSERT may only stand in a function that returns void.
        EXPECT_TRUE(WriteMessage(r, Db(), false, false)) << Db().LastError();
        return r.id;
    }
    // Keeps the order of the rows, so comparing two id lists checks the sorting as well as the
    // selection.
    static std::vector<std::int64_t> Ids(const std::vector<MessageRecord>& rows) {
        std::vector<std::int64_t> ids;
        for (const MessageRecord& r : rows) ids.push_back(r.id);
        return ids;
    }
    // An empty list gives a log without lines, which the case with nothing logged needs. Each line
    // brings its own line break.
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
    // A committed change of one row: a statement with the row's id as its parameter.
    static void Exec(const std::string& sql, std::int64_t id) {
        // The separate transaction makes the change visible to others at once, also while a DbCall
        // of the test is still open. The statement must have exactly one parameter, the id.
        fb::Transaction tr(*Db().Handle());
        tr.Start();
        fb::Statement st(*Db().Handle(), tr);
        st.Prepare(sql);
        st.Set(1, id);
        st.Execute();
        tr.Commit();
    }
    // Lives as long as the process, not the test, so the recipients do not repeat from one test to
    // the next.
    static inline int rows_ = 0;
};

// The names give state and age: q300 is queued and due 300 before now, d500 is deferred and due
// 500 before now. The oldest retryat comes first whichever of the two states the row has.
TEST_F(DeliveryRowsTest, DueRowsComeInRetryOrderAcrossBothStates) {
    const std::string dest = "L:801";
    // Read once, so that the offsets between the rows are exact and retryat can be compared for
    // equality below.
    const std::int64_t now = Now();
    const std::int64_t q300 = Row(dest, kMsgQueued, now - 300);
    const std::int64_t d500 = Row(dest, kMsgDeferred, now - 500);
    const std::int64_t q400 = Row(dest, kMsgQueued, now - 400);
    const std::int64_t d350 = Row(dest, kMsgDeferred, now - 350);
    // This row and the held one are older than the due ones. If the state were not checked they
    // would come first, even with a limit of 2.
    Row(dest, kMsgDelivered, now - 900);
    Row(dest, kMsgHeld, now - 900);
    Row(dest, kMsgQueued, now + 600); // reserved by a session
    // Just as old, but of another destination, so it must not appear in the reads of L:801.
    Row("L:802", kMsgQueued, now - 900);

    struct Case {
        const char* name;
        int limit;
        std::set<std::int64_t> skip;
        std::vector<std::int64_t> expected;
    };
    // Skipped rows do not use up the limit. With limit 2 and d500 and q400 skipped, the answer is
    // d350 and q300, not an empty list.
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
    // The sender is compared in its mixed case, so a read that folded the letters would be
    // noticed.
    EXPECT_EQ(rows[0].mailfrom, "Sender@Example.COM");
}

// The take gets only an id and the new retry time, so it has to check by itself that the row is
// still due. A row that is delivered, reserved or absent answers Gone, not Failed.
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
    // The order matters: the first case moves the due row to now + 300, and only that makes the
    // second case answer Gone for the same id.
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
    // Both tries on this row pass the same retry time, so retryat alone cannot show whether the
    // second one wrote. One attempt shows that it did not.
    EXPECT_EQ(Int("select attempts from messages where id=?", due), 1);
    // Taking a row leaves its state alone; the reservation lies in retryat only.
    EXPECT_EQ(Int("select state from messages where id=?", due), kMsgDeferred);
    EXPECT_EQ(Int("select attempts from messages where id=?", reserved), 0);
}

// ReturnTakenMsg and RenewTakenMsg get the record as read before the take and the retry time the
// take set. They may write only while the row still carries that take.
TEST_F(DeliveryRowsTest, ATakenRowGoesBackOrIsReservedFurtherOnlyWhileItHoldsThatTake) {
    const std::string dest = "L:806";
    const std::int64_t now = Now();
    struct Case {
        const char* name;
        MessageState state;
        const char* changeAfterTake; // nullptr: none
        bool held;                   // the row still holds the take
    };
    // In the third case the other taker leaves retryat at now + 360 and attempts at 2, so neither
    // matches the first take any more.
    const Case cases[] = {
        {"queued, untouched since", kMsgQueued, nullptr, true},
        {"deferred, untouched since", kMsgDeferred, nullptr, true},
        {"taken again by another once the reservation ran out", kMsgQueued,
         "update messages set retryat=retryat+60, attempts=attempts+1 where id=?", false},
        {"delivered meanwhile", kMsgQueued, "update messages set state=3 where id=?", false},
        {"removed meanwhile", kMsgQueued, "delete from messages where id=?", false},
    };
    // An aggregate without grouping gives one row even when nothing matches, so a deleted message
    // reads as -1 instead of giving no result.
    const char* const retryOf = "select coalesce(max(retryat), -1) from messages where id=?";
    const char* const attemptsOf = "select coalesce(max(attempts), -1) from messages where id=?";
    for (const Case& c : cases)
        for (const bool giveBack : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (giveBack ? ", given back" : ", reserved further"));
            // A new row for each round, since a return and a renewal end in different values and
            // cannot share one.
            const std::int64_t id = Row(dest, c.state, now - 120);
            std::vector<MessageRecord> rows;
            ASSERT_TRUE(ReadDueMsgs(Db(), dest, 1, {}, rows)) << Db().LastError();
            // With limit 1 this holds only if no earlier row of the destination is still due,
            // which the update at the end of each round sees to.
            ASSERT_EQ(Ids(rows), std::vector<std::int64_t>{id});
            ASSERT_EQ(TakeDueMsg(Db(), id, now + 300), DueMsgTake::Taken);
            if (c.changeAfterTake) Exec(c.changeAfterTake, id);
            // Read after the other writer's change and before the call under test. For a row no
            // longer held these are the values that must stand afterwards.
            const std::int64_t retryAt = Int(retryOf, id);
            const std::int64_t attempts = Int(attemptsOf, id);

            // Returning a row that is no longer held still answers true, because there is nothing
            // left to give back. Renewing it has to tell the caller, who would otherwise go on
            // sending, and answers Gone.
            if (giveBack)
                EXPECT_TRUE(ReturnTakenMsg(Db(), rows[0], now + 300)) << Db().LastError();
            else
                EXPECT_EQ(RenewTakenMsg(Db(), rows[0], now + 300, now + 900),
                          c.held ? DueMsgTake::Taken : DueMsgTake::Gone)
                    << Db().LastError();
            // Given back, it is due again as before the take; reserved
            // further, it keeps the take's attempt. A row changed since is
            // left as it is.
            EXPECT_EQ(Int(retryOf, id), !c.held ? retryAt : giveBack ? now - 120 : now + 900);
            // Giving back undoes the count from 1 to 0, so a row that was never tried does not
            // move closer to any limit on attempts.
            EXPECT_EQ(Int(attemptsOf, id), !c.held ? attempts : giveBack ? 0 : 1);
            ASSERT_TRUE(ReadDueMsgs(Db(), dest, 1, {}, rows));
            // Only a held row that was given back is due again. The others are reserved ahead,
            // delivered or deleted.
            EXPECT_EQ(rows.size(), c.held && giveBack ? 1u : 0u);
            // Takes the row out of the due ones before the next round; for the deleted row it
            // changes nothing.
            Exec("update messages set state=3 where id=?", id);
        }
}

// Each case runs through both ways of storing the delivered state, RecordDelivered and the next
// take, and must leave the same transcript.
TEST_F(DeliveryRowsTest, TheDeliveredStateCarriesTheTranscriptOfItsSending) {
    struct Case {
        const char* name;
        const char* earlier;    // an earlier attempt's transcript (nullptr: none)
        bool earlierRowDeleted; // its messagelogs row is gone
        bool transcriptsOff;
        std::initializer_list<const char*> lines;
        const char* expected;
    };
    // A transcript that stays long once compressed.
    std::string longLine;
    // The fixed seed gives the same text on every run. Unsigned arithmetic wraps, so the overflow
    // is well defined.
    std::uint32_t seed = 7;
    for (int i = 0; i < 60000; ++i) {
        seed = seed * 1103515245u + 12345u;
        // Takes higher bits of the seed, as the low ones of such a generator repeat quickly. The
        // first round gives seed 3429651764, shifted 52332, remainder 44, so character 92. The
        // range is 48 to 111, which has no line break and no zero byte that would cut the text
        // short as a C string.
        longLine.push_back(char('0' + (seed >> 16) % 64));
    }
    longLine.push_back('\n');
    // The cases keep bare pointers into longLine and afterBusy, so both strings must outlive them
    // and stay unchanged from here on.
    const std::string afterBusy = "421 busy\n" + longLine;
    const Case cases[] = {
        {"first attempt", nullptr, false, false, {"MAIL\n", "250 ok\n"}, "MAIL\n250 ok\n"},
        {"after a deferral", "421 busy\n", false, false, {"250 ok\n"}, "421 busy\n250 ok\n"},
        {"its earlier transcript deleted", "421 busy\n", true, false, {"250 ok\n"}, "250 ok\n"},
        {"nothing logged", nullptr, false, false, {}, "<none>"},
        {"transcripts switched off", nullptr, false, true, {"250 ok\n"}, "<none>"},
        {"a long transcript", nullptr, false, false, {longLine.c_str()}, longLine.c_str()},
        {"a long transcript after a deferral", "421 busy\n", false, false, {longLine.c_str()}, afterBusy.c_str()},
    };
    // The state stored on its own, or with the session's next take.
    for (const bool withTake : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withTake ? ", with the next take" : ", alone"));
            // Set for every case, not only where transcripts are off, so that the value of one
            // case does not carry over into the next.
            SetGlobal("Archiving", "MsgTScriptRetention", c.transcriptsOff ? "2" : "");
            // Reserved ahead, as a row is while a session sends it.
            const std::int64_t id = Row("L:804", kMsgQueued, Now() + 300);
            std::int64_t earlierId = 0;
            if (c.earlier) ASSERT_TRUE(AppendMessageTranscript(Db(), Log({c.earlier}), id, earlierId));
            // Only the log record goes, straight through SQL. The text stored later must then
            // start afresh instead of failing on the missing record.
            if (c.earlierRowDeleted) {
                fb::Transaction tr(*Db().Handle());
                tr.Start();
                fb::Statement st(*Db().Handle(), tr);
                st.Prepare("delete from messagelogs where id=?");
                st.Set(1, earlierId);
                st.Execute();
                tr.Commit();
            }
            if (withTake) {
                const std::int64_t next = Row("L:804", kMsgQueued, Now() - 60);
                DeliveredMsg delivered;
                delivered.messageId = id;
                // The text is built before the take, with any earlier transcript already in front
                // of it; the take only stores it.
                delivered.transcript = DeliveredTranscriptText(Db(), Log(c.lines));
                TakenBody body;
                // The body id is passed as 0, since this test looks only at the delivered state
                // the take carries.
                ASSERT_EQ(TakeDueMsg(Db(), next, Now() + 300, 0, body, &delivered), DueMsgTake::Taken);
                EXPECT_TRUE(delivered.stored);
                EXPECT_EQ(Int("select attempts from messages where id=?", next), 1);
            } else {
                ASSERT_TRUE(RecordDelivered(Db(), id, Log(c.lines))) << Db().LastError();
            }
            EXPECT_EQ(Int("select state from messages where id=?", id), kMsgDelivered);
            EXPECT_EQ(OutboundText(id), c.expected);
            // The later lines are added to the log the message already has, so its outlogid stays
            // the same.
            if (c.earlier && !c.earlierRowDeleted)
                EXPECT_EQ(Int("select outlogid from messages where id=?", id), earlierId);
        }
}

// Taking a row, reading its body and closing the message before it happen in one call. The results
// are checked apart, because a take can succeed without a body and the delivered state can be
// stored without a take.
TEST_F(DeliveryRowsTest, ATakeReadsTheBodyAndCarriesTheLastSentMessagesDeliveredState) {
    const std::string dest = "L:805";
    qmtest::TempDir queue("qmqueue");
    struct Case {
        const char* name;
        const char* body;  // nullptr: no stored body
        bool strippedPart; // the body has a part moved to a file
        bool due;          // the row is due (else another session has it)
        DueMsgTake expected;
        bool bodyRead;
    };
    // Longer than what comes back in the take's row: read as a blob.
    const std::string longBody = "Subject: d\r\n\r\n" + std::string(40000, 'x') + "\r\n";
    // Where the body has a stripped part or there is none, the row is still taken, but body.read
    // stays false and the caller has to get the message another way.
    const Case cases[] = {
        {"a plain body", "Subject: a\r\n\r\nline one\r\n.dot line\r\n", false, true, DueMsgTake::Taken, true},
        {"a body with 8-bit bytes", "Subject: e\r\n\r\n\xe4\xf6\xfc\xff\x80\r\n", false, true, DueMsgTake::Taken, true},
        {"a long body", longBody.c_str(), false, true, DueMsgTake::Taken, true},
        {"an empty body", "", false, true, DueMsgTake::Taken, true},
        {"a body with a stripped part", "Subject: b\r\n\r\n", true, true, DueMsgTake::Taken, false},
        {"no stored body", nullptr, false, true, DueMsgTake::Taken, false},
        {"a row taken meanwhile", "Subject: c\r\n\r\n", false, false, DueMsgTake::Gone, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message sent before, still reserved, and its transcript.
        const std::int64_t sent = Row(dest, kMsgQueued, Now() + 300);
        MessageRecord r = Accepted("taken@example.org");
        r.destination = dest;
        r.retryat = c.due ? Now() - 60 : Now() + 300;
        if (c.body) {
            r.messageFile = queue.Str() + "/QM000000001.MSG";
            // Binary mode keeps the line ends and 8-bit bytes as they are. The temporary stream
            // closes at the end of the statement, so the file is complete before WriteMessage
            // reads it.
            std::ofstream(r.messageFile, std::ios::binary | std::ios::trunc) << c.body;
        }
        ASSERT_TRUE(WriteMessage(r, Db(), true, false)) << Db().LastError();
        // One attachments row is enough to mark the body as having a moved part; no file stands
        // behind it.
        if (c.strippedPart) {
            fb::Transaction tr(*Db().Handle());
            tr.Start();
            fb::Statement st(*Db().Handle(), tr);
            st.Prepare("insert into attachments (msgbodyid, filename) values (?, 'part')");
            st.Set(1, r.msgbodyid);
            st.Execute();
            tr.Commit();
        }

        DeliveredMsg delivered;
        delivered.messageId = sent;
        delivered.transcript = DeliveredTranscriptText(Db(), Log({"250 ok\n"}));
        TakenBody body;
        EXPECT_EQ(TakeDueMsg(Db(), r.id, Now() + 300, r.msgbodyid, body, &delivered), c.expected);
        EXPECT_EQ(body.read, c.bodyRead);
        // Compared only when read. For the 8-bit case this also shows that the bytes come through
        // without a character set conversion.
        if (c.bodyRead) EXPECT_EQ(body.text, c.body);
        // The sent message's state is stored whether or not the take found its row.
        EXPECT_TRUE(delivered.stored);
        EXPECT_EQ(Int("select state from messages where id=?", sent), kMsgDelivered);
        EXPECT_EQ(OutboundText(sent), "250 ok\n");
        // A refused take must not count an attempt on a row that another session holds.
        EXPECT_EQ(Int("select attempts from messages where id=?", r.id), c.expected == DueMsgTake::Taken ? 1 : 0);
    }
}

// Both takes run in the caller's DbCall. A conflict on the first row must undo only that take and
// what it carried, so that the second can still go through and be committed.
TEST_F(DeliveryRowsTest, TakesThatShareOneTransactionStandOrFallTogetherAndPassOverARowTakenElsewhere) {
    const std::string dest = "L:806";
    struct Case {
        const char* name;
        bool firstTakenElsewhere; // another writer commits a change of the first row after the call began
        bool commit;
        DueMsgTake first;
        bool stored; // the second take and both delivered states are stored
    };
    const Case cases[] = {
        {"both taken and committed", false, true, DueMsgTake::Taken, true},
        {"the first taken elsewhere meanwhile", true, true, DueMsgTake::Gone, true},
        {"not committed", false, false, DueMsgTake::Taken, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t sentA = Row(dest, kMsgQueued, Now() + 300);
        const std::int64_t sentB = Row(dest, kMsgQueued, Now() + 300);
        const std::int64_t first = Row(dest, kMsgQueued, Now() - 60);
        const std::int64_t second = Row(dest, kMsgQueued, Now() - 60);
        DeliveredMsg deliveredA, deliveredB;
        // Only A has a transcript; for B the state alone is checked.
        deliveredA.messageId = sentA;
        deliveredA.transcript = DeliveredTranscriptText(Db(), Log({"250 a\n"}));
        deliveredB.messageId = sentB;
        // Starts from a value no case expects, so a result that was never assigned fails the
        // checks.
        DueMsgTake firstTake = DueMsgTake::Failed, secondTake = DueMsgTake::Failed;
        bool doneA = false, doneB = false;
        {
            // The block ends the call before the checks. Without Commit its work is undone there,
            // which the last case relies on.
            DbCall call(Db());
            // The row moves from 60 to 59 before now and is still due. The take is refused because
            // the row was changed after the call began, not because of its time.
            if (c.firstTakenElsewhere) Exec("update messages set retryat=retryat+1 where id=?", first);
            TakenBody body;
            firstTake = TakeDueMsgInCall(call, first, Now() + 300, 0, body, &deliveredA, doneA);
            secondTake = TakeDueMsgInCall(call, second, Now() + 300, 0, body, &deliveredB, doneB);
            if (c.commit) call.Commit();
        }
        EXPECT_EQ(firstTake, c.first);
        EXPECT_EQ(secondTake, DueMsgTake::Taken);
        // A take undone by the conflict leaves its delivered state to the next one.
        EXPECT_EQ(doneA, !c.firstTakenElsewhere);
        EXPECT_TRUE(doneB);
        EXPECT_FALSE(deliveredA.stored || deliveredB.stored) << "stored is the caller's, after its commit";
        // The other writer changed only retryat, so the first row still has 0 attempts in the
        // conflict case. In the uncommitted case the counted attempt is undone with the call.
        EXPECT_EQ(Int("select attempts from messages where id=?", first), c.stored && !c.firstTakenElsewhere ? 1 : 0);
        EXPECT_EQ(Int("select attempts from messages where id=?", second), c.stored ? 1 : 0);
        EXPECT_EQ(Int("select state from messages where id=?", sentA),
                  c.stored && !c.firstTakenElsewhere ? kMsgDelivered : kMsgQueued);
        EXPECT_EQ(OutboundText(sentA), c.stored && !c.firstTakenElsewhere ? "250 a\n" : "<none>");
        EXPECT_EQ(Int("select state from messages where id=?", sentB), c.stored ? kMsgDelivered : kMsgQueued);
    }
}

} // namespace
