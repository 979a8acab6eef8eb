/*
 * Answers the sieve tests on white and black lists, client address and call-back from outcomes
 * kept in the shared ScreeningState. A list test runs a ListPass from the global lists to the
 * recipient's domain and user lists and stops at the first match. The "des" address test and the
 * call-back do their work on first demand, mark it as evaluated, and answer later calls from the
 * stored bits. The call-back depends on the MAIL lookup, which it starts itself when that has not
 * run yet.
 */
#include "screening/ListChecks.h"

#include "database/messages/MessageRecord.h"
#include "database/screendata/Lists.h"
#include "database/screendata/SmtpStage.h"
#include "foundation/text/TextFunctions.h"
#include "screening/DnsChecks.h"
#include "screening/ctl/ActionRecorder.h"
#include "screening/dns/DesIPList.h"
#include "screening/rules/RulesMgr.h"
#include "screening/sieve/SieveInterpreter.h"

namespace {

// The list steps compare the current phase with these by >= for HELO and MAIL, so the numbers have
// to rise in the order of the SMTP dialogue.
constexpr int kStageHelo = StageNumber(SmtpStage::Helo);
constexpr int kStageMailFrom = StageNumber(SmtpStage::Mail);
constexpr int kStageData = StageNumber(SmtpStage::Data);

// The kinds a list test asks for: words in its first argument, all four
// when it names none.
ListKindSet ListKinds(const SieveTest& test) {
    // Words are found as substrings of the first string, so "iphost" selects both the address and
    // the host lists; further strings are not read.
    ListKindSet kinds;
    if (!test.arg1.empty()) {
        const std::string& words = test.arg1.front();
        if (words.find("ip") != std::string::npos) kinds.Set(ListKind::ClientAddress);
        if (words.find("host") != std::string::npos) kinds.Set(ListKind::ClientHost);
        if (words.find("mail") != std::string::npos) kinds.Set(ListKind::MailFrom);
        if (words.find("from") != std::string::npos) kinds.Set(ListKind::FromHeader);
    }
    return kinds.Empty() ? kAllListKinds : kinds;
}

// One pass of a white-list or black-list test over its steps.
class ListPass {
public:
    ListPass(ScreeningState& state, CSmtpDB* db, const std::string& mailFrom, bool black, ListKindSet kinds)
        : db_(db),
          mailFrom_(mailFrom),
          black_(black),
          kinds_(kinds),
          checked_(state.ListCheckedBits.Of(black)),
          matched_(state.ListMatchedBits.Of(black)) {}

    // Looks only at steps of the kinds asked for: a match on a host list does not answer a test
    // for "mail". It can be true before any step runs, because the matched bits outlive this
    // object.
    bool Listed() const { return matched_.HasAny(StepsOf(kinds_)); }

    // Consults one list for the values in order, unless the step's kind was
    // not asked for, the list was consulted already, or the session counts
    // as listed already. whiteType is the white list's type; the black one
    // follows it.
    void Step(ListKind kind, ListStep step, ListType whiteType, int64_t owner,
              std::initializer_list<const std::string*> values, const char* label) {
        // A step skipped here stays unchecked, so a later test can still consult it. After an "ip"
        // test matched, for example, a "host" test finds the host lists not yet asked and runs
        // them.
        if (!kinds_.Has(kind) || checked_.Has(step) || Listed()) return;
        // Marked before the lookup, so a step that finds no match, or has no database, is not
        // repeated by a later test.
        checked_.Set(step);
        if (!db_) return;
        // Null values stand for names that may not be used and are passed over. The first hit ends
        // the step: with {helo, ptrHost}, a listed helo leaves ptrHost unasked.
        for (const std::string* value : values) {
            if (!value) continue;
            if (GetRulesMgr().IsListed(WithColour(whiteType, black_), owner, *value, *db_)) {
                matched_.Set(step);
                label_ = label;
                return;
            }
        }
    }

    // The From-user step: a From address equal to the envelope sender takes
    // the answer the sender's step found, when that step ran.
    void FromUserStep(const std::string& from, int64_t userId) {
        // Both steps search the same user list for the same owner, so equal addresses must give
        // equal answers and the second query can be saved.
        const bool sameAsSender = from == mailFrom_;
        if (!sameAsSender || !checked_.Has(ListStep::UserMail)) {
            Step(ListKind::FromHeader, ListStep::UserFrom, ListType::UserWhite, userId, {&from}, "From user");
            return;
        }
        // This path bypasses Step and therefore repeats its conditions.
        if (!kinds_.Has(ListKind::FromHeader) || checked_.Has(ListStep::UserFrom) || Listed()) return;
        checked_.Set(ListStep::UserFrom);
        // Matters when an earlier "mail" test matched and a "from" test follows: Listed() sees
        // only the From steps and is still false, so the match is copied over.
        if (matched_.Has(ListStep::UserMail)) {
            matched_.Set(ListStep::UserFrom);
            label_ = "From user";
        }
    }

