#include "webpages/DomainPage.h"

#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "foundation/text/ExceptObj.h"
#include "screening/verify/AuthServerCache.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"

#include <algorithm>
#include <new>

namespace {
constexpr const char* kDomainPageSource = "DomainPage.cpp";

// Texts of this page beyond the numbered ones.
constexpr int kTextInvalidName = 2700;
constexpr int kTextInvalidLimit = 2701;
constexpr int kTextAliasesGlobalOnly = 2745;

} // namespace

CXMLDataClass* CDomain::CreateInstance(CISAPIData& request) { return new (std::nothrow) CDomain(request); }

int CDomain::HandleRequest(PageDescriptor&) {
    if (m_request.View() == "setup_landing") {
        WriteLanding();
        return 0;
    }
    // Domains, their sources, servers and administrators are for administrators.
    RequireAdmin();
    Dispatch();
    return 0;
}

std::vector<int64_t> CDomain::LinksInOrder(const std::vector<int64_t>& ids) {
    // The data functions count positions from 0 and skip ids of 0 or below:
    // a leading 0 makes the first link's preference 10.
    std::vector<int64_t> links{0};
    links.insert(links.end(), ids.begin(), ids.end());
    return links;
}

// ---- The lists ------------------------------------------------------------------

void CDomain::WriteLanding() {
    CSmtpDB& db = Db();
    const UserSession& caller = m_request.User();
    std::vector<DomainRecord> rows;
    int64_t total = 0;
    ReadDomainsSorted(db, total, caller.isGlobalAdmin, caller.userId, rows, kLandingRows, 0, 2, true);
    CXmlDocument& doc = m_request.Document();
    for (const DomainRecord& row : rows) WriteDomainXml(doc, row);
}

void CDomain::RunListAction() {
    if (ActionIs("Delete")) {
        RequireToken();
        DeleteSelected();
    }
}

void CDomain::WriteList() {
    CSmtpDB& db = Db();
    const UserSession& caller = m_request.User();
    std::vector<DomainRecord> rows;
    CXmlDocument& doc = m_request.Document();
    if (m_request.IsPostXml()) {
        // The raw list other pages fill their domain choices from.
        GetDomainList(db, caller.userId, rows);
        for (const DomainRecord& row : rows) WriteDomainXml(doc, row);
        return;
    }
    const int column = m_sortColumn >= 1 && m_sortColumn <= kDomainSortColumns ? m_sortColumn : m_defaultSortColumn;
    const bool ascending = m_sortGiven ? m_sortAscending : m_defaultAscending;
    ReadWindow([&](int64_t count, int64_t skip, int64_t& total) {
        rows.clear();
        total = 0;
        ReadDomainsSorted(db, total, caller.isGlobalAdmin, caller.userId, rows, count, skip, column, ascending);
    });
    for (const DomainRecord& row : rows) WriteDomainXml(doc, row);
    AddPagingInfo();
}

void CDomain::DeleteSelected() {
    for (const int64_t id : ReadSelected()) {
        DomainRecord domain;
        domain.id = id;
        if (!DeleteDomain(domain)) throw CExceptObj(m_errorText, kDomainPageSource, __LINE__);
    }
}

// ---- One domain ----------------------------------------------------------------------

bool CDomain::RunShowAction() {
    // Only the edit page has a form; any other request writes nothing.
    return m_request.View() != "domain_edit";
}

void CDomain::WriteForm() {
    CSmtpDB& db = Db();
    std::vector<int64_t> ownServers, ownAdmins;
    int64_t id = 0;
    if (m_request.GetInt64("id", id, true)) {
        RequireDomainAccess(id);
        DomainRecord domain;
        if (ReadDomain(db, domain, id)) WriteDomainLinks(domain, ownServers, ownAdmins);
    } else {
        // The empty form offers every source, server and administrator of the system.
        RequireGlobalAdmin();
    }
    WriteCandidates(ownServers, ownAdmins);
}

void CDomain::WriteDomainLinks(const DomainRecord& domain, std::vector<int64_t>& ownServers,
                               std::vector<int64_t>& ownAdmins) {
    CSmtpDB& db = Db();
    CXmlDocument& doc = m_request.Document();
    WriteDomainXml(doc, domain);
    doc.EnterElement();
    std::vector<DomainAliasRecord> aliases;
    ReadDomainAliases(db, domain.id, aliases);
    for (const DomainAliasRecord& alias : aliases) WriteDomainAliasXml(doc, alias);
    if (domain.nouvs == 0) {
        std::vector<AuthServerRecord> sources;
        GetAuthServerCache().Lookup(db, domain.id, sources, false);
        for (const AuthServerRecord& source : sources) WriteAuthServerXml(doc, source);
    }
    std::vector<MailServerRecord> servers;
    GetMailServersByDomainID(db, domain.id, servers);
    for (const MailServerRecord& server : servers) {
        WriteMailServerXml(doc, server);
        ownServers.push_back(server.id);
    }
    std::vector<AdministratorRecord> admins;
    GetAdminList(db, domain.id, admins);
    for (const AdministratorRecord& admin : admins) {
        // Administrators the caller may not grant are neither shown nor changed.
        if (admin.isenabled == 0 || Contains(ownAdmins, admin.id) || !MayGrant(admin.id)) continue;
        WriteAdministratorXml(doc, admin);
        ownAdmins.push_back(admin.id);
    }
    doc.LeaveElement();
}

