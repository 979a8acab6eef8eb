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
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/ExceptObj.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/SystemMailWorker.h"
#include "services/SystemMessage.h"
#include "services/WebLog.h"
#include "webpages/PageXml.h"
#include "webpages/PasswordResetPage.h"

#include <cctype>
#include <memory>
#include <new>
#include <utility>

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
        AskForResetLink();
        // The same answer whether or not a mail goes out, so that the page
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

void CLogon::AskForResetLink() {
    CSmtpDB* db = m_request.Database();
    if (!db) return;
    std::string name;
    m_request.GetFormString("username", name);
    std::string language = GetLanguage();
    if (language.empty()) language = "en";
    const Services* program = m_request.ProgramServices();
    auto mail = std::make_shared<CResetLinkMail>(std::move(name), FindBestDomainId(), std::move(language), program);
    CSessionLog* log = m_request.Log();
    CSessionLog none;
    if (program && program->systemMail &&
        program->systemMail->Post([mail](CSmtpDB& own, CSessionLog& jobLog) { mail->Send(own, jobLog); },
                                  log ? *log : none, LogHTTP))
        return;
    // A program without the worker, or one whose worker cannot take it
    // (it cannot run, or a flood has filled its queue).
    mail->Send(*db, log ? *log : none);
}

CResetLinkMail::CResetLinkMail(std::string name, int64_t chosenDomainId, std::string language, const Services* program)
    : name_(std::move(name)), chosenDomainId_(chosenDomainId), language_(std::move(language)), program_(program) {
    for (char& c : name_) c = char(std::tolower(static_cast<unsigned char>(c)));
}

int64_t CResetLinkMail::FindAccount(CSmtpDB& db) {
    try {
        if (name_.find('@') == std::string::npos) {
            DomainRecord chosen;
            if (!ReadDomain(db, chosen, chosenDomainId_)) return 0;
            std::string box = name_;
            return GetUserIdByMailbox(db, box, chosen.id, true);
        }
        UserRecord found;
        return FindUserByAddress(db, name_, found) ? found.id : 0;
    } catch (const fb::Exception&) {
        return 0;
    }
}

bool CResetLinkMail::Send(CSmtpDB& db, CSessionLog& log) {
    UserRecord user;
    PasswordRecipient to;
    const int64_t userId = FindAccount(db);
    if (userId == 0 || !ReadOwnAddress(db, userId, user, to)) return false;
    // Whoever asks: none for an account that could not use the link.
    if (!CPasswordReset::MayUseLink(db, user)) return false;
    if (!program_ || !CSessionMap::Instance(*program_).TakePasswordMail(user.id)) {
        WriteText(log, 3, kTextMailWithheld, name_.c_str());
        return false;
    }
    const std::string token = NewPasswordResetToken();
    const fb::Timestamp now = CPasswordReset::Now(program_);
    const fb::Timestamp expires =
        fb::Timestamp::FromUnixTime(now.ToUnixTime() + CPasswordReset::kLinkLifetimeMinutes * 60);
    if (token.empty() || !WritePasswordReset(db, user.id, token, now, expires) ||
        !QueueResetMail(db, user, to, CPasswordReset::LinkFor(db, token))) {
        WriteText(log, 3, kTextLinkNotMailed, name_.c_str());
        return false;
    }
    WriteText(log, 3, 1358, name_.c_str());
    return true;
}

// The account's own address, whatever name found it: an alias or a domain
// alias may have been made by someone who wants the mail.
bool CResetLinkMail::ReadOwnAddress(CSmtpDB& db, int64_t userId, UserRecord& user, PasswordRecipient& to) {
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

bool CResetLinkMail::QueueResetMail(CSmtpDB& db, const UserRecord& user, const PasswordRecipient& to,
                                    const std::string& link) {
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
    try {
        std::string body;
        translator_.Transform(TemplatesFolder() + "forgotten_password.xsl", language_,
                              document.GetDocumentText().c_str(), body);
        std::string ignored;
        TakeSubjectElement(body, ignored);
        mail.htmlBody = body;
    } catch (const CExceptObj&) {
        return false;
    }
    return mail.Queue(db);
}