    const std::string& Label() const { return label_; }

private:
    CSmtpDB* db_;
    const std::string& mailFrom_;
    bool black_;
    ListKindSet kinds_;
    // These two refer to the session's own bits for the chosen colour. That is how results carry
    // over between passes, and why white and black results stay apart.
    ListStepSet& checked_;
    ListStepSet& matched_;
    // Empty until a step of this pass matches; a match from an earlier pass leaves no label here.
    std::string label_;
};

} // namespace

bool ListChecks::RunListTest(const SieveTest& test, bool black) {
    ListPass check(state_, context_.Database(), record_.mailfrom, black, ListKinds(test));
    // A match kept from an earlier test answers at once, without a lookup or a second note.
    if (check.Listed()) return true;
    const int stage = context_.Actions().Phase();
    const std::string* none = nullptr;
    // The client picks its HELO name and its reverse zone: a white list
    // trusts them only once they were seen to point back at the client. A
    // black list may match them as they are.
    const std::string* helo = state_.envelope.Helo.empty() ? none : &state_.envelope.Helo;
    const std::string* ptrHost = state_.lookups.PTRHostName.empty() ? none : &state_.lookups.PTRHostName;
    if (!black) {
        if (!state_.ResultBits.Has(Finding::HeloMatchesClient)) helo = none;
        if (!state_.ResultBits.Has(Finding::PtrValidated)) ptrHost = none;
    }
    // Tried beside the client address for a black list only; for a white list it is null and the
    // step skips it.
    const std::string* heloAddress = black && !state_.lookups.heloAddress.empty() ? &state_.lookups.heloAddress : none;
    // The steps take a pointer to this string, so it has to live until the last of them has run.
    const std::string from = FromAddress(state_);

    // Owner 0 goes with the global lists. The address step has no stage condition, unlike the ones
    // below.
    check.Step(ListKind::ClientAddress, ListStep::GlobalAddress, ListType::WhiteIp, 0, {&record_.ip, heloAddress},
               "IP global");
    // Host, sender and From steps wait for their stage. Run earlier, they would be marked as
    // checked against a value not yet received, and the real one would not be looked up
    // afterwards.
    if (stage >= kStageHelo)
        check.Step(ListKind::ClientHost, ListStep::GlobalHost, ListType::WhiteHost, 0, {helo, ptrHost}, "Host global");
    if (stage >= kStageMailFrom)
        check.Step(ListKind::MailFrom, ListStep::GlobalMail, ListType::WhiteAddress, 0, {&record_.mailfrom},
                   "Mail From global");
    if (stage == kStageData)
        check.Step(ListKind::FromHeader, ListStep::GlobalFrom, ListType::WhiteAddress, 0, {&from}, "From global");

    // The recipient's records are read only after recipient verification was evaluated. Their ids
    // become the list owner, and an id of 0 means there is no such record to search for.
    if (state_.EvaluatedBits.Has(ScreenCheck::RecipientVerify)) {
        const int64_t domainId = state_.envelope.recipientDomainRecord.id;
        if (domainId != 0) {
            check.Step(ListKind::ClientAddress, ListStep::DomainAddress, ListType::DomainWhiteIp, domainId,
                       {&record_.ip, heloAddress}, "IP domain");
            check.Step(ListKind::ClientHost, ListStep::DomainHost, ListType::DomainWhiteHost, domainId, {helo, ptrHost},
                       "Host domain");
            check.Step(ListKind::MailFrom, ListStep::DomainMail, ListType::DomainWhiteAddress, domainId, {&record_.mailfrom},
                       "Mail From domain");
            if (stage == kStageData)
                check.Step(ListKind::FromHeader, ListStep::DomainFrom, ListType::DomainWhiteAddress, domainId, {&from},
                           "From domain");
        }
        // User lists cover only the sender and From addresses. The sender's step comes first
        // because FromUserStep may reuse its answer.
        const int64_t userId = state_.envelope.recipientUserRecord.id;
        if (userId != 0) {
            check.Step(ListKind::MailFrom, ListStep::UserMail, ListType::UserWhite, userId, {&record_.mailfrom},
                       "Mail From user");
            if (stage == kStageData) check.FromUserStep(from, userId);
        }
    }

    // Past this point the match was made in this pass, since older ones returned at the top, so
    // the label is filled, for instance with "Host domain".
    if (!check.Listed()) return false;
    CStr text;
    text.FormatResource(black ? 1131 : 1075, check.Label().c_str());
    Note(text, 2);
    return true;
}

