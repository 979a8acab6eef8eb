/*
 * Reads, writes and deletes the rows of two blocklist tables with one set of templates. A column
 * list for each table pairs column names with record fields, and the select, the row reader and
 * the full-row write all work from it. The public functions choose the table, list and condition
 * and hand them to the helpers. The enabled switches and the deletes use fixed SQL instead, and no
 * state is kept between calls.
 */
#include "database/screendata/Blocklists.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/RowFields.h"

namespace {

// The dnsblhosts row but its id.
const RowField<DnsBlocklistRecord> kDnsColumns[] = {
    {"isenabled", &DnsBlocklistRecord::isenabled},
    {"host", &DnsBlocklistRecord::Host},
    {"msg", &DnsBlocklistRecord::Message},
};

// The uriblocklists row but its id.
const RowField<UriBlocklistRecord> kUriColumns[] = {
    {"isenabled", &UriBlocklistRecord::isenabled}, {"resolveip", &UriBlocklistRecord::resolveip},
    {"bitmask", &UriBlocklistRecord::bitmask},     {"score", &UriBlocklistRecord::score},
    {"name", &UriBlocklistRecord::Name},           {"host", &UriBlocklistRecord::Host},
};

// "select id,... from table " for the rows of the table.
template <class Record>
std::string SelectFrom(std::span<const RowField<Record>> fields, const char* table) {
    // The text ends in a space so that callers can append "order by id" or "where id = ?"
    // directly. The table name goes in as plain text and must be a fixed name from the code.
    return "select " + IdColumnList(fields) + " from " + table + " ";
}

// The enabled switch of one row; an update conflict counts as done.
bool WriteIsEnabled(CSmtpDB& db, const char* sql, const char* function, int64_t id, bool enabled) {
    // The flag is bound first, as a 16-bit 1 or 0, and the id second, so the SQL must have its
    // placeholders in that order.
    return ExecuteCommittedIgnoringConflict(db, function, sql, int16_t{enabled ? int16_t{1} : int16_t{0}}, id);
}

template <typename Record, typename RowFn>
bool ReadAll(CSmtpDB& db, const std::string& sql, std::vector<Record>& list, RowFn row) {
    // Rows are appended and the list is not cleared, so entries already in it stay. After an error
    // part way through, the rows read until then remain in the list although the result is false.
    return RunDbCall(db, [&](DbCall& call) {
        call.St().Execute(sql);
        while (call.St().Fetch()) list.push_back(row(call.St()));
        return true;
    });
}

// False when the row does not exist; the record is then left as it was.
template <typename Record, typename RowFn>
bool ReadOne(CSmtpDB& db, const std::string& sql, Record& record, int64_t id, RowFn row) {
    // The SQL needs exactly one placeholder, for the id. A false result covers both a missing row
    // and a database error.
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
    // The select and the row reader must be given the same column list, or columns and fields
    // would no longer match.
    return ReadAll(db, SelectFrom<DnsBlocklistRecord>(kDnsColumns, "dnsblhosts") + "order by id", list,
                   IdRowReader(kDnsColumns));
}

bool ReadDNSBlacklist(CSmtpDB& db, DnsBlocklistRecord& record, int64_t id) {
    return ReadOne(db, SelectFrom<DnsBlocklistRecord>(kDnsColumns, "dnsblhosts") + "where id = ?", record, id,
                   IdRowReader(kDnsColumns));
}

bool WriteDNSBlacklist(CSmtpDB& db, DnsBlocklistRecord record) {
    // The id is passed separately because the column list leaves it out.
    return WriteRowById<DnsBlocklistRecord>(db, "dnsblhosts", kDnsColumns, record, record.id);
}

bool WriteDNSBlacklistIsEnabled(CSmtpDB& db, int64_t id, bool enabled) {
    return WriteIsEnabled(db, "update dnsblhosts SET isenabled=? WHERE id=?", "WriteDNSBlacklistIsEnabled", id,
                          enabled);
}

bool DeleteDNSBlacklist(CSmtpDB& db, int64_t id) {
    return ExecuteCommitted(db, "delete from dnsblhosts WHERE id=?", id);
}

bool ReadURIBlacklists(CSmtpDB& db, std::vector<UriBlocklistRecord>& list) {
    return ReadAll(db, SelectFrom<UriBlocklistRecord>(kUriColumns, "uriblocklists") + "order by id", list,
                   IdRowReader(kUriColumns));
}

bool ReadURIBlacklist(CSmtpDB& db, UriBlocklistRecord& record, int64_t id) {
    return ReadOne(db, SelectFrom<UriBlocklistRecord>(kUriColumns, "uriblocklists") + "where id = ?", record, id,
                   IdRowReader(kUriColumns));
}

bool WriteURIBlacklist(CSmtpDB& db, UriBlocklistRecord record) {
    return WriteRowById<UriBlocklistRecord>(db, "uriblocklists", kUriColumns, record, record.id);
}

bool WriteURIBlacklistIsEnabled(CSmtpDB& db, int64_t id, bool enabled) {
    return WriteIsEnabled(db, "update uriblocklists SET isenabled=? WHERE id=?", "WriteURIBlacklistIsEnabled", id,
                          enabled);
}

bool DeleteURIBlacklist(CSmtpDB& db, int64_t id) {
    return ExecuteCommitted(db, "delete from uriblocklists WHERE id=?", id);
}
