#pragma once
// Slows repeated failed log-ons, on every path that checks a password (the
// web form, XML-RPC Logon, SMTP AUTH), with one table per program. Failures
// are counted against the account the name reached (its id, however the
// name was spelt), never against the text typed, and against the client
// address:
// - one client's failures at one account hold that client for that account;
//   a name that reaches no account holds that client for that name alike,
//   so that the sixth try does not tell which names are accounts;
// - the account itself is held only by the failures of several clients: each
//   client adds no more than its own free failures to the account's count,
//   so that one client cannot keep the owner out;
// - a name that reaches no account is held for every client alike, by the
//   failures of several clients, so that the wait does not tell which names
//   are accounts;
// - a client's failures at any names, known or not, hold that client.
// A client that signed in to the target before is not held by the target's
// hold for every client, only by its own counts, so that clients taking
// turns cannot keep the owner out: its address, remembered for a while
// until the account's password changes, or what the caller shows of that
// sign-in (the web's signed cookie).
// The first few failures are answered at once; after them each try waits,
// twice as long after each further failure, up to a limit. A count is
// forgotten once no failure came for a while, so that no account is locked
// out for good, and a success clears the account's counts but for other
// clients' own (a returning client's leaves the hold for every client). The
// callers decide how a wait is served: the web and XML-RPC refuse a try at
// once while it must wait (their workers serve everyone), an SMTP session
// delays its own answer.
#include "database/directory/PasswordChange.h"
#include "screening/verify/RecencyMap.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

// What a log-on's failures count against: the account the name reaches
// (its id; a caller may key another kind of secret by a negative number),
// or, for a name that reaches none, the name as the log-on resolves it.
// Neither (id 0, no name): the client alone.
struct LogonTarget {
    LogonTarget(int64_t accountId = 0) : account(accountId) {} // an account id is a target
    // In the form the log-on look-ups read a name (LogonNameForm, Users.h),
    // so that a spelling counts as it would if an account answered to it;
    // the caller has added the domain a bare name takes.
    static LogonTarget UnknownName(const std::string& resolved);

    int64_t account;
    std::string name; // only when account is 0
};

class CLogonBackoff {
public:
    using Clock = std::function<int64_t()>; // milliseconds

    // How a try's client shows that it signed in to the target before.
    enum class Returning {
        ByAddress, // its address signed in to the target lately (XML-RPC, SMTP AUTH)
        Shown,     // the caller has checked a proof of a sign-in (the web's cookie)
        NotShown,  // no proof: the address does not count either
    };

    struct Policy {
        int freeFailures = 5;                  // of one client at one account, answered without a wait
        int freeClientFailures = 20;           // from one client address, at any names
        int freeAccountFailures = 15;          // of one account, at most freeFailures of each client
        int64_t quietMs = 15 * 60 * 1000;      // no failure for this long: the count starts again
        int64_t firstWaitMs = 1000;            // after the last free failure
        int64_t longestWaitMs = 5 * 60 * 1000; // the doubling stops here
        int64_t signInRememberedMs = int64_t(14) * 24 * 60 * 60 * 1000; // an address that signed in
        size_t signInsPerTarget = 8; // addresses remembered for one target, the oldest makes way
    };
    // A flood of clients cannot grow the table beyond this many client
    // counts that hold no one, nor beyond this many such counts of a client
    // at an account, nor of a client at an unknown name, nor of unknown
    // names for every client, nor this many remembered sign-ins. A full
    // table gives up the count whose last failure is the oldest among
    // those that hold no one: a hold in force is never lifted to make room,
    // for an account's name and for an unknown one alike. Such counts go
    // only once they are quiet; each takes its free failures within the
    // quiet time, which the holds themselves slow. Only accounts that exist
    // get counts of their own, and unknown names push out only each
    // other's, so a flood of names never drops an account's count.
    static constexpr size_t kMaxKeys = 50000;

    explicit CLogonBackoff(Clock clock);
    CLogonBackoff(Clock clock, Policy policy);
    CLogonBackoff(const CLogonBackoff&) = delete;
    CLogonBackoff& operator=(const CLogonBackoff&) = delete;

