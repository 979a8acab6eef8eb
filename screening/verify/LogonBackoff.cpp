#include "screening/verify/LogonBackoff.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace {
constexpr int64_t kSweepEveryMs = 60 * 1000;
} // namespace

CLogonBackoff::CLogonBackoff(Clock clock) : CLogonBackoff(std::move(clock), Policy()) {}

CLogonBackoff::CLogonBackoff(Clock clock, Policy policy) : clock_(std::move(clock)), policy_(policy) {}

std::string CLogonBackoff::AddressKey(const std::string& address) {
    if (address.empty()) return {};
    std::string key = "a " + address;
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    return key;
}

std::string CLogonBackoff::ClientKey(const std::string& client) { return client.empty() ? "" : "c " + client; }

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

CLogonBackoff::Count* CLogonBackoff::Current(const std::string& key, int64_t now) {
    if (key.empty()) return nullptr;
    auto found = counts_.find(key);
    if (found == counts_.end()) return nullptr;
    Count& count = found->second;
    // A clock set back must not stretch a wait.
    count.lastFailureMs = std::min(count.lastFailureMs, now);
    count.heldUntilMs = std::min(count.heldUntilMs, now + policy_.longestWaitMs);
    if (now - count.lastFailureMs >= policy_.quietMs && count.heldUntilMs <= now) {
        counts_.erase(found);
        return nullptr;
    }
    return &count;
}

int64_t CLogonBackoff::WaitBeforeTry(const std::string& address, const std::string& client) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    Count* counts[] = {Current(AddressKey(address), now), Current(ClientKey(client), now)};
    int64_t wait = 0;
    for (const Count* count : counts)
        if (count) wait = std::max(wait, HeldUntil(*count) - now);
    if (wait > 0) return wait;
    for (Count* count : counts)
        if (count && count->failures >= count->freeFailures)
            count->heldUntilMs = now + WaitAfter(count->failures, count->freeFailures);
    return 0;
}

void CLogonBackoff::Failed(const std::string& address, const std::string& client) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    Forget(now);
    const std::pair<std::string, int> keys[] = {{AddressKey(address), policy_.freeFailures},
                                                {ClientKey(client), policy_.freeClientFailures}};
    for (const auto& [key, freeFailures] : keys) {
        if (key.empty()) continue;
        Count* count = Current(key, now);
        if (!count) {
            MakeRoom(now);
            count = &counts_[key];
            count->freeFailures = freeFailures;
        }
        ++count->failures;
        count->lastFailureMs = now;
        count->heldUntilMs = 0;
    }
}

void CLogonBackoff::Succeeded(const std::string& address, const std::string& client) {
    const int64_t now = clock_();
    std::lock_guard<std::mutex> hold(lock_);
    if (const std::string key = AddressKey(address); !key.empty()) counts_.erase(key);
    // The client's failures may be other people's behind the same address:
    // they stand, only the hold of this try ends.
    if (Count* count = Current(ClientKey(client), now)) count->heldUntilMs = 0;
}

void CLogonBackoff::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    counts_.clear();
}

// Counts that went quiet, once a minute: the table holds only keys that
// failed lately.
void CLogonBackoff::Forget(int64_t now) {
    if (now < nextSweepMs_ && nextSweepMs_ - now <= kSweepEveryMs) return;
    nextSweepMs_ = now + kSweepEveryMs;
    for (auto it = counts_.begin(); it != counts_.end();) {
        const Count& count = it->second;
        const bool quiet = now - count.lastFailureMs >= policy_.quietMs && count.heldUntilMs <= now;
        it = quiet ? counts_.erase(it) : std::next(it);
    }
}

// A full table gives up the key whose last failure is the oldest.
void CLogonBackoff::MakeRoom(int64_t now) {
    if (counts_.size() < kMaxKeys) return;
    nextSweepMs_ = 0;
    Forget(now);
    if (counts_.size() < kMaxKeys) return;
    auto oldest = std::min_element(counts_.begin(), counts_.end(), [](const auto& a, const auto& b) {
        return a.second.lastFailureMs < b.second.lastFailureMs;
    });
    counts_.erase(oldest);
}
