/*
 * Runs two settings pages around the spam daemon: the domain-aware one that switches its use on
 * and tests the connection, and the global one that tunes a local daemon. The first relies on the
 * common save, show and reset flow and afterwards starts or stops the local daemon to match the
 * stored settings. The second reads its whole form, stores it in the shared sections, then
 * rewrites the daemon's configuration, generates the learning rule and signals the daemon's
 * threads. Both work without a daemon manager; the settings are then stored and no thread is told.
 */
#include "webpages/SpamDaemonPages.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/messages/TrafficStatistics.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/rules/SystemRules.h"
#include "screening/spamd/SpamDConfig.h"
#include "services/Services.h"
#include "webpages/SettingValueCheck.h"

#include <strings.h>

#include <cstdlib>
#include <new>
#include <string>

namespace {
constexpr int kTextSpamdNoAnswer = 1497;
constexpr int kTextChooseYesOrNo = 2753;

// A check box posts YES or NO; 1 and 0 are taken too.
bool ReadFlag(const std::string& text, bool& flag) {
    // The comma operator sets the flag and returns true in one statement. The second operand is
    // needed: returning the assignment itself would make a valid "NO" look like a refused value.
    // Other text leaves the flag untouched.
    if (strcasecmp(text.c_str(), "YES") == 0 || text == "1") return flag = true, true;
    if (strcasecmp(text.c_str(), "NO") == 0 || text == "0") return flag = false, true;
    return false;
}

// Null when the program has no services or no daemon manager, so each caller tests the result.
CSpamDConfig* Manager(const Services* services) { return services ? services->spamd : nullptr; }

// Brings folders to one spelling before they are compared and stored: "bayes/spam" and
// "bayes/spam/" both become the latter, so the slash alone does not count as a change.
std::string WithTrailingSlash(std::string folder) {
    if (folder.empty() || folder.back() != '/') folder += '/';
    return folder;
}
} // namespace

CXMLDataClass* CSpamDGUI::CreateInstance(CISAPIData& request) { return new (std::nothrow) CSpamDGUI(request); }
CXMLDataClass* CLocalSpamDGUI::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CLocalSpamDGUI(request);
}

// ---- spamd ----------------------------------------------------------------------

std::vector<int> CSpamDGUI::ResetEditors() const { return {RuleSpamAssassin}; }

std::vector<RuleSwitch> CSpamDGUI::RuleSwitches() const { return {{RuleSpamAssassin, "SpamD", ",EnableSpamD,"}}; }

int CSpamDGUI::HandleRequest(PageDescriptor& page) {
    // Caught before the common handler, which would otherwise treat the post as a save.
    if (m_request.IsPostXml() && strcasecmp(QueryText("Action").c_str(), "Test") == 0) {
        // Called only for its check that the caller administers the requested domain; the result
        // is not needed.
        ChooseDomain();
        TestDaemon();
        return 0;
    }
    const int result = CDomainSettingsPage::HandleRequest(page);
    int64_t reset = 0;
    // Runs after the common handler, so it sees the rows as saved or reset. A reset counts like a
    // save because it can remove a domain's own EnableSpamD. Merely viewing the page leaves the
    // daemon alone.
    if (m_request.IsPostXml() || m_request.GetInt64("resetDomainDeviation", reset, true)) ApplyDaemonState();
    return result;
}

void CSpamDGUI::TestDaemon() {
    // Host and port are global, and the test connects from the gateway to
    // any address it is given.
    RequireGlobalAdmin();
    std::string host;
    int32_t port = 0;
    m_request.GetString("Host", host);
    m_request.GetInt("Port", port);
    const Services* services = ProgramServices();
    const uint32_t timeoutMs = services ? services->spamdPingTimeoutMs : 10000;
    // The port is tested first, so the ping is only tried with 1 to 65535. A bad port and a silent
    // daemon give the same message.
    if (port <= 0 || port > 65535 || !PingSpamd(host, port, timeoutMs))
        ThrowPageError(GetLanguageText(kTextSpamdNoAnswer), __LINE__);
}

