/*
 * Evaluates a sender domain's SPF record against the client's IPv4 address, for SPF itself and for
 * Sender ID, and answers the two script tests from the stored result. A test runs its check on
 * first demand; CheckHost fetches the record and EvaluateSpfRecord walks its terms from left to
 * right, going back through CheckHost for include and redirect. DNS answers arrive in session
 * fields, so a field is cleared before its query and read right after it. The counters and the
 * done flag are shared by all nesting levels: once done is set, the evaluation unwinds without
 * further terms.
 */
#include "screening/SpfChecks.h"

#include "database/connection/GlobalSettings.h"
#include "database/messages/MessageRecord.h"
#include "foundation/text/AddressMatch.h"
#include "foundation/text/HeaderList.h"
#include "foundation/text/TextFunctions.h"
#include "platform/Dns.h"
#include "platform/Socket.h"
#include "screening/DnsKinds.h"
#include "screening/dns/DnsNames.h"
#include "screening/dns/Spf.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

namespace {

constexpr int kSpfChecksLogProgress = 1;
constexpr int kSpfChecksLogResult = 2;
constexpr int kLogFailure = 4;

// An include or redirect in a record at this depth is refused.
constexpr int kMaxSpfDepth = 5;
// The limits of RFC 7208 section 4.6.4.
constexpr int kMaxDnsTerms = 10;
// Going past this limit ends the evaluation with an error, while the limit for PTR names below
// just cuts the list.
constexpr size_t kMaxMxNames = 10;
constexpr size_t kMaxPtrNames = 10;
constexpr int kMaxVoidLookups = 2;

constexpr size_t kMaxTermLength = 511;
constexpr size_t kMaxDomainLength = 255;
constexpr size_t kMaxExplanationLength = 256;

const char* ModeName(bool senderIdMode) { return senderIdMode ? "Sender ID" : "SPF"; }

// A void lookup is one that was answered but brought nothing: the name does not exist or has no
// records of the type. A failed lookup is something else and is handled by SpfLookupFailed.
bool IsVoidStatus(int status) { return status == qm::kDnsNameError || status == qm::kDnsNoRecords; }

std::vector<std::string> SplitTerms(const std::string& record) {
    std::vector<std::string> terms;
    size_t pos = 0;
    const char* blanks = " \t\r\n";
    // Runs of blanks count as one separator: "v=spf1 mx  -all" gives three terms. A term over 511
    // characters is cut, and since pos moves to its real end, the rest does not turn up as a term
    // of its own.
    while (pos < record.size()) {
        const size_t start = record.find_first_not_of(blanks, pos);
        if (start == std::string::npos) break;
        size_t end = record.find_first_of(blanks, start);
        if (end == std::string::npos) end = record.size();
        terms.push_back(record.substr(start, std::min(end - start, kMaxTermLength)));
        pos = end;
    }
    return terms;
}

// A modifier this evaluator does not know: name "=" value, the name being
// a letter followed by letters, digits, "-", "_" or ".".
bool IsUnknownModifier(const std::string& term) {
    // "foo=bar" passes; "=x" has no name, and "a:b=c" fails at the colon. The evaluator asks this
    // last, after redirect= and exp= have been taken.
    const size_t equals = term.find('=');
    if (equals == std::string::npos || equals == 0 || !std::isalpha(static_cast<unsigned char>(term[0]))) return false;
    for (size_t i = 1; i < equals; ++i) {
        const unsigned char c = static_cast<unsigned char>(term[i]);
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    return true;
}

// Splits "domain/24//64" into the domain and the IPv4 prefix length (32
// when none is given, -1 when it is not one from 0 to 32).
std::string DomainAndPrefix(std::string spec, int& prefix) {
    prefix = 32;
    // Takes a number off the end of `spec` and leaves `spec` untouched when what follows `lead` is
    // not one to three digits. That limit also keeps std::stoi from overflowing.
    const auto takeNumber = [&spec](const char* lead, int& number) {
        const size_t at = spec.rfind(lead);
        if (at == std::string::npos) return false;
        const std::string digits = spec.substr(at + std::strlen(lead));
        if (digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            return false;
        number = std::stoi(digits);
        spec.erase(at);
        return true;
    };
    int ignored = 0;
    // The IPv6 part must go first. ":example.org/24//64" becomes ":example.org/24" and then
    // ":example.org" with prefix 24. In the other order the search for "/" would find the last
    // slash and take 64 for the IPv4 length.
    takeNumber("//", ignored);
    int ip4 = 32;
    if (takeNumber("/", ip4)) prefix = ip4 <= 32 ? ip4 : -1;
    return spec;
}

} // namespace

// Replaces `text` by its expansion and returns a reference to that same string. `currentDomain` is
// the domain whose record is being read, so macros in an included record see the included name.
std::string& SpfCheck::ExpandSpfMacros(const std::string& currentDomain, std::string& text, size_t limit) {
    SpfMacroValues values;
    values.domain = currentDomain;
    values.helo = state_.envelope.Helo;
    values.clientIp = record_.ip;
    values.localPart = state_.envelope.senderLocal;
    values.heloDomain = GlobalSettings("Domain").GetString("HeloDomainName");
    values.sender = record_.mailfrom;
    values.now = std::time(nullptr);
    text = ExpandSpfMacroText(text, values, limit);
    return text;
}

// Chooses the state that receives the result: the tests later read spfState or senderIdState.
// senderIdMode and spf.domain must therefore be set before the call.
bool SpfCheck::RunSpfOrSenderIdCheck() {
    state_.spf.evaluating =
        state_.spf.senderIdMode ? ScreeningState::Spf::Evaluation::SenderId : ScreeningState::Spf::Evaluation::Spf;
    CheckHost(state_.spf.domain, false);
    return true;
}

// The return value says whether a check took place, not whether it passed; it is false only for
// the all-zero client address. The outcome is in the current state, which is reset first, so
// nothing of an earlier run shows through.
bool SpfCheck::CheckHost(const std::string& domain, bool nested) {
    SpfCheckState& state = state_.spf.Current();
    state.Reset();
    if (record_.ip == "0.0.0.0") {
        CStr text;
        text.FormatResource(1734, ModeName(state_.spf.senderIdMode));
        Note(text, kSpfChecksLogResult);
        return false;
    }
    // Only the outermost call clears the flag and the counters. Nested calls go on counting,
    // because the limits hold for the whole tree of records and not for each record.
    if (!nested) {
        state_.spf.done = false;
        state_.lookups.answers.spfDnsTerms = 0;
        state_.lookups.answers.spfVoidLookups = 0;
        CStr text;
        text.FormatResource(747, ModeName(state_.spf.senderIdMode), state_.spf.domain.c_str(), record_.ip.c_str());
        Note(text, kSpfChecksLogProgress);
    } else if (state_.spf.done) {
        return true;
    }

    state_.spf.domain = domain;
    if (!IsWellFormedDomain(domain)) {
        // A name that cannot be asked for publishes no policy.
        state.result = kSpfNone;
    } else if (context_.QueryDns(dns_kind::kSpfRecord, qm::kDnsTypeTxt, domain, 0) && !IsDnsLookupError()) {
        // Raised and lowered around the evaluation, so depth measures nesting: two includes side
        // by side do not add up, an include inside an include does.
        ++state_.spf.depth;
        state.result = EvaluateSpfRecord();
        --state_.spf.depth;
    } else {
        state.result = kSpfError;
        LogDnsLookupError(kSpfChecksLogResult);
        // A failed record lookup ends the whole check, not just this level, as a verdict from the
        // remaining terms could be wrong.
        state_.spf.done = true;
    }

    state.resultName = SpfResultName(state.result);
    if (state.result == kSpfNone) state.error = "; no SPF record in DNS";
    if (state.result == kSpfPass)
        state_.signatures.verifiedIdentities.emplace_back(ModeName(state_.spf.senderIdMode), domain);
    if (!nested) {
        CStr text;
        text.FormatResource(1025, state.resultName.c_str(), state.error.c_str());
        Note(text, kSpfChecksLogProgress);
    }
    return true;
}

// Ends the evaluation at every level through the shared done flag. The result goes only to the
// current level's state; an enclosing include picks it up from the nested state and sets it again
// for its own.
void SpfCheck::EndSpfEvaluation(int result, const std::string& error) {
    SpfCheckState& state = state_.spf.Current();
    state.result = result;
    state.error = error.substr(0, SpfCheckState::kTextCap);
    state_.spf.done = true;
}

// Call it before the query, so that the eleventh lookup is refused and not sent. With two includes
// of five "a" terms each, the first include and its terms use 1 to 6, the second include is 7, its
// first three terms are 8 to 10, and its fourth ends the check.
bool SpfCheck::CountSpfDnsTerm() {
    if (++state_.lookups.answers.spfDnsTerms <= kMaxDnsTerms) return true;
    EndSpfEvaluation(kSpfUnknown, "; more than " + std::to_string(kMaxDnsTerms) + " DNS lookups");
    return false;
}

// Looks at the status of the last query, so it must follow that query directly. The counter moves
// only for a void answer, and the third one ends the check.
bool SpfCheck::CountSpfVoidLookup() {
    if (!IsVoidStatus(state_.lookups.LastDnsStatus) || ++state_.lookups.answers.spfVoidLookups <= kMaxVoidLookups)
        return true;
    EndSpfEvaluation(kSpfUnknown, "; more than " + std::to_string(kMaxVoidLookups) + " void lookups");
    return false;
}

// When this returns true, the result and the done flag are already set and the caller has only to
// stop.
bool SpfCheck::SpfLookupFailed() {
    if (!IsDnsLookupError()) return false;
    LogDnsLookupError(kLogFailure);
    EndSpfEvaluation(kSpfError, "");
    return true;
}

// The name and prefix are handed over in session fields and the old alias chain is emptied, all
// before the query, because the answers are compared with the client while the query runs. The
// verdict is then in spf.matched.
void SpfCheck::QuerySpfAddresses(const std::string& name, int prefix) {
    state_.spf.queryName = name;
    state_.lookups.answers.spfPrefix = prefix;
    state_.lookups.answers.cnameChain.clear();
    context_.QueryDns(dns_kind::kSpfAddress, qm::kDnsTypeA, name, 0);
}

// A name that is no domain name is never asked for: it matches nothing.
SpfCheck::TermOutcome SpfCheck::MatchSpfAddresses(const std::string& name, int prefix) {
    if (!IsWellFormedDomain(name)) return TermOutcome::NoMatch;
    // Cleared here because the flag is shared with the other terms and with nested records; a
    // value left by an earlier query would look like a match.
    state_.spf.matched = false;
    QuerySpfAddresses(name, prefix);
    // The order matters: a failed lookup is an error result, and only an answered one can count as
    // void.
    if (SpfLookupFailed() || !CountSpfVoidLookup()) return TermOutcome::Stop;
    return state_.spf.matched ? TermOutcome::Match : TermOutcome::NoMatch;
}

// Takes no prefix: the term asks whether the name has an address record at all, whatever address
// it holds.
SpfCheck::TermOutcome SpfCheck::MatchSpfExists(const std::string& name) {
    if (!IsWellFormedDomain(name)) return TermOutcome::NoMatch;
    state_.spf.matched = false;
    context_.QueryDns(dns_kind::kSpfExists, qm::kDnsTypeA, name, 0);
    if (SpfLookupFailed() || !CountSpfVoidLookup()) return TermOutcome::Stop;
    return state_.spf.matched ? TermOutcome::Match : TermOutcome::NoMatch;
}

SpfCheck::TermOutcome SpfCheck::MatchSpfMx(const std::string& domain, int prefix) {
    if (!IsWellFormedDomain(domain)) return TermOutcome::NoMatch;
    state_.lookups.mxHosts.clear();
    state_.lookups.answers.spfMxRecords = 0;
    context_.QueryDns(dns_kind::kSpfMx, qm::kDnsTypeMx, domain, 0);
    if (SpfLookupFailed()) return TermOutcome::Stop;
    if (!CountSpfVoidLookup()) return TermOutcome::Stop;
    if (state_.lookups.answers.spfMxRecords > kMaxMxNames) {
        EndSpfEvaluation(kSpfUnknown, "; more than " + std::to_string(kMaxMxNames) + " MX names");
        return TermOutcome::Stop;
    }
    // Cleared once for all hosts, so one matching host is enough and a later one without a match
    // does not undo it. These address queries count neither as terms nor as void lookups; the
    // limit on MX names bounds them.
    state_.spf.matched = false;
    // A copy, so that the loop does not depend on what the address queries write to the session's
    // lookup fields.
    const auto hosts = state_.lookups.mxHosts;
    for (const auto& host : hosts) {
        if (!IsWellFormedDomain(host.second)) continue;
        QuerySpfAddresses(host.second, prefix);
        if (SpfLookupFailed()) return TermOutcome::Stop;
    }
    return state_.spf.matched ? TermOutcome::Match : TermOutcome::NoMatch;
}

SpfCheck::TermOutcome SpfCheck::MatchSpfPtr(const std::string& target) {
    uint32_t client = 0;
    qm::ParseDottedAddress(record_.ip, client);
    state_.lookups.ptrNames.clear();
    context_.QueryDns(dns_kind::kSpfPtr, qm::kDnsTypePtr, ReverseLookupName(client), 0);
    if (SpfLookupFailed()) return TermOutcome::Stop;
    if (!CountSpfVoidLookup()) return TermOutcome::Stop;
    // Names past the tenth are not looked at.
    if (state_.lookups.ptrNames.size() > kMaxPtrNames) state_.lookups.ptrNames.resize(kMaxPtrNames);
    // Both sides get a leading dot so that only whole labels match. For the target "example.org",
    // the names "example.org" and "mail.example.org" end in ".example.org", but "badexample.org"
    // does not.
    const std::string suffix = std::string(".").append(NormalDnsName(target));
    std::vector<std::string> kept;
    for (const std::string& name : std::vector<std::string>(state_.lookups.ptrNames)) {
        const std::string dotted = std::string(".").append(NormalDnsName(name));
        if (dotted.size() < suffix.size() || dotted.compare(dotted.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        // A reverse record can name any domain its owner likes. The name counts only when its own
        // address lookup leads back to the client, and the flag is cleared for each name so that
        // one success does not carry over to the next.
        state_.lookups.ptrNameValidated = false;
        context_.QueryDns(dns_kind::kSpfPtrAddress, qm::kDnsTypeA, name, 0);
        if (SpfLookupFailed()) return TermOutcome::Stop;
        if (state_.lookups.ptrNameValidated) kept.push_back(name);
    }
    // From here the session's list holds only the names that were confirmed and lie within the
    // target domain.
    state_.lookups.ptrNames = kept;
    return kept.empty() ? TermOutcome::NoMatch : TermOutcome::Match;
}

// Runs a full CheckHost for another domain on a state of its own. CheckHost overwrites spf.domain,
// so the outer domain is saved and put back; without that the outer record would go on under the
// inner name. The state is moved out before its entry is removed.
SpfCheckState SpfCheck::EvaluateNestedSpf(const std::string& domain) {
    const std::string outerDomain = state_.spf.domain;
    state_.spf.nested.emplace_back();
    CheckHost(domain, true);
    SpfCheckState inner = std::move(state_.spf.nested.back());
    state_.spf.nested.pop_back();
    state_.spf.domain = outerDomain;
    return inner;
}

int SpfCheck::EvaluateSpfRecord() {
    SpfCheckState& state = state_.spf.Current();
    if (state_.spf.done) return state.result;
    if (state.record.empty()) return kSpfNone;

    const std::string indent(size_t(std::max(state_.spf.depth, 0)) * 2, ' ');
    // The domain that a bare "a", "mx" or "ptr" refers to, and the base for this record's macros.
    const std::string recordDomain = state_.spf.domain;
    {
        CStr text;
        text.Format("*%sPolicy: %s", indent.c_str(), state.record.c_str());
        Note(text, kSpfChecksLogProgress);
    }
    state.qualifier = '?';
    // Nested evaluations use the session's flags too: this record's own
    // match is kept here.
    bool matched = false;
    std::string redirect;
    bool haveRedirect = false;

    std::vector<std::string> terms = SplitTerms(state.record);
    // Starts at 1 because the first term is the version tag. The done flag is tested for each
    // term, since a nested record or a passed limit can end the evaluation.
    for (size_t t = 1; t < terms.size() && !state_.spf.done; ++t) {
        std::string term = terms[t];
        const std::string written = term;
        // A term without a sign counts as "+", so a plain "mx" that matches means pass.
        char qualifier = '+';
        if (!term.empty() && std::strchr("+-?~", term[0])) {
            qualifier = term[0];
            term.erase(0, 1);
        }
        state.qualifier = qualifier;
        std::string line;
        {
            CStr text;
            text.Format("*%sEvaluating %s: ", indent.c_str(), written.c_str());
            line = text;
        }
        const auto logLine = [&](const char* ending) { Note(CStr(line + ending), kSpfChecksLogProgress); };
        // ExpandSpfMacros returns a reference to its argument, here this lambda's own parameter,
        // so the result has to leave by value.
        const auto expanded = [&](std::string spec) -> std::string {
            return ExpandSpfMacros(recordDomain, spec, kMaxDomainLength);
        };

        TermOutcome outcome = TermOutcome::NoMatch;
        int prefix = 32;
        if (StringStartsWith(term, "v=spf1")) {
            continue;
        } else if (StringStartsWith(term, "ip4:")) {
            outcome = MatchIPPattern(record_.ip.c_str(), term.c_str() + 4) ? TermOutcome::Match : TermOutcome::NoMatch;
        } else if (StringStartsWith(term, "ip6:")) {
            // The client is an IPv4 peer: an IPv6 network never holds it.
            outcome = TermOutcome::NoMatch;
        } else if (StringEquals(term, "a") || StringStartsWith(term, "a:") || StringStartsWith(term, "a/")) {
            // For "a:example.org/24" the rest after the prefix is ":example.org", whose colon is
            // dropped below. For "a/24" nothing is left, and the record's own domain is used with
            // prefix 24. The mx branch works the same way.
            const std::string spec = DomainAndPrefix(term.substr(1), prefix);
            const std::string domain = spec.empty() ? recordDomain : expanded(spec.substr(1));
            if (!CountSpfDnsTerm()) break;
            outcome = MatchSpfAddresses(domain, prefix);
        } else if (StringEquals(term, "mx") || StringStartsWith(term, "mx:") || StringStartsWith(term, "mx/")) {
            const std::string spec = DomainAndPrefix(term.substr(2), prefix);
            const std::string domain = spec.empty() ? recordDomain : expanded(spec.substr(1));
            if (!CountSpfDnsTerm()) break;
            outcome = MatchSpfMx(domain, prefix);
        } else if (StringEquals(term, "ptr") || StringStartsWith(term, "ptr:")) {
            // "ptr" and "ptr:" without a name both mean the record's own domain; five characters
            // are the least that can hold one.
            const std::string target = term.size() > 4 ? expanded(term.substr(4)) : recordDomain;
            if (!CountSpfDnsTerm()) break;
            outcome = MatchSpfPtr(target);
        } else if (StringStartsWith(term, "exists:")) {
            if (!CountSpfDnsTerm()) break;
            outcome = MatchSpfExists(expanded(term.substr(7)));
        } else if (StringStartsWith(term, "redirect=")) {
            // Only remembered here. It is followed after the loop when no mechanism matched, so
            // its place among the terms does not matter, and a record with a matching "all" never
            // uses it.
            redirect = expanded(term.substr(9));
            haveRedirect = true;
            Note(CStr(line), kSpfChecksLogProgress);
            continue;
        } else if (StringStartsWith(term, "exp=")) {
            state.explanationDomain = expanded(term.substr(4, kMaxExplanationLength)).substr(0, kMaxExplanationLength);
            logLine("deferred");
            continue;
        } else if (StringStartsWith(term, "include:")) {
            if (term.size() == 8) continue;
            // Tested before the lookup is counted, so a chain of records that include each other
            // ends here or at the lookup limit.
            if (state_.spf.depth >= kMaxSpfDepth) {
                EndSpfEvaluation(kSpfUnknown, "; more than " + std::to_string(kMaxSpfDepth) + " loops");
                break;
            }
            if (!CountSpfDnsTerm()) break;
            logLine("performing lookup");
            const SpfCheckState inner = EvaluateNestedSpf(expanded(term.substr(8)));
            if (inner.result == kSpfPass) {
                // The inner state carries the qualifier of the term that matched inside, but this
                // include's own sign decides. With "-include:" and an inner pass, the kept "-"
                // makes the result a fail.
                const char keep = state.qualifier;
                state = inner;
                state.qualifier = keep;
                matched = true;
                state_.spf.done = true;
                logLine("match");
                break;
            }
            // Only an inner pass is a match. An included record ending in "-all" therefore does
            // not fail the sender by itself; the outer record goes on with its next term.
            if (inner.result == kSpfNeutral || inner.result == kSpfFail || inner.result == kSpfSoftfail) {
                logLine("no match");
                continue;
            }
            if (inner.result == kSpfError || inner.result == kSpfUnknown) {
                // A failure or a passed limit inside is the whole check's.
                EndSpfEvaluation(inner.result, inner.error);
                break;
            }
            // The included domain has no record: the evaluation ends here.
            state_.spf.done = true;
            break;
        } else if (StringEquals(term, "all")) {
            // Matches any client, so the loop ends here and later terms are not read.
            outcome = TermOutcome::Match;
        } else if (IsUnknownModifier(term)) {
            logLine("ignored");
            continue;
        } else {
            CStr text;
            text.Format("%c%s", qualifier, term.c_str());
            state.mechanism = text.substr(0, SpfCheckState::kTextCap);
            logLine("unknown mechanism");
            break;
        }

        // The method that returned Stop has already set the result and the done flag.
        if (outcome == TermOutcome::Stop) break;
        if (outcome == TermOutcome::Match) {
            matched = true;
            CStr text;
            text.Format("%c%s", qualifier, term.c_str());
            // The qualifier is written even when the record left it out: a matching "mx" is stored
            // as "+mx".
            state.mechanism = text.substr(0, SpfCheckState::kTextCap);
            logLine("match");
            break;
        }
        logLine("no match");
    }

    if (!matched) {
        state.qualifier = '?';
        // These results were set when a limit was passed or a lookup failed. They must leave here,
        // before the steps below can replace them with a neutral state or a redirect.
        if (state.result == kSpfError || state.result == kSpfUnknown) return state.result;
        if (state_.spf.done) {
            // An include without a record ended the evaluation: what is left
            // is a neutral state.
            state = SpfCheckState();
        } else if (haveRedirect) {
            if (state_.spf.depth >= kMaxSpfDepth) {
                EndSpfEvaluation(kSpfUnknown, "; more than " + std::to_string(kMaxSpfDepth) + " loops");
                return state.result;
            }
            // A redirect costs one lookup, just like an include.
            if (!CountSpfDnsTerm()) return state.result;
            Note(CStr(indent + "performing lookup"), kSpfChecksLogProgress);
            // The whole inner state takes over, qualifier included, so the redirected record's
            // verdict becomes this one's. If its "-all" matched, the "-" comes along and the last
            // switch returns a fail.
            state = EvaluateNestedSpf(redirect);
        }
    }
    // A mechanism that matches directly leaves state.result as Reset set it. That starting value
    // must stay outside these three cases, or the switch would return it and the qualifier would
    // never be looked at.
    switch (state.result) {
        case kSpfNone:
        case kSpfError:
        case kSpfUnknown:
            return state.result;
        default:
            break;
    }
    switch (state.qualifier) {
        case '+':
            return kSpfPass;
        case '-':
            return kSpfFail;
        case '~':
            return kSpfSoftfail;
        default:
            return kSpfNeutral;
    }
}

// ---- Sender ID ----

bool SpfCheck::RunSenderIdCheck() {
    state_.EvaluatedBits.Set(ScreenCheck::SenderId);
    // Set before the check and cleared after it: the mode picks the result state and the name in
    // the logs, and a later SPF run must not find it still on.
    state_.spf.senderIdMode = true;
    CStr header, value;
    FindResponsibleSender(state_.message.headers, header, value);
    std::string address = value.substr(0, kMaxTermLength);
    // Cuts through the last "<" and then from ">" on, so "Name <local@domain>" becomes
    // "local@domain". A value without brackets stays whole.
    for (size_t open = address.find('<'); open != std::string::npos; open = address.find('<'))
        address.erase(0, open + 1);
    for (size_t close = address.rfind('>'); close != std::string::npos; close = address.rfind('>'))
        address.erase(close);
    CStr trimmed(address);
    trimmed.Trim();
    state_.spf.praValue = trimmed;
    CStr details;
    details.Format("header.%s=%s", header.c_str(), state_.spf.praValue.c_str());
    state_.spf.SIDFDetails = details;
    const size_t at = state_.spf.praValue.find('@');
    // The part after the first "@"; without one the whole value is taken as the domain.
    state_.spf.domain = at == std::string::npos ? state_.spf.praValue : state_.spf.praValue.substr(at + 1);
    RunSpfOrSenderIdCheck();
    state_.spf.senderIdMode = false;
    return true;
}

bool SpfCheck::TestSenderId(const SieveTest& test) {
    if (!state_.EvaluatedBits.Has(ScreenCheck::SenderId)) {
        // Runs once per session state; later tests read the stored result, so several script rules
        // cost one set of lookups.
        RunSenderIdCheck();
        if (state_.spf.senderIdState.result == kSpfError) state_.LookupErrorBits.Set(ScreenCheck::SenderId);
    }
    const int result = state_.spf.senderIdState.result;
    // Everything but fail and softfail counts as not failed, including a missing record and a
    // lookup error. This is also the answer when the test names no word or an unknown one.
    if (result != kSpfFail && result != kSpfSoftfail) state_.ResultBits.Set(Finding::SenderIdNotFailed);
    if (!test.arg1.empty()) {
        const std::string& word = test.arg1.front();
        if (StringEquals(word, "pass")) return result == kSpfPass;
        if (StringEquals(word, "fail")) return result == kSpfFail;
        if (StringEquals(word, "softfail")) return result == kSpfSoftfail;
        if (StringEquals(word, "error")) return state_.LookupErrorBits.Has(ScreenCheck::SenderId);
    }
    return state_.ResultBits.Has(Finding::SenderIdNotFailed);
}

bool SpfCheck::TestLookup(const SieveTest& test) {
    const SieveStringList& word = test.arg2;
    if (!state_.EvaluatedBits.Has(ScreenCheck::Spf)) {
        // Set before the check runs, so the outcome is kept whatever it is and a failed lookup is
        // not tried again by the next test.
        state_.EvaluatedBits.Set(ScreenCheck::Spf);
        if (!state_.envelope.senderLocal.empty() || !state_.envelope.senderDomain.empty()) {
            state_.spf.senderIdMode = false;
            state_.spf.domain = state_.envelope.senderDomain;
            RunSpfOrSenderIdCheck();
        } else {
            Note(CStr(1065), kSpfChecksLogProgress);
            // A message with an empty sender, such as a bounce, has no domain to ask. It gets a
            // neutral result without any DNS query, so the tests for pass, fail and softfail are
            // all false.
            state_.spf.spfState.result = kSpfNeutral;
            state_.spf.spfState.resultName = "neutral";
        }
    }
    state_.spf.passed = state_.spf.spfState.result == kSpfPass;
    if (state_.spf.spfState.result == kSpfError) state_.LookupErrorBits.Set(ScreenCheck::Spf);
    if (FirstIsNoCase(word, "pass")) return state_.spf.spfState.result == kSpfPass;
    if (FirstIsNoCase(word, "fail")) return state_.spf.spfState.result == kSpfFail;
    if (FirstIsNoCase(word, "softfail")) return state_.spf.spfState.result == kSpfSoftfail;
    if (FirstIsNoCase(word, "error")) return state_.LookupErrorBits.Has(ScreenCheck::Spf);
    // An unknown or missing word is false here, whereas TestSenderId then answers whether the
    // check did not fail.
    return false;
}
