#include "database/messages/Quarantine.h"

#include "database/messages/Attachments.h"
#include "database/screendata/Lists.h"
#include "database/messages/Messages.h"
#include "database/messages/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "platform/DebugOutput.h"

#include <openssl/rand.h>

#include <ctime>
#include <vector>

namespace {

// Report times are stored in UTC, like message times, so that they compare
// directly with messages.datetime.
fb::Timestamp DaysAgoUtc(int days) {
    return fb::Timestamp::FromUnixTime(static_cast<std::int64_t>(std::time(nullptr)) -
                                       static_cast<std::int64_t>(days) * 86400);
}

struct Owner {
    std::int64_t userId;
    const std::string* key;
};

// The state of the message; -1 when there is no row, or, for an owner, when
// the report key is not that user's or the message not theirs.
int QuarantineState(fb::Statement& st, std::int64_t messageId, const Owner* owner) {
    if (owner) {
        st.Prepare("select m.state from messages m where m.id=? and m.touserid=? and exists "
                   "(select 1 from quarantine_reports r where r.guid=? and r.userid=?)");
        st.Set(1, messageId);
        st.Set(2, owner->userId);
        st.Set(3, *owner->key);
        st.Set(4, owner->userId);
    } else {
        st.Prepare("select state from messages where id=?");
        st.Set(1, messageId);
    }
    st.Execute();
    return st.Fetch() ? st.GetInt16(1) : -1;
}

bool Release(CSmtpDB& db, std::int64_t messageId, const Owner* owner) {
    if (owner && (owner->userId <= 0 || owner->key->empty()))
        return false;
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        if (QuarantineState(st, messageId, owner) != kMsgQuarantined)
            return false;
        st.Prepare("update messages set state=?, quarant=quarant+2 where id=?");
        st.Set(1, std::int16_t{kMsgQueued});
        st.Set(2, messageId);
        st.Execute();
        tr.Commit();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

void MarkDeleted(fb::Statement& st, std::int64_t messageId) {
    st.Prepare("UPDATE MESSAGES SET STATE=?,QUARANT=QUARANT+4 WHERE ID=?");
    st.Set(1, std::int16_t{kMsgDeleted});
    st.Set(2, messageId);
    st.Execute();
}

bool Delete(CSmtpDB& db, std::int64_t messageId, const Owner* owner) {
    if (owner && (owner->userId <= 0 || owner->key->empty()))
        return false;
    const bool dropBody = DeleteMsgAfterDeleteSet(db);
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        if (QuarantineState(st, messageId, owner) != kMsgQuarantined)
            return false;
        MarkDeleted(st, messageId);
        if (dropBody && !RemoveMsgBodyInTx(st, db, messageId))
            return false;
        tr.Commit();
        return true;
    } catch (const fb::SqlException& e) {
        if (IgnoreConcurrentUpdate(e, "DeleteFromQuarantine"))
            return true;
        ReportDBException(e, db);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
    }
    return false;
}

} // namespace

bool ReleaseFromQuarantine(CSmtpDB& db, std::int64_t messageId) { return Release(db, messageId, nullptr); }

bool DeleteFromQuarantine(CSmtpDB& db, std::int64_t messageId) { return Delete(db, messageId, nullptr); }

bool ReleaseFromQuarantine(CSmtpDB& db, std::int64_t messageId, std::int64_t userId, const std::string& reportKey) {
    const Owner owner{userId, &reportKey};
    return Release(db, messageId, &owner);
}

bool DeleteFromQuarantine(CSmtpDB& db, std::int64_t messageId, std::int64_t userId, const std::string& reportKey) {
    const Owner owner{userId, &reportKey};
    return Delete(db, messageId, &owner);
}