bool CDomain::MayGrant(int64_t userId) { return m_request.User().isGlobalAdmin || MayAccessAccount(userId); }

void CDomain::WriteCandidates(const std::vector<int64_t>& ownServers, const std::vector<int64_t>& ownAdmins) {
    CSmtpDB& db = Db();
    CXmlDocument& doc = m_request.Document();
    const UserSession& caller = m_request.User();
    // A domain's administrator is offered what he may link: the sources and
    // servers no domain outside his own uses.
    std::vector<AuthServerRecord> sources;
    if (caller.isGlobalAdmin)
        GetAuthServerList(db, sources);
    else
        ReadAuthServersWithinAdminDomains(db, caller.userId, sources);
    for (const AuthServerRecord& source : sources) WriteAuthServerXml(doc, source);
    std::vector<AuthServerRecord> defaults;
    GetAuthServerCache().Lookup(db, 0, defaults, false);
    if (!defaults.empty()) doc.AddElement("DefaultUVSDefined", "1");

    std::vector<MailServerRecord> servers;
    if (caller.isGlobalAdmin)
        GetMailServerList(db, servers);
    else
        ReadMailServersWithinAdminDomains(db, caller.userId, servers);
    for (const MailServerRecord& server : servers)
        if (!Contains(ownServers, server.id)) WriteMailServerXml(doc, server);
    std::vector<MailServerRecord> defaultServers;
    GetMailServersByDomainID(db, 0, defaultServers);
    if (!defaultServers.empty()) doc.AddElement("DefaultDMSDefined", "1");

    WriteAdminCandidates(ownAdmins);
}

void CDomain::WriteAdminCandidates(const std::vector<int64_t>& ownAdmins) {
    CSmtpDB& db = Db();
    CXmlDocument& doc = m_request.Document();
    const UserSession& caller = m_request.User();
    std::vector<AdministratorRecord> admins;
    // A global administrator chooses among every administrator of the
    // system; a domain's administrator among the accounts he ranks above.
    if (caller.isGlobalAdmin)
        GetAdminList(db, -1, admins);
    else
        ReadAccountsWithinAdminDomains(db, caller.userId, admins);
    std::vector<int64_t> written = ownAdmins;
    for (const AdministratorRecord& admin : admins) {
        if (admin.isenabled == 0 || Contains(written, admin.id)) continue;
        WriteAdministratorXml(doc, admin);
        doc.SetAttributeInt("global", caller.isGlobalAdmin && IsGlobalAdmin(db, admin.id) ? 1 : 0);
        written.push_back(admin.id);
    }
}

void CDomain::CheckNameFree(const std::string& name) {
    DomainRecord found;
    if (FindDomain(Db(), found, name)) EndWithText(1523);
}

void CDomain::CheckAliasesFree(int64_t domainId) {
    std::vector<std::string> aliases;
    m_request.GetXmlList("DomainAliases", aliases, true);
    for (const std::string& alias : aliases) {
        const int64_t owner = FindDomainId(Db(), Lower(alias));
        if (owner != 0 && owner != domainId) EndWithText(1757, alias);
    }
}

void CDomain::CheckAliasesUnchanged(int64_t domainId) {
    std::vector<std::string> posted;
    m_request.GetXmlList("DomainAliases", posted, true);
    std::vector<std::string> given, stored;
    for (const std::string& alias : posted) {
        const std::string name = StoredDomainAliasName(alias);
        if (!name.empty()) given.push_back(name);
    }
    std::vector<DomainAliasRecord> rows;
    ReadDomainAliases(Db(), domainId, rows);
    for (const DomainAliasRecord& row : rows) stored.push_back(StoredDomainAliasName(row.Name));
    // Compared as sets of names as they are stored: the rows have no order.
    for (auto* names : {&given, &stored}) {
        std::sort(names->begin(), names->end());
        names->erase(std::unique(names->begin(), names->end()), names->end());
    }
    if (given != stored) EndWithText(kTextAliasesGlobalOnly);
}

void CDomain::CheckLinksAllowed(int64_t domainId) {
    std::vector<int64_t> sources, servers;
    m_request.GetXmlIdList("SelectedSources", sources, true);
    m_request.GetXmlIdList("SelectedServers", servers, true);
    // Ids of 0 or below are skipped by the write, so they link nothing.
    for (const int64_t id : sources)
        if (id > 0 && !MayLinkAuthServer(id, domainId)) ThrowText(kTextOtherDomain, __LINE__);
    for (const int64_t id : servers)
        if (id > 0 && !MayLinkMailServer(id, domainId)) ThrowText(kTextOtherDomain, __LINE__);
}

