#include "database/messages/Messages.h"

#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/messages/Transcripts.h"
#include "database/fb/FbBlob.h"
#include "database/fb/FbStatement.h"
#include "foundation/text/Charset.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/files/Utils.h"

#include <cstdio>
#include <ctime>

std::atomic<std::int64_t> MessageRowEstimate{0};

namespace {

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Text columns hold UTF-8; a stray 8-bit byte in an address or subject must
// not make the whole row unstorable.
std::string ColumnText(const std::string& text) {
    if (IsValidUtf8(text.data(), text.size()))
        return text;
    return StripInvalidUtf8(text.data(), text.size());
}

// Refused attempts that the Archiving settings keep out of the log.
bool DroppedByNoLog(const MessageRecord& r, CSmtpDB& db) {
    if (r.reason == 11 && ArchivingFlag(db, "NoLogInvalidRCPT"))
        return true;
    if (r.reason == 10 && ArchivingFlag(db, "NoLogInvalidSender"))
        return true;
    if (r.reason == 2 && ArchivingFlag(db, "NoLogDynamicScreen"))
        return true;
    if (r.state == kMsgIncomplete && ArchivingFlag(db, "NoLogIncomplete"))
        return true;
    if (r.state == kMsgRefused && r.reason == 4 && ArchivingFlag(db, "NoLogMailLookup"))
        return true;
    return false;
}

// Parameters 1..18 shared by the update and the insert: todomainid ... ip.
void SetCommonColumns(fb::Statement& st, const MessageRecord& r) {
    st.Set(1, r.todomainid);
    st.Set(2, r.touserid);
    st.Set(3, r.fromdomainid);
    st.Set(4, r.fromuserid);
    st.Set(5, r.state);
    st.Set(6, r.scriptid);
    st.Set(7, r.reason);
    st.Set(8, r.bayes);
    st.Set(9, r.score);
    st.Set(10, r.datetime);
    st.Set(11, r.filesize);
    st.Set(12, ColumnText(r.mailfrom));
    st.Set(13, ColumnText(r.rcptto));
    st.Set(14, ColumnText(r.fromuser));
    st.Set(15, ColumnText(r.fromdomain));
    st.Set(16, ColumnText(r.subject));
    st.Set(17, ColumnText(r.virusname));
    st.Set(18, ColumnText(r.ip));
}

std::int64_t InsertRow(fb::Statement& st, const MessageRecord& r, std::int64_t bodyId) {
    st.Prepare("execute procedure insert_messages(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    SetCommonColumns(st, r);
    st.Set(19, r.logid);
    st.Set(20, r.quarant);
    st.Set(21, ColumnText(r.destination));
    st.Set(22, bodyId);
    st.Set(23, r.attempts);
    st.Set(24, r.retryat);
    st.Execute();
    return st.GetInt64(1);
}

bool UpdateRow(fb::Statement& st, const MessageRecord& r, std::int64_t bodyId) {
    st.Prepare("update messages set todomainid=?,touserid=?,fromdomainid=?,fromuserid=?,state=?,scriptid=?,"
               "reason=?,bayes=?,score=?,datetime=?,filesize=?,mailfrom=?,rcptto=?,fromuser=?,fromdomain=?,"
               "subject=?,virusname=?,ip=?,logid=?,outlogid=?,quarant=?,destination=?,msgbodyid=?,attempts=?,"
               "retryat=? where id=?");
    SetCommonColumns(st, r);
    st.Set(19, r.logid);
    st.Set(20, r.outlogid);
    st.Set(21, r.quarant);
    st.Set(22, ColumnText(r.destination));
    st.Set(23, bodyId);
    st.Set(24, r.attempts);
    st.Set(25, r.retryat);
    st.Set(26, r.id);
    st.Execute();
    return st.AffectedRows() > 0;
}

void RemoveFiles(const std::string& folder, const std::vector<std::string>& names) {
    for (const auto& name : names)
        std::remove((folder + name).c_str());
}

// One statement in a transaction of its own; the concurrent-update rule
// applies when `function` is given.
template <class Bind>
bool RunUpdate(CSmtpDB& db, const char* sql, Bind bind, const char* function = nullptr, bool acceptDelete = false,
               bool noteDelete = false) {
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        st.Prepare(sql);
        bind(st);
        st.Execute();
        tr.Commit();
        return true;
    } catch (const fb::SqlException& e) {
        if (function && IgnoreConcurrentUpdate(e, function, acceptDelete, noteDelete))
            return true;
        ReportDBException(e, db);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
    }
    return false;
}

} // namespace

