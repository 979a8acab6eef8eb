#include "webpages/PasswordResetPage.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/RecordsDb.h"
#include "database/directory/Administrators.h"
#include "database/directory/PasswordResets.h"
#include "database/directory/Users.h"
#include "database/fb/FbTimestamp.h"
#include "services/MaintenanceClock.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/SystemMessage.h"
#include "services/WebLog.h"

#include <new>

namespace {
constexpr int kTextPasswordSet = 3313;
constexpr int kTextLinkRefused = 3314;
} // namespace

CXMLDataClass* CPasswordReset::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CPasswordReset(request);
}

std::string CPasswordReset::LinkFor(CSmtpDB& db, const std::string& token) {
    return GetServerURL(db) + "?view=password_reset&" + kTokenParameter + "=" + token;
}

fb::Timestamp CPasswordReset::Now(CISAPIData& request) { return Now(request.ProgramServices()); }

fb::Timestamp CPasswordReset::Now(const Services* services) {
    const IMaintenanceClock& clock = services && services->clock ? *services->clock : SystemMaintenanceClock();
    fb::Timestamp now;
    TimestampFromSystemTime(now, clock.UtcNow());
    return now;
}

int CPasswordReset::HandleRequest(PageDescriptor&) {
    CSmtpDB* db = m_request.Database();
    // The form carries the secret in its body; the mailed link in its query.
    std::string token;
    if (!m_request.GetFormString(kTokenParameter, token, true)) m_request.GetString(kTokenParameter, token, true);
    const int64_t userId = db && !token.empty() ? LinkedAccount(*db, token) : 0;
    if (userId == 0) {
        Invalid();
        return 0;
    }
    if (!m_request.IsPost()) {
        ShowForm(*db, userId, token, nullptr);
        return 0;
    }
    SetPassword(*db, userId, token);
    return 0;
}

int64_t CPasswordReset::LinkedAccount(CSmtpDB& db, const std::string& token) {
    const int64_t userId = FindPasswordReset(db, token, Now(m_request));
    if (userId == 0) return 0;
    // Switched off, refused the link, or its password emptied, since the mail.
    UserRecord user;
    if (!ReadUser(db, user, userId) || !MayUseLink(db, user)) return 0;
    return userId;
}

bool CPasswordReset::MayUseLink(CSmtpDB& db, const UserRecord& user) {
    return user.isenabled != 0 && !user.Password.empty() && UserRightGranted(db, UserRight::LostPasswordLink, user.id);
}

void CPasswordReset::ShowForm(CSmtpDB& db, int64_t userId, const std::string& token, const char* refusal) {
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("ResetForm", "1");
    doc.AddElement("ResetToken", token);
    if (refusal) doc.AddElement(refusal, "1");
    doc.AddElement("Account", AccountAddress(db, userId));
}

// The account's own address: mailbox at its domain, or an external
// administrator's address.
std::string CPasswordReset::AccountAddress(CSmtpDB& db, int64_t userId) {
    UserRecord user;
    std::string address;
    if (!ReadUser(db, user, userId)) return address;
    if (const int64_t domainId = GetUserDomainId(db, userId); domainId != 0)
        address = user.Mailbox + "@" + GetDomainName(domainId);
    else
        ReadExternalAdminEmail(db, userId, address);
    return address;
}

void CPasswordReset::SetPassword(CSmtpDB& db, int64_t userId, const std::string& token) {
    std::string password, confirmation;
    m_request.GetFormString("password", password, true);
    m_request.GetFormString("confirm", confirmation, true);
    // Every check before anything is written; the link stays good.
    if (password.empty()) return ShowForm(db, userId, token, "PasswordMissing");
    if (password != confirmation) return ShowForm(db, userId, token, "PasswordsDiffer");
    std::string stored;
    if (!EncodeStoredPassword(db, password, stored)) return ShowForm(db, userId, token, "PasswordTooLong");
    int64_t changed = 0;
    if (!SpendPasswordReset(db, token, Now(m_request), password, changed)) {
        Invalid();
        return;
    }
    // A log-on made with the old password does not outlive it. The failed
    // log-on table has heard of the new password as every writer's: the
    // account's failures and remembered sign-ins are forgotten, so that
    // the mailbox's owner may sign in at once.
    const std::string address = AccountAddress(db, changed);
    if (const Services* services = m_request.ProgramServices(); services && services->sessions)
        services->sessions->EndUserSessions(changed);
    if (CSessionLog* log = m_request.Log()) WriteText(*log, 3, kTextPasswordSet, address.c_str());
    m_request.Document().AddElement("PasswordSet", "1");
}

void CPasswordReset::Invalid() {
    if (CSessionLog* log = m_request.Log()) WriteText(*log, 3, kTextLinkRefused);
    m_request.Document().AddElement("LinkInvalid", "1");
}
