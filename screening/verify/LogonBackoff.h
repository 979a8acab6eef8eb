#pragma once
// Slows repeated failed log-ons, on every path that checks a password (the
// web form, XML-RPC Logon, SMTP AUTH), with one table per program. Failures
// are counted per log-on address and per client address: the first few are
// answered at once (a client's more than an address's, as many people may
// share one client address); after them each try waits, twice as long after
// each further failure, up to a limit. A count is forgotten once no failure came
// for a while, so that no account is locked out for good, and a success
// clears its address's count. The callers decide how a wait is served: the
// web and XML-RPC refuse a try at once while it must wait (their workers
// serve everyone), an SMTP session delays its own answer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class CLogonBackoff {
public:
    using Clock = std::function<int64_t()>; // milliseconds

    struct Policy {
        int freeFailures = 5;                  // of one address, answered without a wait
        int freeClientFailures = 20;           // from one client address
        int64_t quietMs = 15 * 60 * 1000;      // no failure for this long: the count starts again
        int64_t firstWaitMs = 1000;            // after the last free failure
        int64_t longestWaitMs = 5 * 60 * 1000; // the doubling stops here
    };
    // A flood of new addresses cannot grow the table beyond this many keys.
    static constexpr size_t kMaxKeys = 50000;

    explicit CLogonBackoff(Clock clock);
    CLogonBackoff(Clock clock, Policy policy);
    CLogonBackoff(const CLogonBackoff&) = delete;
    CLogonBackoff& operator=(const CLogonBackoff&) = delete;

    // Milliseconds before a try of this address from this client may be
    // checked; 0: check it now. A try let through once the free failures are
    // used up holds the following ones back as long again until Failed or
    // Succeeded reports it, so that tries sent side by side get one check
    // between them, not one each. An empty address or client is not counted.
    int64_t WaitBeforeTry(const std::string& address, const std::string& client);
    void Failed(const std::string& address, const std::string& client);
    void Succeeded(const std::string& address, const std::string& client);

    // The wait that follows that many failures in a row (0 while they are free).
    int64_t WaitAfter(int failures, int freeFailures) const;
    void Clear();

private:
    struct Count {
        int freeFailures = 0; // the address's or the client's
        int failures = 0;
        int64_t lastFailureMs = 0;
        int64_t heldUntilMs = 0; // a try let through and not yet reported
    };

    static std::string AddressKey(const std::string& address);
    static std::string ClientKey(const std::string& client);
    // The key's count as it stands now; null when it has none (lock held).
    Count* Current(const std::string& key, int64_t now);
    int64_t HeldUntil(const Count& count) const;
    void Forget(int64_t now);
    void MakeRoom(int64_t now);

    Clock clock_;
    Policy policy_;
    std::mutex lock_;
    std::map<std::string, Count> counts_;
    int64_t nextSweepMs_ = 0;
};
