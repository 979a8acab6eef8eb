#include "database/messages/Messages.h"

#include "database/connection/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbBlob.h"
#include "database/fb/FbStatement.h"
#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/MessageRow.h"
#include "database/messages/Transcripts.h"
#include "foundation/files/Utils.h"
#include "foundation/log/SessionLog.h"
#include "foundation/mail/AttachmentSplit.h"
#include "foundation/text/Charset.h"
#include "foundation/text/TextFunctions.h"
#include "platform/AtomicFile.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

std::atomic<std::int64_t> MessageRowEstimate{0};

namespace {

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Text columns hold UTF-8; a stray 8-bit byte in an address or subject must
// not make the whole row unstorable.
std::string ColumnText(const std::string& text) {
    if (IsValidUtf8(text.data(), text.size())) return text;
    return StripInvalidUtf8(text.data(), text.size());
}

// Refused attempts that the Archiving settings keep out of the log.
bool DroppedByNoLog(const MessageRecord& r, const MessageStoreSettings& settings) {
    if (r.reason == MessageReason::InvalidRecipient && settings.noLogInvalidRecipient) return true;
    if (r.reason == MessageReason::InvalidSender && settings.noLogInvalidSender) return true;
    if (r.reason == MessageReason::DynamicScreening && settings.noLogDynamicScreen) return true;
    if (r.state == kMsgIncomplete && settings.noLogIncomplete) return true;
    if (r.state == kMsgRefused && r.reason == MessageReason::MailLookup && settings.noLogMailLookup) return true;
    return false;
}

// Parameters 1..18 shared by the update and the insert: todomainid ... ip.
void SetCommonColumns(fb::Statement& st, const MessageRecord& r) {
    BindParameters(st, r.todomainid, r.touserid, r.fromdomainid, r.fromuserid, r.state, r.scriptid,
                   StoredNumber(r.reason), StoredNumber(r.bayes), r.score, r.datetime, r.filesize,
                   ColumnText(r.mailfrom), ColumnText(r.rcptto), ColumnText(r.fromuser), ColumnText(r.fromdomain),
                   ColumnText(r.subject), ColumnText(r.virusname), ColumnText(r.ip));
}

std::int64_t InsertRow(DbCall& call, const MessageRecord& r, std::int64_t bodyId) {
    auto& st = call.Prepared("execute procedure insert_messages(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    SetCommonColumns(st, r);
    st.Set(19, r.logid);
    st.Set(20, StoredNumber(r.quarant));
    st.Set(21, ColumnText(r.destination));
    st.Set(22, bodyId);
    st.Set(23, r.attempts);
    st.Set(24, r.retryat);
    st.Execute();
    return st.GetInt64(1);
}

bool UpdateRow(DbCall& call, const MessageRecord& r, std::int64_t bodyId) {
    auto& st = call.Prepared(
        "update messages set todomainid=?,touserid=?,fromdomainid=?,fromuserid=?,state=?,scriptid=?,"
        "reason=?,bayes=?,score=?,datetime=?,filesize=?,mailfrom=?,rcptto=?,fromuser=?,fromdomain=?,"
        "subject=?,virusname=?,ip=?,logid=?,outlogid=?,quarant=?,destination=?,msgbodyid=?,attempts=?,"
        "retryat=? where id=?");
    SetCommonColumns(st, r);
    st.Set(19, r.logid);
    st.Set(20, r.outlogid);
    st.Set(21, StoredNumber(r.quarant));
    st.Set(22, ColumnText(r.destination));
    st.Set(23, bodyId);
    st.Set(24, r.attempts);
    st.Set(25, r.retryat);
    st.Set(26, r.id);
    st.Execute();
    return st.AffectedRows() > 0;
}

void RemoveFiles(const std::string& folder, const std::vector<std::string>& names) {
    for (const auto& name : names) std::remove((folder + name).c_str());
}

// Gives the message file the parts that storing moved out of it.
void GiveBackAttachments(const std::string& messageFile, const std::vector<std::string>& names,
                         const std::string& folder) {
    if (names.empty()) return;
    std::vector<std::string> rejoin = names;
    RejoinAttachments(messageFile, rejoin, folder);
    RemoveFiles(folder, names);
}

void InsertAttachmentRows(DbCall& call, std::int64_t bodyId, const std::vector<std::string>& names) {
    for (const auto& name : names) ExecuteWith(call.Prepared("execute procedure insert_attachment(?,?)"), bodyId, name);
}

// The record's body (its file, else its text) and the body's attachment
// rows; the body's id (0 without either).
std::int64_t InsertBodyWithParts(DbCall& call, const MessageRecord& r, const std::vector<std::string>& names) {
    std::int64_t bodyId = 0;
    if (!r.messageFile.empty())
        bodyId = InsertMsgBody(call, r.messageFile);
    else if (!r.messageText.empty())
        bodyId = InsertMsgBodyText(call, r.messageText);
    else
        return 0;
    InsertAttachmentRows(call, bodyId, names);
    return bodyId;
}

// A block that suspends once, run with its row read in the same round trip.
template <class... Values>
fb::Statement& ExecuteForOneRowWith(fb::Statement& st, const Values&... values) {
    BindParameters(st, values...);
    st.ExecuteForOneRow();
    return st;
}

// Bodies up to this size go in the row's own statement: a body blob made on
// its own costs three more round trips to the server.
constexpr std::size_t kInlineStoredBodyBytes = 32000;

// The body (as a parameter, turned into the blob by the server) and the row
// in one statement: parameters 1..23 as insert_messages takes them, without
// the body's id, then the body's bytes.
const std::string& InsertWithBodySql() {
    static const std::string sql =
        "execute block (todomainid bigint = ?, touserid bigint = ?, fromdomainid bigint = ?, fromuserid bigint = ?, "
        "state smallint = ?, scriptid bigint = ?, reason smallint = ?, bayes smallint = ?, score float = ?, "
        "datetime timestamp = ?, filesize bigint = ?, mailfrom varchar(256) = ?, rcptto varchar(256) = ?, "
        "fromuser varchar(256) = ?, fromdomain varchar(256) = ?, subject varchar(256) = ?, virusname varchar(256) = "
        "?, ip varchar(256) = ?, logid bigint = ?, quarant smallint = ?, destination varchar(256) = ?, attempts "
        "integer = ?, retryat bigint = ?, txt varchar(" +
        std::to_string(kInlineStoredBodyBytes) +
        ") character set octets = ?) returns (body_id bigint, new_id bigint) as begin execute procedure "
        "insert_messagebody(:txt) returning_values :body_id; execute procedure insert_messages(:todomainid, "
        ":touserid, :fromdomainid, :fromuserid, :state, :scriptid, :reason, :bayes, :score, :datetime, :filesize, "
        ":mailfrom, :rcptto, :fromuser, :fromdomain, :subject, :virusname, :ip, :logid, :quarant, :destination, "
        ":body_id, :attempts, :retryat) returning_values :new_id; suspend; end";
    return sql;
}

// The row with its body, and the body's stripped parts; answers the row's
// id and sets the body's.
std::int64_t InsertRowWithBody(DbCall& call, const MessageRecord& r, const std::vector<std::string>& names,
                               std::int64_t& bodyId) {
    std::string read;
    const std::string* text = nullptr;
    if (!r.messageFile.empty()) {
        if (qm::ReadWholeFile(r.messageFile, read)) text = &read;
    } else if (!r.messageText.empty()) {
        text = &r.messageText;
    }
    if (text && text->size() <= kInlineStoredBodyBytes) {
        auto& st = call.Prepared(InsertWithBodySql());
        SetCommonColumns(st, r);
        st.Set(19, r.logid);
        st.Set(20, StoredNumber(r.quarant));
        st.Set(21, ColumnText(r.destination));
        st.Set(22, r.attempts);
        st.Set(23, r.retryat);
        st.Set(24, *text);
        st.ExecuteForOneRow();
        if (!st.Fetch()) throw fb::LogicException("the message row was not stored");
        bodyId = st.GetInt64(1);
        const std::int64_t id = st.GetInt64(2);
        InsertAttachmentRows(call, bodyId, names);
        return id;
    }
    bodyId = InsertBodyWithParts(call, r, names);
    return InsertRow(call, r, bodyId);
}

void LowerStoredAddresses(MessageRecord& r) {
    MakeLowerUtf8(r.fromuser);
    MakeLowerUtf8(r.fromdomain);
    MakeLowerUtf8(r.rcptto);
}

} // namespace

bool WriteMessage(MessageRecord& r, CSmtpDB& db, bool deleteFile, bool update) {
    const MessageStoreSettings settings = MessageStoreSettingsOf(db);
    if (DroppedByNoLog(r, settings)) {
        // Not kept is as done as stored: the caller's copy goes either way.
        if (deleteFile && !r.messageFile.empty()) std::remove(r.messageFile.c_str());
        return true;
    }
    const bool updating = r.id != 0 && update;
    const bool drawLogId = !update && r.logid == 0 && !settings.transcriptsOff;

    const std::string folder = settings.AttachmentsFolder();
    std::vector<std::string> names;
    if (!r.messageFile.empty()) StripAttachments(r.messageFile, names, folder); // on failure the file stays whole

    LowerStoredAddresses(r);

    std::vector<std::string> oldNames;
    bool inserted = false;
    std::int64_t bodyId = 0;
    const bool stored = RunDbCall(db, [&](DbCall& call) {
        if (drawLogId) r.logid = DrawMessageLogId(call);
        if (updating) {
            // The old body goes in the same transaction; its files only after
            // the commit, so that a failure leaves the stored message whole.
            auto& old = ExecuteWith(call.Prepared("select a.filename from attachments a join messages m on "
                                                  "a.msgbodyid=m.msgbodyid where m.id=? and m.msgbodyid<>0 "
                                                  "order by a.id"),
                                    r.id);
            while (old.Fetch()) oldNames.push_back(old.GetString(1));
            ExecuteWith(call.Prepared("execute procedure remove_message_body(?)"), r.id);
        }
        bodyId = InsertBodyWithParts(call, r, names);
        if (!updating || !UpdateRow(call, r, bodyId)) {
            // A row that is gone is stored anew rather than lost.
            r.id = InsertRow(call, r, bodyId);
            inserted = true;
        }
        call.Commit();
        return true;
    });
    if (!stored) {
        GiveBackAttachments(r.messageFile, names, folder);
        if (inserted && !updating) r.id = 0;
        return false;
    }
    r.msgbodyid = bodyId;
    r.attachmentFiles = names;
    if (!oldNames.empty()) RemoveFiles(folder, oldNames);
    if (inserted) ++MessageRowEstimate;
    if (deleteFile && !r.messageFile.empty()) std::remove(r.messageFile.c_str());
    return true;
}

bool WriteMessagesTogether(const std::vector<MessageRecord*>& records, CSmtpDB& db) {
    const MessageStoreSettings settings = MessageStoreSettingsOf(db);
    const std::string folder = settings.AttachmentsFolder();
    struct Stored {
        MessageRecord* record;
        std::vector<std::string> names;
        std::int64_t bodyId = 0;
        std::int64_t id = 0;
    };
    std::vector<Stored> kept;
    for (MessageRecord* r : records) {
        if (DroppedByNoLog(*r, settings)) continue;
        Stored part{r, {}};
        if (!r->messageFile.empty()) StripAttachments(r->messageFile, part.names, folder);
        LowerStoredAddresses(*r);
        kept.push_back(std::move(part));
    }
    const bool stored = RunDbCall(db, [&](DbCall& call) {
        for (Stored& part : kept) {
            part.id = InsertRowWithBody(call, *part.record, part.names, part.bodyId);
        }
        call.Commit();
        return true;
    });
    if (!stored) {
        for (const Stored& part : kept) GiveBackAttachments(part.record->messageFile, part.names, folder);
        return false;
    }
    for (Stored& part : kept) {
        MessageRecord& r = *part.record;
        r.id = part.id;
        r.msgbodyid = part.bodyId;
        r.attachmentFiles = part.names;
        ++MessageRowEstimate;
    }
    return true;
}

bool RemoveMessage(fb::Statement& st, CSmtpDB& db, std::int64_t messageId) {
    return RunDbStep(db, [&] {
        st.Prepare("execute procedure remove_message(?)");
        ExecuteWith(st, messageId);
        --MessageRowEstimate;
        return true;
    });
}

bool RemoveMessage(CSmtpDB& db, std::int64_t messageId) {
    return CommitWhen(db, [&](fb::Statement& st) { return RemoveMessage(st, db, messageId); });
}

bool SetMsgStateInTx(fb::Statement& st, CSmtpDB& db, std::int64_t messageId, std::int32_t state) {
    return RunDbStep(db, [&] {
        st.Prepare("update messages set state=? where id=?");
        ExecuteWith(st, state, messageId);
        return true;
    });
}

bool SetMsgState(CSmtpDB& db, std::int64_t messageId, std::int32_t state) {
    return ExecutePreparedCommitted(db, "update messages set state=? where id=?", state, messageId);
}

bool ClearMsgRetryAt(CSmtpDB& db, std::int64_t messageId) {
    return ExecutePreparedCommitted(db, "update messages set retryat=0 where id=?", messageId);
}

namespace {

// One prepared statement with its parameters, committed; the writers'
// concurrent-update rule applies.
template <class... Values>
bool ExecuteIgnoringConflict(CSmtpDB& db, const char* function, bool acceptDelete, const char* sql,
                             const Values&... values) {
    return RunDbCallIgnoringConflict(
        db, function,
        [&](DbCall& call) {
            ExecuteWith(call.Prepared(sql), values...);
            call.Commit();
            return true;
        },
        acceptDelete);
}

} // namespace

bool SetMsgRetryAt(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt, std::int32_t state) {
    return ExecuteIgnoringConflict(db, "SetMsgRetryAt", false,
                                   "update messages set state=?,retryat=?, attempts=attempts+1 where id=?", state,
                                   retryAt, messageId);
}

bool SetMsgRetryAt(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt) {
    return ExecuteIgnoringConflict(db, "SetMsgRetryAt", false,
                                   "update messages set retryat=?, attempts=attempts+1 where id=?", retryAt, messageId);
}

bool SetMsgBayes(CSmtpDB& db, std::int64_t messageId, std::int32_t value) {
    return ExecutePreparedCommitted(db, "update messages set bayes=? where id=? and msgbodyid > 0", value, messageId);
}

bool MarkBayesLearned(CSmtpDB& db) {
    return ExecutePreparedCommitted(db, "update messages set bayes=bayes+4 where bayes>? and bayes<?", std::int32_t{0},
                                    std::int32_t{5});
}

bool HandleRcptError(CSmtpDB& db, std::int64_t messageId) {
    std::int64_t userId = 0, domainId = 0;
    const bool found = RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select touserid, todomainid from messages where id=?"), messageId);
        if (!st.Fetch()) return false;
        userId = st.GetInt64(1);
        domainId = st.GetInt64(2);
        return true;
    });
    if (!found || userId <= 0 || domainId <= 0) return false;
    // Another writer's change to the user stands; the answer stays false.
    return RunDbCallExpecting(
        db,
        [](const fb::SqlException& e) -> std::optional<bool> {
            if (IgnoreConcurrentUpdate(e, "HandleRcptError")) return false;
            return std::nullopt;
        },
        [&](DbCall& call) {
            ExecuteWith(call.Prepared("update users set datetime=? where id=?"), fb::Timestamp::FromParts(1970, 1, 1),
                        userId);
            call.Commit();
            return true;
        });
}

