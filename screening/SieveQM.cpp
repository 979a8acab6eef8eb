#include "screening/SieveQM.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/files/DateTime.h"
#include "platform/Dns.h"
#include "screening/rules/RulesMgr.h"
#include "screening/verify/UserVerify.h"

#include <strings.h>
#include <sys/stat.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

std::string Capped(const std::string& text, size_t cap) { return text.size() > cap ? text.substr(0, cap) : text; }

// A folded warning keeps its line breaks as "^^", so it stays one line;
// the cap counts the folded text.
std::string FoldedWarning(const std::string& text, size_t cap) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '\t') {
            out += "^^";
            ++i;
        } else {
            out += text[i];
        }
    }
    return Capped(out, cap);
}

// The gateway's own result headers, and those of a held message: a message
// sent in with them must not pass them to the spam daemon as its own.
constexpr const char* kOwnHeaders[] = {
    "X-QMDK-Result:",         "X-QMDNSBL-Result:",   "X-QMSPF-Result:",       "X-QMDKIM-Result:",
    "X-QMVBR-Result:",        "X-QMOP-RefID:",       "X-QMPtrLookup-Result:", "X-QMHeloLookup-Result:",
    "X-QMMailLookup-Result:", "X-QM-HoldQ-Helo:",    "X-QM-HoldQ-LocalPort:", "X-QM-HoldQ-SSL:",
    "X-QM-HoldQ-AuthUser:",   "X-QM-HoldQ-FromDES:",
};

// Removes every line of the header block [0, headerEnd) that starts with
// `name` (any case), through its line end; continuation lines stay.
void RemoveHeaderLines(std::string& text, size_t& headerEnd, const char* name) {
    const size_t nameLength = std::strlen(name);
    size_t lineStart = 0;
    while (lineStart < headerEnd) {
        size_t lineEnd = text.find('\n', lineStart);
        lineEnd = lineEnd == std::string::npos || lineEnd >= headerEnd ? headerEnd : lineEnd + 1;
        if (lineStart + nameLength <= headerEnd && ::strncasecmp(text.c_str() + lineStart, name, nameLength) == 0) {
            text.erase(lineStart, lineEnd - lineStart);
            headerEnd -= lineEnd - lineStart;
            continue;
        }
        lineStart = lineEnd;
    }
}
} // namespace

const char* DnsStatusText(int status) {
    switch (status) {
        case qm::kDnsSuccess:
            return "The operation completed successfully.";
        case qm::kDnsFormatError:
            return "DNS server unable to interpret format.";
        case qm::kDnsServerFailure:
            return "DNS server failure.";
        case qm::kDnsNameError:
            return "DNS name does not exist.";
        case qm::kDnsNotImplemented:
            return "DNS request not supported by name server.";
        case qm::kDnsRefused:
            return "DNS operation refused.";
        case qm::kDnsNoRecords:
            return "No records found for given DNS query.";
        case qm::kDnsBadPacket:
            return "Bad DNS packet.";
        case qm::kDnsTimeout:
            return "The DNS query timed out.";
        default:
            return "Unknown DNS error.";
    }
}

CSieveQM::CSieveQM() = default;

CSieveQM::~CSieveQM() = default;

StageOutcome CSieveQM::RunStageRules(CSmtpDB& db, SmtpStage stage) {
    screeningDb_ = &db;
    recorder_.SetPhase(StageNumber(stage));
    // RCPT and DATA run the passes of the sender's and the recipient's own
    // domains; the earlier stages know neither yet.
    const bool domainStage = stage == SmtpStage::Rcpt || stage == SmtpStage::Data;
    const int64_t senderDomainId = domainStage && FromIsLocal ? senderDomainRecord_.id : 0;
    // DATA runs once per entry, for that entry's own domain.
    const int64_t recipientDomainId = stage == SmtpStage::Data ? recorder_.Current().domainId
                                      : domainStage            ? recipientDomainRecord_.id
                                                               : 0;
    GetRulesMgr().RunStage(StageNumber(stage), senderDomainId, recipientDomainId, *this, db, dynamic_cast<CBodyChainReader*>(this));

    StageOutcome outcome;
    if (recorder_.GetReject() || recorder_.GetDisconnect()) {
        outcome.rejected = recorder_.GetReject();
        outcome.disconnect = recorder_.GetDisconnect();
        outcome.errorText = recorder_.GetErrorText();
        outcome.scriptId = recorder_.GetFilterId();
        outcome.reason = recorder_.GetReason();
    }
    return outcome;
}

