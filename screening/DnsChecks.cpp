/*
 * Turns DNS answers into screening state and builds the PTR, HELO and MAIL lookups for the
 * connecting client on top of that. A lookup clears the fields it is about to read, sends a query
 * tagged with a kind, and reads those fields as soon as the query call returns; DnsAnswers::Take
 * sorts an answer into them by that kind. Test runs a lookup when its evaluated bit is not yet set
 * and answers from the result bits. Order matters for cost: HELO can reuse a name the PTR lookup
 * validated, and MAIL can reuse the HELO address.
 */
#include "screening/DnsChecks.h"

#include "database/connection/GlobalSettings.h"
#include "database/messages/MessageRecord.h"
#include "foundation/text/TextFunctions.h"
#include "platform/Dns.h"
#include "platform/Socket.h"
#include "screening/DnsKinds.h"
#include "screening/dns/DnsNames.h"
#include "screening/dns/Spf.h"

#include <arpa/inet.h>
#include <strings.h>
#include <algorithm>
#include <cstring>

namespace {

constexpr int kLogProgress = 1;
constexpr int kLogResult = 2;

// A CNAME chain an a or mx mechanism follows has at most this many links.
constexpr size_t kMaxCnameLinks = 8;

// Whole minutes, rounded down: 299 seconds give 4, and anything under 60 gives 0.
int Minutes(uint32_t ttlSeconds) { return int(ttlSeconds / 60); }

// The pointer may lead into the record, so it must not outlive it. The "NULL" text keeps a missing
// owner printable in the notes.
const char* OwnerOrNull(const qm::DnsRecord& record) { return record.owner.empty() ? "NULL" : record.owner.c_str(); }

bool HasStrings(const qm::DnsRecord& record) { return record.type == qm::kDnsTypeTxt && !record.strings.empty(); }

} // namespace

// The request and the completion live on this stack frame and the callback runs before the return,
// so `answer` must not keep the pointer it finds in the completion.
void AskResolver(int kind, uint16_t type, const std::string& name, uintptr_t context,
                 const std::function<void(DnsCompletion&)>& answer) {
    DnsQueryRequest request;
    request.kind = kind;
    request.type = type;
    // One byte is kept for the terminator. With a buffer of 256 bytes, a name of 300 would be cut
    // to 255.
    const size_t length = std::min(name.size(), sizeof request.name - 1);
    std::memcpy(request.name, name.data(), length);
    request.name[length] = '\0';
    RunDnsQuery(request);
    DnsCompletion completion;
    completion.request = &request;
    completion.context = context;
    answer(completion);
}

void DnsAnswers::LogAddressRecord(const qm::DnsRecord& record, int level) {
    CStr text;
    text.FormatResource(1012, OwnerOrNull(record), Minutes(record.ttl), qm::DottedAddress(record.address).c_str());
    Note(text, level);
}