bool GetMsgDestinations(std::map<std::string, int>& destinations, CSmtpDB& db) {
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select * from get_msg_destinations(?,?,?)"), NowSeconds(),
                               std::int16_t{kMsgQueued}, std::int16_t{kMsgDeferred});
        while (st.Fetch()) destinations[st.GetString(1)] = st.GetInt32(2);
        return true;
    });
}

namespace {

// Runs get_next_msg on the call; 0 when no row is due.
std::int64_t NextDueRow(DbCall& call, const std::string& destination, MessageRecord& found) {
    auto& st = ExecuteWith(call.Prepared("execute procedure get_next_msg(?,?,?,?)"), NowSeconds(), destination,
                           std::int16_t{kMsgQueued}, std::int16_t{kMsgDeferred});
    found.id = st.GetInt64(1);
    if (found.id == 0) return 0;
    found.datetime = st.GetTimestamp(2);
    found.mailfrom = st.GetString(3);
    found.rcptto = st.GetString(4);
    found.msgbodyid = st.GetInt64(5);
    found.attempts = st.GetInt32(6);
    found.state = st.GetInt16(7);
    return found.id;
}

// The due row of the destination with the smallest retry time, as
// get_next_msg finds it, but read along the (state, retryat) index once per
// state: the procedure's one query over both states sorts every due row of
// the queue for each message taken. 0 when no row is due.
std::int64_t FirstDueRow(DbCall& call, const std::string& destination, MessageRecord& found) {
    found.id = 0;
    std::int64_t foundRetryAt = 0;
    const std::int64_t now = NowSeconds();
    for (const std::int16_t state : {std::int16_t{kMsgQueued}, std::int16_t{kMsgDeferred}}) {
        auto& st = ExecuteWith(call.Prepared("select first 1 id,datetime,mailfrom,rcptto,msgbodyid,attempts,retryat "
                                             "from messages where state=? and retryat<? and destination=? "
                                             "order by state, retryat"),
                               state, now, destination);
        if (!st.Fetch() || (found.id != 0 && st.GetInt64(7) >= foundRetryAt)) continue;
        found.id = st.GetInt64(1);
        found.datetime = st.GetTimestamp(2);
        found.mailfrom = st.GetString(3);
        found.rcptto = st.GetString(4);
        found.msgbodyid = st.GetInt64(5);
        found.attempts = st.GetInt32(6);
        foundRetryAt = st.GetInt64(7);
        found.state = state;
    }
    return found.id;
}

void CopyTaken(MessageRecord& record, const MessageRecord& found) {
    record.id = found.id;
    record.datetime = found.datetime;
    record.mailfrom = found.mailfrom;
    record.rcptto = found.rcptto;
    record.msgbodyid = found.msgbodyid;
    record.attempts = found.attempts;
    record.state = found.state;
}

} // namespace

