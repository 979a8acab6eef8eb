#pragma once
// password_reset: where the link of the log-on page's mail leads, without a
// log-on. The link's secret is its authority: the page shows a form for the
// new password, twice; a matching pair is stored and the link spent, in one
// step, the account's browser sessions end and its address's failed log-ons
// are forgotten. A link that is unknown,
// used or expired, or whose account may no longer use it, gets one answer.
#include "database/connection/Records.h"
#include "services/XMLDataClass.h"

#include <cstdint>
#include <string>

class CSmtpDB;
struct Services;
namespace fb {
class Timestamp;
}

class CPasswordReset : public CXMLDataClass {
public:
    static constexpr int64_t kLinkLifetimeMinutes = 60;
    static constexpr const char* kTokenParameter = "ResetToken";

    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

    // The address of this page with the link's secret, as the mail gives it.
    static std::string LinkFor(CSmtpDB& db, const std::string& token);
    // The time on the program's clock (UTC), as the links' table keeps it.
    static fb::Timestamp Now(CISAPIData& request);
    static fb::Timestamp Now(const Services* program);
    // Whether the account may have a link and use it: switched on, with a
    // stored password (else it logs on through a verification source), and
    // not refused the lost-password link by its domain.
    static bool MayUseLink(CSmtpDB& db, const UserRecord& user);

private:
    // The account the request's link names, when it may still be used; 0 otherwise.
    int64_t LinkedAccount(CSmtpDB& db, const std::string& token);
    void ShowForm(CSmtpDB& db, int64_t userId, const std::string& token, const char* refusal);
    void SetPassword(CSmtpDB& db, int64_t userId, const std::string& token);
    void Invalid();
    std::string AccountAddress(CSmtpDB& db, int64_t userId);
};
