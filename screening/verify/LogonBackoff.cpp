/*
 * Slows down password guessing by making logon tries wait longer after each failure. Failures are
 * counted per target, per client address and per pair of both, where a target is an account or an
 * unknown name. A caller asks WaitBeforeTry first and, when it answers 0, makes the try and
 * reports it through Failed or Succeeded. Remembered sign-ins let a returning client past the
 * count that all clients share. One mutex guards all tables; the public methods take it and the
 * private helpers rely on it being held.
 */
#include "screening/verify/LogonBackoff.h"

#include "database/directory/Users.h"

#include <algorithm>
#include <utility>

namespace {

// Every client's counts at one target (its key the first of the pair), or
// that client's alone.
template <typename Counts, typename Target>
void EraseAt(Counts& counts, const Target& target, const std::string& client) {
    if (!client.empty()) {
        counts.erase(std::make_pair(target, client));
        return;
    }
    // The tables are ordered by target and then client, and the empty string sorts before any
    // client, so the target's entries start here and lie side by side.
    for (auto entry = counts.lower_bound(std::make_pair(target, std::string()));
         entry != counts.end() && entry->first.first == target;)
        entry = counts.erase(entry);
}

} // namespace

LogonTarget LogonTarget::UnknownName(const std::string& resolved) {
    LogonTarget target;
    target.name = LogonNameForm(resolved);
    return target;
}

CLogonBackoff::CLogonBackoff(Clock clock) : CLogonBackoff(std::move(clock), Policy()) {}

CLogonBackoff::CLogonBackoff(Clock clock, Policy policy) : clock_(std::move(clock)), policy_(policy) {}

int64_t CLogonBackoff::WaitAfter(int failures, int freeFailures) const {
    if (failures < freeFailures) return 0;
    int64_t wait = policy_.firstWaitMs;
    // Doubles once per failure beyond the first that costs a wait. With 3 free failures, a first
    // wait of 1000 ms and a longest of 60000, 3 failures give 1000, 5 give 4000 and 9 give 60000.
    // Stopping at the longest wait also keeps a large count from overflowing.
    for (int i = freeFailures; i < failures && wait < policy_.longestWaitMs; ++i) wait *= 2;
    return std::min(wait, policy_.longestWaitMs);
}

int64_t CLogonBackoff::HeldUntil(const Count& count) const {
    // Two things can hold a key: the wait after its last failure, and the hold WaitBeforeTry sets
    // for a try under way. The later end counts.
    const int64_t afterFailure =
        count.failures >= count.freeFailures ? count.lastFailureMs + WaitAfter(count.failures, count.freeFailures) : 0;
    return std::max(afterFailure, count.heldUntilMs);
}

bool CLogonBackoff::Quiet(const Count& count, int64_t now) const {
    return now - count.lastFailureMs >= policy_.quietMs && count.heldUntilMs <= now;
}

template <typename Key>
CLogonBackoff::Count* CLogonBackoff::Current(Counts<Key>& counts, const Key& key, int64_t now) {
    // Lookups go through here so that stale counts vanish on the way: null means that nothing
    // counts against the key. The pointer is good only until the entry is erased.
    auto found = counts.find(key);
    if (found == counts.end()) return nullptr;
    Count& count = Counts<Key>::ValueOf(found);
    // A clock set back must not stretch a wait.
    count.lastFailureMs = std::min(count.lastFailureMs, now);
    count.heldUntilMs = std::min(count.heldUntilMs, now + policy_.longestWaitMs);
    if (Quiet(count, now)) {
        counts.erase(found);
        return nullptr;
    }
    return &count;
}

// A full table gives up the count whose last failure is the oldest among
// those that hold no one; with every count holding, it makes no room.
template <typename Key>
CLogonBackoff::Count& CLogonBackoff::AddFailure(Counts<Key>& counts, const Key& key, int freeFailures, int64_t now,
                                                bool bounded) {
    // Room is needed only for a new key. The call to Current also drops a count that went quiet,
    // so that the failure starts a fresh one.
    if (!Current(counts, key, now) && bounded && counts.size() >= kMaxKeys) {
        ForgetQuiet(counts, now);
        if (counts.size() >= kMaxKeys)
            if (auto oldest = counts.Oldest(kHoldsNoOne); oldest != counts.end()) counts.erase(oldest);
    }
    auto entry = counts.Emplace(key, kHoldsNoOne);
    Count& count = Counts<Key>::ValueOf(entry);
    // The allowance is fixed at the first failure and stays with the count, so HeldUntil and
    // WaitBeforeTry need not know which table it is in.
    if (count.failures == 0) count.freeFailures = freeFailures;
    ++count.failures;
    count.lastFailureMs = now;
    // The try behind this hold has now been reported; from here the wait runs from the failure
    // itself.
    count.heldUntilMs = 0;
    // On reaching its allowance the count moves to the holding lane, where the search for an entry
    // to give up does not look.
    counts.Touch(entry, count.failures >= count.freeFailures ? kHolding : kHoldsNoOne);
    return count;
}