void CDomain::Save() {
    CSmtpDB& db = Db();
    const bool global = m_request.User().isGlobalAdmin;
    int64_t id = 0;
    m_request.GetInt64("id", id, true);
    DomainRecord domain;
    const bool exists = id > 0 && ReadDomain(db, domain, id);
    if (!exists) domain = DomainRecord();

    std::string name;
    m_request.GetXmlString("DomainName", name);
    const std::string lowerName = Lower(name);
    if (exists && lowerName == Lower(domain.Name)) {
        RequireDomainAccess(domain.id);
    } else {
        // A rename or a new domain.
        RequireGlobalAdmin();
        if (!CStr(lowerName).IsValidDomain()) EndWithText(kTextInvalidName, name);
        CheckNameFree(lowerName);
    }

    std::string authPwd;
    int64_t maxUsers = -1;
    bool limitUsers = false;
    int16_t noUvs = 0;
    m_request.GetXmlString("AuthPwd", authPwd);
    m_request.GetXmlInt64("MaxUsers", maxUsers, true);
    m_request.GetXmlBool("LimitUsers", limitUsers, true);
    m_request.GetXmlShort("NoUVS", noUvs);
    if (limitUsers && maxUsers < 0) EndWithText(kTextInvalidLimit);
    const std::vector<int64_t> admins = AdminsToWrite(exists ? domain.id : 0);
    // Refused before anything is written, so that a refusal leaves the domain
    // as it was. A domain's administrator (of an existing domain, checked
    // above) changes no alias, so he learns nothing of other domains' names.
    if (!global) CheckAliasesUnchanged(domain.id);
    CheckAliasesFree(exists ? domain.id : 0);
    CheckLinksAllowed(exists ? domain.id : 0);
    domain.Name = name;
    // The placeholder the form shows, or nothing, keeps the stored secret.
    if (!authPwd.empty() && !IsHiddenSecret(authPwd)) domain.AuthPwd = authPwd;
    if (global) domain.maxusers = limitUsers ? maxUsers : -1;
    domain.nouvs = noUvs;
    if (!WriteDomain(db, domain, exists ? domain.id : 0)) EndWithText(1522);
    SaveLinks(domain.id, admins);
}

std::vector<int64_t> CDomain::AdminsToWrite(int64_t domainId) {
    std::vector<int64_t> posted;
    m_request.GetXmlIdList("SelectedAdmins", posted, true);
    const UserSession& caller = m_request.User();
    std::vector<AdministratorRecord> current;
    if (domainId > 0) GetAdminList(Db(), domainId, current);
    std::vector<int64_t> admins;
    for (const int64_t id : posted) {
        if (Contains(admins, id)) continue;
        const bool present = std::any_of(current.begin(), current.end(),
                                         [id](const AdministratorRecord& admin) { return admin.id == id; });
        if (!present && !MayGrant(id)) ThrowText(kTextOtherDomain, __LINE__);
        admins.push_back(id);
    }
    for (const AdministratorRecord& admin : current) {
        if (Contains(admins, admin.id)) continue;
        // What the form does not show stays: disabled accounts, and those the caller may not grant.
        if (admin.isenabled == 0 || !MayGrant(admin.id)) {
            admins.push_back(admin.id);
            continue;
        }
        // Nobody takes away his own rights, as on the user form.
        if (admin.id == caller.userId && !caller.isGlobalAdmin) EndWithText(1529);
    }
    return admins;
}

void CDomain::SaveLinks(int64_t domainId, const std::vector<int64_t>& admins) {
    CSmtpDB& db = Db();
    // A domain's administrator posted the stored aliases (checked): they stay as they are.
    if (m_request.User().isGlobalAdmin) {
        std::vector<std::string> aliases;
        m_request.GetXmlList("DomainAliases", aliases, true);
        if (!WriteDomainAliases(db, domainId, aliases)) EndWithText(1521);
    }

    std::vector<int64_t> sources, servers, before;
    m_request.GetXmlIdList("SelectedSources", sources, true);
    m_request.GetXmlIdList("SelectedServers", servers, true);
    const bool sourcesWritten = WriteDomainAuthServers(db, domainId, LinksInOrder(sources));
    GetAuthServerCache().Clear();
    if (!sourcesWritten) EndWithText(1521);
    if (!WriteDomainMailServers(db, domainId, LinksInOrder(servers))) EndWithText(1521);

    std::vector<AdministratorRecord> current;
    GetAdminList(db, domainId, current);
    for (const AdministratorRecord& admin : current) before.push_back(admin.id);
    if (!WriteDomainAdminIDs(db, domainId, admins)) EndWithText(1521);
    // Whoever gained or lost this domain re-reads his rights at his next request.
    for (const int64_t id : before)
        if (!Contains(admins, id)) MarkUserChanged(id);
    for (const int64_t id : admins)
        if (!Contains(before, id)) MarkUserChanged(id);
}
