/*
 * Decides whether the sender and the recipient of a message are known mailboxes, and stores what
 * it learns in the user and domain tables. ResolveSender and ResolveRecipient split the address
 * and find its domain, then hand over to VerifyAddress, which serves both sides through a
 * VerifiedAddress. That method tries the learning addresses, then the stored user row, then the
 * domain's verification sources, and afterwards creates or updates rows. TestVerify answers rule
 * questions from the same state and verifies a side only if that has not happened yet. Resolving
 * has to come before verifying, because verification works on the resolved parts.
 */
#include "screening/VerifyChecks.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/AddressResolution.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/MessageRecord.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogMessageId.h"
#include "foundation/log/SessionLogText.h"
#include "foundation/text/TextFunctions.h"
#include "screening/ctl/ActionRecorder.h"
#include "screening/sieve/SieveKeywords.h"
#include "screening/verify/AccountCreationLock.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/BatvTag.h"
#include "screening/verify/UserVerify.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// The members one verification works on: the sender's or the recipient's.
struct VerifyChecks::VerifiedAddress {
    // The reference members are bound to the envelope, the verification state and the message
    // record. What VerifyAddress writes through them therefore stays in place even when it returns
    // false early.
    bool sender;
    std::string& address;
    std::string& local;
    std::string& domain;
    DomainRecord& domainRecord;
    UserRecord& user;
    bool& isLocal;
    // Means that no source gave an answer, which is different from an address that was refused.
    bool& failed;
    int64_t& messageUserId;
    Finding verifiedBit;
    FindingSet localBits; // none for the sender
};

namespace {

// Whole minutes from a stored UTC time to now; an unset time is long ago.
int64_t MinutesSince(const fb::Timestamp& time) {
    // The huge age lies beyond the cache periods, so a row without a time counts as expired.
    // Otherwise the division drops the rest: 90 seconds make 1 minute.
    if (time.IsUnset()) return INT64_MAX / 2;
    return (fb::Timestamp::NowUtc().ToUnixTime() - time.ToUnixTime()) / 60;
}

} // namespace

// The arguments pass unchecked to the formatting of the language text, so they must fit its
// placeholders in number and type. Strings go in as c_str(), since a std::string cannot be read
// back from a va_list.
void VerifyChecks::LogVerifyText(int level, int textId, ...) {
    va_list args;
    va_start(args, textId);
    LogLanguageTextV(context_.Log(), level, textId, args);
    va_end(args);
}

bool VerifyChecks::ResolveSender() {
    // Cleared first, because an empty sender or a missing database skips the resolving below and
    // would otherwise leave the previous address's values.
    state_.lookups.mailDomainAddress.clear();
    state_.envelope.senderLocal.clear();
    state_.envelope.senderDomain.clear();
    state_.envelope.senderDomainRecord.Clear();
    state_.envelope.FromIsLocal = false;
    std::string& sender = record_.mailfrom;
    if (!sender.empty() && context_.Database()) {
        ResolveAddressDomain(state_.envelope.senderLocal, sender, *context_.Database(),
                             GlobalSettings("Domain").GetInt("DefaultDomainID", 0), state_.envelope.senderDomain,
                             state_.envelope.FromIsLocal, state_.envelope.senderDomainRecord);
    }
    // Only an address of a local domain loses its BATV tag here, in the full address and in the
    // local part alike, so that both match the stored mailbox name. A foreign address keeps its
    // tag until VerifyAddress accepts it.
    if (state_.envelope.FromIsLocal) {
        state_.ResultBits.Set(Finding::SenderIsLocal);
        StripBatvTag(sender);
        StripBatvTag(state_.envelope.senderLocal);
    }
    record_.fromdomain = state_.envelope.senderDomain;
    record_.fromuser = state_.envelope.senderLocal;
    record_.fromdomainid = state_.envelope.senderDomainRecord.id;
    return VerifySender();
}

