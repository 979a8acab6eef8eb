#pragma once
// The long-lived parts of one program, built once by its main (and by the
// test programs' main) and handed by reference to the engine, the web
// server, the request controller, the pages and the worker threads: they
// find each other through it rather than through process-wide hooks.
#include "database/directory/Users.h"
#include "foundation/threads/ThreadDatabase.h"
#include "services/PageRegistry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qm {
class Event;
}
class CAVPluginList;
class CBATV;
class CLanguageStrings;
class CListImportGate;
struct MessageRecord;
class CRuleChangeSink;
class CRulesMgr;
class CSessionMap;
class CSmtpDB;
class CSpamDConfig;
class CTScanner;
class CURIBlacklistCache;
class CSystemMessageQueue;
class CSystemMailWorker;
class IEngineControl;
class IMaintenanceClock;
class IUpdateControl;
class CPageTestRuns;
class IWebServer;
struct UserRecord;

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
    const CSystemMessageQueue* systemMessages = nullptr;
    // Makes and queues the mail a page hands on, off the request's path.
    CSystemMailWorker* systemMail = nullptr;
    const IMaintenanceClock* clock = nullptr;
    // What the settings pages reload or rotate: the antivirus plug-ins and
    // the BATV keys.
    CAVPluginList* antivirus = nullptr;
    CBATV* batv = nullptr;
    // Sends one user's quarantine report now (the user pages' list action);
    // the mail engine's report code, which the pages cannot reach directly.
    using QuarantineReportSender = bool (*)(CSmtpDB& db, const CSystemMessageQueue& messages, const UserRecord& user,
                                            const IMaintenanceClock& clock);
    QuarantineReportSender quarantineReports = nullptr;

    // The engine's mail to a user who becomes valid: the account writers of
    // the pages, the log-on and the SMTP verification send it.
    using WelcomeMessage = void (*)(const UserRecord& user, CSmtpDB& db, const CSystemMessageQueue& messages);
    WelcomeMessage welcomeMessages = nullptr;

    // The failure notice to a message's sender for the message pages (the
    // engine's writer): the notice, state 4 and the message file deleted.
    using FailureNotice = bool (*)(const std::string& transcript, const std::string& file, CSmtpDB& db,
                                   const CSystemMessageQueue& messages, const MessageRecord& message);
    FailureNotice failureNotice = nullptr;

    // The nightly overview report mail (a step of the nightly pass).
    void (*overviewReports)(CSmtpDB& db, const CSystemMessageQueue& messages, const IMaintenanceClock& clock) = nullptr;
    // What the spam pages drive: the local spam daemon's manager, the cache
    // of URI blocklist hosts and the outbreak scanner.
    CSpamDConfig* spamd = nullptr;
    CURIBlacklistCache* uriBlocklists = nullptr;
    CTScanner* outbreakScanner = nullptr;
    // How long the spamd page's Test waits for a daemon's answer.
    uint32_t spamdPingTimeoutMs = 10000;

    // The update check and its install thread (the software update pages).
    IUpdateControl* updates = nullptr;
    // The server pages' test and re-verification runs across requests.
    CPageTestRuns* pageTests = nullptr;
    // The one list import that runs at a time (the list import page).
    CListImportGate* listImports = nullptr;
    // The program's stop event (set when the engine stops or
    // re-initialises): the worker threads a page starts end on it.
    qm::Event* stopEvent = nullptr;
    // The welcome message bound to this program's queue, for the account
    // writers; none without either.
    WelcomeMessageSender WelcomeSender() const;

    // The names of the parts not filled in; empty when every one is.
    std::vector<std::string> Missing() const;
};
