/*
 * Lists, edits, saves and tests the mail servers that domains use. Saving and testing read the
 * posted form through ReadPosted into a record the caller has filled beforehand, so a password
 * field still holding the placeholder keeps whatever the record held. A save writes the server
 * first, then its domain links under the id it was given, and last rebuilds the address list. A
 * test writes nothing to the tables: it hands the record to the engine and turns the reply into a
 * sentence.
 */
#include "webpages/MailServerPage.h"

#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/MailServers.h"
#include "foundation/xml/XmlDocument.h"

#include <cctype>
#include <new>
#include <vector>

CXMLDataClass* CMailServer::CreateInstance(CISAPIData& request) { return new (std::nothrow) CMailServer(request); }

void CMailServer::RebuildAddressList() { RebuildMailServerAddresses(); }

void CMailServer::DeleteSelected() {
    CSmtpDB& db = Db();
    for (const int64_t id : ReadSelected()) RemoveItem(db, "mailservers", id);
    // Once for the whole selection: each rebuild resolves every server.
    RebuildAddressList();
}

void CMailServer::WriteList() {
    CSmtpDB& db = Db();
    const int64_t domain = ListDomain();
    std::vector<MailServerRecord> rows;
    // ReadWindow supplies the window and may call the reader again, so rows and total are reset on
    // entry to keep rows of an earlier read out of the page.
    ReadWindow([&](int64_t count, int64_t skip, int64_t& total) {
        rows.clear();
        total = 0;
        ReadMailServersPage(db, total, count, skip, domain, rows);
    });
    CXmlDocument& doc = m_request.Document();
    for (const MailServerRecord& row : rows) WriteMailServerXml(doc, row);
    AddPagingInfo();
}

void CMailServer::WriteForm() {
    CSmtpDB& db = Db();
    int64_t id = 0;
    // Without an id there is no server to show, and the page gets only the menu entries.
    if (!ReadFormId(id)) {
        WriteMenu({{"All", 1}, {"Default", 1}, {"NoGlobal", 1}});
        return;
    }
    MailServerRecord server;
    if (!ReadMailServer(db, server, id) || server.id == 0) EndWithText(1462);
    CXmlDocument& doc = m_request.Document();
    WriteMailServerXml(doc, server);
    // The domains served are written inside the server's own element, so this has to follow
    // WriteMailServerXml directly.
    doc.EnterElement();
    std::vector<DomainRecord> domains;
    GetMailServerDomainList(db, server.id, domains);
    for (const DomainRecord& domain : domains) WriteDomainXml(doc, domain);
    doc.LeaveElement();
}

void CMailServer::ReadPosted(MailServerRecord& server) {
    std::string password;
    int16_t isDefault = 0;
    m_request.GetXmlString("Name", server.Name);
    server.Server = ReadHost("Server", kTextServerLabel);
    server.smtpport = ReadPort("Port");
    m_request.GetXmlShort("RequireAuth", server.requireauth);
    m_request.GetXmlString("AuthLogon", server.AuthLogon);
    m_request.GetXmlString("AuthPassword", password);
    // The placeholder the form shows keeps the stored secret.
    if (!IsHiddenSecret(password)) server.AuthPassword = password;
    // An absent field leaves the record's flag as the caller filled it.
    if (m_request.GetXmlShort("IsDefaultServer", isDefault, true)) server.Default = isDefault;
}

void CMailServer::Save() {
    CSmtpDB& db = Db();
    int64_t id = 0;
    m_request.GetInt64("id", id, true);
    MailServerRecord server;
    // Starting from the stored record keeps what the form does not post, such as the password
    // behind the placeholder. An id that finds nothing starts from a fresh record.
    if (id == 0 || !ReadMailServer(db, server, id)) server = MailServerRecord();
    ReadPosted(server);
    // WriteMailServer reports the row's id through this variable; the domain links and the answer
    // need it, above all for a new server.
    int64_t written = server.id;
    if (!WriteMailServer(db, server, written)) EndWithText(1525);
    server.id = written;
    std::vector<int64_t> domains;
    m_request.GetXmlIdList("SelectedDomains", domains, true);
    WriteMailServerDomains(db, server.id, domains);
    WriteMailServerXml(m_request.Document(), server);
    RebuildAddressList();
}

bool CMailServer::RunPostedAction() {
    if (!ActionIs("TestNow")) return false;
    TestNow();
    return true;
}

void CMailServer::TestNow() {
    MailServerRecord server;
    // A posted placeholder stands for the stored password of the server
    // shown; without one it is taken as typed.
    server.AuthPassword = kHiddenSecret;
    int64_t id = 0;
    // The stored password is loaded before ReadPosted, which replaces it only when something other
    // than the placeholder was posted.
    if (m_request.GetInt64("id", id, true) && id > 0) {
        MailServerRecord stored;
        if (ReadMailServer(Db(), stored, id) && stored.id != 0) server.AuthPassword = stored.AuthPassword;
    }
    ReadPosted(server);
    // "TN" keeps the test's key apart from a domain's own servers ("L:").
    server.Server = "TN" + server.Server;
    const std::string result =
        RunTest([&server](IEngineControl& engine,
                          const TestRunHolder& run) { return engine.SpawnTestSendThread(server, run) != nullptr; },
                kTextSpawnFailed, 1763, [this](const std::string& outcome) { return DescribeTestOutcome(outcome); });
    WriteResult(result);
}

// Sorts by the reply's code: "235 ok" is an accepted log-on, "250-host" ready, "451 later" refused
// for now and "354 go" merely answered. "2500 x" counts as no reply, since its fourth character is
// neither a space nor a hyphen.
std::string CMailServer::DescribeTestOutcome(const std::string& outcome) const {
    // A reply line starts with its three-digit code; anything else is why
    // the connection failed.
    const bool isReply = outcome.size() >= 3 && std::isdigit(static_cast<unsigned char>(outcome[0])) &&
                         std::isdigit(static_cast<unsigned char>(outcome[1])) &&
                         std::isdigit(static_cast<unsigned char>(outcome[2])) &&
                         (outcome.size() == 3 || outcome[3] == ' ' || outcome[3] == '-');
    if (!isReply) return FilledText(kTextUnreachable, outcome);
    const int code = std::stoi(outcome.substr(0, 3));
    int textId = kTextAnswered;
    // The exact codes 235 and 221 are tested before the 2xx class, which would otherwise swallow
    // both.
    if (code == 235)
        textId = kTextLogOnAccepted;
    else if (code == 221)
        textId = kTextClosed;
    else if (code / 100 == 2)
        textId = kTextReady;
    else if (code / 100 == 4)
        textId = kTextRefusedForNow;
    else if (code / 100 == 5)
        textId = kTextRefused;
    return FilledText(textId, outcome);
}