CLogonBackoff::Count* CLogonBackoff::CurrentAt(const LogonTarget& target, const std::string& client, int64_t now) {
    if (client.empty()) return nullptr;
    // An account number takes precedence over a name. Without a client or a target there is no
    // pair to count.
    if (target.account != 0) return Current(atAccounts_, AtAccount(target.account, client), now);
    if (!target.name.empty()) return Current(atNames_, AtName(target.name, client), now);
    return nullptr;
}

CLogonBackoff::Count* CLogonBackoff::FailedAt(const LogonTarget& target, const std::string& client, int64_t now) {
    if (client.empty()) return nullptr;
    if (target.account != 0)
        return &AddFailure(atAccounts_, AtAccount(target.account, client), policy_.freeFailures, now, true);
    if (!target.name.empty())
        return &AddFailure(atNames_, AtName(target.name, client), policy_.freeFailures, now, true);
    return nullptr;
}

CLogonBackoff::Count* CLogonBackoff::CurrentForAll(const LogonTarget& target, int64_t now) {
    if (target.account != 0) return Current(accounts_, target.account, now);
    if (!target.name.empty()) return Current(names_, target.name, now);
    return nullptr;
}

// Accounts exist: theirs are not bounded. Unknown names are, among
// themselves.
CLogonBackoff::Count* CLogonBackoff::FailedForAll(const LogonTarget& target, int64_t now) {
    if (target.account != 0) return &AddFailure(accounts_, target.account, policy_.freeAccountFailures, now, false);
    if (!target.name.empty()) return &AddFailure(names_, target.name, policy_.freeAccountFailures, now, true);
    return nullptr;
}

bool CLogonBackoff::Returns(const LogonTarget& target, const std::string& client, Returning returning, int64_t now) {
    // This may erase an expired sign-in, so it changes the table although it reads like a plain
    // question.
    return returning == Returning::Shown ||
           (returning == Returning::ByAddress && RememberedSignIn(target, client, now));
}

bool CLogonBackoff::Expired(int64_t signedInMs, int64_t now) const {
    return now - signedInMs >= policy_.signInRememberedMs;
}

bool CLogonBackoff::RememberedSignIn(const LogonTarget& target, const std::string& client, int64_t now) {
    if (client.empty()) return false;
    auto found = signIns_.find(SignIn(target.account, target.name, client));
    if (found == signIns_.end()) return false;
    int64_t& signedIn = SignIns::ValueOf(found);
    signedIn = std::min(signedIn, now); // a clock set back must not stretch it
    if (!Expired(signedIn, now)) return true;
    signIns_.erase(found);
    return false;
}

// A target keeps its newest few addresses, the table its newest sign-ins:
// someone signing in from many addresses pushes out his own first.
void CLogonBackoff::RememberSignIn(const LogonTarget& target, const std::string& client, int64_t now) {
    if (client.empty() || (target.account == 0 && target.name.empty())) return;
    const SignIn key(target.account, target.name, client);
    // A known address only has its time renewed below; room is made just for a new one.
    if (signIns_.find(key) == signIns_.end()) {
        const auto [first, last] = SignInsOf(target);
        auto oldestOfTarget = first;
        size_t held = 0;
        for (auto entry = first; entry != last; ++entry, ++held)
            if (SignIns::ValueOf(entry) < SignIns::ValueOf(oldestOfTarget)) oldestOfTarget = entry;
        // The second test keeps a limit of 0 from erasing through an iterator that points at no
        // entry of this target.
        if (held >= policy_.signInsPerTarget && held > 0) signIns_.erase(oldestOfTarget);
        if (signIns_.size() >= kMaxKeys) {
            Forget(now);
            if (signIns_.size() >= kMaxKeys) signIns_.erase(signIns_.Oldest(0));
        }
    }
    auto entry = signIns_.Emplace(key, 0);
    SignIns::ValueOf(entry) = now;
    signIns_.Touch(entry, 0);
}

void CLogonBackoff::ForgetSignIns(const LogonTarget& target) {
    auto [first, last] = SignInsOf(target);
    while (first != last) first = signIns_.erase(first);
}

