#pragma once
// The DNS family: the answers to what the checks asked the resolver, and the
// PTR, HELO and MAIL lookups.
#include "foundation/net/EventSocket.h"
#include "screening/ScreeningCheck.h"
#include "screening/sieve/SieveTree.h"

#include <cstdint>
#include <functional>
#include <string>

namespace qm {
struct DnsRecord;
}

// Asks the resolver for `name` (at most 255 characters) and waits for it,
// then hands the answer to `answer` with `kind` and `context` in the
// completion.
void AskResolver(int kind, uint16_t type, const std::string& name, uintptr_t context,
                 const std::function<void(DnsCompletion&)>& answer);

// Files an answer where the kind of its question says: a blocklist outcome,
// PTR names, addresses, mail exchangers, a policy record or key text.
class DnsAnswers : ScreeningCheck {
public:
    DnsAnswers(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    void Take(DnsCompletion& completion);
    // The BlocklistOutcome of a blocklist query's answer.
    static int BlocklistOutcomeOf(const DnsQueryRequest& request);

private:
    void LogAddressRecord(const qm::DnsRecord& record, int level);
    // Keeps an answer outside 127.0.0.0/8 for the log line of the check.
    void KeepBlocklistAnswer(const DnsQueryRequest& request);
    void CollectAddress(const DnsQueryRequest& request, std::string& target);
    void LogMailExchanger(const qm::DnsRecord& record);
    void AddMailExchanger(const qm::DnsRecord& record);
    void CollectMailExchangers(const DnsQueryRequest& request);
    void SelectPolicyRecord(const DnsQueryRequest& request);
    void MatchAddressFollowingCnames(const DnsQueryRequest& request, uintptr_t context);
    void CollectDomainKeysText(const DnsQueryRequest& request);
};

// The lookups of the client's PTR names, the HELO name and the sender's
// domain. Each sets its bits and result text and answers true.
class DnsLookups : ScreeningCheck {
public:
    DnsLookups(ScreeningContext& context, ScreeningState& state) : ScreeningCheck(context, state) {}

    bool LookupPtr();
    bool LookupHelo();
    bool LookupMail();
    // Whether the lookup test's kind is one of these: "ptr", "helo", "mail".
    static bool IsLookupKind(const SieveStringList& kind);
    // lookup "ptr", "helo" and "mail", each looked up on first demand.
    bool Test(const SieveTest& test);
};
