#include "database/messages/Messages.h"

#include "database/connection/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbBlob.h"
#include "database/fb/FbStatement.h"
#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Transcripts.h"
#include "foundation/files/Utils.h"
#include "foundation/mail/AttachmentSplit.h"
#include "foundation/text/Charset.h"
#include "foundation/text/TextFunctions.h"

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
    if (r.reason == kReasonInvalidRecipient && settings.noLogInvalidRecipient) return true;
    if (r.reason == kReasonInvalidSender && settings.noLogInvalidSender) return true;
    if (r.reason == kReasonDynamicScreening && settings.noLogDynamicScreen) return true;
    if (r.state == kMsgIncomplete && settings.noLogIncomplete) return true;
    if (r.state == kMsgRefused && r.reason == kReasonMailLookup && settings.noLogMailLookup) return true;
    return false;
}

// Parameters 1..18 shared by the update and the insert: todomainid ... ip.
void SetCommonColumns(fb::Statement& st, const MessageRecord& r) {
    BindParameters(st, r.todomainid, r.touserid, r.fromdomainid, r.fromuserid, r.state, r.scriptid, r.reason,
                   StoredNumber(r.bayes), r.score, r.datetime, r.filesize, ColumnText(r.mailfrom), ColumnText(r.rcptto),
                   ColumnText(r.fromuser), ColumnText(r.fromdomain), ColumnText(r.subject), ColumnText(r.virusname),
                   ColumnText(r.ip));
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

} // namespace

bool WriteMessage(MessageRecord& r, CSmtpDB& db, bool deleteFile, bool update) {
    const MessageStoreSettings settings = MessageStoreSettingsOf(db);
    if (DroppedByNoLog(r, settings)) return true;
    const bool updating = r.id != 0 && update;
    const bool drawLogId = !update && r.logid == 0 && !settings.transcriptsOff;

    const std::string folder = settings.AttachmentsFolder();
    std::vector<std::string> names;
    if (!r.messageFile.empty()) StripAttachments(r.messageFile, names, folder); // on failure the file stays whole

    MakeLowerUtf8(r.fromuser);
    MakeLowerUtf8(r.fromdomain);
    MakeLowerUtf8(r.rcptto);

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
        if (!r.messageFile.empty()) {
            bodyId = InsertMsgBody(call, r.messageFile);
            for (const auto& name : names)
                ExecuteWith(call.Prepared("execute procedure insert_attachment(?,?)"), bodyId, name);
        }
        if (!updating || !UpdateRow(call, r, bodyId)) {
            // A row that is gone is stored anew rather than lost.
            r.id = InsertRow(call, r, bodyId);
            inserted = true;
        }
        call.Commit();
        return true;
    });
    if (!stored) {
        if (!names.empty()) {
            // Give the message file its moved parts back.
            std::vector<std::string> rejoin = names;
            RejoinAttachments(r.messageFile, rejoin, folder);
            RemoveFiles(folder, names);
        }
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
    return CommitWhen(db, [&](fb::Statement& st) { return SetMsgStateInTx(st, db, messageId, state); });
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
        if (NextDueRow(call, destination, found) == 0) return false;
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

bool ReadMessage(MessageRecord& r, CSmtpDB& db, std::int64_t messageId) {
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = ExecuteWith(
            call.Prepared("select touserid, todomainid, fromuserid, fromdomainid, state, score, scriptid,datetime, "
                          "filesize, rcptto, fromuser, fromdomain, subject, virusname, ip, reason, msgbodyid, "
                          "destination, retryat, attempts, logid, outlogid, mailfrom from messages where id=?"),
            messageId);
        if (!st.Fetch()) return false;
        r.id = messageId;
        r.touserid = st.GetInt64(1);
        r.todomainid = st.GetInt64(2);
        r.fromuserid = st.GetInt64(3);
        r.fromdomainid = st.GetInt64(4);
        r.state = st.GetInt16(5);
        r.score = static_cast<float>(st.GetDouble(6));
        r.scriptid = st.GetInt64(7);
        r.datetime = st.GetTimestamp(8);
        r.filesize = st.GetInt64(9);
        r.rcptto = st.GetString(10);
        r.fromuser = st.GetString(11);
        r.fromdomain = st.GetString(12);
        r.subject = st.GetString(13);
        r.virusname = st.GetString(14);
        r.ip = st.GetString(15);
        r.reason = st.GetInt16(16);
        r.msgbodyid = st.GetInt64(17);
        r.destination = st.GetString(18);
        r.retryat = st.GetInt64(19);
        r.attempts = st.GetInt32(20);
        r.logid = st.GetInt64(21);
        r.outlogid = st.GetInt64(22);
        r.mailfrom = st.GetString(23);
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