void VerifyChecks::ResolveRecipient() {
    state_.envelope.recipientLocal.clear();
    state_.envelope.recipientDomain.clear();
    state_.envelope.recipientDomainRecord.Clear();
    state_.envelope.recipientIsLocal = false;
    std::string& address = record_.rcptto;
    if (context_.Database()) {
        ResolveAddressDomain(state_.envelope.recipientLocal, address, *context_.Database(),
                             GlobalSettings("Domain").GetInt("DefaultDomainID", 0), state_.envelope.recipientDomain,
                             state_.envelope.recipientIsLocal, state_.envelope.recipientDomainRecord);
    }
    if (state_.envelope.recipientIsLocal) {
        StripBatvTag(address);
        StripBatvTag(state_.envelope.recipientLocal);
    }
    // Must come before the key is built: verification can turn a foreign domain into a local one
    // and give it a record, which changes both the kind of key and the id in it.
    VerifyRecipient(false);

    // Local recipients are keyed by domain id, so domain 12 gives "L:12", and others by domain
    // name after "D:". RecipientIsLocal is set for a local domain even if the mailbox itself was
    // not verified.
    std::string key;
    if (state_.envelope.recipientIsLocal) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "L:%" PRId64, state_.envelope.recipientDomainRecord.id);
        key = buffer;
        state_.ResultBits.Set(Finding::RecipientIsLocal);
    } else {
        key = "D:" + state_.envelope.recipientDomain;
    }
    CActionRecord& session = context_.Actions().SessionRecord();
    session.rcpt = address;
    session.dest = key;
    session.domainId = state_.envelope.recipientDomainRecord.id;

    // Filtering is off only if the recipient is verified, the user has chosen it and the domain
    // grants the right to choose. The right is read only once the user's option is found set, and
    // a missing value counts as no.
    bool filterOff = false;
    if (state_.ResultBits.Has(Finding::RecipientVerified) && context_.Database()) {
        CSmtpDB* db = context_.Database();
        CUserSettingsMap options(db, state_.envelope.recipientUserRecord.id);
        filterOff = options.Load("UserOptions", false) && options.GetBool("DisableSpamFilter", false) &&
                    ReadSettingBool(*db, state_.envelope.recipientDomainRecord.id, "UserRights",
                                    "AllowDisableSpamFilter", false);
    }
    if (filterOff) LogVerifyText(2, 1076, address.c_str());
    session.spamFilterOff = filterOff;
}

bool VerifyChecks::VerifySender() {
    // The values are matched by position, so they must follow the member order of VerifiedAddress.
    // The sender has no local bits because ResolveSender sets SenderIsLocal itself.
    VerifiedAddress side{true,
                         record_.mailfrom,
                         state_.envelope.senderLocal,
                         state_.envelope.senderDomain,
                         state_.envelope.senderDomainRecord,
                         state_.envelope.senderUserRecord,
                         state_.envelope.FromIsLocal,
                         state_.verification.senderFailed,
                         record_.fromuserid,
                         Finding::SenderVerified,
                         {}};
    return VerifyAddress(side, false);
}

// With keepSessionFlags set, the normal path does not add the verified and local bits to
// ResultBits. An accepted learning address adds them all the same.
bool VerifyChecks::VerifyRecipient(bool keepSessionFlags) {
    VerifiedAddress side{false,
                         record_.rcptto,
                         state_.envelope.recipientLocal,
                         state_.envelope.recipientDomain,
                         state_.envelope.recipientDomainRecord,
                         state_.envelope.recipientUserRecord,
                         state_.envelope.recipientIsLocal,
                         state_.verification.recipientFailed,
                         record_.touserid,
                         Finding::RecipientVerified,
                         FindingSet{Finding::RecipientIsLocal}};
    return VerifyAddress(side, keepSessionFlags);
}

// The learning addresses: recipients by their local part, senders by the
// whole address (the settings hold local parts, so a sender matches only
// when an operator set a whole address there).
int VerifyChecks::CheckLearningAddress(VerifiedAddress& side) {
    const CGlobalSettingsMap& spamd = GlobalSettings("SpamDConfig");
    const std::string spamAddress = spamd.GetString("SpamLearnAddress");
    const std::string hamAddress = spamd.GetString("HamLearnAddress");
    const std::string& compared = side.sender ? side.address : side.local;
    const bool spam = !spamAddress.empty() && StringEquals(compared, spamAddress);
    // Spam wins if both settings hold the same address, so a message is never marked for both
    // kinds of learning.
    const bool ham = !spam && !hamAddress.empty() && StringEquals(compared, hamAddress);
    if (!spam && !ham) return kNotLearning;
    // Learning is open only to authenticated clients and the own mail server. A refusal ends the
    // verification as false, without looking for a mailbox of that name.
    if (!state_.ResultBits.HasAny({Finding::Authenticated, Finding::OwnMailServer})) {
        LogVerifyText(2, 1746, side.address.c_str());
        return kLearningRefused;
    }
    CActionRecord& session = context_.Actions().SessionRecord();
    // Only a recipient marks the session for learning, with bayes 1 for spam and 2 for ham. A
    // learning address as sender is merely accepted. User id 0 is stored because no mailbox row
    // stands behind the address.
    if (!side.sender) {
        (spam ? session.learnSpam : session.learnHam) = true;
        session.bayes = spam ? 1 : 2;
        session.userId = 0;
    }
    state_.ResultBits.Set({side.verifiedBit, side.sender ? Finding::SenderIsLocal : Finding::RecipientIsLocal});
    side.messageUserId = 0;
    if (side.sender)
        LogVerifyText(2, 1053, side.address.c_str());
    else
        LogVerifyText(2, spam ? 1326 : 1661, side.address.c_str());
    return kLearningAccepted;
}

