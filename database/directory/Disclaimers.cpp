#include "database/directory/Disclaimers.h"

#include "database/connection/RecordsDb.h"

#include <climits>
#include <optional>

namespace {

// "first" for a page of every row.
constexpr int64_t kEveryRow = INT32_MAX;

// id, domainid, enabled, type, escapehtml, name, template.
DisclaimerRecord DisclaimerRow(fb::Statement& st) {
    DisclaimerRecord r;
    r.id = st.GetInt64(1);
    r.domainid = st.GetInt64(2);
    r.enabled = st.GetInt16(3);
    r.type = st.GetInt16(4);
    r.escapehtml = st.GetInt16(5);
    r.name = st.GetString(6);
    r.templ = st.GetString(7);
    return r;
}

} // namespace

bool ReadDisclaimer(DisclaimerRecord& record, CSmtpDB& db, int64_t id) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select id, domainid, enabled, type, escapehtml, name, template from disclaimers where id=?");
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
    const PageQuery query{
        std::string("select count(*) from disclaimers ") + (oneDomain ? "where domainid = ?" : ""),
        std::string("select first ? skip ? id, domainid, enabled, type, escapehtml, name, template from disclaimers") +
            (oneDomain ? " where domainid = ?" : "") + " order by LOWER(name)"};
    return ReadPage(db, query, first != 0 ? first : kEveryRow, skip, oneDomain ? std::optional(domainId) : std::nullopt,
                    count, list, DisclaimerRow);
}

bool WriteDisclaimer(DisclaimerRecord& record, CSmtpDB& db, int64_t id) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (id != 0) {
            record.id = id;
            st.Prepare(
                "UPDATE disclaimers SET domainid=?, enabled=?, type=?, escapehtml=?, name=?, template=? "
                "WHERE id=?");
            st.Set(7, id);
        } else {
            st.Prepare(
                "INSERT INTO disclaimers (domainid, enabled, type, escapehtml, name, template) VALUES "
                "(?,?,?,?,?,?) RETURNING id");
        }
        BindParameters(st, record.domainid, record.enabled, record.type, record.escapehtml, record.name, record.templ);
        st.Execute();
        if (id == 0) record.id = st.GetInt64(1);
        call.Commit();
        return true;
    });
}

bool WritDisclaimerIsEnabled(CSmtpDB& db, int64_t id, bool enabled) {
    return ExecuteCommittedIgnoringConflict(db, "WritDisclaimerIsEnabled",
                                            "update disclaimers set enabled=? where id=?", enabled, id);
}

bool ReadDisclaimerRules(DisclaimerRuleRecord& record, CSmtpDB& db, int64_t disclaimerId) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(
            "select id, disclaimerid, filterid, inbound, outbound, internal from disclaimerrules where "
            "disclaimerid=?");
        st.Set(1, disclaimerId);
        st.Execute();
        if (!st.Fetch()) return false;
        record.id = st.GetInt64(1);
        record.disclaimerid = st.GetInt64(2);
        record.filterid = st.GetInt64(3);
        record.inbound = st.GetInt16(4);
        record.outbound = st.GetInt16(5);
        record.internal = st.GetInt16(6);
        return true;
    });
}

bool WriteDisclaimerRule(DisclaimerRuleRecord& record, CSmtpDB& db, int64_t id) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (id != 0) {
            record.id = id;
            st.Prepare(
                "UPDATE disclaimerrules SET disclaimerid=?, filterid=?, inbound=?, outbound=?, internal=? "
                "WHERE id=?");
            st.Set(6, id);
        } else {
            st.Prepare(
                "INSERT INTO disclaimerrules (disclaimerid, filterid, inbound, outbound, internal) VALUES "
                "(?,?,?,?,?) RETURNING id");
        }
        BindParameters(st, record.disclaimerid, record.filterid, record.inbound, record.outbound, record.internal);
        st.Execute();
        if (id == 0) record.id = st.GetInt64(1);
        call.Commit();
        return true;
    });
}

bool RecordDisclaimerUsage(CSmtpDB& db, int64_t disclaimerId, int64_t messageId) {
    // The test and the insert share one transaction.
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select id from disclaimerusage where disclaimerid=? and msgid=?");
        BindParameters(st, disclaimerId, messageId);
        st.Execute();
        if (st.Fetch()) return false;
        st.Prepare("INSERT INTO disclaimerusage (disclaimerid, msgid) values (?,?)");
        BindParameters(st, disclaimerId, messageId);
        st.Execute();
        call.Commit();
        return true;
    });
}