bool GetNextMsg(MessageRecord& record, CSmtpDB& db, const std::string& destination) {
    return RunDbCall(db, [&](DbCall& call) {
        MessageRecord found;
        if (NextDueRow(call, destination, found) == 0) return false;
        CopyTaken(record, found);
        return true;
    });
}

bool TakeNextMsg(MessageRecord& record, CSmtpDB& db, const std::string& destination, std::int64_t retryAt) {
    // A row another thread took between our read and our update shows up as
    // an update conflict (or as no longer due): look again in a new snapshot.
    constexpr int kMaxRounds = 1000;
    return RunDbCallRetrying(db, kMaxRounds, [&](DbCall& call) -> std::optional<bool> {
        MessageRecord found;
        if (FirstDueRow(call, destination, found) == 0) return false;
        auto& st =
            ExecuteWith(call.Prepared("update messages set retryat=?, attempts=attempts+1 where id=? and "
                                      "retryat<? and (state=? or state=?)"),
                        retryAt, found.id, NowSeconds() + 1, std::int16_t{kMsgQueued}, std::int16_t{kMsgDeferred});
        if (st.AffectedRows() == 0) return std::nullopt;
        call.Commit();
        CopyTaken(record, found);
        return true;
    });
}

bool ReadDueMsgs(CSmtpDB& db, const std::string& destination, int limit, const std::set<std::int64_t>& skip,
                 std::vector<MessageRecord>& rows) {
    rows.clear();
    return RunDbRead(db, [&](DbCall& call) {
        // Each state along the (state, retryat) index, then both merged.
        const std::int64_t now = NowSeconds();
        for (const std::int16_t state : {std::int16_t{kMsgQueued}, std::int16_t{kMsgDeferred}}) {
            auto& st = ExecuteWith(call.Prepared("select first ? id,datetime,mailfrom,rcptto,msgbodyid,attempts,"
                                                 "retryat from messages where state=? and retryat<? and "
                                                 "destination=? order by state, retryat"),
                                   std::int32_t(limit + int(skip.size())), state, now, destination);
            while (st.Fetch()) {
                MessageRecord r;
                r.id = st.GetInt64(1);
                if (skip.count(r.id)) continue;
                r.datetime = st.GetTimestamp(2);
                r.mailfrom = st.GetString(3);
                r.rcptto = st.GetString(4);
                r.msgbodyid = st.GetInt64(5);
                r.attempts = st.GetInt32(6);
                r.retryat = st.GetInt64(7);
                r.state = state;
                rows.push_back(std::move(r));
            }
        }
        std::stable_sort(rows.begin(), rows.end(),
                         [](const MessageRecord& a, const MessageRecord& b) { return a.retryat < b.retryat; });
        if (rows.size() > static_cast<std::size_t>(limit)) rows.resize(static_cast<std::size_t>(limit));
        return true;
    });
}

