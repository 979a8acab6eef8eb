/*
 * Asks DNS blocklists about the client address, the addresses in Received headers and the hosts
 * linked from the body, and turns the answers into result bits, warnings and a score. A sieve
 * lookup runs the check it needs when its evaluated bit is not yet set, then reads the bits the
 * check left behind. Query results come back through the shared state_ and not as return values,
 * so the answer fields are reset before a query and read straight after it. A failed query sets an
 * error bit but does not count as a listing.
 */
#include "screening/BlocklistChecks.h"

#include "database/connection/GlobalSettings.h"
#include "database/messages/MessageRecord.h"
#include "database/screendata/Blocklists.h"
#include "foundation/mail/MimeMessage.h"
#include "foundation/text/AddressMatch.h"
#include "platform/Socket.h"
#include "screening/DnsKinds.h"
#include "screening/ctl/ActionRecorder.h"
#include "screening/dns/DnsNames.h"
#include "screening/dns/UriBlocklists.h"

#include <arpa/inet.h>
#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace {

constexpr int kLogDetail = 2;
constexpr int kLogProblem = 3;
constexpr int kLogListed = 4;

// Without a count a message could make the check ask about thousands of
// Received headers, one synchronous query each.
constexpr size_t kMaxReceivedAddresses = 10;
// Brackets beyond this many characters of a header's value are not found.
constexpr size_t kReceivedValueCap = 500;
// Limits the distinct names asked about for one list row, not for the whole message.
constexpr size_t kMaxUriNames = 6;
constexpr size_t kReasonCap = 999;

// "d.c.b.a" for the network-order address a.b.c.d.
std::string ReversedOctets(uint32_t networkOrder) {
    const uint32_t host = ntohl(networkOrder);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", host & 0xFF, (host >> 8) & 0xFF, (host >> 16) & 0xFF, host >> 24);
    return text;
}

// Field names are held with their colon, so the comparison includes it.
bool IsReceived(const HeaderField& field) { return ::strcasecmp(field.name.c_str(), "received:") == 0; }

// The public addresses the Received headers name in brackets, each once,
// from the positions the settings leave (counted from the top, skipped
// headers included).
std::vector<uint32_t> ReceivedAddresses(const CMsgHeaders& headers, const CSettings& options) {
    // The count is a position limit and includes the skipped headers. With five Received headers,
    // one skipped at each end and a count of 3, position 0 is skipped, positions 1 and 2 are read,
    // and position 3 ends the loop. Zero or a negative number switches a setting off.
    const int skipFirst = options.GetInt("ReceivedSMTPSkipFirst", 0);
    const int skipLast = options.GetInt("ReceivedSMTPSkipLast", 0);
    const int count = options.GetInt("ReceivedSMTPCount", 0);
    int total = 0;
    for (const HeaderField& field : headers.Headers()) total += IsReceived(field) ? 1 : 0;

    std::vector<uint32_t> addresses;
    int position = 0;
    for (const HeaderField& field : headers.Headers()) {
        if (!IsReceived(field)) continue;
        if (skipFirst > 0 && position < skipFirst) {
            ++position;
            continue;
        }
        if ((skipLast > 0 && position >= total - skipLast) || (count > 0 && position >= count)) break;
        ++position;
        const std::string value = field.value.substr(0, kReceivedValueCap);
        const size_t open = value.find('[');
        // A missing "[" makes close npos as well, so the single test below covers both brackets.
        const size_t close = open == std::string::npos ? open : value.find(']', open + 1);
        uint32_t address = 0;
        // The position has already moved on, so a header without a usable address still uses up
        // its place in the count.
        if (close == std::string::npos || !qm::ParseDottedAddress(value.substr(open + 1, close - open - 1), address))
            continue;
        // Private networks say nothing about the sender: never asked.
        if (!IsPublicAddress(address)) continue;
        if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) continue;
        addresses.push_back(address);
        // The built-in cap applies only when no count is set; a positive count already bounds the
        // loop by position.
        if (count <= 0 && addresses.size() == kMaxReceivedAddresses) break;
    }
    return addresses;
}

