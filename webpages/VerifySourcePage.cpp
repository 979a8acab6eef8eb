/*
 * Lists, shows, saves and deletes verification sources, and starts the job that verifies a
 * domain's users again. A source is a row plus its domain links and, for types 4 and 5, a map of
 * directory settings. Saving reads and checks the posted fields first, then writes the row, whose
 * id the links and settings need. Both saving and deleting end by clearing the shared source
 * cache. Secrets go out as a placeholder, and a placeholder that comes back leaves the stored
 * secret alone.
 */
#include "webpages/VerifySourcePage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/AuthServers.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/UserVerifyThread.h"
#include "services/PageTestRuns.h"
#include "services/Services.h"

#include <new>
#include <vector>

// Gives null when memory runs out, since the allocation does not throw.
CXMLDataClass* CAuthServer::CreateInstance(CISAPIData& request) { return new (std::nothrow) CAuthServer(request); }

void CAuthServer::DeleteSelected() {
    CSmtpDB& db = Db();
    // The schema's cascades take the source's domain links and settings.
    for (const int64_t id : ReadSelected()) RemoveItem(db, "authservers", id);
    // Cleared after the rows are gone, so that a lookup in between cannot put a deleted source
    // back for good.
    GetAuthServerCache().Clear();
}

void CAuthServer::WriteList() {
    CSmtpDB& db = Db();
    const int64_t domain = ListDomain();
    std::vector<AuthServerRecord> rows;
    // The callback resets rows and total itself, so a repeated call starts afresh instead of
    // adding to an earlier window.
    ReadWindow([&](int64_t count, int64_t skip, int64_t& total) {
        rows.clear();
        total = 0;
        ReadAuthServersPage(db, rows, count, skip, total, domain);
    });
    CXmlDocument& doc = m_request.Document();
    for (const AuthServerRecord& row : rows) WriteAuthServerXml(doc, row);
    AddPagingInfo();
}

void CAuthServer::WriteForm() {
    CSmtpDB& db = Db();
    CXmlDocument& doc = m_request.Document();
    int64_t id = 0;
    // Without an id this is the form of a new source. The empty Settings element must come first,
    // because WriteDefaultFilter writes into the element added last.
    if (!ReadFormId(id)) {
        WriteMenu({{"All", 1}, {"Default", 1}, {"NoGlobal", 1}});
        doc.AddElement("Settings");
        WriteDefaultFilter();
        return;
    }
    AuthServerRecord source;
    if (!ReadAuthServer(db, source, id) || source.id == 0) EndWithText(1470);
    WriteAuthServerXml(doc, source);
    // The domains go inside the source's own element; leaving it again puts the settings beside
    // it.
    doc.EnterElement();
    std::vector<DomainRecord> domains;
    GetAuthServerDomainList(db, source.id, domains);
    for (const DomainRecord& domain : domains) WriteDomainXml(doc, domain);
    doc.LeaveElement();
    WriteSettings(source.id, source.type);
}

void CAuthServer::WriteSettings(int64_t sourceId, int16_t type) {
    CXmlDocument& doc = m_request.Document();
    CAuthServerSettingMap settings(&Db(), sourceId);
    settings.Load();
    // The directory password reaches the page only as the placeholder.
    std::string rootPass;
    // An empty password stays empty, so the form can tell "none stored" from "hidden". Save is not
    // called on this map, so the placeholder is not stored from here.
    if (settings.Lookup("LDAPRootPass", rootPass) && !rootPass.empty()) {
        settings.SetString("LDAPRootPass", kHiddenSecret);
        settings.MergeChanges();
    }
    settings.WriteXml(doc, nullptr, sourceId);
    if (!IsDirectory(type)) WriteDefaultFilter();
}

void CAuthServer::WriteDefaultFilter() {
    // Into the Settings element just written.
    CXmlDocument& doc = m_request.Document();
    // Two levels down, Settings and then Setting, to hold the Name and Value pair; the two
    // LeaveElement calls bring the document back to where the caller was.
    doc.EnterElement();
    doc.AddElement("Setting");
    doc.EnterElement();
    doc.AddElement("Name", "LDAPSearchFilter");
    doc.AddElement("Value", kDefaultSearchFilter);
    doc.LeaveElement();
    doc.LeaveElement();
}

