/*
 * Runs the rules of an SMTP stage for one session and carries what the screening learned from the
 * checks to the control file. RunStageRules stores the database, hands the session to the rule
 * manager and then reads the recorder for a reject or disconnect. The check modules reach the
 * session through a nested context that forwards to it, and their findings gather in state_, which
 * WriteParameters later reads. The parsed message is loaded on demand and kept until released. One
 * reset serves a new connection, the other a further transaction on the same one.
 */
#include "screening/SieveQM.h"

#include "platform/Dns.h"
#include "screening/rules/RulesMgr.h"
#include "screening/verify/UserVerify.h"
#include "screening/DnsChecks.h"
#include "screening/VerdictChecks.h"
#include "screening/av/AVPlugin.h"
#include "screening/av/TScanner.h"

#include <chrono>
#include <thread>

namespace {

std::string Capped(const std::string& text, size_t cap) { return text.size() > cap ? text.substr(0, cap) : text; }

// A folded warning keeps its line breaks as "^^", so it stays one line;
// the cap counts the folded text.
std::string FoldedWarning(const std::string& text, size_t cap) {
    // "a\n\tb" becomes "a^^b". A line feed without a tab right after it, or at the very end, is
    // copied unchanged.
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\t') {
            out += "^^";
            // Skips the tab too, so two characters are replaced by two and the length stays the
            // same.
            ++i;
        } else {
            out += text[i];
        }
    }
    return Capped(out, cap);
}
} // namespace

// The session as its check modules see it.
class CSieveQM::SessionContext final : public ScreeningContext {
public:
    explicit SessionContext(CSieveQM& session) : session_(session) {}

    MessageRecord& Record() override { return session_.record_; }
    CActionRecorder& Actions() override { return session_.recorder_; }
    // RunStageRules sets this pointer, so a check run by a stage's rules sees the database given
    // for that stage.
    CSmtpDB* Database() override { return session_.screeningDb_; }
    void Note(const std::string& text, int level) override { session_.Log(text.c_str(), CSessionLog::Note, level); }
    CSessionLog& Log() override { return session_.SessionLog(); }
    bool CheckWithSpamd(const std::string& text, SpamdVerdict& verdict) override {
        return session_.CheckWithSpamd(text, verdict);
    }
    CTScanner& OutbreakClassifier() override { return CTScanner::Instance(); }
    CAVPluginList& VirusScanners() override { return CAVPluginList::Instance(); }
    bool QueryDns(int kind, uint16_t type, const std::string& name, uintptr_t context) override {
        return session_.QueryDns(kind, type, name, context);
    }
    bool VerifyByCallback(const std::string& domain, const std::multimap<uint16_t, std::string>& mxHosts,
                          int64_t recipientDomainId, const DomainRecord& recipientDomain, const std::string& sender,
                          int mode, bool& error, std::string& errorText) override {
        return session_.VerifyByCallback(domain, mxHosts, recipientDomainId, recipientDomain, sender, mode, error,
                                         errorText);
    }
    // The load comes first, so the object is handed out only after a successful parse. After a
    // failure this stays null until ReleaseMessageObject is called.
    CMimeMessage* LoadedMessage() override { return session_.LoadMessageObject() ? session_.MessageObject() : nullptr; }
    bool VerifyAtVerificationSource(const AuthServerRecord& source, const std::string& address) override {
        return session_.VerifyAtVerificationSource(source, address);
    }
    // Reads what the verification socket holds at this moment, so ask right after the verification
    // it concerns.
    bool VerificationUnanswered() override { return session_.vrfySocket_.Unverifiable(); }
    WelcomeMessageSender WelcomeSender() override { return session_.welcome_; }
    uint32_t VettoReplyWaitMs() override { return session_.vettoReplyWaitMs_; }
    const BodyTestChain* BodyTests() override { return session_.bodyTestChain_; }

private:
    // The session owns this context through context_, so the reference stays valid as long as the
    // context exists.
    CSieveQM& session_;
};

// The session is still being built here; that is fine because the context's constructor only
// stores the reference and calls nothing on it.
CSieveQM::CSieveQM() : context_(std::make_unique<SessionContext>(*this)) {}

// SessionContext is a complete type only in this file, so the destructor is defined here rather
// than in the header.
CSieveQM::~CSieveQM() = default;

ScreeningContext& CSieveQM::Context() { return *context_; }

