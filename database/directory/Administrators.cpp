/*
 * Reads and writes administrator rights, kept as user-to-domain links in domainadmins, and the
 * login addresses of external administrators in externaladmins. A link to domain 0 is the global
 * right, so queries over ordinary domains have to leave it out or treat it apart. The listing and
 * lookup functions share one column list and one row reader, which turn the joined account, domain
 * and external address into a record. Writers replace the whole set of links of one user or one
 * domain instead of changing single links. The last functions decide whether an address is already
 * taken, by an account or by another external administrator.
 */
#include "database/directory/Administrators.h"

#include "database/connection/RecordsDb.h"
#include "database/directory/Users.h"
#include "foundation/text/TextFunctions.h"

namespace {

// The order must match the column numbers read in AdminRow. Each query using the list has to
// define the aliases u, d and ea, and the trailing space separates it from the "from" that
// follows.
constexpr const char* kAdminColumns =
    "u.id, u.datetime, d.name, ea.email, u.mailbox, u.realname, u.comments, u.isenabled, u.pwd ";

// Nine columns: user id, datetime, domain name, external e-mail, mailbox,
// real name, comments, enabled flag, password.
AdministratorRecord AdminRow(fb::Statement& st, bool withDomainName) {
    AdministratorRecord r;
    r.id = st.GetInt64(1);
    r.datetime = st.GetTimestamp(2);
    const std::string domain = st.GetString(3);
    r.Email = st.GetString(4);
    r.Mailbox = st.GetString(5);
    r.RealName = st.GetString(6);
    r.Comment = st.GetString(7);
    r.isenabled = st.GetInt16(8);
    r.Password = DecodeStoredPassword(st.GetString(9));
    r.local = domain.empty() ? 0 : 1;
    if (r.local) r.Email = r.Mailbox + "@" + domain;
    // Only the list functions that pass true get the domain name; in the other records the field
    // stays as a new record has it.
    if (withDomainName) r.DomainName = domain;
    return r;
}

// Tells whether the query gives at least one row. The second parameter is a pointer so that null
// can mean the SQL has a single placeholder.
bool Exists(CSmtpDB& db, const char* sql, int64_t a, const int64_t* b = nullptr) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(sql);
        st.Set(1, a);
        if (b) st.Set(2, *b);
        st.Execute();
        return st.Fetch();
    });
}

// The administrator links of one user or one domain: those of fixedId go,
// then the insert runs with (fixedId, id) for each id.
bool ReplaceAdminLinks(CSmtpDB& db, const char* deleteSql, const char* insertSql, int64_t fixedId,
                       const std::vector<int64_t>& ids) {
    // Delete and inserts run in one call, so the old links are not given up without the new ones
    // being written. An empty id list leaves just the delete, which removes all the links.
    return CommitWhen(db, [&](fb::Statement& st) {
        st.Prepare(deleteSql);
        st.Set(1, fixedId);
        st.Execute();
        st.Prepare(insertSql);
        for (int64_t id : ids) {
            // The fixed id is bound first, so the insert statement must name its column first:
            // userid when a user's links are written, domainid when a domain's are.
            BindParameters(st, fixedId, id);
            st.Execute();
        }
        return true;
    });
}

} // namespace

// The right is global only through a link to domain 0; links to ordinary domains do not count
// here.
bool IsGlobalAdmin(CSmtpDB& db, int64_t userId) {
    return Exists(db, "select u.id from users u join domainadmins da on u.id=da.userid where da.domainid=0 and u.id=?",
                  userId);
}

// The domain is the first placeholder and the user the second. A global administrator without a
// link of his own to this domain gets false, so callers that accept both rights must ask
// IsGlobalAdmin too.
bool IsDomainAdmin(CSmtpDB& db, int64_t userId, int64_t domainId) {
    return Exists(db, "SELECT id FROM domainadmins WHERE domainid=? AND userid=?", domainId, &userId);
}

// The inner join drops links that have no row in domains.
bool ReadAdminDomains(CSmtpDB& db, int64_t userId, std::vector<DomainRecord>& list) {
    return ReadLinkedDomains(
        db,
        "select domains.id, name from domains join domainadmins on domains.id = domainadmins.domainid where "
        "domainadmins.userid=?",
        userId, list);
}

