// The screening session's DNS answers and its PTR, HELO and MAIL lookups.
#include "database/connection/GlobalSettings.h"
#include "platform/Dns.h"
#include "platform/Socket.h"
#include "screening/DnsKinds.h"
#include "screening/dns/DnsNames.h"
#include "screening/SieveQM.h"
#include "screening/dns/Spf.h"

#include <arpa/inet.h>
#include <strings.h>
#include <algorithm>

namespace {

constexpr int kLogProgress = 1;
constexpr int kLogResult = 2;

// A CNAME chain an a or mx mechanism follows has at most this many links.
constexpr size_t kMaxCnameLinks = 8;

int Minutes(uint32_t ttlSeconds) { return int(ttlSeconds / 60); }

const char* OwnerOrNull(const qm::DnsRecord& record) { return record.owner.empty() ? "NULL" : record.owner.c_str(); }

bool HasStrings(const qm::DnsRecord& record) { return record.type == qm::kDnsTypeTxt && !record.strings.empty(); }

} // namespace

bool CSieveQM::ClientAddressIs(uint32_t address) const {
    uint32_t client = 0;
    return qm::ParseDottedAddress(record_.ip, client) && client == address;
}

void CSieveQM::LogNote(const CStr& text, int level) { LogStr(text, CSessionLog::Note, level); }

void CSieveQM::LogAddressRecord(const qm::DnsRecord& record, int level) {
    CStr text;
    text.FormatResource(1012, OwnerOrNull(record), Minutes(record.ttl), qm::DottedAddress(record.address).c_str());
    LogNote(text, level);
}

void CSieveQM::OnDnsResult(DnsCompletion& completion) {
    if (!completion.request) return;
    const DnsQueryRequest& request = *completion.request;
    LastDnsStatus = request.status;
    const int status = request.status;

    switch (request.kind) {
        case dns_kind::kBlocklist:
            dnsAnswers_.blocklistOutcome = BlocklistOutcomeOf(request);
            KeepBlocklistAnswer(request);
            return;
        case dns_kind::kUriBlocklist: {
            dnsAnswers_.uriBlocklistOutcome = BlocklistOutcomeOf(request);
            KeepBlocklistAnswer(request);
            if (dnsAnswers_.uriBlocklistOutcome == kListed) {
                const auto addresses = AnswerAddresses(request.answer, request.name);
                dnsAnswers_.uriBlocklistLastOctet = int((ntohl(addresses.front()->address)) & 0xFF);
            }
            return;
        }
        default:
            break;
    }
    if (status != qm::kDnsSuccess) return;

    switch (request.kind) {
        case dns_kind::kPtrNames:
        case dns_kind::kSpfPtr:
            for (const qm::DnsRecord* record : AnswerRecords(request.answer, request.name, qm::kDnsTypePtr)) {
                CStr text;
                text.FormatResource(1013, OwnerOrNull(*record), Minutes(record->ttl), record->target.c_str());
                LogNote(text, kLogProgress);
                ptrNames_.push_back(record->target);
            }
            break;
        case dns_kind::kPtrNameAddress:
        case dns_kind::kSpfPtrAddress:
            for (const qm::DnsRecord* record : AnswerAddresses(request.answer, request.name)) {
                if (!ptrNameValidated_) ptrNameValidated_ = ClientAddressIs(record->address);
                if (request.kind == dns_kind::kPtrNameAddress) LogAddressRecord(*record, kLogProgress);
            }
            break;
        case dns_kind::kHeloAddress:
            CollectAddress(request, heloAddress_);
            break;
        case dns_kind::kMailAddress:
            CollectAddress(request, mailDomainAddress_);
            break;
        case dns_kind::kMailMx:
            CollectMailExchangers(request);
            break;
        case dns_kind::kSpfRecord:
            SelectPolicyRecord(request);
            break;
        case dns_kind::kSpfAddress:
            MatchAddressFollowingCnames(request, completion.context);
            break;
        case dns_kind::kSpfMx:
            for (const qm::DnsRecord* record : AnswerRecords(request.answer, request.name, qm::kDnsTypeMx)) {
                LogMailExchanger(*record);
                ++dnsAnswers_.spfMxRecords;
                if (!record->target.empty()) AddMailExchanger(*record);
            }
            break;
        case dns_kind::kSpfExists:
            if (!AnswerAddresses(request.answer, request.name).empty()) spfMatched_ = true;
            break;
        case dns_kind::kDomainKeysKey:
        case dns_kind::kDomainKeysPolicy:
            CollectDomainKeysText(request);
            break;
        case dns_kind::kVbr:
            for (const qm::DnsRecord& record : request.answer)
                if (record.type == qm::kDnsTypeTxt)
                    for (const std::string& piece : record.strings) vbrAnswer_ += piece;
            break;
        case dns_kind::kUriAddress: {
            const auto addresses = AnswerAddresses(request.answer, request.name);
            if (!addresses.empty()) dnsAnswers_.uriBlocklistAddress = qm::DottedAddress(addresses.front()->address);
            break;
        }
        default:
            break;
    }
}