namespace {

// Runs work(call) on a call of its own and answers its outcome: Gone as
// well when another writer holds the row (an update conflict), Failed
// (reported) on another database error. What work did not commit rolls back.
template <class Work>
DueMsgTake RunOnTakenRow(CSmtpDB& db, Work&& work) {
    DueMsgTake result = DueMsgTake::Failed;
    RunDbCallExpecting(
        db,
        [&](const fb::SqlException& e) -> std::optional<bool> {
            if (e.EngineCode() != fb::kUpdateConflict) return std::nullopt;
            result = DueMsgTake::Gone;
            return false;
        },
        [&](DbCall& call) {
            result = work(call);
            return result == DueMsgTake::Taken;
        });
    return result;
}

// Sets the retry time and attempts of a row taken for delivery while it
// still holds that take (`before` as read before it, reserved until
// `takenRetryAt`): Gone when the row changed since or another writer holds
// it, Failed (reported) on another database error.
DueMsgTake UpdateWhileTaken(CSmtpDB& db, const MessageRecord& before, std::int64_t takenRetryAt, std::int64_t retryAt,
                            std::int32_t attempts) {
    return RunOnTakenRow(db, [&](DbCall& call) {
        fb::Statement& st = ExecuteWith(call.Prepared("update messages set retryat=?, attempts=? where id=? and "
                                                      "retryat=? and attempts=? and (state=? or state=?)"),
                                        retryAt, attempts, before.id, takenRetryAt, before.attempts + 1,
                                        std::int16_t{kMsgQueued}, std::int16_t{kMsgDeferred});
        if (st.AffectedRows() != 1) return DueMsgTake::Gone;
        call.Commit();
        return DueMsgTake::Taken;
    });
}

} // namespace

