#include "webpages/LogonPage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/PasswordResets.h"
#include "database/directory/Users.h"
#include "database/fb/FbException.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "services/SessionMap.h"
#include "services/SystemMessage.h"
#include "services/WebLog.h"
#include "webpages/PageXml.h"
#include "webpages/PasswordResetPage.h"

#include <cctype>
#include <new>

namespace {
// The session-log lines of a mail held back by the limit, and of one that
// could not be made.
constexpr int kTextMailWithheld = 3301;
constexpr int kTextLinkNotMailed = 3312;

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
    if (m_request.GetString("forgotPassword", forgot, true)) {
        MailResetLink();
        // The same answer whether or not a mail went out, so that the page
        // tells nobody which names are accounts.
        m_request.Document().AddElement("EmailedPassword", "1");
    }
    WriteLoginData();
    return 0;
}

void CLogon::WriteLoginData() {
    CXmlDocument& doc = m_request.Document();
    if (CSessionLog* log = m_request.Log())
        WriteText(*log, 1, 1552, m_request.Request() ? m_request.Request()->userAgent : "");
    CLanguageStrings::LanguageList languages;
    GetLanguageList(languages);
    AddLanguageElements(doc, languages);
    // Before the log-on nobody is known: the domain of the host name decides.
    CSmtpDB* db = m_request.Database();
    const bool offered = !db || UserRightGranted(*db, UserRight::LostPasswordLink, 0, FindBestDomainId());
    doc.AddElement("AllowLostPasswordLink", offered ? "1" : "0");
    AddUrlsElement(doc);
}

bool CLogon::MailResetLink() {
    std::string name;
    m_request.GetFormString("username", name);
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    CSmtpDB* db = m_request.Database();
    if (!db) return false;
    int64_t userId = 0;
    try {
        if (name.find('@') == std::string::npos) {
            DomainRecord chosen;
            if (!ReadDomain(*db, chosen, FindBestDomainId())) return false;
            std::string box = name;
            userId = GetUserIdByMailbox(*db, box, chosen.id, true);
        } else if (UserRecord found; FindUserByAddress(*db, name, found)) {
            userId = found.id;
        }
    } catch (const fb::Exception&) {
        return false;
    }
    UserRecord user;
    PasswordRecipient to;
    if (userId == 0 || !ReadOwnAddress(*db, userId, user, to)) return false;
    // The domain's administrators may switch the mail off for the account,
    // whoever asks for it; an account without a stored password logs on
    // otherwise (through a verification source) and gets none.
    if (!UserRightGranted(*db, UserRight::LostPasswordLink, user.id) || user.Password.empty()) return false;
    if (!Sessions().TakePasswordMail(user.id)) {
        if (CSessionLog* log = m_request.Log()) WriteText(*log, 3, kTextMailWithheld, name.c_str());
        return false;
    }
    const std::string token = NewPasswordResetToken();
    const fb::Timestamp now = CPasswordReset::Now(m_request);
    const fb::Timestamp expires =
        fb::Timestamp::FromUnixTime(now.ToUnixTime() + CPasswordReset::kLinkLifetimeMinutes * 60);
    if (token.empty() || !WritePasswordReset(*db, user.id, token, now, expires) ||
        !QueueResetMail(user, to, CPasswordReset::LinkFor(*db, token))) {
        if (CSessionLog* log = m_request.Log()) WriteText(*log, 3, kTextLinkNotMailed, name.c_str());
        return false;
    }
    if (CSessionLog* log = m_request.Log()) WriteText(*log, 3, 1358, name.c_str());
    return true;
}

// The account's own address, whatever name found it: an alias or a domain
// alias may have been made by someone who wants the mail.
bool CLogon::ReadOwnAddress(CSmtpDB& db, int64_t userId, UserRecord& user, PasswordRecipient& to) {
    try {
        if (!ReadUser(db, user, userId)) return false;
        if (const int64_t own = GetUserDomainId(db, userId); own != 0) {
            if (!ReadDomain(db, to.domain, own)) return false;
            user.domainid = to.domain.id;
            user.DomainName = to.domain.Name;
            to.address = user.Mailbox + "@" + to.domain.Name;
            to.ownDomain = true;
            return true;
        }
        // An external administrator: his own address; the mail comes from
        // the default domain.
        if (!ReadExternalAdminEmail(db, userId, to.address) || to.address.find('@') == std::string::npos) return false;
        if (!ReadDomain(db, to.domain, GlobalSettings("Domain").GetInt("DefaultDomainID", 0)))
            to.domain = DomainRecord();
        user.DomainName = to.address.substr(to.address.rfind('@') + 1);
        return true;
    } catch (const fb::Exception&) {
        return false;
    }
}

bool CLogon::QueueResetMail(const UserRecord& user, const PasswordRecipient& to, const std::string& link) {
    CSmtpDB& db = *m_request.Database();
    CEmail mail;
    const std::string system = SystemLanguage();
    mail.fromAddress = "noreply@" + to.domain.Name;
    mail.fromName = CLanguageStrings::Instance().GetString(system, 1580);
    mail.subject = CLanguageStrings::Instance().GetString(system, 1578);
    mail.rcptTo = mail.toAddress = to.address;
    mail.toName = user.RealName;
    mail.autoSubmitted = "auto-generated";
    mail.fromdomainid = to.domain.id;
    if (to.ownDomain) {
        // A user of one of the domains: to its own mail servers.
        mail.todomainid = to.domain.id;
        mail.touserid = user.id;
    } else {
        mail.recipientDomain = user.DomainName;
    }

    CXmlDocument document;
    document.SetDocument("<root></root>");
    document.FindElement("root");
    document.EnterElement();
    document.AddElement("ResetURL", link);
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
