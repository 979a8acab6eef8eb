// The checks and the domain and user operations of CXMLDataClass.
#include "database/connection/DbUtilities.h"
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/XMLDataClass.h"

namespace {

// Carries out the checks and writes behind domain, user and alias operations, reporting a failure
// as false with the shared m_errorText and m_errorKind. The checks for existing items look up what
// the passed record names, fill the record in and test the caller's rights; the edit and delete
// methods then work on that filled record, so the check has to run first. An edit lays the masked
// fields over the stored values and writes the whole record back. Changing or deleting a user, or
// deleting a domain, ends with a call to the session table, so that open log-ons follow the new
// state.
void Lower(std::string& text) { text = CStr(text).MakeLower(); }

// The program's welcome message to a user who becomes valid.
WelcomeMessageSender WelcomeSender(const CISAPIData& request) {
    // Without the program's services the result is a default-constructed sender, so CreateUser and
    // EditUser can pass it on without a test of their own.
    const Services* services = request.ProgramServices();
    return services ? services->WelcomeSender() : WelcomeMessageSender();
}

} // namespace

// The false result lets a caller return this call directly or put it behind a test with ||, where
// it runs only if the test fails. A successful check leaves both fields as they were, so they have
// meaning only after a false return.
bool CXMLDataClass::Fail(int kind, const std::string& text) {
    m_errorText = text;
    m_errorKind = kind;
    return false;
}

bool CXMLDataClass::FailAccess() { return Fail(2, GetLanguageText(kTextNeedsGlobalAdmin)); }

bool CXMLDataClass::FailDomain(int64_t domainId) { return Fail(2, GetLanguageText(DomainRefusalText(domainId))); }

bool CXMLDataClass::FailAccount(int64_t userId) { return Fail(2, GetLanguageText(AccountRefusalText(userId))); }

bool CXMLDataClass::FailOtherDomain() { return Fail(2, GetLanguageText(kTextOtherDomain)); }

bool CXMLDataClass::FailDatabaseCall(const char* function) {
    return Fail(11, std::string("Database call (") + function + ") failed");
}

bool CXMLDataClass::FailUnknownDomain(const std::string& name) {
    // The text is installed data: its one field is filled by hand, never
    // used as a format.
    std::string text = GetLanguageText(1213);
    // Only the first %s is replaced; a text without one gets the name appended, so the name shows
    // either way. With the name abc, "No %s here" becomes "No abc here" and "Unknown" becomes
    // "Unknown abc".
    if (const auto field = text.find("%s"); field != std::string::npos)
        text.replace(field, 2, name);
    else
        text += " " + name;
    return Fail(8, text);
}

// A null result has already recorded kind 12, so the caller just returns false and sets no error
// of its own.
CSmtpDB* CXMLDataClass::AccountDatabase() {
    CSmtpDB* db = m_request.Database();
    if (!db) Fail(12, "No database connection");
    return db;
}

// The flags choose the rule. With create or nameOnly the name must be valid and unused; remove
// wants a global administrator and a domain other than his own; with all three false the domain
// must exist and be administered by the caller. nameOnly tests no rights, so its caller has to.
bool CXMLDataClass::CheckDomainOperation(DomainRecord& domain, bool create, bool remove, bool nameOnly) {
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    const std::string given = domain.Name;
    // An id of 0 means a lookup by name; any other id wins over the name. The name is passed as a
    // copy because the lookup is handed the same record to fill.
    const bool found = domain.id == 0 ? FindDomain(*db, domain, given) : ReadDomain(*db, domain, domain.id);
    if (create || nameOnly) {
        Lower(domain.Name);
        if (!CStr(domain.Name).IsValidDomain()) return Fail(8, "Domain name (" + domain.Name + ") is not valid");
        if (found) return Fail(9, "Domain (" + domain.Name + ") already exists");
        if (nameOnly) return true;
        return m_request.User().isGlobalAdmin || FailAccess();
    }
    if (!found) return FailUnknownDomain(domain.Name);
    if (remove) {
        if (!m_request.User().isGlobalAdmin) return FailAccess();
        if (domain.id == m_request.User().domainId) return Fail(6, "Cannot delete domain of caller");
        return true;
    }
    return IsAdminOfDomain(domain.id) || FailDomain(domain.id);
}

