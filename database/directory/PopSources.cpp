/*
 * Reads and writes the external mail accounts and keeps two memories of what was collected: UIDLs
 * by account and recipients by domain and message. One column table drives the select, insert and
 * update of an account, so the places in the SQL and the fields bound to them follow the same
 * order. Functions taking the database run and commit their own call; those taking a DbCall leave
 * the commit to the caller, so several rows can be recorded together. ExpirePopRcpts clears old
 * recipient rows, while UIDLs go when PruneSourceUIDLs finds them unlisted.
 */
#include "database/directory/PopSources.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/RowFields.h"

#include <climits>
#include <ctime>
#include <optional>

namespace {

// The externalmailsources row but its id, in the order of the insert.
const RowField<PopSourceRecord> kAccountColumns[] = {
    {"domainid", &PopSourceRecord::domainid},
    {"enabled", &PopSourceRecord::enabled},
    {"port", &PopSourceRecord::port},
    {"ssl", &PopSourceRecord::ssl},
    {"apop", &PopSourceRecord::apop},
    {"interval", &PopSourceRecord::interval},
    {"timeout", &PopSourceRecord::timeout},
    {"use_rcpt_received", &PopSourceRecord::use_rcpt_received},
    {"rcpt_skip_received", &PopSourceRecord::rcpt_skip_received},
    {"use_ip_received", &PopSourceRecord::use_ip_received},
    {"ip_skip_received", &PopSourceRecord::ip_skip_received},
    {"use_ip_header", &PopSourceRecord::use_ip_header},
    {"leave_messages", &PopSourceRecord::leave_messages},
    {"delete_days", &PopSourceRecord::delete_days},
    {"lastcheck", &PopSourceRecord::lastcheck},
    {"name", &PopSourceRecord::Name},
    {"host", &PopSourceRecord::Host},
    {"authlogin", &PopSourceRecord::AuthLogon},
    {"authpassword", &PopSourceRecord::AuthPassword, ColumnForm::StoredPassword},
    {"ip_header", &PopSourceRecord::IPHeader},
    {"rcpt_headers", &PopSourceRecord::RCPTHeaders},
};

// "first" for a page of every row.
constexpr int64_t kPopSourcesEveryRow = INT32_MAX;

// Used for points in the past: 3600 gives the UTC time one hour ago.
fb::Timestamp SecondsAgoUtc(int64_t seconds) {
    return fb::Timestamp::FromUnixTime(static_cast<int64_t>(std::time(nullptr)) - seconds);
}

// Expects the id first and then the columns in table order, which is what IdColumnList selects.
const auto AccountRow = IdRowReader(kAccountColumns);

} // namespace

bool ReadPopSource(CSmtpDB& db, PopSourceRecord& record, int64_t id) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + IdColumnList<PopSourceRecord>(kAccountColumns) + " from externalmailsources where id=?");
        st.Set(1, id);
        st.Execute();
        if (!st.Fetch()) return false;
        record = AccountRow(st);
        return true;
    });
}

bool ReadPopSourcesPage(CSmtpDB& db, std::vector<PopSourceRecord>& list, int64_t first, int64_t skip, int64_t& count,
                        int64_t domainId) {
    const bool oneDomain = domainId != -1;
    // The count and the page must carry the same domain condition, or the total would not match
    // the rows. In the page query the domain's place comes third, behind first and skip.
    const PageQuery query{
        std::string("select count(*) from externalmailsources ") + (oneDomain ? "where domainid = ?" : ""),
        "select first ? skip ? " + IdColumnList<PopSourceRecord>(kAccountColumns) + " from externalmailsources" +
            (oneDomain ? " where domainid = ?" : "") + " order by LOWER(name)"};
    // Without a domain condition there is no place to bind, hence nullopt. A `first` of 0 becomes
    // the largest 32-bit number, since a literal 0 would ask for no rows.
    return ReadPage(db, query, first != 0 ? first : kPopSourcesEveryRow, skip, oneDomain ? std::optional(domainId) : std::nullopt,
                    count, list, AccountRow);
}

bool ReadDuePopSources(CSmtpDB& db, std::vector<PopSourceRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // Adding a number to a Firebird timestamp adds days, so the interval in minutes is divided
        // by 1440: 15 minutes are about 0.01 day. The decimals keep the division from being a
        // whole-number one, which would turn intervals under a day into 0.
        st.Prepare("select " + IdColumnList<PopSourceRecord>(kAccountColumns) +
                   " from externalmailsources where enabled=1 and ? > (lastcheck + (interval/1440.00000))");
        st.Set(1, fb::Timestamp::NowUtc());
        st.Execute();
        while (st.Fetch()) list.push_back(AccountRow(st));
        return true;
    });
}

bool WritePopSource(CSmtpDB& db, PopSourceRecord& record, int64_t id) {
    // The row is written from this copy, not from `record`. Without a copy nothing is written.
    auto stored = StoredRow<PopSourceRecord>(db, kAccountColumns, record);
    if (!stored) return false;
    if (id == 0) {
        // A new account is due at once.
        record.lastcheck = SecondsAgoUtc(int64_t{record.interval} * 60);
        // BindRow reads the copy, so the time must be set there as well; setting it on `record`
        // alone would not reach the table.
        stored->record.lastcheck = record.lastcheck;
    }
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (id != 0) {
            record.id = id;
            st.Prepare("UPDATE externalmailsources SET " + AssignList<PopSourceRecord>(kAccountColumns) +
                       " WHERE id=?");
            // The 21 columns of the table take places 1 to 21 and the id follows as 22. A column
            // added to or taken from kAccountColumns moves this number.
            st.Set(22, id);
        } else {
            st.Prepare("INSERT INTO externalmailsources (" + ColumnList<PopSourceRecord>(kAccountColumns) +
                       ") values (" + PlaceList<PopSourceRecord>(kAccountColumns) + ")");
        }
        BindRow<PopSourceRecord>(st, kAccountColumns, *stored);
        st.Execute();
        call.Commit();
        return true;
    });
}