bool CSieveQM::QueryDns(int kind, uint16_t type, const std::string& name, uintptr_t context) {
    DnsQueryRequest request;
    request.kind = kind;
    request.type = type;
    const size_t length = std::min(name.size(), kMaxDnsName);
    std::memcpy(request.name, name.data(), length);
    request.name[length] = '\0';
    RunDnsQuery(request);
    DnsCompletion completion;
    completion.request = &request;
    completion.context = context;
    OnDnsResult(completion);
    return true;
}

bool CSieveQM::VerifyAtServer(const std::string&, const std::string&, const MailServerRecord&) { return false; }
bool CSieveQM::VerifyByCallback(const std::string&, const std::multimap<uint16_t, std::string>&, int64_t,
                                const DomainRecord&, const std::string&, int, bool&, std::string&) {
    return false;
}
bool CSieveQM::CheckWithSpamd(const std::string&, SpamdResult&) { return false; }

bool CSieveQM::IsDnsLookupError() const {
    return LastDnsStatus != qm::kDnsSuccess && LastDnsStatus != qm::kDnsNameError && LastDnsStatus != qm::kDnsNoRecords;
}

void CSieveQM::LogDnsLookupError(int level, int textId) {
    CStr text;
    text.FormatResource(textId, DnsStatusText(LastDnsStatus), LastDnsStatus);
    Log(text.c_str(), CSessionLog::Note, level);
}

namespace {
uint32_t ListBitsOf(int kinds) {
    using namespace session_bits;
    uint32_t bits = 0;
    if (kinds & kListClientAddress) bits |= kWhiteClientAddress;
    if (kinds & kListClientHost) bits |= kWhiteClientHost;
    if (kinds & kListMailFrom) bits |= kWhiteMailFrom;
    if (kinds & kListFromHeader) bits |= kWhiteFromHeader;
    return bits;
}
} // namespace

bool CSieveQM::IsWhitelisted(int kinds) const { return (ListMatchedBits & ListBitsOf(kinds)) != 0; }

bool CSieveQM::IsBlacklisted(int kinds) const {
    return (ListMatchedBits & (ListBitsOf(kinds) << session_bits::kBlackListShift)) != 0;
}

