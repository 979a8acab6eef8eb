#pragma once
// ScreeningState: what the screening learns about one connection and its
// transactions, as one value. The session holds one; the checks read and
// fill it, the control-file writer reads it, and tests build one to put a
// session into a known state. The flags are named, not bit masks.
#include "database/connection/Records.h"
#include "database/directory/Users.h"
#include "foundation/text/HeaderList.h"
#include "screening/SessionTypes.h"

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// A set of the flags of one enumeration (each below 64).
template <typename Flag>
class FlagSet {
public:
    constexpr FlagSet() = default;
    constexpr FlagSet(Flag flag) { Set(flag); }
    constexpr FlagSet(std::initializer_list<Flag> flags) {
        for (Flag flag : flags) Set(flag);
    }

    constexpr bool Has(Flag flag) const { return (bits_ & BitOf(flag)) != 0; }
    constexpr bool HasAny(FlagSet flags) const { return (bits_ & flags.bits_) != 0; }
    constexpr bool Empty() const { return bits_ == 0; }

    constexpr void Set(Flag flag) { bits_ |= BitOf(flag); }
    constexpr void Set(FlagSet flags) { bits_ |= flags.bits_; }
    constexpr void Clear(Flag flag) { bits_ &= ~BitOf(flag); }
    constexpr void Clear(FlagSet flags) { bits_ &= ~flags.bits_; }
    constexpr void Clear() { bits_ = 0; }

    constexpr FlagSet operator|(FlagSet other) const {
        FlagSet both = *this;
        both.Set(other);
        return both;
    }
    // The flags both sets hold.
    constexpr FlagSet operator&(FlagSet other) const {
        FlagSet common;
        common.bits_ = bits_ & other.bits_;
        return common;
    }
    friend constexpr bool operator==(FlagSet, FlagSet) = default;

private:
    static constexpr uint64_t BitOf(Flag flag) { return uint64_t{1} << static_cast<unsigned>(flag); }
    uint64_t bits_ = 0;
};

// The enumerations whose values combine into a FlagSet with "|".
template <typename Flag>
struct IsFlagEnum : std::false_type {};

template <typename Flag>
requires IsFlagEnum<Flag>::value constexpr FlagSet<Flag> operator|(Flag a, Flag b) { return FlagSet<Flag>{a, b}; }

// The checks a transaction runs at most once: that one ran
// (EvaluatedBits), and that it met a DNS or library error (LookupErrorBits).
enum class ScreenCheck : uint8_t {
    // of the connection
    PtrLookup,
    RblClient,
    OwnMailServer, // the client among the domains' own mail servers
    // of HELO
    HeloLookup,
    // of the envelope
    MailLookup,
    Spf,
    Callback,
    SenderVerify,
    RecipientVerify,
    // of the message
    DomainKeys,
    Dkim,
    SenderId,
    VirusScan,
    SpamDaemon,
    Outbreak,
    Vbr,
    RblReceived,
    Uribl,
    AttachmentPass, // the attachment-text pass of the body tests
};
using CheckSet = FlagSet<ScreenCheck>;
template <>
struct IsFlagEnum<ScreenCheck> : std::true_type {};

// The checks of the connection, HELO, the envelope and the message; the
// SMTP session clears the later groups between stages and transactions.
inline constexpr CheckSet kConnectionChecks{ScreenCheck::PtrLookup, ScreenCheck::RblClient, ScreenCheck::OwnMailServer};
inline constexpr CheckSet kHeloChecks{ScreenCheck::HeloLookup};
inline constexpr CheckSet kEnvelopeChecks{ScreenCheck::MailLookup, ScreenCheck::Spf, ScreenCheck::Callback,
                                          ScreenCheck::SenderVerify, ScreenCheck::RecipientVerify};
inline constexpr CheckSet kMessageChecks{ScreenCheck::DomainKeys,    ScreenCheck::Dkim,        ScreenCheck::SenderId,
                                         ScreenCheck::VirusScan,     ScreenCheck::SpamDaemon,  ScreenCheck::Outbreak,
                                         ScreenCheck::Vbr,           ScreenCheck::RblReceived, ScreenCheck::Uribl,
                                         ScreenCheck::AttachmentPass};

