#pragma once
// The log-on page: the languages to choose from, whether the lost-password
// link is offered, and on request the mail with a link to set a new
// password (never the password itself). The page answers a request for the
// mail alike whether or not it went, so that nobody learns which accounts
// exist.
#include "database/connection/Records.h"
#include "services/XMLDataClass.h"
#include "services/XSLTranslator.h"

#include <string>

class CSmtpDB;

class CLogon : public CXMLDataClass {
public:
    explicit CLogon(CISAPIData& request) : CXMLDataClass(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

private:
    void WriteLoginData();
    // Where a password mail goes: the account's own address, and the
    // domain it is sent from (its own for a user of a domain).
    struct PasswordRecipient {
        std::string address;
        DomainRecord domain;
        bool ownDomain = false;
    };

    // True when the mail was queued.
    bool MailResetLink();
    // Reads the account and where its mail goes.
    bool ReadOwnAddress(CSmtpDB& db, int64_t userId, UserRecord& user, PasswordRecipient& to);
    bool QueueResetMail(const UserRecord& user, const PasswordRecipient& to, const std::string& link);

    CXSLTranslator translator_;
};
