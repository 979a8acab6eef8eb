/*
 * Gives the server pages their common steps: the administrator check, reading and refusing posted
 * fields, token-checked deletion from lists, and test runs with a limited wait. EndWithText
 * throws, so Db, ReadHost and ReadPort return only when they have a usable value. RunTest takes a
 * waiting place, lets the caller's spawn start a worker, waits for the shared result and turns the
 * outcome into text for the page.
 */
#include "webpages/ServerPage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageTestRuns.h"
#include "services/Services.h"

namespace {
constexpr const char* kServerPageSource = "ServerPage.cpp";

// Uses the language of the Setup section, "en" when none is set, where the other messages here go
// through GetLanguageText.
std::string SystemLanguageText(int id) {
    std::string language = GlobalSettings("Setup").GetString("Language");
    if (language.empty()) language = "en";
    return CLanguageStrings::Instance().GetString(language, id);
}

// Holds a place among the waiting pages for one test.
class WaitPlace {
public:
    WaitPlace(CPageTestRuns& runs, unsigned limit) : runs_(runs), held_(runs.EnterWait(limit)) {}
    ~WaitPlace() {
        // Only a place that was granted is given back, which keeps the count of waiting pages
        // balanced.
        if (held_) runs_.LeaveWait();
    }
    // A copy would give the same place back twice.
    WaitPlace(const WaitPlace&) = delete;
    WaitPlace& operator=(const WaitPlace&) = delete;
    bool Held() const { return held_; }

private:
    CPageTestRuns& runs_;
    bool held_;
};
} // namespace

int CServerPage::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    Dispatch();
    return 0;
}

void CServerPage::RunListAction() {
    if (!ActionIs("Delete")) return;
    RequireToken();
    DeleteSelected();
}

uint32_t CServerPage::TestWaitSeconds() {
    const int seconds = GlobalSettings("HTTP").GetInt("TestWaitSeconds", 60);
    // Clamped before the conversion, as a negative number would turn into a huge unsigned wait.
    return seconds < 1 ? 1u : uint32_t(seconds);
}

unsigned CServerPage::TestWaitLimit() {
    const int pool = GlobalSettings("Domain").GetInt("HTTPThreadPool", 5);
    // The default pool of 5 lets four pages wait; a pool of one or less gives 0.
    return pool < 2 ? 0u : unsigned(pool - 1);
}

CSmtpDB& CServerPage::Db() {
    CSmtpDB* db = m_request.Database();
    if (!db) EndWithText(1149);
    return *db;
}

std::string CServerPage::FilledText(int textId, const std::string& field) const {
    std::string text = GetLanguageText(textId);
    // Installed texts are filled by hand, never used as a format.
    if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, field);
    return text;
}

void CServerPage::EndWithText(int textId, const std::string& field) const {
    throw CExceptObj(CStr(FilledText(textId, field)), kServerPageSource, __LINE__);
}

bool CServerPage::ReadFormId(int64_t& id) { return m_request.GetInt64("id", id, true) || m_request.GetFormId(id); }

int64_t CServerPage::ListDomain() {
    int64_t domain = -1;
    m_request.GetInt64("domain", domain, true);
    return domain;
}

std::string CServerPage::ReadHost(const char* name, int labelId) {
    std::string host;
    m_request.GetXmlString(name, host);
    // Blanks alone count as empty, but a host with blanks around it is returned untrimmed.
    if (host.find_first_not_of(" \t\r\n") == std::string::npos) EndWithText(kTextEmptyField, GetLanguageText(labelId));
    return host;
}

// Port 40000 is returned as -25536; a reader gets it back by converting to uint16_t first.
int16_t CServerPage::ReadPort(const char* name) {
    int32_t port = 0;
    m_request.GetXmlInt(name, port);
    if (port < 1 || port > 65535) EndWithText(kTextBadPort, GetLanguageText(kTextPortLabel));
    // The columns are 16-bit: ports above 32767 are kept by their bits.
    return int16_t(uint16_t(port));
}

IEngineControl* CServerPage::Engine() const {
    const Services* services = m_request.ProgramServices();
    return services ? services->engine : nullptr;
}

CPageTestRuns* CServerPage::TestRuns() const {
    const Services* services = m_request.ProgramServices();
    return services ? services->pageTests : nullptr;
}

std::string CServerPage::RunTest(const Spawn& spawn, int spawnFailedTextId, int emptyTextId, const Describe& describe) {
    CPageTestRuns* runs = TestRuns();
    if (!runs) return GetLanguageText(kTextTestsBusy);
    // A waiting page holds a web worker: the last one stays for the others.
    WaitPlace place(*runs, TestWaitLimit());
    // The place is held until this function returns or throws, so it covers the whole wait.
    if (!place.Held()) return GetLanguageText(kTextTestsBusy);
    IEngineControl* engine = Engine();
    // The worker keeps its own share of the run: if the wait runs out, it
    // still writes into live memory and frees it when it ends.
    TestRunHolder run = std::make_shared<TestRunResult>();
    if (!engine || !spawn(*engine, run)) return GetLanguageText(spawnFailedTextId);
    const uint32_t seconds = TestWaitSeconds();
    // The text is read only after the worker has ended; on a timeout the worker may still be
    // writing to it.
    if (!runs->WaitForEnd(*run, seconds)) return FilledText(kTextTestUnfinished, std::to_string(seconds));
    if (run->text.empty()) return SystemLanguageText(emptyTextId);
    return describe ? describe(run->text) : run->text;
}

void CServerPage::WriteResult(const std::string& text) { m_request.Document().AddElement("Result", text); }
