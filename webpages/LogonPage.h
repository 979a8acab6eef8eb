#pragma once
// The log-on page: the languages to choose from, whether the lost-password
// link is offered, and on request the mail with a link to set a new
// password (never the password itself). The page answers a request for the
// mail alike whether or not it went, so that nobody learns which accounts
// exist; nor does the answer's time tell: the page only hands the name on,
// and the mail is looked for, made and queued off the request's path.
#include "database/connection/Records.h"
#include "services/XMLDataClass.h"
#include "services/XSLTranslator.h"

#include <cstdint>
#include <string>

class CSessionLog;
class CSmtpDB;
struct Services;

class CLogon : public CXMLDataClass {
public:
    explicit CLogon(CISAPIData& request) : CXMLDataClass(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

private:
    void WriteLoginData();
    // The same work for every name: the request for the mail goes to the
    // program's system-mail worker.
    void AskForResetLink();
};

// One request for the lost-password mail: the name as typed, the domain the
// host name chose (for a name without '@') and the language of the page.
// Finds the account, and when it may use a link, stores one and queues the
// mail with it to the account's own address.
class CResetLinkMail {
public:
    CResetLinkMail(std::string name, int64_t chosenDomainId, std::string language, const Services* program);

    // True when the mail was queued; the log says what happened.
    bool Send(CSmtpDB& db, CSessionLog& log);

private:
    // Where a password mail goes: the account's own address, and the
    // domain it is sent from (its own for a user of a domain).
    struct PasswordRecipient {
        std::string address;
        DomainRecord domain;
        bool ownDomain = false;
    };

    int64_t FindAccount(CSmtpDB& db);
    // Reads the account and where its mail goes.
    bool ReadOwnAddress(CSmtpDB& db, int64_t userId, UserRecord& user, PasswordRecipient& to);
    bool QueueResetMail(CSmtpDB& db, const UserRecord& user, const PasswordRecipient& to, const std::string& link);

    std::string name_;
    int64_t chosenDomainId_;
    std::string language_;
    const Services* program_;
    CXSLTranslator translator_;
};
