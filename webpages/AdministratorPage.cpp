/*
 * Lists administrators and shows, enables, saves and deletes single ones. Every request first
 * passes RequireAdmin, and Dispatch then leads to the list or the form. Global administrators and
 * those of certain domains use the same code, so access is checked again for the account or domain
 * concerned. Save runs the checks that can refuse a post before its first write, and RightsToWrite
 * limits the rights it stores to those the caller may give.
 */
#include "webpages/AdministratorPage.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"

#include <algorithm>
#include <new>

namespace {

// A local administrator belongs to a domain (the user pages' text).
constexpr int kTextNoDomain = 2500;

} // namespace

CXMLDataClass* CAdministrator::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CAdministrator(request);
}

// The check comes before Dispatch, so no action runs for a caller who is not an administrator.
int CAdministrator::HandleRequest(PageDescriptor&) {
    RequireAdmin();
    Dispatch();
    return 0;
}

// ---- The list -------------------------------------------------------------------

void CAdministrator::RunListAction() {
    if (ActionIs("Delete")) {
        // Only the action that changes data asks for the token; showing the list does not.
        RequireToken();
        DeleteSelected();
    }
}

void CAdministrator::WriteList() {
    CSmtpDB& db = Db();
    const UserSession& caller = m_request.User();
    int64_t domainId = 0;
    const bool oneDomain = m_request.GetInt64("domain", domainId, true);
    // Without a domain a global administrator sees the global ones, a
    // domain administrator those of his domains.
    const bool ownDomains = !oneDomain && !caller.isGlobalAdmin;
    if (ownDomains) {
        std::vector<int64_t> own;
        GetAdminDomainIds(db, caller.userId, own);
        // Such a caller administers no domain and is not a global administrator either, so this
        // call refuses him.
        if (own.empty()) RequireGlobalAdmin();
    } else {
        // Negative lists every administrator: a global administrator's right.
        RequireDomainAccess(domainId);
    }
    std::vector<AdministratorRecord> rows;
    // Rows and total are reset on entry, so reading another window does not add to the earlier
    // one.
    ReadWindow([&](int64_t count, int64_t skip, int64_t& total) {
        rows.clear();
        total = 0;
        if (ownDomains)
            ReadAdminDomainsAdminsPage(db, rows, count, skip, total, caller.userId);
        else
            ReadAdminsPage(db, rows, count, skip, total, domainId);
    });
    CXmlDocument& doc = m_request.Document();
    for (const AdministratorRecord& row : rows) {
        // The element must be written first, because the attribute below is set on the one added
        // last.
        WriteAdministratorXml(doc, row);
        // Shown, but offered no link or action his rights would refuse.
        if (!MayAccessAccount(row.id)) doc.SetAttributeInt("outofreach", 1);
    }
    AddPagingInfo();
}

// ---- One administrator -----------------------------------------------------------------

bool CAdministrator::RunPostedAction() {
    if (!ActionIs("Enable")) return false;
    SetEnabled();
    return true;
}

void CAdministrator::SetEnabled() {
    int64_t id = 0;
    m_request.GetInt64("id", id);
    // Nobody may switch his own account on or off, which keeps an administrator from locking
    // himself out.
    if (id == m_request.User().userId) EndWithText(1529);
    RequireAccessToUser(id);
    bool enabled = false;
    m_request.GetBool("enabled", enabled);
    if (WriteUserIsEnabled(Db(), id, enabled ? 1 : 0)) MarkUserChanged(id);
}

// Without an id the page shows only a menu. With one, access is checked before the account is
// read, so a caller out of reach does not learn whether it exists.
void CAdministrator::WriteForm() {
    int64_t id = 0;
    if (!m_request.GetInt64("id", id, true)) {
        WriteMenu({{"All", 1}});
        return;
    }
    RequireAccessToUser(id);
    CSmtpDB& db = Db();
    AdministratorRecord admin;
    if (id == 0 || !ReadAdmin(db, admin, id)) EndWithText(1459);
    CXmlDocument& doc = m_request.Document();
    WriteAdministratorXml(doc, admin);
    // This must follow WriteAdministratorXml directly: once the domains are added, the attribute
    // would land on one of them.
    doc.SetAttributeInt("global", IsGlobalAdmin(db, id) ? 1 : 0);
    if (admin.local != 0) {
        std::vector<DomainRecord> domains;
        ReadUserDomains(db, id, domains);
        for (const DomainRecord& domain : domains) WriteDomainXml(doc, domain);
    }
    std::vector<DomainRecord> administered;
    ReadAdminDomains(db, id, administered);
    // The domains he administers are nested in an element of their own, which keeps them apart
    // from the domains he belongs to, written one level above.
    doc.AddElement("Administrator");
    doc.EnterElement();
    for (const DomainRecord& domain : administered) WriteDomainXml(doc, domain);
    doc.LeaveElement();
}

