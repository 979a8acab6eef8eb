/*
 * Screens one recipient of a message that has no live connection, by rebuilding the session from
 * the message record and headers and running the stage rules on it. Replay drives the work: it
 * keeps the router and database pointers, restores the session, then runs the connection stages,
 * the recipient stage and the data stage in that order. The recorder carries the verdict along,
 * and a rejection ends the rule runs that would follow. The verification and spamd overrides need
 * the router pointer Replay sets, and wait in the router for their helper socket.
 */
#include "SMTPEngine/router/BatchFilter.h"

#include "SMTPEngine/router/RouterThread.h"
#include "database/connection/GlobalSettings.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/log/SessionLogText.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdlib>
#include <vector>

namespace {

// An absent header and a blank one both come back empty; a caller that must tell them apart uses
// Find itself, as RestoreSession does for the authenticated user.
std::string HeaderValue(CMsgHeaders& headers, const char* name) {
    CStr value;
    if (!headers.Find(name, value)) return {};
    std::string text(value);
    TrimString(text);
    return text;
}

std::string HeloName() {
    const std::string name = GlobalSettings("Domain").GetString("HeloDomainName");
    return name.empty() ? "localhost" : name;
}

} // namespace

// The arguments travel as C varargs and are not converted to suit the text, so callers pass
// c_str() and an explicit double.
void CBatchFilter::Note(int level, int textId, ...) {
    va_list args;
    va_start(args, textId);
    LogLanguageTextV(SessionLog(), level, textId, args);
    va_end(args);
}

void CBatchFilter::RestoreSession() {
    in_addr address{};
    // inet_pton answers 1 only for a dotted IPv4 address; an empty, malformed or IPv6 text leaves
    // the client address 0. The value stays in network byte order.
    state_.envelope.clientAddress = ::inet_pton(AF_INET, record_.ip.c_str(), &address) == 1 ? address.s_addr : 0;
    if (IsPublicAddress(state_.envelope.clientAddress)) state_.ResultBits.Set(Finding::PublicClient);

    const std::string& sender = record_.mailfrom;
    const size_t at = sender.find('@');
    // Both parts are set only when something follows the first at sign; a sender without a domain,
    // or an empty one, sets neither.
    if (at != std::string::npos && at + 1 < sender.size()) {
        state_.envelope.senderLocal = sender.substr(0, at);
        state_.envelope.senderDomain = sender.substr(at + 1);
    }
    state_.envelope.ActualFrom = HeaderValue(state_.message.headers, "From");
    if (state_.envelope.ActualFrom.empty()) state_.envelope.ActualFrom = HeaderValue(state_.message.headers, "Sender");
    state_.message.MessageID = HeaderValue(state_.message.headers, "Message-ID");

    // Fetched mail was written by anyone: its held-message headers would
    // let a sender claim a log-on, TLS or one of the domains' own servers.
    if (pop_) return;
    state_.envelope.Helo = HeaderValue(state_.message.headers, "X-QM-HoldQ-Helo");
    state_.envelope.LocalPort = std::atoi(HeaderValue(state_.message.headers, "X-QM-HoldQ-LocalPort").c_str());
    // An absent header reads as an empty string, which atoi turns into 0, so only a positive
    // number sets the finding.
    if (std::atoi(HeaderValue(state_.message.headers, "X-QM-HoldQ-SSL").c_str()) > 0)
        state_.ResultBits.Set(Finding::Tls);
    if (std::atoi(HeaderValue(state_.message.headers, "X-QM-HoldQ-FromDES").c_str()) > 0)
        state_.ResultBits.Set(Finding::OwnMailServer);
    CStr user;
    // The header's presence alone sets the finding, even when the name trims to nothing. The cap
    // is applied before the trim.
    if (state_.message.headers.Find("X-QM-HoldQ-AuthUser", user)) {
        state_.envelope.AuthenticatedUser = std::string(user).substr(0, kHeldAuthUserCap);
        TrimString(state_.envelope.AuthenticatedUser);
        state_.ResultBits.Set(Finding::Authenticated);
    }
}

void CBatchFilter::MarkLookupFailure(bool verifyFailed) {
    if (LookupFailed() || verifyFailed) recorder_.MarkLookupFailure();
}

// The failure mark comes after the rules, because it concerns a rejection they have just made.
void CBatchFilter::RunConnectionStage(SmtpStage stage, bool verifyFailed) {
    if (recorder_.GetReject()) return;
    Note(2, 1137, StageName(stage));
    RunStageRules(*db_, stage);
    MarkLookupFailure(verifyFailed);
    Note(1, 1136, StageName(stage));
}

