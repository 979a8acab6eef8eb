/*
 * Stores verification sources and the links that say which domains use them. One column table
 * drives reading, inserting and updating, so a changed field has to agree with the stored
 * procedures as well as with the table. Links to domain 0 form the global list, and a record's
 * Default flag is derived from such a link, not read from a column. GetAuthServersByDomainID
 * brings this together: it takes a domain's own sources and turns to the global list when the
 * domain allows it.
 */
#include "database/directory/AuthServers.h"

#include "database/connection/RecordsDb.h"
#include "database/connection/RecordsLinks.h"
#include "database/connection/RowFields.h"

namespace {

// The authservers row but its id; also the parameters of insert_authserver
// and, behind the id, of update_authserver.
const RowField<AuthServerRecord> kSourceColumns[] = {
    {"name", &AuthServerRecord::Name},
    {"host", &AuthServerRecord::Host},
    {"port", &AuthServerRecord::port},
    {"authmethod", &AuthServerRecord::type},
    {"requirepw", &AuthServerRecord::requireauth},
    {"authlogon", &AuthServerRecord::AuthLogon},
    {"authpassword", &AuthServerRecord::AuthPassword, ColumnForm::StoredPassword},
};

// Expects the id first and then the columns in table order, which is what IdColumnList puts into
// the selects.
const auto SourceRow = IdRowReader(kSourceColumns);

// Source a has no link to a domain the administrator (the parameter) does not administer.
constexpr const char* kSourceOnlyInAdminDomains =
    "not exists (select 1 from domainauthservers l where l.authid = a.id and not exists "
    "(select 1 from domainadmins da where da.userid = ? and da.domainid = l.domainid))";

// The rows of SourceRow, each flagged whether it is a global source.
void ReadFlaggedSources(CSmtpDB& db, fb::Statement& st, std::vector<AuthServerRecord>& list) {
    // Rows are appended, so the caller decides whether the list starts empty. The global flag
    // takes a query of its own for each row.
    while (st.Fetch()) {
        AuthServerRecord r = SourceRow(st);
        r.Default = IsGlobalAuthServer(db, r.id) ? 1 : 0;
        list.push_back(std::move(r));
    }
}

} // namespace

// An id of 0 inserts a source and any other id updates that one; on success both the id and the
// record hold the source's id.
bool WriteAuthServer(CSmtpDB& db, AuthServerRecord& record, int64_t& id) {
    // The values are brought into their stored form before any statement runs, so a failure here
    // leaves the database untouched.
    const auto stored = StoredRow<AuthServerRecord>(db, kSourceColumns, record);
    if (!stored) return false;
    const std::string places = PlaceList<AuthServerRecord>(kSourceColumns);
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // Position of the first column value. An update binds the id at 1 and its columns from 2;
        // an insert has no id and starts its columns at 1.
        int first = 1;
        if (id != 0) {
            record.id = id;
            st.Prepare("execute procedure update_authserver(?," + places + ");");
            st.Set(first++, record.id);
        } else {
            st.Prepare("execute procedure insert_authserver(" + places + ");");
        }
        BindRow<AuthServerRecord>(st, kSourceColumns, *stored, first);
        st.Execute();
        // The insert procedure returns the new id, which the link below needs.
        if (id == 0) record.id = st.GetInt64(1);
        // The present link is looked up only when one is wanted, and WriteDefaultLink is told both
        // the wish and the present state.
        const bool linked = record.Default != 0 && IsGlobalAuthServer(db, record.id);
        WriteDefaultLink(st, kAuthServerLinks, record.id, record.Default != 0, linked);
        call.Commit();
        // Set after the commit, so a failed insert leaves the caller's id at 0 and a retry inserts
        // again instead of updating.
        id = record.id;
        return true;
    });
}

// Sorting on lower-cased name and host keeps upper and lower case from splitting the list.
bool GetAuthServerList(CSmtpDB& db, std::vector<AuthServerRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Execute("select " + IdColumnList<AuthServerRecord>(kSourceColumns, "a.") +
                   " from authservers a order by LOWER(name), LOWER(host)");
        ReadFlaggedSources(db, st, list);
        return true;
    });
}