// What the checks found, as the tests ask for it (ResultBits).
enum class Finding : uint8_t {
    PublicClient,
    LocalClient, // the client connected from the server's own address
    PtrFound,
    PtrValidated,
    Tls,
    RblClientAnyClear, // some DNS blocklist did not list the client
    RblClientAllClear, // none did
    OwnMailServer,
    HeloExists,
    HeloMatchesClient,
    Authenticated,
    SenderDomainExists,
    SenderDomainMatchesClient,
    SenderDomainIsHelo,
    CallbackPassed,
    SenderIsLocal,
    SenderVerified,
    RecipientIsLocal,
    RecipientVerified,
    DomainKeysVerified,
    SpamDaemonClean,
    VirusClean, // plug-in result 0 or 2
    SenderIdNotFailed,
    VbrCertified,
    RblReceivedAnyClear,
    RblReceivedAllClear,
    UriblNothingListed,
};
using FindingSet = FlagSet<Finding>;
template <>
struct IsFlagEnum<Finding> : std::true_type {};

// The session commands the rules issued; the SMTP session acts on them.
enum class SessionRequest : uint8_t { Tarpit, DynamicScreen, IpShield, Greylist };
using RequestSet = FlagSet<SessionRequest>;
template <>
struct IsFlagEnum<SessionRequest> : std::true_type {};

// The steps of a white-list or black-list test: the list consulted and the
// value it was asked about.
enum class ListStep : uint8_t {
    GlobalAddress,
    GlobalHost,
    GlobalFrom,
    DomainAddress,
    DomainHost,
    DomainFrom,
    UserFrom,
    GlobalMail,
    DomainMail,
    UserMail,
};
using ListStepSet = FlagSet<ListStep>;
template <>
struct IsFlagEnum<ListStep> : std::true_type {};

// The steps of each kind a list test asks for.
inline constexpr ListStepSet kClientAddressSteps{ListStep::GlobalAddress, ListStep::DomainAddress};
inline constexpr ListStepSet kClientHostSteps{ListStep::GlobalHost, ListStep::DomainHost};
inline constexpr ListStepSet kMailFromSteps{ListStep::GlobalMail, ListStep::DomainMail, ListStep::UserMail};
inline constexpr ListStepSet kFromHeaderSteps{ListStep::GlobalFrom, ListStep::DomainFrom, ListStep::UserFrom};

// The kinds of value a list test asks about.
enum class ListKind : uint8_t { ClientAddress, ClientHost, MailFrom, FromHeader };
using ListKindSet = FlagSet<ListKind>;
template <>
struct IsFlagEnum<ListKind> : std::true_type {};
inline constexpr ListKindSet kAllListKinds{ListKind::ClientAddress, ListKind::ClientHost, ListKind::MailFrom,
                                           ListKind::FromHeader};

// The steps that answer for the kinds.
constexpr ListStepSet StepsOf(ListKindSet kinds) {
    ListStepSet steps;
    if (kinds.Has(ListKind::ClientAddress)) steps.Set(kClientAddressSteps);
    if (kinds.Has(ListKind::ClientHost)) steps.Set(kClientHostSteps);
    if (kinds.Has(ListKind::MailFrom)) steps.Set(kMailFromSteps);
    if (kinds.Has(ListKind::FromHeader)) steps.Set(kFromHeaderSteps);
    return steps;
}

// The list steps that ran (ListCheckedBits) or matched (ListMatchedBits),
// for the white lists and the black lists.
struct ListSteps {
    ListStepSet white, black;
    ListStepSet& Of(bool blackList) { return blackList ? black : white; }
    const ListStepSet& Of(bool blackList) const { return blackList ? black : white; }
    friend bool operator==(const ListSteps&, const ListSteps&) = default;
};

// What the DNS answers left for the checks that asked.
struct DnsAnswerState {
    int blocklistOutcome = 0;            // BlocklistOutcome of the last DNS blocklist query
    int uriBlocklistOutcome = 0;         // and of the last URI blocklist query,
    int uriBlocklistLastOctet = 0;       // with the last octet of its answer
    std::string uriBlocklistAddress;     // address of the URI blocklist's host
    std::string ptrValidatedName;        // the first name the PTR lookup validated
    std::vector<std::string> cnameChain; // names an SPF a/mx query has followed
    // Per SPF or Sender ID check: DNS-querying terms, void lookups.
    int spfDnsTerms = 0;
    int spfVoidLookups = 0;
    int spfPrefix = 32;      // the network length an a or mx mechanism matches with
    size_t spfMxRecords = 0; // MX records of the last mx mechanism's answer
};

// What the spam daemon said of a message.
struct SpamdVerdict {
    bool spam = false;
    float score = 0.0f;
    bool error = false;
    std::vector<std::string> headers; // its X-Spam- lines as received
    std::string errorText;
};

