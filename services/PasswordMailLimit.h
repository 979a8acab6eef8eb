#pragma once
// How often the log-on page mails one account its password: once in a
// while at most, so that the page, open to anyone, floods no mailbox and
// sends no burst of passwords through the mail servers.
#include <cstdint>
#include <iterator>
#include <map>
#include <mutex>

class CPasswordMailLimit {
public:
    static constexpr int64_t kIntervalMs = 15 * 60 * 1000;

    // True, and the time noted, when the account had no mail in the
    // interval before `nowMs` (milliseconds since 1970).
    bool TryTake(int64_t userId, int64_t nowMs) {
        const std::lock_guard<std::mutex> hold(lock_);
        // Accounts whose interval has passed are forgotten: the table holds
        // only those mailed lately.
        for (auto it = lastMailed_.begin(); it != lastMailed_.end();)
            it = nowMs - it->second >= kIntervalMs ? lastMailed_.erase(it) : std::next(it);
        return lastMailed_.emplace(userId, nowMs).second;
    }
    void Clear() {
        const std::lock_guard<std::mutex> hold(lock_);
        lastMailed_.clear();
    }

private:
    std::mutex lock_;
    std::map<int64_t, int64_t> lastMailed_;
};
