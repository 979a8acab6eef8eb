/*
 * Serves two settings pages whose saved values are built into filter rules: certification and
 * outbreak protection. A request first chooses its domain, 0 being the global settings, and then
 * resets a domain's deviation, saves, or shows. Saving stores the sections and generates the rules
 * from the same maps; each generator reports a stage number, which goes into a CStageList that is
 * later marked for the rules. The spam rules contain the certification choice, so a change to
 * certification writes them again, and a change to the outbreak settings reads that choice back.
 */
#include "webpages/CertificationPages.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/directory/Vbr.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/av/TScanner.h"
#include "screening/rules/SystemRules.h"
#include "services/Services.h"
#include "webpages/PageXml.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <new>

namespace {
// The sections whose rules embed the certification choice.
constexpr const char* kSpamScoring = "SpamScoring";
constexpr const char* kSpamD = "SpamD";
constexpr const char* kExclusions = "OutbreakProtectionExclusions";
constexpr const char* kSpam = "OutbreakProtectionSpam";
constexpr const char* kPotentialSpam = "OutbreakProtectionPotentialSpam";
constexpr const char* kBulk = "OutbreakProtectionBulk";
constexpr const char* kVirus = "OutbreakProtectionVirus";
constexpr const char* kOutbreak = "OutbreakProtection";
constexpr const char* kProxy = "OutbreakProtectionProxy";
constexpr const char* kURIBL = "URIBL";

// The global "OnError" of the add-on; 0 when there is none.
int OutbreakOnError(CSmtpDB& db) {
    std::string value;
    // Asks for owner 0 whichever domain is being saved. A missing row leaves the text empty, which
    // atoi turns into 0.
    ReadSetting(db, 0, kOutbreak, "OnError", value);
    return std::atoi(value.c_str());
}
} // namespace

// The nothrow form yields a null pointer when memory runs out, so the caller has to test the
// result.
CXMLDataClass* CVBRGUI::CreateInstance(CISAPIData& request) { return new (std::nothrow) CVBRGUI(request); }
CXMLDataClass* COutbreakProtection::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) COutbreakProtection(request);
}

// ---- vbr --------------------------------------------------------------------------

int CVBRGUI::HandleRequest(PageDescriptor& page) {
    const int64_t domain = ChooseDomain();
    int64_t target = 0;
    int result = 0;
    if (IsReset(domain, target)) {
        page.rememberPage = false;
        // Regenerate gives a domain rows of its own in these sections, so a reset has to take back
        // the same set. A rule added there needs a line here as well.
        ResetDeviation(target, {"VBR"}, {RuleCertification});
        ResetDeviation(target, {kSpamScoring}, {RuleMessageScore});
        ResetDeviation(target, {kSpamD}, {RuleSpamAssassin});
        ResetDeviation(target, {kExclusions, kSpam, kPotentialSpam, kBulk}, {RuleOutbreakSpam});
        ResetDeviation(target, {kURIBL}, {RuleURIBL});
    } else {
        result = CDomainSettingsPage::HandleRequest(page);
    }
    // Signing has no global form, so domain 0 neither saves nor shows it.
    if (m_request.IsPostXml() && domain != 0) SaveSigning(domain);
    return result;
}

// Verification stands for the certification rule where the rule does work:
// the score of certified mail, or the answer to a failed check (the page's
// template tells these apart by the page's values).
std::vector<RuleSwitch> CVBRGUI::RuleSwitches() const { return {{RuleCertification, "VBR", ",VBRVerify,"}}; }

