/*
 * Gives the pages their access checks, language texts, choice of domain and common XML lists, all
 * working on the one request they were built with. The Require methods throw when a check fails,
 * while the checks beneath them answer with a bool and combine the session's administrator flags
 * with domain lists from the database. CPagedList adds paging, sorting and filtering: its
 * constructor reads the caller's choices, SetTotal then fits the page to the number of rows, and
 * AddPagingInfo writes the outcome into the document, so it has to come last.
 */
#include "services/XMLDataClass.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/MessageCodes.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/fb/FbException.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/TextFunctions.h"
#include "services/HttpStatus.h"
#include "services/Services.h"
#include "services/SessionMap.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>

namespace {
constexpr const char* kXMLDataClassSource = "XMLDataClass.cpp";

bool EndsWithDotName(const std::string& host, const std::string& name) {
    if (name.empty() || host.size() <= name.size()) return false;
    // The name is shorter than the host here, so at is at least 1 and at - 1 stays in range. For
    // mail.example.org and example.org, at is 5 and host[4] is the dot; badexample.org has no dot
    // there and fails.
    const size_t at = host.size() - name.size();
    return host[at - 1] == '.' && StringEndsWith(host, name);
}
} // namespace

bool HasValidToken(CISAPIData& request) {
    const std::string& expected = request.Browser().token;
    // Without this, a session that has no token would match a request that sends none.
    if (expected.empty()) return false;
    std::string given;
    // The places are tried in order, and an empty value counts as absent. The first value that is
    // not empty is the one compared; a wrong one is not made good by a later place.
    if (!request.GetFormString("QMToken", given, true) || given.empty()) {
        if (!request.GetString("QMToken", given, true) || given.empty()) {
            if (request.Request()) given = request.Request()->token;
        }
    }
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so the answer's timing does not
    // tell how much of a guess was right. The sizes must be equal first, because it reads the same
    // number of bytes from both.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

void CXMLDataClass::ThrowAccessDenied(int line) const { ThrowText(kTextNeedsGlobalAdmin, line); }

void CXMLDataClass::ThrowText(int textId, int line) const {
    CStr message(GetLanguageText(textId));
    throw CExceptObj(&message, "", kXMLDataClassSource, line, true, 0, 0);
}

void CXMLDataClass::RequireGlobalAdmin() {
    if (!m_request.User().isGlobalAdmin) ThrowAccessDenied(43);
}

void CXMLDataClass::RequireAdmin() {
    if (!m_request.User().isAdmin) ThrowText(kTextNeedsAdmin, 102);
}

void CXMLDataClass::RequireDomainAccess(int64_t domainId) {
    if (!IsAdminOfDomain(domainId)) ThrowText(DomainRefusalText(domainId), 89);
}

void CXMLDataClass::RequireUserAccess(int64_t userId, int64_t domainId) {
    if (m_request.User().isGlobalAdmin) return;
    // This passes an administrator of domain 5 for whatever userId comes along with domainId 5. If
    // that account belongs to domain 7 only, it is the membership test below that refuses.
    if (!CanAccessUser(userId, domainId)) ThrowText(AccountRefusalText(userId), 137);
    // The domain id comes with the request: it only counts when the user
    // really belongs to it.
    std::vector<int64_t> domains;
    if (!DomainsOfUser(userId, domains) || std::find(domains.begin(), domains.end(), domainId) == domains.end())
        ThrowText(AccountRefusalText(userId), 137);
}

void CXMLDataClass::RequireAccessToUser(int64_t userId) {
    // Id 0 passes without a check, so a 0 with a meaning of its own needs its own rule, as
    // RequireScopeAccess gives it.
    if (userId == 0 || MayAccessAccount(userId)) return;
    ThrowText(AccountRefusalText(userId), __LINE__);
}

// The narrowest id given decides. With a userId set, domainId is not looked at; with both 0, being
// an administrator is enough.
void CXMLDataClass::RequireScopeAccess(int64_t userId, int64_t domainId) {
    if (userId != 0)
        RequireAccessToUser(userId);
    else if (domainId != 0)
        RequireDomainAccess(domainId);
    else
        RequireAdmin();
}

int CXMLDataClass::DomainRefusalText(int64_t domainId) const {
    // IsAdminOfDomain accepts such an id from a global administrator only, so the text names that
    // requirement.
    if (domainId <= 0) return kTextNeedsGlobalAdmin;
    return m_request.User().isAdmin ? kTextOtherDomain : kTextNeedsAdmin;
}

// Only chooses the wording of a refusal that has already been decided; it grants nothing.
int CXMLDataClass::AccountRefusalText(int64_t userId) {
    const UserSession& caller = m_request.User();
    if (!caller.isAdmin) return kTextOtherAccount;
    // Within the caller's domains, a global administrator's account is
    // refused with its own reason.
    CSmtpDB* db = m_request.Database();
    std::vector<int64_t> domains;
    if (db && DomainsOfUser(userId, domains) &&
        std::any_of(domains.begin(), domains.end(), [this](int64_t id) { return IsAdminOfDomain(id); }) &&
        IsGlobalAdmin(*db, userId))
        return 1142;
    return kTextOtherDomain;
}

void CXMLDataClass::RequireToken() {
    if (!HasValidToken(m_request)) throw HttpStatus(403);
}

// Appends to ids without clearing it, so callers pass an empty vector. False means the list could
// not be obtained, which callers must keep apart from true with no domains.
bool CXMLDataClass::DomainsOfUser(int64_t userId, std::vector<int64_t>& ids) {
    CSmtpDB* db = m_request.Database();
    if (!db) return false;
    try {
        std::vector<DomainRecord> list;
        if (!ReadUserDomains(*db, userId, list)) return false;
        for (const auto& d : list) ids.push_back(d.id);
        return true;
    } catch (const fb::Exception&) {
        return false;
    }
}

// The isAdmin flag does not say which domains the caller administers, so that list is fetched on
// each call. Without a database, or when the read fails, the answer is no for everyone but a
// global administrator.
bool CXMLDataClass::IsAdminOfDomain(int64_t domainId) {
    const UserSession& caller = m_request.User();
    if (caller.isGlobalAdmin) return true;
    if (!caller.isAdmin || domainId <= 0) return false;
    CSmtpDB* db = m_request.Database();
    if (!db) return false;
    try {
        std::vector<int64_t> ids;
        if (!GetAdminDomainIds(*db, caller.userId, ids)) return false;
        return std::find(ids.begin(), ids.end(), domainId) != ids.end();
    } catch (const fb::Exception&) {
        return false;
    }
}

bool CXMLDataClass::CanAccessUser(int64_t userId, int64_t domainId) {
    const UserSession& caller = m_request.User();
    if (caller.isGlobalAdmin) return true;
    // The test for 0 keeps a session without a user from matching a requested id of 0.
    if (caller.userId != 0 && userId == caller.userId) return true;
    return IsAdminOfDomain(domainId);
}

// Reaching another's account takes more than sharing one domain with it: the caller must
// administer each domain the account belongs to and each one it administers itself. An account in
// domain 5 that also administers domain 7 is thus closed to an administrator of domain 5 alone,
// who could otherwise gain a hold on domain 7 through it.
bool CXMLDataClass::MayAccessAccount(int64_t userId) {
    const UserSession& caller = m_request.User();
    if (caller.isGlobalAdmin || (caller.userId != 0 && userId == caller.userId)) return true;
    CSmtpDB* db = m_request.Database();
    if (!caller.isAdmin || userId == 0 || !db) return false;
    std::vector<int64_t> domains, administered;
    if (IsGlobalAdmin(*db, userId) || !DomainsOfUser(userId, domains) || !GetAdminDomainIds(*db, userId, administered))
        return false;
    domains.insert(domains.end(), administered.begin(), administered.end());
    // all_of is true for an empty list, so an account without domains has to be refused
    // explicitly.
    return !domains.empty() &&
           std::all_of(domains.begin(), domains.end(), [this](int64_t id) { return IsAdminOfDomain(id); });
}

bool CXMLDataClass::HoldsUserRight(UserRight right, int64_t accountId) {
    CSmtpDB* db = m_request.Database();
    if (!db || accountId == 0) return false;
    const UserSession& caller = m_request.User();
    try {
        // On his own account an administrator is one only where he
        // administers its domain; on another's, where he may reach it.
        const bool administers = accountId == caller.userId ? IsAdminOfDomain(GetUserDomainId(*db, accountId))
                                                            : caller.isAdmin && MayAccessAccount(accountId);
        if (administers) return true;
    } catch (const fb::Exception&) {
        // A failed lookup refuses at once instead of going on to the settings, where a right
        // without a row is granted.
        return false;
    }
    return UserRightGranted(*db, right, accountId);
}

// Precondition: the request was given its Services, as the pointer is dereferenced here.
CSessionMap& CXMLDataClass::Sessions() const { return CSessionMap::Instance(*m_request.ProgramServices()); }

void CXMLDataClass::EndOtherSessionsOf(int64_t userId) {
    if (const Services* services = m_request.ProgramServices(); services && services->sessions)
        services->sessions->EndUserSessions(userId, m_request.Browser().id);
}

std::string CXMLDataClass::GetLanguage() const { return m_request.Browser().language; }

std::string RequestLanguageText(CISAPIData& request, int id) {
    std::string language = request.Browser().language;
    // GetLanguage returns the session's language as it is, possibly empty; only the lookup of
    // texts falls back to English.
    if (language.empty()) language = "en";
    return CLanguageStrings::Instance().GetString(language, id);
}

std::string CXMLDataClass::GetLanguageText(int id) const { return RequestLanguageText(m_request, id); }

// An exact match scores 8 and a parent domain 2, so for host mail.example.org the domain
// mail.example.org wins over example.org in either order. Among equal scores the first listed
// stays, and defaultId is returned only when nothing matches.
int64_t CXMLDataClass::ChooseDomain(const std::string& host,
                                    const std::vector<std::pair<int64_t, std::string>>& domains, int64_t defaultId) {
    int64_t best = defaultId;
    int bestScore = 0;
    for (const auto& [id, name] : domains) {
        int score = 0;
        if (strcasecmp(host.c_str(), name.c_str()) == 0)
            score = 8;
        else if (EndsWithDotName(host, name))
            score = 2;
        if (score > bestScore) {
            bestScore = score;
            best = id;
        }
    }
    return best;
}

int64_t CXMLDataClass::FindBestDomainId() {
    const int64_t defaultId = std::atoll(GlobalSettings("Domain").GetString("DefaultDomainID").c_str());
    std::vector<std::pair<int64_t, std::string>> domains;
    if (CSmtpDB* db = m_request.Database()) {
        // An error here leaves the list empty, and ChooseDomain then returns the default domain.
        try {
            std::vector<DomainRecord> list;
            ReadDomainsWithUserCount(*db, list);
            for (const auto& d : list) domains.emplace_back(d.id, d.Name);
        } catch (const fb::Exception&) {
        }
    }
    const std::string host = m_request.Request() ? m_request.Request()->host : "";
    return ChooseDomain(host, domains, defaultId);
}

std::string CXMLDataClass::GetDomainName(int64_t domainId) {
    std::string name;
    if (CSmtpDB* db = m_request.Database()) {
        try {
            ::GetDomainName(*db, domainId, name);
        } catch (const fb::Exception&) {
            name.clear();
        }
    }
    return name;
}

std::string CXMLDataClass::GetBestDomainName() { return GetDomainName(FindBestDomainId()); }

void CXMLDataClass::WriteDeviants(const char* section) {
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("Deviants");
    doc.EnterElement();
    if (CSmtpDB* db = m_request.Database()) {
        std::vector<DomainRecord> list;
        try {
            ReadDomainsWithSection(*db, section, list);
        } catch (const fb::Exception&) {
            // Drops what a broken read may have left in the list, so that Deviants goes out empty
            // rather than incomplete.
            list.clear();
        }
        for (const auto& d : list) WriteDomainXml(doc, d);
    }
    doc.LeaveElement();
}

void CXMLDataClass::WriteMsgReasons() {
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("MsgReasons");
    doc.EnterElement();
    for (int reason = 0; reason <= StoredNumber(MessageReason::VirusScanFailed); ++reason) {
        // The ids therefore have a gap, and a reader must go by the id attribute, not by an
        // element's position.
        if (reason == 22) continue;
        doc.AddElement("Reason", GetLanguageText(100 + reason));
        doc.SetAttributeInt("id", reason);
    }
    doc.LeaveElement();
}

void CXMLDataClass::WriteMsgStates() {
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("MsgStates");
    doc.EnterElement();
    for (int state = 1; state <= kMsgHeld; ++state) {
        // State 1 has text 50, state 2 text 51; GetActionText relies on the same numbering.
        doc.AddElement("State", GetLanguageText(49 + state));
        doc.SetAttributeInt("id", state);
    }
    doc.LeaveElement();
}

// A quarantine value other than 0 overrides the state. With 0, states 1 to 11 give texts 50 to 60
// and others text 49. Texts 55 and 56 are shared: quarantine 5 reads like state 7, and an unlisted
// value such as 1 like state 6.
std::string CXMLDataClass::GetActionText(int quarantine, int state) const {
    switch (quarantine) {
        case 0:
            return GetLanguageText(state >= 1 && state <= 11 ? 49 + state : 49);
        case 2:
            return GetLanguageText(66);
        case 3:
        case 4:
            return GetLanguageText(67);
        case 5:
        case 6:
            return GetLanguageText(56);
        default:
            return GetLanguageText(55);
    }
}

CPagedList::CPagedList(CISAPIData& request, int defaultSortColumn, bool defaultAscending)
    : CXMLDataClass(request), m_defaultSortColumn(defaultSortColumn), m_defaultAscending(defaultAscending) {
    if (CSmtpDB* db = request.Database(); db && request.User().userId) {
        try {
            CUserSettingsMap settings(db, request.User().userId);
            if (settings.Load("UserOptions", false)) m_itemsPerPage = settings.GetInt("ItemsPerPage", 50);
        } catch (const fb::Exception&) {
            m_itemsPerPage = 50;
        }
    }
    // SetTotal divides by this number, so it must never be 0.
    if (m_itemsPerPage <= 0) m_itemsPerPage = 1;
    request.GetInt64("Page", m_currentPage, true);
    // A direction in the request takes precedence; the cookie is read only when there is none.
    if (request.GetBool("SortAsc", m_sortAscending, true)) {
        m_sortGiven = true;
    } else {
        ReadSortCookie();
    }
    int32_t column = 0;
    // Read after the cookie, so a column in the request replaces the remembered one even when the
    // direction came from the cookie.
    if (request.GetInt("SortCol", column, true)) m_sortColumn = column;
    // FilterMatch and FilterCol count only together with a filter text that is not empty.
    if (request.GetString("Filter", m_filterText, true) && !m_filterText.empty()) {
        m_filterActive = true;
        request.Document().AddElement("Filter", m_filterText);
        std::string match;
        if (request.GetString("FilterMatch", match, true)) m_filterMatch = CURLDecoder::ReadNumber(match) != 0;
        int32_t filterColumn = 1;
        if (request.GetInt("FilterCol", filterColumn, true)) m_filterColumn = filterColumn;
    }
    // Only the lower bound can be applied here; the upper one waits for SetTotal, which learns the
    // number of rows.
    if (m_currentPage < 1) m_currentPage = 1;
}

void CPagedList::ReadSortCookie() {
    std::string value;
    // The cookie bears the view's name, so each view has its own remembered order.
    if (!m_request.GetCookie(m_request.View().c_str(), value) || value.empty()) return;
    const size_t comma = value.find(',');
    const std::string column = comma == std::string::npos ? value : value.substr(0, comma);
    // "3,0" means column 3, descending. Without a comma the one number serves for both, so "3"
    // means column 3, ascending.
    const std::string direction = comma == std::string::npos ? value : value.substr(comma + 1);
    m_sortColumn = int(CURLDecoder::ReadNumber(column));
    m_sortAscending = CURLDecoder::ReadNumber(direction) != 0;
    m_sortGiven = true;
}

int64_t CPagedList::SetTotal(int64_t count) {
    m_itemCount = count;
    // Rounds up: 101 rows at 50 a page give (101 + 49) / 50 = 3 pages. No rows still make one
    // page, and a request for page 9 of 3 ends on page 3.
    m_pageCount = count <= 0 ? 1 : (count + m_itemsPerPage - 1) / m_itemsPerPage;
    if (m_pageCount < 1) m_pageCount = 1;
    if (m_currentPage > m_pageCount) m_currentPage = m_pageCount;
    return m_pageCount;
}

void CPagedList::AddPagingInfo() {
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("Page");
    doc.EnterElement();
    doc.AddElementInt64("Current", m_currentPage);
    doc.AddElementInt64("Count", m_pageCount);
    // Column 0 stands for no choice and yields the page's default.
    doc.AddElementInt("SortCol", m_sortColumn ? m_sortColumn : m_defaultSortColumn);
    doc.AddElement("SortAsc", (m_sortGiven ? m_sortAscending : m_defaultAscending) ? "1" : "0");
    doc.LeaveElement();
    doc.AddElement("Items");
    doc.EnterElement();
    // Total is m_total, which SetTotal leaves alone; the count given to SetTotal goes out as
    // Current.
    doc.AddElementInt64("Total", m_total);
    doc.AddElementInt64("Current", m_itemCount);
    int64_t displayed;
    // The last page holds the remainder: with 101 rows at 50 a page, page 3 shows 101 - 2 * 50 =
    // 1, and earlier pages show 50.
    if (m_currentPage >= m_pageCount)
        displayed = m_itemCount - (m_pageCount - 1) * m_itemsPerPage;
    else
        displayed = std::min(m_itemsPerPage, m_itemCount);
    if (displayed < 0) displayed = 0;
    doc.AddElementInt64("Displayed", displayed);
    doc.LeaveElement();
}