int CSieveQM::BlocklistOutcomeOf(const DnsQueryRequest& request) {
    switch (request.status) {
        case qm::kDnsSuccess: {
            // Listed only with an address: a CNAME alone lists nothing. A list
            // answers from 127.0.0.0/8; anything else (a lapsed zone's
            // wildcard, a resolver's redirect) is no listing but an error.
            const auto addresses = AnswerAddresses(request.answer, request.name);
            if (addresses.empty()) return kNotListed;
            return (ntohl(addresses.front()->address) >> 24) == 127 ? kListed : kBlocklistLookupError;
        }
        case qm::kDnsNameError:
        case qm::kDnsNoRecords:
            return kNotListed;
        case qm::kDnsTimeout:
        case kDnsTimeoutAlternative:
            return kBlocklistTimeout;
        default:
            return kBlocklistLookupError;
    }
}

void CSieveQM::CollectAddress(const DnsQueryRequest& request, std::string& target) {
    std::string first;
    for (const qm::DnsRecord* record : AnswerAddresses(request.answer, request.name)) {
        LogAddressRecord(*record, kLogProgress);
        const std::string address = qm::DottedAddress(record->address);
        if (first.empty()) first = address;
        if (ClientAddressIs(record->address)) {
            target = address;
            break;
        }
    }
    if (target.empty()) target = first;
}

void CSieveQM::LogMailExchanger(const qm::DnsRecord& record) {
    CStr text;
    text.FormatResource(1020, int(record.preference), OwnerOrNull(record), Minutes(record.ttl), record.target.c_str());
    LogNote(text, kLogProgress);
}

void CSieveQM::AddMailExchanger(const qm::DnsRecord& record) {
    // A name met twice keeps its first preference.
    for (const auto& entry : mxHosts_)
        if (::strcasecmp(entry.second.c_str(), record.target.c_str()) == 0) return;
    mxHosts_.emplace(record.preference, record.target);
}

void CSieveQM::CollectMailExchangers(const DnsQueryRequest& request) {
    for (const qm::DnsRecord* record : AnswerRecords(request.answer, request.name, qm::kDnsTypeMx)) {
        LogMailExchanger(*record);
        if (!record->target.empty() && record->target != "127.0.0.1") AddMailExchanger(*record);
    }
    // The exchangers' addresses come with the answer as additional records.
    std::string first;
    for (const qm::DnsRecord& record : request.answer) {
        if (record.type != qm::kDnsTypeA) continue;
        for (const auto& entry : mxHosts_) {
            if (!SameDnsName(record.owner, entry.second)) continue;
            LogAddressRecord(record, kLogProgress);
            const std::string address = qm::DottedAddress(record.address);
            if (first.empty()) first = address;
            if (ClientAddressIs(record.address)) mailDomainAddress_ = address;
        }
    }
    if (mailDomainAddress_.empty()) mailDomainAddress_ = first;
}

