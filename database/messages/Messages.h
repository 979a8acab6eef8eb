#pragma once
// The messages table: one row per recipient of every message and refused
// attempt, with its body, retries and states; the delivery queue's queries;
// and the destinationips marks of remote delivery.
#include "database/connection/MessageCodes.h"
#include "database/fb/FbTimestamp.h"
#include "database/messages/MessageRecord.h"
#include "database/messages/MessageRow.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class CSmtpDB;
class CSessionLog;
class DbCall;
namespace fb {
class Statement;
}

// Estimate of the number of messages rows (process-wide; not a count).
extern std::atomic<std::int64_t> MessageRowEstimate;

// Stores the record: inserts a row (or, with `update` and an id, replaces
// that row), its body and its attachment files, and draws its transcript id
// when it has none, all in one transaction on the connection's prepared
// statements. Only after that commit is the message file deleted (with
// `deleteFile`). The Archiving and Directories settings come from the
// connection's snapshot (MessagesSettings.h).
// False, with the failure reported and the message file as it was, when
// nothing could be stored. Refused attempts that the Archiving NoLog...
// settings keep out of the log are dropped and answer true.
bool WriteMessage(MessageRecord& record, CSmtpDB& db, bool deleteFile, bool update);

// Stores the records of one message together: each as a new row (keeping
// its log id) with its body and attachment files, all in one transaction.
// After the commit each record has its id; the message files, temporary
// copies, are left for the caller to remove. False, with the failure
// reported and every message file as it was, when the transaction failed: no
// row is stored then. Records the Archiving NoLog... settings keep out of the
// log are dropped as by WriteMessage and keep id 0.
bool WriteMessagesTogether(const std::vector<MessageRecord*>& records, CSmtpDB& db);

// Deletes the row, its body, attachment rows and both transcripts.
bool RemoveMessage(fb::Statement& st, CSmtpDB& db, std::int64_t messageId);
bool RemoveMessage(CSmtpDB& db, std::int64_t messageId);

bool SetMsgStateInTx(fb::Statement& st, CSmtpDB& db, std::int64_t messageId, std::int32_t state);
bool SetMsgState(CSmtpDB& db, std::int64_t messageId, std::int32_t state);
// Due at once.
bool ClearMsgRetryAt(CSmtpDB& db, std::int64_t messageId);
// New retry time (seconds since 1970, UTC), one more attempt, and the state.
bool SetMsgRetryAt(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt, std::int32_t state);
bool SetMsgRetryAt(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt);
// Only rows with a kept body are marked.
bool SetMsgBayes(CSmtpDB& db, std::int64_t messageId, std::int32_t value);
// After a learning run: 1..4 become 5..8.
bool MarkBayesLearned(CSmtpDB& db);
// Makes the recipient user look expired so that it is verified again.
bool HandleRcptError(CSmtpDB& db, std::int64_t messageId);

// Destinations with due rows (state 2 or 10) and their number.
bool GetMsgDestinations(std::map<std::string, int>& destinations, CSmtpDB& db);
// The due row of the destination with the smallest retry time (read only:
// use TakeNextMsg to take it for delivery).
bool GetNextMsg(MessageRecord& record, CSmtpDB& db, const std::string& destination);
// Takes the next due row of the destination for delivery: in one
// transaction the row is read and its retry time set to `retryAt` with one
// more attempt; a row that another thread took first is skipped. Two
// callers never take the same row. False when none is due.
bool TakeNextMsg(MessageRecord& record, CSmtpDB& db, const std::string& destination, std::int64_t retryAt);
// The first `limit` due rows of the destination (state 2 or 10, retry time
// passed) in retry order, read only; rows of `skip` are left out and do not
// count. Fills id, datetime, mailfrom, rcptto, msgbodyid, attempts, state
// and retryat.
bool ReadDueMsgs(CSmtpDB& db, const std::string& destination, int limit, const std::set<std::int64_t>& skip,
                 std::vector<MessageRecord>& rows);