// Builds a comma-separated list such as "3,7,12" from ReadAdminDomains. The string is emptied
// first, so a user without domains gives an empty string, not a failure.
bool GetAdminDomainIdList(CSmtpDB& db, std::string& ids, int64_t userId) {
    ids.clear();
    std::vector<DomainRecord> list;
    const bool ok = ReadAdminDomains(db, userId, list);
    for (const auto& d : list) {
        if (!ids.empty()) ids += ",";
        ids += std::to_string(d.id);
    }
    return ok;
}

// Unlike GetAdminDomainIdList, this appends to what the vector already holds.
bool GetAdminDomainIds(CSmtpDB& db, int64_t userId, std::vector<int64_t>& ids) {
    std::vector<DomainRecord> list;
    const bool ok = ReadAdminDomains(db, userId, list);
    for (const auto& d : list) ids.push_back(d.id);
    return ok;
}

// Replaces everything the user administers, a link to domain 0 included, so a global right
// survives only if 0 is among the ids passed.
void WriteUserAdminDomains(CSmtpDB& db, int64_t userId, const std::vector<int64_t>& domainIds) {
    ReplaceAdminLinks(db, "delete from domainadmins where userid=?",
                      "insert into domainadmins (userid,domainid) values (?,?)", userId, domainIds);
}

// The same replacement seen from the domain: other domains' links of these users stay. With domain
// 0 it rewrites the set of global administrators.
bool WriteDomainAdminIDs(CSmtpDB& db, int64_t domainId, const std::vector<int64_t>& userIds) {
    return ReplaceAdminLinks(db, "delete from domainadmins where domainid=?",
                             "insert into domainadmins (domainid, userid) values (?,?)", domainId, userIds);
}

// Deleting before inserting leaves the user with one address at most, and an empty address just
// removes the old one. The commit comes after both steps, so they take effect together.
bool WriteExternalAdminEmailAddr(CSmtpDB& db, int64_t userId, const std::string& email) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("delete from externaladmins where userid=?");
        st.Set(1, userId);
        st.Execute();
        if (!email.empty()) {
            st.Prepare("insert into externaladmins (userid,email) values (?,?)");
            st.Set(1, userId);
            st.Set(2, email);
            st.Execute();
        }
        call.Commit();
        return true;
    });
}

bool ReadExternalAdminEmail(CSmtpDB& db, int64_t userId, std::string& email) {
    return QueryText(db, email, "select email from externaladmins where userid=?", userId);
}

// Matches the address in two ways: split at its first "@" against mailbox and domain name, or
// whole against the external address. Only valid accounts are found. The query does not look at
// domainadmins, so a found record says nothing yet about rights.
bool FindAdmin(CSmtpDB& db, const std::string& address, AdministratorRecord& record) {
    const auto at = address.find('@');
    if (at == std::string::npos) return false;
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(std::string("select ") + kAdminColumns +
                   "from users u left outer join domainusers du on du.userid=u.id left outer join domains d on "
                   "d.id=du.domainid left outer join externaladmins ea on ea.userid=u.id where u.isvalid=1 and "
                   "((u.mailbox=? AND d.name=?) or ea.email=?)");
        st.Set(1, address.substr(0, at));
        st.Set(2, address.substr(at + 1));
        st.Set(3, address);
        st.Execute();
        // The record is assigned only after a row was fetched, so a failed search leaves the
        // caller's record as it was.
        if (!st.Fetch()) return false;
        record = AdminRow(st, false);
        call.Commit();
        return true;
    });
}

// The outer joins keep accounts that have no domain or no external address; AdminRow then sees an
// empty text for the part that is absent.
bool ReadAdmin(CSmtpDB& db, AdministratorRecord& record, int64_t userId) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(std::string("select ") + kAdminColumns +
                   "from users u left outer join domainusers du on du.userid=u.id left outer join domains d on "
                   "d.id=du.domainid left outer join externaladmins ea on ea.userid=u.id where u.isvalid=1 and u.id=?");
        st.Set(1, userId);
        st.Execute();
        if (!st.Fetch()) return false;
        record = AdminRow(st, false);
        return true;
    });
}