// Only a reject or a disconnect is returned. Whatever else the rules did stays in recorder_ and
// state_ for the caller to read.
StageOutcome CSieveQM::RunStageRules(CSmtpDB& db, SmtpStage stage) {
    // Must precede the run, since checks fetch the database through the context. The pointer is
    // kept after the return, so the database has to outlive later uses of it.
    screeningDb_ = &db;
    recorder_.SetPhase(StageNumber(stage));
    // RCPT and DATA run the passes of the sender's and the recipient's own
    // domains; the earlier stages know neither yet.
    const bool domainStage = stage == SmtpStage::Rcpt || stage == SmtpStage::Data;
    // An id of 0 stands for no such domain. At RCPT, a local sender in domain 7 and a recipient in
    // domain 9 give 7 and 9; a sender that is not local gives 0 and 9. For DATA the caller must
    // have made the wanted entry the recorder's current one beforehand.
    const int64_t senderDomainId =
        domainStage && state_.envelope.FromIsLocal ? state_.envelope.senderDomainRecord.id : 0;
    // DATA runs once per entry, for that entry's own domain.
    const int64_t recipientDomainId = stage == SmtpStage::Data ? recorder_.Current().domainId
                                      : domainStage            ? state_.envelope.recipientDomainRecord.id
                                                               : 0;
    // The cast yields null for a session type that does not also derive from CBodyChainReader.
    GetRulesMgr().RunStage(StageNumber(stage), senderDomainId, recipientDomainId, *this, db, dynamic_cast<CBodyChainReader*>(this));

    StageOutcome outcome;
    // Without either action the outcome keeps its default values, so the text, script id and
    // reason are filled only together with a refusal.
    if (recorder_.GetReject() || recorder_.GetDisconnect()) {
        outcome.rejected = recorder_.GetReject();
        outcome.disconnect = recorder_.GetDisconnect();
        outcome.errorText = recorder_.GetErrorText();
        outcome.scriptId = recorder_.GetFilterId();
        outcome.reason = recorder_.GetReason();
    }
    return outcome;
}

// True says only that the query was handed to the resolver; the answer or the failure arrives
// through OnDnsResult. The callback captures this session, which must therefore live until the
// query completes.
bool CSieveQM::QueryDns(int kind, uint16_t type, const std::string& name, uintptr_t context) {
    AskResolver(kind, type, name, context, [this](DnsCompletion& completion) { OnDnsResult(completion); });
    return true;
}

bool CSieveQM::VerifyAtServer(const std::string&, const std::string&, const MailServerRecord&) { return false; }
// Leaves error and errorText as the caller set them. A caller that starts with error true thus
// reads the result as a check that could not be made, not as a refused sender.
bool CSieveQM::VerifyByCallback(const std::string&, const std::multimap<uint16_t, std::string>&, int64_t,
                                const DomainRecord&, const std::string&, int, bool&, std::string&) {
    return false;
}
// The verdict is left untouched, so on false the caller has only its own initial values in it.
bool CSieveQM::CheckWithSpamd(const std::string&, SpamdResult&) { return false; }

bool CSieveQM::IsDnsLookupError() const { return IsDnsLookupErrorStatus(state_.lookups.LastDnsStatus); }

// Does for code working on the session itself what ScreeningCheck does for the modules, writing
// through the session's own Log.
void CSieveQM::LogDnsLookupError(int level, int textId) {
    CStr text;
    text.FormatResource(textId, DnsStatusText(state_.lookups.LastDnsStatus), state_.lookups.LastDnsStatus);
    Log(text.c_str(), CSessionLog::Note, level);
}

// Looks at recorded matches only and consults no list, so false can also mean that the steps have
// not run yet; ListCheckedBits tells the two apart. For MailFrom, a match in any one of the
// global, domain or user steps is enough.
bool CSieveQM::IsWhitelisted(ListKindSet kinds) const { return state_.ListMatchedBits.white.HasAny(StepsOf(kinds)); }

bool CSieveQM::IsBlacklisted(ListKindSet kinds) const { return state_.ListMatchedBits.black.HasAny(StepsOf(kinds)); }

