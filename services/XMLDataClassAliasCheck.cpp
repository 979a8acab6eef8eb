// The check of one alias a page gives to a user.
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "services/XMLDataClass.h"

bool CXMLDataClass::CheckAliasChange(const std::string& alias, UserRecord& user) {
    if (alias.empty()) return Fail(8, "Invalid Email Format");
    // A user still to be made (id 0) is one of the domain given with him.
    if (user.id == 0 && !IsAdminOfDomain(user.domainid)) return FailDomain(user.domainid);
    if (user.id != 0 && !MayAccessAccount(user.id)) return FailAccount(user.id);
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    // The address exactly as the alias writer will store it.
    DomainRecord own;
    if (user.domainid > 0) ReadDomain(*db, own, user.domainid);
    const AliasAddress stored = StoredAliasAddress(alias, own.Name);
    if (stored.mailbox.empty()) return Fail(8, "Invalid Email Format");
    DomainRecord domain;
    if (!FindDomain(*db, domain, stored.domainName)) {
        // A global administrator's check leaves the new domain in place.
        domain.Clear();
        domain.Name = stored.domainName;
        return CreateDomain(domain);
    }
    if (!IsAdminOfDomain(domain.id)) return FailDomain(domain.id);
    // An address that already reaches another user would merge that user,
    // with his mail and rights, into this one.
    UserRecord holder;
    holder.Mailbox = stored.mailbox;
    if (FindUser(*db, holder, domain.id) && holder.id != user.id) return Fail(8, "Alias Already Exists");
    return true;
}