namespace {

// One page of the administrators, external ones included; `filter` narrows
// them with one 64-bit parameter (none: every administrator).
bool ReadAdminsPageWhere(CSmtpDB& db, std::vector<AdministratorRecord>& list, int64_t pageSize, int64_t skip,
                         int64_t& total, const char* filter, int64_t param) {
    // Shared by the count and the page so that both apply the same conditions. A user with rights
    // in three domains gives three joined rows; "distinct" folds them into one, as no column of da
    // is selected.
    std::string tail =
        "from users u left outer join domainadmins da ON da.userid=u.id left outer join domainusers du on "
        "du.userid=u.id left outer join domains d on d.id=du.domainid left outer join externaladmins ea on "
        "ea.userid=u.id where u.isvalid=1 and (ea.email is not null or da.userid is not null)";
    if (filter) tail += filter;
    // The total is set to the counted value only at the end, so a failure on the way leaves it at
    // 0.
    total = 0;
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select count(distinct u.id) " + tail);
        if (filter) st.Set(1, param);
        st.Execute();
        const int64_t counted = st.Fetch() ? st.GetInt64(1) : 0;
        // The placeholders of "first" and "skip" stand before the filter's, which moves the filter
        // parameter from position 1 in the count to 3 here. A page size of 20 and a skip of 40
        // give rows 41 to 60.
        st.Prepare(std::string("select first ? skip ? distinct ") + kAdminColumns + tail + " order by email");
        st.Set(1, pageSize);
        st.Set(2, skip);
        if (filter) st.Set(3, param);
        st.Execute();
        while (st.Fetch()) list.push_back(AdminRow(st, false));
        call.Commit();
        total = counted;
        return true;
    });
}

} // namespace

// Domain 0 is a filter too and lists the global administrators. Any filter on da.domainid leaves
// out external administrators without a link, since their da columns are null.
bool ReadAdminsPage(CSmtpDB& db, std::vector<AdministratorRecord>& list, int64_t pageSize, int64_t skip, int64_t& total,
                    int64_t domainId) {
    return ReadAdminsPageWhere(db, list, pageSize, skip, total, domainId >= 0 ? " and da.domainid=?" : nullptr,
                               domainId);
}

bool ReadAdminDomainsAdminsPage(CSmtpDB& db, std::vector<AdministratorRecord>& list, int64_t pageSize, int64_t skip,
                                int64_t& total, int64_t adminId) {
    // Links to domain 0 are excluded from the subquery; otherwise an administrator who also holds
    // the global right would get the global administrators listed.
    return ReadAdminsPageWhere(
        db, list, pageSize, skip, total,
        " and da.domainid in (select c.domainid from domainadmins c where c.userid=? and c.domainid<>0)", adminId);
}

// The inner join to domainadmins means an external administrator without any link is not listed,
// unlike in ReadAdminsPage without a filter.
bool GetAdminList(CSmtpDB& db, int64_t selector, std::vector<AdministratorRecord>& list) {
    std::string sql =
        std::string("select distinct ") + kAdminColumns + "from users u join domainadmins da ON da.userid=u.id ";
    // The text so far ends inside the join's "on" condition, so these additions narrow the join
    // and must come before the further joins. Selector -1 adds nothing.
    if (selector == -2)
        sql += "and da.domainid > 0 ";
    else if (selector >= 0)
        sql += "and da.domainid = ? ";
    sql +=
        "left join domainusers du on du.userid=u.id left join domains d on d.id=du.domainid left join "
        "externaladmins ea on ea.userid=u.id where u.isvalid=1 order by u.realname";
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(sql);
        // Only a selector of 0 or more put a placeholder into the statement.
        if (selector >= 0) st.Set(1, selector);
        st.Execute();
        while (st.Fetch()) list.push_back(AdminRow(st, true));
        call.Commit();
        return true;
    });
}

bool ReadAccountsWithinAdminDomains(CSmtpDB& db, int64_t adminId, std::vector<AdministratorRecord>& list) {
    // The first two "exists" demand a shared domain, by membership or by right; the two "not
    // exists" pairs then reject any membership or right outside the administrator's domains. If he
    // administers 3 and 7, a user of 3 is listed, but not one who also has a right on 9 or on 0.
    const std::string sql =
        std::string("select distinct ") + kAdminColumns +
        "from users u left join domainusers du on du.userid=u.id left join domains d on d.id=du.domainid "
        "left join externaladmins ea on ea.userid=u.id where u.isvalid=1 "
        "and (exists (select 1 from domainusers m join domainadmins c on c.domainid=m.domainid "
        "where m.userid=u.id and c.userid=?) "
        "or exists (select 1 from domainadmins r join domainadmins c on c.domainid=r.domainid "
        "where r.userid=u.id and c.userid=?)) "
        "and not exists (select 1 from domainusers m where m.userid=u.id "
        "and not exists (select 1 from domainadmins c where c.domainid=m.domainid and c.userid=?)) "
        "and not exists (select 1 from domainadmins r where r.userid=u.id "
        "and not exists (select 1 from domainadmins c where c.domainid=r.domainid and c.userid=?)) "
        "order by u.realname";
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare(sql);
        // Each of the four subqueries has its own placeholder for the same administrator.
        for (int i = 1; i <= 4; ++i) st.Set(i, adminId);
        st.Execute();
        while (st.Fetch()) list.push_back(AdminRow(st, true));
        call.Commit();
        return true;
    });
}