bool WritPopSourceIsEnabled(CSmtpDB& db, int64_t id, bool enabled) {
    return ExecuteCommittedIgnoringConflict(db, "WritPopSourceIsEnabled",
                                            "update externalmailsources set enabled=? where id=?", enabled, id);
}

// False stands for a UIDL not stored as well as for a database error. The record is changed only
// when a row was found.
bool FindSourceUIDL(PopUidlRecord& record, CSmtpDB& db, int64_t sourceId, const std::string& uidl) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select id, source, received, uidl from externalmailUIDLs where source=? and uidl=?");
        BindParameters(st, sourceId, uidl);
        st.Execute();
        if (!st.Fetch()) return false;
        record.id = st.GetInt64(1);
        record.source = st.GetInt64(2);
        record.received = st.GetTimestamp(3);
        record.uidl = st.GetString(4);
        return true;
    });
}

bool InsertSourceUIDL(PopUidlRecord& record, CSmtpDB& db) {
    // The stamp is put on the caller's record before the insert, so it is changed even when the
    // insert fails.
    record.received = fb::Timestamp::NowUtc();
    return ExecuteCommitted(db, "INSERT INTO externalmailUIDLs (source, received, uidl) values (?,?,?)", record.source,
                            record.received, record.uidl);
}

// Rows are added to what the map holds, and emplace keeps an entry whose UIDL is already there.
// Pass an empty map to get this account's rows alone.
bool ReadSourceUIDLs(CSmtpDB& db, int64_t sourceId, std::map<std::string, fb::Timestamp>& uidls) {
    return RunDbRead(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select uidl, received from externalmailUIDLs where source=?");
        st.Set(1, sourceId);
        st.Execute();
        while (st.Fetch()) uidls.emplace(st.GetString(1), st.GetTimestamp(2));
        return true;
    });
}

// Nothing is committed here: the row lasts only if the caller commits the call.
void InsertSourceUIDL(DbCall& call, PopUidlRecord& record) {
    record.received = fb::Timestamp::NowUtc();
    ExecuteWith(call.Prepared("INSERT INTO externalmailUIDLs (source, received, uidl) values (?,?,?)"), record.source,
                record.received, record.uidl);
}

// An empty `listed` makes every stored UIDL of the account stale, so call this only with a list
// the server really gave in full.
void PruneSourceUIDLs(CSmtpDB& db, const std::set<std::string>& listed, int64_t sourceId) {
    RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select uidl from externalmailUIDLs where source=?");
        st.Set(1, sourceId);
        st.Execute();
        // The stale UIDLs are gathered before any is deleted, because the same statement is
        // prepared anew for the delete and its open result ends with that.
        std::vector<std::string> stale;
        while (st.Fetch()) {
            std::string uidl = st.GetString(1);
            if (!listed.count(uidl)) stale.push_back(std::move(uidl));
        }
        st.Prepare("delete from externalmailUIDLs where source=? and uidl=?");
        // One prepared delete runs once for each stale UIDL. With a, b and c stored and b and d
        // listed, a and c are deleted; d is not added here.
        for (const auto& uidl : stale) {
            BindParameters(st, sourceId, uidl);
            st.Execute();
        }
        call.Commit();
        return true;
    });
}

// The three values together make the match: the same message may be recorded for several
// recipients, and the same recipient for several messages.
bool FindPopRcpt(const PopRcptRecord& record, CSmtpDB& db) {
    return QueryHasRow(db, "select id from externalmailrcpts where domainid=? and msgid=? and rcptid=?",
                       record.domainid, record.msgid, record.rcptid);
}

bool InsertPopRcpt(PopRcptRecord& record, CSmtpDB& db) {
    record.received = fb::Timestamp::NowUtc();
    return ExecuteCommitted(db, "INSERT INTO externalmailrcpts (received, domainid, msgid, rcptid) values (?,?,?,?)",
                            record.received, record.domainid, record.msgid, record.rcptid);
}

// Runs on the caller's call, so it also sees rows the caller has inserted but not yet committed.
bool FindPopRcpt(DbCall& call, const PopRcptRecord& record) {
    return ExecuteWith(call.Prepared("select id from externalmailrcpts where domainid=? and msgid=? and rcptid=?"),
                       record.domainid, record.msgid, record.rcptid)
        .Fetch();
}

void InsertPopRcpt(DbCall& call, PopRcptRecord& record) {
    record.received = fb::Timestamp::NowUtc();
    ExecuteWith(call.Prepared("INSERT INTO externalmailrcpts (received, domainid, msgid, rcptid) values (?,?,?,?)"),
                record.received, record.domainid, record.msgid, record.rcptid);
}

void ExpirePopRcpts(CSmtpDB& db) {
    const int hours = ReadSettingInt(db, 0, "Timeouts", "ExternalMailRcpts", 24);
    // The hours are widened to 64 bits before the multiplication. The default of 24 gives 86400
    // seconds, so rows received more than a day ago go.
    ExecuteCommitted(db, "delete from externalmailrcpts where received < ?", SecondsAgoUtc(int64_t{hours} * 3600));
}