bool WriteMessage(MessageRecord& r, CSmtpDB& db, bool deleteFile, bool update) {
    if (DroppedByNoLog(r, db))
        return true;
    const bool updating = r.id != 0 && update;
    if (!update && r.logid == 0)
        r.logid = NewMessageLogId(db);

    const std::string folder = r.messageFile.empty() ? std::string() : AttachmentsFolder(db);
    std::vector<std::string> names;
    if (!r.messageFile.empty())
        StripAttachments(r.messageFile, names, folder);  // on failure the file stays whole

    MakeLowerUtf8(r.fromuser);
    MakeLowerUtf8(r.fromdomain);
    MakeLowerUtf8(r.rcptto);

    std::vector<std::string> oldNames;
    bool inserted = false;
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        if (updating) {
            // The old body goes in the same transaction; its files only after
            // the commit, so that a failure leaves the stored message whole.
            ReadAttachmentNamesByMsgId(st, oldNames, db, r.id);
            st.Prepare("execute procedure remove_message_body(?)");
            st.Set(1, r.id);
            st.Execute();
        }
        std::int64_t bodyId = 0;
        if (!r.messageFile.empty()) {
            fb::Blob blob(*db.Handle(), tr);
            if (!qm::ReadFileToStream(r.messageFile, blob))
                throw fb::LogicException("the message file " + r.messageFile + " could not be read");
            st.Prepare("execute procedure insert_messagebody(?)");
            st.Set(1, blob.Id());
            st.Execute();
            bodyId = st.GetInt64(1);
            for (const auto& name : names) {
                st.Prepare("execute procedure insert_attachment(?,?)");
                st.Set(1, bodyId);
                st.Set(2, name);
                st.Execute();
            }
        }
        if (!updating || !UpdateRow(st, r, bodyId)) {
            // A row that is gone is stored anew rather than lost.
            r.id = InsertRow(st, r, bodyId);
            inserted = true;
        }
        tr.Commit();
        r.msgbodyid = bodyId;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        if (!names.empty()) {
            // Give the message file its moved parts back.
            std::vector<std::string> rejoin = names;
            RejoinAttachments(r.messageFile, rejoin, folder);
            RemoveFiles(folder, names);
        }
        if (inserted && !updating)
            r.id = 0;
        return false;
    }
    r.attachmentFiles = names;
    if (!oldNames.empty())
        RemoveFiles(AttachmentsFolder(db), oldNames);
    if (inserted)
        ++MessageRowEstimate;
    if (deleteFile && !r.messageFile.empty())
        std::remove(r.messageFile.c_str());
    return true;
}