// Both results are remembered: a success returns the same parsed object again, and a failure is
// not retried, so later callers do not each pay the wait below.
bool CSieveQM::LoadMessageObject() {
    if (message_) return true;
    if (messageLoadFailed_) return false;
    // Parsed into a local object first, so message_ never points to a message whose load failed.
    auto message = std::make_unique<CMimeMessage>();
    if (!message->LoadFile(record_.messageFile)) {
        // The file may still be being closed by its writer: one more try.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!message->LoadFile(record_.messageFile)) {
            messageLoadFailed_ = true;
            return false;
        }
    }
    message_ = std::move(message);
    return true;
}

// Needed whenever record_.messageFile comes to name another message; otherwise the old parse, or
// the old failure, would answer for the new file.
void CSieveQM::ReleaseMessageObject() {
    message_.reset();
    messageLoadFailed_ = false;
}

bool CSieveQM::VerifyAtVerificationSource(const AuthServerRecord& source, const std::string& address) {
    const size_t at = address.find('@');
    const std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    return VerifyAtServer(address, domain, MailServerOfSource(source));
}

void CSieveQM::WriteParameters(CCtlParameters& params) const {
    // Starting empty matters because several parameters below are set only under a condition; an
    // old value would otherwise survive in a reused object.
    params.Clear();
    params.Set(ctl::EnvelopeSender, record_.mailfrom);
    params.Set(ctl::Helo, state_.envelope.Helo);
    params.Set(ctl::RemoteIP, record_.ip);
    params.Set(ctl::PTRHostName, state_.lookups.PTRHostName);
    params.Set(ctl::MailLookupResult, state_.lookups.MailLookupResult);
    params.Set(ctl::HeloLookupResult, state_.lookups.HeloLookupResult);
    params.Set(ctl::PtrLookupResult, state_.lookups.PtrLookupResult);

    // The value is the OwnMailServer finding, which concerns the connecting client and not the
    // sender's address.
    params.Set(ctl::FromDES, state_.ResultBits.Has(Finding::OwnMailServer));
    params.Set(ctl::Authenticated, state_.ResultBits.Has(Finding::Authenticated));
    params.Set(ctl::AuthenticatedUser, Capped(state_.envelope.AuthenticatedUser, kAuthenticatedUserCap));

    params.Set(ctl::FromUser, record_.fromuser);
    params.Set(ctl::FromDomain, record_.fromdomain);
    params.Set(ctl::FromDomainID, state_.envelope.senderDomainRecord.id);
    params.Set(ctl::MessageID, state_.message.MessageID);
    params.Set(ctl::Subject, record_.subject);
    params.Set(ctl::VirusName, record_.virusname);
    params.Set(ctl::FromIsLocal, state_.envelope.FromIsLocal);
    params.Set(ctl::LogID, record_.logid);
    params.Set(ctl::FromUserID, state_.envelope.senderUserRecord.id);
    params.Set(ctl::HopCount, state_.message.hopCount);
    params.Set(ctl::ActualFrom, state_.envelope.ActualFrom);
    params.Set(ctl::LocalPort, state_.envelope.LocalPort);
    params.Set(ctl::SSL, state_.ResultBits.Has(Finding::Tls));

    // A state of an earlier transaction stays out: only a check run in this
    // one sets its bit.
    if (state_.EvaluatedBits.Has(ScreenCheck::Spf)) {
        // The number follows SpfCheckState: 0 while an evaluation runs, then 1 to 7.
        params.Set(ctl::SPFResult, state_.spf.spfState.result);
        params.Set(ctl::SPFMechanism, Capped(state_.spf.spfState.mechanism, SpfCheckState::kTextCap));
        params.Set(ctl::SPFError, Capped(state_.spf.spfState.error, SpfCheckState::kTextCap));
    }
    // Sender ID has its own state and its own bit, so either check can be reported without the
    // other.
    if (state_.EvaluatedBits.Has(ScreenCheck::SenderId)) {
        params.Set(ctl::SenderIDResult, state_.spf.senderIdState.result);
        params.Set(ctl::SenderIDMechanism, Capped(state_.spf.senderIdState.mechanism, SpfCheckState::kTextCap));
        params.Set(ctl::SenderIDError, Capped(state_.spf.senderIdState.error, SpfCheckState::kTextCap));
        params.Set(ctl::SIDFDetails, state_.spf.SIDFDetails);
    }
    if (state_.EvaluatedBits.Has(ScreenCheck::DomainKeys)) {
        params.Set(ctl::DKResult, Capped(state_.signatures.dk.result, DkState::kResultCap));
        params.Set(ctl::DKApproved, state_.signatures.DKApproved);
        params.Set(ctl::DKDetails, Capped(state_.signatures.dk.details, DkState::kDetailsCap));
    }
    if (state_.EvaluatedBits.Has(ScreenCheck::Dkim)) {
        params.Set(ctl::DKIMApproved, state_.signatures.DKIMApproved);
        params.Set(ctl::DKIMResult, Capped(state_.signatures.DKIMResult, kDkimTextCap));
        params.Set(ctl::DKIMDetails, Capped(state_.signatures.DKIMDetails, kDkimTextCap));
    }
    // The three signing requests are left out entirely when not made, rather than written as
    // false, and each selector or host list goes only with its flag.
    if (state_.signing.dkSign) {
        params.Set(ctl::DKSign, true);
        params.Set(ctl::DKSignSelector, state_.signing.DKSignSelector);
    }
    if (state_.signing.dkimSign) {
        params.Set(ctl::DKIMSign, true);
        params.Set(ctl::DKIMSignSelector, state_.signing.DKIMSignSelector);
    }
    if (state_.signing.vbrSign) {
        params.Set(ctl::VBRSign, true);
        params.Set(ctl::VBRHosts, state_.signing.VBRHosts);
    }

    // Both warnings are written even when empty, unlike the outbreak header below.
    params.Set(ctl::RBLHeaderWarning, FoldedWarning(state_.blocklists.rblHeaderWarning, kHeaderWarningCap));
    params.Set(ctl::RBLIPWarning, FoldedWarning(state_.blocklists.rblIpWarning, kIpWarningCap));

    // An empty reference means there is no outbreak result to report. With reference "abc", spam
    // class 2, virus class 0 and no flag, the value is "abc (_st=2 _vt=0 _iwf=0)".
    if (!state_.verdicts.outbreak.reference.empty()) {
        params.Set(ctl::OPHeader, state_.verdicts.outbreak.reference +
                                      " (_st=" + std::to_string(state_.verdicts.outbreak.spamClass) +
                                      " _vt=" + std::to_string(state_.verdicts.outbreak.virusClass) +
                                      " _iwf=" + (state_.verdicts.outbreak.flag ? "1" : "0") + ")");
    }
    params.Set(ctl::VBRResult, state_.signatures.VBRResult);
    params.Set(ctl::RecipientCount, state_.envelope.RecipientCount);
    if (!state_.verdicts.BATVResult.empty()) params.Set(ctl::BATVResult, state_.verdicts.BATVResult);
    params.Set(ctl::AlertCount, state_.message.alert_count);
}

