/*
 * Reads and writes domains, their aliases and their settings through SQL statements, most of them
 * run in a lambda given to RunDbCall. Domain names and aliases are lower-cased before they are
 * stored, and the look-ups rely on that. The columns of a domain come from one table, but several
 * statements and FillDomainRow also count on fixed column positions, so a new column has to be
 * carried through those by hand. The list readers append to the vector they are given and do not
 * clear it.
 */
#include "database/directory/Domains.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/RowFields.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"

#include <set>

namespace {

// The domains row but its id; also insert_domain's parameters.
const RowField<DomainRecord> kDomainColumns[] = {
    {"name", &DomainRecord::Name},
    {"maxusers", &DomainRecord::maxusers},
    {"authpwd", &DomainRecord::AuthPwd, ColumnForm::StoredPassword},
    {"nouvs", &DomainRecord::nouvs},
};

// id and the other columns, then the user count. The lists of the pages
// (withPassword false) leave the password out: id, name, maxusers, nouvs,
// user count.
void FillDomainRow(fb::Statement& st, DomainRecord& r, bool withPassword) {
    r.id = st.GetInt64(1);
    if (withPassword) {
        // ReadRow returns the column after the last one it read. The four table columns start at 2
        // and fill 2 to 5, so the user count is taken from 6, where ReadDomainsWithUserCount
        // selects it.
        r.users = st.GetInt64(ReadRow<DomainRecord>(st, kDomainColumns, r, 2));
        return;
    }
    // These positions must match the select list of ReadDomainsSorted and the output of
    // get_domain_list; AuthPwd keeps its default.
    r.Name = st.GetString(2);
    r.maxusers = st.GetInt64(3);
    r.nouvs = st.GetInt16(4);
    r.users = st.GetInt64(5);
}

// Refers to the outer query's d.id, so the domains table must be named d there. Users with isvalid
// other than 1 are not counted.
constexpr const char* kUserCount =
    "(select count(*)  from users u  join domainusers du on du.userid = u.id  where du.domainid = d.id and "
    "u.isvalid=1)";

} // namespace

bool WriteDomain(CSmtpDB& db, DomainRecord& record, int64_t domainId) {
    // Lower-cases the caller's record itself, and does so even when the name is then refused.
    MakeLowerUtf8(record.Name);
    if (!CStr(record.Name).IsValidDomain()) return false;
    const auto stored = StoredRow<DomainRecord>(db, kDomainColumns, record);
    if (!stored) return false;
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        if (domainId != 0) {
            st.Prepare("UPDATE domains SET " + AssignList<DomainRecord>(kDomainColumns) + " WHERE id=?");
            // The WHERE parameter follows the four table columns that BindRow fills as 1 to 4;
            // another column in kDomainColumns moves it to 6.
            st.Set(5, domainId);
        } else {
            st.Prepare("execute procedure insert_domain(" + PlaceList<DomainRecord>(kDomainColumns) + ")");
        }
        BindRow<DomainRecord>(st, kDomainColumns, *stored);
        st.Execute();
        // The procedure returns the new id in column 1. An id the caller had already put in the
        // record is kept, and an update leaves record.id alone.
        if (domainId == 0 && record.id == 0) record.id = st.GetInt64(1);
        call.Commit();
        return true;
    });
}

bool ReadDomain(CSmtpDB& db, DomainRecord& record, int64_t domainId) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + ColumnList<DomainRecord>(kDomainColumns) + " from domains where id=?");
        st.Set(1, domainId);
        st.Execute();
        if (!st.Fetch()) return false;
        // The select has no id column, so the id comes from the argument and ReadRow starts at its
        // default column, not at 2 as in FindDomain.
        record.id = domainId;
        ReadRow<DomainRecord>(st, kDomainColumns, record);
        return true;
    });
}

bool FindDomain(CSmtpDB& db, DomainRecord& record, const std::string& name) {
    std::string key = name;
    MakeLowerUtf8(key);
    // Every recipient of every message is looked up here.
    static const std::string sql =
        "select distinct d.id," + ColumnList<DomainRecord>(kDomainColumns, "d.") +
        " from domains d left join domainaliases da on d.id = da.domainid where d.name = ? or da.name = ?";
    // The left join keeps domains that have no alias. A domain with three aliases, found by its
    // own name, would give three equal rows, which distinct folds into one; the same key is bound
    // twice, for the name and for the alias.
    return RunDbLookup(db, [&](DbLookup& lookup) {
        auto& st = lookup.Prepared(sql);
        st.Set(1, key);
        st.Set(2, key);
        st.Execute();
        if (!st.Fetch()) return false;
        record.id = st.GetInt64(1);
        ReadRow<DomainRecord>(st, kDomainColumns, record, 2);
        return true;
    });
}