// Tells whether stopping at this row leaves lists unasked, which decides if the early stop is
// worth a log line.
bool EnabledRowFollows(const std::vector<DnsBlocklistRecord>& rows, size_t index) {
    for (size_t i = index + 1; i < rows.size(); ++i)
        if (rows[i].isenabled != 0) return true;
    return false;
}

// The reason a listing gives the client.
std::string ListingReason(uint32_t address, const DnsBlocklistRecord& row, bool sendMessage) {
    const std::string dotted = qm::DottedAddress(address);
    CStr text;
    if (!sendMessage) {
        // The recipient is filled in when the reply's macros are.
        text.FormatResource(737, "$RECIPIENT$");
    } else if (!row.Message.empty()) {
        // The copy leaves the last byte of the zeroed buffer alone, so a long message is cut but
        // stays terminated. The macro is then replaced in place, which is why a fixed buffer is
        // used instead of the row's string.
        char buffer[kIPMacroBufferSize] = {};
        std::strncpy(buffer, row.Message.c_str(), kIPMacroBufferSize - 1);
        ReplaceIPMacro(buffer, dotted.c_str());
        return buffer;
    } else {
        text.FormatResource(746, dotted.c_str(), row.Host.c_str());
    }
    return text.substr(0, kReasonCap);
}

} // namespace

void BlocklistCheck::LogBlocklistFailure(const std::string& name) {
    CStr text;
    // A stray answer explains the failure better than the DNS status, so the status is logged only
    // when there is none.
    if (!state_.blocklists.strayAnswer.empty())
        text.FormatResource(1840, name.c_str(), state_.blocklists.strayAnswer.c_str());
    else
        text.Format("%s (%d)", DnsStatusText(state_.lookups.LastDnsStatus), state_.lookups.LastDnsStatus);
    Note(text, kLogDetail);
}

int BlocklistCheck::QueryDnsBlocklist(uint32_t address, const DnsBlocklistRecord& row) {
    // A query that stores no outcome therefore reads as not listed, instead of repeating the
    // result of the previous list.
    state_.lookups.answers.blocklistOutcome = kNotListed;
    const std::string name = ReversedOctets(address) + "." + row.Host;
    context_.QueryDns(dns_kind::kBlocklist, qm::kDnsTypeA, name, 0);
    const int outcome = state_.lookups.answers.blocklistOutcome;
    // This logs the cause with the full query name; the switch below adds the summary line for the
    // list.
    if (outcome == kBlocklistLookupError || outcome == kBlocklistTimeout) LogBlocklistFailure(name);
    CStr line;
    switch (outcome) {
        case kListed:
            line.Format("*  %s - %s", row.Host.c_str(), CStr(1262).c_str());
            Note(line, kLogListed);
            break;
        case kNotListed:
            line.Format("*  %s - %s", row.Host.c_str(), CStr(1354).c_str());
            Note(line, kLogDetail);
            break;
        case kBlocklistTimeout:
        case kBlocklistLookupError:
            line.Format("*  %s - %s", row.Host.c_str(), CStr(outcome == kBlocklistTimeout ? 1217 : 1216).c_str());
            Note(line, kLogProblem);
            break;
        default:
            break;
    }
    return outcome;
}