bool CXMLDataClass::CheckUserExists(UserRecord& user) {
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    if (user.Mailbox.empty() || user.DomainName.empty()) return Fail(8, "Invalid Email Format");
    // ReadUserByAddress is given the same record to fill, so the address is kept apart for the
    // domain lookup and the refusal texts.
    const std::string mailbox = user.Mailbox;
    const std::string domainName = user.DomainName;
    if (!ReadUserByAddress(*db, domainName, mailbox, user))
        return Fail(8, "User Does Not Exist (" + mailbox + "@" + domainName + ")");
    DomainRecord domain;
    if (!FindDomain(*db, domain, domainName)) return FailUnknownDomain(domainName);
    user.domainid = domain.id;
    // The rights test comes last because it goes by the id of the account just found, not by
    // anything the request claims about it.
    return MayAccessAccount(user.id) || FailAccount(user.id);
}

bool CXMLDataClass::CheckNewUser(UserRecord& user) {
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    if (user.Mailbox.empty() || user.DomainName.empty()) return Fail(8, "Invalid Email Format");
    UserRecord existing;
    if (ReadUserByAddress(*db, user.DomainName, user.Mailbox, existing)) return Fail(9, "User Already Exists");
    DomainRecord domain;
    if (!FindDomain(*db, domain, user.DomainName)) return FailUnknownDomain(user.DomainName);
    // Named by one of its alias names, the domain may hold the mailbox under
    // its own name: a second user of that mailbox would shadow the first.
    if (domain.Name != user.DomainName && ReadUserByAddress(*db, domain.Name, user.Mailbox, existing))
        return Fail(9, "User Already Exists");
    user.domainid = domain.id;
    // Rights are tested on the id found through the name, so an id already in the record cannot
    // widen them. The user limit is asked afterwards: a caller without rights over a full domain
    // gets kind 2, not 10.
    if (!IsAdminOfDomain(user.domainid)) return FailDomain(user.domainid);
    if (!CanAddDomainUser(*db, user.domainid)) return Fail(10, "Max Domain Users Reached");
    // A generated password stays in user.Password, where the caller can read it after success.
    if (user.Password.empty() && !GenerateRandomPassword(user.Password))
        return Fail(12, "No random password could be made");
    return true;
}

bool CXMLDataClass::CheckListDomain(DomainRecord& domain) {
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    // Only a name is accepted here: a record that already carries an id is refused rather than
    // looked up by it.
    if (domain.Name.empty() || domain.id != 0) return Fail(8, "Invalid Domain");
    const std::string given = domain.Name;
    if (!FindDomain(*db, domain, given)) return FailUnknownDomain(given);
    return IsAdminOfDomain(domain.id) || FailDomain(domain.id);
}

bool CXMLDataClass::CheckAliasExists(UserRecord& alias) {
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    if (alias.Mailbox.empty() || alias.DomainName.empty()) return Fail(8, "Invalid Alias Format");
    DomainRecord domain;
    if (!FindDomain(*db, domain, alias.DomainName)) return FailUnknownDomain(alias.DomainName);
    if (!FindUser(*db, alias, domain.id)) return Fail(8, "Alias Does Not Exist");
    alias.domainid = domain.id;
    return MayAccessAccount(alias.id) || FailAccount(alias.id);
}

bool CXMLDataClass::CheckNewAlias(UserRecord& alias) {
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    if (alias.DomainName.empty() || alias.Mailbox.empty()) return Fail(8, "Invalid Alias Format");
    DomainRecord domain;
    if (!FindDomain(*db, domain, alias.DomainName)) {
        // This check can write: a missing domain is created on the spot, which
        // CheckDomainOperation allows only a global administrator, and anyone else ends here with
        // its error. Clearing the record first keeps leftovers of the failed lookup out of the new
        // domain, whose id is needed below.
        domain.Clear();
        domain.Name = alias.DomainName;
        if (!CreateDomain(domain)) return false;
    } else if (!IsAdminOfDomain(domain.id)) {
        return FailDomain(domain.id);
    }
    UserRecord holder;
    // The search fills a record of its own, so a hit does not overwrite the alias passed in.
    holder.Mailbox = alias.Mailbox;
    if (FindUser(*db, holder, domain.id)) return Fail(8, "Alias Already Exists");
    alias.domainid = domain.id;
    return true;
}

bool CXMLDataClass::CreateDomain(DomainRecord& domain) {
    if (!CheckDomainOperation(domain, true, false, false)) return false;
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    // An id that matched no domain passes the check, so it is dropped here and the write makes a
    // new domain.
    domain.id = 0;
    if (!WriteDomain(*db, domain, 0)) return FailDatabaseCall("WriteDomain");
    return true;
}