int64_t FindDomainId(CSmtpDB& db, const std::string& name) {
    // The name is compared as given, without FindDomain's lower-casing, so it should come in its
    // stored form, as WriteDomainAliases passes it.
    return QueryId(db,
                   "select distinct d.id from domains d left join domainaliases da on d.id = da.domainid "
                   "where d.name = ? or da.name = ?",
                   name, name);
}

bool GetDomainName(CSmtpDB& db, int64_t domainId, std::string& name) {
    return QueryText(db, name, "select name from domains where id = ?", domainId);
}

int32_t CountDomains(CSmtpDB& db) {
    int32_t count = 0;
    RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Execute("select count(*) from domains");
        if (st.Fetch()) count = st.GetInt32(1);
        return true;
    });
    return count;
}

bool CanAddDomainUser(CSmtpDB& db, int64_t domainId) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // RDB$DATABASE holds exactly one row, so a row comes back just when one of the two
        // conditions is true. A maxusers of -1 means no limit; with 10, nine valid users leave
        // room and ten do not.
        st.Prepare(
            "SELECT 1 FROM RDB$DATABASE WHERE EXISTS (SELECT 1 FROM DOMAINS WHERE ID=? AND MAXUSERS='-1') OR "
            "EXISTS (SELECT 1 FROM DOMAINS D WHERE D.ID=? AND (SELECT COUNT(*) FROM USERS U JOIN DOMAINUSERS DU "
            "ON U.ID = DU.USERID WHERE U.ISVALID=1 AND DU.DOMAINID = D.ID) < D.MAXUSERS)");
        st.Set(1, domainId);
        st.Set(2, domainId);
        st.Execute();
        return st.Fetch();
    });
}

bool RemoveDomain(CSmtpDB& db, int64_t domainId) { return RemoveItem(db, "domains", domainId); }

void ReadDomainsWithUserCount(CSmtpDB& db, std::vector<DomainRecord>& list) {
    RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Execute("select d.id," + ColumnList<DomainRecord>(kDomainColumns, "d.") + ", " +
                   "(select count(*) from users u  join domainusers du on du.userid = u.id  where du.domainid = d.id "
                   "and u.isvalid=1) from domains d order by d.name");
        while (st.Fetch()) {
            DomainRecord r;
            FillDomainRow(st, r, true);
            list.push_back(std::move(r));
        }
        return true;
    });
}

bool GetDomainList(CSmtpDB& db, int64_t sessionUserId, std::vector<DomainRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // With select * the procedure's output order is what counts: it must be id, name,
        // maxusers, nouvs, user count.
        st.Prepare("select * from get_domain_list(?)");
        st.Set(1, sessionUserId);
        st.Execute();
        while (st.Fetch()) {
            DomainRecord r;
            FillDomainRow(st, r, false);
            list.push_back(std::move(r));
        }
        return true;
    });
}

bool ReadDomainsSorted(CSmtpDB& db, int64_t& total, bool sessionGlobalAdmin, int64_t sessionUserId,
                       std::vector<DomainRecord>& list, int64_t pageSize, int64_t skip, int sortColumn,
                       bool ascending) {
    total = 0;
    // The number is a position in the select list below, so 5 sorts by the user count; adding or
    // moving a selected column changes what the numbers mean.
    if (sortColumn < 1 || sortColumn > kDomainSortColumns) {
        db.SetLastError("Unknown sort column of the domain list.");
        return false;
    }
    // The sort column is a checked number and the direction one of two words,
    // so they may be part of the text; the user id is bound.
    std::string sql = std::string("select d.id, d.name, d.maxusers, d.nouvs, ") + kUserCount;
    if (sessionGlobalAdmin)
        sql += " from domains d";
    else
        sql += " from domainadmins da join domains d on d.id = da.domainid where da.userid = ?";
    sql += " order by " + std::to_string(sortColumn) + (ascending ? " asc" : " desc");
    total = 0;
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(sql);
        if (!sessionGlobalAdmin) st.Set(1, sessionUserId);
        st.Execute();
        int64_t seen = 0;
        // Reads to the last row even after the page is full, since seen becomes the total. With
        // skip 20, pageSize 10 and 35 rows, those with seen 20 to 29 are kept and total is 35. The
        // page is measured by list.size(), so the list must come in empty.
        while (st.Fetch()) {
            if (seen >= skip && static_cast<int64_t>(list.size()) < pageSize) {
                DomainRecord r;
                FillDomainRow(st, r, false);
                list.push_back(std::move(r));
            }
            ++seen;
        }
        call.Commit();
        // Set after the commit, so a failed call leaves the 0 from above.
        total = seen;
        return true;
    });
}