bool RemoveMessage(fb::Statement& st, CSmtpDB& db, std::int64_t messageId) {
    try {
        st.Prepare("execute procedure remove_message(?)");
        st.Set(1, messageId);
        st.Execute();
        --MessageRowEstimate;
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool RemoveMessage(CSmtpDB& db, std::int64_t messageId) {
    return CommitWhen(db, [&](fb::Statement& st) { return RemoveMessage(st, db, messageId); });
}

bool SetMsgStateInTx(fb::Statement& st, CSmtpDB& db, std::int64_t messageId, std::int32_t state) {
    try {
        st.Prepare("update messages set state=? where id=?");
        st.Set(1, state);
        st.Set(2, messageId);
        st.Execute();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool SetMsgState(CSmtpDB& db, std::int64_t messageId, std::int32_t state) {
    return CommitWhen(db, [&](fb::Statement& st) { return SetMsgStateInTx(st, db, messageId, state); });
}

bool ClearMsgRetryAt(CSmtpDB& db, std::int64_t messageId) {
    return RunUpdate(db, "update messages set retryat=0 where id=?", [&](fb::Statement& st) { st.Set(1, messageId); });
}

bool SetMsgRetryAt(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt, std::int32_t state) {
    return RunUpdate(
        db, "update messages set state=?,retryat=?, attempts=attempts+1 where id=?",
        [&](fb::Statement& st) {
            st.Set(1, state);
            st.Set(2, retryAt);
            st.Set(3, messageId);
        },
        "SetMsgRetryAt");
}

bool SetMsgRetryAt(CSmtpDB& db, std::int64_t messageId, std::int64_t retryAt) {
    return RunUpdate(
        db, "update messages set retryat=?, attempts=attempts+1 where id=?",
        [&](fb::Statement& st) {
            st.Set(1, retryAt);
            st.Set(2, messageId);
        },
        "SetMsgRetryAt");
}

bool SetMsgBayes(CSmtpDB& db, std::int64_t messageId, std::int32_t value) {
    return RunUpdate(db, "update messages set bayes=? where id=? and msgbodyid > 0", [&](fb::Statement& st) {
        st.Set(1, value);
        st.Set(2, messageId);
    });
}

bool MarkBayesLearned(CSmtpDB& db) {
    return RunUpdate(db, "update messages set bayes=bayes+4 where bayes>? and bayes<?", [&](fb::Statement& st) {
        st.Set(1, std::int32_t{0});
        st.Set(2, std::int32_t{5});
    });
}

bool HandleRcptError(CSmtpDB& db, std::int64_t messageId) {
    try {
        std::int64_t userId = 0, domainId = 0;
        {
            DbCall call(db);
            auto& st = call.St();
            st.Prepare("select touserid, todomainid from messages where id=?");
            st.Set(1, messageId);
            st.Execute();
            if (!st.Fetch())
                return false;
            userId = st.GetInt64(1);
            domainId = st.GetInt64(2);
        }
        if (userId <= 0 || domainId <= 0)
            return false;
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        st.Prepare("update users set datetime=? where id=?");
        st.Set(1, fb::Timestamp::FromParts(1970, 1, 1));
        st.Set(2, userId);
        st.Execute();
        tr.Commit();
        return true;
    } catch (const fb::SqlException& e) {
        if (!IgnoreConcurrentUpdate(e, "HandleRcptError"))
            ReportDBException(e, db);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
    }
    return false;
}

bool GetMsgDestinations(std::map<std::string, int>& destinations, CSmtpDB& db) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select * from get_msg_destinations(?,?,?)");
        st.Set(1, NowSeconds());
        st.Set(2, std::int16_t{kMsgQueued});
        st.Set(3, std::int16_t{kMsgDeferred});
        st.Execute();
        while (st.Fetch())
            destinations[st.GetString(1)] = st.GetInt32(2);
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

namespace {

// Runs get_next_msg on the statement; 0 when no row is due.
std::int64_t NextDueRow(fb::Statement& st, const std::string& destination, MessageRecord& found) {
    st.Prepare("execute procedure get_next_msg(?,?,?,?)");
    st.Set(1, NowSeconds());
    st.Set(2, destination);
    st.Set(3, std::int16_t{kMsgQueued});
    st.Set(4, std::int16_t{kMsgDeferred});
    st.Execute();
    found.id = st.GetInt64(1);
    if (found.id == 0)
        return 0;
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
    try {
        DbCall call(db);
        auto& st = call.St();
        MessageRecord found;
        if (NextDueRow(st, destination, found) == 0)
            return false;
        CopyTaken(record, found);
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool TakeNextMsg(MessageRecord& record, CSmtpDB& db, const std::string& destination, std::int64_t retryAt) {
    // A row another thread took between our read and our update shows up as
    // an update conflict (or as no longer due): look again in a new snapshot.
    constexpr int kMaxRounds = 1000;
    for (int round = 0; round < kMaxRounds; ++round) {
        try {
            DbCall call(db);
            auto& tr = call.Tr();
            auto& st = call.St();
            MessageRecord found;
            if (NextDueRow(st, destination, found) == 0)
                return false;
            st.Prepare("update messages set retryat=?, attempts=attempts+1 where id=? and retryat<? and "
                       "(state=? or state=?)");
            st.Set(1, retryAt);
            st.Set(2, found.id);
            st.Set(3, NowSeconds() + 1);
            st.Set(4, std::int16_t{kMsgQueued});
            st.Set(5, std::int16_t{kMsgDeferred});
            st.Execute();
            if (st.AffectedRows() == 0)
                continue;
            tr.Commit();
            CopyTaken(record, found);
            return true;
        } catch (const fb::SqlException& e) {
            if (e.EngineCode() == fb::kUpdateConflict)
                continue;
            ReportDBException(e, db);
            return false;
        } catch (const fb::Exception& e) {
            ReportDBException(e, db);
            return false;
        }
    }
    return false;
}

bool ReadMessage(MessageRecord& r, CSmtpDB& db, std::int64_t messageId) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select touserid, todomainid, fromuserid, fromdomainid, state, score, scriptid,datetime, "
                   "filesize, rcptto, fromuser, fromdomain, subject, virusname, ip, reason, msgbodyid, destination, "
                   "retryat, attempts, logid, outlogid, mailfrom from messages where id=?");
        st.Set(1, messageId);
        st.Execute();
        if (!st.Fetch())
            return false;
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
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool ReadMsgSender(CSmtpDB& db, std::int64_t messageId, std::string& sender) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select fromuser, fromdomain from messages where id=?");
        st.Set(1, messageId);
        st.Execute();
        if (!st.Fetch())
            return false;
        sender = st.GetString(1) + "@" + st.GetString(2);
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool ReadMsgIdsByState(int ageDays, CSmtpDB& db, std::int32_t state, std::vector<std::int64_t>& ids) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("SELECT ID FROM MESSAGES WHERE STATE=? and DATETIME<?");
        st.Set(1, state);
        st.Set(2, fb::Timestamp::FromUnixTime(NowSeconds() - static_cast<std::int64_t>(ageDays) * 86400));
        st.Execute();
        while (st.Fetch())
            ids.push_back(st.GetInt64(1));
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
    return !ids.empty();
}

namespace {
bool IsLocalKey(const std::string& destination) { return !destination.empty() && destination[0] == 'L'; }
} // namespace

bool ClearTriedDestIP(CSmtpDB& db, const std::string& destination) {
    if (IsLocalKey(destination))
        return false;
    return RunUpdate(
        db, "delete from destinationips where destination=? and result=?",
        [&](fb::Statement& st) {
            st.Set(1, destination);
            st.Set(2, std::int16_t{2});
        },
        "ClearTriedDestIP", true);
}

bool ExpireDestIP(CSmtpDB& db, const fb::Timestamp& cutOff) {
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        st.Prepare("delete from destinationips where datetime < ?");
        st.Set(1, cutOff);
        st.Execute();
        tr.Commit();
        return true;
    } catch (const fb::SqlException& e) {
        if (IgnoreConcurrentUpdate(e, "ExpireDestIP", false, false) ||
            (e.EngineCode() == fb::kRandomError && IgnoreConcurrentUpdate(e, "ExpireDestIP", true, true)))
            return true;
        ReportDBException(e, db);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
    }
    return false;
}

bool ReadDestIPResult(const std::string& destination, CSmtpDB& db, const std::string& address, std::int16_t& result) {
    if (IsLocalKey(destination))
        return true;
    try {
        DbCall call(db, fb::Transaction::Access::ReadOnly);
        auto& st = call.St();
        st.Prepare("select result from destinationips where ip=? and (result=1 or (result=2 and destination=?))");
        st.Set(1, address);
        st.Set(2, destination);
        st.Execute();
        if (st.Fetch()) {
            result = st.GetInt16(1);
            return false;
        }
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool InsertDestIP(CSmtpDB& db, const std::string& destination, const std::string& address, std::int16_t result) {
    if (IsLocalKey(destination))
        return false;
    return RunUpdate(db, "insert into destinationips (ip,datetime,destination,result) values (?,?,?,?)",
                     [&](fb::Statement& st) {
                         st.Set(1, address);
                         st.Set(2, fb::Timestamp::NowUtc());
                         st.Set(3, destination);
                         st.Set(4, result);
                     });
}
