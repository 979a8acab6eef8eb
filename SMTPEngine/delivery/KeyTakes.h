#pragma once
// KeyTakes: the takes ahead of every send session of one destination key,
// run by helper threads (one, up to three when the sessions ask faster than
// one serves) on database connections of their own. Takes that are asked for
// while the helpers are busy go together in the next transaction, with one
// commit for all of them and the delivered states that ride with them;
// each session still waits for its own take's commit before it uses what
// was taken. Ten sessions then cost the database three writers instead of
// ten that wait for each other.
#include "database/connection/SmtpDB.h"
#include "database/messages/MessageRecord.h"
#include "database/messages/Messages.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class DueMessageHandout;

class KeyTakes {
public:
    struct Result {
        // False when the take never ran (the helper's connection was not
        // open yet, or could not be opened): nothing was taken or stored.
        bool ran = false;
        bool taken = false;
        // It ran and found no due row: a take of the session's own finds
        // none either.
        bool noneDue = false;
        MessageRecord record; // as read before the take: its retry time and attempts
        TakenBody body;
        std::int64_t retryAt = 0;     // the reservation the take wrote
        bool delivered = false;       // a sent message went with the take...
        bool deliveredStored = false; // ...and its state committed
    };
    class Request;
    using Ticket = std::shared_ptr<Request>;

    // Takes at most this many in one transaction: a session waits for the
    // whole group's commit.
    static constexpr std::size_t kMaxTogether = 10;
    // Another helper starts when a take waits while every helper runs a
    // group: one commits while the others work. Ten sessions were served
    // fastest by three; more take longer each.
    static constexpr std::size_t kMaxHelpers = 3;

    // The first helper opens its connection at once.
    KeyTakes(DueMessageHandout& handout, std::string key);
    // Closes the connection once the running group is done; tickets still
    // queued are not run.
    ~KeyTakes();
    KeyTakes(const KeyTakes&) = delete;
    KeyTakes& operator=(const KeyTakes&) = delete;

    // Asks for the key's next message, reserved until `retryAt`; with
    // `delivered`, that message's state goes in the take's commit.
    Ticket Start(std::int64_t retryAt, const DeliveredMsg* delivered);
    // The ticket's outcome. One the helper has not begun while its
    // connection is still opening is withdrawn: Result::ran is false then.
    Result Collect(const Ticket& ticket);
    // Waits until the first helper has tried to open its connection: true
    // when it is open, so that tickets are no longer withdrawn.
    bool WaitUntilOpen();
    // The ticket's outcome is not wanted: a message it took goes back
    // (ReturnTakenMsg) on the helper's connection.
    void Abandon(const Ticket& ticket);

private:
    // A helper thread with its connection.
    struct Helper {
        CSmtpDB db;
        std::thread thread;
    };
    // Called with lock_ held.
    void AddHelper();
    void Run(CSmtpDB& db);
    // One transaction for the group; every ticket has its result after it.
    void TakeTogether(CSmtpDB& db, const std::vector<Ticket>& group);

    DueMessageHandout& handout_;
    const std::string key_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Ticket> queued_;
    std::vector<Ticket> giveBack_; // taken for a session that no longer wants it
    std::vector<std::unique_ptr<Helper>> helpers_;
    bool tried_ = false; // the first helper's open is over
    int open_ = 0;       // helpers whose connection is open
    int running_ = 0; // helpers running a group
    bool stop_ = false;
};
