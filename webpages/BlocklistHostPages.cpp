/*
 * Handles two kinds of request for each blocklist check: the settings of a domain and the host
 * list shared by all domains. The base class sorts the requests, deals with resets and access
 * rights, and calls virtual methods for reading and writing hosts. The derived classes supply
 * these for their own table and regenerate their system rules from the settings maps. The URI
 * variant also keeps a host cache in step: each of its writes is followed by an invalidation.
 */
#include "webpages/BlocklistHostPages.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Vbr.h"
#include "database/screendata/Blocklists.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/dns/UriBlocklists.h"
#include "screening/rules/SystemRules.h"
#include "services/Services.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace {
constexpr int kTextHostNotSaved = 1527;

// One host as its form shows it; no id: an empty one.
template <class Record>
void WriteHostForm(CXmlDocument& doc, CSmtpDB& db, int64_t id, bool (*read)(CSmtpDB&, Record&, int64_t),
                   void (*write)(CXmlDocument&, const Record&)) {
    // The record type follows from the two functions passed in: with ReadDNSBlacklist it is
    // DnsBlocklistRecord. For id 0 no read takes place and the defaults are written.
    Record host;
    if (id != 0) read(db, host, id);
    write(doc, host);
}
} // namespace

CXMLDataClass* CDNSBLGUI::CreateInstance(CISAPIData& request) { return new (std::nothrow) CDNSBLGUI(request); }
CXMLDataClass* CURIBLGUI::CreateInstance(CISAPIData& request) { return new (std::nothrow) CURIBLGUI(request); }

std::vector<RuleSwitch> CDNSBLGUI::RuleSwitches() const {
    // The received-headers rule also needs its option, which the look-up
    // itself reads: without it there are no headers' addresses to ask about.
    return {
        {RuleDNSBLClientIP, "DNSBlacklist", ",Enable,"},
        {RuleDNSBLHeader, "DNSBlacklist", ",Enable,", RuleWhileOff::Acts, "DNSBlacklistOptions", ",CheckReceived,"}};
}
std::vector<RuleSwitch> CURIBLGUI::RuleSwitches() const { return {{RuleURIBL, "URIBL", ",Enable,"}}; }

// For the text 12, "34",x, the result is 12 and 34: spaces and quotes are dropped, and x is not a
// number. A quoted "1,2" stays one item and is left out, because the conversion stops at its
// comma.
std::vector<int64_t> ParseSelectedIds(const std::string& text) {
    std::vector<int64_t> ids;
    std::string item;
    bool quoted = false;
    auto take = [&] {
        const char* begin = item.c_str();
        char* end = nullptr;
        // strtoll reports overflow through errno but does not clear it on success, so it is reset
        // for each item. A number too large for the type is then left out instead of being taken
        // as the largest value.
        errno = 0;
        const long long id = std::strtoll(begin, &end, 10);
        if (end != begin && *end == '\0' && errno == 0) ids.push_back(id);
        item.clear();
    };
    for (const char c : text) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            take();
        else if (c != ' ')
            item += c;
    }
    // The last id usually has no comma after it and would be lost without this call.
    if (!item.empty()) take();
    return ids;
}

void CBlocklistHostPage::RefuseHostWrite() const { ThrowPageError(GetLanguageText(kTextHostNotSaved), __LINE__); }

// Requests for the host view always go to HandleHosts. For the settings view only a request with
// List set and no posted XML does; a post goes to the settings page even if List is set.
int CBlocklistHostPage::HandleRequest(PageDescriptor& page) {
    const bool hostView = strcasecmp(m_request.View().c_str(), HostView()) == 0;
    bool list = false;
    m_request.GetBool("List", list, true);
    // A posted settings form is saved before any list is written.
    if (!hostView && (m_request.IsPostXml() || !list)) return CDomainSettingsPage::HandleRequest(page);
    return HandleHosts(page, hostView, list);
}