void CSpamDGUI::Regenerate(std::vector<CSettingsMap>& maps, int64_t domain, CStageList& stages) {
    // "0" is the value used when no action is stored; it leads to exemptCertified being true
    // below.
    std::string onCertified = "0", certifiers;
    const CGlobalSettingsMap& daemon = GlobalSettings("SpamDConfig");
    int16_t stage = 0;
    RunGuarded([&] {
        // Both VBR settings are read at domain 0, whichever domain is being saved.
        ReadSetting(Database(), 0, "VBR", "OnCertifiedAction", onCertified);
        ReadSetting(Database(), 0, "VBR", "TrustedCertifiers", certifiers);
        const bool exemptCertified = std::atoi(onCertified.c_str()) == 0;
        GenerateSpamAssassinRule(&maps[0], certifiers, exemptCertified, daemon.GetInt("OnError", 0), stage, Database(),
                                 domain);
        // The learning rule has no domain of its own, so saving a domain's settings does not write
        // it again.
        if (domain == 0) GenerateBayesianLearningRule(&daemon, &maps[0], stage, Database());
    });
    stages.Add(stage);
}

void CSpamDGUI::ApplyDaemonState() {
    CSpamDConfig* manager = Manager(ProgramServices());
    if (!manager) return;
    const bool enabled = IsSpamDEnabled(Database());
    // The manager learns the new state before the daemon is started or stopped.
    manager->SetEnabled(enabled);
    // Both conditions are needed. With the check enabled but LocalSpamD off, the daemon in use is
    // elsewhere, and a local one is stopped just as when the check is disabled.
    if (enabled && GlobalSettings("SpamDConfig").GetBool("LocalSpamD", false))
        manager->StartSpamd();
    else
        manager->KillSpamd();
}

// ---- local_spamd_config ---------------------------------------------------------

namespace {
// The names in these three tables are both the posted fields and the setting names in SpamDConfig.
// Save sizes its arrays by them and walks them by index, so a name added here is read, checked as
// its table's kind and stored without further code.
const char* const kIntegerFields[] = {"AutoUpdate",    "UpdateHours",         "BayesMinHam", "BayesMinSpam",
                                      "BayesLearning", "LearnSizeLimitBytes", "LearnHours",  "MaxBayesTokens",
                                      "MaxThreads",    "MaxChildren"};
const char* const kFlagFields[] = {"SAUpdate",         "EnableBayes",          "LearnSizeLimit",
                                   "BayesAutoLearn",   "BayesLearnHamOutOnly", "BayesLearnSpamInOnly",
                                   "BayesExpireTokens"};
const char* const kTextFields[] = {"AutoHamScore", "AutoSpamScore", "SpamLearnAddress", "HamLearnAddress"};
} // namespace

int CLocalSpamDGUI::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    CSpamDConfig* manager = Manager(ProgramServices());
    if (!m_request.IsPostXml()) {
        GlobalSettings("SpamDConfig").WriteXml(Document());
        // The two Bayes folders on this form are kept in Directories and not in SpamDConfig.
        GlobalSettings("Directories").WriteXml(Document());
        return 0;
    }
    const std::string action = QueryText("Action");
    if (strcasecmp(action.c_str(), "UpdateNow") == 0) {
        // Only signals the event and returns: the form's other fields are not saved, and the
        // request does not wait for the update.
        if (manager) manager->UpdateNowEvent().Set();
        return 0;
    }
    if (strcasecmp(action.c_str(), "LearnNow") == 0) {
        if (manager) manager->LearnNowEvent().Set();
        return 0;
    }
    Save(manager);
    return 0;
}