    // An empty client is not counted.
    // Milliseconds before a try at this target from this client may be
    // checked; 0: check it now. A try let through once the free failures are
    // used up holds the following ones back as long again until Failed or
    // Succeeded reports it, so that tries sent side by side get one check
    // between them, not one each. A returning client is not held by the
    // target's count for every client.
    int64_t WaitBeforeTry(const LogonTarget& target, const std::string& client,
                          Returning returning = Returning::ByAddress);
    // Told as the try was: a returning client's try was not let through
    // by the count for every client, so it does not end that count's hold.
    void Failed(const LogonTarget& target, const std::string& client, Returning returning = Returning::ByAddress);
    // Clears this client's count at the target and, unless the client was
    // a returning one (whose log-on gives nobody else a try), the target's
    // count for every client; remembers the client's address as signed in
    // to the target. The client's own count stands (others may share its
    // address). An empty client, as after a new password (which the table
    // hears of from StoreUserPassword, whoever sets it), clears every
    // client's count at the target and forgets the addresses that signed in
    // to it.
    void Succeeded(const LogonTarget& target, const std::string& client, Returning returning = Returning::ByAddress);
    // Whether the address signed in to the target lately.
    bool SignedInFrom(const LogonTarget& target, const std::string& client);
    // The table's clock.
    int64_t Now() const { return clock_(); }

    // The wait that follows that many failures in a row (0 while they are free).
    int64_t WaitAfter(int failures, int freeFailures) const;
    void Clear();

private:
    struct Count {
        int freeFailures = 0;
        int failures = 0;
        int64_t lastFailureMs = 0;
        int64_t heldUntilMs = 0; // a try let through and not yet reported
    };
    // A table's counts in the order of their last failures, those that
    // hold no one apart from those whose hold is in force.
    enum Lane : size_t { kHoldsNoOne, kHolding };
    template <typename Key>
    using Counts = RecencyMap<Key, Count, 2>;
    using AtAccount = std::pair<int64_t, std::string>;            // a client at an account
    using AtName = std::pair<std::string, std::string>;           // a client at an unknown name
    using SignIn = std::tuple<int64_t, std::string, std::string>; // account, name, client
    using SignIns = RecencyMap<SignIn, int64_t>;                  // when the address last signed in

    // The key's count as it stands now; null when it has none (lock held).
    template <typename Key>
    Count* Current(Counts<Key>& counts, const Key& key, int64_t now);
    // One more failure of the key, whose count is made with that many free
    // failures when it had none; a full bounded table makes room first.
    template <typename Key>
    Count& AddFailure(Counts<Key>& counts, const Key& key, int freeFailures, int64_t now, bool bounded);
    // The count of the client at the target; null when it has none, or
    // when the client or the target is empty (lock held).
    Count* CurrentAt(const LogonTarget& target, const std::string& client, int64_t now);
    Count* FailedAt(const LogonTarget& target, const std::string& client, int64_t now);
    // The target's count for every client; null when it has none, or when
    // the target is only the client (lock held).
    Count* CurrentForAll(const LogonTarget& target, int64_t now);
    Count* FailedForAll(const LogonTarget& target, int64_t now);
    bool Returns(const LogonTarget& target, const std::string& client, Returning returning, int64_t now);
    bool RememberedSignIn(const LogonTarget& target, const std::string& client, int64_t now);
    void RememberSignIn(const LogonTarget& target, const std::string& client, int64_t now);
    void ForgetSignIns(const LogonTarget& target);
    // The target's remembered addresses: one range of the table.
    std::pair<SignIns::iterator, SignIns::iterator> SignInsOf(const LogonTarget& target);
    int64_t HeldUntil(const Count& count) const;
    bool Quiet(const Count& count, int64_t now) const;
    bool Expired(int64_t signedInMs, int64_t now) const;
    // What went quiet or expired, from the front of each order.
    template <typename Key>
    void ForgetQuiet(Counts<Key>& counts, int64_t now);
    void Forget(int64_t now);

    Clock clock_;
    Policy policy_;
    std::mutex lock_;
    Counts<int64_t> accounts_;
    Counts<std::string> names_; // unknown names, for every client
    Counts<AtAccount> atAccounts_;
    Counts<AtName> atNames_;
    Counts<std::string> clients_;
    SignIns signIns_;
    // A new password, on any path: as Succeeded with an empty client. Last,
    // so that it goes first.
    CPasswordChangeWatch passwordChanges_{[this](int64_t account) { Succeeded(account, ""); }};
};