// Works in two stages. Blocklist kinds come first, whatever the status, because a missing name or
// a time-out is itself an outcome there; the other kinds are read after a success.
void DnsAnswers::Take(DnsCompletion& completion) {
    if (!completion.request) return;
    const DnsQueryRequest& request = *completion.request;
    // Stored for failures too, as the lookups quote this status in their temperror results.
    state_.lookups.LastDnsStatus = request.status;
    const int status = request.status;

    switch (request.kind) {
        case dns_kind::kBlocklist:
            state_.lookups.answers.blocklistOutcome = BlocklistOutcomeOf(request);
            KeepBlocklistAnswer(request);
            return;
        case dns_kind::kUriBlocklist: {
            state_.lookups.answers.uriBlocklistOutcome = BlocklistOutcomeOf(request);
            KeepBlocklistAnswer(request);
            if (state_.lookups.answers.uriBlocklistOutcome == kListed) {
                const auto addresses = AnswerAddresses(request.answer, request.name);
                state_.lookups.answers.uriBlocklistLastOctet = int((ntohl(addresses.front()->address)) & 0xFF);
            }
            return;
        }
        default:
            break;
    }
    // A failed query leaves the fields of the remaining kinds untouched. Callers therefore have to
    // clear them beforehand, or they would read an older answer.
    if (status != qm::kDnsSuccess) return;

    switch (request.kind) {
        case dns_kind::kPtrNames:
        case dns_kind::kSpfPtr:
            for (const qm::DnsRecord* record : AnswerRecords(request.answer, request.name, qm::kDnsTypePtr)) {
                CStr text;
                text.FormatResource(1013, OwnerOrNull(*record), Minutes(record->ttl), record->target.c_str());
                Note(text, kLogProgress);
                // Names are appended, not replaced, so LookupPtr empties the list before it asks.
                state_.lookups.ptrNames.push_back(record->target);
            }
            break;
        case dns_kind::kPtrNameAddress:
        case dns_kind::kSpfPtrAddress:
            for (const qm::DnsRecord* record : AnswerAddresses(request.answer, request.name)) {
                // Once set, the flag stays set for the remaining addresses, so one match among
                // several is enough. The caller resets it before asking about the next name.
                if (!state_.lookups.ptrNameValidated)
                    state_.lookups.ptrNameValidated = ClientAddressIs(record_.ip, record->address);
                if (request.kind == dns_kind::kPtrNameAddress) LogAddressRecord(*record, kLogProgress);
            }
            break;
        case dns_kind::kHeloAddress:
            CollectAddress(request, state_.lookups.heloAddress);
            break;
        case dns_kind::kMailAddress:
            CollectAddress(request, state_.lookups.mailDomainAddress);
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
                // Counts records rather than hosts: one with an empty target or a repeated name is
                // included although it adds nothing to mxHosts.
                ++state_.lookups.answers.spfMxRecords;
                if (!record->target.empty()) AddMailExchanger(*record);
            }
            break;
        case dns_kind::kSpfExists:
            // The existence of an address is what counts; its value is not looked at.
            if (!AnswerAddresses(request.answer, request.name).empty()) state_.spf.matched = true;
            break;
        case dns_kind::kDomainKeysKey:
        case dns_kind::kDomainKeysPolicy:
            CollectDomainKeysText(request);
            break;
        case dns_kind::kVbr:
            // The strings of the TXT records are joined with nothing between them and added to
            // what vbrAnswer already holds.
            for (const qm::DnsRecord& record : request.answer)
                if (record.type == qm::kDnsTypeTxt)
                    for (const std::string& piece : record.strings) state_.signatures.vbrAnswer += piece;
            break;
        case dns_kind::kUriAddress: {
            const auto addresses = AnswerAddresses(request.answer, request.name);
            if (!addresses.empty())
                state_.lookups.answers.uriBlocklistAddress = qm::DottedAddress(addresses.front()->address);
            break;
        }
        default:
            break;
    }
}