int CBlocklistHostPage::HandleHosts(PageDescriptor& page, bool hostView, bool list) {
    const int64_t domain = ChooseDomain();
    int64_t target = 0;
    // A reset concerns the settings of a domain and not the shared hosts, so it is handled before
    // the global administrator's right is demanded.
    if (IsReset(domain, target)) {
        page.rememberPage = false;
        ResetDeviation(target, Sections(), ResetEditors());
        return 0;
    }
    // The host list is shared by every domain.
    RequireGlobalAdmin();
    // A post to the host view either switches one host or saves its whole form, depending on the
    // Action in the query. Both finish without writing the list or the form.
    if (hostView && m_request.IsPostXml()) {
        if (strcasecmp(QueryText("Action").c_str(), "Enable") == 0) {
            int64_t id = 0;
            bool enabled = false;
            m_request.GetInt64("id", id);
            m_request.GetBool("enabled", enabled);
            SetHostEnabled(id, enabled);
        } else {
            int64_t id = 0;
            m_request.GetInt64("id", id, true);
            SaveHost(id);
        }
        return 0;
    }
    // After a deletion the list is still written, so the reply shows the hosts that remain.
    if (list) {
        if (strcasecmp(QueryText("Action").c_str(), "Delete") == 0) {
            // A GET that deletes.
            RequireToken();
            std::string selected;
            m_request.GetString("Selected", selected);
            DeleteHosts(ParseSelectedIds(selected));
        }
        ShowHosts();
        return 0;
    }
    int64_t id = 0;
    m_request.GetInt64("id", id, true);
    ShowHost(id);
    return 0;
}

// ---- DNS blocklists -----------------------------------------------------------

std::vector<int> CDNSBLGUI::ResetEditors() const { return {RuleDNSBLClientIP, RuleDNSBLHeader}; }

// The stages of the existing rules are collected before generation and the new ones after it. If a
// rule moves from stage 2 to stage 4, both are in the list; looking up the old stage afterwards
// would miss 2.
void CDNSBLGUI::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    // A rule switched off leaves its stage: that stage must drop it.
    stages.Add(GetSystemScriptEvent(Database(), domain, RuleDNSBLClientIP));
    stages.Add(GetSystemScriptEvent(Database(), domain, RuleDNSBLHeader));
    // These options are global even when the rules of a single domain are generated. Without
    // stored values OnError is 0 and received headers are not checked.
    const CGlobalSettingsMap& options = GlobalSettings("DNSBlacklistOptions");
    const int onError = options.GetInt("OnError", 0);
    const bool checkReceived = options.GetBool("CheckReceived", false);
    int16_t clientStage = 0, headerStage = 0;
    // Both rules are generated inside one guarded call, so an exception from the first also skips
    // the second.
    RunGuarded([&] {
        GenerateDNSBLClientIPRule(&maps[0], onError, clientStage, Database(), domain);
        GenerateDNSBLHeaderRule(&maps[0], onError, checkReceived, headerStage, Database(), domain);
    });
    stages.Add(clientStage);
    stages.Add(headerStage);
}

void CDNSBLGUI::ShowGlobalOptions(int64_t) { GlobalSettings("DNSBlacklistOptions").WriteXml(Document()); }

// Other callers get the settings page without the host list, matching the right HandleHosts
// demands for the list itself.
void CDNSBLGUI::ShowExtras(int64_t) {
    if (m_request.User().isGlobalAdmin) ShowHosts();
}

void CDNSBLGUI::SetHostEnabled(int64_t id, bool enabled) { WriteDNSBlacklistIsEnabled(Database(), id, enabled); }

// The id comes from the request's query, the remaining fields from the posted XML.
void CDNSBLGUI::SaveHost(int64_t id) {
    DnsBlocklistRecord host;
    host.id = id;
    m_request.GetXmlShort("Enabled", host.isenabled);
    m_request.GetXmlString("Host", host.Host);
    m_request.GetXmlString("Message", host.Message);
    // A host that was not stored is not reported as saved.
    if (!WriteDNSBlacklist(Database(), host)) RefuseHostWrite();
}

