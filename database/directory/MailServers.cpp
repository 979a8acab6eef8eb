/*
 * Keeps the mail servers and their links to domains. A server's own columns are read and written
 * through one column table, while whether it is a default server and its preference for a domain
 * live in domainmailservers and are added separately. Default stands for a link to domain 0, which
 * IsGlobalMailServer looks up and WriteMailServer passes on to WriteDefaultLink. The functions
 * that change links share kMailServerLinks and differ in which side, server or domain, they start
 * from.
 */
#include "database/directory/MailServers.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/RecordsLinks.h"
#include "database/connection/RowFields.h"

namespace {

// The mailservers row but its id; also insert_mailserver's parameters.
const RowField<MailServerRecord> kServerColumns[] = {
    {"name", &MailServerRecord::Name},
    {"server", &MailServerRecord::Server},
    {"requireauth", &MailServerRecord::requireauth},
    {"authlogon", &MailServerRecord::AuthLogon},
    {"authpassword", &MailServerRecord::AuthPassword, ColumnForm::StoredPassword},
    {"smtpport", &MailServerRecord::smtpport},
};

const auto ServerRow = IdRowReader(kServerColumns);

// Server m has no link to a domain the administrator (the parameter) does not administer.
constexpr const char* kServerOnlyInAdminDomains =
    "not exists (select 1 from domainmailservers l where l.mailserverid = m.id and not exists "
    "(select 1 from domainadmins da where da.userid = ? and da.domainid = l.domainid))";

// The rows of ServerRow, each flagged whether it is a default server;
// with preference, also the domain's preference from column 8.
void ReadFlaggedServers(CSmtpDB& db, fb::Statement& st, std::vector<MailServerRecord>& list, bool preference) {
    while (st.Fetch()) {
        MailServerRecord r = ServerRow(st);
        // The id and the six table columns take 1 to 7, so the preference is the eighth; a column
        // added to kServerColumns moves it.
        if (preference) r.preference = st.GetInt16(8);
        // Runs a query of its own for the row while st is still being fetched, which is why it
        // goes through db and not st.
        r.Default = IsGlobalMailServer(db, r.id) ? 1 : 0;
        list.push_back(std::move(r));
    }
}

} // namespace

bool WriteMailServer(CSmtpDB& db, MailServerRecord& record, int64_t& id) {
    const auto stored = StoredRow<MailServerRecord>(db, kServerColumns, record);
    if (!stored) return false;
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // The id argument decides between update and insert, whatever record.id holds, and
        // record.id is then made to agree with it.
        if (id != 0) {
            record.id = id;
            st.Prepare("UPDATE mailservers SET " + AssignList<MailServerRecord>(kServerColumns) + " WHERE id=?;");
            // Parameters 1 to 6 are the table's columns, bound below by BindRow, so the id is the
            // seventh.
            st.Set(7, record.id);
        } else {
            st.Prepare("execute procedure insert_mailserver(" + PlaceList<MailServerRecord>(kServerColumns) + ")");
        }
        BindRow<MailServerRecord>(st, kServerColumns, *stored);
        st.Execute();
        if (id == 0) record.id = st.GetInt64(1);
        // The look-up is made just for a server that is to be a default one; otherwise linked is
        // false without saying whether a link exists.
        const bool linked = record.Default != 0 && IsGlobalMailServer(db, record.id);
        WriteDefaultLink(st, kMailServerLinks, record.id, record.Default != 0, linked);
        call.Commit();
        // Handed out after the commit, so a caller whose insert failed still holds 0 and can call
        // again as an insert. record.id may have changed by then.
        id = record.id;
        return true;
    });
}

bool ReadMailServer(CSmtpDB& db, MailServerRecord& record, int64_t serverId) {
    const bool found = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + IdColumnList<MailServerRecord>(kServerColumns) + " from mailservers where id=?");
        st.Set(1, serverId);
        st.Execute();
        if (!st.Fetch()) return false;
        // The preference belongs to a domain's link and is not in this row. ServerRow replaces the
        // whole record, so the caller's value is saved and put back.
        const int16_t preference = record.preference;
        record = ServerRow(st);
        record.preference = preference;
        return true;
    });
    if (!found) return false;
    record.Default = IsGlobalMailServer(db, record.id) ? 1 : 0;
    return true;
}

bool IsGlobalMailServer(CSmtpDB& db, int64_t serverId) {
    return QueryHasRow(db,
                       "select m.id from mailservers m join domainmailservers dms on m.id=dms.mailserverid "
                       "where domainid=0 and m.id=?",
                       serverId);
}

