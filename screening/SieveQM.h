#pragma once
// CSieveQM: the screening application of one SMTP transaction. The SMTP
// session derives from it: the rules of every stage run against it, and it
// keeps what the screening learns about the connection, the envelope and the
// message, which becomes the control file's message section at the end of
// DATA. One thread uses a session at a time; nothing here takes a lock.
#include "database/connection/Records.h"
#include "database/directory/Users.h"
#include "database/messages/MessageRecord.h"
#include "database/screendata/SmtpStage.h"
#include "foundation/mail/MimeMessage.h"
#include "foundation/text/HeaderList.h"
#include "foundation/tls/SSLSocket.h"
#include "screening/ctl/ActionRecorder.h"
#include "screening/ctl/CtlParameters.h"
#include "screening/rules/RuleRun.h"
#include "screening/ScreeningCheck.h"
#include "screening/ScreeningState.h"
#include "screening/SessionTypes.h"
#include "screening/spamd/SpamSocket.h"
#include "screening/verify/VrfySocket.h"
#include "screening/sieve/SieveInterpreter.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CSmtpDB;

// What a stage's rules decided for the current record.
struct StageOutcome {
    bool rejected = false;
    bool disconnect = false;
    std::string errorText; // the whole reply line, CR LF included
    int64_t scriptId = 0;  // the deciding rule
    MessageReason reason = MessageReason::None;
};

// The message record under construction.
class CDBMessage {
protected:
    MessageRecord record_;
};

class CSieveQM : public CSieveApp, public CBodyChainReader, public CDBMessage, public CSSLSocket {
public:
    // Caps of the texts that went into fixed fields.
    static constexpr size_t kAuthenticatedUserCap = 79;
    static constexpr size_t kHeaderWarningCap = ScreeningState::kHeaderWarningCap;
    static constexpr size_t kIpWarningCap = ScreeningState::kIpWarningCap;
    static constexpr size_t kUriWarningCap = ScreeningState::kUriWarningCap;
    static constexpr size_t kDkimTextCap = 1024;
    static constexpr size_t kMaxDnsName = 255;

    CSieveQM();
    ~CSieveQM() override;

    // Runs the rules of `stage` (SmtpStage 1 IP .. 6 DATA) from the rule
    // manager against this transaction and answers their decision.
    StageOutcome RunStageRules(CSmtpDB& db, SmtpStage stage);

    // Asks the resolver and waits for it, then hands the answer to
    // OnDnsResult with `kind` telling what it was asked for. Always true: a
    // failure is the status left in LastDnsStatus.
    virtual bool QueryDns(int kind, uint16_t type, const std::string& name, uintptr_t context);
    // Verifies `address` at one mail server of `domain`. This check,
    // VerifyByCallback and CheckWithSpamd talk to other servers: the SMTP
    // session and the batch filter answer them.
    virtual bool VerifyAtServer(const std::string& address, const std::string& domain, const MailServerRecord& server);
    // Call-back verification of `sender` at the MX hosts of its domain.
    // error stays true when the check could not be made; errorText says why.
    virtual bool VerifyByCallback(const std::string& domain, const std::multimap<uint16_t, std::string>& mxHosts,
                                  int64_t recipientDomainId, const DomainRecord& recipientDomain,
                                  const std::string& sender, int mode, bool& error, std::string& errorText);
    using SpamdResult = SpamdVerdict;
    // Hands the prepared text to the spam daemon and waits for its verdict.
    virtual bool CheckWithSpamd(const std::string& text, SpamdResult& result);

    void OnDnsResult(DnsCompletion& completion) override;

    // False while the last status is an answer: success, no such name or no
    // records. A server failure is a lookup error: it says nothing about the
    // name.
    bool IsDnsLookupError() const;
    // Logs text `textId` (1115 by default) with the status's text and number.
    void LogDnsLookupError(int level, int textId = 1115);

    // Whether a list step of any of the kinds matched.
    bool IsWhitelisted(ListKindSet kinds) const;
    bool IsBlacklisted(ListKindSet kinds) const;