struct ScreeningState {
    static constexpr int kNoVirusScan = 4;
    // Caps of the blocklist warnings, the lengths of their fixed fields.
    static constexpr size_t kHeaderWarningCap = 998;
    static constexpr size_t kIpWarningCap = 998;
    static constexpr size_t kUriWarningCap = 999;

    CheckSet EvaluatedBits;
    CheckSet LookupErrorBits;
    FindingSet ResultBits;
    ListSteps ListCheckedBits;
    ListSteps ListMatchedBits;

    // The client, its greeting and log-on, the sender and the recipient in scope.
    struct Envelope {
        uint32_t clientAddress = 0; // network order
        int LocalPort = 0;
        std::string Helo;
        std::string AuthenticatedUser;
        std::string senderLocal, senderDomain;
        DomainRecord senderDomainRecord;
        UserRecord senderUserRecord;
        bool FromIsLocal = false;
        std::string ActualFrom;
        // The recipient in scope, as resolution split it.
        std::string recipientLocal, recipientDomain;
        bool recipientIsLocal = false;
        DomainRecord recipientDomainRecord;
        UserRecord recipientUserRecord;
        int RecipientCount = 0;
    } envelope;

    // Whether a verification found no source that could answer for the
    // sender (fail_from) or the recipient (fail_to).
    struct Verification {
        bool senderFailed = false;
        bool recipientFailed = false;
    } verification;

    struct Message {
        CMsgHeaders headers;
        std::string MessageID;
        int alert_count = 0;
        int hopCount = 0;
    } message;

    // PTR, HELO and MAIL lookups and what the DNS answers left.
    struct Lookups {
        int LastDnsStatus = 0;
        std::string PtrLookupResult;
        std::vector<std::string> ptrNames;
        size_t ptrNameIndex = 0;
        bool ptrNameValidated = false;
        std::string PTRHostName;
        std::string heloAddress;
        std::string HeloLookupResult, MailLookupResult;
        std::multimap<uint16_t, std::string> mxHosts; // by preference
        std::string mailDomainAddress;
        DnsAnswerState answers;
    } lookups;

    // DNS and URI blocklists.
    struct Blocklists {
        std::string rblHeaderWarning, rblIpWarning, uriWarning;
        int hits = 0;            // DNS blocklist listings in this connection
        float uriScore = 0.0f;   // of the last URI check
        std::string strayAnswer; // an answer outside 127.0.0.0/8 to the last blocklist query
    } blocklists;

    // SPF and Sender ID.
    struct Spf {
        enum class Evaluation : uint8_t { Spf, SenderId };

        std::string praValue;
        SpfCheckState spfState, senderIdState;
        Evaluation evaluating = Evaluation::Spf; // the state the running evaluation fills
        // The include and redirect evaluations running inside it, innermost
        // last; a deque, so a running one's state stays where it is.
        std::deque<SpfCheckState> nested;
        int depth = 0;
        bool done = false, matched = false;
        std::string domain, queryName;
        std::string SIDFDetails;
        bool senderIdMode = false;
        bool passed = false;

        SpfCheckState& Current() {
            if (!nested.empty()) return nested.back();
            return evaluating == Evaluation::SenderId ? senderIdState : spfState;
        }
    } spf;

    // DomainKeys, DKIM and VBR.
    struct Signatures {
        DkState dk;
        bool DKApproved = false, DKIMApproved = false;
        std::string DKIMResult, DKIMDetails;
        DkimWorkArea dkim;
        std::string vbrAnswer;
        std::vector<std::pair<std::string, std::string>> verifiedIdentities; // method, domain
        std::string VBRResult;
        VbrInfoRecord vbrInfo;
    } signatures;

    // What the router is to sign the message with.
    struct Signing {
        bool dkSign = false, dkimSign = false, vbrSign = false;
        std::string DKSignSelector, DKIMSignSelector;
        std::string VBRHosts;
    } signing;

    // The session commands and the rules that issued them.
    struct Requests {
        RequestSet flags;
        int64_t greylistRuleId = 0;
        int64_t dynamicScreenRuleId = 0;
        int64_t ipShieldRuleId = 0;
    } requests;

    struct Verdicts {
        CTScanResult outbreak;
        int virusScanResult = kNoVirusScan;
        SpamdVerdict spamd;
        std::string BATVResult;
    } verdicts;

    struct Content {
        AttachmentWalkState attachmentWalk;
        int attachmentExtractions = 0; // texts extracted from attachments so far
    } content;
};