// Fills in whichever of mailbox, domain and e-mail the caller left empty from the others, then
// looks for a valid local account and after that for a valid external administrator.
bool CheckExternalAdminEmail(CSmtpDB& db, const std::string& mailboxIn, int64_t domainId, const std::string& emailIn) {
    std::string mailbox = mailboxIn;
    std::string email = emailIn;
    const auto at = email.find('@');
    std::string domainName = at == std::string::npos ? email : email.substr(at + 1);
    if (mailbox.empty()) mailbox = at == std::string::npos ? email : email.substr(0, at);
    {
        // This call object ends with the block, before FindUser and the second DbCall use the
        // database. Both are used directly and not through RunDbCall, which lets errors reach the
        // caller.
        DbCall call(db);
        auto& st = call.St();
        if (domainId == 0) {
            st.Prepare("select id from domains where name=?");
            st.Set(1, domainName);
            st.Execute();
            if (st.Fetch()) domainId = st.GetInt64(1);
        }
        if (domainName.empty()) {
            st.Prepare("select name from domains where id=?");
            st.Set(1, domainId);
            st.Execute();
            if (st.Fetch()) domainName = st.GetString(1);
        }
    }
    if (email.empty()) email = mailbox + "@" + domainName;
    // A domain id still 0 means the name is none of the system's domains, so no local account can
    // match and only the external addresses remain to be checked.
    if (domainId != 0) {
        UserRecord user;
        user.Mailbox = mailbox;
        if (FindUser(db, user, domainId) && user.isvalid != 0) return true;
    }
    DbCall call(db);
    auto& st = call.St();
    st.Prepare("select ea.id from externaladmins ea join users u on u.id = ea.userid where email=? and u.isvalid=1");
    st.Set(1, email);
    st.Execute();
    return st.Fetch();
}

bool ExternalAdminAddressIsFree(CSmtpDB& db, const std::string& address, int64_t exceptUserId) {
    const auto at = address.find('@');
    // Without an "@" the position is npos and substr takes the whole text as mailbox, while the
    // domain stays empty.
    const std::string mailbox = address.substr(0, at);
    const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // A valid account's mailbox or alias, in its domain or one of the
        // domain's aliases.
        for (const char* sql :
             {"select first 1 u.id from users u join domainusers du on du.userid=u.id join domains d on "
              "d.id=du.domainid left join domainaliases da on da.domainid=d.id where u.isvalid=1 and u.mailbox=? "
              "and (d.name=? or da.name=?)",
              "select first 1 u.id from aliases a join users u on u.id=a.userid join domains d on d.id=a.domainid "
              "left join domainaliases da on da.domainid=d.id where u.isvalid=1 and a.mailbox=? and (d.name=? or "
              "da.name=?)"}) {
            st.Prepare(sql);
            // Both statements take the same three values, the domain name once for the domain
            // itself and once for its aliases, so one binding serves them.
            BindParameters(st, mailbox, domain, domain);
            st.Execute();
            if (st.Fetch()) return false;
        }
        st.Prepare(
            "select first 1 ea.userid from externaladmins ea join users u on u.id=ea.userid where u.isvalid=1 and "
            "ea.email=? and ea.userid<>?");
        // Excluding this user lets an external administrator keep his present address when his
        // record is saved again.
        BindParameters(st, address, exceptUserId);
        st.Execute();
        return !st.Fetch();
    });
}

// The queries compare addresses for equality, so the same form has to be used for checking,
// storing and logging on.
std::string ExternalAdminAddress(const std::string& posted) {
    std::string address = posted;
    TrimString(address);
    MakeLowerUtf8(address);
    return address;
}
