/*
 * Fills in what each screening page adds to the shared settings page: which switches govern its
 * rules, which editors a reset concerns and how its rules are written again from the settings. The
 * Regenerate methods share one pattern: the generator runs inside RunGuarded with a stage variable
 * passed by name, and the stage is then added to the caller's list. The maps they get are used by
 * position, with maps[0] as the main section. The virus, SPF and attachment pages add steps of
 * their own.
 */
#include "webpages/ScreeningSettingsPages.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Vbr.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/av/AVPlugin.h"
#include "screening/rules/SystemRules.h"
#include "services/Services.h"
#include "webpages/PageXml.h"

#include <strings.h>

#include <new>

// Every page class is built the same way, and a new one needs its line in the list below besides
// the declaration in the header. The result is null when memory runs out, as nothrow new does not
// throw.
#define QM_SETTINGS_FACTORY(Class) \
    CXMLDataClass* Class::CreateInstance(CISAPIData& request) { return new (std::nothrow) Class(request); }

QM_SETTINGS_FACTORY(CGreylisting)
QM_SETTINGS_FACTORY(CSpamScoring)
QM_SETTINGS_FACTORY(CSMTPAuthentication)
QM_SETTINGS_FACTORY(CCallbackVerification)
QM_SETTINGS_FACTORY(CBlocklistActions)
QM_SETTINGS_FACTORY(CBandwidthThrottling)
QM_SETTINGS_FACTORY(CDKAndDKIM)
QM_SETTINGS_FACTORY(CVirusChecking)
QM_SETTINGS_FACTORY(CSPFSenderID)
QM_SETTINGS_FACTORY(COutboundFooters)
QM_SETTINGS_FACTORY(CAttachmentFiltering)

std::string JoinPostedList(const std::vector<std::string>& items) {
    // The separator goes before every item but the first, so "a", "b" gives "a,b" with no comma at
    // the end. Nothing is dropped: "a", "" gives "a,".
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) joined += ',';
        joined += items[i];
    }
    return joined;
}

// ---- Greylisting ------------------------------------------------------------

std::vector<RuleSwitch> CGreylisting::RuleSwitches() const {
    // The switch names are listed with a comma on both sides, at the ends too; the other pages
    // keep the same form.
    return {{RuleGreylisting, "GreyListing", ",EnableGreylisting,"}};
}

std::vector<int> CGreylisting::ResetEditors() const { return {RuleGreylisting}; }

void CGreylisting::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    int16_t stage = 0;
    // The stage starts at 0 and is captured by reference, so a value the generator sets is still
    // there when the guarded call is over.
    RunGuarded([&] { GenerateGreylistingRule(&maps[0], stage, Database(), domain); });
    stages.Add(stage);
}

// ---- Spam scoring -----------------------------------------------------------

std::vector<RuleSwitch> CSpamScoring::RuleSwitches() const { return {{RuleMessageScore, "SpamScoring", ",Enable,"}}; }

std::vector<int> CSpamScoring::ResetEditors() const { return {RuleMessageScore}; }

void CSpamScoring::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    std::string certifiers;
    // The score rule also depends on the domain's VBR settings, so these are read before the
    // generator starts; certifiers is filled here and passed on.
    const bool exemptCertified = ReadVBRSettings(Database(), domain, certifiers);
    int16_t stage = 0;
    RunGuarded([&] { GenerateMessageScoreRule(&maps[0], certifiers, exemptCertified, stage, Database(), domain); });
    stages.Add(stage);
}

// ---- SMTP authentication ----------------------------------------------------

std::vector<RuleSwitch> CSMTPAuthentication::RuleSwitches() const {
    // The rule that requires authentication is written empty for its switches off.
    return {{RuleAuthRequired, "SMTPAuthentication", ",ForceAUTH,ForceAUTHReserved,", RuleWhileOff::DoesNothing},
            {RuleAuthMismatch, "SMTPAuthentication", ",AuthMustMatch,"}};
}

std::vector<int> CSMTPAuthentication::ResetEditors() const { return {RuleAuthRequired, RuleAuthMismatch}; }

void CSMTPAuthentication::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    int16_t mismatch = 0, required = 0;
    RunGuarded([&] { GenerateAuthMismatchRule(&maps[0], mismatch, Database(), domain); });
    // Added before the second generator starts, so the mismatch rule's stage is noted whatever
    // becomes of the required one. Each rule has a stage variable of its own.
    stages.Add(mismatch);
    RunGuarded([&] { GenerateAuthRequiredRule(&maps[0], required, Database(), domain); });
    stages.Add(required);
}

// ---- Callback verification --------------------------------------------------

