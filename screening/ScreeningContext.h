#pragma once
// ScreeningContext: what the check modules need of the session they screen
// for, and nothing more. The SMTP session and the batch filter provide it
// through CSieveQM; a module's test provides its own, so a check runs
// without a whole session.
#include "database/directory/Users.h"
#include "screening/rules/RuleRun.h"

#include <cstdint>
#include <map>
#include <string>

class CActionRecorder;
class CMimeMessage;
class CAVPluginList;
class CSessionLog;
class CSmtpDB;
class CTScanner;
struct AuthServerRecord;
struct DomainRecord;
struct MessageRecord;
struct SpamdVerdict;

class ScreeningContext {
public:
    virtual ~ScreeningContext() = default;

    // The transaction's message record: its file, size, client and envelope.
    virtual MessageRecord& Record() = 0;
    // The actions the rules took, per recipient.
    virtual CActionRecorder& Actions() = 0;
    // The screening database; null while the session has none.
    virtual CSmtpDB* Database() = 0;
    // A note line of the session log.
    virtual void Note(const std::string& text, int level) = 0;
    // The session log, for the clients that write their own lines.
    virtual CSessionLog& Log() = 0;

    // Asks the resolver and waits for it; the answer comes back through the
    // session's DNS answer handling with `kind` telling what it was asked
    // for. A failure is the status left in the state's LastDnsStatus.
    virtual bool QueryDns(int kind, uint16_t type, const std::string& name, uintptr_t context) = 0;
    // Call-back verification of `sender` at the MX hosts of its domain;
    // error stays true when the check could not be made.
    virtual bool VerifyByCallback(const std::string& domain, const std::multimap<uint16_t, std::string>& mxHosts,
                                  int64_t recipientDomainId, const DomainRecord& recipientDomain,
                                  const std::string& sender, int mode, bool& error, std::string& errorText) = 0;
    // The message file parsed on first use; null when it cannot be read.
    virtual CMimeMessage* LoadedMessage() = 0;

    // Verifies an address at an SMTP verification source, and whether that
    // source left it unverifiable.
    virtual bool VerifyAtVerificationSource(const AuthServerRecord& source, const std::string& address) = 0;
    virtual bool VerificationUnanswered() = 0;
    // The welcome message to a user a verification creates (none: no message).
    virtual WelcomeMessageSender WelcomeSender() = 0;
    // The wait for a Vetto source's answer; 0: the client's own.
    virtual uint32_t VettoReplyWaitMs() = 0;

    // The body tests of the running DATA run; null outside one.
    virtual const BodyTestChain* BodyTests() = 0;

    // Hands a prepared message to the spam daemon and waits for its verdict.
    virtual bool CheckWithSpamd(const std::string& text, SpamdVerdict& verdict) = 0;
    virtual CTScanner& OutbreakClassifier() = 0;
    virtual CAVPluginList& VirusScanners() = 0;
};