void CAuthServer::Save() {
    CSmtpDB& db = Db();
    int64_t id = 0;
    m_request.GetInt64("id", id, true);
    AuthServerRecord source;
    // No id, or one that cannot be read, starts from a blank record. Otherwise the stored record
    // is the base, so fields not posted keep their values.
    if (id == 0 || !ReadAuthServer(db, source, id)) source = AuthServerRecord();

    std::string name, logon, password;
    int16_t type = 0, requireAuth = 0, isDefault = 0;
    m_request.GetXmlString("Name", name);
    const std::string host = ReadHost("Host");
    m_request.GetXmlShort("Type", type);
    const int16_t port = ReadPort("Port");
    m_request.GetXmlShort("RequireAuth", requireAuth);
    m_request.GetXmlString("AuthLogon", logon);
    m_request.GetXmlString("AuthPassword", password);
    const bool defaultPosted = m_request.GetXmlShort("IsDefaultServer", isDefault, true);
    source.Name = name;
    source.Host = host;
    source.type = type;
    source.port = port;
    source.requireauth = requireAuth;
    source.AuthLogon = logon;
    // The placeholder the form shows keeps the stored secret.
    if (!IsHiddenSecret(password)) source.AuthPassword = password;
    // A form without the flag leaves the stored default mark as it was.
    if (defaultPosted) source.Default = isDefault;
    if (IsDirectory(type)) {
        // Read before anything is written, so that a missing one stores nothing.
        std::string value;
        for (const char* setting : kDirectorySettings) m_request.GetXmlString(setting, value);
        std::string stored;
        m_request.GetXmlString("LDAPRootPass", value);
        // A trial run whose result is dropped: SaveDirectorySettings encodes again, but by then
        // the row is written, and a failure should show before that.
        if (!IsHiddenSecret(value) && !EncodeStoredPassword(db, value, stored)) EndWithText(1531);
    }

    // Goes in as the record's id and comes back as the id of the written row.
    int64_t written = source.id;
    if (!WriteAuthServer(db, source, written)) EndWithText(1531);
    source.id = written;
    // Runs after the write, so that the query for default sources already sees this one's new
    // state.
    if (source.Default == 0) SwitchOffAutoCreate();
    std::vector<int64_t> domains;
    m_request.GetXmlIdList("SelectedDomains", domains, true);
    WriteAuthServerDomains(db, source.id, domains);
    if (IsDirectory(type)) SaveDirectorySettings(source.id);
    WriteAuthServerXml(m_request.Document(), source);
    // Last, once row, links and settings are all stored; cleared earlier, the cache could be
    // refilled with a half-saved source.
    GetAuthServerCache().Clear();
}

void CAuthServer::SwitchOffAutoCreate() {
    std::vector<AuthServerRecord> defaults;
    // Domain 0 asks for the default sources. A failed read changes nothing, just as a remaining
    // default does.
    if (!GetAuthServersByDomainID(Db(), 0, defaults, false) || !defaults.empty()) return;
    CGlobalSettingsMap& domain = GlobalSettings("Domain");
    domain.SetBool("AutoCreate", false);
    domain.Save(&Db());
}

void CAuthServer::SaveDirectorySettings(int64_t sourceId) {
    CAuthServerSettingMap settings(&Db(), sourceId);
    // Loaded first, so that a password skipped below keeps its stored value.
    settings.Load();
    for (const char* name : kDirectorySettings) {
        std::string value;
        m_request.GetXmlString(name, value);
        if (std::string(name) == "LDAPRootPass") {
            if (IsHiddenSecret(value)) continue;
            // Stored scrambled, as every other password is.
            std::string stored;
            if (!EncodeStoredPassword(Db(), value, stored)) EndWithText(1531);
            value = stored;
        }
        settings.SetString(name, value);
    }
    settings.Save();
}

bool CAuthServer::RunPostedAction() {
    if (!ActionIs("reverify")) return false;
    Reverify();
    return true;
}

void CAuthServer::Reverify() {
    int64_t domain = 0;
    m_request.GetInt64("domain", domain);
    CPageTestRuns* runs = TestRuns();
    // One job per domain: a second would race the first over the same rows.
    std::shared_ptr<void> mark = runs ? runs->MarkReverify(domain) : nullptr;
    // The mark is null both when the domain's job is still running and when there is no run
    // registry; either way no job starts.
    if (!mark) EndWithText(kTextReverifyRunning);
    auto* job = new (std::nothrow) CUserVerifyThread();
    // Returning here drops the local mark, so the domain can be tried again.
    if (!job) return;
    job->protectedUserId_ = m_request.User().userId;
    job->domainId_ = domain;
    // A stop of the program during the sweep ends it.
    if (Services* services = m_request.ProgramServices()) job->SetStopEvent(services->stopEvent);
    // The job holds the mark until it has gone, whichever way it ends.
    job->HoldWhileRunning(std::move(mark));
    // Once started, the job deletes itself; the page does not wait for it.
    if (job->StartJob() != 0) delete job;
}
