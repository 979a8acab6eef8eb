/*
 * Deletes the accounts selected in a list and works out the new password a form posts. The
 * caller's own account is skipped, and an empty password result means that the stored one stays.
 */
#include "webpages/AccountPage.h"

#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"

namespace {
constexpr int kTextPasswordsDiffer = 2501;

// A password field that asks for no change.
bool KeepsPassword(const std::string& text) { return text.empty() || IsHiddenSecret(text); }
} // namespace

void CAccountPage::DeleteSelected() {
    CSmtpDB& db = Db();
    const int64_t self = m_request.User().userId;
    for (const int64_t id : ReadSelected()) {
        if (id == 0 || id == self) continue;
        RequireAccessToUser(id);
        if (RemoveItem(db, "users", id)) MarkUserChanged(id);
    }
}

std::string CAccountPage::ReadNewPassword() {
    std::string password, confirmation;
    m_request.GetXmlString("Password", password, true);
    m_request.GetXmlString("Password2", confirmation, true);
    return NewPasswordOf(password, confirmation);
}

std::string CAccountPage::NewPasswordOf(const std::string& password, const std::string& confirmation) {
    // Both fields must ask for no change. A new password with an empty confirmation goes on to the
    // comparison and ends the request there.
    if (KeepsPassword(password) && KeepsPassword(confirmation)) return {};
    if (password != confirmation) EndWithText(kTextPasswordsDiffer);
    return password;
}