// The condition is a double negation: no link may exist whose domain the administrator lacks. A
// source without links therefore passes, and a link to domain 0 passes only if he holds the global
// right himself.
bool ReadAuthServersWithinAdminDomains(CSmtpDB& db, int64_t adminId, std::vector<AuthServerRecord>& list) {
    return RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("select " + IdColumnList<AuthServerRecord>(kSourceColumns, "a.") + " from authservers a where " +
                   kSourceOnlyInAdminDomains + " order by LOWER(a.name), LOWER(a.host)");
        st.Set(1, adminId);
        st.Execute();
        ReadFlaggedSources(db, st, list);
        return true;
    });
}

bool IsAuthServerWithinAdminDomains(CSmtpDB& db, int64_t sourceId, int64_t adminId) {
    // Static because the text is the same for every call. The source's placeholder comes before
    // the one inside the condition, which sets the order of the two arguments below.
    static const std::string sql =
        std::string("select a.id from authservers a where a.id = ? and ") + kSourceOnlyInAdminDomains;
    return QueryHasRow(db, sql.c_str(), sourceId, adminId);
}

bool IsAuthServerOfDomain(CSmtpDB& db, int64_t sourceId, int64_t domainId) {
    return QueryHasRow(db, "select id from domainauthservers where authid = ? and domainid = ?", sourceId, domainId);
}

bool GetAuthServersByDomainID(CSmtpDB& db, int64_t domainId, std::vector<AuthServerRecord>& list, bool fallBack) {
    list.clear();
    // A domain with no sources of its own falls back to the global ones
    // unless its marker row (authid 0) says not to.
    bool useGlobal = false;
    const bool ok = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // Domain 0 is the global list and has no settings of its own to ask for. For other domains
        // a nonzero nouvs ends the search successfully with an empty list and no fallback.
        if (domainId != 0) {
            st.Prepare("select nouvs from domains where id=?");
            st.Set(1, domainId);
            st.Execute();
            if (st.Fetch() && st.GetInt16(1) != 0) return true;
        }
        st.Prepare("select " + IdColumnList<AuthServerRecord>(kSourceColumns, "authservers.") +
                   " from authservers JOIN domainauthservers ON authservers.id=domainauthservers.authid WHERE "
                   "domainauthservers.domainid=? ORDER BY preference");
        st.Set(1, domainId);
        st.Execute();
        ReadFlaggedSources(db, st, list);
        // The marker row matters only when a fallback was asked for, the domain is not already the
        // global list and no source of its own was found.
        if (!fallBack || domainId == 0 || !list.empty()) return true;
        st.Prepare("select id from domainauthservers where domainid=? and authid=0");
        st.Set(1, domainId);
        st.Execute();
        useGlobal = !st.Fetch();
        return true;
    });
    // The second pass asks for domain 0 with the fallback off, so it cannot repeat further. Domain
    // 5 without sources and without a marker row thus gets the list of domain 0.
    return (ok && useGlobal) ? GetAuthServersByDomainID(db, 0, list, false) : ok;
}

// Lays the stored settings over those already in the map, so a caller can fill in defaults first.
int ReadAuthServerSettings(CSmtpDB& db, SettingValueMap& settings, int64_t sourceId) {
    RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        st.Prepare("SELECT id,name,val FROM authserversettings WHERE authid=?");
        st.Set(1, sourceId);
        st.Execute();
        while (st.Fetch()) {
            const int64_t rowId = st.GetInt64(1);
            const std::string name = st.GetString(2);
            auto it = settings.find(name);
            // A new name gets an entry with its row id, which UpdateAuthServerSetting needs; for a
            // known name only the value is replaced.
            if (it == settings.end())
                settings.emplace(name, SettingValueRecord{rowId, st.GetString(3)});
            else
                it->second.value = st.GetString(3);
        }
        return true;
    });
    return static_cast<int>(settings.size());
}

