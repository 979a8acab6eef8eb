#include "screening/verify/LogonBackoff.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {
constexpr int64_t kSweepEveryMs = 60 * 1000;
} // namespace

CLogonBackoff::CLogonBackoff(Clock clock) : CLogonBackoff(std::move(clock), Policy()) {}

CLogonBackoff::CLogonBackoff(Clock clock, Policy policy) : clock_(std::move(clock)), policy_(policy) {}

int64_t CLogonBackoff::WaitAfter(int failures, int freeFailures) const {
    if (failures < freeFailures) return 0;
    int64_t wait = policy_.firstWaitMs;
    for (int i = freeFailures; i < failures && wait < policy_.longestWaitMs; ++i) wait *= 2;
    return std::min(wait, policy_.longestWaitMs);
}

int64_t CLogonBackoff::HeldUntil(const Count& count) const {
    const int64_t afterFailure =
        count.failures >= count.freeFailures ? count.lastFailureMs + WaitAfter(count.failures, count.freeFailures) : 0;
    return std::max(afterFailure, count.heldUntilMs);
}

bool CLogonBackoff::Quiet(const Count& count, int64_t now) const {
    return now - count.lastFailureMs >= policy_.quietMs && count.heldUntilMs <= now;
}

template <typename Key>
CLogonBackoff::Count* CLogonBackoff::Current(std::map<Key, Count>& counts, const Key& key, int64_t now) {
    auto found = counts.find(key);
    if (found == counts.end()) return nullptr;
    Count& count = found->second;
    // A clock set back must not stretch a wait.
    count.lastFailureMs = std::min(count.lastFailureMs, now);
    count.heldUntilMs = std::min(count.heldUntilMs, now + policy_.longestWaitMs);
    if (Quiet(count, now)) {
        counts.erase(found);
        return nullptr;
    }
    return &count;
}

// A full table gives up the key whose last failure is the oldest.
template <typename Key>
CLogonBackoff::Count& CLogonBackoff::Counted(std::map<Key, Count>& counts, const Key& key, int freeFailures,
                                             int64_t now, bool bounded) {
    if (Count* count = Current(counts, key, now)) return *count;
    if (bounded && counts.size() >= kMaxKeys) {
        nextSweepMs_ = 0;
        Forget(now);
        if (counts.size() >= kMaxKeys)
            counts.erase(std::min_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                return a.second.lastFailureMs < b.second.lastFailureMs;
            }));
    }
    Count& count = counts[key];
    count.freeFailures = freeFailures;
    return count;
}

int64_t CLogonBackoff::WaitBeforeTry(int64_t account, const std::string& client) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    Count* counts[] = {
        account != 0 ? Current(accounts_, account, now) : nullptr,
        account != 0 && !client.empty() ? Current(atAccounts_, AtAccount(account, client), now) : nullptr,
        !client.empty() ? Current(clients_, client, now) : nullptr};
    int64_t wait = 0;
    for (const Count* count : counts)
        if (count) wait = std::max(wait, HeldUntil(*count) - now);
    if (wait > 0) return wait;
    for (Count* count : counts)
        if (count && count->failures >= count->freeFailures)
            count->heldUntilMs = now + WaitAfter(count->failures, count->freeFailures);
    return 0;
}

void CLogonBackoff::Failed(int64_t account, const std::string& client) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    Forget(now);
    auto add = [now](Count& count) {
        ++count.failures;
        count.lastFailureMs = now;
        count.heldUntilMs = 0;
    };
    bool countsAtAccount = account != 0;
    if (account != 0 && !client.empty()) {
        Count& atAccount = Counted(atAccounts_, AtAccount(account, client), policy_.freeFailures, now, true);
        // Past its free failures, a client is held by its own count: the
        // account's counts only what several clients try.
        countsAtAccount = atAccount.failures < policy_.freeFailures;
        add(atAccount);
    }
    if (countsAtAccount)
        add(Counted(accounts_, account, policy_.freeAccountFailures, now, false));
    else if (Count* own = account != 0 ? Current(accounts_, account, now) : nullptr)
        own->heldUntilMs = 0; // the try it let through is reported
    if (!client.empty()) add(Counted(clients_, client, policy_.freeClientFailures, now, true));
}

void CLogonBackoff::Succeeded(int64_t account, const std::string& client) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    if (account != 0) {
        accounts_.erase(account);
        if (client.empty()) {
            const auto first = atAccounts_.lower_bound(AtAccount(account, ""));
            auto last = first;
            while (last != atAccounts_.end() && last->first.first == account) ++last;
            atAccounts_.erase(first, last);
        } else {
            atAccounts_.erase(AtAccount(account, client));
        }
    }
    // The client's failures may be other people's behind the same address:
    // they stand, only the hold of this try ends.
    if (!client.empty())
        if (Count* count = Current(clients_, client, now)) count->heldUntilMs = 0;
}

void CLogonBackoff::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    accounts_.clear();
    atAccounts_.clear();
    clients_.clear();
}

// Counts that went quiet, once a minute: the table holds only keys that
// failed lately.
void CLogonBackoff::Forget(int64_t now) {
    if (now < nextSweepMs_ && nextSweepMs_ - now <= kSweepEveryMs) return;
    nextSweepMs_ = now + kSweepEveryMs;
    auto sweep = [&](auto& counts) {
        for (auto it = counts.begin(); it != counts.end();)
            it = Quiet(it->second, now) ? counts.erase(it) : std::next(it);
    };
    sweep(accounts_);
    sweep(atAccounts_);
    sweep(clients_);
}
