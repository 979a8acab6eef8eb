/*
 * Serves the requests that show, delete from and edit one block or white list. Each request first
 * settles the list's type and owner and checks the caller's access; the list and form methods then
 * work only with that stored pair. An entry to be saved is checked against the opposite lists,
 * which can let it pass, refuse it or ask for an override. After a successful change the affected
 * lists are marked, so a new way of changing entries has to mark them too.
 */
#include "webpages/BlackWhitePage.h"

#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/screendata/Lists.h"
#include "foundation/xml/XmlDocument.h"
#include "webpages/RulePageSupport.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace {
constexpr int kTextNotFound = 1466;
constexpr int kTextOnBlockList = 1492;
constexpr int kTextNotStored = 1501;
constexpr int kTextConfirmWhite = 1740;
constexpr int kTextConfirmBlock = 1741;
constexpr int kTextOwnAddress = 1745;

// The list type of a domain's or the global list of that kind and colour.
ListType KindListType(const std::string& kind, bool white, bool domain) {
    // The two names are compared exactly, with case; any other text, an empty one included,
    // selects the address list.
    const ListValueKind value = kind == "Hosts" ? ListValueKind::Host
                                : kind == "IPs" ? ListValueKind::Ip
                                                : ListValueKind::Address;
    return ListTypeFor(domain ? ListOwnerKind::Domain : ListOwnerKind::Global, value, !white);
}
} // namespace

CXMLDataClass* CBlackWhite::CreateInstance(CISAPIData& request) { return new (std::nothrow) CBlackWhite(request); }

// The list must be selected before dispatching, since the list, delete, form and save steps all
// use the type and owner it sets.
int CBlackWhite::HandleRequest(PageDescriptor&) {
    SelectList();
    Dispatch();
    return 0;
}

void CBlackWhite::SelectList() {
    const UserSession& caller = m_request.User();
    int64_t domain = 0;
    // A domain administrator who names no domain gets the first of his own, so that the request
    // does not fall through to the global list. A domain in the request replaces this default, and
    // one in posted XML replaces both.
    if (caller.isAdmin && !caller.isGlobalAdmin) {
        std::vector<int64_t> ids;
        if (GetAdminDomainIds(Db(), caller.userId, ids) && !ids.empty()) domain = ids.front();
    }
    m_request.GetInt64("domain", domain, true);
    if (m_request.IsPostXml()) m_request.GetXmlInt64("domain", domain, true);
    int64_t user = 0;
    m_request.GetInt64("user", user, true);
    m_request.GetBool("whitelist", m_white, true);
    std::string kind;
    m_request.GetString("type", kind, true);

    // A user wins over a domain, which matters because the default above may have filled the
    // domain. The type parameter plays no part for users. In every branch the owner is stored only
    // after the access check.
    if (user != 0) {
        m_listType = m_white ? ListType::UserWhite : ListType::UserBlack;
        RequireAccessToUser(user);
        m_ownerId = user;
    } else if (domain != 0) {
        m_listType = KindListType(kind, m_white, true);
        RequireDomainAccess(domain);
        m_ownerId = domain;
    } else {
        m_listType = KindListType(kind, m_white, false);
        RequireGlobalAdmin();
        m_ownerId = 0;
    }
}

// ---- The list ---------------------------------------------------------------------

void CBlackWhite::RunListAction() {
    if (ActionIs("Delete")) {
        // A GET that deletes: only with the session's token.
        RequireToken();
        DeleteSelected();
    }
}

void CBlackWhite::WriteList() {
    CSmtpDB& db = Db();
    std::vector<ListEntryRecord> rows;
    ReadWindow([&](int64_t count, int64_t skip, int64_t& total) {
        // Rows and total start afresh on each call, so a repeated read with another window cannot
        // mix two pages.
        rows.clear();
        total = 0;
        ReadListPage(db, m_listType, count, skip, total, m_ownerId, rows);
    });
    CXmlDocument& doc = m_request.Document();
    for (ListEntryRecord& row : rows) {
        row.ownerid = m_ownerId;
        WriteListEntryXml(doc, row);
    }
    AddPagingInfo();
}

void CBlackWhite::DeleteSelected() {
    CSmtpDB& db = Db();
    // Only rows of the selected list go, whatever ids were sent.
    for (const int64_t id : ReadSelected()) DeleteListEntry(db, id, m_ownerId, m_listType);
    // One mark after the loop covers the whole batch.
    rulepages::MarkList(m_request, m_listType, m_ownerId);
}

// ---- One entry --------------------------------------------------------------------

bool CBlackWhite::BelongsToList(const ListEntryRecord& entry) {
    // The lookup searches the selected owner's list for the entry's value and compares ids. If row
    // 7 belongs to domain 3 while domain 5 is selected, the search finds nothing or another row,
    // say 12, and row 7 is rejected.
    if (entry.id == 0 || entry.listtype != m_listType) return false;
    // The stored row of that value in the selected list must be this one.
    ListEntryRecord found = entry;
    found.ownerid = m_ownerId;
    return FindListEntry(Db(), found) && found.id == entry.id;
}

