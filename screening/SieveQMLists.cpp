// Who the client and the sender are: the white and black lists, the kind
// of client address, call-back verification; and the hooks around each
// script of a run.
#include "database/screendata/Lists.h"
#include "foundation/text/TextFunctions.h"
#include "screening/dns/DesIPList.h"
#include "screening/rules/RulesMgr.h"
#include "screening/SieveQM.h"

#include <arpa/inet.h>
#include <strings.h>

namespace {

// EvaluatedBits and LookupErrorBits of this file's checks.
constexpr uint32_t kDesCheck = 0x20;
constexpr uint32_t kCallbackCheck = 0x4000;
// Set by recipient verification: the recipient's domain and user are known.
constexpr uint32_t kRecipientVerified = 0x20000;
// ResultBits.
constexpr uint64_t kPublicClient = 0x1;
constexpr uint64_t kCallbackPassed = 0x8000;

// ListCheckedBits and ListMatchedBits of the white lists; black lists shift
// them by session_bits::kBlackListShift.
constexpr uint32_t kGlobalAddressBit = 0x1;
constexpr uint32_t kGlobalHostBit = 0x2;
constexpr uint32_t kGlobalFromBit = 0x4;
constexpr uint32_t kDomainAddressBit = 0x8;
constexpr uint32_t kDomainHostBit = 0x10;
constexpr uint32_t kDomainFromBit = 0x20;
constexpr uint32_t kUserFromBit = 0x40;
constexpr uint32_t kGlobalMailBit = 0x80;
constexpr uint32_t kDomainMailBit = 0x100;
constexpr uint32_t kUserMailBit = 0x200;

constexpr int kStageHelo = StageNumber(SmtpStage::Helo);
constexpr int kStageMailFrom = StageNumber(SmtpStage::Mail);
constexpr int kStageData = StageNumber(SmtpStage::Data);

bool EqualNoCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// The kinds a list test asks for: words in its first argument, all four
// when it names none.
int ListKinds(const SieveTest& test) {
    using namespace session_bits;
    int kinds = 0;
    if (!test.arg1.empty()) {
        const std::string& words = test.arg1.front();
        if (words.find("ip") != std::string::npos) kinds |= kListClientAddress;
        if (words.find("host") != std::string::npos) kinds |= kListClientHost;
        if (words.find("mail") != std::string::npos) kinds |= kListMailFrom;
        if (words.find("from") != std::string::npos) kinds |= kListFromHeader;
    }
    return kinds != 0 ? kinds : kListClientAddress | kListClientHost | kListMailFrom | kListFromHeader;
}

} // namespace

// One pass of a white-list or black-list test over its steps.
class CSieveQM::ListCheck {
public:
    ListCheck(CSieveQM& session, bool black, int kinds)
        : session_(session), black_(black), kinds_(kinds), shift_(black ? session_bits::kBlackListShift : 0) {}

    bool Listed() const { return black_ ? session_.IsBlacklisted(kinds_) : session_.IsWhitelisted(kinds_); }

    // Consults one list for the values in order, unless the step's kind was
    // not asked for, the list was consulted already, or the session counts
    // as listed already. whiteType is the white list's type; the black one
    // follows it.
    void Step(int kind, uint32_t whiteBit, int whiteType, int64_t owner,
              std::initializer_list<const std::string*> values, const char* label) {
        const uint32_t bit = whiteBit << shift_;
        if (!(kinds_ & kind) || (session_.ListCheckedBits & bit) || Listed()) return;
        session_.ListCheckedBits |= bit;
        if (!session_.screeningDb_) return;
        for (const std::string* value : values) {
            if (!value) continue;
            if (GetRulesMgr().IsListed(whiteType + (black_ ? 1 : 0), owner, *value, *session_.screeningDb_)) {
                session_.ListMatchedBits |= bit;
                label_ = label;
                return;
            }
        }
    }

    // The From-user step: a From address equal to the envelope sender takes
    // the answer the sender's step found, when that step ran.
    void FromUserStep(const std::string& from, int64_t userId) {
        const uint32_t mailBit = kUserMailBit << shift_;
        const uint32_t fromBit = kUserFromBit << shift_;
        const bool sameAsSender = from == session_.record_.mailfrom;
        if (!sameAsSender || !(session_.ListCheckedBits & mailBit)) {
            Step(session_bits::kListFromHeader, kUserFromBit, kListUserWhite, userId, {&from}, "From user");
            return;
        }
        if (!(kinds_ & session_bits::kListFromHeader) || (session_.ListCheckedBits & fromBit) || Listed()) return;
        session_.ListCheckedBits |= fromBit;
        if (session_.ListMatchedBits & mailBit) {
            session_.ListMatchedBits |= fromBit;
            label_ = "From user";
        }
    }

