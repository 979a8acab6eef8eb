#pragma once
// The log-on page: the languages to choose from, whether the lost-password
// link is offered, and on request the mail with the user's stored password.
#include "services/XMLDataClass.h"
#include "services/XSLTranslator.h"

struct UserRecord;
struct DomainRecord;

class CLogon : public CXMLDataClass {
public:
    explicit CLogon(CISAPIData& request) : CXMLDataClass(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

private:
    void WriteLoginData();
    // True when the mail was queued.
    bool MailPassword();
    bool LostPasswordAllowed(int64_t domainId);
    bool QueuePasswordMail(const UserRecord& user, const DomainRecord& domain, const std::string& recipient,
                           bool mailbox);

    CXSLTranslator translator_;
};