void CBlackWhite::WriteForm() {
    int64_t id = 0;
    // The id is looked for in the query, then in the form fields, then in posted XML. If it is
    // still 0 the form is for a new entry and nothing is written.
    if (!m_request.GetInt64("id", id, true) && !m_request.GetFormId(id) && m_request.IsPostXml())
        m_request.GetXmlInt64("id", id, true);
    if (id == 0) return;
    ListEntryRecord entry;
    if (!ReadListEntry(Db(), entry, id)) EndWithText(kTextNotFound);
    // An id of another list is "not found" here, whoever owns it.
    if (!BelongsToList(entry)) EndWithText(kTextNotFound);
    entry.ownerid = m_ownerId;
    WriteListEntryXml(m_request.Document(), entry);
}

// Nothing has been stored when this is written; the same entry must be sent again with the
// override parameter set to go through.
void CBlackWhite::AskOverride(int textId) {
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("Override");
    doc.AddElement("Message", GetLanguageText(textId));
}

// Despite their names, a true result from the boolean IsListed helpers is taken as "no conflict".
// The first call, with false, only looks; the second, with true, removes the value from the
// opposite lists. A break leads to the question at the end.
bool CBlackWhite::ResolveConflicts(const ListEntryRecord& entry, bool override) {
    CSmtpDB& db = Db();
    switch (entry.listtype) {
        case ListType::WhiteAddress:
            if (IsListedAnyOwner(db, entry, false)) return true;
            if (!override) break;
            IsListedAnyOwner(db, entry, true);
            rulepages::MarkList(m_request, ListType::BlackAddress, 0);
            return true;
        case ListType::BlackAddress:
            if (IsListedInTypes(db, entry, false)) return true;
            if (!override) break;
            IsListedInTypes(db, entry, true);
            MarkWhiteAddressLists();
            return true;
        // A domain's white entry cannot override a block: a conflict is refused without asking.
        case ListType::DomainWhiteAddress:
            if (!IsListedGlobalOrOwner(db, entry)) EndWithText(kTextOnBlockList);
            return true;
        case ListType::DomainBlackAddress:
            if (IsListedForDomainUsers(db, entry, false)) return true;
            if (!override) break;
            IsListedForDomainUsers(db, entry, true);
            // The users' lists are read afresh at every use anyway.
            rulepages::MarkList(m_request, ListType::DomainWhiteAddress, entry.ownerid);
            return true;
        // A user's white entry is also checked against his domain's list, so the domain id is
        // looked up from the user. Here too a conflict is final.
        case ListType::UserWhite: {
            const int answer = IsListedGlobalOrOwners(db, entry, GetUserDomainId(db, entry.ownerid));
            if (answer == kOwnAddress) EndWithText(kTextOwnAddress);
            if (answer == kListed) EndWithText(kTextOnBlockList);
            return true;
        }
        case ListType::UserBlack: {
            const int answer = IsListedForOwner(db, entry, false);
            if (answer == kOwnAddress) EndWithText(kTextOwnAddress);
            if (answer == kNotListed) return true;
            if (!override) break;
            IsListedForOwner(db, entry, true);
            return true;
        }
        // Host and IP lists come here and are stored without a search of the opposite lists.
        default:
            return true;
    }
    AskOverride(entry.listtype == ListType::WhiteAddress ? kTextConfirmWhite : kTextConfirmBlock);
    return false;
}

void CBlackWhite::MarkWhiteAddressLists() {
    // The override removed the value from the global and every domain's
    // white list; the users' lists are not cached.
    rulepages::MarkList(m_request, ListType::WhiteAddress, 0);
    std::vector<DomainRecord> domains;
    int64_t total = 0;
    // INT64_MAX as the row limit fetches the domains in one read, because each one's white list
    // needs its own mark.
    ReadDomainsSorted(Db(), total, true, 0, domains, INT64_MAX, 0, 1, true);
    for (const DomainRecord& domain : domains) rulepages::MarkList(m_request, ListType::DomainWhiteAddress, domain.id);
}

void CBlackWhite::Save() {
    ListEntryRecord entry;
    m_request.GetInt64("id", entry.id, true);
    std::string value;
    m_request.GetXmlString("Val", value);
    m_request.GetXmlString("Comments", entry.Comments);
    entry.listtype = m_listType;
    entry.ownerid = m_ownerId;
    // Override is off unless the request sets it, so a conflict that may be overridden is first
    // answered with the question.
    bool override = false;
    m_request.GetBool("override", override, true);
    if (IsIpList(m_listType))
        entry.IP = value;
    else
        entry.Value = Lower(value);

    CSmtpDB& db = Db();
    // A forged id must not let an override clear the opposite lists first.
    if (entry.id != 0) {
        ListEntryRecord stored;
        if (!ReadListEntry(db, stored, entry.id) || !BelongsToList(stored))
            EndWithText(kTextNotStored, GetLanguageText(kTextNotFound));
    }
    // On this return the document carries the confirmation question and the entry is not written.
    if (!ResolveConflicts(entry, override)) return;
    // An id names only a row of the selected list; another one is refused.
    if (!WriteListEntry(db, entry, m_ownerId)) EndWithText(kTextNotStored, db.LastError());
    rulepages::MarkList(m_request, m_listType, m_ownerId);
    WriteListEntryXml(m_request.Document(), entry);
}
