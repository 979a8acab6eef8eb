// User verification sources: create, edit by change mask, link to and
// unlink from domains. Every successful change empties the answer cache so
// that the next recipient check asks the sources again.
#include "database/connection/Records.h"
#include "database/directory/AuthServers.h"
#include "screening/verify/AuthServerCache.h"
#include "services/XMLDataClass.h"

namespace {

// Values of AuthServerRecord::type for which EditAuthServer sets requireauth by itself.
constexpr int16_t kVetto = 1;
constexpr int16_t kSmtp = 3;

} // namespace

bool CXMLDataClass::CreateAuthServer(AuthServerRecord& source) {
    if (source.Name.empty() || source.Host.empty()) return Fail(8, "Invalid User Verification Source");
    if (!m_request.User().isGlobalAdmin) return FailAccess();
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    int64_t id = 0;
    if (!WriteAuthServer(*db, source, id)) return FailDatabaseCall("WriteAuthServer");
    // The caller's record gets the new row's id, so it can be used for later calls that look the
    // source up by id.
    source.id = id;
    GetAuthServerCache().Clear();
    return true;
}

// Works on a record that already holds the stored values, since the whole of it is written back.
// Merge, checks on the merged result, right of the caller, write, cache: in this order nothing
// reaches the database before every check has passed.
bool CXMLDataClass::EditAuthServer(AuthServerRecord& source, const AuthServerRecord& change, unsigned mask) {
    if (mask & kSourceLogon) source.AuthLogon = change.AuthLogon;
    if (mask & kSourcePassword) source.AuthPassword = change.AuthPassword;
    if (mask & kServerPort) source.port = change.port;
    if (mask & kServerName) source.Name = change.Name;
    if (mask & kServerHost) source.Host = change.Host;
    if (mask & kServerDefault) source.Default = change.Default;
    if (mask & kSourceType) source.type = change.type;
    // Replaces logon, password and requireauth together, while kSourceLogon and kSourcePassword
    // above change one value and leave requireauth to the type rules below.
    if (mask & kServerAuth) {
        source.requireauth = change.requireauth;
        source.AuthLogon = change.AuthLogon;
        source.AuthPassword = change.AuthPassword;
    }
    if (source.Name.empty() || source.Host.empty()) return Fail(8, "Invalid User Verification Source");
    // A logon on an SMTP source implies authentication. Type 3 with logon "relay" and no password
    // is refused; with a password requireauth becomes 1, even if change asked for 0. Without a
    // logon the flag stays as merged.
    if (source.type == kSmtp && !source.AuthLogon.empty()) {
        if (source.AuthPassword.empty())
            return Fail(8, "SMTP authentication method requires a password if logon is set");
        source.requireauth = 1;
    }
    // Only ever raises the flag: taking the password away later does not reset requireauth to 0.
    if (source.type == kVetto && !source.AuthPassword.empty()) source.requireauth = 1;
    if (!m_request.User().isGlobalAdmin) return FailAccess();
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    int64_t id = source.id;
    if (!WriteAuthServer(*db, source, id)) return FailDatabaseCall("WriteAuthServer");
    GetAuthServerCache().Clear();
    return true;
}

// Same rule as MayLinkMailServer: a source already linked to the domain may be linked again
// without looking at the other domains that use it.
bool CXMLDataClass::MayLinkAuthServer(int64_t sourceId, int64_t domainId) {
    const UserSession& caller = m_request.User();
    if (caller.isGlobalAdmin) return true;
    CSmtpDB* db = m_request.Database();
    return db && (IsAuthServerOfDomain(*db, sourceId, domainId) ||
                  IsAuthServerWithinAdminDomains(*db, sourceId, caller.userId));
}

bool CXMLDataClass::AddAuthServerForDomain(AuthServerRecord& source, DomainRecord& domain) {
    if (!CheckDomainOperation(domain, false, false, false)) return false;
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    // The read below overwrites source, so its key is kept apart.
    const int64_t id = source.id;
    if (!ReadAuthServer(*db, source, id) || source.id == 0) return Fail(8, "User Verification Source Does Not Exist");
    if (!MayLinkAuthServer(source.id, domain.id)) return FailOtherDomain();
    if (!AddDomainForAuthServer(*db, domain.id, source.id)) return FailDatabaseCall("AddDomainForAuthServer");
    // Reached only after the link was written; a refused or failed call leaves the cached answers
    // in place.
    GetAuthServerCache().Clear();
    return true;
}

// Needs the right over the domain but not MayLinkAuthServer, so its administrator can drop a
// source that he could not have linked himself.
bool CXMLDataClass::DeleteAuthServerForDomain(AuthServerRecord& source, DomainRecord& domain) {
    if (!CheckDomainOperation(domain, false, false, false)) return false;
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    const int64_t id = source.id;
    if (!ReadAuthServer(*db, source, id) || source.id == 0) return Fail(8, "User Verification Source Does Not Exist");
    if (!DeleteDomainForAuthServer(*db, domain.id, source.id)) return FailDatabaseCall("DeleteDomainForAuthServer");
    GetAuthServerCache().Clear();
    return true;
}