bool CSieveQM::LoadMessageObject() {
    if (message_) return true;
    if (messageLoadFailed_) return false;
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
    using namespace session_bits;
    params.Clear();
    params.Set(ctl::EnvelopeSender, record_.mailfrom);
    params.Set(ctl::Helo, Helo);
    params.Set(ctl::RemoteIP, record_.ip);
    params.Set(ctl::PTRHostName, PTRHostName);
    params.Set(ctl::MailLookupResult, MailLookupResult);
    params.Set(ctl::HeloLookupResult, HeloLookupResult);
    params.Set(ctl::PtrLookupResult, PtrLookupResult);

    params.Set(ctl::FromDES, (ResultBits & kOwnMailServer) != 0);
    params.Set(ctl::Authenticated, (ResultBits & kAuthenticated) != 0);
    params.Set(ctl::AuthenticatedUser, Capped(AuthenticatedUser, kAuthenticatedUserCap));

    params.Set(ctl::FromUser, record_.fromuser);
    params.Set(ctl::FromDomain, record_.fromdomain);
    params.Set(ctl::FromDomainID, senderDomainRecord_.id);
    params.Set(ctl::MessageID, MessageID);
    params.Set(ctl::Subject, record_.subject);
    params.Set(ctl::VirusName, record_.virusname);
    params.Set(ctl::FromIsLocal, FromIsLocal);
    params.Set(ctl::LogID, record_.logid);
    params.Set(ctl::FromUserID, senderUserRecord_.id);
    params.Set(ctl::HopCount, hopCount_);
    params.Set(ctl::ActualFrom, ActualFrom);
    params.Set(ctl::LocalPort, LocalPort);
    params.Set(ctl::SSL, (ResultBits & kTls) != 0);

    // A state of an earlier transaction stays out: only a check run in this
    // one sets its bit.
    if (EvaluatedBits & kSpf) {
        params.Set(ctl::SPFResult, spfState_.result);
        params.Set(ctl::SPFMechanism, Capped(spfState_.mechanism, SpfCheckState::kTextCap));
        params.Set(ctl::SPFError, Capped(spfState_.error, SpfCheckState::kTextCap));
    }
    if (EvaluatedBits & kSenderId) {
        params.Set(ctl::SenderIDResult, senderIdState_.result);
        params.Set(ctl::SenderIDMechanism, Capped(senderIdState_.mechanism, SpfCheckState::kTextCap));
        params.Set(ctl::SenderIDError, Capped(senderIdState_.error, SpfCheckState::kTextCap));
        params.Set(ctl::SIDFDetails, SIDFDetails);
    }
    if (EvaluatedBits & kDomainKeys) {
        params.Set(ctl::DKResult, Capped(dk_.result, DkState::kResultCap));
        params.Set(ctl::DKApproved, DKApproved);
        params.Set(ctl::DKDetails, Capped(dk_.details, DkState::kDetailsCap));
    }
    if (EvaluatedBits & kDkim) {
        params.Set(ctl::DKIMApproved, DKIMApproved);
        params.Set(ctl::DKIMResult, Capped(DKIMResult, kDkimTextCap));
        params.Set(ctl::DKIMDetails, Capped(DKIMDetails, kDkimTextCap));
    }
    if (dkSign_) {
        params.Set(ctl::DKSign, true);
        params.Set(ctl::DKSignSelector, DKSignSelector);
    }
    if (dkimSign_) {
        params.Set(ctl::DKIMSign, true);
        params.Set(ctl::DKIMSignSelector, DKIMSignSelector);
    }
    if (vbrSign_) {
        params.Set(ctl::VBRSign, true);
        params.Set(ctl::VBRHosts, VBRHosts);
    }

    params.Set(ctl::RBLHeaderWarning, FoldedWarning(rblHeaderWarning_, kHeaderWarningCap));
    params.Set(ctl::RBLIPWarning, FoldedWarning(rblIpWarning_, kIpWarningCap));

    if (!outbreak_.reference.empty()) {
        params.Set(ctl::OPHeader, outbreak_.reference + " (_st=" + std::to_string(outbreak_.spamClass) +
                                      " _vt=" + std::to_string(outbreak_.virusClass) +
                                      " _iwf=" + (outbreak_.flag ? "1" : "0") + ")");
    }
    params.Set(ctl::VBRResult, VBRResult);
    params.Set(ctl::RecipientCount, RecipientCount);
    if (!BATVResult.empty()) params.Set(ctl::BATVResult, BATVResult);
    params.Set(ctl::AlertCount, alert_count);
}