void CDNSBLGUI::DeleteHosts(const std::vector<int64_t>& ids) {
    for (const int64_t id : ids) DeleteDNSBlacklist(Database(), id);
}

void CDNSBLGUI::ShowHosts() {
    std::vector<DnsBlocklistRecord> hosts;
    ReadDNSBlacklists(Database(), hosts);
    for (const DnsBlocklistRecord& host : hosts) WriteDnsBlocklistXml(Document(), host);
}

void CDNSBLGUI::ShowHost(int64_t id) {
    WriteHostForm(Document(), Database(), id, &ReadDNSBlacklist, &WriteDnsBlocklistXml);
}

// ---- URI blocklists -----------------------------------------------------------

std::vector<int> CURIBLGUI::ResetEditors() const { return {RuleURIBL}; }

// Sections names only URIBL, so the first map is the one for that section, here and in Regenerate.
// The tag is set by the server and replaces a posted value.
void CURIBLGUI::TakePostedValues(std::vector<CSettingsMap>& maps) {
    // The rule names its score by this tag.
    maps[0].SetString("FailScore", "uribl");
}

void CURIBLGUI::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    // One call supplies both inputs: its result says whether certified senders are exempt, and the
    // string receives the certifiers.
    std::string certifiers;
    const bool exemptCertified = ReadVBRSettings(Database(), domain, certifiers);
    int16_t stage = 0;
    RunGuarded([&] { GenerateURIBLRule(&maps[0], certifiers, exemptCertified, stage, Database(), domain); });
    stages.Add(stage);
}

// Services or the cache may be absent; then there is nothing to invalidate, and ShowHosts reads
// the table directly.
void CURIBLGUI::InvalidateCache() {
    const Services* services = ProgramServices();
    if (services && services->uriBlocklists) services->uriBlocklists->Invalidate();
}

// The write comes before the invalidation. In the reverse order a session could refill the cache
// with the old row in between, and the change would go unnoticed.
void CURIBLGUI::SetHostEnabled(int64_t id, bool enabled) {
    WriteURIBlacklistIsEnabled(Database(), id, enabled);
    InvalidateCache();
}

void CURIBLGUI::SaveHost(int64_t id) {
    UriBlocklistRecord host;
    host.id = id;
    m_request.GetXmlShort("Enabled", host.isenabled);
    m_request.GetXmlString("Name", host.Name);
    m_request.GetXmlString("Host", host.Host);
    m_request.GetXmlScore(host.score);
    m_request.GetXmlShort("Bitmask", host.bitmask);
    m_request.GetXmlShort("ResolveIP", host.resolveip);
    // RefuseHostWrite throws, so a failed write leaves the method before the invalidation and the
    // cached hosts stay in use.
    if (!WriteURIBlacklist(Database(), host)) RefuseHostWrite();
    InvalidateCache();
}

void CURIBLGUI::DeleteHosts(const std::vector<int64_t>& ids) {
    for (const int64_t id : ids) DeleteURIBlacklist(Database(), id);
    // One invalidation after the loop is enough for the whole selection.
    InvalidateCache();
}

// With the cache present the page lists the hosts it holds, the same source the SMTP sessions use.
void CURIBLGUI::ShowHosts() {
    std::vector<UriBlocklistRecord> hosts;
    const Services* services = ProgramServices();
    if (services && services->uriBlocklists)
        services->uriBlocklists->GetHosts(Database(), hosts);
    else
        ReadURIBlacklists(Database(), hosts);
    for (const UriBlocklistRecord& host : hosts) WriteUriBlocklistXml(Document(), host);
}

// A single host is read from the table by its id, not from the cache.
void CURIBLGUI::ShowHost(int64_t id) {
    WriteHostForm(Document(), Database(), id, &ReadURIBlacklist, &WriteUriBlocklistXml);
}
