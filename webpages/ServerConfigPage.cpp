/*
 * Shows and saves the server-wide settings, one screen for each view name. HandleRequest demands a
 * global administrator, then sends posted XML to Save and everything else to Show. Save checks the
 * posted values before it picks the view's handler, and a view neither of them knows shows or
 * stores nothing. Most handlers put the posted records into a shared GlobalSettings section with
 * ApplyForm and then write it to the database with Save. Disk space and the remote delivery
 * display use local maps instead.
 */
#include "webpages/ServerConfigPage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "foundation/config/EngineServices.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/tls/Certificate.h"
#include "foundation/tls/SSLSocketGlobals.h"
#include "screening/rules/SystemRules.h"
#include "webpages/PageXml.h"
#include "webpages/ServerCertificate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <new>
#include <vector>

namespace {

constexpr const char* kServerConfigPageSource = "ServerConfigPage.cpp";

// The archiving flags, stored as "delete" but shown and posted as "keep".
constexpr std::array<const char*, 5> kArchivingFlags = {"DeleteMsgAfterDelivery", "DeleteMsgAfterDelete",
                                                        "DeleteMsgAfterReject", "DeleteMsgAfterFailed",
                                                        "DeleteIncompleteMsg"};

// Only the first character counts: "YES", "y" and "1" are true, while "true", "on" and an empty
// text are false.
bool IsTrueText(const std::string& value) {
    return !value.empty() && (value[0] == 'Y' || value[0] == 'y' || value[0] == '1');
}

// A pool size as the form must give it: digits only, 1 to the maximum.
bool ReadPool(const std::string& text, int& pool) {
    // With three digits at most, stoi cannot go out of range; the maximum itself has three.
    if (text.empty() || text.size() > 3) return false;
    for (const char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    pool = std::stoi(text);
    return pool >= 1 && pool <= CServerConfig::kMaxPool;
}

} // namespace

// The result is null when the memory for the page cannot be had.
CXMLDataClass* CServerConfig::CreateInstance(CISAPIData& request) { return new (std::nothrow) CServerConfig(request); }

int CServerConfig::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    const std::string& view = m_request.View();
    if (m_request.IsPostXml())
        Save(view);
    else
        Show(view);
    return 0;
}

// The line is passed in so that the report names the check that refused the value, not this
// helper.
void CServerConfig::Refuse(int textId, const std::string& field, int line) const {
    RefuseFormField(GetLanguageText(textId), field.c_str(), kServerConfigPageSource, line);
}

// ---- show -------------------------------------------------------------------

void CServerConfig::Show(const std::string& view) {
    CXmlDocument& doc = Document();
    if (StringEquals(view, "smtp_config")) {
        // Both sections belong to this screen; SaveSmtp takes the post apart into the same two.
        GlobalSettings("Domain").WriteXml(doc);
        GlobalSettings("Special").WriteXml(doc);
        std::vector<DomainRecord> domains;
        ReadDomainsWithUserCount(Database(), domains);
        // The domain rows are written between EnterElement and LeaveElement, which must stay
        // paired for them to end up inside Domains.
        doc.AddElement("Domains");
        doc.EnterElement();
        for (const DomainRecord& domain : domains) WriteDomainXml(doc, domain);
        doc.LeaveElement();
    } else if (StringEquals(view, "remote_delivery")) {
        ShowRemoteDelivery();
    } else if (StringEquals(view, "archiving")) {
        GlobalSettings("Archiving").WriteXml(doc);
    } else if (StringEquals(view, "ssl_config")) {
        GlobalSettings("SSLTLS").WriteXml(doc);
    } else if (StringEquals(view, "domain_auto_create")) {
        GlobalSettings("Domain").WriteXml(doc);
    } else if (StringEquals(view, "diskspace")) {
        // A local map here too, as in SaveDiskSpace, so the shared sections play no part in this
        // screen.
        CSettingsMap disk(&Database(), 0);
        disk.LoadAndWriteXml("Disk", doc, 0);
    }
}

void CServerConfig::ShowRemoteDelivery() {
    // The smart host's password reaches the page only as the placeholder.
    CSettingsMap delivery(&Database(), 0);
    delivery.Load("RemoteDelivery", 0, false);
    std::string password;
    // An empty password is left empty, so the page can tell "none stored" from "one stored but
    // hidden".
    if (delivery.Lookup("AuthPassword", password) && !password.empty()) {
        // The placeholder replaces the password in this local map only. The map is never saved
        // here, so the stored password stays as it is.
        delivery.SetString("AuthPassword", kHiddenSecret);
        delivery.MergeChanges();
    }
    delivery.WriteXml(Document(), "RemoteDelivery", 0);
}