bool DeleteAllFromUserQuarantine(CSmtpDB& db, std::int64_t userId, const std::string& reportKey) {
    const bool dropBody = DeleteMsgAfterDeleteSet(db);
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        // The key must be this user's own report, not merely a known one.
        st.Prepare("select datetime from quarantine_reports where guid=? and userid=?");
        st.Set(1, reportKey);
        st.Set(2, userId);
        st.Execute();
        if (!st.Fetch())
            return false;
        const fb::Timestamp reportTime = st.GetTimestamp(1);

        std::vector<std::int64_t> ids;
        st.Prepare("select id from messages where touserid=? and state =? and quarant =? and datetime < ?");
        st.Set(1, userId);
        st.Set(2, std::int16_t{kMsgQuarantined});
        st.Set(3, kUserQuarantine);
        st.Set(4, reportTime);
        st.Execute();
        while (st.Fetch())
            ids.push_back(st.GetInt64(1));

        for (const std::int64_t id : ids) {
            try {
                MarkDeleted(st, id);
                if (dropBody && !RemoveMsgBodyInTx(st, db, id))
                    return false;
            } catch (const fb::SqlException& e) {
                if (e.EngineCode() != fb::kUpdateConflict)
                    throw;
                qm::DebugOutput("Ignoring concurrent update exception in DeleteAllFromUserQuarantine\n");
            }
        }
        tr.Commit();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool InsertQuarantineReport(CSmtpDB& db, std::string& reportKey, std::int64_t userId) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return false;
    static const char hex[] = "0123456789ABCDEF";
    std::string key;
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        st.Prepare("insert into quarantine_reports (guid, userid, datetime) VALUES (?,?,?)");
        st.Set(1, key);
        st.Set(2, userId);
        st.Set(3, fb::Timestamp::NowUtc());
        st.Execute();
        tr.Commit();
        reportKey = key;
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool ReadQuarantineReportTime(CSmtpDB& db, const std::string& reportKey, std::int64_t userId) {
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select first 1 datetime from quarantine_reports where guid=? AND userid=?");
        st.Set(1, reportKey);
        st.Set(2, userId);
        st.Execute();
        return st.Fetch();
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool ExpireQuarantineReports(int ageDays, CSmtpDB& db) {
    try {
        DbCall call(db);
        auto& tr = call.Tr();
        auto& st = call.St();
        st.Prepare("delete from  quarantine_reports where datetime<?");
        st.Set(1, DaysAgoUtc(ageDays));
        st.Execute();
        tr.Commit();
        return true;
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
}

bool AddMsgSenderToUserList(std::string& sender, CSmtpDB& db, std::int64_t messageId, std::int16_t listType,
                            const std::string& comment) {
    if (listType != kListUserWhite && listType != kListUserBlack)
        return false;
    std::int64_t userId = 0;
    std::int64_t domainId = 0;
    std::string fromUser, fromDomain;
    try {
        DbCall call(db);
        auto& st = call.St();
        st.Prepare("select touserid, todomainid, fromuser, fromdomain from messages where id = ?");
        st.Set(1, messageId);
        st.Execute();
        if (!st.Fetch())
            return false;
        userId = st.GetInt64(1);
        domainId = st.GetInt64(2);
        fromUser = st.GetString(3);
        fromDomain = st.GetString(4);
    } catch (const fb::Exception& e) {
        ReportDBException(e, db);
        return false;
    }
    if (userId == 0 || domainId == 0 || fromUser.empty() || fromDomain.empty())
        return false;
    sender = fromUser + "@" + fromDomain;

    ListEntryRecord entry;
    entry.ownerid = userId;
    entry.listtype = listType;
    entry.Value = sender;
    entry.Comments = comment;
    if (listType == kListUserWhite) {
        if (IsListedGlobalOrOwners(db, entry, domainId) != kNotListed)
            return false;
    } else {
        const int answer = IsListedForOwner(db, entry, false);
        if (answer == kListed)
            IsListedForOwner(db, entry, true);
        else if (answer == kOwnAddress)
            return false;
    }
    return WriteListEntry(db, entry, userId);
}