std::vector<RuleSwitch> CCallbackVerification::RuleSwitches() const {
    return {{RuleCallbackVerification, "CBV", ",Enable,"}};
}

std::vector<int> CCallbackVerification::ResetEditors() const { return {RuleCallbackVerification}; }

void CCallbackVerification::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    int16_t stage = 0;
    RunGuarded([&] { GenerateCallbackVerificationRule(&maps[0], stage, Database(), domain); });
    stages.Add(stage);
}

// ---- Blocklist actions ------------------------------------------------------

std::vector<int> CBlocklistActions::ResetEditors() const { return {RuleBlacklistEnvelope, RuleBlacklistContent}; }

void CBlocklistActions::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    // The generator needs a stage variable, but its value is not passed on: one variable could
    // name only one of the two stages, which are therefore added below as the fixed numbers 5 and
    // 6.
    int16_t stage = 0;
    RunGuarded([&] { GenerateBlacklistRule(&maps[0], stage, Database(), domain); });
    // The generator writes two rules: the envelope one (MAIL FROM) and the
    // content one (DATA).
    stages.Add(5);
    stages.Add(6);
}

// ---- Bandwidth throttling ---------------------------------------------------

std::vector<RuleSwitch> CBandwidthThrottling::RuleSwitches() const {
    // Written with no throttle for both directions off.
    return {
        {RuleBandwidthThrottling, "BandwidthThrottling", ",EnableOutbound,EnableInbound,", RuleWhileOff::DoesNothing}};
}

void CBandwidthThrottling::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    int16_t stage = 0;
    RunGuarded([&] { GenerateBandwidthThrottlingRule(&maps[0], stage, Database(), domain); });
    stages.Add(stage);
}

// ---- DomainKeys and DKIM ----------------------------------------------------

std::vector<RuleSwitch> CDKAndDKIM::RuleSwitches() const {
    return {{RuleDomainKeys, "DomainKeys", ",EnableDKChecking,EnableDKIMChecking,"}};
}

std::vector<int> CDKAndDKIM::ResetEditors() const { return {RuleDomainKeys}; }

void CDKAndDKIM::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    // DKDKIM was saved first, so the rule takes the "OnError" just posted.
    const int onError = GlobalSettings("DKDKIM").GetInt("OnError", 0);
    int16_t stage = 0;
    // The value of onError comes from another section than maps[0], which is why it is read apart
    // and handed over on its own.
    RunGuarded([&] { GenerateDomainKeysRule(&maps[0], onError, stage, Database(), domain); });
    stages.Add(stage);
}

void CDKAndDKIM::ShowGlobalOptions(int64_t domain) {
    // The options are kept once, under domain 0, so a domain's page leaves them out.
    if (domain == 0) ShowSection("DKDKIM", 0);
}

// ---- Virus checking ---------------------------------------------------------

std::vector<RuleSwitch> CVirusChecking::RuleSwitches() const { return {{RuleAntiVirus, "VirusScanning", ",Enable,"}}; }

std::vector<int> CVirusChecking::ResetEditors() const { return {RuleAntiVirus}; }

void CVirusChecking::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    int16_t stage = 0;
    RunGuarded([&] { GenerateAntiVirusRule(&maps[0], stage, Database(), domain); });
    stages.Add(stage);
}

void CVirusChecking::AfterSave(int64_t domain) {
    // The engine switches are global: only a global page writes them, and
    // the plug-ins are loaded again only when one of them changed.
    if (domain != 0) return;
    CSettingsMap plugins(&Database(), 0);
    ApplyPosted(plugins, "VirusPlugins", 0);
    // Judged after the posted values were applied, as there is no change to see before that. With
    // both switches as they were, the section is not saved either.
    if (!plugins.IsChanged("EnableClamAV") && !plugins.IsChanged("EnableKLAV")) return;
    // Saved before the reload, which gets the database and has to find the new switches there.
    plugins.Save(false);
    const Services* services = ProgramServices();
    if (services && services->antivirus) services->antivirus->Reload(&Database());
}

void CVirusChecking::ShowExtras(int64_t domain) {
    if (domain == 0) {
        ShowSection("VirusPlugins", 0);
        ShowEngines();
    }
    ShowScanner();
    // After the elements above, never inside the last of them.
    AddUrlsElement(Document());
}

