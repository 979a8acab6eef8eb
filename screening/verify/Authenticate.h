#pragma once
// Log-on of a web or XML-RPC caller: the user is found by address (or, for
// an external administrator, by full e-mail address) and the password
// compared with the stored one; a domain user whose password does not match
// and an address not in the database are asked at the domain's verification
// sources. A global administrator logs on with his stored password only: no
// source is asked for his address. With AutoCreate, a user (and domain) a
// source accepts is created on the spot; note that a source that accepts
// every address then makes any domain a local one. Repeated failures are
// slowed by the request's back-off table, when it has one, counted against
// the account the log-on's look-up reaches, not the name as typed; a
// caller that signed in to the account before is not held by the account's
// hold for every client. A known and an unknown name take the same steps to
// their answer.
#include "database/directory/Users.h"
#include "screening/verify/LogonBackoff.h"

#include <cstdint>
#include <string>

class CSessionLog;
class CSmtpDB;
class CVrfySocket;
struct DomainRecord;

// The caller's session as a successful log-on leaves it.
struct LogonSessionFields {
    std::string logonAddress;
    bool isAdmin = false;
    bool isGlobalAdmin = false;
    bool isExternalAdmin = false;
    int64_t userId = 0;
    int64_t domainId = 0;
    std::string userName;
    int64_t sessionUserId = 0;
    std::string language;
};

// What a log-on needs of the request that carries it; the web framework
// and the XML-RPC interface adapt their requests to it.
class CLogonRequest {
public:
    virtual ~CLogonRequest() = default;
    virtual CSmtpDB& Database() = 0;
    virtual CSessionLog& Log() = 0;
    virtual std::string ClientAddress() const = 0;
    virtual LogonSessionFields& UserSession() = 0;
    // False when the field or parameter is missing.
    virtual bool FormValue(const std::string& name, std::string& value) = 0;
    virtual bool QueryValue(const std::string& name, std::string& value) = 0;
    // The domain of a user name that carries none.
    virtual std::string BestDomainName() = 0;
    // How long a Vetto source's answer is awaited (0: the client's own 5 s).
    virtual uint32_t VettoReplyWaitMs() const { return 0; }
    // The welcome message to a user the log-on creates (none: no message).
    virtual WelcomeMessageSender WelcomeSender() const { return nullptr; }
    // The program's table of failed log-ons (none: no try is slowed).
    virtual CLogonBackoff* Backoff() { return nullptr; }
    // How the caller shows it signed in to the target before: by default
    // the table's memory of its address. Asked for every name alike.
    virtual CLogonBackoff::Returning ReturningClient(const LogonTarget&) { return CLogonBackoff::Returning::ByAddress; }
};

enum LogonResult { kLogonOk = 0, kLogonWrongPassword = 2, kLogonRefused = 3 };

// 0 success, 2 wrong password of a known user, 3 unknown user or domain,
// refused by the sources, a user that could not be created, or a try that
// must wait after too many failures (refused unchecked). An empty password
// never logs on: it matches no stored one and is put to no source. The callers
// answer 2 and 3 alike, so that nobody learns which addresses exist.
int Authenticate(const std::string& language, const std::string& userName, CLogonRequest& request,
                 const std::string& password);
// Whether a verification source may answer for the address (a mailbox,
// alias or external address): not when it names a global administrator's
// account, whatever its state, nor an account that is switched off.
bool SourcesMayAnswerFor(CSmtpDB& db, const std::string& address);
bool CheckLogonAtSources(const std::string& password, CLogonRequest& request, const std::string& address,
                         const DomainRecord& domain);
// Equal passwords, compared in time that does not depend on where they differ.
bool SamePassword(const std::string& given, const std::string& stored);
// Drives the SMTP verification socket in the calling thread until it ends.
bool RunVrfySocketToEnd(CLogonRequest& request, CVrfySocket& socket, char& running);