// Maps a finished blocklist query to one of four outcomes: listed, not listed, time-out or lookup
// error. Both the client and the URI blocklists use it.
int DnsAnswers::BlocklistOutcomeOf(const DnsQueryRequest& request) {
    switch (request.status) {
        case qm::kDnsSuccess: {
            // Listed only with an address: a CNAME alone lists nothing. A list
            // answers from 127.0.0.0/8; anything else (a lapsed zone's
            // wildcard, a resolver's redirect) is no listing but an error.
            const auto addresses = AnswerAddresses(request.answer, request.name);
            if (addresses.empty()) return kNotListed;
            return (ntohl(addresses.front()->address) >> 24) == 127 ? kListed : kBlocklistLookupError;
        }
        // A name that does not exist, or has no such record, is the ordinary reply for something
        // that is not listed, not an error.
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

// Keeps the address behind a lookup error that BlocklistOutcomeOf reports for a successful query.
// Clearing first prevents an earlier query's address from being taken for this one's.
void DnsAnswers::KeepBlocklistAnswer(const DnsQueryRequest& request) {
    state_.blocklists.strayAnswer.clear();
    if (request.status != qm::kDnsSuccess) return;
    const auto addresses = AnswerAddresses(request.answer, request.name);
    if (!addresses.empty() && (ntohl(addresses.front()->address) >> 24) != 127)
        state_.blocklists.strayAnswer = qm::DottedAddress(addresses.front()->address);
}

// Prefers the address that equals the client's and otherwise falls back to the first one in the
// answer. Callers can then test for a match by comparing a single string.
void DnsAnswers::CollectAddress(const DnsQueryRequest& request, std::string& target) {
    std::string first;
    for (const qm::DnsRecord* record : AnswerAddresses(request.answer, request.name)) {
        LogAddressRecord(*record, kLogProgress);
        const std::string address = qm::DottedAddress(record->address);
        if (first.empty()) first = address;
        if (ClientAddressIs(record_.ip, record->address)) {
            target = address;
            // Nothing can improve on the client's own address, so the remaining records are
            // neither examined nor logged.
            break;
        }
    }
    // A value already in `target` wins over the first address, so the caller must have cleared it.
    // LookupHelo and LookupMail both do that.
    if (target.empty()) target = first;
}

void DnsAnswers::LogMailExchanger(const qm::DnsRecord& record) {
    CStr text;
    text.FormatResource(1020, int(record.preference), OwnerOrNull(record), Minutes(record.ttl), record.target.c_str());
    Note(text, kLogProgress);
}

void DnsAnswers::AddMailExchanger(const qm::DnsRecord& record) {
    // A name met twice keeps its first preference.
    for (const auto& entry : state_.lookups.mxHosts)
        if (::strcasecmp(entry.second.c_str(), record.target.c_str()) == 0) return;
    state_.lookups.mxHosts.emplace(record.preference, record.target);
}

// Needs two rounds: the first gathers the exchanger names, the second matches address records
// against them. The address records cannot be judged until the names are known.
void DnsAnswers::CollectMailExchangers(const DnsQueryRequest& request) {
    for (const qm::DnsRecord* record : AnswerRecords(request.answer, request.name, qm::kDnsTypeMx)) {
        LogMailExchanger(*record);
        // Such a target is logged, but it gives no usable mail host and must not make the sender
        // domain look as if it had one.
        if (!record->target.empty() && record->target != "127.0.0.1") AddMailExchanger(*record);
    }
    // The exchangers' addresses come with the answer as additional records.
    std::string first;
    for (const qm::DnsRecord& record : request.answer) {
        if (record.type != qm::kDnsTypeA) continue;
        for (const auto& entry : state_.lookups.mxHosts) {
            if (!SameDnsName(record.owner, entry.second)) continue;
            LogAddressRecord(record, kLogProgress);
            const std::string address = qm::DottedAddress(record.address);
            if (first.empty()) first = address;
            // An exchanger with the client's address replaces whatever the query for the domain's
            // own address stored. The loop goes on so that the other addresses are logged too.
            if (ClientAddressIs(record_.ip, record.address)) state_.lookups.mailDomainAddress = address;
        }
    }
    // Without a match, the domain's own address stays if there was one, and the first exchanger
    // address fills the gap if not.
    if (state_.lookups.mailDomainAddress.empty()) state_.lookups.mailDomainAddress = first;
}

// Picks one policy from the TXT records of the domain. A fitting spf2 record beats v=spf1 wherever
// it stands in the answer; among several v=spf1 records the first is kept, among several fitting
// spf2 records the last.
void DnsAnswers::SelectPolicyRecord(const DnsQueryRequest& request) {
    SpfCheckState& state = state_.spf.Current();
    // In Sender ID mode a v=spf1 record counts only if this setting allows it, and by default it
    // does not.
    const bool retaskSpf1 =
        state_.spf.senderIdMode && GlobalSettings("SPFSenderIDOptions").GetBool("SPFRetaskSPF1", false);
    bool tookSpf2 = false;
    // The domain's own records, or those its CNAME leads to.
    for (const qm::DnsRecord* answer : AnswerRecords(request.answer, state_.spf.domain, qm::kDnsTypeTxt)) {
        const qm::DnsRecord& record = *answer;
        if (!HasStrings(record)) continue;
        // One record's strings are one text, joined with nothing between.
        std::string text;
        for (const std::string& piece : record.strings) text += piece;
        const auto store = [&] {
            state.record = text.substr(0, SpfCheckState::kTextCap);
            state.ttlMinutes = Minutes(record.ttl);
        };
        // The seventh character compared is the blank, which keeps a longer word such as v=spf10
        // out.
        if (::strncasecmp(text.c_str(), "v=spf1 ", 7) == 0) {
            // The check for an empty record keeps the first v=spf1 and relies on the record having
            // been empty when the query was made.
            if (tookSpf2 || (state_.spf.senderIdMode && !retaskSpf1) || !state.record.empty()) continue;
            store();
        } else if (::strncasecmp(text.c_str(), "v=spf2", 6) == 0 || ::strncasecmp(text.c_str(), "spf2", 4) == 0) {
            // The scope stands in the first word: "spf2.0/pra -all" gives "spf2.0/pra", which is
            // taken in Sender ID mode and skipped otherwise. Without a blank the whole text is the
            // word.
            std::string version = text.substr(0, text.find(' '));
            std::transform(version.begin(), version.end(), version.begin(),
                           [](unsigned char c) { return char(std::tolower(c)); });
            if (version.find(state_.spf.senderIdMode ? "pra" : "mfrom") == std::string::npos) continue;
            store();
            // Shuts out v=spf1 records further on; one stored earlier has just been overwritten.
            tookSpf2 = true;
        }
    }
}

// Checks the addresses of the queried name against the client's network and follows aliases with
// further queries of the same kind. The chain of names lives in the screening state, so nested
// answers share it.
void DnsAnswers::MatchAddressFollowingCnames(const DnsQueryRequest& request, uintptr_t context) {
    auto& chain = state_.lookups.answers.cnameChain;
    const bool outermost = chain.empty();
    // The starting name goes in first, so an alias that leads back to it is recognised as a loop.
    if (outermost) chain.push_back(NormalDnsName(state_.spf.queryName));
    for (const qm::DnsRecord& record : request.answer) {
        if (record.type == qm::kDnsTypeA && SameDnsName(OwnerOrNull(record), state_.spf.queryName)) {
            LogAddressRecord(record, kLogResult);
            // The prefix length was left in the state by whoever sent the query, and the match
            // flag is set but not reset here.
            if (ClientInNetwork(record_.ip, record.address, state_.lookups.answers.spfPrefix))
                state_.spf.matched = true;
        } else if (record.type == qm::kDnsTypeCname && !record.target.empty()) {
            // A bounded chain, each name asked once: a loop ends here.
            const std::string target = NormalDnsName(record.target);
            // The chain holds the starting name plus the links followed. After 8 links its size is
            // 9, which is over the limit, and a ninth alias is passed over.
            if (chain.size() > kMaxCnameLinks || std::find(chain.begin(), chain.end(), target) != chain.end()) continue;
            chain.push_back(target);
            const std::string saved = state_.spf.queryName;
            // The nested answer is compared with queryName, so the alias target must stand there
            // during the query. The old name is put back because the rest of this loop still
            // compares against it.
            state_.spf.queryName = record.target;
            context_.QueryDns(dns_kind::kSpfAddress, qm::kDnsTypeA, record.target, context);
            state_.spf.queryName = saved;
        }
    }
    // Only the call that began the chain clears it. Doing so in a nested call would forget the
    // names already asked, and not doing it at all would carry them into the next lookup.
    if (outermost) chain.clear();
}

// Gathers the TXT strings owned by the queried name into a single text, used for both the key and
// the policy query.
void DnsAnswers::CollectDomainKeysText(const DnsQueryRequest& request) {
    constexpr size_t cap = DkState::kRecordCap;
    for (const qm::DnsRecord& record : request.answer) {
        if (record.type != qm::kDnsTypeTxt || !SameDnsName(OwnerOrNull(record), state_.signatures.dk.queryName))
            continue;
        for (const std::string& piece : record.strings) {
            // One string is enough to mark the record as found, even an empty one.
            state_.signatures.dk.status = 0;
            // The first text goes in without a separator, and its record supplies the time to
            // live.
            if (state_.signatures.dk.recordText.empty()) {
                state_.signatures.dk.recordText = piece.substr(0, cap);
                state_.signatures.dk.ttlMinutes = Minutes(record.ttl);
                continue;
            }
            // Later strings are set apart by one blank unless they bring their own: "k=rsa;" and
            // "p=abc" become "k=rsa; p=abc".
            std::string addition = piece.empty() || piece[0] != ' ' ? " " + piece : piece;
            // Adds no more than the room left under the cap: with 10 bytes left, a 30-byte string
            // contributes its first 10. The inner min keeps the unsigned subtraction from
            // wrapping.
            state_.signatures.dk.recordText +=
                addition.substr(0, cap - std::min(cap, state_.signatures.dk.recordText.size()));
        }
    }
}

// ---- PTR, HELO and MAIL lookups ----

bool DnsLookups::LookupPtr() {
    // Marks the lookup as done before it starts, so Test does not repeat one that failed.
    state_.EvaluatedBits.Set(ScreenCheck::PtrLookup);
    uint32_t client = 0;
    qm::ParseDottedAddress(record_.ip, client);
    // This address stands for no real client, so there is nothing to ask. The check counts as
    // passed, with both bits set and no result text written.
    if (record_.ip == "0.0.0.0") {
        CStr text;
        text.FormatResource(1734, "PTR Lookup");
        Note(text, kLogResult);
        state_.ResultBits.Set({Finding::PtrFound, Finding::PtrValidated});
        return true;
    }
    const std::string name = ReverseLookupName(client);
    CStr text;
    text.FormatResource(1369, name.c_str());
    Note(text, kLogProgress);
    state_.lookups.ptrNames.clear();
    context_.QueryDns(dns_kind::kPtrNames, qm::kDnsTypePtr, name, 0);
    // On an error neither PTR bit is set here, and the error bit is what distinguishes this case
    // from a client without PTR records.
    if (IsDnsLookupError()) {
        state_.LookupErrorBits.Set(ScreenCheck::PtrLookup);
        LogDnsLookupError(kLogResult, 1114);
        return true;
    }
    std::string firstName;
    if (!state_.lookups.ptrNames.empty()) {
        state_.ResultBits.Set(Finding::PtrFound);
        Note(CStr(1017), kLogProgress);
        // Saved now because the list is replaced by the validated names below, which may be none.
        firstName = state_.lookups.ptrNames.front();
        std::vector<std::string> validated;
        // A PTR name is believed when its own address leads back to the client. The loop walks a
        // copy, so answers written to the lookup state during the queries cannot disturb it.
        for (const std::string& ptrName : std::vector<std::string>(state_.lookups.ptrNames)) {
            state_.lookups.ptrNameValidated = false;
            context_.QueryDns(dns_kind::kPtrNameAddress, qm::kDnsTypeA, ptrName, 0);
            if (!state_.lookups.ptrNameValidated) continue;
            state_.ResultBits.Set(Finding::PtrValidated);
            // Both fields take the first validated name, but PTRHostName can also end up with a
            // fallback. ptrValidatedName stays empty without a validated name, which is why the
            // HELO lookup relies on it.
            if (state_.lookups.PTRHostName.empty()) state_.lookups.PTRHostName = ptrName;
            if (state_.lookups.answers.ptrValidatedName.empty()) state_.lookups.answers.ptrValidatedName = ptrName;
            validated.push_back(ptrName);
        }
        state_.lookups.ptrNames = validated;
    }
    // Falls back to the first name the client claimed, then to its address, so the host name is
    // not left empty.
    if (state_.lookups.PTRHostName.empty()) state_.lookups.PTRHostName = !firstName.empty() ? firstName : record_.ip;

    CStr result;
    // Absence is tested before mismatch, since a client without records has not been validated
    // either and would otherwise get the wrong reason.
    if (!state_.ResultBits.Has(Finding::PtrFound)) {
        Note(CStr(1019), kLogResult);
        result.Format("hardfail ip=%s (no PTR records found)", record_.ip.c_str());
    } else if (!state_.ResultBits.Has(Finding::PtrValidated)) {
        Note(CStr(1018), kLogResult);
        result.Format("hardfail ip=%s (no ptr match)", record_.ip.c_str());
    } else {
        result.Format("pass dns.ptr=%s (ip=%s)", state_.lookups.PTRHostName.c_str(), record_.ip.c_str());
    }
    state_.lookups.PtrLookupResult = result;
    return true;
}

// Settles the HELO name without a query where it can: an address literal, the validated PTR name
// or a bare address. Otherwise it asks for the name's address.
bool DnsLookups::LookupHelo() {
    state_.EvaluatedBits.Set(ScreenCheck::HeloLookup);
    // A new HELO name is judged on its own address only.
    state_.lookups.heloAddress.clear();
    if (state_.envelope.Helo.empty()) return true;
    CStr result;
    // The pass text is written in advance and stays unless a later branch replaces it with a
    // failure.
    result.Format("pass smtp.helo=%s (ip=%s)", state_.envelope.Helo.c_str(), record_.ip.c_str());
    state_.lookups.HeloLookupResult = result;

    uint32_t parsed = 0;
    // The length check ensures that both brackets exist before two characters are cut off. The
    // brackets are removed in the envelope itself, so later readers see the bare content.
    if (state_.envelope.Helo.size() >= 2 && state_.envelope.Helo.front() == '[' && state_.envelope.Helo.back() == ']') {
        state_.envelope.Helo = state_.envelope.Helo.substr(1, state_.envelope.Helo.size() - 2);
        // The text has to equal the client address as well as parse. A literal leaves heloAddress
        // empty either way, so LookupMail cannot reuse it.
        if (qm::ParseDottedAddress(state_.envelope.Helo, parsed) && state_.envelope.Helo == record_.ip) {
            state_.ResultBits.Set({Finding::HeloExists, Finding::HeloMatchesClient});
        } else {
            // A literal naming another address is no pass.
            result.Format("hardfail smtp.helo=%s (does not match %s)", state_.envelope.Helo.c_str(),
                          record_.ip.c_str());
            state_.lookups.HeloLookupResult = result;
        }
        return true;
    }
    // Only a name the PTR lookup itself validated counts here.
    if (!state_.lookups.answers.ptrValidatedName.empty() &&
        ::strcasecmp(state_.envelope.Helo.c_str(), state_.lookups.answers.ptrValidatedName.c_str()) == 0) {
        // The PTR lookup has already shown that this name leads to the client, so no query is
        // needed. If that lookup has not run, the validated name is empty and the normal path is
        // taken.
        Note(CStr(1419), kLogProgress);
        state_.ResultBits.Set({Finding::HeloExists, Finding::HeloMatchesClient});
        state_.lookups.heloAddress = record_.ip;
        return true;
    }
    // An address written without brackets is its own answer and goes straight to the comparison
    // below.
    if (qm::ParseDottedAddress(state_.envelope.Helo, parsed)) {
        state_.lookups.heloAddress = state_.envelope.Helo;
    } else {
        CStr text;
        text.FormatResource(1365, state_.envelope.Helo.c_str());
        Note(text, kLogProgress);
        context_.QueryDns(dns_kind::kHeloAddress, qm::kDnsTypeA, state_.envelope.Helo, 0);
        if (IsDnsLookupError()) {
            state_.LookupErrorBits.Set(ScreenCheck::HeloLookup);
            LogDnsLookupError(kLogResult, 1102);
            result.Format("temperror smtp.helo=%s (%s)", state_.envelope.Helo.c_str(),
                          DnsStatusText(state_.lookups.LastDnsStatus));
            state_.lookups.HeloLookupResult = result;
            return true;
        }
    }
    // CollectAddress prefers the client's address, so this one comparison covers a name with
    // several addresses.
    if (!state_.lookups.heloAddress.empty()) {
        state_.ResultBits.Set(Finding::HeloExists);
        if (state_.lookups.heloAddress == record_.ip) state_.ResultBits.Set(Finding::HeloMatchesClient);
    }
    // With both bits set neither branch applies and the pass text stands.
    if (!state_.ResultBits.Has(Finding::HeloExists)) {
        result.Format("hardfail smtp.helo=%s (does not exist)", state_.envelope.Helo.c_str());
        state_.lookups.HeloLookupResult = result;
    } else if (!state_.ResultBits.Has(Finding::HeloMatchesClient)) {
        result.Format("hardfail smtp.helo=%s (does not match %s)", state_.envelope.Helo.c_str(), record_.ip.c_str());
        state_.lookups.HeloLookupResult = result;
    }
    return true;
}

// Checks whether the sender's domain exists, by address or by mail exchanger, and whether one of
// those addresses is the client's.
bool DnsLookups::LookupMail() {
    state_.EvaluatedBits.Set(ScreenCheck::MailLookup);
    // What an earlier transaction's sender left must not answer for this one.
    state_.lookups.mailDomainAddress.clear();
    state_.lookups.mxHosts.clear();
    CStr result;
    result.Format("pass smtp.mail=%s (ip=%s)", record_.mailfrom.c_str(), record_.ip.c_str());
    state_.lookups.MailLookupResult = result;
    constexpr FindingSet allBits{Finding::SenderDomainExists, Finding::SenderDomainMatchesClient,
                                 Finding::SenderDomainIsHelo};
    // An empty sender, as bounces use, has no domain to look up and counts as passing.
    if (state_.envelope.senderDomain.empty() && state_.envelope.senderLocal.empty()) {
        Note(CStr(1420), kLogProgress);
        state_.ResultBits.Set(allBits);
        return true;
    }
    // A local sender is accepted without any query.
    if (state_.envelope.FromIsLocal) {
        Note(CStr(1063), kLogProgress);
        state_.ResultBits.Set(allBits);
        return true;
    }
    CStr text;
    text.FormatResource(1367, state_.envelope.senderDomain.c_str());
    Note(text, kLogProgress);

    // Shared by both queries. It records the error and its result text, and the caller then leaves
    // with no existence verdict.
    const auto failed = [&] {
        if (!IsDnsLookupError()) return false;
        state_.LookupErrorBits.Set(ScreenCheck::MailLookup);
        LogDnsLookupError(kLogResult, 1103);
        result.Format("temperror smtp.mail=%s (%s)", record_.mailfrom.c_str(),
                      DnsStatusText(state_.lookups.LastDnsStatus));
        state_.lookups.MailLookupResult = result;
        return true;
    };
    // If the HELO lookup already found an address for the same name, that address is reused and
    // one query is saved. The exchangers are still asked for below.
    if (!state_.lookups.heloAddress.empty() &&
        ::strcasecmp(state_.envelope.senderDomain.c_str(), state_.envelope.Helo.c_str()) == 0) {
        state_.lookups.mailDomainAddress = state_.lookups.heloAddress;
        state_.ResultBits.Set(Finding::SenderDomainIsHelo);
    } else {
        context_.QueryDns(dns_kind::kMailAddress, qm::kDnsTypeA, state_.envelope.senderDomain, 0);
        if (failed()) return true;
    }
    // This query runs even when the domain has an address, because the client may be one of its
    // exchangers, and that address then replaces the domain's own.
    context_.QueryDns(dns_kind::kMailMx, qm::kDnsTypeMx, state_.envelope.senderDomain, 0);
    if (failed()) return true;

    // Either an address or an exchanger name proves that the domain exists. Exchangers that came
    // without addresses do so as well, but cannot show a match with the client.
    if (!state_.lookups.mailDomainAddress.empty() || !state_.lookups.mxHosts.empty()) {
        state_.ResultBits.Set(Finding::SenderDomainExists);
        if (state_.lookups.mailDomainAddress == record_.ip) state_.ResultBits.Set(Finding::SenderDomainMatchesClient);
    }
    if (!state_.ResultBits.Has(Finding::SenderDomainExists)) {
        result.Format("hardfail smtp.mail=%s (does not exist)", record_.fromdomain.c_str());
        state_.lookups.MailLookupResult = result;
    } else if (!state_.ResultBits.Has(Finding::SenderDomainMatchesClient)) {
        result.Format("hardfail smtp.mail=%s (does not match %s)", record_.fromdomain.c_str(), record_.ip.c_str());
        state_.lookups.MailLookupResult = result;
    }
    return true;
}

bool DnsLookups::IsLookupKind(const SieveStringList& kind) {
    return FirstIsNoCase(kind, "ptr") || FirstIsNoCase(kind, "helo") || FirstIsNoCase(kind, "mail");
}

// The first argument names the lookup and the second the property asked about. The lookup runs on
// the first question and later ones read the stored bits.
bool DnsLookups::Test(const SieveTest& test) {
    const SieveStringList& word = test.arg2;
    const auto answer = [&](ScreenCheck errorBit, Finding foundBit, Finding clientBit, bool foundWord) {
        // "found" is accepted for ptr alone, where it means the same as "resolves". An unknown
        // word gives false.
        if (FirstIsNoCase(word, "resolves") || (foundWord && FirstIsNoCase(word, "found")))
            return state_.ResultBits.Has(foundBit);
        if (FirstIsNoCase(word, "resolvestoclient")) return state_.ResultBits.Has(clientBit);
        // After a failed lookup this word is how a rule learns of the error.
        if (FirstIsNoCase(word, "error")) return state_.LookupErrorBits.Has(errorBit);
        return false;
    };
    if (FirstIsNoCase(test.arg1, "ptr")) {
        if (!state_.EvaluatedBits.Has(ScreenCheck::PtrLookup)) LookupPtr();
        return answer(ScreenCheck::PtrLookup, Finding::PtrFound, Finding::PtrValidated, true);
    }
    if (FirstIsNoCase(test.arg1, "helo")) {
        if (!state_.EvaluatedBits.Has(ScreenCheck::HeloLookup)) LookupHelo();
        return answer(ScreenCheck::HeloLookup, Finding::HeloExists, Finding::HeloMatchesClient, false);
    }
    if (FirstIsNoCase(test.arg1, "mail")) {
        if (!state_.EvaluatedBits.Has(ScreenCheck::MailLookup)) LookupMail();
        return answer(ScreenCheck::MailLookup, Finding::SenderDomainExists, Finding::SenderDomainMatchesClient, false);
    }
    return false;
}