bool ListChecks::TestIp(const SieveTest& test) {
    if (test.arg1.empty()) return false;
    // Keywords count only as the first string; with any other first string, all strings are
    // patterns for the client address.
    const std::string& word = test.arg1.front();
    if (StringEquals(word, "public")) return state_.ResultBits.Has(Finding::PublicClient);
    if (StringEquals(word, "private")) return !state_.ResultBits.Has(Finding::PublicClient);
    if (StringEquals(word, "ssl")) return state_.ResultBits.Has(Finding::Tls);
    if (StringEquals(word, "des")) {
        if (!state_.EvaluatedBits.Has(ScreenCheck::OwnMailServer)) {
            // Set before the lookup, so a failed lookup is remembered too. A failure sets only the
            // error bit, and the test then answers false.
            state_.EvaluatedBits.Set(ScreenCheck::OwnMailServer);
            std::string label;
            bool resolveFailure = false;
            CStr text;
            if (CDesIPList::Instance().Lookup(state_.envelope.clientAddress, label, resolveFailure)) {
                state_.ResultBits.Set(Finding::OwnMailServer);
                text.FormatResource(1074, label.c_str());
                Note(text, 2);
            } else if (resolveFailure) {
                state_.LookupErrorBits.Set(ScreenCheck::OwnMailServer);
                text.FormatResource(1214);
                Note(text, 4);
            } else {
                text.FormatResource(1060);
                Note(text, 2);
            }
        }
        return state_.ResultBits.Has(Finding::OwnMailServer);
    }
    // A match type of 0 means the test named none and falls back to SieveTagIs. One matching
    // pattern is enough.
    const int matchType = test.args.matchType != 0 ? test.args.matchType : SieveTagIs;
    for (const std::string& pattern : test.arg1)
        if (SieveMatchString(record_.ip.c_str(), pattern.c_str(), test.args.comparator, matchType, test.args.relation))
            return true;
    return false;
}

bool ListChecks::TestCallback(const SieveTest& test) {
    if (!state_.EvaluatedBits.Has(ScreenCheck::Callback)) {
        state_.EvaluatedBits.Set(ScreenCheck::Callback);
        CStr text;
        // An empty envelope sender, as bounces carry, leaves no mailbox to ask about, so it passes
        // without a call.
        if (state_.envelope.senderDomain.empty() && state_.envelope.senderLocal.empty()) {
            text.FormatResource(1062);
            Note(text, 1);
            state_.ResultBits.Set(Finding::CallbackPassed);
        } else if (state_.envelope.FromIsLocal) {
            text.FormatResource(1061);
            Note(text, 1);
            state_.ResultBits.Set(Finding::CallbackPassed);
        } else {
            // The MAIL lookup has to come first, as the mail hosts and the domain address are read
            // right after it.
            if (!state_.EvaluatedBits.Has(ScreenCheck::MailLookup)) DnsLookups(context_, state_).LookupMail();
            // Without mail exchangers the domain's own address serves as the only host, at
            // preference 0, like the implicit MX of SMTP.
            if (state_.lookups.mxHosts.empty() && !state_.lookups.mailDomainAddress.empty())
                state_.lookups.mxHosts.emplace(0, state_.lookups.mailDomainAddress);
            // Starts as true, so a call that returns without setting it counts as a failed check
            // and not as a refusal.
            bool error = true;
            std::string errorText;
            const bool accepted = context_.VerifyByCallback(
                state_.envelope.senderDomain, state_.lookups.mxHosts, state_.envelope.recipientDomainRecord.id,
                state_.envelope.recipientDomainRecord, record_.mailfrom, 1, error, errorText);
            if (error) {
                state_.LookupErrorBits.Set(ScreenCheck::Callback);
                text.FormatResource(1058, errorText.c_str());
            } else if (accepted) {
                state_.ResultBits.Set(Finding::CallbackPassed);
                text.FormatResource(1059);
            } else {
                text.FormatResource(1057);
            }
            Note(text, 2);
        }
    }
    // With "error" the test asks whether the check failed. A failure thus answers true to both
    // forms, an accepted sender only to the plain one, and a refused sender to neither.
    if (!test.arg1.empty() && StringEquals(test.arg1.front(), "error"))
        return state_.LookupErrorBits.Has(ScreenCheck::Callback);
    // A check that could not be made counts as passed.
    return state_.LookupErrorBits.Has(ScreenCheck::Callback) || state_.ResultBits.Has(Finding::CallbackPassed);
}

std::string ListChecks::FromAddress(const ScreeningState& state) {
    // Cleaned on a copy, so the header text in the state stays as it was.
    std::string address = state.envelope.ActualFrom;
    CleanAddressString(address);
    return address;
}