bool ReturnTakenMsg(CSmtpDB& db, const MessageRecord& before, std::int64_t takenRetryAt) {
    return UpdateWhileTaken(db, before, takenRetryAt, before.retryat, before.attempts) != DueMsgTake::Failed;
}

DueMsgTake RenewTakenMsg(CSmtpDB& db, const MessageRecord& before, std::int64_t takenRetryAt,
                         std::int64_t renewedRetryAt) {
    return UpdateWhileTaken(db, before, takenRetryAt, renewedRetryAt, before.attempts + 1);
}

namespace {

void StoreDelivered(DbCall& call, std::int64_t messageId, const std::string& text);
void AppendToTranscript(DbCall& call, std::int64_t messageId, const std::string& text);

// Block statements storing a sent message's first transcript: the message
// :sentid without one gets the transcript :sentlog and the state
// :sentstate; sent_stored becomes 0, with nothing written, when it has a
// transcript already (a row that is gone gets nothing).
constexpr const char* kFirstTranscriptPsql =
    "if (exists(select 1 from messages m join messagelogs l on l.id=m.outlogid where m.id=:sentid)) then "
    "sent_stored = 0; else if (exists(select 1 from messages where id=:sentid)) then begin logid = "
    "gen_id(gen_messagelogs, 1); insert into messagelogs (id,logtxt) values (:logid,:sentlog); update messages "
    "set state=:sentstate, outlogid=:logid where id=:sentid; end";

// Bodies up to this size come back in the take's row itself: reading a
// blob costs three more round trips to the server.
constexpr int kInlineBodyBytes = 32000;

// The body found by the take's block (its text, in the row when it is short
// and as a blob otherwise, whether its row was there, and how many stripped
// parts it has), read on the take's transaction. A body with parts, or one
// that could not be read, is left unread: the message is taken either way,
// and its sender reads the body on its own.
void ReadTakenBody(DbCall& call, fb::Statement& take, TakenBody& body) {
    body = TakenBody{};
    if (take.GetInt32(2) == 0 || take.GetInt32(4) != 0) return;
    try {
        if (take.GetInt32(5) != 0)
            body.text = take.GetString(6);
        else if (!take.IsNull(3))
            body.text = fb::Blob::ReadAll(call.Db(), call.Tr(), take.GetBlobId(3));
        body.read = true;
    } catch (const fb::Exception&) {
        body = TakenBody{};
    }
}

// A sent message's state, and its transcript as the compressed bytes of a
// parameter, go in the take's block: a transcript blob made on its own
// costs two round trips to the server. A transcript too long for the
// parameter is stored before the block.
struct SentInTake {
    bool inBlock = false;
    bool withLog = false;
    std::string packedLog;
};

constexpr int kInlineTranscriptBytes = 32000;

SentInTake SentForTake(const DeliveredMsg* delivered) {
    SentInTake sent;
    if (!delivered) return sent;
    if (delivered->transcript.empty()) {
        sent.inBlock = true;
        return sent;
    }
    std::string text = delivered->transcript;
    text.push_back('\0');
    if (!CompressTranscript(text, sent.packedLog) || sent.packedLog.size() > std::size_t(kInlineTranscriptBytes)) {
        sent.packedLog.clear();
        return sent;
    }
    sent.inBlock = true;
    sent.withLog = true;
    return sent;
}

// The take: first the sent message's state (sentid 0: none) with its first
// transcript (sent_stored 0 when it has one already), then the row's
// reservation with the count of rows changed, the body (in the row when
// short, else as a blob) and its count of stripped parts.
const std::string& TakeBlockSql() {
    static const std::string sql = [] {
        const std::string inlineBody = "varchar(" + std::to_string(kInlineBodyBytes) + ") character set octets";
        const std::string inlineLog = "varchar(" + std::to_string(kInlineTranscriptBytes) + ") character set octets";
        return "execute block (sentid bigint = ?, sentstate smallint = ?, sentlog " + inlineLog +
               " = ?, withlog smallint = ?, retryat bigint = ?, id bigint = ?, now bigint = ?, queued smallint = ?, "
               "deferred smallint = ?, bodyid bigint = ?) returns (taken integer, found integer, txt blob, parts "
               "integer, inlined integer, short_txt " +
               inlineBody +
               ", sent_stored integer) as declare variable logid bigint; begin sent_stored = 1; if (sentid <> 0) "
               "then begin if (withlog = 0) then update messages set state=:sentstate where id=:sentid; else " +
               kFirstTranscriptPsql +
               " end update messages set "
               "retryat=:retryat, attempts=attempts+1 where id=:id and retryat<:now and (state=:queued or "
               "state=:deferred); taken = row_count; found = 0; parts = 0; inlined = 0; if (taken > 0 and bodyid "
               "<> 0) then begin select txt from messagebodies where id=:bodyid into :txt; found = row_count; "
               "select count(*) from attachments where msgbodyid=:bodyid into :parts; if (txt is not null and "
               "octet_length(txt) <= " +
               std::to_string(kInlineBodyBytes) + ") then begin short_txt = cast(txt as " + inlineBody +
               "); txt = null; inlined = 1; end end suspend; end";
    }();
    return sql;
}

} // namespace

