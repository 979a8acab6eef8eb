#include "database/screendata/Blocklists.h"

#include "database/connection/RecordsDb.h"

namespace {

// id, isenabled, host, msg.
DnsBlocklistRecord DnsRow(fb::Statement& st) {
    DnsBlocklistRecord r;
    r.id = st.GetInt64(1);
    r.isenabled = st.GetInt16(2);
    r.Host = st.GetString(3);
    r.Message = st.GetString(4);
    return r;
}

// id, isenabled, resolveip, bitmask, score, name, host.
UriBlocklistRecord UriRow(fb::Statement& st) {
    UriBlocklistRecord r;
    r.id = st.GetInt64(1);
    r.isenabled = st.GetInt16(2);
    r.resolveip = st.GetInt16(3);
    r.bitmask = st.GetInt16(4);
    r.score = static_cast<float>(st.GetDouble(5));
    r.Name = st.GetString(6);
    r.Host = st.GetString(7);
    return r;
}

// The enabled switch of one row; an update conflict counts as done.
bool WriteIsEnabled(CSmtpDB& db, const char* sql, const char* function, int64_t id, bool enabled) {
    return ExecuteCommittedIgnoringConflict(db, function, sql, int16_t{enabled ? int16_t{1} : int16_t{0}}, id);
}

template <typename Record, typename RowFn>
bool ReadAll(CSmtpDB& db, const char* sql, std::vector<Record>& list, RowFn row) {
    return RunDbCall(db, [&](DbCall& call) {
        call.St().Execute(sql);
        while (call.St().Fetch()) list.push_back(row(call.St()));
        return true;
    });
}

// False when the row does not exist; the record is then left as it was.
template <typename Record, typename RowFn>
bool ReadOne(CSmtpDB& db, const char* sql, Record& record, int64_t id, RowFn row) {
    return RunDbCall(db, [&](DbCall& call) {
        call.St().Prepare(sql);
        call.St().Set(1, id);
        call.St().Execute();
        if (!call.St().Fetch()) return false;
        record = row(call.St());
        return true;
    });
}

} // namespace

bool ReadDNSBlacklists(CSmtpDB& db, std::vector<DnsBlocklistRecord>& list) {
    return ReadAll(db, "select id,isenabled,host,msg from dnsblhosts order by id", list, DnsRow);
}

bool ReadDNSBlacklist(CSmtpDB& db, DnsBlocklistRecord& record, int64_t id) {
    return ReadOne(db, "select id,isenabled,host,msg from dnsblhosts where id = ?", record, id, DnsRow);
}

bool WriteDNSBlacklist(CSmtpDB& db, DnsBlocklistRecord record) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (record.id != 0) {
            st.Prepare("update dnsblhosts SET isenabled=?,host=?,msg=? WHERE id=?");
            st.Set(4, record.id);
        } else {
            st.Prepare("insert into dnsblhosts (isenabled,host,msg) values(?,?,?)");
        }
        st.Set(1, record.isenabled);
        st.Set(2, record.Host);
        st.Set(3, record.Message);
        st.Execute();
        call.Commit();
        return true;
    });
}

bool WriteDNSBlacklistIsEnabled(CSmtpDB& db, int64_t id, bool enabled) {
    return WriteIsEnabled(db, "update dnsblhosts SET isenabled=? WHERE id=?", "WriteDNSBlacklistIsEnabled", id,
                          enabled);
}

bool DeleteDNSBlacklist(CSmtpDB& db, int64_t id) {
    return ExecuteCommitted(db, "delete from dnsblhosts WHERE id=?", id);
}

bool ReadURIBlacklists(CSmtpDB& db, std::vector<UriBlocklistRecord>& list) {
    return ReadAll(db, "select id,isenabled,resolveip,bitmask,score,name,host from uriblocklists order by id", list,
                   UriRow);
}

bool ReadURIBlacklist(CSmtpDB& db, UriBlocklistRecord& record, int64_t id) {
    return ReadOne(db, "select id,isenabled,resolveip,bitmask,score,name,host from uriblocklists where id = ?", record,
                   id, UriRow);
}

bool WriteURIBlacklist(CSmtpDB& db, UriBlocklistRecord record) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (record.id != 0) {
            st.Prepare("update uriblocklists SET isenabled=?,resolveip=?,bitmask=?,score=?,name=?,host=? WHERE id=?;");
            st.Set(7, record.id);
        } else {
            st.Prepare("insert into uriblocklists (isenabled,resolveip,bitmask,score,name,host) values(?,?,?,?,?,?)");
        }
        st.Set(1, record.isenabled);
        st.Set(2, record.resolveip);
        st.Set(3, record.bitmask);
        st.Set(4, record.score);
        st.Set(5, record.Name);
        st.Set(6, record.Host);
        st.Execute();
        call.Commit();
        return true;
    });
}

bool WriteURIBlacklistIsEnabled(CSmtpDB& db, int64_t id, bool enabled) {
    return WriteIsEnabled(db, "update uriblocklists SET isenabled=? WHERE id=?", "WriteURIBlacklistIsEnabled", id,
                          enabled);
}

bool DeleteURIBlacklist(CSmtpDB& db, int64_t id) {
    return ExecuteCommitted(db, "delete from uriblocklists WHERE id=?", id);
}