    const std::string& Label() const { return label_; }

private:
    CSieveQM& session_;
    bool black_;
    int kinds_;
    int shift_;
    std::string label_;
};

bool CSieveQM::TestWhitelisted(const SieveTest& test) { return RunListTest(test, false); }

bool CSieveQM::TestBlacklisted(const SieveTest& test) { return RunListTest(test, true); }

bool CSieveQM::RunListTest(const SieveTest& test, bool black) {
    using namespace session_bits;
    ListCheck check(*this, black, ListKinds(test));
    if (check.Listed()) return true;
    const int stage = recorder_.Phase();
    const std::string* none = nullptr;
    // The client picks its HELO name and its reverse zone: a white list
    // trusts them only once they were seen to point back at the client. A
    // black list may match them as they are.
    const std::string* helo = Helo.empty() ? none : &Helo;
    const std::string* ptrHost = PTRHostName.empty() ? none : &PTRHostName;
    if (!black) {
        if (!(ResultBits & kHeloMatchesClient)) helo = none;
        if (!(ResultBits & kPtrValidated)) ptrHost = none;
    }
    const std::string* heloAddress = black && !heloAddress_.empty() ? &heloAddress_ : none;
    const std::string from = FromAddress();

    check.Step(kListClientAddress, kGlobalAddressBit, kListWhiteIp, 0, {&record_.ip, heloAddress}, "IP global");
    if (stage >= kStageHelo)
        check.Step(kListClientHost, kGlobalHostBit, kListWhiteHost, 0, {helo, ptrHost}, "Host global");
    if (stage >= kStageMailFrom)
        check.Step(kListMailFrom, kGlobalMailBit, kListWhiteAddress, 0, {&record_.mailfrom}, "Mail From global");
    if (stage == kStageData) check.Step(kListFromHeader, kGlobalFromBit, kListWhiteAddress, 0, {&from}, "From global");

    if (EvaluatedBits & kRecipientVerified) {
        const int64_t domainId = recipientDomainRecord_.id;
        if (domainId != 0) {
            check.Step(kListClientAddress, kDomainAddressBit, kListDomainWhiteIp, domainId, {&record_.ip, heloAddress},
                       "IP domain");
            check.Step(kListClientHost, kDomainHostBit, kListDomainWhiteHost, domainId, {helo, ptrHost}, "Host domain");
            check.Step(kListMailFrom, kDomainMailBit, kListDomainWhiteAddress, domainId, {&record_.mailfrom},
                       "Mail From domain");
            if (stage == kStageData)
                check.Step(kListFromHeader, kDomainFromBit, kListDomainWhiteAddress, domainId, {&from}, "From domain");
        }
        const int64_t userId = recipientUserRecord_.id;
        if (userId != 0) {
            check.Step(kListMailFrom, kUserMailBit, kListUserWhite, userId, {&record_.mailfrom}, "Mail From user");
            if (stage == kStageData) check.FromUserStep(from, userId);
        }
    }

    if (!check.Listed()) return false;
    CStr text;
    text.FormatResource(black ? 1131 : 1075, check.Label().c_str());
    Log(text.c_str(), CSessionLog::Note, 2);
    return true;
}

std::string CSieveQM::FromAddress() const {
    std::string address = ActualFrom;
    CleanAddressString(address);
    return address;
}

bool CSieveQM::IsPublicAddress(uint32_t address) {
    const uint32_t host = ntohl(address);
    struct Network {
        uint32_t base, mask;
    };
    static constexpr Network kPrivate[] = {
        {0x7F000000, 0xFF000000}, // 127.0.0.0/8
        {0x0A000000, 0xFF000000}, // 10.0.0.0/8
        {0xAC100000, 0xFFF00000}, // 172.16.0.0/12
        {0xC0A80000, 0xFFFF0000}, // 192.168.0.0/16
        {0xA9FE0000, 0xFFFF0000}, // 169.254.0.0/16
    };
    for (const Network& network : kPrivate)
        if ((host & network.mask) == network.base) return false;
    return true;
}