void CAdministrator::Save() {
    CSmtpDB& db = Db();
    int64_t id = 0;
    m_request.GetInt64("id", id, true);
    bool local = true;
    m_request.GetXmlBool("Local", local);
    const bool isNew = id == 0;
    AdministratorRecord record;
    std::string mailbox;
    int64_t domainId = 0;
    if (!isNew) {
        // The whole stored record is loaded, so fields the form does not post keep their values
        // when it is written back.
        if (!ReadUser(db, record, id)) EndWithText(1459);
        RequireAccessToUser(id);
    }
    if (local) {
        m_request.GetXmlString("Mailbox", mailbox);
        m_request.GetXmlInt64("Domain", domainId);
        mailbox = Lower(mailbox);
        if (domainId <= 0) EndWithText(kTextNoDomain);
        // A local administrator's domain, new or changed, is the caller's.
        RequireDomainAccess(domainId);
    }
    if (!isNew) {
        // An unchanged mailbox is not checked.
        if (local && mailbox != record.Mailbox && CheckExternalAdminEmail(db, mailbox, domainId, "")) EndWithText(1498);
    }

    bool disabled = false;
    std::string email;
    m_request.GetXmlBool("Disabled", disabled);
    m_request.GetXmlString("RealName", record.RealName);
    const std::string password = ReadNewPassword();
    const bool newPassword = !password.empty();
    // Without a new password the record keeps the one loaded above, or none yet for a new account.
    if (newPassword) record.Password = password;
    record.isenabled = disabled ? 0 : 1;
    if (local) {
        record.Mailbox = mailbox;
        if (isNew && !CanAddDomainUser(db, domainId)) EndWithText(1505, GetDomainName(domainId));
    } else {
        m_request.GetXmlString("Mailbox", record.Mailbox);
        m_request.GetXmlString("Email", email);
        // Checked in the form it is stored and logged on with: no account's
        // own address or alias, nobody else's external address.
        email = ExternalAdminAddress(email);
        if (!email.empty() && !ExternalAdminAddressIsFree(db, email, id)) EndWithText(1498);
    }

    if (isNew) {
        if (local) {
            if (CheckExternalAdminEmail(db, record.Mailbox, domainId, "")) EndWithText(1498);
            // The lookup gets its own copy of the mailbox name, apart from the one the record
            // stores.
            std::string lookup = mailbox;
            // A row the recipient verification made is taken over.
            if (const int64_t existing = GetUserIdByMailbox(db, lookup, domainId, false); existing != 0) {
                RequireAccessToUser(existing);
                UserRecord stored;
                if (!ReadUser(db, stored, existing)) EndWithText(1459);
                // From here the save works on the existing row, although isNew stays true. Its
                // stored password is kept unless the form gave a new one.
                id = existing;
                if (record.Password.empty()) record.Password = stored.Password;
            }
        }
        // Comes after the takeover above, so a random password is made only when neither the form
        // nor an existing row supplied one.
        if (record.Password.empty()) GenerateRandomPassword(record.Password);
        TimestampNow(record.datetime);
    }
    if (!isNew && id == m_request.User().userId && disabled) EndWithText(1529);
    // Worked out before anything is written, because it can end the request.
    const std::vector<int64_t> rights = RightsToWrite(id, isNew);
    // An external administrator belongs to no domain: a domain administrator
    // gives the log-on address only to one with rights in his domains.
    if (!local && !m_request.User().isGlobalAdmin && rights.empty()) RequireGlobalAdmin();

    record.isvalid = 1;
    record.id = id;
    if (!WriteUser(db, id, record, local ? domainId : 0)) EndWithText(1520);
    // Set again because a new account starts with id 0 and has its real one only after WriteUser.
    record.id = id;
    // A local administrator gets an empty address here, since he logs on with his mailbox and
    // domain.
    WriteExternalAdminEmailAddr(db, id, local ? std::string() : email);
    WriteUserAdminDomains(db, id, rights);
    record.domainid = local ? domainId : 0;
    if (local) record.DomainName = GetDomainName(domainId);
    WriteUserXml(m_request.Document(), record);
    MarkUserChanged(id);
    // Sessions opened with the old password should not outlive it.
    if (newPassword) EndOtherSessionsOf(id);
}

// Returns the domain ids to store as the account's rights, where 0 stands for global rights.
std::vector<int64_t> CAdministrator::RightsToWrite(int64_t adminId, bool isNew) {
    CSmtpDB& db = Db();
    const UserSession& caller = m_request.User();
    // A post without Type counts as limited to domains, so global rights are never given by
    // omission.
    int32_t type = 1;
    m_request.GetXmlInt("Type", type, true);
    std::vector<int64_t> list;
    if (type != 0) {
        // A list that was posted empty is refused, while an absent one falls back to the domain
        // the request names.
        if (m_request.GetXmlIdList("SelectedDomains", list, true)) {
            if (list.empty()) EndWithText(1520);
        } else {
            int64_t domainId = 0;
            m_request.GetInt64("domain", domainId);
            list = {domainId};
        }
    } else {
        RequireGlobalAdmin();
        list = {0};
    }
    // Only rights the caller holds himself are his to give: global ones (0)
    // only by a global administrator.
    list.erase(std::remove_if(list.begin(), list.end(), [this](int64_t id) { return !IsAdminOfDomain(id); }),
               list.end());
    // Suppose the account had rights in 3 and 7, the caller administers 7 and 8, and he posts only
    // 8. Then 3 is added back because he cannot see it, 7 is withdrawn, and the result is 8 and 3.
    if (!isNew && !caller.isGlobalAdmin) {
        // Rights in domains the caller cannot see stay as they were.
        std::vector<int64_t> before;
        GetAdminDomainIds(db, adminId, before);
        for (const int64_t id : before)
            if (!IsAdminOfDomain(id) && !Contains(list, id)) list.push_back(id);
    }
    return list;
}
