#include "database/directory/PopSources.h"

#include "database/connection/RecordsDb.h"
#include "foundation/text/Str.h"

#include <climits>
#include <ctime>
#include <optional>

namespace {

constexpr const char* kAccountColumns =
    "id, domainid, enabled, port, ssl, apop, interval, timeout, use_rcpt_received,rcpt_skip_received, "
    "use_ip_received, ip_skip_received, use_ip_header, leave_messages, delete_days,lastcheck, name, host, "
    "authlogin, authpassword,ip_header, rcpt_headers";

// "first" for a page of every row.
constexpr int64_t kEveryRow = INT32_MAX;

fb::Timestamp SecondsAgoUtc(int64_t seconds) {
    return fb::Timestamp::FromUnixTime(static_cast<int64_t>(std::time(nullptr)) - seconds);
}

PopSourceRecord AccountRow(fb::Statement& st) {
    PopSourceRecord r;
    r.id = st.GetInt64(1);
    r.domainid = st.GetInt64(2);
    int16_t* numbers[] = {&r.enabled,
                          &r.port,
                          &r.ssl,
                          &r.apop,
                          &r.interval,
                          &r.timeout,
                          &r.use_rcpt_received,
                          &r.rcpt_skip_received,
                          &r.use_ip_received,
                          &r.ip_skip_received,
                          &r.use_ip_header,
                          &r.leave_messages,
                          &r.delete_days};
    int column = 3;
    for (int16_t* n : numbers) *n = st.GetInt16(column++);
    r.lastcheck = st.GetTimestamp(16);
    r.Name = st.GetString(17);
    r.Host = st.GetString(18);
    r.AuthLogon = st.GetString(19);
    r.AuthPassword = DecodeStoredPassword(st.GetString(20));
    r.IPHeader = st.GetString(21);
    r.RCPTHeaders.clear();
    CStr headers(st.GetString(22));
    std::string name;
    while (headers.NextToken(name, ',')) r.RCPTHeaders.push_back(name);
    return r;
}

std::string JoinHeaders(const std::vector<std::string>& names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) joined += ',';
        joined += names[i];
    }
    return joined;
}

} // namespace

bool ReadPopSource(CSmtpDB& db, PopSourceRecord& record, int64_t id) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(std::string("select ") + kAccountColumns + " from externalmailsources where id=?");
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
    const PageQuery query{
        std::string("select count(*) from externalmailsources ") + (oneDomain ? "where domainid = ?" : ""),
        std::string("select first ? skip ? ") + kAccountColumns + " from externalmailsources" +
            (oneDomain ? " where domainid = ?" : "") + " order by LOWER(name)"};
    return ReadPage(db, query, first != 0 ? first : kEveryRow, skip, oneDomain ? std::optional(domainId) : std::nullopt,
                    count, list, AccountRow);
}

bool ReadDuePopSources(CSmtpDB& db, std::vector<PopSourceRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(std::string("select ") + kAccountColumns +
                   " from externalmailsources where enabled=1 and ? > (lastcheck + (interval/1440.00000))");
        st.Set(1, fb::Timestamp::NowUtc());
        st.Execute();
        while (st.Fetch()) list.push_back(AccountRow(st));
        return true;
    });
}

bool WritePopSource(CSmtpDB& db, PopSourceRecord& record, int64_t id) {
    std::string password;
    if (!EncodeStoredPassword(db, record.AuthPassword, password)) return false;
    const std::string headers = JoinHeaders(record.RCPTHeaders);
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (id != 0) {
            record.id = id;
            st.Prepare(
                "UPDATE externalmailsources SET domainid=?, enabled=?, port=?, ssl=?, apop=?, interval=?, "
                "timeout=?,use_rcpt_received=?,rcpt_skip_received=?, use_ip_received=?, ip_skip_received=?, "
                "use_ip_header=?,leave_messages=?, delete_days=?, lastcheck=?, name=?, host=?, authlogin=?,"
                "authpassword=?, ip_header=?,rcpt_headers=? WHERE id=?");
            st.Set(22, id);
        } else {
            // A new account is due at once.
            record.lastcheck = SecondsAgoUtc(int64_t{record.interval} * 60);
            st.Prepare(
                "INSERT INTO externalmailsources (domainid, enabled, port, ssl, apop, interval, timeout, "
                "use_rcpt_received,rcpt_skip_received, use_ip_received, ip_skip_received, use_ip_header, "
                "leave_messages,delete_days, lastcheck, name, host, authlogin, authpassword, ip_header, "
                "rcpt_headers) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
        }
        BindParameters(st, record.domainid, record.enabled, record.port, record.ssl, record.apop, record.interval,
                       record.timeout, record.use_rcpt_received, record.rcpt_skip_received, record.use_ip_received,
                       record.ip_skip_received, record.use_ip_header, record.leave_messages, record.delete_days,
                       record.lastcheck, record.Name, record.Host, record.AuthLogon, password, record.IPHeader,
                       headers);
        st.Execute();
        call.Commit();
        return true;
    });
}

bool WritPopSourceIsEnabled(CSmtpDB& db, int64_t id, bool enabled) {
    return ExecuteCommittedIgnoringConflict(db, "WritPopSourceIsEnabled",
                                            "update externalmailsources set enabled=? where id=?", enabled, id);
}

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
    record.received = fb::Timestamp::NowUtc();
    return ExecuteCommitted(db, "INSERT INTO externalmailUIDLs (source, received, uidl) values (?,?,?)", record.source,
                            record.received, record.uidl);
}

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

void InsertSourceUIDL(DbCall& call, PopUidlRecord& record) {
    record.received = fb::Timestamp::NowUtc();
    ExecuteWith(call.Prepared("INSERT INTO externalmailUIDLs (source, received, uidl) values (?,?,?)"), record.source,
                record.received, record.uidl);
}

void PruneSourceUIDLs(CSmtpDB& db, const std::set<std::string>& listed, int64_t sourceId) {
    RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select uidl from externalmailUIDLs where source=?");
        st.Set(1, sourceId);
        st.Execute();
        std::vector<std::string> stale;
        while (st.Fetch()) {
            std::string uidl = st.GetString(1);
            if (!listed.count(uidl)) stale.push_back(std::move(uidl));
        }
        st.Prepare("delete from externalmailUIDLs where source=? and uidl=?");
        for (const auto& uidl : stale) {
            BindParameters(st, sourceId, uidl);
            st.Execute();
        }
        call.Commit();
        return true;
    });
}

bool FindPopRcpt(const PopRcptRecord& record, CSmtpDB& db) {
    return QueryHasRow(db, "select id from externalmailrcpts where domainid=? and msgid=? and rcptid=?",
                       record.domainid, record.msgid, record.rcptid);
}

bool InsertPopRcpt(PopRcptRecord& record, CSmtpDB& db) {
    record.received = fb::Timestamp::NowUtc();
    return ExecuteCommitted(db, "INSERT INTO externalmailrcpts (received, domainid, msgid, rcptid) values (?,?,?,?)",
                            record.received, record.domainid, record.msgid, record.rcptid);
}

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
    ExecuteCommitted(db, "delete from externalmailrcpts where received < ?", SecondsAgoUtc(int64_t{hours} * 3600));
}