bool GetMailServersByDomainID(CSmtpDB& db, int64_t domainId, std::vector<MailServerRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + IdColumnList<MailServerRecord>(kServerColumns, "mailservers.") +
                   ",preference from mailservers inner join domainmailservers on "
                   "mailservers.id=domainmailservers.mailserverid where domainmailservers.domainid=? order by "
                   "preference");
        st.Set(1, domainId);
        st.Execute();
        ReadFlaggedServers(db, st, list, true);
        return true;
    });
}

bool GetMailServerList(CSmtpDB& db, std::vector<MailServerRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Execute("select " + IdColumnList<MailServerRecord>(kServerColumns) + " from mailservers order by server");
        ReadFlaggedServers(db, st, list, false);
        return true;
    });
}

bool ReadMailServersWithinAdminDomains(CSmtpDB& db, int64_t adminId, std::vector<MailServerRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // The condition looks for a link that the administrator does not cover and keeps servers
        // without one. If he administers domains 3 and 4, a server linked to 3 and 4 stays, as
        // does one with no links, while one linked to 3 and 9 is left out.
        st.Prepare("select " + IdColumnList<MailServerRecord>(kServerColumns, "m.") + " from mailservers m where " +
                   kServerOnlyInAdminDomains + " order by m.server");
        st.Set(1, adminId);
        st.Execute();
        ReadFlaggedServers(db, st, list, false);
        return true;
    });
}

bool IsMailServerWithinAdminDomains(CSmtpDB& db, int64_t serverId, int64_t adminId) {
    static const std::string sql =
        std::string("select m.id from mailservers m where m.id = ? and ") + kServerOnlyInAdminDomains;
    // The values follow the placeholders in the text: the server first, then the administrator
    // inside the shared condition.
    return QueryHasRow(db, sql.c_str(), serverId, adminId);
}

bool IsMailServerOfDomain(CSmtpDB& db, int64_t serverId, int64_t domainId) {
    // Tests for a direct link, so a default server counts for a domain only if it is linked to
    // that domain as well.
    return QueryHasRow(db, "select id from domainmailservers where mailserverid = ? and domainid = ?", serverId,
                       domainId);
}

bool ReadMailServersPage(CSmtpDB& db, int64_t& total, int64_t pageSize, int64_t skip, int64_t domainId,
                         std::vector<MailServerRecord>& list) {
    const bool joined = domainId != -1;
    const std::string join = joined ? "JOIN domainmailservers d ON d.domainid=? AND m.id = d.mailserverid " : "";
    // The same join is in both texts, so total counts the rows being paged. In the page text its
    // domain placeholder comes after first and skip.
    const PageQuery query{"select count(*) from mailservers m " + join,
                          "select first ? skip ? " + IdColumnList<MailServerRecord>(kServerColumns, "m.") +
                              " from mailservers m " + join + "order by LOWER(m.name)"};
    // Rows come straight from ServerRow, so unlike the other lists here Default and preference are
    // not filled in.
    return ReadPage(db, query, pageSize, skip, joined ? std::optional(domainId) : std::nullopt, total, list, ServerRow);
}

bool GetMailServerDomainList(CSmtpDB& db, int64_t serverId, std::vector<DomainRecord>& list) {
    // Selects id and name alone, so the other columns of these domain records are not read.
    return ReadLinkedDomains(db,
                             "select d.id,name from domains d join domainmailservers dms on d.id=dms.domainid where "
                             "dms.mailserverid=? order by LOWER(name)",
                             serverId, list);
}

bool WriteMailServerDomains(CSmtpDB& db, int64_t serverId, const std::vector<int64_t>& domainIds) {
    return WriteItemDomainsCommitted(db, kMailServerLinks, serverId, domainIds);
}

bool WriteDomainMailServers(CSmtpDB& db, int64_t domainId, const std::vector<int64_t>& serverIds) {
    return WriteDomainItemsCommitted(db, kMailServerLinks, domainId, serverIds);
}

bool AddDomainForMailServer(CSmtpDB& db, int64_t domainId, int64_t serverId) {
    // With domainId 0 the link added is the one IsGlobalMailServer tests for, which makes the
    // server a default one.
    return AddLinkCommitted(db, kMailServerLinks, domainId, serverId);
}

bool DeleteDomainForMailServer(CSmtpDB& db, int64_t domainId, int64_t serverId) {
    return DeleteLinkCommitted(db, kMailServerLinks, domainId, serverId);
}

bool RemoveMailServer(CSmtpDB& db, int64_t serverId) { return RemoveItem(db, "mailservers", serverId); }
