/*
 * Runs the SQL for the disclaimers, their rules and the record of their use. Two column tables
 * drive the select lists, the row readers and the whole-row writes, so SQL and struct fields are
 * kept in step from one place. The single reads and the usage record hand RunDbCall a lambda that
 * works on the statement it is given, while paging, row writes and the enabled switch go through
 * shared helpers.
 */
#include "database/directory/Disclaimers.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/RowFields.h"

#include <climits>
#include <optional>

namespace {

// "first" for a page of every row.
constexpr int64_t kEveryRow = INT32_MAX;

// The disclaimers row but its id.
const RowField<DisclaimerRecord> kDisclaimerColumns[] = {
    {"domainid", &DisclaimerRecord::domainid}, {"enabled", &DisclaimerRecord::enabled},
    {"type", &DisclaimerRecord::type},         {"escapehtml", &DisclaimerRecord::escapehtml},
    {"name", &DisclaimerRecord::name},         {"template", &DisclaimerRecord::templ},
};

// Expects id in column 1 and then the table's columns in their order, which is how IdColumnList
// lays out the selects that feed it.
const auto DisclaimerRow = IdRowReader(kDisclaimerColumns);

// The disclaimerrules row but its id.
const RowField<DisclaimerRuleRecord> kRuleColumns[] = {
    {"disclaimerid", &DisclaimerRuleRecord::disclaimerid}, {"filterid", &DisclaimerRuleRecord::filterid},
    {"inbound", &DisclaimerRuleRecord::inbound},           {"outbound", &DisclaimerRuleRecord::outbound},
    {"internal", &DisclaimerRuleRecord::internal},
};

} // namespace

bool ReadDisclaimer(DisclaimerRecord& record, CSmtpDB& db, int64_t id) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + IdColumnList<DisclaimerRecord>(kDisclaimerColumns) + " from disclaimers where id=?");
        st.Set(1, id);
        st.Execute();
        if (!st.Fetch()) return false;
        record = DisclaimerRow(st);
        return true;
    });
}

bool ReadDisclaimersPage(CSmtpDB& db, int64_t& count, int64_t first, int64_t skip, std::vector<DisclaimerRecord>& list,
                         int64_t domainId) {
    const bool oneDomain = domainId != -1;
    // Both texts carry the same domain condition, so count and list describe the same rows. The
    // page text takes first, skip and domain in that order and the count text the domain alone;
    // for domainId -1 the domain placeholder is gone from both.
    const PageQuery query{std::string("select count(*) from disclaimers ") + (oneDomain ? "where domainid = ?" : ""),
                          "select first ? skip ? " + IdColumnList<DisclaimerRecord>(kDisclaimerColumns) +
                              " from disclaimers" + (oneDomain ? " where domainid = ?" : "") + " order by LOWER(name)"};
    // A first of 0 would ask Firebird for no rows, so it becomes kEveryRow; skip still applies.
    return ReadPage(db, query, first != 0 ? first : kEveryRow, skip, oneDomain ? std::optional(domainId) : std::nullopt,
                    count, list, DisclaimerRow);
}

bool WriteDisclaimer(DisclaimerRecord& record, CSmtpDB& db, int64_t id) {
    return WriteRowById<DisclaimerRecord>(db, "disclaimers", kDisclaimerColumns, record, id);
}

bool WritDisclaimerIsEnabled(CSmtpDB& db, int64_t id, bool enabled) {
    // Touches one column, so a disclaimer can be switched without reading it or carrying its
    // template along.
    return ExecuteCommittedIgnoringConflict(db, "WritDisclaimerIsEnabled",
                                            "update disclaimers set enabled=? where id=?", enabled, id);
}

bool ReadDisclaimerRules(DisclaimerRuleRecord& record, CSmtpDB& db, int64_t disclaimerId) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + IdColumnList<DisclaimerRuleRecord>(kRuleColumns) +
                   " from disclaimerrules where disclaimerid=?");
        st.Set(1, disclaimerId);
        st.Execute();
        if (!st.Fetch()) return false;
        ReadIdRow<DisclaimerRuleRecord>(st, kRuleColumns, record);
        return true;
    });
}

bool WriteDisclaimerRule(DisclaimerRuleRecord& record, CSmtpDB& db, int64_t id) {
    return WriteRowById<DisclaimerRuleRecord>(db, "disclaimerrules", kRuleColumns, record, id);
}

bool RecordDisclaimerUsage(CSmtpDB& db, int64_t disclaimerId, int64_t messageId) {
    // The test and the insert share one transaction.
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select id from disclaimerusage where disclaimerid=? and msgid=?");
        BindParameters(st, disclaimerId, messageId);
        st.Execute();
        // False here means the pair is already stored. A database error gives false too, so the
        // result alone does not tell the two apart.
        if (st.Fetch()) return false;
        st.Prepare("INSERT INTO disclaimerusage (disclaimerid, msgid) values (?,?)");
        BindParameters(st, disclaimerId, messageId);
        st.Execute();
        call.Commit();
        return true;
    });
}