// "All clear" means that nothing was listed, "any clear" that at least one query did not return a
// listing. If one of two lists has the address and both are asked, only "any clear" is set. If the
// check stops at a listing on the first, neither is set.
void BlocklistCheck::CheckDnsBlocklists(bool clientAddress) {
    const ScreenCheck bit = clientAddress ? ScreenCheck::RblClient : ScreenCheck::RblReceived;
    const Finding allClear = clientAddress ? Finding::RblClientAllClear : Finding::RblReceivedAllClear;
    const Finding anyClear = clientAddress ? Finding::RblClientAnyClear : Finding::RblReceivedAnyClear;
    state_.ResultBits.Clear({allClear, anyClear});
    state_.LookupErrorBits.Clear(bit);
    if (!clientAddress) state_.blocklists.rblHeaderWarning.clear();

    // Skipped: nothing listed, and the check runs again at the next test.
    if (context_.Actions().IsSpamFilterDisabled() || record_.ip == "0.0.0.0") {
        if (!context_.Actions().IsSpamFilterDisabled()) {
            CStr text;
            text.FormatResource(1734, "DNSBL");
            Note(text, kLogDetail);
        }
        state_.ResultBits.Set({allClear, anyClear});
        return;
    }
    // Set before any query, so later tests reuse this result even when lookups fail. The skip
    // above returns earlier and leaves it unset.
    state_.EvaluatedBits.Set(bit);

    const CGlobalSettingsMap& options = GlobalSettings("DNSBlacklistOptions");
    std::vector<uint32_t> addresses;
    if (clientAddress) {
        uint32_t client = 0;
        // A client address that does not parse leaves the list empty: no query is made, and the
        // check ends with "all clear" set but not "any clear".
        if (qm::ParseDottedAddress(record_.ip, client)) addresses.push_back(client);
    } else if (options.GetBool("CheckReceived", false)) {
        addresses = ReceivedAddresses(state_.message.headers, options);
    }
    // A failed read goes on with the rows read before it.
    std::vector<DnsBlocklistRecord> rows;
    // The lists are read only when there is an address to ask about.
    if (!addresses.empty() && context_.Database()) ReadDNSBlacklists(*context_.Database(), rows);
    const bool sendMessage = options.GetBool("SendMessage", false);
    const bool stopOnFirst = options.GetBool("StopOnFirstMatch", false);

    bool listed = false, clear = false, stopped = false;
    int errors = 0;
    std::string reason;
    for (const uint32_t address : addresses) {
        if (!clientAddress) {
            CStr text;
            text.FormatResource(1649, qm::DottedAddress(address).c_str(), "received header");
            Note(text, kLogDetail);
        }
        for (size_t r = 0; r < rows.size() && !stopped; ++r) {
            const DnsBlocklistRecord& row = rows[r];
            if (row.isenabled == 0) continue;
            const int outcome = QueryDnsBlocklist(address, row);
            if (outcome != kListed) {
                // A failed query counts as an error and also as clear, so both bits can be set
                // after a timeout.
                if (outcome == kBlocklistLookupError || outcome == kBlocklistTimeout) ++errors;
                clear = true;
                continue;
            }
            ++state_.blocklists.hits;
            listed = true;
            // The first listing supplies the reason; later ones only raise the hit count.
            if (reason.empty()) reason = ListingReason(address, row, sendMessage);
            const bool rejected = context_.Actions().GetReject();
            if (rejected || stopOnFirst) {
                // The note says that the setting cut the check short, so it is left out on a
                // rejection and when only disabled rows remain.
                if (!rejected && EnabledRowFollows(rows, r)) Note(CStr(1421), kLogDetail);
                stopped = true;
            }
        }
        // Stopping ends the remaining addresses too, not just the rows for this one.
        if (stopped) break;
    }
    if (!listed) state_.ResultBits.Set(allClear);
    if (clear) state_.ResultBits.Set(anyClear);
    if (errors > 0) state_.LookupErrorBits.Set(bit);
    if (listed)
        (clientAddress ? state_.blocklists.rblIpWarning : state_.blocklists.rblHeaderWarning) =
            reason.substr(0, ScreeningState::kHeaderWarningCap);
}

// ---- URI blocklists ----

namespace {

struct UriAnswer {
    int outcome = kNotListed;
    int lastOctet = 0;
};

} // namespace