bool CSieveQM::TestIp(const SieveTest& test) {
    if (test.arg1.empty()) return false;
    const std::string& word = test.arg1.front();
    if (EqualNoCase(word, "public")) return (ResultBits & kPublicClient) != 0;
    if (EqualNoCase(word, "private")) return (ResultBits & kPublicClient) == 0;
    if (EqualNoCase(word, "ssl")) return (ResultBits & session_bits::kTls) != 0;
    if (EqualNoCase(word, "des")) {
        if (!(EvaluatedBits & kDesCheck)) {
            EvaluatedBits |= kDesCheck;
            std::string label;
            bool resolveFailure = false;
            CStr text;
            if (CDesIPList::Instance().Lookup(clientAddress_, label, resolveFailure)) {
                ResultBits |= session_bits::kOwnMailServer;
                text.FormatResource(1074, label.c_str());
                Log(text.c_str(), CSessionLog::Note, 2);
            } else if (resolveFailure) {
                LookupErrorBits |= kDesCheck;
                text.FormatResource(1214);
                Log(text.c_str(), CSessionLog::Note, 4);
            } else {
                text.FormatResource(1060);
                Log(text.c_str(), CSessionLog::Note, 2);
            }
        }
        return (ResultBits & session_bits::kOwnMailServer) != 0;
    }
    const int matchType = test.args.matchType != 0 ? test.args.matchType : SieveTagIs;
    for (const std::string& pattern : test.arg1)
        if (SieveMatchString(record_.ip.c_str(), pattern.c_str(), test.args.comparator, matchType, test.args.relation))
            return true;
    return false;
}

bool CSieveQM::TestCallback(const SieveTest& test) {
    if (!(EvaluatedBits & kCallbackCheck)) {
        EvaluatedBits |= kCallbackCheck;
        CStr text;
        if (senderDomain_.empty() && senderLocal_.empty()) {
            text.FormatResource(1062);
            Log(text.c_str(), CSessionLog::Note, 1);
            ResultBits |= kCallbackPassed;
        } else if (FromIsLocal) {
            text.FormatResource(1061);
            Log(text.c_str(), CSessionLog::Note, 1);
            ResultBits |= kCallbackPassed;
        } else {
            if (!(EvaluatedBits & session_bits::kMailLookup)) LookupMail();
            if (mxHosts_.empty() && !mailDomainAddress_.empty()) mxHosts_.emplace(0, mailDomainAddress_);
            bool error = true;
            std::string errorText;
            const bool accepted = VerifyByCallback(senderDomain_, mxHosts_, recipientDomainRecord_.id,
                                                   recipientDomainRecord_, record_.mailfrom, 1, error, errorText);
            if (error) {
                LookupErrorBits |= kCallbackCheck;
                text.FormatResource(1058, errorText.c_str());
            } else if (accepted) {
                ResultBits |= kCallbackPassed;
                text.FormatResource(1059);
            } else {
                text.FormatResource(1057);
            }
            Log(text.c_str(), CSessionLog::Note, 2);
        }
    }
    if (!test.arg1.empty() && EqualNoCase(test.arg1.front(), "error")) return (LookupErrorBits & kCallbackCheck) != 0;
    // A check that could not be made counts as passed.
    return (LookupErrorBits & kCallbackCheck) != 0 || (ResultBits & kCallbackPassed) != 0;
}

bool CSieveQM::BeginScript(const SieveScriptEntry& entry) {
    if (!recorder_.BeginRule(entry)) return false;
    CStr text;
    text.FormatResource(1048, entry.record.name.c_str());
    Log(text.c_str(), CSessionLog::Note, 2);
    scriptStart_ = std::chrono::steady_clock::now();
    runningScript_ = entry.record.name;
    return true;
}

bool CSieveQM::EndScript(const SieveScriptEntry& entry) {
    recorder_.NoteDecidingRule(entry.record.id);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - scriptStart_;
    CStr text;
    text.FormatResource(1046, entry.record.name.c_str(), elapsed.count());
    Log(text.c_str(), CSessionLog::Note, 1);
    return true;
}

void CSieveQM::SetRecipientScope(bool senderDomain) {
    const bool before = senderScope_;
    senderScope_ = senderDomain;
    CStr text;
    if (senderDomain) {
        text.FormatResource(1078, senderDomain_.c_str());
    } else if (before) {
        text.FormatResource(1077);
    } else {
        return;
    }
    Log(text.c_str(), CSessionLog::Note, 2);
}
