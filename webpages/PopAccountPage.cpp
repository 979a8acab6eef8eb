#include "webpages/PopAccountPage.h"

#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/PopSources.h"
#include "foundation/xml/XmlDocument.h"

#include <new>
#include <vector>

CXMLDataClass* CPOPAccountGUI::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CPOPAccountGUI(request);
}

void CPOPAccountGUI::DeleteSelected() {
    CSmtpDB& db = Db();
    // The schema's cascade takes the account's remembered message ids.
    for (const int64_t id : ReadSelected()) RemoveItem(db, "externalmailsources", id);
}

void CPOPAccountGUI::WriteList() {
    CSmtpDB& db = Db();
    const int64_t domain = ListDomain();
    std::vector<PopSourceRecord> rows;
    ReadWindow([&](int64_t count, int64_t skip, int64_t& total) {
        rows.clear();
        total = 0;
        ReadPopSourcesPage(db, rows, count, skip, total, domain);
    });
    CXmlDocument& doc = m_request.Document();
    for (const PopSourceRecord& row : rows) {
        WritePopSourceXml(doc, row);
        doc.EnterElement();
        doc.AddElement("DomainName", GetDomainName(row.domainid));
        doc.LeaveElement();
    }
    AddPagingInfo();
}

void CPOPAccountGUI::WriteForm() {
    PopSourceRecord account;
    int64_t id = 0;
    if (ReadFormId(id)) {
        if (!ReadPopSource(Db(), account, id) || account.id == 0) EndWithText(1462);
    } else {
        WriteMenu({{"All", 1}, {"NoGlobal", 1}});
        m_request.GetInt64("domain", account.domainid, true);
    }
    WritePopSourceXml(m_request.Document(), account);
}

void CPOPAccountGUI::ReadForm(PopSourceRecord& account) {
    m_request.GetInt64("id", account.id, true);
    int16_t disabled = 0;
    bool keepDays = true;
    std::string password;
    m_request.GetXmlInt64("Domain", account.domainid);
    m_request.GetXmlShort("Disabled", disabled);
    account.port = ReadPort("Port");
    m_request.GetXmlShort("SSL", account.ssl);
    m_request.GetXmlShort("APOP", account.apop);
    m_request.GetXmlShort("LeaveMessages", account.leave_messages);
    m_request.GetXmlShort("DeleteDays", account.delete_days);
    m_request.GetXmlShort("Interval", account.interval);
    m_request.GetXmlShort("Timeout", account.timeout);
    m_request.GetXmlShort("RCPTParseReceived", account.use_rcpt_received);
    m_request.GetXmlShort("RCPTSkipReceived", account.rcpt_skip_received);
    m_request.GetXmlShort("IPParseReceived", account.use_ip_received);
    m_request.GetXmlShort("IPSkipReceived", account.ip_skip_received);
    m_request.GetXmlShort("IPParseHeader", account.use_ip_header);
    m_request.GetXmlString("Name", account.Name);
    account.Host = ReadHost("Host");
    m_request.GetXmlString("AuthLogon", account.AuthLogon);
    m_request.GetXmlString("AuthPassword", password);
    m_request.GetXmlString("IPHeader", account.IPHeader);
    m_request.GetXmlList("RCPTHeaders", account.RCPTHeaders);
    m_request.GetXmlBool("DeleteDaysCheck", keepDays);
    account.enabled = disabled != 0 ? 0 : 1;
    if (!keepDays) account.delete_days = 0;
    // The placeholder the form shows keeps the stored secret.
    if (!IsHiddenSecret(password)) account.AuthPassword = password;
}

void CPOPAccountGUI::Save() {
    CSmtpDB& db = Db();
    PopSourceRecord account;
    int64_t id = 0;
    if (m_request.GetInt64("id", id, true) && id > 0 && !ReadPopSource(db, account, id)) account = PopSourceRecord();
    ReadForm(account);
    if (!WritePopSource(db, account, account.id)) EndWithText(1525);
    WritePopSourceXml(m_request.Document(), account);
}

bool CPOPAccountGUI::RunPostedAction() {
    if (ActionIs("Enable"))
        SetEnabled();
    else if (ActionIs("CheckNow"))
        CheckNow();
    else if (ActionIs("TestNow"))
        TestNow();
    else
        return false;
    return true;
}

void CPOPAccountGUI::SetEnabled() {
    int64_t id = 0;
    bool enabled = false;
    m_request.GetInt64("id", id);
    m_request.GetBool("enabled", enabled);
    WritPopSourceIsEnabled(Db(), id, enabled);
}

void CPOPAccountGUI::CheckNow() {
    CSmtpDB& db = Db();
    IEngineControl* engine = Engine();
    if (!engine) return;
    // The engine's own spawn: its pool and its lock on the polled hosts
    // keep one host from being fetched twice, by the router or by a page.
    for (const int64_t id : ReadSelected()) {
        PopSourceRecord account;
        if (!ReadPopSource(db, account, id) || account.id == 0) continue;
        engine->SpawnPopThread(account, false, nullptr);
    }
}

void CPOPAccountGUI::TestNow() {
    PopSourceRecord account;
    // A posted placeholder stands for the stored password of the account
    // shown; without one it is taken as typed.
    account.AuthPassword = kHiddenSecret;
    int64_t id = 0;
    if (m_request.GetInt64("id", id, true) && id > 0) {
        PopSourceRecord stored;
        if (ReadPopSource(Db(), stored, id) && stored.id != 0) account.AuthPassword = stored.AuthPassword;
    }
    ReadForm(account);
    const std::string result =
        RunTest([&account](IEngineControl& engine,
                           const TestRunHolder& run) { return engine.SpawnPopThread(account, true, run) != nullptr; },
                kTextSpawnFailed, 1764);
    WriteResult(result);
}