DueMsgTake TakeDueMsg(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt) {
    TakenBody unused;
    return TakeDueMsg(db, messageId, retryAt, 0, unused);
}

namespace {

// How the take's block statement meets another writer's change of the row.
enum class BlockConflict { Throws, IsGone };

// The take on the call's transaction, not committed. `deliveredDone` tells
// whether the sent message's state is written in the transaction. With
// BlockConflict::IsGone an update conflict of the block, which undoes just
// that statement, answers Gone and leaves the transaction usable; every
// other error throws.
DueMsgTake TakeOnCall(DbCall& call, std::int64_t messageId, std::int64_t retryAt, std::int64_t bodyId,
                      TakenBody& body, DeliveredMsg* delivered, BlockConflict onConflict, bool& deliveredDone) {
    body = TakenBody{};
    deliveredDone = false;
    const SentInTake sent = SentForTake(delivered);
    if (delivered && !sent.inBlock) {
        StoreDelivered(call, delivered->messageId, delivered->transcript);
        deliveredDone = true;
    }
    fb::Statement* st = nullptr;
    bool fetched = false;
    try {
        st = &ExecuteForOneRowWith(call.Prepared(TakeBlockSql()), sent.inBlock ? delivered->messageId : 0,
                                   static_cast<std::int16_t>(kMsgDelivered), sent.packedLog,
                                   std::int16_t{sent.withLog}, retryAt, messageId, NowSeconds() + 1,
                                   std::int16_t{kMsgQueued}, std::int16_t{kMsgDeferred}, bodyId);
        fetched = st->Fetch();
    } catch (const fb::SqlException& e) {
        if (onConflict == BlockConflict::IsGone && e.EngineCode() == fb::kUpdateConflict) return DueMsgTake::Gone;
        throw;
    }
    if (fetched && sent.inBlock) deliveredDone = true;
    // A message sent again after a deferral: its lines go after the earlier ones.
    const bool appendSent = fetched && sent.inBlock && sent.withLog && st->GetInt32(7) == 0;
    const bool taken = fetched && st->GetInt32(1) != 0;
    if (taken) ReadTakenBody(call, *st, body);
    if (appendSent) AppendToTranscript(call, delivered->messageId, delivered->transcript);
    return taken ? DueMsgTake::Taken : DueMsgTake::Gone;
}

} // namespace

