// The administrator operations of CXMLDataClass: external administrators
// and the global and domain administrator roles.
#include "database/connection/DbUtilities.h"
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Users.h"
#include "services/SessionMap.h"
#include "services/XMLDataClass.h"

#include <algorithm>

// Manages external administrator accounts and the lists of who administers one domain or
// everything. This check has two modes: with create it wants an unused address and supplies a
// missing password, otherwise it loads the stored administrator over the record passed. It tests
// no rights, so the create, edit and delete operations demand a global administrator before
// calling it, whereas a role change finds the administrator first and tests rights next. Changes
// to an existing administrator end by marking his sessions as changed.
bool CXMLDataClass::CheckAdminAddress(AdministratorRecord& admin, bool create, int64_t exceptUserId) {
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    // The address is converted before the empty test, so an empty result is refused just like an
    // empty input.
    if (create) admin.Email = ExternalAdminAddress(admin.Email);
    if (admin.Email.empty()) return Fail(8, "Invalid Email Format");
    AdministratorRecord found;
    const bool exists = FindAdmin(*db, admin.Email, found);
    if (create) {
        // An external address never stands for an account's own address or
        // alias, nor for another external administrator.
        if (exists || !ExternalAdminAddressIsFree(*db, admin.Email, exceptUserId))
            return Fail(9, "Administrator already exists");
        if (admin.Password.empty() && !GenerateRandomPassword(admin.Password))
            return Fail(12, "No random password could be made");
        return true;
    }
    if (!exists) return Fail(8, "Administrator Does Not Exist");
    // The record is replaced only on success; after a refusal it still holds what the caller sent.
    admin = found;
    return true;
}

bool CXMLDataClass::CheckAdminExists(AdministratorRecord& admin) {
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    if (admin.Email.empty()) return Fail(8, "Invalid email format");
    AdministratorRecord found;
    if (!FindAdmin(*db, admin.Email, found)) return Fail(8, "Administrator does not exist");
    admin = found;
    return true;
}

bool CXMLDataClass::CreateExternalAdmin(AdministratorRecord& admin) {
    if (!m_request.User().isGlobalAdmin) return FailAccess();
    if (!CheckAdminAddress(admin, true)) return false;
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    int64_t id = 0;
    admin.id = 0;
    // An external administrator belongs to no domain, so the record and the domain argument of
    // WriteUser are both 0.
    admin.domainid = 0;
    if (!WriteUser(*db, id, admin, 0)) return FailDatabaseCall("WriteUser");
    // The address is written separately under admin.id, so the user has to be written first.
    if (!WriteExternalAdminEmailAddr(*db, admin.id, admin.Email))
        return FailDatabaseCall("WriteExternalAdminEmailAddr");
    return true;
}

bool CXMLDataClass::EditExternalAdmin(AdministratorRecord& admin, const AdministratorRecord& change, unsigned mask) {
    AdministratorRecord target = change;
    if (!m_request.User().isGlobalAdmin) return FailAccess();
    if (!CheckAdminAddress(admin, false)) return false;
    if (mask & kChangeAddress) {
        // Passing admin.id keeps the administrator's own account from counting against the address
        // in the free-address test. The copy receives the converted address, which is then stored;
        // a random password made for it is not used, because TakeAccountChanges reads change.
        if (!CheckAdminAddress(target, true, admin.id)) return false;
        admin.Email = target.Email;
    }
    TakeAccountChanges(admin, change, mask);
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    int64_t id = admin.id;
    if (!WriteUser(*db, id, admin, 0)) return FailDatabaseCall("WriteUser");
    if (!WriteExternalAdminEmailAddr(*db, admin.id, admin.Email))
        return FailDatabaseCall("WriteExternalAdminEmailAddr");
    Sessions().MarkUserChanged(admin.id);
    if (mask & kChangePassword) EndOtherSessionsOf(admin.id);
    return true;
}

bool CXMLDataClass::DeleteExternalAdmin(AdministratorRecord& admin) {
    if (!m_request.User().isGlobalAdmin) return FailAccess();
    if (!CheckAdminAddress(admin, false)) return false;
    // The id is known only after the lookup above, so this test cannot move before it.
    if (admin.id == m_request.User().userId) return Fail(6, "The logged in user cannot delete their own account");
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    if (!RemoveItem(*db, "users", admin.id)) return FailDatabaseCall("RemoveUser");
    Sessions().MarkUserChanged(admin.id);
    return true;
}

// Every role change rewrites the whole list of one domain id (0: the
// global administrators).
bool CXMLDataClass::ChangeAdminRole(AdministratorRecord& admin, DomainRecord* domain, bool add) {
    if (!CheckAdminExists(admin)) return false;
    // A null domain stands for the global role, which only a global administrator may give or
    // take. Otherwise the check also fills the domain's record, whose id selects the list below.
    if (!domain) {
        if (!m_request.User().isGlobalAdmin) return FailAccess();
    } else {
        if (!CheckDomainOperation(*domain, false, false, false)) return false;
        if (!IsAdminOfDomain(domain->id)) return FailDomain(domain->id);
    }
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    const int64_t domainId = domain ? domain->id : 0;
    std::vector<AdministratorRecord> present;
    // The write below replaces the whole list, so a failed read must stop here, or the present
    // holders would lose their role.
    if (!GetAdminList(*db, domainId, present)) return FailDatabaseCall("GetAdminList");
    const int64_t caller = m_request.User().userId;
    std::vector<int64_t> ids;
    for (const auto& holder : present) {
        // The caller is never dropped, and duplicates are merged. With holders 5, 7, 7, 9,
        // removing 7 leaves 5, 9 when the caller is 5, but 5, 7, 9 when the caller is 7.
        const bool dropped = !add && holder.id == admin.id && holder.id != caller;
        if (!dropped && std::find(ids.begin(), ids.end(), holder.id) == ids.end()) ids.push_back(holder.id);
    }
    // Adding a present holder changes nothing and still succeeds: with 5, 7, 9, adding 9 writes
    // the same list, while adding 12 writes 5, 7, 9, 12.
    if (add && std::find(ids.begin(), ids.end(), admin.id) == ids.end()) ids.push_back(admin.id);
    if (!WriteDomainAdminIDs(*db, domainId, ids)) return FailDatabaseCall("WriteDomainAdminIDs");
    // The administrator's open sessions must not keep a withdrawn right.
    Sessions().MarkUserChanged(admin.id);
    return true;
}

bool CXMLDataClass::AddGlobalAdmin(AdministratorRecord& admin) { return ChangeAdminRole(admin, nullptr, true); }

bool CXMLDataClass::RemoveGlobalAdmin(AdministratorRecord& admin) { return ChangeAdminRole(admin, nullptr, false); }

bool CXMLDataClass::AddDomainAdmin(AdministratorRecord& admin, DomainRecord& domain) {
    return ChangeAdminRole(admin, &domain, true);
}

// True does not prove that the role is gone: it is also returned when the caller names himself and
// stays listed, or when the administrator never held the role.
bool CXMLDataClass::RemoveDomainAdmin(AdministratorRecord& admin, DomainRecord& domain) {
    return ChangeAdminRole(admin, &domain, false);
}
