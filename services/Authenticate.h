#pragma once
// The log-on check the controller runs for a caller without a session.
// CAuthenticate::Check is the program's: it reads the credentials of the
// request and checks them with the screening log-on; a test may give the
// controller its own. On success the request's user-session copy is filled
// and 0 answered.
#include "screening/verify/Authenticate.h"
#include "services/XMLDataClass.h"

class CISAPIData;

using LogonCheck = int (*)(CISAPIData& request);

class CAuthenticate : public CXMLDataClass, private CLogonRequest {
public:
    static constexpr size_t kMaxCredential = 256;
    // The session-log line of a log-on request without a user name.
    static constexpr int kTextNoUserName = 3300;

    explicit CAuthenticate(CISAPIData& request) : CXMLDataClass(request) {}
    // 0 logged on, 4 name or password missing or too long, else the
    // screening log-on's result.
    int HandleRequest(PageDescriptor& page) override;
    static int Check(CISAPIData& request);
    // The check for credentials the caller passes itself (the XML-RPC
    // log-on): the screening log-on's result; on 0 the request's user
    // session copy is filled.
    int CheckCredentials(const std::string& language, const std::string& user, const std::string& password);

private:
    CSmtpDB& Database() override { return *m_request.Database(); }
    CSessionLog& Log() override { return *m_request.Log(); }
    std::string ClientAddress() const override;
    LogonSessionFields& UserSession() override { return fields_; }
    bool FormValue(const std::string& name, std::string& value) override;
    bool QueryValue(const std::string& name, std::string& value) override;
    std::string BestDomainName() override { return GetBestDomainName(); }
    WelcomeMessageSender WelcomeSender() const override;
    CLogonBackoff* Backoff() override;
    // The web form's caller shows its sign-in cookie; an XML-RPC caller
    // its address.
    CLogonBackoff::Returning ReturningClient(const LogonTarget& target) override;
    // After a log-on on the web form: the browser's sign-in cookie.
    void SetSignInCookie();

    LogonSessionFields fields_;
    bool webForm_ = false;
};
