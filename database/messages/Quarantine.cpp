/*
 * Moves quarantined message rows on to the queued or deleted state, keeps the reports whose keys
 * let users do this for their own messages, and lists what a user has in quarantine. The plain and
 * the per-user variants share one path: a null owner leaves only the row itself to check, a given
 * owner adds the user and report key to the query. Check and update run in one transaction, and
 * attachment files are deleted only after its commit.
 */
#include "database/messages/Quarantine.h"

#include "database/connection/MessagesSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/messages/Attachments.h"
#include "database/messages/MessageRow.h"
#include "database/messages/Messages.h"
#include "database/screendata/Lists.h"

#include <openssl/rand.h>

#include <ctime>
#include <string>
#include <vector>

namespace {

// Report times are stored in UTC, like message times, so that they compare
// directly with messages.datetime.
fb::Timestamp DaysAgoUtc(int days) {
    // Widened before multiplying: in 32 bits the product would overflow from 24856 days on. Seven
    // days give now minus 604800 seconds.
    return fb::Timestamp::FromUnixTime(static_cast<std::int64_t>(std::time(nullptr)) -
                                       static_cast<std::int64_t>(days) * 86400);
}

// The key is borrowed, not copied, so the caller's string must outlive the call.
struct Owner {
    std::int64_t userId;
    const std::string* key;
};

struct HeldRow {
    // Differs from the quarantined state, so the callers' state comparison also turns away a
    // message that was not found.
    int state = -1;
    std::int64_t bodyId = 0; // 0: the body is no longer kept
};

// The state and kept body of the message; state -1 when there is no row, or,
// for an owner, when the report key is not that user's or the message not
// theirs.
HeldRow QuarantineRow(fb::Statement& st, std::int64_t messageId, const Owner* owner) {
    if (owner) {
        // One query makes all the owner checks, so a wrong user, a wrong key and an unknown
        // message give the same empty result. The user id is bound twice: as the message's
        // recipient and as the report's owner.
        st.Prepare(std::string("select m.state, ") + KeptBodyIdColumn() +
                   " from messages m where m.id=? and m.touserid=? and m.quarant=? and exists "
                   "(select 1 from quarantine_reports r where r.guid=? and r.userid=?)");
        st.Set(1, messageId);
        st.Set(2, owner->userId);
        st.Set(3, StoredNumber(MessageQuarant::User));
        st.Set(4, *owner->key);
        st.Set(5, owner->userId);
    } else {
        st.Prepare(std::string("select state, ") + KeptBodyIdColumn() + " from messages where id=?");
        st.Set(1, messageId);
    }
    st.Execute();
    HeldRow row;
    if (st.Fetch()) {
        row.state = st.GetInt16(1);
        row.bodyId = st.IsNull(2) ? 0 : st.GetInt64(2);
    }
    return row;
}

bool Release(CSmtpDB& db, std::int64_t messageId, const Owner* owner) {
    // A user id of 0 or below, or an empty key, cannot identify a report's owner, so it is refused
    // before the database is asked.
    if (owner && (owner->userId <= 0 || owner->key->empty())) return false;
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // Without its body a released message could only fail and mail its
        // sender a notice for mail that was never sent.
        const HeldRow row = QuarantineRow(st, messageId, owner);
        if (row.state != kMsgQuarantined || row.bodyId == 0) return false;
        // Adding keeps the kind of quarantine recognisable: a user's row with quarant 1 becomes 3
        // here and 5 in MarkDeleted.
        st.Prepare("update messages set state=?, quarant=quarant+2 where id=?");
        ExecuteWith(st, std::int16_t{kMsgQueued}, messageId);
        call.Commit();
        return true;
    });
}

// Does not look at the current state: the caller must have found the row quarantined in the same
// transaction, or quarant would be raised a second time.
void MarkDeleted(fb::Statement& st, std::int64_t messageId) {
    st.Prepare("UPDATE MESSAGES SET STATE=?,QUARANT=QUARANT+4 WHERE ID=?");
    ExecuteWith(st, std::int16_t{kMsgDeleted}, messageId);
}

bool Delete(CSmtpDB& db, std::int64_t messageId, const Owner* owner) {
    if (owner && (owner->userId <= 0 || owner->key->empty())) return false;
    // Read before the deleting call starts, because the setting is fetched through a DbCall of its
    // own on this connection.
    const bool dropBody = DeleteMsgAfterDeleteSet(db);
    return RunDbCallIgnoringConflict(db, "DeleteFromQuarantine", [&](DbCall& call) {
        auto& st = call.St();
        if (QuarantineRow(st, messageId, owner).state != kMsgQuarantined) return false;
        MarkDeleted(st, messageId);
        std::vector<std::string> fileNames;
        // Returning here skips the commit, so the deleted state set just above is not kept without
        // the body's removal.
        if (dropBody && !RemoveMsgBodyInTx(call, db, messageId, fileNames)) return false;
        call.Commit(); // throws on failure, so the files go only with the rows
        DeleteAttachmentFiles(db, fileNames);
        return true;
    });
}

} // namespace