// Gives a row taken for delivery and never sent back: the retry time and
// attempts it had before the take (`before`, as ReadDueMsgs read it), when
// it still holds that take's reservation `takenRetryAt`; a row changed
// since, or held by another writer, is left as it is. False, reported, on
// another database error.
bool ReturnTakenMsg(CSmtpDB& db, const MessageRecord& before, std::int64_t takenRetryAt);
enum class DueMsgTake { Taken, Gone, Failed };
// Takes a row ReadDueMsgs found for delivery, as TakeNextMsg does, when it
// is still due: Gone when another writer changed it or holds it, Failed
// (reported) on another database error.
DueMsgTake TakeDueMsg(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt);
// Moves the reservation of a row taken for delivery (`before` as read before
// the take) on to `renewedRetryAt`, when it still holds that take's
// reservation `takenRetryAt`: Taken then. Gone when the row changed since
// (taken by another session once the reservation ran out, or finished);
// Failed (reported) on another database error.
DueMsgTake RenewTakenMsg(CSmtpDB& db, const MessageRecord& before, std::int64_t takenRetryAt,
                         std::int64_t renewedRetryAt);
// A stored body read along with its take: the stored text. Not read when
// the row or the blob could not be read or the body has stripped parts to
// join back; the caller then reads it on its own, as before.
struct TakenBody {
    bool read = false;
    std::string text;
};
// A sent message whose delivered state (RecordDelivered) goes with the
// session's next take, in its transaction; `stored` once that committed.
struct DeliveredMsg {
    std::int64_t messageId = 0;
    std::string transcript; // DeliveredTranscriptText
    bool stored = false;
};
// TakeDueMsg that also reads the body `bodyId` (0: none) in the same
// transaction, and, with `delivered` given, first records that message as
// delivered there: a message costs one commit. A row found gone still
// commits the delivered state; an update conflict stores nothing.
DueMsgTake TakeDueMsg(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt, std::int64_t bodyId,
                      TakenBody& body, DeliveredMsg* delivered = nullptr);
// TakeDueMsg on the call's transaction, left for the caller to commit, so
// that several takes share one commit. An update conflict of the row undoes
// only this take and answers Gone; the transaction goes on. `deliveredDone`
// tells whether `delivered`'s state is written in the transaction (it is
// stored once the caller commits). Any other database error throws: the
// caller's transaction is then not to be committed.
DueMsgTake TakeDueMsgInCall(DbCall& call, std::int64_t messageId, std::int64_t retryAt, std::int64_t bodyId,
                            TakenBody& body, DeliveredMsg* delivered, bool& deliveredDone);
// The delivered state alone, written as a take's would be, when a take on
// the call's transaction found nothing due: the transaction's commit then
// stores it. False, with nothing written, on an update conflict of the row;
// other errors throw as there.
bool StoreDeliveredInCall(DbCall& call, DeliveredMsg& delivered);
// The text RecordDelivered appends to a sent message's transcript: empty
// when transcripts are switched off.
std::string DeliveredTranscriptText(CSmtpDB& db, const CSessionLog& transcript);
// A sent message: its state 3 and the lines of its delivery appended to its
// outbound transcript, in one transaction (the transcript is left out when
// transcripts are switched off or the log is empty). False, reported, when
// nothing was stored.
bool RecordDelivered(CSmtpDB& db, std::int64_t messageId, const CSessionLog& transcript);

// The row's id and its 23 columns (MessageRow.h) into the record; its marks
// (quarant, bayes) keep their values. False, with the record as it was, when
// there is no such row.
bool ReadMessage(MessageRecord& record, CSmtpDB& db, std::int64_t messageId);
bool ReadMsgSender(CSmtpDB& db, std::int64_t messageId, std::string& sender);
// Whether a row of the recipient (as stored, in lower case) with that time
// and transcript id is there: how the router finds, after a crash, a row
// committed before its mark. False as well on a database error (reported).
bool MessageRowStored(CSmtpDB& db, const std::string& rcptto, const fb::Timestamp& datetime, std::int64_t logId);
// Appends the ids of rows in the state older than the given days; true when
// the list is not empty afterwards.
bool ReadMsgIdsByState(int ageDays, CSmtpDB& db, std::int32_t state, std::vector<std::int64_t>& ids);

// Delivery marks of destination addresses ("L:" keys are never marked).
bool ClearTriedDestIP(CSmtpDB& db, const std::string& destination);
bool ExpireDestIP(CSmtpDB& db, const fb::Timestamp& cutOff);
// True when the address may be tried; false with the result when marked.
bool ReadDestIPResult(const std::string& destination, CSmtpDB& db, const std::string& address, std::int16_t& result);
bool InsertDestIP(CSmtpDB& db, const std::string& destination, const std::string& address, std::int16_t result);