void CLocalSpamDGUI::Save(CSpamDConfig* manager) {
    // Every field is read and checked before the first is set: a missing or
    // malformed one leaves the process-wide options as they were.
    int integers[std::size(kIntegerFields)] = {};
    bool flags[std::size(kFlagFields)] = {};
    std::string texts[std::size(kTextFields)];
    for (size_t i = 0; i < std::size(kIntegerFields); ++i) {
        const std::string value = PostedField(kIntegerFields[i]);
        // The check has to come before atoi, which would silently turn text that is no number into
        // 0.
        if (!IsValidSettingValue(SettingValueKind::Count, value))
            RefuseField(RefusalTextId(SettingValueKind::Count), kIntegerFields[i]);
        integers[i] = std::atoi(value.c_str());
    }
    for (size_t i = 0; i < std::size(kFlagFields); ++i) {
        const std::string value = PostedField(kFlagFields[i]);
        if (!ReadFlag(value, flags[i])) RefuseField(kTextChooseYesOrNo, kFlagFields[i]);
    }
    for (size_t i = 0; i < std::size(kTextFields); ++i) texts[i] = PostedField(kTextFields[i]);
    // The scores are stored as text with the other text fields, so their format needs this
    // separate check. It still runs before anything is set.
    for (const char* score : {"AutoHamScore", "AutoSpamScore"})
        if (!IsValidSettingValue(SettingValueKind::Score, PostedField(score)))
            RefuseField(RefusalTextId(SettingValueKind::Score), score);
    const std::string bayesSpam = PostedField("BayesSpam");
    const std::string bayesHam = PostedField("BayesHam");

    CGlobalSettingsMap& daemon = GlobalSettings("SpamDConfig");
    bool changed = false;
    // The |= is deliberate: it calls the setter every time, whereas || would skip all remaining
    // setters after the first change.
    for (size_t i = 0; i < std::size(kIntegerFields); ++i) changed |= daemon.SetInt(kIntegerFields[i], integers[i]);
    for (size_t i = 0; i < std::size(kFlagFields); ++i) changed |= daemon.SetBool(kFlagFields[i], flags[i]);
    for (size_t i = 0; i < std::size(kTextFields); ++i) changed |= daemon.SetString(kTextFields[i], texts[i]);
    CGlobalSettingsMap& directories = GlobalSettings("Directories");
    changed |= directories.SetString("BayesSpam", WithTrailingSlash(bayesSpam));
    changed |= directories.SetString("BayesHam", WithTrailingSlash(bayesHam));
    // Unchanged: nothing is written, the rule stays as it is and the
    // daemon's threads go on as they are.
    if (!changed) return;
    // One flag covers both sections, so both are saved even if only one of them changed.
    daemon.Save(&Database());
    directories.Save(&Database());

    // Takes its values from the shared section, so it must follow the setters above.
    RewriteDaemonConfig();

    CSettingsMap spamD(&Database(), 0);
    spamD.Load("SpamD", 0, false);
    int16_t stage = 0;
    // A database error here is reported but does not stop the request, so the threads below are
    // still told about the saved settings.
    RunGuarded([&] { GenerateBayesianLearningRule(&daemon, &spamD, stage, Database()); });
    CStageList stages;
    stages.Add(stage);
    stages.Mark(Rules());

    // Each daemon thread reads its timer settings again.
    if (manager) {
        manager->RestartEvent().Set();
        manager->UpdateSettingsChangedEvent().Set();
        manager->LearnSettingsChangedEvent().Set();
    }
}

std::string CLocalSpamDGUI::PostedField(const char* name) {
    std::string value;
    m_request.GetXmlString(name, value);
    return value;
}

// Puts the field's name in place of the first "%s" of the message; a text without one is used as
// it is. It always throws, so Save can go on after a check without testing a result.
void CLocalSpamDGUI::RefuseField(int textId, const char* field) const {
    std::string text = GetLanguageText(textId);
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, field);
    CStr message(text);
    throw CExceptObj(&message, field, "SpamDaemonPages.cpp", __LINE__, true, 0, 0);
}

void CLocalSpamDGUI::RewriteDaemonConfig() {
    const CGlobalSettingsMap& daemon = GlobalSettings("SpamDConfig");
    // The parts are joined without a separator, so this relies on the folder ending in a slash.
    const std::string file = CSpamDConfig::SpamAssassinFolder() + "rules/local.cf";
    // A failed rewrite is not the form's fault: the settings are saved.
    qm::RewriteIniValue(file, "use_bayes", daemon.GetBool("EnableBayes", false) ? "1" : "0");
    // SpamAssassin has its own option names, so each setting is mapped by hand: a BayesMinHam of
    // 200 is written as 200 under bayes_min_ham_num, and switches are written as 1 or 0.
    qm::RewriteIniValue(file, "bayes_min_ham_num", std::to_string(daemon.GetInt("BayesMinHam", 0)));
    qm::RewriteIniValue(file, "bayes_min_spam_num", std::to_string(daemon.GetInt("BayesMinSpam", 0)));
    qm::RewriteIniValue(file, "bayes_auto_expire", daemon.GetBool("BayesExpireTokens", false) ? "1" : "0");
    qm::RewriteIniValue(file, "bayes_expiry_max_db_size", std::to_string(daemon.GetInt("MaxBayesTokens", 0)));
}