void UpdateAuthServerSetting(CSmtpDB& db, int64_t rowId, const std::string& value) {
    ExecuteCommitted(db, "UPDATE authserversettings SET val=? where id=?", value, rowId);
}

void InsertAuthServerSetting(CSmtpDB& db, int64_t sourceId, const std::string& name, const std::string& value) {
    ExecuteCommitted(db, "INSERT into authserversettings (authid,name,val) values (?,?,?)", sourceId, name, value);
}

bool WriteAuthServerDomains(CSmtpDB& db, int64_t sourceId, const std::vector<int64_t>& domainIds) {
    return WriteItemDomainsCommitted(db, kAuthServerLinks, sourceId, domainIds);
}

bool WriteDomainAuthServers(CSmtpDB& db, int64_t domainId, const std::vector<int64_t>& sourceIds) {
    return WriteDomainItemsCommitted(db, kAuthServerLinks, domainId, sourceIds);
}

bool DeleteDomainForAuthServer(CSmtpDB& db, int64_t domainId, int64_t sourceId) {
    return DeleteLinkCommitted(db, kAuthServerLinks, domainId, sourceId);
}

bool AddDomainForAuthServer(CSmtpDB& db, int64_t domainId, int64_t sourceId) {
    return AddLinkCommitted(db, kAuthServerLinks, domainId, sourceId);
}

// The inner join on domains leaves out links without a domain row.
bool GetAuthServerDomainList(CSmtpDB& db, int64_t sourceId, std::vector<DomainRecord>& list) {
    return ReadLinkedDomains(
        db,
        "select d.id,d.name from domains d join domainauthservers dms on d.id=dms.domainid join authservers "
        "a on a.id=dms.authid where a.id=? order by d.name",
        sourceId, list);
}

bool ReadAuthServersPage(CSmtpDB& db, std::vector<AuthServerRecord>& list, int64_t first, int64_t skip, int64_t& total,
                         int64_t domainId) {
    // Only -1 means no restriction; 0 joins on domain 0 and pages through the global sources.
    // Count and page get the same join so that the total fits the rows.
    const bool joined = domainId != -1;
    const PageQuery query{std::string("select count(*) from authservers") +
                              (joined ? " JOIN domainauthservers ON domainid=? AND authid=authservers.id" : ""),
                          "select first ? skip ? " + IdColumnList<AuthServerRecord>(kSourceColumns, "a.") +
                              " from authservers a " +
                              (joined ? "join domainauthservers ON domainid=? AND authid=a.id " : "") +
                              "order by LOWER(name), LOWER(host)"};
    // The domain is passed only when the queries have a placeholder for it. Rows come straight
    // from SourceRow, without the global flag that ReadFlaggedSources adds.
    return ReadPage(db, query, first, skip, joined ? std::optional(domainId) : std::nullopt, total, list, SourceRow);
}

// Joining authservers makes the source itself a condition: a link alone is not enough.
bool IsGlobalAuthServer(CSmtpDB& db, int64_t sourceId) {
    return QueryHasRow(db,
                       "select a.id from authservers a join domainauthservers das on a.id=das.authid "
                       "where das.domainid=0 and a.id=?",
                       sourceId);
}

bool ReadAuthServer(CSmtpDB& db, AuthServerRecord& record, int64_t sourceId) {
    const bool found = RunDbCall(db, [&](DbCall& call) {
        auto& st = call.St();
        // The id is not among the selected columns, so it is set from the parameter below.
        st.Prepare("select " + ColumnList<AuthServerRecord>(kSourceColumns) + " from authservers where id=?");
        st.Set(1, sourceId);
        st.Execute();
        if (!st.Fetch()) return false;
        record.id = sourceId;
        ReadRow<AuthServerRecord>(st, kSourceColumns, record);
        return true;
    });
    // Leaving here keeps the caller's Default flag unchanged when no source was read.
    if (!found) return false;
    record.Default = IsGlobalAuthServer(db, sourceId) ? 1 : 0;
    return true;
}
