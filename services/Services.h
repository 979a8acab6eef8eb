#pragma once
// The long-lived parts of one program, built once by its main (and by the
// test programs' main) and handed by reference to the engine, the web
// server, the request controller, the pages and the worker threads: they
// find each other through it rather than through process-wide hooks.
#include "foundation/threads/ThreadDatabase.h"
#include "services/PageRegistry.h"

#include <string>
#include <vector>

class CLanguageStrings;
class CRuleChangeSink;
class CRulesMgr;
class CSessionMap;
class CSmtpDB;
class CSystemMessageQueue;
class IEngineControl;
class IMaintenanceClock;
class IWebServer;

struct Services {
    ThreadDatabaseFactory databases;
    CLanguageStrings* texts = nullptr;
    CRuleChangeSink* ruleChanges = nullptr;
    CRulesMgr* rules = nullptr;
    // Set while an engine runs.
    IEngineControl* engine = nullptr;
    IWebServer* webServer = nullptr;
    CSessionMap* sessions = nullptr;
    PageRegistry* pages = nullptr;
    // The page table's XML-RPC row: the XML-RPC program makes its page.
    PageFactory xmlRpcPage = nullptr;
    CSystemMessageQueue* systemMessages = nullptr;
    const IMaintenanceClock* clock = nullptr;
    // The nightly overview report mail (a step of the nightly pass).
    void (*overviewReports)(CSmtpDB& db, const IMaintenanceClock& clock) = nullptr;

    // The names of the parts not filled in; empty when every one is.
    std::vector<std::string> Missing() const;
};
