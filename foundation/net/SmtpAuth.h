#pragma once
// The log-on of the SMTP client: which mechanism to use and the answers to
// the server's challenges. CRAM-MD5 is preferred while it is offered and
// usable, LOGIN otherwise; a refused CRAM-MD5 falls back to LOGIN once.
#include "foundation/net/SmtpCapabilities.h"

#include <string>

// The answer to a CRAM-MD5 challenge (RFC 2195): base64 of the user, a blank
// and the lower-case hex HMAC-MD5 of the decoded challenge keyed with the
// password. The challenge is read up to 511 characters.
std::string CramMd5Answer(const std::string& user, const std::string& password, const std::string& challengeBase64);

class CSmtpAuth {
public:
    enum class Mechanism { None, CramMd5, Login };

    // A new connection: nothing in use, CRAM-MD5 usable again.
    void Reset() { *this = CSmtpAuth{}; }
    // This log-on must not use CRAM-MD5.
    void ForbidCramMd5() { cramUsable_ = false; }

    // The mechanism the offers allow now.
    Mechanism Preferred(const CSmtpCapabilities& offers) const;
    // The AUTH command of the preferred mechanism, which is then in use;
    // empty when none is offered.
    std::string Begin(const CSmtpCapabilities& offers);
    // After a refusal: "AUTH LOGIN" when CRAM-MD5 was in use and LOGIN is
    // offered (LOGIN is then in use, CRAM-MD5 no longer usable), else empty.
    std::string FallBack(const CSmtpCapabilities& offers);
    Mechanism InUse() const { return inUse_; }

    // The answer to a "334" challenge line: for CRAM-MD5 the digest of the
    // challenge after the code; for LOGIN the name, or, once the name went,
    // the password; both base64. Empty for no mechanism.
    static std::string Answer(Mechanism mechanism, const std::string& line, const std::string& user,
                              const std::string& password, bool nameSent);

private:
    Mechanism inUse_ = Mechanism::None;
    bool cramUsable_ = true;
};