void CVBRGUI::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    CSmtpDB& db = Database();
    // Each section is written back whole with its fall-back values, so the
    // rule and the stored rows agree; the domain deviates there afterwards.
    // The global values the domain borrowed become rows of its own.
    auto loadWhole = [&](CSettingsMap& map, const char* section) {
        // Say the global section has A=1 and B=2 and the domain has its own B=5. The first map
        // then reads A=1 and B=5, the second just B=5; copying the first into the second and
        // saving adds A=1 to the domain's rows.
        CSettingsMap withFallBack(&db, domain);
        withFallBack.Load(section, domain, true);
        map.Load(section, domain, false);
        for (const auto& [name, record] : withFallBack.Values()) map.SetString(name, record.value);
        map.Save(false);
    };
    RunGuarded([&] {
        // Each generator overwrites this number, so it is added to the list before the next one
        // runs. One guard surrounds the whole sequence: an exception in one rule leaves the later
        // ones ungenerated.
        int16_t stage = 0;
        // The caller must pass at least one map, with the certification section first.
        GenerateCertificationRule(&maps[0], stage, db, domain);
        stages.Add(stage);
        std::string certifiers;
        // Read through the connection, not from the maps, and then handed to the four rules below.
        const bool exempt = ReadVBRSettings(db, domain, certifiers);

        CSettingsMap scoring(&db, domain);
        loadWhole(scoring, kSpamScoring);
        GenerateMessageScoreRule(&scoring, certifiers, exempt, stage, db, domain);
        stages.Add(stage);

        CSettingsMap spamD(&db, domain);
        loadWhole(spamD, kSpamD);
        GenerateSpamAssassinRule(&spamD, certifiers, exempt, GlobalSettings("SpamDConfig").GetInt("OnError", 0), stage,
                                 db, domain);
        stages.Add(stage);

        CSettingsMap spam(&db, domain), potential(&db, domain), bulk(&db, domain), exclusions(&db, domain);
        loadWhole(spam, kSpam);
        loadWhole(potential, kPotentialSpam);
        loadWhole(bulk, kBulk);
        loadWhole(exclusions, kExclusions);
        // The four maps share one type, so the compiler cannot notice a wrong order: exclusions,
        // potential spam, spam, bulk. It differs from the order in which they are loaded above.
        GenerateOutbreakSpamRule(&exclusions, &potential, &spam, &bulk, certifiers, exempt, OutbreakOnError(db), stage,
                                 db, domain);
        stages.Add(stage);

        CSettingsMap uribl(&db, domain);
        loadWhole(uribl, kURIBL);
        GenerateURIBLRule(&uribl, certifiers, exempt, stage, db, domain);
        stages.Add(stage);
    });
}

void CVBRGUI::ShowExtras(int64_t domain) {
    if (domain != 0) ShowSection("Signing", domain);
}

void CVBRGUI::SaveSigning(int64_t domain) {
    CSettingsMap signing(&Database(), domain);
    // When SaveSection answers false, neither the rule nor its stage is touched.
    if (!SaveSection(signing, "Signing", domain)) return;
    int16_t stage = 0;
    RunGuarded([&] { GenerateMessageSigningRule(&signing, stage, Database(), domain); });
    CStageList stages;
    stages.Add(stage);
    stages.Mark(Rules());
}

// ---- outbreak_protection -------------------------------------------------------------

bool COutbreakProtection::ScannerReady() const {
    const Services* services = ProgramServices();
    // The tests run from left to right, so the services and the scanner may each be null.
    return services && services->outbreakScanner && services->outbreakScanner->IsReady();
}

int COutbreakProtection::HandleRequest(PageDescriptor& page) {
    // Without a ready scanner nothing is saved or reset, even for a POST; the page just says that
    // the add-on is missing.
    if (!ScannerReady()) {
        Document().AddElement("OutbreakProtectionInstalled", "0");
        AddUrlsElement(Document());
        return 0;
    }
    const int64_t domain = ChooseDomain();
    int64_t target = 0;
    if (IsReset(domain, target)) {
        page.rememberPage = false;
        // The proxy section is left out, since it exists globally and a domain has no rows there
        // to drop.
        ResetDeviation(target, {kOutbreak, kExclusions, kSpam, kPotentialSpam, kBulk, kVirus},
                       {RuleOutbreakSpam, RuleOutbreakVirus});
        return 0;
    }
    if (m_request.IsPostXml())
        Save(domain);
    else
        Show(domain);
    return 0;
}