void CSieveQM::SelectPolicyRecord(const DnsQueryRequest& request) {
    SpfCheckState& state = *currentSpfState_;
    const bool retaskSpf1 = senderIdMode_ && GlobalSettings("SPFSenderIDOptions").GetBool("SPFRetaskSPF1", false);
    bool tookSpf2 = false;
    // The domain's own records, or those its CNAME leads to.
    for (const qm::DnsRecord* answer : AnswerRecords(request.answer, spfDomain_, qm::kDnsTypeTxt)) {
        const qm::DnsRecord& record = *answer;
        if (!HasStrings(record)) continue;
        // One record's strings are one text, joined with nothing between.
        std::string text;
        for (const std::string& piece : record.strings) text += piece;
        const auto store = [&] {
            state.record = text.substr(0, SpfCheckState::kTextCap);
            state.ttlMinutes = Minutes(record.ttl);
        };
        if (::strncasecmp(text.c_str(), "v=spf1 ", 7) == 0) {
            if (tookSpf2 || (senderIdMode_ && !retaskSpf1) || !state.record.empty()) continue;
            store();
        } else if (::strncasecmp(text.c_str(), "v=spf2", 6) == 0 || ::strncasecmp(text.c_str(), "spf2", 4) == 0) {
            std::string version = text.substr(0, text.find(' '));
            std::transform(version.begin(), version.end(), version.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            if (version.find(senderIdMode_ ? "pra" : "mfrom") == std::string::npos) continue;
            store();
            tookSpf2 = true;
        }
    }
}

void CSieveQM::MatchAddressFollowingCnames(const DnsQueryRequest& request, uintptr_t context) {
    auto& chain = dnsAnswers_.cnameChain;
    const bool outermost = chain.empty();
    if (outermost) chain.push_back(NormalDnsName(spfQueryName_));
    for (const qm::DnsRecord& record : request.answer) {
        if (record.type == qm::kDnsTypeA && SameDnsName(OwnerOrNull(record), spfQueryName_)) {
            LogAddressRecord(record, kLogResult);
            if (ClientInNetwork(record.address, dnsAnswers_.spfPrefix)) spfMatched_ = true;
        } else if (record.type == qm::kDnsTypeCname && !record.target.empty()) {
            // A bounded chain, each name asked once: a loop ends here.
            const std::string target = NormalDnsName(record.target);
            if (chain.size() > kMaxCnameLinks || std::find(chain.begin(), chain.end(), target) != chain.end()) continue;
            chain.push_back(target);
            const std::string saved = spfQueryName_;
            spfQueryName_ = record.target;
            QueryDns(dns_kind::kSpfAddress, qm::kDnsTypeA, record.target, context);
            spfQueryName_ = saved;
        }
    }
    if (outermost) chain.clear();
}

void CSieveQM::CollectDomainKeysText(const DnsQueryRequest& request) {
    constexpr size_t cap = DkState::kRecordCap;
    for (const qm::DnsRecord& record : request.answer) {
        if (record.type != qm::kDnsTypeTxt || !SameDnsName(OwnerOrNull(record), dk_.queryName)) continue;
        for (const std::string& piece : record.strings) {
            dk_.status = 0;
            if (dk_.recordText.empty()) {
                dk_.recordText = piece.substr(0, cap);
                dk_.ttlMinutes = Minutes(record.ttl);
                continue;
            }
            std::string addition = piece.empty() || piece[0] != ' ' ? " " + piece : piece;
            dk_.recordText += addition.substr(0, cap - std::min(cap, dk_.recordText.size()));
        }
    }
}

// ---- PTR, HELO and MAIL lookups ----

bool CSieveQM::LookupPtr() {
    using namespace session_bits;
    EvaluatedBits |= kPtrLookup;
    uint32_t client = 0;
    qm::ParseDottedAddress(record_.ip, client);
    if (record_.ip == "0.0.0.0") {
        CStr text;
        text.FormatResource(1734, "PTR Lookup");
        LogNote(text, kLogResult);
        ResultBits |= kPtrFound | kPtrValidated;
        return true;
    }
    const std::string name = ReverseLookupName(client);
    CStr text;
    text.FormatResource(1369, name.c_str());
    LogNote(text, kLogProgress);
    ptrNames_.clear();
    QueryDns(dns_kind::kPtrNames, qm::kDnsTypePtr, name, 0);
    if (IsDnsLookupError()) {
        LookupErrorBits |= kPtrLookup;
        LogDnsLookupError(kLogResult, 1114);
        return true;
    }
    std::string firstName;
    if (!ptrNames_.empty()) {
        ResultBits |= kPtrFound;
        LogNote(CStr(1017), kLogProgress);
        firstName = ptrNames_.front();
        std::vector<std::string> validated;
        for (const std::string& ptrName : std::vector<std::string>(ptrNames_)) {
            ptrNameValidated_ = false;
            QueryDns(dns_kind::kPtrNameAddress, qm::kDnsTypeA, ptrName, 0);
            if (!ptrNameValidated_) continue;
            ResultBits |= kPtrValidated;
            if (PTRHostName.empty()) PTRHostName = ptrName;
            if (dnsAnswers_.ptrValidatedName.empty()) dnsAnswers_.ptrValidatedName = ptrName;
            validated.push_back(ptrName);
        }
        ptrNames_ = validated;
    }
    if (PTRHostName.empty()) PTRHostName = !firstName.empty() ? firstName : record_.ip;

    CStr result;
    if (!(ResultBits & kPtrFound)) {
        LogNote(CStr(1019), kLogResult);
        result.Format("hardfail ip=%s (no PTR records found)", record_.ip.c_str());
    } else if (!(ResultBits & kPtrValidated)) {
        LogNote(CStr(1018), kLogResult);
        result.Format("hardfail ip=%s (no ptr match)", record_.ip.c_str());
    } else {
        result.Format("pass dns.ptr=%s (ip=%s)", PTRHostName.c_str(), record_.ip.c_str());
    }
    PtrLookupResult = result;
    return true;
}

bool CSieveQM::LookupHelo() {
    using namespace session_bits;
    EvaluatedBits |= kHeloLookup;
    // A new HELO name is judged on its own address only.
    heloAddress_.clear();
    if (Helo.empty()) return true;
    CStr result;
    result.Format("pass smtp.helo=%s (ip=%s)", Helo.c_str(), record_.ip.c_str());
    HeloLookupResult = result;

    uint32_t parsed = 0;
    if (Helo.size() >= 2 && Helo.front() == '[' && Helo.back() == ']') {
        Helo = Helo.substr(1, Helo.size() - 2);
        if (qm::ParseDottedAddress(Helo, parsed) && Helo == record_.ip) {
            ResultBits |= kHeloExists | kHeloMatchesClient;
        } else {
            // A literal naming another address is no pass.
            result.Format("hardfail smtp.helo=%s (does not match %s)", Helo.c_str(), record_.ip.c_str());
            HeloLookupResult = result;
        }
        return true;
    }
    // Only a name the PTR lookup itself validated counts here.
    if (!dnsAnswers_.ptrValidatedName.empty() &&
        ::strcasecmp(Helo.c_str(), dnsAnswers_.ptrValidatedName.c_str()) == 0) {
        LogNote(CStr(1419), kLogProgress);
        ResultBits |= kHeloExists | kHeloMatchesClient;
        heloAddress_ = record_.ip;
        return true;
    }
    if (qm::ParseDottedAddress(Helo, parsed)) {
        heloAddress_ = Helo;
    } else {
        CStr text;
        text.FormatResource(1365, Helo.c_str());
        LogNote(text, kLogProgress);
        QueryDns(dns_kind::kHeloAddress, qm::kDnsTypeA, Helo, 0);
        if (IsDnsLookupError()) {
            LookupErrorBits |= kHeloLookup;
            LogDnsLookupError(kLogResult, 1102);
            result.Format("temperror smtp.helo=%s (%s)", Helo.c_str(), DnsStatusText(LastDnsStatus));
            HeloLookupResult = result;
            return true;
        }
    }
    if (!heloAddress_.empty()) {
        ResultBits |= kHeloExists;
        if (heloAddress_ == record_.ip) ResultBits |= kHeloMatchesClient;
    }
    if (!(ResultBits & kHeloExists)) {
        result.Format("hardfail smtp.helo=%s (does not exist)", Helo.c_str());
        HeloLookupResult = result;
    } else if (!(ResultBits & kHeloMatchesClient)) {
        result.Format("hardfail smtp.helo=%s (does not match %s)", Helo.c_str(), record_.ip.c_str());
        HeloLookupResult = result;
    }
    return true;
}

bool CSieveQM::LookupMail() {
    using namespace session_bits;
    EvaluatedBits |= kMailLookup;
    // What an earlier transaction's sender left must not answer for this one.
    mailDomainAddress_.clear();
    mxHosts_.clear();
    CStr result;
    result.Format("pass smtp.mail=%s (ip=%s)", record_.mailfrom.c_str(), record_.ip.c_str());
    MailLookupResult = result;
    constexpr uint64_t allBits = kSenderDomainExists | kSenderDomainMatchesClient | kSenderDomainIsHelo;
    if (senderDomain_.empty() && senderLocal_.empty()) {
        LogNote(CStr(1420), kLogProgress);
        ResultBits |= allBits;
        return true;
    }
    if (FromIsLocal) {
        LogNote(CStr(1063), kLogProgress);
        ResultBits |= allBits;
        return true;
    }
    CStr text;
    text.FormatResource(1367, senderDomain_.c_str());
    LogNote(text, kLogProgress);

    const auto failed = [&] {
        if (!IsDnsLookupError()) return false;
        LookupErrorBits |= kMailLookup;
        LogDnsLookupError(kLogResult, 1103);
        result.Format("temperror smtp.mail=%s (%s)", record_.mailfrom.c_str(), DnsStatusText(LastDnsStatus));
        MailLookupResult = result;
        return true;
    };
    if (!heloAddress_.empty() && ::strcasecmp(senderDomain_.c_str(), Helo.c_str()) == 0) {
        mailDomainAddress_ = heloAddress_;
        ResultBits |= kSenderDomainIsHelo;
    } else {
        QueryDns(dns_kind::kMailAddress, qm::kDnsTypeA, senderDomain_, 0);
        if (failed()) return true;
    }
    QueryDns(dns_kind::kMailMx, qm::kDnsTypeMx, senderDomain_, 0);
    if (failed()) return true;

    if (!mailDomainAddress_.empty() || !mxHosts_.empty()) {
        ResultBits |= kSenderDomainExists;
        if (mailDomainAddress_ == record_.ip) ResultBits |= kSenderDomainMatchesClient;
    }
    if (!(ResultBits & kSenderDomainExists)) {
        result.Format("hardfail smtp.mail=%s (does not exist)", record_.fromdomain.c_str());
        MailLookupResult = result;
    } else if (!(ResultBits & kSenderDomainMatchesClient)) {
        result.Format("hardfail smtp.mail=%s (does not match %s)", record_.fromdomain.c_str(), record_.ip.c_str());
        MailLookupResult = result;
    }
    return true;
}

// ---- The lookup test ----

namespace {
bool WordIs(const SieveStringList& list, const char* word) {
    return !list.empty() && ::strcasecmp(list.front().c_str(), word) == 0;
}
} // namespace

bool CSieveQM::TestLookup(const SieveTest& test) {
    using namespace session_bits;
    if (test.arg1.empty()) return false;
    const SieveStringList& word = test.arg2;
    const auto answer = [&](uint32_t errorBit, uint64_t foundBit, uint64_t clientBit, bool foundWord) {
        if (WordIs(word, "resolves") || (foundWord && WordIs(word, "found"))) return (ResultBits & foundBit) != 0;
        if (WordIs(word, "resolvestoclient")) return (ResultBits & clientBit) != 0;
        if (WordIs(word, "error")) return (LookupErrorBits & errorBit) != 0;
        return false;
    };
    if (WordIs(test.arg1, "ptr")) {
        if (!(EvaluatedBits & kPtrLookup)) LookupPtr();
        return answer(kPtrLookup, kPtrFound, kPtrValidated, true);
    }
    if (WordIs(test.arg1, "helo")) {
        if (!(EvaluatedBits & kHeloLookup)) LookupHelo();
        return answer(kHeloLookup, kHeloExists, kHeloMatchesClient, false);
    }
    if (WordIs(test.arg1, "mail")) {
        if (!(EvaluatedBits & kMailLookup)) LookupMail();
        return answer(kMailLookup, kSenderDomainExists, kSenderDomainMatchesClient, false);
    }
    if (WordIs(test.arg1, "spf")) {
        if (!(EvaluatedBits & kSpf)) {
            EvaluatedBits |= kSpf;
            if (!senderLocal_.empty() || !senderDomain_.empty()) {
                senderIdMode_ = false;
                spfDomain_ = senderDomain_;
                RunSpfOrSenderIdCheck();
            } else {
                LogNote(CStr(1065), kLogProgress);
                spfState_.result = kSpfNeutral;
                spfState_.resultName = "neutral";
            }
        }
        spfPassed_ = spfState_.result == kSpfPass;
        if (spfState_.result == kSpfError) LookupErrorBits |= kSpf;
        if (WordIs(word, "pass")) return spfState_.result == kSpfPass;
        if (WordIs(word, "fail")) return spfState_.result == kSpfFail;
        if (WordIs(word, "softfail")) return spfState_.result == kSpfSoftfail;
        if (WordIs(word, "error")) return (LookupErrorBits & kSpf) != 0;
        return false;
    }
    // "rblip", "rblhdr" and "URIBL"; any other kind is false.
    return TestBlocklistLookup(test);
}