// ---- save -------------------------------------------------------------------

void CServerConfig::CheckDomainValues() {
    // Runs for every view, but looks only at records of the Domain section; a post without any
    // passes. Each pool is checked alone first, then both together.
    const CGlobalSettingsMap& domain = GlobalSettings("Domain");
    // Each pool as it will be after the save: posted, else as stored.
    struct Pool {
        const char* name;
        std::string value;
        bool posted = false;
    };
    std::array<Pool, 2> pools = {{{"ReceiveThreadPool", {}}, {"SendThreadPool", {}}}};
    for (const SettingRecord& record : m_request.SettingRecords()) {
        if (record.section != "Domain") continue;
        if (record.name == "HeloDomainName") {
            if (record.value.empty()) Refuse(kTextHeloEmpty, record.name, __LINE__);
            if (CStr(record.value).HasControlChars()) Refuse(kTextHeloControlChars, record.name, __LINE__);
        }
        for (Pool& pool : pools) {
            if (record.name != pool.name) continue;
            int size = 0;
            if (!ReadPool(record.value, size)) Refuse(kTextPoolSize, record.name, __LINE__);
            // When a post carries the same pool twice, the later value is the one that counts in
            // the sum.
            pool.value = record.value;
            pool.posted = true;
        }
    }
    // With 300 stored for ReceiveThreadPool, a posted SendThreadPool of 250 makes 550 and is
    // refused, while 200 makes exactly 500 and passes.
    int sum = 0;
    // The last in the order of the pools array, not of the post: when both are posted, the message
    // names SendThreadPool. It stays null when neither is, and then a stored sum above the maximum
    // does not block the save of other settings.
    const char* lastPosted = nullptr;
    for (Pool& pool : pools) {
        if (pool.posted)
            lastPosted = pool.name;
        else
            pool.value = domain.GetString(pool.name);
        // A stored value the form leaves alone counts as the engine reads it.
        sum += std::max(0, std::atoi(pool.value.c_str()));
    }
    if (lastPosted && sum > kMaxPool) Refuse(kTextPoolSize, lastPosted, __LINE__);
}

void CServerConfig::Save(const std::string& view) {
    // Both checks must come before the handlers: these change shared sections at once, and a
    // refusal after that would leave the refused values in them.
    CheckPostedValues();
    CheckDomainValues();
    if (StringEquals(view, "smtp_config"))
        SaveSmtp();
    else if (StringEquals(view, "remote_delivery"))
        SaveRemoteDelivery();
    else if (StringEquals(view, "archiving"))
        SaveArchiving();
    else if (StringEquals(view, "ssl_config"))
        SaveSsl();
    else if (StringEquals(view, "domain_auto_create"))
        SaveAutoCreate();
    else if (StringEquals(view, "diskspace"))
        SaveDiskSpace();
}

void CServerConfig::SaveSmtp() {
    SaveGlobal(GlobalSettings("Special"));
    CGlobalSettingsMap& domain = GlobalSettings("Domain");
    domain.ApplyForm(RecordsOfThePage(domain));
    // What changed is asked between ApplyForm and Save, while the posted values are pending
    // changes. A port's SSL or authentication switch needs new port rules.
    const bool portRules = domain.IsChanged("SmtpInSSL") || domain.IsChanged("SmtpInAuth");
    // New port rules always bring a re-initialisation with them; changed ports or addresses need
    // only the re-initialisation.
    const bool listeners = portRules || domain.IsChanged("SmtpIn") || domain.IsChanged("SmtpIPs");
    domain.Save(&Database());
    // No stage is marked: the re-initialisation rebuilds every one.
    if (portRules) {
        int16_t stage = 0;
        RunGuarded([&] { GeneratePortRulesRule(&domain, stage, Database()); });
    }
    // Set last, after the values are saved and the port rules generated, so that the
    // re-initialisation finds both in place.
    if (listeners) ReInitializeEvent().Set();
}

void CServerConfig::SaveRemoteDelivery() {
    // The placeholder posted back keeps the stored password; a new one is
    // stored scrambled, as every other password is.
    CGlobalSettingsMap& delivery = GlobalSettings("RemoteDelivery");
    std::vector<SettingRecord> records;
    // Each record is taken as a copy, since the password's value is replaced before the record
    // joins the list.
    for (SettingRecord record : RecordsOfThePage(delivery)) {
        if (record.name == "AuthPassword") {
            if (IsHiddenSecret(record.value)) continue;
            std::string stored;
            // A failure here ends the request before ApplyForm, so the shared section has taken
            // none of the posted values.
            if (!EncodeStoredPassword(Database(), record.value, stored)) ThrowPageError(Database().LastError(), __LINE__);
            record.value = stored;
        }
        records.push_back(std::move(record));
    }
    delivery.ApplyForm(records);
    delivery.Save(&Database());
}