void COutbreakProtection::Save(int64_t domain) {
    // Comes before the first section is applied, so a refused value ends the request with nothing
    // stored.
    CheckPostedValues();
    CSmtpDB& db = Database();
    CSettingsMap exclusions(&db, domain), spam(&db, domain), potential(&db, domain), bulk(&db, domain);
    ApplyPosted(exclusions, kExclusions, domain);
    ApplyPosted(spam, kSpam, domain);
    ApplyPosted(potential, kPotentialSpam, domain);
    ApplyPosted(bulk, kBulk, domain);
    CStageList stages;
    // Each rule is written again only when a value it is made of changed.
    const std::initializer_list<CSettingsMap*> spamMaps = {&exclusions, &spam, &potential, &bulk};
    if (std::any_of(spamMaps.begin(), spamMaps.end(),
                    [this](CSettingsMap* map) { return ChangesValuesInForce(*map); })) {
        for (CSettingsMap* map : spamMaps) map->Save(false);
        int16_t spamStage = 0;
        RunGuarded([&] {
            std::string certifiers;
            const bool exempt = ReadVBRSettings(db, domain, certifiers);
            GenerateOutbreakSpamRule(&exclusions, &potential, &spam, &bulk, certifiers, exempt, OutbreakOnError(db),
                                     spamStage, db, domain);
        });
        stages.Add(spamStage);
    }

    CSettingsMap virus(&db, domain);
    // The virus rule depends on a single section and is handled apart, so a change to the spam
    // values does not write it again.
    if (SaveSection(virus, kVirus, domain)) {
        int16_t virusStage = 0;
        RunGuarded([&] { GenerateOutbreakVirusRule(&virus, OutbreakOnError(db), virusStage, db, domain); });
        stages.Add(virusStage);
    }
    // Marked once, after both rules are done, so the stages are not announced before their rules
    // are stored.
    stages.Mark(Rules());

    // The proxy is the gateway's own way out: global only.
    if (domain == 0) SaveProxy();
}

void COutbreakProtection::SaveProxy() {
    // The shown placeholder posted back keeps the stored password; a new
    // one is stored scrambled.
    CSettingsMap proxy(&Database(), 0);
    proxy.Load(kProxy, 0, false);
    std::vector<SettingRecord> records;
    for (SettingRecord record : RecordsOfThePage(proxy)) {
        if (record.name == "ProxyPassword") {
            // Dropping the record keeps the placeholder out of the form, so it cannot overwrite
            // the real password.
            if (IsHiddenSecret(record.value)) continue;
            std::string stored;
            // A failure throws before ApplyForm, so no proxy value is saved.
            if (!EncodeStoredPassword(Database(), record.value, stored))
                ThrowPageError(Database().LastError(), __LINE__);
            record.value = stored;
        }
        records.push_back(std::move(record));
    }
    proxy.ApplyForm(records);
    proxy.Save(false);
}

std::vector<RuleSwitch> COutbreakProtection::RuleSwitches() const {
    return {{RuleOutbreakSpam, kSpam, ",Enable,"}, {RuleOutbreakVirus, kVirus, ",Enable,"}};
}

void COutbreakProtection::Show(int64_t domain) {
    for (const char* section : {kOutbreak, kExclusions, kSpam, kPotentialSpam, kBulk, kVirus})
        ShowSection(section, domain);
    ShowProxy();
    ShowRuleStates(domain);
    if (domain != 0) {
        // The two sections checked are the ones that hold the "Enable" switches of the page's two
        // rules.
        const bool deviates =
            HasDomainSettings(Database(), domain, kSpam) || HasDomainSettings(Database(), domain, kVirus);
        Document().AddElement("Deviates", deviates ? "YES" : "NO");
    } else {
        WriteDeviants(kSpam);
        WriteDeviants(kVirus);
    }
}

void COutbreakProtection::ShowProxy() {
    CSettingsMap proxy(&Database(), 0);
    proxy.Load(kProxy, 0, false);
    std::string password;
    if (proxy.Lookup("ProxyPassword", password) && !password.empty()) {
        // The placeholder is put into a local map that is not saved, so the stored password stays
        // as it is; SaveProxy recognises it when it is posted back. An empty password is shown
        // empty, which tells the page that none is set.
        proxy.SetString("ProxyPassword", kHiddenSecret);
        proxy.MergeChanges();
    }
    proxy.WriteXml(Document(), kProxy, 0);
}