DueMsgTake TakeDueMsg(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt, std::int64_t bodyId, TakenBody& body,
                      DeliveredMsg* delivered) {
    const DueMsgTake result = RunOnTakenRow(db, [&](DbCall& call) {
        bool deliveredDone = false;
        const DueMsgTake taken =
            TakeOnCall(call, messageId, retryAt, bodyId, body, delivered, BlockConflict::Throws, deliveredDone);
        // A row found gone still commits the delivered state.
        if (taken == DueMsgTake::Taken || deliveredDone) {
            call.Commit();
            if (delivered) delivered->stored = true;
        }
        return taken;
    });
    if (result != DueMsgTake::Taken) body = TakenBody{};
    return result;
}

DueMsgTake TakeDueMsgInCall(DbCall& call, std::int64_t messageId, std::int64_t retryAt, std::int64_t bodyId,
                            TakenBody& body, DeliveredMsg* delivered, bool& deliveredDone) {
    return TakeOnCall(call, messageId, retryAt, bodyId, body, delivered, BlockConflict::IsGone, deliveredDone);
}

bool StoreDeliveredInCall(DbCall& call, DeliveredMsg& delivered) {
    // The take's own statement, prepared already, with no row to take: ids
    // start at 1.
    TakenBody unused;
    bool deliveredDone = false;
    TakeOnCall(call, 0, 0, 0, unused, &delivered, BlockConflict::IsGone, deliveredDone);
    return deliveredDone;
}

namespace {

// Concurrent changes of the row (the message log's pages) are waited out.
constexpr int kRecordDeliveredRounds = 20;

// The text a transcript blob holds, up to its NUL.
std::string StoredTranscriptText(DbCall& call, const fb::BlobId& id) {
    fb::Blob blob(call.Db(), call.Tr());
    CompressionBuffer buffer;
    DecompressFromBlob(blob, id, buffer);
    return buffer.output.substr(0, buffer.output.find('\0'));
}

// A transcript blob holding the text and its closing NUL.
fb::BlobId TranscriptBlob(DbCall& call, std::string text) {
    text.push_back('\0');
    fb::Blob blob(call.Db(), call.Tr());
    if (!CompressToBlob(blob, text)) throw fb::LogicException("the transcript could not be compressed");
    return blob.Id();
}

// The usual case, one statement: a message without an outbound transcript
// gets one holding the text, and the delivered state (a row that is gone
// gets nothing). False, with nothing written, when the message has a
// transcript already.
bool StoreFirstTranscript(DbCall& call, std::int64_t messageId, const std::string& text) {
    static const std::string sql = std::string(
                                       "execute block (sentid bigint = ?, sentstate smallint = ?, sentlog blob "
                                       "sub_type binary = ?) returns (sent_stored smallint) as declare "
                                       "variable logid bigint; begin sent_stored = 1; ") +
                                   kFirstTranscriptPsql + " suspend; end";
    auto& st = ExecuteForOneRowWith(call.Prepared(sql), messageId, static_cast<std::int16_t>(kMsgDelivered),
                                    TranscriptBlob(call, text));
    return st.Fetch() && st.GetInt16(1) != 0;
}

// A message sent again after a deferral: the text goes after the lines of
// the earlier attempts.
void AppendToTranscript(DbCall& call, std::int64_t messageId, const std::string& text) {
    auto& st = ExecuteWith(call.Prepared("select l.id, l.logtxt from messages m join messagelogs l on "
                                         "l.id=m.outlogid where m.id=?"),
                           messageId);
    if (!st.Fetch()) throw fb::LogicException("the message's transcript went while it was read");
    const std::int64_t logId = st.GetInt64(1);
    const std::string earlier = st.IsNull(2) ? std::string() : StoredTranscriptText(call, st.GetBlobId(2));
    ExecuteWith(call.Prepared("update messagelogs set logtxt=? where id=?"), TranscriptBlob(call, earlier + text),
                logId);
    ExecuteWith(call.Prepared("update messages set state=? where id=?"), static_cast<std::int16_t>(kMsgDelivered),
                messageId);
}

// The delivered state and the transcript text, on the call's transaction.
void StoreDelivered(DbCall& call, std::int64_t messageId, const std::string& text) {
    if (text.empty())
        ExecuteWith(call.Prepared("update messages set state=? where id=?"), static_cast<std::int16_t>(kMsgDelivered),
                    messageId);
    else if (!StoreFirstTranscript(call, messageId, text))
        AppendToTranscript(call, messageId, text);
}

} // namespace