void CServerConfig::SaveArchiving() {
    // The form asks whether to keep a message; the section stores whether
    // to delete it. Only the flags the post carries are turned over, so a
    // flag left out keeps its stored value.
    CGlobalSettingsMap& archiving = GlobalSettings("Archiving");
    std::vector<SettingRecord> records = RecordsOfThePage(archiving);
    // DeleteMsgAfterDelivery posted as "1" (keep) is stored as "NO"; posted as "0" or empty it is
    // stored as "YES". Records that are not flags pass through unchanged.
    for (SettingRecord& record : records)
        for (const char* flag : kArchivingFlags)
            if (record.name == flag) record.value = IsTrueText(record.value) ? "NO" : "YES";
    archiving.ApplyForm(records);
    archiving.Save(&Database());
}

void CServerConfig::SaveSsl() {
    std::string action;
    m_request.GetString("action", action, true);
    // SetActive changes the certificate alone: the switches and other values in the same post are
    // not applied.
    if (action == "SetActive") {
        ActivateCertificate();
        return;
    }
    // The certificate changes only through SetActive, which checks it.
    CGlobalSettingsMap& ssl = GlobalSettings("SSLTLS");
    std::vector<SettingRecord> records;
    for (const SettingRecord& record : RecordsOfThePage(ssl))
        if (record.name != "CertificateID") records.push_back(record);
    ssl.ApplyForm(records);
    // Each switch as it will be: posted, else as stored.
    bool enabling = false;
    // A posted value overrides the stored one in both directions: EnableSSL stored as on but
    // posted as "NO" counts as off. One switch that is on is enough to need a certificate.
    for (const char* name : {"EnableSSL", "SendWithSTARTTLS"}) {
        bool on = ssl.GetBool(name, false);
        for (const SettingRecord& record : records)
            if (record.name == name) on = IsTrueText(record.value);
        enabling = enabling || on;
    }
    if (enabling && !GetSspiFunctionTable().HasServerCertificate()) {
        // Without a loaded certificate only the two switches are forced off; the other posted
        // values are still saved. The save must come before the throw, or the applied changes
        // would stay unsaved in the shared section.
        ssl.SetBool("EnableSSL", false);
        ssl.SetBool("SendWithSTARTTLS", false);
        ssl.Save(&Database());
        ThrowPageError(GetLanguageText(kTextNoServerCertificate), __LINE__);
    }
    ssl.Save(&Database());
}

void CServerConfig::ActivateCertificate() {
    std::string id;
    m_request.GetString("id", id);
    // The id is looked up among the stored certificates; it never becomes
    // a path of its own.
    CertificateIdParts parts;
    // The order matters: the store is opened only with parts that ParseCertificateId has accepted
    // and spelled its own way.
    if (!ParseCertificateId(id, parts) || !OpenCertificateByThumbprint(parts.location, parts.store, parts.thumbprint))
        ThrowPageError(GetLanguageText(kTextUnknownCertificate), __LINE__);
    // Choosing the active certificate again, in whatever spelling, neither saves nor reloads
    // anything.
    if (SameCertificateId(GlobalSettings("SSLTLS").GetString("CertificateID"), parts.Text())) return;
    ActivateServerCertificate(parts.Text(), Database());
}

void CServerConfig::SaveAutoCreate() {
    bool autoCreate = false;
    m_request.GetXmlBool("AutoCreate", autoCreate);
    // Only switching on needs a verification source; switching off is allowed without one.
    if (autoCreate) {
        std::vector<AuthServerRecord> sources;
        GetAuthServersByDomainID(Database(), 0, sources, false);
        if (sources.empty()) ThrowPageError(GetLanguageText(kTextNoVerificationSource), __LINE__);
    }
    CGlobalSettingsMap& domain = GlobalSettings("Domain");
    // Only this value is set, although SaveSmtp fills the same section: other Domain records in
    // the post are not applied here.
    domain.SetBool("AutoCreate", autoCreate);
    domain.Save(&Database());
}

void CServerConfig::SaveDiskSpace() {
    // Through a map of its own: the engine's Disk object takes the new
    // values at its next start or re-initialisation.
    CSettingsMap disk(&Database(), 0);
    // The section is loaded before the posted records are applied, so that they are laid over the
    // stored values.
    disk.Load("Disk", 0, true);
    disk.ApplyForm(RecordsOfThePage(disk));
    disk.Save(false);
}