bool VerifyChecks::VerifyAddress(VerifiedAddress& side, bool keepSessionFlags) {
    // Set before any early return, so that TestVerify does not start the same verification again
    // after a failure.
    state_.EvaluatedBits.Set(side.sender ? ScreenCheck::SenderVerify : ScreenCheck::RecipientVerify);
    side.failed = false;
    // Nothing of the previous recipient's row may stay with this address.
    side.user.Clear();
    side.user.Mailbox = side.local;
    side.user.isvalid = 0;
    if (side.sender && side.address.empty()) return false;
    if (!context_.Database()) return false;
    CSmtpDB& db = *context_.Database();
    const bool autoCreate = GlobalSettings("Domain").GetBool("AutoCreate", false);
    // A foreign address is worth asking about only with AutoCreate, since a positive answer leads
    // to a new local domain below.
    if (!side.isLocal && !autoCreate) {
        LogVerifyText(2, 1067, side.address.c_str());
        return false;
    }
    // Accepts automatic senders of the own mail server without a mailbox. This is a prefix
    // comparison on the whole address, so "noreply-news" before the @ passes too.
    if (side.isLocal && side.sender && state_.ResultBits.Has(Finding::OwnMailServer) &&
        (StringStartsWith(side.address, "noreply") || StringStartsWith(side.address, "no-reply"))) {
        state_.ResultBits.Set({Finding::SenderVerified, Finding::SenderIsLocal});
        side.messageUserId = 0;
        LogVerifyText(2, 1053, side.address.c_str());
        return true;
    }
    if (side.isLocal) {
        const int learning = CheckLearningAddress(side);
        if (learning != kNotLearning) return learning == kLearningAccepted;
    }

    // noAnswer starts as true and is cleared by the first source that answers. cacheHit means that
    // the stored row settled the question, and reverify that the row was valid but is too old to
    // be trusted unasked.
    bool verified = false, noAnswer = true, cacheHit = false, reverify = false, userFound = false;
    bool sourcesAsked = false;
    std::vector<std::string> aliases;
    std::vector<AuthServerRecord> sources;
    const CGlobalSettingsMap& timeouts = GlobalSettings("Timeouts");

    // The last two values both skip the sources; the outcome itself is carried by verified.
    enum { kAskSources, kCachedVerdict, kFinish } next = kAskSources;
    if (side.isLocal) {
        userFound = FindUser(db, side.user, side.domainRecord.id);
        if (!userFound) side.user.Mailbox = side.local; // a failed look-up may have touched it
        context_.Actions().SessionRecord().userId = side.user.id;
        side.messageUserId = side.user.id;
        if (userFound) {
            const int64_t age = MinutesSince(side.user.datetime);
            if (side.user.isenabled > 0 && side.user.isvalid > 0) {
                // Compares whole hours. With the default of 24, a row aged 1439 minutes counts as
                // 23 hours and is used as it is, while 1440 minutes make 24 and the sources are
                // asked again.
                if (age / 60 < timeouts.GetInt("UserCacheReVerify", 24)) {
                    verified = cacheHit = true;
                    next = kCachedVerdict;
                } else {
                    reverify = true;
                }
            } else if (side.user.isenabled == 0) {
                cacheHit = true;
                LogVerifyText(2, 1068, side.address.c_str());
                // A refusal is remembered for a short time only. With the default of 5, a row 4
                // minutes old is refused from the cache, and from 5 minutes on the sources are
                // asked again.
                next = kFinish;
            } else if (age < timeouts.GetInt("UserCache", 5)) {
                cacheHit = true;
                LogVerifyText(2, 1051, int(age), side.address.c_str());
                next = kFinish;
            }
        }
    }

    if (next == kAskSources) {
        sourcesAsked = true;
        GetAuthServerCache().Lookup(db, side.domainRecord.id, sources, true);
        // With no source to ask, an expired but valid row stays valid and any other address counts
        // as unverified. Clearing noAnswer keeps this from being treated as a failure to reach the
        // sources.
        if (sources.empty()) {
            noAnswer = false;
            if (reverify) verified = true;
        }
        for (const AuthServerRecord& source : sources) {
            // The first confirmation ends the search. A refusal does not: the next source is
            // asked, and its answer replaces the one in verified.
            if (!noAnswer && verified) break;
            CUserVerify check(&context_.Log());
            if (const uint32_t wait = context_.VettoReplyWaitMs()) check.SetVettoReplyWaitForTesting(wait);
            std::string asked = side.address;
            // A foreign address still carries its BATV tag here. The tag is taken off a copy,
            // because the address itself is changed only once it has been accepted.
            if (!side.isLocal) StripBatvTag(asked);
            switch (source.type) {
                case SourceVetto:
                    verified = check.VerifyVetto(aliases, source, asked, side.user);
                    break;
                case SourceLdap:
                    verified = check.VerifyLdap(side.user, asked, db, source);
                    break;
                case SourceActiveDirectory:
                    verified = check.VerifyActiveDirectory(aliases, db, source, asked, side.user);
                    break;
                case SourceSmtp:
                    verified = context_.VerifyAtVerificationSource(source, asked);
                    // For this type the answer and the silence both come from the context. The
                    // check object took no part, so continue skips the reading of its error flag.
                    noAnswer = context_.VerificationUnanswered();
                    continue;
                default:
                    continue;
            }
            // An answer clears the flag; a later silent source does not set it again.
            if (!check.ErrorFlag()) noAnswer = false;
        }
        // When the sources stay silent, a mailbox that was valid before keeps that verdict, so an
        // outage does not turn away known users. Without such a row the address is neither
        // accepted nor refused: failed is set, and nothing is stored.
        if (noAnswer) {
            if (!reverify) {
                LogVerifyText(4, 1118, side.address.c_str());
                side.failed = true;
                return false;
            }
            verified = true;
        } else if (verified) {
            LogVerifyText(2, 1052, side.user.RealName.c_str(), side.user.Mailbox.c_str(),
                          side.domainRecord.Name.empty() ? side.domain.c_str() : side.domainRecord.Name.c_str());
            for (const std::string& alias : aliases)
                LogVerifyText(2, 1050, alias.c_str(), side.user.Mailbox.c_str(), side.domain.c_str());
        } else {
            LogVerifyText(2, 1069, side.address.c_str());
        }
    }
    // A mailbox name that differs from the local part means that the address was found as an
    // alias, and the log then names both.
    if (cacheHit && verified) {
        if (StringEquals(side.user.Mailbox, side.local))
            LogVerifyText(2, 1053, side.address.c_str());
        else
            LogVerifyText(2, 1050, side.address.c_str(), side.user.Mailbox.c_str(), side.domain.c_str());
    }

    // A domain that is not one of ours keeps the name it was given.
    if (side.domainRecord.Name.empty())
        side.domainRecord.Name = side.domain;
    else
        side.domain = side.domainRecord.Name;

    if (verified && !side.isLocal) {
        // The lock spans look-up and write, so that two threads verifying addresses of the same
        // new domain do not both create it. The one that comes second finds the record and uses
        // it.
        std::lock_guard<std::mutex> hold(AccountCreationLock());
        DomainRecord found;
        if (FindDomain(db, found, side.domain)) {
            side.domainRecord = found;
        } else {
            DomainRecord created;
            created.Name = side.domain;
            if (!WriteDomain(db, created, 0)) {
                LogVerifyText(4, 1120, side.domain.c_str());
                LogMessageId(LogSystem, 1120, side.domain.c_str());
                return false;
            }
            side.domainRecord = created;
            LogVerifyText(2, 1037, side.domain.c_str());
            LogMessageId(LogSystem, 1037, side.domain.c_str());
        }
        // The address now counts as local, so it loses its tag as the Resolve methods do for local
        // ones. This has to precede the user row below, which is written under user.Mailbox.
        StripBatvTag(side.address);
        StripBatvTag(side.local);
        StripBatvTag(side.user.Mailbox);
        // Opens the way for the creation of the user row below, which requires a local address.
        side.isLocal = true;
    }
    if (verified && !keepSessionFlags) {
        state_.ResultBits.Set(side.verifiedBit);
        state_.ResultBits.Set(side.localBits);
    }

    // Rows change only after sources were really consulted. A cached verdict or a domain without
    // sources leaves the stored user as it is.
    if (sourcesAsked && !sources.empty()) {
        if (userFound && !cacheHit) {
            if (StringEquals(side.user.Mailbox, side.local)) {
                // A refusal marks the row invalid, except for a global administrator, whose row is
                // left untouched.
                if (verified || !IsGlobalAdmin(db, side.user.id)) WriteUserIsValid(db, side.user.id, verified ? 1 : 0);
            } else if (!verified) {
                // The address was an alias of another mailbox and is no longer confirmed, so only
                // the alias goes and the mailbox keeps its row.
                DeleteAlias(db, side.local, side.domainRecord.id);
            }
        } else if (!userFound && side.isLocal) {
            // Looks again under the lock, because the search at the start ran without it and
            // another thread may have added the mailbox since.
            std::lock_guard<std::mutex> hold(AccountCreationLock());
            UserRecord existing;
            existing.Mailbox = side.user.Mailbox;
            if (ReadUserByMailbox(db, existing, side.domainRecord.id)) {
                side.user.id = existing.id; // made meanwhile by another thread
            } else if (verified && !CanAddDomainUser(db, side.domainRecord.id)) {
                LogMessageId(LogSystem, 1686, side.user.Mailbox.c_str(), side.domain.c_str());
                LogVerifyText(4, 1505, side.address.c_str());
                state_.ResultBits.Clear(side.verifiedBit);
                return false;
            } else {
                // A refused address gets a row as well, enabled but not valid. If the same address
                // comes back 3 minutes later, the row's age is below the default of 5 and it is
                // refused without asking the sources.
                side.user.datetime = fb::Timestamp::NowUtc();
                side.user.isvalid = verified ? 1 : 0;
                side.user.isenabled = 1;
                GenerateRandomPassword(side.user.Password);
                int64_t id = 0;
                if (WriteUser(db, id, side.user, side.domainRecord.id, context_.WelcomeSender())) {
                    side.user.id = id;
                    if (verified) LogMessageId(LogSystem, 1685, side.user.Mailbox.c_str(), side.domain.c_str());
                }
            }
        }
    }
    if (verified) {
        // Needs the id of the user row, so it comes after the row has been found or written.
        if (!aliases.empty()) WriteUserAliases(db, aliases, side.user.id, side.domainRecord, false);
        context_.Actions().SessionRecord().userId = side.user.id;
        side.messageUserId = side.user.id;
    }
    return verified;
}