bool ReadDomainAliases(CSmtpDB& db, int64_t domainId, std::vector<DomainAliasRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select id, domainid, name from domainaliases where domainid=?");
        st.Set(1, domainId);
        st.Execute();
        while (st.Fetch()) list.push_back({st.GetInt64(1), st.GetInt64(2), st.GetString(3)});
        return true;
    });
}

std::string StoredDomainAliasName(const std::string& given) {
    // Domain names are stored in lower case; an alias in capitals would
    // never match a look-up.
    std::string name = given;
    TrimString(name);
    MakeLowerUtf8(name);
    return name;
}

bool WriteDomainAliases(CSmtpDB& db, int64_t domainId, const std::vector<std::string>& names) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // The delete and the inserts share one commit at the end, so the old aliases are not given
        // up before the new list is complete.
        st.Prepare("delete from domainaliases where domainid=?");
        st.Set(1, domainId);
        st.Execute();
        st.Prepare("insert into domainaliases (domainid, name) values (?,?)");
        // A name given twice (in another case, say) is one alias: a second
        // row would break the unique name and lose the whole list.
        std::set<std::string> written;
        for (const auto& given : names) {
            const std::string name = StoredDomainAliasName(given);
            if (name.empty() || !written.insert(name).second) continue;
            // 0 means that nobody has the name. An alias this domain had before passes whether or
            // not the look-up still sees the deleted row: the answer is 0 or domainId, and both
            // are accepted.
            const int64_t owner = FindDomainId(db, name);
            if (owner != 0 && owner != domainId) continue;
            st.Set(1, domainId);
            st.Set(2, name);
            st.Execute();
        }
        call.Commit();
        return true;
    });
}

bool HasDomainSettings(CSmtpDB& db, int64_t domainId, const std::string& section) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(
            "SELECT 1 FROM rdb$database WHERE  EXISTS( SELECT * FROM domains JOIN settings  ON "
            "settings.domainid=domains.id  AND settings.domainid=?  AND settings.section=? )");
        st.Set(1, domainId);
        st.Set(2, section);
        st.Execute();
        return st.Fetch();
    });
}

bool ReadDomainsWithSection(CSmtpDB& db, const std::string& section, std::vector<DomainRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(
            "SELECT DISTINCT domains.id, domains.name, domains.maxusers FROM domains JOIN settings ON "
            "settings.domainid=domains.id WHERE settings.section=?");
        st.Set(1, section);
        st.Execute();
        while (st.Fetch()) {
            // One domain may have many settings in the section, hence the distinct above. The
            // fields not selected, such as nouvs and users, keep their defaults.
            DomainRecord r;
            r.id = st.GetInt64(1);
            r.Name = st.GetString(2);
            r.maxusers = st.GetInt64(3);
            list.push_back(std::move(r));
        }
        return true;
    });
}

bool DeleteSettingsSection(CSmtpDB& db, const std::string& section, int64_t domainId) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("DELETE FROM settings WHERE domainid=? AND section=?");
        st.Set(1, domainId);
        st.Set(2, section);
        st.Execute();
        call.Commit();
        return true;
    });
}

bool ReadSetting(CSmtpDB& db, int64_t domainId, const std::string& section, const std::string& name,
                 std::string& value) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("SELECT val FROM settings WHERE domainid=? AND name=? AND section=?");
        st.Set(1, domainId);
        st.Set(2, name);
        st.Set(3, section);
        st.Execute();
        // Without a row value is left as it was, so a caller may put its default there first.
        if (!st.Fetch()) return false;
        value = st.GetString(1);
        return true;
    });
}
