#include "SMTPEngine/entry/ProgramRoot.h"

#include "foundation/config/LanguageStrings.h"
#include "screening/AVPlugin.h"
#include "screening/BatvTag.h"
#include "screening/RulesMgr.h"
#include "screening/SpamDConfig.h"
#include "screening/TScanner.h"
#include "screening/UriBlocklists.h"
#include "services/MaintenanceClock.h"
#include "services/SessionMap.h"
#include "services/XSLTranslator.h"
#include "web/WebServer.h"
#include "xmlrpc/XmlRpc.h"

void RenderThroughXslt(const std::string& stylesheetPath, const std::string& language, const std::string& xmlText,
                       std::string& out) {
    CXSLTranslator().Transform(stylesheetPath, language, xmlText, out);
}

ProgramRoot::ProgramRoot(PageTableFiller pages, TemplateRenderer renderer) : systemMessages_(std::move(renderer)) {
    webServer_ = std::make_unique<CWebServer>(services_, pages);
    services_.databases = [] { return CreateThreadDatabase(); };
    services_.texts = &CLanguageStrings::Instance();
    services_.ruleChanges = &GetRulesMgr();
    services_.rules = &GetRulesMgr();
    services_.webServer = webServer_.get();
    services_.sessions = &CSessionMap::Instance();
    services_.pages = &pages_;
    services_.xmlRpcPage = &CXmlRpc::CreateInstance;
    services_.systemMessages = &systemMessages_;
    services_.clock = &SystemMaintenanceClock();
    services_.antivirus = &CAVPluginList::Instance();
    services_.batv = &GetBATV();
    services_.spamd = &CSpamDConfig::Instance();
    services_.uriBlocklists = &CURIBlacklistCache::Instance();
    services_.outbreakScanner = &CTScanner::Instance();
}

ProgramRoot::~ProgramRoot() = default;