std::optional<std::string> CSieveQM::PrepareSpamdMessage(int64_t sizeLimit, size_t& length) const {
    struct stat info {};
    const int64_t size = ::stat(record_.messageFile.c_str(), &info) == 0 ? int64_t(info.st_size) : 0;
    length = size_t(size);
    if (size >= sizeLimit) return std::nullopt;
    std::ifstream in(record_.messageFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    size_t headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string::npos) headerEnd = text.size() >= 2 ? text.size() - 2 : 0;
    for (const char* name : kOwnHeaders) RemoveHeaderLines(text, headerEnd, name);

    const std::string from = !Helo.empty() ? Helo : record_.fromdomain;
    const std::string by = GlobalSettings("Domain").GetString("HeloDomainName");
    std::string front = "Return-Path: <" + record_.mailfrom + ">\r\n";
    front += "Received: from " + from + " (" + PTRHostName;
    if (record_.ip == "0.0.0.0") {
        if (!PTRHostName.empty()) front += ' ';
    } else {
        front += "[" + record_.ip + "]";
    }
    front += ") by " + by + " (--Quillmere Spam Filter--); " + qm::GetRFC822Date() + "\r\n";
    text.insert(0, front);
    length = text.size();
    return text;
}

void CSieveQM::ResetScreening() {
    record_.Clear();
    record_.logid = 0;
    record_.ip.clear();
    recorder_.Reset();
    ReleaseMessageObject();

    clientAddress_ = 0;
    headers_.Clear();
    MessageID.clear();
    RecipientCount = alert_count = hopCount_ = 0;
    EvaluatedBits = LookupErrorBits = 0;
    ResultBits = 0;
    greylistRuleId_ = dynamicScreenRuleId_ = ipShieldRuleId_ = 0;
    ListCheckedBits = ListMatchedBits = 0;
    LastDnsStatus = 0;
    dkSign_ = dkimSign_ = vbrSign_ = false;
    DKSignSelector.clear();
    DKIMSignSelector.clear();
    senderLocal_.clear();
    senderDomain_.clear();
    senderDomainRecord_.Clear();
    senderUserRecord_.Clear();
    FromIsLocal = false;
    ActualFrom.clear();
    recipientDomainRecord_.Clear();
    recipientUserRecord_.Clear();
    LocalPort = 0;
    PtrLookupResult.clear();
    ptrNames_.clear();
    ptrNameIndex_ = 0;
    ptrNameValidated_ = false;
    PTRHostName.clear();
    Helo.clear();
    heloAddress_.clear();
    HeloLookupResult.clear();
    MailLookupResult.clear();
    mxHosts_.clear();
    mailDomainAddress_.clear();
    rblHeaderWarning_.clear();
    rblIpWarning_.clear();
    uriWarning_.clear();
    blocklists_ = BlocklistState();
    SetBandwidthLimit(0);
    praValue_.clear();
    spfState_.Reset();
    senderIdState_.Reset();
    currentSpfState_ = &spfState_;
    spfDepth_ = 0;
    spfDone_ = spfMatched_ = senderIdMode_ = spfPassed_ = false;
    spfDomain_.clear();
    spfQueryName_.clear();
    dnsAnswers_ = DnsAnswerState();
    SIDFDetails.clear();
    dk_ = DkState();
    DKApproved = DKIMApproved = false;
    DKIMResult.clear();
    DKIMDetails.clear();
    dkim_ = DkimWorkArea();
    vbrAnswer_.clear();
    VBRHosts.clear();
    verifiedIdentities_.clear();
    VBRResult.clear();
    vbrInfo_ = VbrInfoRecord();
    outbreak_ = CTScanResult();
    virusScanResult_ = kNoVirusScan;
    AuthenticatedUser.clear();
    BATVResult.clear();
    attachmentWalk_ = AttachmentWalkState();
}

void CSieveQM::ResetTransactionScreening() {
    record_.Clear();
    recorder_.Reset();
    ReleaseMessageObject();
    // The envelope and the message of the next transaction are evaluated anew.
    EvaluatedBits &= ~(session_bits::kEnvelopeGroup | session_bits::kMessageGroup);
    LookupErrorBits &= ~(session_bits::kEnvelopeGroup | session_bits::kMessageGroup);
    // The message's blocklist reasons go with it; the client's stay.
    rblHeaderWarning_.clear();
    uriWarning_.clear();
}