// No user or key is checked on this path; whether the requester may act on the message is for the
// caller to decide.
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
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // The key must be this user's own report, not merely a known one.
        st.Prepare("select datetime from quarantine_reports where guid=? and userid=?");
        ExecuteWith(st, reportKey, userId);
        if (!st.Fetch()) return false;
        const fb::Timestamp reportTime = st.GetTimestamp(1);

        // The ids are collected first because MarkDeleted prepares another command on the same
        // statement, which would end the running query. Messages dated exactly at the report time
        // stay; with no ids at all the call still succeeds.
        std::vector<std::int64_t> ids;
        st.Prepare("select id from messages where touserid=? and state =? and quarant =? and datetime < ?");
        ExecuteWith(st, userId, std::int16_t{kMsgQuarantined}, StoredNumber(MessageQuarant::User), reportTime);
        while (st.Fetch()) ids.push_back(st.GetInt64(1));

        // A later message failing rolls back the earlier ones too, so no file
        // goes before the commit.
        std::vector<std::string> fileNames;
        for (const std::int64_t id : ids) {
            const bool done = StepIgnoringConflict("DeleteAllFromUserQuarantine", [&] {
                MarkDeleted(st, id);
                return !dropBody || RemoveMsgBodyInTx(call, db, id, fileNames);
            });
            // One message that cannot be done gives up the whole batch: the commit is never
            // reached.
            if (!done) return false;
        }
        call.Commit();
        DeleteAttachmentFiles(db, fileNames);
        return true;
    });
}

bool InsertQuarantineReport(CSmtpDB& db, std::string& reportKey, std::int64_t userId) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    static const char hex[] = "0123456789ABCDEF";
    std::string key;
    // High half first: byte 0x3F becomes "3F", so 16 bytes give 32 characters.
    for (unsigned char b : bytes) {
        key += hex[b >> 4];
        key += hex[b & 15];
    }
    if (!ExecuteCommitted(db, "insert into quarantine_reports (guid, userid, datetime) VALUES (?,?,?)", key, userId,
                          fb::Timestamp::NowUtc()))
        return false;
    // Handed out only once the row is committed; on failure the caller's string is unchanged.
    reportKey = key;
    return true;
}

bool ReadQuarantineReportTime(CSmtpDB& db, const std::string& reportKey, std::int64_t userId) {
    return QueryHasRow(db, "select first 1 datetime from quarantine_reports where guid=? AND userid=?", reportKey,
                       userId);
}

// Deleting a report also ends its key: the per-user release and delete look for the report row
// each time.
bool ExpireQuarantineReports(int ageDays, CSmtpDB& db) {
    return ExecuteCommitted(db, "delete from  quarantine_reports where datetime<?", DaysAgoUtc(ageDays));
}

bool AddMsgSenderToUserList(std::string& sender, CSmtpDB& db, std::int64_t messageId, ListType listType,
                            const std::string& comment) {
    if (listType != ListType::UserWhite && listType != ListType::UserBlack) return false;
    std::int64_t userId = 0;
    std::int64_t domainId = 0;
    std::string fromUser, fromDomain;
    const bool found = RunDbRead(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select touserid, todomainid, fromuser, fromdomain from messages where id = ?");
        ExecuteWith(st, messageId);
        if (!st.Fetch()) return false;
        userId = st.GetInt64(1);
        domainId = st.GetInt64(2);
        fromUser = st.GetString(3);
        fromDomain = st.GetString(4);
        return true;
    });
    if (!found) return false;
    // Both ids are needed below: the user owns the new entry and the domain goes into the
    // white-list check.
    if (userId == 0 || domainId == 0 || fromUser.empty() || fromDomain.empty()) return false;
    sender = fromUser + "@" + fromDomain;

    ListEntryRecord entry;
    entry.ownerid = userId;
    entry.listtype = listType;
    entry.Value = sender;
    entry.Comments = comment;
    if (listType == ListType::UserWhite) {
        if (IsListedGlobalOrOwners(db, entry, domainId) != kNotListed) return false;
    } else {
        // The first call, with false, decides the case. The own address stops before the entry is
        // written; only a listed sender leads to the second call, with true, ahead of the write.
        const int answer = IsListedForOwner(db, entry, false);
        if (answer == kListed)
            IsListedForOwner(db, entry, true);
        else if (answer == kOwnAddress)
            return false;
    }
    return WriteListEntry(db, entry, userId);
}

bool ReadUserQuarantined(CSmtpDB& db, std::int64_t userId, int limit, std::vector<MessageRecord>& rows,
                         std::int64_t& total) {
    rows.clear();
    total = 0;
    const std::int32_t state = kMsgQuarantined;
    const std::int32_t quarant = StoredNumber(MessageQuarant::User);
    static const std::string sql = "select first ? " + MessageSelectList() +
                                   " from messages where touserid=? and state=? and quarant=? order by datetime desc";
    return RunDbRead(db, [&](DbCall& call) {
        // Counted without the limit: with 120 held messages and a limit of 50, total is 120 and
        // rows has 50 entries.
        auto& count =
            ExecuteWith(call.Prepared("select count(*) from messages where touserid=? and state=? and quarant=?"),
                        userId, state, quarant);
        if (count.Fetch()) total = count.GetInt64(1);
        auto& st = ExecuteWith(call.Prepared(sql), std::int32_t(limit), userId, state, quarant);
        while (st.Fetch()) {
            MessageRecord row;
            ReadMessageRow(st, row);
            // Set by hand, since the row reader leaves this mark alone; the query's condition
            // guarantees the value.
            row.quarant = MessageQuarant::User;
            rows.push_back(std::move(row));
        }
        return true;
    });
}
