/*
 * Builds the object that owns the program's long-lived parts and fills its table of pointers and
 * functions, through which other code reaches them. Some entries point into the object itself,
 * some to shared instances obtained elsewhere, and some are small adapters defined here. The table
 * must therefore not be used once the object is gone. The log's settings source is hooked up last
 * and unhooked first.
 */
#include "SMTPEngine/entry/ProgramRoot.h"

#include "SMTPEngine/notices/DeliveryNotices.h"
#include "SMTPEngine/notices/QuarantineReport.h"
#include "SMTPEngine/notices/SystemAlerts.h"
#include "SMTPEngine/maintenance/UpdateControl.h"
#include "database/connection/GlobalSettings.h"
#include "foundation/config/EngineServices.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/log/LogSettings.h"
#include "screening/av/AVPlugin.h"
#include "screening/verify/BatvTag.h"
#include "screening/rules/RulesMgr.h"
#include "screening/spamd/SpamDConfig.h"
#include "screening/av/TScanner.h"
#include "screening/dns/UriBlocklists.h"
#include "services/MaintenanceClock.h"
#include "services/SessionMap.h"
#include "services/XSLTranslator.h"
#include "web/WebServer.h"
#include "webpages/OverviewReports.h"
#include "xmlrpc/XmlRpc.h"

void RenderThroughXslt(const std::string& stylesheetPath, const std::string& language, const std::string& xmlText,
                       std::string& out) {
    // A temporary translator serves each call, so callers share no translator object.
    CXSLTranslator().Transform(stylesheetPath, language, xmlText, out);
}

namespace {
// One user's report on request: with the links the nightly pass gives it.
bool SendQuarantineReportNow(CSmtpDB& db, const CSystemMessageQueue& messages, const UserRecord& user,
                             const IMaintenanceClock& clock) {
    CQuarantineReport report(db, messages, clock);
    // Read through the caller's connection on each request, and set before SendReport runs.
    report.SetServerURL(GetServerURL(db));
    return report.SendReport(user);
}

// The log thread works by the engine's global sections, loaded at start and
// at every re-initialisation, and by what the log settings page sets in them.
bool GlobalLogSetting(std::string_view section, std::string_view name, std::string& value) {
    // The section is looked up afresh on each call, so no reference to it is held across a
    // re-initialisation.
    return GlobalSettings(section).Lookup(name, value);
}
} // namespace

ProgramRoot::ProgramRoot(PageTableFiller pages, TemplateRenderer renderer) : systemMessages_(std::move(renderer)) {
    webServer_ = std::make_unique<CWebServer>(services_, pages);
    services_.databases = [] { return CreateThreadDatabase(); };
    services_.texts = &CLanguageStrings::Instance();
    // One rules manager fills both this entry and the next.
    services_.ruleChanges = &GetRulesMgr();
    services_.rules = &GetRulesMgr();
    // A borrowed pointer: webServer_ keeps ownership.
    services_.webServer = webServer_.get();
    services_.sessions = &sessions_;
    services_.pages = &pages_;
    services_.xmlRpcPage = &CXmlRpc::CreateInstance;
    services_.systemMessages = &systemMessages_;
    services_.systemMail = &systemMail_;
    services_.clock = &SystemMaintenanceClock();
    services_.antivirus = &CAVPluginList::Instance();
    services_.batv = &GetBATV();
    services_.quarantineReports = &SendQuarantineReportNow;
    services_.welcomeMessages = &SendWelcomeMessage;
    // Adapts SendPermFailureDSN to the entry's five arguments by fixing its last three flags.
    services_.failureNotice = [](const std::string& transcript, const std::string& file, CSmtpDB& db,
                                 const CSystemMessageQueue& messages, const MessageRecord& message) {
        return SendPermFailureDSN(transcript, file, db, messages, message, false, true, true);
    };
    services_.overviewReports = &SendOverviewReports;
    services_.spamd = &CSpamDConfig::Instance();
    services_.uriBlocklists = &CURIBlacklistCache::Instance();
    services_.outbreakScanner = &CTScanner::Instance();
    // updates_ was built on systemMessages_, which is declared before it and so exists first.
    services_.updates = &updates_;
    services_.pageTests = &pageTests_;
    services_.listImports = &listImports_;
    services_.stopEvent = &ShutdownEvent();
    SetLogSettingsSource(LogSettingsSource{&GlobalLogSetting, nullptr});
}

// The body runs before any member is destroyed, so the source is replaced by an empty one while
// all parts still exist.
ProgramRoot::~ProgramRoot() { SetLogSettingsSource(LogSettingsSource{}); }