bool VerifyChecks::TestVerify(const SieveTest& test) {
    if (test.arg1.empty()) return false;
    const std::string& word = test.arg1.front();
    auto sender = [this] {
        if (!state_.EvaluatedBits.Has(ScreenCheck::SenderVerify)) VerifySender();
    };
    auto recipient = [this] {
        if (!state_.EvaluatedBits.Has(ScreenCheck::RecipientVerify)) VerifyRecipient(false);
    };
    // A rule owned by a domain matches "from" and "to" only for that domain's own mailboxes: with
    // owner 7, a verified sender of domain 9 gives false. Owner 0 accepts any domain.
    const int64_t owner = context_.Actions().RuleOwnerId();
    if (StringEquals(word, "from")) {
        sender();
        return state_.ResultBits.Has(Finding::SenderVerified) &&
               (owner == 0 || owner == state_.envelope.senderDomainRecord.id);
    }
    if (StringEquals(word, "to")) {
        recipient();
        return state_.ResultBits.Has(Finding::RecipientVerified) &&
               (owner == 0 || owner == state_.envelope.recipientDomainRecord.id);
    }
    if (StringEquals(word, "fromdomain")) {
        // Verified first even though only the domain is asked about, since verification may make
        // the domain local.
        sender();
        return state_.envelope.FromIsLocal;
    }
    if (StringEquals(word, "todomain")) {
        recipient();
        return state_.envelope.recipientIsLocal;
    }
    if (StringEquals(word, "fail_to")) {
        recipient();
        return state_.verification.recipientFailed;
    }
    if (StringEquals(word, "fail_from")) {
        sender();
        return state_.verification.senderFailed;
    }
    if (StringEquals(word, "internal")) {
        sender();
        recipient();
        // Being local on both sides is not enough: sender domain 3 and recipient domain 4 are not
        // internal to each other.
        return state_.envelope.FromIsLocal && state_.envelope.recipientIsLocal &&
               state_.envelope.senderDomainRecord.id == state_.envelope.recipientDomainRecord.id;
    }
    return false;
}
