/*
 * Takes the user name and password of a web request, has the screening log-on judge them and, on
 * success, fills the request's user session. The web form and callers with their own credentials
 * meet in CheckCredentials, which hands this object to Authenticate as its source of database,
 * log, client address and back-off table. The outcome is read from fields_, so the session copy
 * and the sign-in cookie must both follow a successful check.
 */
#include "services/Authenticate.h"

#include "foundation/log/SessionLog.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/SignInCookie.h"
#include "services/WebLog.h"

int CAuthenticate::Check(CISAPIData& request) {
    // HandleRequest ignores its page argument, so an empty descriptor is enough.
    PageDescriptor none;
    return CAuthenticate(request).HandleRequest(none);
}

int CAuthenticate::HandleRequest(PageDescriptor&) {
    std::string user, password;
    if (!m_request.GetFormString("username", user, true) && !m_request.GetString("username", user, true)) {
        if (m_request.Log()) WriteText(*m_request.Log(), 1, kTextNoUserName);
        return 4;
    }
    // Only from the body: a query string reaches logs and the pages' own
    // copy of the parameters, so a password there counts as missing.
    if (!m_request.GetFormString("password", password, true) && !m_request.GetFormString("passwd", password, true)) {
        if (m_request.Log()) WriteText(*m_request.Log(), 1, 1318);
        return 4;
    }
    // An empty password is not stopped here; an empty name, or 257 characters in either, ends with
    // 4 before the log-on runs.
    if (user.empty() || user.size() > kMaxCredential || password.size() > kMaxCredential) return 4;
    // Must precede the check: ReturningClient reads it to choose the cookie over the address.
    webForm_ = true;
    const int result = CheckCredentials("", user, password);
    if (result == kLogonOk) SetSignInCookie();
    return result;
}

CLogonBackoff::Returning CAuthenticate::ReturningClient(const LogonTarget& target) {
    if (!webForm_) return CLogonBackoff::Returning::ByAddress;
    CLogonBackoff* backoff = Backoff();
    std::string cookie;
    CSmtpDB* db = m_request.Database();
    // Without a table, database or cookie the answer is NotShown, not ByAddress: a web form never
    // falls back to the address.
    if (!backoff || !db || !m_request.GetCookie(CSignInCookie::kName, cookie)) return CLogonBackoff::Returning::NotShown;
    // Tied to the password: a new one, however it was set, ends the cookie.
    return CSignInCookie::Program().Vouches(*db, cookie, target.account, backoff->Now())
               ? CLogonBackoff::Returning::Shown
               : CLogonBackoff::Returning::NotShown;
}

void CAuthenticate::SetSignInCookie() {
    CLogonBackoff* backoff = Backoff();
    HttpResponse* response = m_request.Response();
    const HttpRequest* request = m_request.Request();
    CSmtpDB* db = m_request.Database();
    // A missing piece leaves the log-on standing, only without a cookie.
    if (!backoff || !response || !db || fields_.userId == 0) return;
    const bool tls = request && (request->flags & HttpRequest::kTlsEstablished);
    SetField(response->setSignInCookie, CSignInCookie::Program().SetCookieFor(*db, fields_.userId, backoff->Now(), tls));
}

int CAuthenticate::CheckCredentials(const std::string& language, const std::string& user, const std::string& password) {
    // Database() and Log() dereference these pointers unchecked, so the test must come before
    // Authenticate gets this object.
    if (!m_request.Database() || !m_request.Log()) return kLogonRefused;
    const int result = Authenticate(language, user, *this, password);
    if (result != kLogonOk) return result;
    ::UserSession& session = m_request.User();
    session.email = fields_.logonAddress;
    session.isAdmin = fields_.isAdmin;
    session.isGlobalAdmin = fields_.isGlobalAdmin;
    session.isExternalAdmin = fields_.isExternalAdmin;
    session.userId = fields_.userId;
    session.domainId = fields_.domainId;
    // An account without a language keeps the browser's.
    if (!fields_.language.empty()) m_request.Browser().language = fields_.language;
    return kLogonOk;
}

WelcomeMessageSender CAuthenticate::WelcomeSender() const {
    return m_request.ProgramServices() ? m_request.ProgramServices()->WelcomeSender() : WelcomeMessageSender();
}

// The program's table, shared with the other log-on paths; a request of a
// test without a program has none.
CLogonBackoff* CAuthenticate::Backoff() {
    const Services* services = m_request.ProgramServices();
    return services && services->sessions ? &services->sessions->LogonBackoff() : nullptr;
}

std::string CAuthenticate::ClientAddress() const {
    return m_request.Request() ? m_request.Request()->clientAddress : "";
}

bool CAuthenticate::FormValue(const std::string& name, std::string& value) {
    return m_request.GetFormString(name.c_str(), value, true);
}

bool CAuthenticate::QueryValue(const std::string& name, std::string& value) {
    return m_request.GetString(name.c_str(), value, true);
}
