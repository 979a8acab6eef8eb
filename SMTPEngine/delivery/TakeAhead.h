#pragma once
// TakeAhead: a send session's next message, taken on a helper thread with a
// database connection of its own while the peer answers the current one.
// The take, and the delivered state of the session's last sent message that
// goes in the take's commit, then cost the session no wait unless they are
// slower than the dialogue. One take at a time.
#include "database/connection/SmtpDB.h"
#include "database/messages/MessageRecord.h"
#include "database/messages/Messages.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

class DueMessageHandout;

class TakeAhead {
public:
    struct Result {
        // False when the take never ran (the helper's connection was not
        // open yet, or could not be opened): nothing was taken or stored.
        bool ran = false;
        bool taken = false;
        MessageRecord record; // as read before the take: its retry time and attempts
        TakenBody body;
        std::int64_t retryAt = 0; // the reservation the take wrote
        bool delivered = false;   // a sent message went with the take...
        bool deliveredStored = false; // ...and its state committed
    };

    // Opens the helper's connection at once; takes started before it is
    // open are withdrawn.
    TakeAhead(DueMessageHandout& handout, std::string key);
    // Waits for a take that runs and closes the helper's connection.
    ~TakeAhead();
    TakeAhead(const TakeAhead&) = delete;
    TakeAhead& operator=(const TakeAhead&) = delete;

    // Starts the take of the key's next message, reserved until `retryAt`;
    // with `delivered`, that message's state goes in the take's commit
    // (DueMessageHandout::TakeNext).
    void Start(std::int64_t retryAt, const DeliveredMsg* delivered);
    // A take started and not yet collected.
    bool Busy() const { return started_; }
    // The started take's outcome. A take the helper has not begun (its
    // connection still opening) is withdrawn: Result::ran is false then.
    Result Collect();

private:
    enum class Step { Idle, Queued, Running, Done };
    void Run();

    DueMessageHandout& handout_;
    const std::string key_;
    std::mutex lock_;
    std::condition_variable changed_;
    Step step_ = Step::Idle;
    bool open_ = false;     // the helper's connection is open
    bool stop_ = false;
    bool started_ = false;  // the session's view: a take to collect
    std::int64_t retryAt_ = 0;
    std::optional<DeliveredMsg> delivered_;
    Result result_;
    CSmtpDB db_;
    std::thread thread_;
};
