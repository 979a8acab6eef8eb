/*
 * Maintains the ordered link rows between items and domains, with one set of functions for both
 * link tables. The plain writers run on the statement the caller passes in and commit nothing, so
 * they can be steps of a larger call; the Committed variants open a call of their own around them.
 * Because helpers and writers prepare their SQL on that same statement object, a result must be
 * read out before the next step, and a helper call must come before the caller's own Prepare.
 */
#include "database/connection/RecordsLinks.h"

#include "database/connection/RecordsDb.h"

#include <map>

// Table and column names come from the two constants above only.
namespace {
// Fills in the names that cannot be bound as parameters: "DELETE FROM $ WHERE #=?" with
// kAuthServerLinks becomes "DELETE FROM domainauthservers WHERE authid=?". Both signs are replaced
// wherever they occur, so a pattern cannot use them for anything else.
std::string Sql(const char* pattern, const LinkTable& t) {
    std::string out;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '$')
            out += t.table;
        else if (*p == '#')
            out += t.column;
        else
            out += *p;
    }
    return out;
}
} // namespace

int16_t NextLinkPreference(fb::Statement& st, const LinkTable& t, int64_t domainId) {
    st.Prepare(Sql("SELECT MAX(preference)+10 FROM $ WHERE domainid=?", t));
    st.Set(1, domainId);
    st.Execute();
    // MAX over no rows still yields one row, holding null, so the null test is what detects a
    // domain without links. With links at 10 and 30 the answer is 40.
    if (st.Fetch() && !st.IsNull(1)) return st.GetInt16(1);
    return 10;
}

void WriteDefaultLink(fb::Statement& st, const LinkTable& t, int64_t itemId, bool isDefault, bool linked) {
    if (isDefault) {
        if (linked) return;
        // Has to run before the INSERT is prepared, since it prepares its own query on st.
        const int16_t preference = NextLinkPreference(st, t, 0);
        st.Prepare(Sql("INSERT INTO $ (domainid, #, preference) VALUES (0,?,?)", t));
        st.Set(1, itemId);
        st.Set(2, preference);
        st.Execute();
    } else if (itemId != 0) {
        st.Prepare(Sql("DELETE FROM $ WHERE #=? AND domainid=0", t));
        st.Set(1, itemId);
        st.Execute();
    }
}

void WriteItemDomains(fb::Statement& st, const LinkTable& t, int64_t itemId, const std::vector<int64_t>& domainIds) {
    std::map<int64_t, int16_t> before;
    // The old places are read before the delete below removes them. An item linked to domain 3 at
    // 20 and now saved with domains 3 and 5 keeps 20 in domain 3 and goes last in domain 5.
    st.Prepare(Sql("select domainid, preference from $ where #=?", t));
    st.Set(1, itemId);
    st.Execute();
    while (st.Fetch()) before[st.GetInt64(1)] = st.GetInt16(2);
    st.Prepare(Sql("delete from $ where #=? and domainid<>0", t));
    st.Set(1, itemId);
    st.Execute();
    for (int64_t domainId : domainIds) {
        const auto old = before.find(domainId);
        const int16_t preference = old != before.end() ? old->second : NextLinkPreference(st, t, domainId);
        // Prepared anew in each round, because NextLinkPreference may have left its SELECT on st.
        st.Prepare(Sql("INSERT INTO $ (domainid, #, preference) values (?,?,?)", t));
        st.Set(1, domainId);
        st.Set(2, itemId);
        st.Set(3, preference);
        st.Execute();
    }
}

void WriteDomainItems(fb::Statement& st, const LinkTable& t, int64_t domainId, const std::vector<int64_t>& ids) {
    st.Prepare(Sql("DELETE FROM $ WHERE domainid=?", t));
    st.Set(1, domainId);
    st.Execute();
    st.Prepare(Sql("INSERT INTO $ (#, domainid, preference) VALUES (?,?,?)", t));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // A skipped id still uses up its position: ids 7, 0, 9 store 7 at 0 and 9 at 20.
        if (ids[i] <= 0) continue;
        st.Set(1, ids[i]);
        st.Set(2, domainId);
        st.Set(3, static_cast<int16_t>(i * 10));
        st.Execute();
    }
}

bool AddLink(fb::Statement& st, const LinkTable& t, int64_t domainId, int64_t itemId) {
    st.Prepare(Sql("SELECT # FROM $ WHERE domainid=? AND #=?", t));
    st.Set(1, domainId);
    st.Set(2, itemId);
    st.Execute();
    if (st.Fetch()) return false;
    const int16_t preference = NextLinkPreference(st, t, domainId);
    st.Prepare(Sql("INSERT INTO $ (#, domainid, preference) VALUES (?,?,?)", t));
    st.Set(1, itemId);
    st.Set(2, domainId);
    st.Set(3, preference);
    st.Execute();
    return true;
}

bool WriteItemDomainsCommitted(CSmtpDB& db, const LinkTable& t, int64_t itemId, const std::vector<int64_t>& domainIds) {
    return CommitWhen(db, [&](fb::Statement& st) {
        WriteItemDomains(st, t, itemId, domainIds);
        return true;
    });
}

bool WriteDomainItemsCommitted(CSmtpDB& db, const LinkTable& t, int64_t domainId, const std::vector<int64_t>& ids) {
    return CommitWhen(db, [&](fb::Statement& st) {
        WriteDomainItems(st, t, domainId, ids);
        return true;
    });
}

bool AddLinkCommitted(CSmtpDB& db, const LinkTable& t, int64_t domainId, int64_t itemId) {
    return RunDbCall(db, [&](DbCall& call) {
        if (AddLink(call.St(), t, domainId, itemId)) call.Commit();
        return true;
    });
}

bool DeleteLinkCommitted(CSmtpDB& db, const LinkTable& t, int64_t domainId, int64_t itemId) {
    // The item id is passed first because its placeholder comes first in the pattern, the reverse
    // of this function's own parameter order.
    return ExecuteCommitted(db, Sql("DELETE FROM $ WHERE #=? AND domainid=?", t).c_str(), itemId, domainId);
}