// Works row by row: the links become query names in the form the row wants, then each name is
// looked up under the row's host. A row's score counts once if at least one of its names is
// listed.
void BlocklistCheck::CheckUriBlocklists() {
    state_.blocklists.uriScore = 0.0f;
    state_.ResultBits.Clear(Finding::UriblNothingListed);
    state_.LookupErrorBits.Clear(ScreenCheck::Uribl);
    if (context_.Actions().IsSpamFilterDisabled()) {
        // The evaluated bit stays unset here, so a later test enters the check again.
        state_.ResultBits.Set(Finding::UriblNothingListed);
        return;
    }
    state_.EvaluatedBits.Set(ScreenCheck::Uribl);
    // Ends the check as "nothing listed" with the error bit set. The evaluated bit is already set,
    // so the failure is not retried by the next test.
    const auto give_up = [&](int textId) {
        Note(CStr(textId), kLogListed);
        state_.LookupErrorBits.Set(ScreenCheck::Uribl);
        state_.ResultBits.Set(Finding::UriblNothingListed);
    };
    std::vector<UriBlocklistRecord> rows;
    if (!context_.Database() || !CURIBlacklistCache::Instance().GetHosts(*context_.Database(), rows))
        return give_up(1232);
    CMimeMessage* message = context_.LoadedMessage();
    if (!message) return give_up(1422);

    std::vector<std::string> links;
    ScanLinkHosts(message->TextBody(), links);
    ScanLinkHosts(message->HtmlBody(), links);

    // One query per query name for the whole check, whichever rows share a zone.
    std::map<std::string, UriAnswer> answers;
    // Holds the hosts of lists that failed. Rows sharing such a host send no new queries to it,
    // though answers already in the map are still used.
    std::set<std::string> failedLists;
    bool listed = false;
    int errors = 0;
    for (const UriBlocklistRecord& row : rows) {
        if (row.isenabled == 0) continue;
        // Built anew for each row because resolveip changes how a host becomes a name. The set
        // drops repeats, so ten links to one domain take one of the six places.
        std::set<std::string> names;
        for (const std::string& link : links) {
            if (names.size() >= kMaxUriNames) break;
            const std::string host = LinkHostText(link);
            if (host.empty()) continue;
            uint32_t address = 0;
            // A link to a literal address needs no resolving, whatever the row's resolveip says.
            if (qm::ParseDottedAddress(host, address)) {
                names.insert(ReversedOctets(address));
                continue;
            }
            // Only the exact domain name of the recipient is passed over; a host below it is still
            // asked about.
            if (::strcasecmp(host.c_str(), state_.envelope.recipientDomainRecord.Name.c_str()) == 0) continue;
            if (row.resolveip == 0) {
                if (host.find('.') == std::string::npos) continue;
                names.insert(RegisteredDomain(host, CCountryTLDs::Instance()));
                continue;
            }
            // Without the reset, a host that does not resolve would be taken for the address of
            // the host before it.
            state_.lookups.answers.uriBlocklistAddress.clear();
            context_.QueryDns(dns_kind::kUriAddress, qm::kDnsTypeA, host, 0);
            if (state_.lookups.answers.uriBlocklistAddress.empty() ||
                !qm::ParseDottedAddress(state_.lookups.answers.uriBlocklistAddress, address))
                continue;
            names.insert(ReversedOctets(address));
        }

        std::string listedNames;
        for (const std::string& name : names) {
            const std::string queryName = name + "." + row.Host;
            UriAnswer answer;
            const auto cached = answers.find(queryName);
            if (cached != answers.end()) {
                answer = cached->second;
            } else {
                // The names left for this row are given up, but those already found listed still
                // count below.
                if (failedLists.count(row.Host)) break;
                state_.lookups.answers.uriBlocklistOutcome = kNotListed;
                state_.lookups.answers.uriBlocklistLastOctet = 0;
                context_.QueryDns(dns_kind::kUriBlocklist, qm::kDnsTypeA, queryName, 0);
                answer = {state_.lookups.answers.uriBlocklistOutcome, state_.lookups.answers.uriBlocklistLastOctet};
                if (answer.outcome == kBlocklistLookupError || answer.outcome == kBlocklistTimeout) {
                    LogBlocklistFailure(queryName);
                    ++errors;
                }
                // Failures are kept as well: a later row with the same query name sees the failure
                // without asking again or raising the error count.
                answers[queryName] = answer;
            }
            if (answer.outcome == kListed) {
                // The mask selects which listings count for this row, by the last octet of the
                // answer. With a mask of 8, an octet of 10 counts (8 & 10 is 8) and an octet of 6
                // does not (8 & 6 is 0). A mask of 0 accepts every listing.
                const int mask = row.bitmask & 0xFF;
                if (mask != 0 && (mask & answer.lastOctet) == 0) continue;
                listed = true;
                // The warning keeps the first listing of the whole check; further names appear
                // only in the row's log line.
                if (state_.blocklists.uriWarning.empty()) {
                    CStr text;
                    text.FormatResource(1177, name.c_str(), row.Host.c_str());
                    state_.blocklists.uriWarning = text.substr(0, ScreeningState::kUriWarningCap);
                }
                if (!listedNames.empty()) listedNames += ' ';
                listedNames += name;
            } else if (answer.outcome == kBlocklistTimeout || answer.outcome == kBlocklistLookupError) {
                failedLists.insert(row.Host);
                CStr text;
                text.FormatResource(answer.outcome == kBlocklistTimeout ? 1100 : 1099, row.Name.c_str(),
                                    queryName.c_str());
                Note(text, kLogProblem);
                break;
            }
        }
        if (!listedNames.empty()) {
            CStr text;
            text.FormatResource(1177, row.Name.c_str(), listedNames.c_str());
            Note(text, kLogDetail);
            // Added once per row: a row with a score of 1.5 adds 1.5 whether one or six of its
            // names are listed.
            state_.blocklists.uriScore += row.score;
        }
    }
    if (!listed) state_.ResultBits.Set(Finding::UriblNothingListed);
    if (errors > 0) state_.LookupErrorBits.Set(ScreenCheck::Uribl);
}