    // The message file parsed on first use. A failed load stays failed until
    // the object is released, so no later test reads an unreadable message
    // as an empty one. The loaded message is left as it is (there is no
    // clean-up of earlier spam markings) and the file never changes.
    bool LoadMessageObject();
    void ReleaseMessageObject();
    CMimeMessage* MessageObject() const { return message_.get(); }

    // Verifies the address at a verification source through VerifyAtServer.
    bool VerifyAtVerificationSource(const AuthServerRecord& source, const std::string& address);

    // The session's values as the control file's message section.
    void WriteParameters(CCtlParameters& params) const;

    // The message file as the spam daemon gets it: the gateway's own result
    // headers removed, a Return-Path and a Received line put in front.
    // Nothing when the file is missing or not below `sizeLimit` bytes;
    // `length` is the file's size, then the text's.
    std::optional<std::string> PrepareSpamdMessage(int64_t sizeLimit, size_t& length) const;

    // What the screening learned of this connection and transaction. The
    // checks and the control-file writers read and fill it.
    ScreeningState state_;

    // DomainKeys, DKIM and VBR: SignatureCheck does the work (SignatureChecks.h).
    void RunDomainKeysCheck();
    bool VerifyDomainKeys(const std::string& senderDomain);
    int VerifyDkWithLibrary();
    void RunDkimCheck();
    void CheckVbr(const std::string& trustedCertifiers);
    void CheckVbrInfo(const std::string& trustedCertifiers, const std::string& headerValue);
    bool TestDomainKeys(const SieveTest& test);
    bool TestDkim(const SieveTest& test);
    bool TestVbr(const SieveTest& test);

    static constexpr int kNoVirusScan = ScreeningState::kNoVirusScan;

    // ---- sender and recipient resolution and verification ----
    // VerifyChecks does the work (VerifyChecks.h), through the screening
    // database (SetScreeningDatabase), which must be set before it runs.
    bool ResolveSender();
    void ResolveRecipient();
    bool VerifySender();
    bool VerifyRecipient(bool keepSessionFlags);
    bool TestVerify(const SieveTest& test);
    // Tests shorten the wait for a Vetto source's answer.
    void SetVettoReplyWaitForTesting(uint32_t ms) { vettoReplyWaitMs_ = ms; }

    // Body, attachment and archive content tests: ContentChecks does the
    // work (ContentChecks.h).
    bool TestAttach(const SieveTest& test);
    bool TestBody(const SieveTest& test);
    bool MatchBodyParts(const SieveTest& test, const SieveStringList& contentTypes);
    bool MatchBodyText(const std::string& label, const std::string& text, const SieveTest& test);
    bool MatchAttachmentTexts(const SieveTest& test);
    bool EvaluateItemText(const SieveTest& test, bool pdf);
    void ExpandZipArchive(const std::string* data, const SieveTest& test);
    void ExpandRarArchive(const SieveTest& test);
    // The DATA run's body tests; null outside a run (a body test then serves itself).
    void SetBodyTestChain(const BodyTestChain* chain) override { bodyTestChain_ = chain; }
    // Texts extracted from attachments so far by this session.
    int AttachmentExtractions() const { return state_.content.attachmentExtractions; }

    // ---- test dispatch; message, list, IP and call-back tests ----
    // Answers a test the interpreter hands over, by its id (1 to 30). A check
    // behind a test runs once until the SMTP session clears its bit.
    bool EvaluateTest(const SieveTest& test) override;
    bool BeginScript(const SieveScriptEntry& entry) override;
    bool EndScript(const SieveScriptEntry& entry) override;
    void SetRecipientScope(bool senderDomain) override;
    // Whether the rules run in the scope of the sender's domain.
    bool SenderScope() const { return senderScope_; }