void CVirusChecking::ShowScanner() {
    const Services* services = ProgramServices();
    // Without the plug-in list nothing is known of the scanner.
    if (!services || !services->antivirus) return;
    // Other results from 0 up, such as 1 or 3, count as a scanner that cannot scan: they give
    // works="0" with problem="cannot-scan", while 4 gives "none-loaded".
    constexpr int kScanClean = 0, kScanCleanNamed = 2, kNoPluginLoaded = 4;
    const int result = services->antivirus->ProbeScan();
    // No probe file, no answer either.
    if (result < 0) return;
    const char* problem = result == kScanClean || result == kScanCleanNamed ? ""
                          : result == kNoPluginLoaded                       ? "none-loaded"
                                                                            : "cannot-scan";
    CXmlDocument& doc = Document();
    doc.AddElement("VirusScanner");
    doc.SetAttribute("works", *problem ? "0" : "1");
    if (*problem) doc.SetAttribute("problem", problem);
}

void CVirusChecking::ShowEngines() {
    // Asked of the class and not of the loaded list, so the engines are shown without running
    // services too.
    const AVInstalledEngines installed = CAVPluginList::InstalledEngines();
    const struct {
        const char* setting;
        const char* name;
        bool installed;
    } engines[] = {{"EnableClamAV", "ClamAV", installed.clamAV}, {"EnableKLAV", "KLAV", installed.klav}};
    CXmlDocument& doc = Document();
    doc.AddElement("VirusEngines");
    doc.EnterElement();
    for (const auto& engine : engines) {
        doc.AddElement("Engine", engine.name);
        doc.SetAttribute("setting", engine.setting);
        doc.SetAttribute("installed", engine.installed ? "1" : "0");
    }
    doc.LeaveElement();
}

// ---- SPF and Sender ID ------------------------------------------------------

bool CSPFSenderID::IsSpf() const { return strncasecmp(m_request.View().c_str(), "spf", 3) == 0; }

// The order is fixed: Regenerate takes the maps by position, 0 for the main section with its
// OnError, 1 for hard fail and 2 for soft fail.
std::vector<const char*> CSPFSenderID::Sections() const {
    if (IsSpf()) return {"SPF", "SPFHardFail", "SPFSoftFail"};
    return {"SenderID", "SenderIDHardFail", "SenderIDSoftFail"};
}

std::vector<RuleSwitch> CSPFSenderID::RuleSwitches() const {
    if (IsSpf()) return {{RuleSPF, "SPF", ",Enable,"}};
    return {{RuleSenderId, "SenderID", ",Enable,"}};
}

// Only the rule of the check on show is named, so the two checks are kept apart here as in
// RuleSwitches.
std::vector<int> CSPFSenderID::ResetEditors() const { return {IsSpf() ? RuleSPF : RuleSenderId}; }

void CSPFSenderID::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    const int onError = maps[0].GetInt("OnError", 0);
    int16_t stage = 0;
    std::string error;
    bool written = false;
    // Only the SPF branch asks for the outcome and the error text; the Sender ID branch counts as
    // written.
    if (IsSpf()) {
        written = RunGuarded([&] { GenerateSPFRule(&maps[1], &maps[2], &maps[0], onError, stage, Database(), domain); },
                             &error);
    } else {
        RunGuarded([&] { GenerateSenderIdRule(&maps[1], &maps[2], &maps[0], onError, stage, Database(), domain); });
        written = true;
    }
    stages.Add(stage);
    if (!written) {
        // Marked before the throw, because the exception gives the caller no normal return after
        // which it could use the stages.
        stages.Mark(Rules());
        ThrowPageError(error, __LINE__);
    }
}

// The domain is not looked at: unlike the DKIM options, these are written on a domain's page too.
void CSPFSenderID::ShowGlobalOptions(int64_t) { GlobalSettings("SPFSenderIDOptions").WriteXml(Document()); }

// ---- Attachment filtering ---------------------------------------------------

std::vector<int> CAttachmentFiltering::ResetEditors() const { return {RuleAttachmentFiltering}; }

void CAttachmentFiltering::TakePostedValues(std::vector<CSettingsMap>& maps) {
    std::vector<std::string> block, quarantine;
    m_request.GetXmlList("AttachmentsToBlock", block);
    m_request.GetXmlList("AttachmentsToQuarantine", quarantine);
    // Each list becomes one text in the section's own map: "a.exe" and "b.scr" are kept as
    // "a.exe,b.scr". An empty list gives an empty text, which replaces the earlier value.
    maps[0].SetString("Block", JoinPostedList(block));
    maps[0].SetString("Quarantine", JoinPostedList(quarantine));
}

void CAttachmentFiltering::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    int16_t stage = 0;
    // One rule covers both lists, so the generator gets the whole section and not a single list.
    RunGuarded([&] { GenerateAttachmentFilteringRule(&maps[0], stage, Database(), domain); });
    stages.Add(stage);
}