void CBatchFilter::Replay(CRouterThread& router, CSmtpDB& db) {
    router_ = &router;
    // The stage methods dereference db_ and the verification methods test router_, so both are set
    // before a stage runs.
    db_ = &db;
    SetScreeningDatabase(&db);
    RestoreSession();
    if (pop_) {
        const size_t slash = record_.messageFile.rfind('/');
        Note(2, 1753, record_.messageFile.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
    }

    if (!state_.message.headers.IsWhole()) return RecordUnscreened();

    RunConnectionStage(SmtpStage::Ip, false);
    RunConnectionStage(SmtpStage::Helo, false);
    RunConnectionStage(SmtpStage::Auth, false); // whether or not the message was authenticated
    // The sender must be resolved before MAIL, which takes its failure flag from that step.
    ResolveSender();
    RunConnectionStage(SmtpStage::Mail, state_.verification.senderFailed);
    ResolveRecipient();

    // Before RCPT the recorder answers from the session record.
    const bool learning = recorder_.GetLearnSpam() || recorder_.GetLearnHam();
    if (learning || recorder_.GetReject()) {
        // The RCPT record starts as a copy of the session record; a
        // rejection of an earlier stage keeps the reason its rule gave.
        const MessageReason reason = recorder_.GetReason();
        // The reason had to be read first: from here on Current() is the RCPT record.
        recorder_.SetPhase(StageNumber(SmtpStage::Rcpt));
        if (recorder_.GetReject()) recorder_.Current().reason = reason;
        recorder_.AddRecipient(); // a rejected one too, so that the router records it
    } else {
        Note(2, 1138, StageName(SmtpStage::Rcpt), record_.rcptto.c_str());
        RunStageRules(*db_, SmtpStage::Rcpt);
        // The verdict is read before EndRecipient closes the record it comes from; a rejected
        // recipient is then added explicitly, so that the replay leaves an entry for it too.
        const bool rejected = recorder_.GetReject();
        recorder_.EndRecipient(StageNumber(SmtpStage::Rcpt), LookupFailed() || state_.verification.recipientFailed);
        Note(1, 1136, StageName(SmtpStage::Rcpt));
        if (rejected) recorder_.AddRecipient();
    }

    // Rewinding and stepping once makes the recipient's entry the current one again, so that the
    // data rules act on it.
    recorder_.RewindRecipients();
    recorder_.NextRecipient();
    if (!learning && !RecipientEntry().reject) RunDataStage();
}

void CBatchFilter::RecordUnscreened() {
    const HeaderCuts& cuts = state_.message.headers.Cuts();
    CStr text;
    text.Format("The header section is past its bounds: %d field(s) cut, %d left out; no rule runs",
                int(cuts.cutFields), int(cuts.droppedFields));
    SessionLog().Write(text.c_str(), CSessionLog::Note, 3);
    ResolveSender();
    ResolveRecipient();
    recorder_.SetPhase(StageNumber(SmtpStage::Rcpt));
    recorder_.AddRecipient();
}

void CBatchFilter::RunDataStage() {
    Note(2, 1138, StageName(SmtpStage::Data), record_.rcptto.c_str());
    RunStageRules(*db_, SmtpStage::Data);
    MarkLookupFailure(false);
    Note(2, 1049, double(recorder_.GetScore()));
    Note(1, 1136, StageName(SmtpStage::Data));
    ReleaseMessageObject();
}

const CActionRecord& CBatchFilter::RecipientEntry() const {
    // The shared empty record lets callers read an entry even before a replay. Otherwise the
    // reference points into the recorder and holds only while its entries stay unchanged.
    static const CActionRecord none;
    return recorder_.Entries().empty() ? none : recorder_.Entries().front();
}

void CBatchFilter::WriteRecipient(CCtlParameters& section) const {
    section.Clear();
    CActionRecorder::WriteRecipientSection(RecipientEntry(), section);
}

// settingsId is a mail server's id for a check at the server, but the recipient domain's id for a
// call-back.
void CBatchFilter::PrepareVerification(bool callForward, int64_t settingsId, const std::string& domainPart) {
    vrfySocket_.Prepare(0, db_, callForward, &router_->HelperRunningFlag(false), settingsId, domainPart);
    vrfySocket_.SetHeloName(HeloName());
    vrfySocket_.SetParentLog(&SessionLog()); // the dialogue goes into the transcript
}

bool CBatchFilter::VerifyAtServer(const std::string& address, const std::string& domain,
                                  const MailServerRecord& server) {
    if (!router_) return false;
    PrepareVerification(true, server.id, domain);
    if (vrfySocket_.StartAddressCheck(address, server)) router_->RunHelperSocket(vrfySocket_, false);
    return vrfySocket_.Accepted();
}

bool CBatchFilter::VerifyByCallback(const std::string& domain, const std::multimap<uint16_t, std::string>& mxHosts,
                                    int64_t recipientDomainId, const DomainRecord& recipientDomain,
                                    const std::string& sender, int, bool& error, std::string& errorText) {
    if (!router_) return false;
    std::vector<std::string> hosts;
    // The multimap runs in ascending key order, so preferences 20, 10 and 15 are tried as 10, 15,
    // 20; equal ones keep their order of insertion.
    for (const auto& [preference, host] : mxHosts) hosts.push_back(host);
    if (hosts.empty()) {
        errorText = "No mail server known for " + domain;
        return false;
    }
    PrepareVerification(false, recipientDomainId, recipientDomain.Name);
    if (vrfySocket_.StartWithHosts(sender, hosts)) router_->RunHelperSocket(vrfySocket_, false);
    error = vrfySocket_.Unverifiable();
    if (error) errorText = "No mail server of " + domain + " gave an answer";
    return vrfySocket_.Accepted();
}

// The return value is false on every path; the outcome is in `result`, which is reset first so
// that nothing of an earlier check remains.
bool CBatchFilter::CheckWithSpamd(const std::string& text, SpamdResult& result) {
    result = SpamdResult();
    if (!router_) {
        result.error = true;
        return false;
    }
    spamSocket_.Prepare(0, router_, &router_->HelperRunningFlag(true));
    spamSocket_.SetParentLog(&SessionLog());
    spamSocket_.Connect(text.data(), int(text.size()));
    // A dropped connection is not tried again here: the rule sees the error.
    router_->RunHelperSocket(spamSocket_, true);
    result.spam = spamSocket_.IsSpam() != 0;
    result.score = spamSocket_.Score();
    result.error = spamSocket_.Error();
    result.headers = spamSocket_.SpamHeaders();
    result.errorText = spamSocket_.ErrorText();
    return false;
}