    bool TestAddress(const SieveTest& test);
    bool TestEnvelope(const SieveTest& test);
    bool TestHeader(const SieveTest& test);
    bool TestExists(const SieveTest& test);
    bool TestSize(const SieveTest& test);
    bool TestPort(const SieveTest& test);
    bool TestAuth(const SieveTest& test);
    bool TestSpamTotal(const SieveTest& test);
    bool TestWhitelisted(const SieveTest& test);
    bool TestBlacklisted(const SieveTest& test);
    bool TestIp(const SieveTest& test);
    bool TestCallback(const SieveTest& test);

    // A listed type with "/" names the whole type, one without the main type.
    static bool MatchContentType(const std::string& pattern, const std::string& type);
    // Whether an attachment is worth extracting for the body tests of a run.
    static bool IsAttachmentCandidate(const std::string& extension, const std::string& declaredType,
                                      const BodyTestChain& chain);

    // The database the list tests read; RunStageRules sets it.
    void SetScreeningDatabase(CSmtpDB* db) { screeningDb_ = db; }
    // The welcome message to a user a verification creates (none: no message).
    void SetWelcomeSender(WelcomeMessageSender sender) { welcome_ = std::move(sender); }

    // Whether a client address lies outside the loopback, private and
    // link-local networks (network order).
    static bool IsPublicAddress(uint32_t address);
    // The bare address of the message's From (or Sender) header.
    std::string FromAddress() const;

    // Spam daemon, outbreak classification and virus scan, each run once
    // per transaction on first demand.
    bool TestSpam(const SieveTest& test);
    void RunSpamCheck();
    bool TestOutbreak(const SieveTest& test);
    void RunOutbreakClassification();
    bool ClassifyForOutbreak();
    bool TestVirus(const SieveTest& test);
    void RunVirusScan();
    int ScanMessageForViruses();

    // DNS answers, PTR/HELO/MAIL lookups (DnsChecks.h), SPF and Sender ID
    // (SpfChecks.h).
    bool LookupPtr();
    bool LookupHelo();
    bool LookupMail();
    bool RunSpfOrSenderIdCheck();
    bool CheckHost(const std::string& domain, bool nested);
    int EvaluateSpfRecord();
    std::string& ExpandSpfMacros(const std::string& currentDomain, std::string& text, size_t limit);
    bool RunSenderIdCheck();
    bool TestSenderId(const SieveTest& test);
    // lookup: "ptr", "helo" and "mail" go to the DNS lookups, "spf" to the
    // SPF check, "rblip", "rblhdr" and "URIBL" to the blocklists.
    bool TestLookup(const SieveTest& test);

    // ---- DNS and URI blocklists; the session commands ----

    // BlocklistCheck does the work (BlocklistChecks.h).
    void CheckDnsBlocklists(bool clientAddress);
    void CheckUriBlocklists();
    bool TestBlocklistLookup(const SieveTest& test);
    // The session commands; every other command goes to the action recorder.
    bool ExecuteCommand(const SieveCommand& command) override;
    // Fills the macros of the current record's reply text.
    void FillReplyMacros();

private:
    void AddToSpamScore(const std::string& argument);
    void LogCommandText(int textId, ...);

protected:
    bool ClientInNetwork(uint32_t address, int prefix) const;

    // A new connection: the screening data as constructed.
    void ResetScreening();
    // A new transaction: the envelope's and the message's results go.
    void ResetTransactionScreening();

    CActionRecorder recorder_;
    // The clients of the verifications and the spam check the session and
    // the batch filter run.
    CVrfySocket vrfySocket_;
    CSpamSocket spamSocket_;
    std::string runningScript_; // the name of the rule running

    // What the check modules see of this session.
    ScreeningContext& Context();

private:
    class SessionContext;
    std::unique_ptr<SessionContext> context_;
    const BodyTestChain* bodyTestChain_ = nullptr; // the DATA run's body tests
    bool senderScope_ = false;
    std::chrono::steady_clock::time_point scriptStart_;
    CSmtpDB* screeningDb_ = nullptr;
    WelcomeMessageSender welcome_ = nullptr;

    std::unique_ptr<CMimeMessage> message_;
    bool messageLoadFailed_ = false;

    uint32_t vettoReplyWaitMs_ = 0; // 0: the client's own
};