// ---- The lookup kinds ----

bool BlocklistCheck::TestBlocklistLookup(const SieveTest& test) {
    // The caller must supply a first argument, since front() on an empty list is undefined; the
    // second may be absent.
    const std::string& kind = test.arg1.front();
    const std::string word = test.arg2.empty() ? std::string() : test.arg2.front();
    const auto is = [&](const char* sought) { return ::strcasecmp(word.c_str(), sought) == 0; };
    if (::strcasecmp(kind.c_str(), "URIBL") == 0) {
        if (!state_.EvaluatedBits.Has(ScreenCheck::Uribl)) CheckUriBlocklists();
        if (is("error")) return state_.LookupErrorBits.Has(ScreenCheck::Uribl);
        // For this kind, any word other than "error" asks whether nothing was listed. The two
        // kinds below answer false to a word they do not know.
        return state_.ResultBits.Has(Finding::UriblNothingListed);
    }
    const bool client = ::strcasecmp(kind.c_str(), "rblip") == 0;
    if (!client && ::strcasecmp(kind.c_str(), "rblhdr") != 0) return false;
    const ScreenCheck bit = client ? ScreenCheck::RblClient : ScreenCheck::RblReceived;
    if (!state_.EvaluatedBits.Has(bit)) CheckDnsBlocklists(client);
    // No word means the same as "all".
    if (word.empty() || is("all"))
        return state_.ResultBits.Has(client ? Finding::RblClientAllClear : Finding::RblReceivedAllClear);
    if (is("any")) return state_.ResultBits.Has(client ? Finding::RblClientAnyClear : Finding::RblReceivedAnyClear);
    if (is("error")) return state_.LookupErrorBits.Has(bit);
    return false;
}