bool CXMLDataClass::EditDomain(DomainRecord& domain, const DomainRecord& change, unsigned mask) {
    if (!CheckDomainOperation(domain, false, false, false)) return false;
    const bool global = m_request.User().isGlobalAdmin;
    if (mask & kChangeName) {
        DomainRecord renamed = change;
        // With id 0 the check looks up the new name; an id left in change would make it look up
        // that domain instead.
        renamed.id = 0;
        if (!CheckDomainOperation(renamed, false, false, true)) return false;
        if (renamed.Name != domain.Name) {
            // The nameOnly check tested no rights, so renaming is held to global administrators
            // here. Nothing is written yet: a domain's administrator who sends a new name and a
            // password together (0x01 + 0x04 = 0x05) changes neither.
            if (!global) return FailAccess();
            domain.Name = renamed.Name;
        }
    }
    // The record holds the stored values by now, so a field whose bit is missing is written back
    // unchanged.
    if (mask & kChangePassword) domain.AuthPwd = change.AuthPwd;
    if (mask & kChangeNoUvs) domain.nouvs = change.nouvs;
    // The user limit is the global administrator's; anyone else's is dropped.
    if ((mask & kChangeMaxUsers) && global) domain.maxusers = change.maxusers;
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    if (!WriteDomain(*db, domain, domain.id)) return FailDatabaseCall("WriteDomain");
    return true;
}

bool CXMLDataClass::DeleteDomain(DomainRecord& domain) {
    if (!CheckDomainOperation(domain, false, true, false)) return false;
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    if (!RemoveItem(*db, "domains", domain.id)) return FailDatabaseCall("RemoveDomain");
    // Users of many sessions may depend on the deleted domain, so all are refreshed, and only
    // after the removal has succeeded.
    Sessions().RefreshAllUsers(*db);
    return true;
}

bool CXMLDataClass::CreateUser(UserRecord& user) {
    if (!CheckNewUser(user)) return false;
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    int64_t id = 0;
    user.id = 0;
    if (!WriteUser(*db, id, user, user.domainid, WelcomeSender(m_request))) return FailDatabaseCall("CreateUser");
    return true;
}

// The fields an edit of a user or external administrator takes by mask.
void CXMLDataClass::TakeAccountChanges(UserRecord& account, const UserRecord& change, unsigned mask) {
    // The address bit is not handled here, because an address needs checks that the callers make
    // first. Mask 0x05 takes Password and RealName, while Comment and isenabled keep their stored
    // values.
    if (mask & kChangeComment) account.Comment = change.Comment;
    if (mask & kChangeEnabled) account.isenabled = change.isenabled;
    if (mask & kChangePassword) account.Password = change.Password;
    if (mask & kChangeName) account.RealName = change.RealName;
}

bool CXMLDataClass::EditUser(UserRecord& user, const UserRecord& change, unsigned mask) {
    // CheckNewUser changes the record it is given, so the new address is checked on a copy. A
    // random password it may put there goes no further, as the other fields are taken from change.
    UserRecord target = change;
    if (!CheckUserExists(user)) return false;
    // The options page's text: a user whose domain keeps his password.
    if ((mask & kChangePassword) && !HoldsUserRight(UserRight::ChangePassword, user.id))
        return Fail(2, GetLanguageText(2502));
    if (mask & kChangeAddress) {
        // A new address must pass the checks for a new user, including rights over the destination
        // domain. A user who administers nothing can therefore change his own name but not his
        // address.
        if (!CheckNewUser(target)) return false;
        user.Mailbox = target.Mailbox;
        user.DomainName = target.DomainName;
        user.domainid = target.domainid;
    }
    TakeAccountChanges(user, change, mask);
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    int64_t id = user.id;
    if (!WriteUser(*db, id, user, user.domainid, WelcomeSender(m_request))) return FailDatabaseCall("WriteUser");
    // A disabled or re-addressed user must not keep his sessions as they were.
    Sessions().MarkUserChanged(user.id);
    // This follows the successful write, so a password change that failed ends no session.
    if (mask & kChangePassword) EndOtherSessionsOf(user.id);
    return true;
}

bool CXMLDataClass::DeleteUser(UserRecord& user) {
    if (!CheckUserExists(user)) return false;
    // The comparison needs the id that CheckUserExists filled in, since the account is named by
    // its address.
    if (user.id == m_request.User().userId) return Fail(6, "Cannot delete logged in user");
    CSmtpDB* db = AccountDatabase();
    if (!db) return false;
    if (!RemoveItem(*db, "users", user.id)) return FailDatabaseCall("RemoveUser");
    Sessions().MarkUserChanged(user.id);
    return true;
}