// Keyed by target first: the target's addresses lie side by side.
std::pair<CLogonBackoff::SignIns::iterator, CLogonBackoff::SignIns::iterator> CLogonBackoff::SignInsOf(
    const LogonTarget& target) {
    // An empty client sorts first, so this finds the target's first address.
    const auto first = signIns_.lower_bound(SignIn(target.account, target.name, std::string()));
    auto last = first;
    while (last != signIns_.end() && std::get<0>(last->first) == target.account &&
           std::get<1>(last->first) == target.name)
        ++last;
    return {first, last};
}

bool CLogonBackoff::SignedInFrom(const LogonTarget& target, const std::string& client) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    return RememberedSignIn(target, client, now);
}

int64_t CLogonBackoff::WaitBeforeTry(const LogonTarget& target, const std::string& client, Returning returning) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    // A returning client skips the count shared by all clients, so other people's failures cannot
    // keep him out. His own counts still apply.
    Count* counts[] = {Returns(target, client, returning, now) ? nullptr : CurrentForAll(target, now),
                       CurrentAt(target, client, now), !client.empty() ? Current(clients_, client, now) : nullptr};
    int64_t wait = 0;
    for (const Count* count : counts)
        if (count) wait = std::max(wait, HeldUntil(*count) - now);
    // When any count holds, nothing is changed: asking too early does not lengthen the wait.
    if (wait > 0) return wait;
    // The try is let through, but each count past its allowance is held for another full wait, so
    // parallel tries cannot slip in before this one is reported. With a wait of 2000 ms, a second
    // caller 500 ms later is told 1500. An unreported try blocks only until the hold runs out.
    for (Count* count : counts)
        if (count && count->failures >= count->freeFailures)
            count->heldUntilMs = now + WaitAfter(count->failures, count->freeFailures);
    return 0;
}

void CLogonBackoff::Failed(const LogonTarget& target, const std::string& client, Returning returning) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    Forget(now);
    bool countsForAll = target.account != 0 || !target.name.empty();
    if (const Count* atTarget = FailedAt(target, client, now)) {
        // Past its free failures, a client is held by its own count: the
        // count for every client counts only what several clients try.
        countsForAll = countsForAll && atTarget->failures <= policy_.freeFailures;
    }
    if (countsForAll)
        FailedForAll(target, now);
    else if (Count* forAll = Returns(target, client, returning, now) ? nullptr : CurrentForAll(target, now))
        forAll->heldUntilMs = 0; // the try it let through is reported
    if (!client.empty()) AddFailure(clients_, client, policy_.freeClientFailures, now, true);
}

void CLogonBackoff::Succeeded(const LogonTarget& target, const std::string& client, Returning returning) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    // This must be settled before RememberSignIn below, which would make the client look like a
    // returning one.
    const bool returned = Returns(target, client, returning, now);
    if (target.account != 0) {
        // A returning client was not held by the shared count, so his success says nothing about
        // the failures of others and leaves it standing. Otherwise the success clears it.
        if (!returned) accounts_.erase(target.account);
        // With an empty client this clears the target's counts for all clients.
        EraseAt(atAccounts_, target.account, client);
    } else if (!target.name.empty()) {
        if (!returned) names_.erase(target.name);
        EraseAt(atNames_, target.name, client);
    }
    if (client.empty())
        ForgetSignIns(target);
    else
        RememberSignIn(target, client, now);
    // The client's failures may be other people's behind the same address:
    // they stand, only the hold of this try ends.
    if (!client.empty())
        if (Count* count = Current(clients_, client, now)) count->heldUntilMs = 0;
}

void CLogonBackoff::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    accounts_.clear();
    names_.clear();
    atAccounts_.clear();
    atNames_.clear();
    clients_.clear();
    signIns_.clear();
}

// The oldest failures stand at the front of each order: what went quiet is
// found there, each count once, so the table holds only keys that failed
// lately without a sweep of it.
template <typename Key>
void CLogonBackoff::ForgetQuiet(Counts<Key>& counts, int64_t now) {
    // Each lane is ordered by age, so the sweep can stop at the first count that is not quiet.
    for (size_t lane : {kHoldsNoOne, kHolding})
        for (auto oldest = counts.Oldest(lane); oldest != counts.end() && Quiet(Counts<Key>::ValueOf(oldest), now);
             oldest = counts.Oldest(lane))
            counts.erase(oldest);
}

void CLogonBackoff::Forget(int64_t now) {
    ForgetQuiet(accounts_, now);
    ForgetQuiet(names_, now);
    ForgetQuiet(atAccounts_, now);
    ForgetQuiet(atNames_, now);
    ForgetQuiet(clients_, now);
    for (auto oldest = signIns_.Oldest(0); oldest != signIns_.end() && Expired(SignIns::ValueOf(oldest), now);
         oldest = signIns_.Oldest(0))
        signIns_.erase(oldest);
}