std::string DeliveredTranscriptText(CSmtpDB& db, const CSessionLog& transcript) {
    std::string text;
    if (!TranscriptsSwitchedOff(db))
        for (const auto& line : transcript.Lines()) text += line.second;
    return text;
}

bool RecordDelivered(CSmtpDB& db, std::int64_t messageId, const CSessionLog& transcript) {
    const std::string text = DeliveredTranscriptText(db, transcript);
    return RunDbCallRetrying(db, kRecordDeliveredRounds, [&](DbCall& call) -> std::optional<bool> {
        StoreDelivered(call, messageId, text);
        call.Commit();
        return true;
    });
}

bool ReadMessage(MessageRecord& r, CSmtpDB& db, std::int64_t messageId) {
    static const std::string sql = "select " + MessageSelectList() + " from messages where id=?";
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared(sql), messageId);
        if (!st.Fetch()) return false;
        ReadMessageRow(st, r);
        return true;
    });
}

bool ReadMsgSender(CSmtpDB& db, std::int64_t messageId, std::string& sender) {
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select fromuser, fromdomain from messages where id=?"), messageId);
        if (!st.Fetch()) return false;
        sender = st.GetString(1) + "@" + st.GetString(2);
        return true;
    });
}

bool MessageRowStored(CSmtpDB& db, const std::string& rcptto, const fb::Timestamp& datetime, std::int64_t logId) {
    std::int64_t rows = 0;
    RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("select count(*) from messages where rcptto=? and datetime=? and logid=?"),
                               rcptto, datetime, logId);
        if (st.Fetch()) rows = st.GetInt64(1);
        return true;
    });
    return rows > 0;
}

bool ReadMsgIdsByState(int ageDays, CSmtpDB& db, std::int32_t state, std::vector<std::int64_t>& ids) {
    const bool read = RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(call.Prepared("SELECT ID FROM MESSAGES WHERE STATE=? and DATETIME<?"), state,
                               fb::Timestamp::FromUnixTime(NowSeconds() - static_cast<std::int64_t>(ageDays) * 86400));
        while (st.Fetch()) ids.push_back(st.GetInt64(1));
        return true;
    });
    return read && !ids.empty();
}

namespace {
bool IsLocalKey(const std::string& destination) { return !destination.empty() && destination[0] == 'L'; }
} // namespace

bool ClearTriedDestIP(CSmtpDB& db, const std::string& destination) {
    if (IsLocalKey(destination)) return false;
    return ExecuteIgnoringConflict(db, "ClearTriedDestIP", true,
                                   "delete from destinationips where destination=? and result=?", destination,
                                   std::int16_t{2});
}

bool ExpireDestIP(CSmtpDB& db, const fb::Timestamp& cutOff) {
    // An update conflict and a delete that met another one both count as done.
    return RunDbCallExpecting(
        db,
        [](const fb::SqlException& e) -> std::optional<bool> {
            if (IgnoreConcurrentUpdate(e, "ExpireDestIP", false, false) ||
                (e.EngineCode() == fb::kRandomError && IgnoreConcurrentUpdate(e, "ExpireDestIP", true, true)))
                return true;
            return std::nullopt;
        },
        [&](DbCall& call) {
            ExecuteWith(call.Prepared("delete from destinationips where datetime < ?"), cutOff);
            call.Commit();
            return true;
        });
}

bool ReadDestIPResult(const std::string& destination, CSmtpDB& db, const std::string& address, std::int16_t& result) {
    if (IsLocalKey(destination)) return true;
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(
            call.Prepared(
                "select result from destinationips where ip=? and (result=1 or (result=2 and destination=?))"),
            address, destination);
        if (st.Fetch()) {
            result = st.GetInt16(1);
            return false;
        }
        return true;
    });
}

bool InsertDestIP(CSmtpDB& db, const std::string& destination, const std::string& address, std::int16_t result) {
    if (IsLocalKey(destination)) return false;
    return ExecutePreparedCommitted(db, "insert into destinationips (ip,datetime,destination,result) values (?,?,?,?)",
                                    address, fb::Timestamp::NowUtc(), destination, result);
}
