#pragma once
// The program's long-lived parts, made once by main in the order the program
// has always made them, and the Services that hands them on. The engine
// fills in its own part while it runs.
#include "SMTPEngine/maintenance/UpdateControl.h"
#include "services/ListImportGate.h"
#include "services/PageRegistry.h"
#include "services/PageTestRuns.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/SystemMailWorker.h"
#include "services/SystemMessage.h"

#include <memory>

class CWebServer;

// The program's renderer of system messages: XSLT.
void RenderThroughXslt(const std::string& stylesheetPath, const std::string& language, const std::string& xmlText,
                       std::string& out);

class ProgramRoot {
public:
    // `pages` fills the page table at each start of the web server;
    // `renderer` renders the system messages' templates.
    ProgramRoot(PageTableFiller pages, TemplateRenderer renderer);
    ~ProgramRoot();
    ProgramRoot(const ProgramRoot&) = delete;
    ProgramRoot& operator=(const ProgramRoot&) = delete;

    Services& Get() { return services_; }

private:
    Services services_;
    PageRegistry pages_;
    CSessionMap sessions_;
    CSystemMessageQueue systemMessages_;
    CEngineUpdates updates_{systemMessages_};
    CPageTestRuns pageTests_;
    CListImportGate listImports_;
    // Ends after the web server, whose pages post to it, and before the
    // parts its jobs use.
    CSystemMailWorker systemMail_;
    std::unique_ptr<CWebServer> webServer_;
};
