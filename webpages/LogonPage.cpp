#include "webpages/LogonPage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/fb/FbException.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "services/SystemMessage.h"
#include "services/WebLog.h"
#include "webpages/PageXml.h"

#include <cctype>
#include <new>

namespace {
std::string SystemLanguage() {
    std::string language = GlobalSettings("Setup").GetString("Language");
    return language.empty() ? "en" : language;
}
} // namespace

CXMLDataClass* CLogon::CreateInstance(CISAPIData& request) { return new (std::nothrow) CLogon(request); }

int CLogon::HandleRequest(PageDescriptor&) {
    // Only the parameter's presence counts: a failed log-on POST that
    // carries it still asks for the mail.
    std::string forgot;
    if (m_request.GetString("forgotPassword", forgot, true))
        m_request.Document().AddElement(MailPassword() ? "EmailedPassword" : "FailedToMailPassword", "1");
    WriteLoginData();
    return 0;
}

bool CLogon::LostPasswordAllowed(int64_t domainId) {
    CSettingsMap rights(m_request.Database(), domainId);
    if (m_request.Database()) rights.Load("UserRights", domainId, true);
    return rights.GetBool("AllowLostPasswordLink", true);
}

void CLogon::WriteLoginData() {
    CXmlDocument& doc = m_request.Document();
    if (CSessionLog* log = m_request.Log())
        WriteText(*log, 1, 1552, m_request.Request() ? m_request.Request()->userAgent : "");
    CLanguageStrings::LanguageList languages;
    GetLanguageList(languages);
    AddLanguageElements(doc, languages);
    doc.AddElement("AllowLostPasswordLink", LostPasswordAllowed(FindBestDomainId()) ? "1" : "0");
    AddUrlsElement(doc);
}

bool CLogon::MailPassword() {
    std::string name;
    m_request.GetFormString("username", name);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    CSmtpDB* db = m_request.Database();
    if (!db) return false;
    UserRecord user;
    DomainRecord domain;
    std::string recipient;
    const bool mailbox = name.find('@') == std::string::npos;
    try {
        if (mailbox) {
            if (!ReadDomain(*db, domain, FindBestDomainId())) return false;
            std::string box = name;
            const int64_t userId = GetUserIdByMailbox(*db, box, domain.id, true);
            if (userId == 0 || !ReadUser(*db, user, userId)) return false;
            recipient = name + "@" + domain.Name;
        } else {
            if (!FindUserByAddress(*db, name, user)) return false;
            if (!FindDomain(*db, domain, user.DomainName) &&
                !ReadDomain(*db, domain, GlobalSettings("Domain").GetInt("DefaultDomainID", 0)))
                domain = DomainRecord();
            recipient = name;
        }
    } catch (const fb::Exception&) {
        return false;
    }
    // The domain's administrators may switch the mail off; a user without a
    // stored password has nothing to be sent.
    if (!LostPasswordAllowed(user.domainid != 0 ? user.domainid : domain.id) || user.Password.empty()) return false;
    if (!QueuePasswordMail(user, domain, recipient, mailbox)) return false;
    if (CSessionLog* log = m_request.Log()) WriteText(*log, 3, 1358, name.c_str());
    return true;
}

bool CLogon::QueuePasswordMail(const UserRecord& user, const DomainRecord& domain, const std::string& recipient,
                               bool mailbox) {
    CSmtpDB& db = *m_request.Database();
    CEmail mail;
    const std::string system = SystemLanguage();
    mail.fromAddress = "noreply@" + domain.Name;
    mail.fromName = CLanguageStrings::Instance().GetString(system, 1580);
    mail.subject = CLanguageStrings::Instance().GetString(system, 1578);
    mail.rcptTo = mail.toAddress = recipient;
    mail.toName = user.RealName;
    mail.autoSubmitted = "auto-generated";
    mail.fromdomainid = domain.id;
    if (mailbox) {
        // To the domain's own mail servers.
        mail.todomainid = domain.id;
        mail.touserid = user.id;
    } else {
        mail.recipientDomain = user.DomainName.empty() ? recipient.substr(recipient.rfind('@') + 1) : user.DomainName;
    }

    CXmlDocument document;
    document.SetDocument("<root></root>");
    document.FindElement("root");
    document.EnterElement();
    document.AddElement("Password", user.Password);
    document.AddElement("LoginURL", GetServerURL(db));
    WriteUserXml(document, user);
    AddUrlsElement(document);
    std::string language = GetLanguage();
    if (language.empty()) language = "en";
    try {
        std::string body;
        translator_.Transform(TemplatesFolder() + "forgotten_password.xsl", language,
                              document.GetDocumentText().c_str(), body);
        std::string ignored;
        TakeSubjectElement(body, ignored);
        mail.htmlBody = body;
    } catch (const CExceptObj&) {
        return false;
    }
    return mail.Queue(db);
}