std::optional<std::string> CSieveQM::PrepareSpamdMessage(int64_t sizeLimit, size_t& length) const {
    return SpamDaemonCheck::PrepareMessage(record_, state_, sizeLimit, length);
}

// For a new connection: nothing learned about the previous client may remain.
void CSieveQM::ResetScreening() {
    record_.Clear();
    // The log id and the client address belong to the connection, so they are reset explicitly
    // here and ResetTransactionScreening has no such lines.
    record_.logid = 0;
    record_.ip.clear();
    recorder_.Reset();
    ReleaseMessageObject();

    // Assigning a fresh value returns each field to its initializer, for example virusScanResult
    // to kNoVirusScan, so a field added to the state needs no line here.
    state_ = ScreeningState();
    SetBandwidthLimit(0);
}

// For the next message on the same connection. The connection and HELO bits stay set, so a PTR
// lookup already made, for instance, still counts as done.
void CSieveQM::ResetTransactionScreening() {
    record_.Clear();
    recorder_.Reset();
    ReleaseMessageObject();
    // The envelope and the message of the next transaction are evaluated anew.
    state_.EvaluatedBits.Clear(kEnvelopeChecks | kMessageChecks);
    // Cleared along with the evaluated bits, or a DNS error met for the last sender would be held
    // against the next one.
    state_.LookupErrorBits.Clear(kEnvelopeChecks | kMessageChecks);
    // The other session requests, such as Tarpit, remain in force for the following transactions.
    state_.requests.flags.Clear(SessionRequest::Greylist);
    // The message's blocklist reasons go with it; the client's stay.
    state_.blocklists.rblHeaderWarning.clear();
    state_.blocklists.uriWarning.clear();
}
