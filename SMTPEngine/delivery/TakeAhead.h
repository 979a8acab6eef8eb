#pragma once
// TakeAhead: a send session's next message, taken by its key's shared taker
// (KeyTakes) while the peer answers the current one. The take, and the
// delivered state of the session's last sent message that goes in the
// take's commit, then cost the session no wait unless they are slower than
// the dialogue. One take at a time.
#include "SMTPEngine/delivery/KeyTakes.h"

#include <cstdint>
#include <memory>
#include <string>

class DueMessageHandout;

class TakeAhead {
public:
    using Result = KeyTakes::Result;

    // Joins the key's taker, which opens its connection on first use;
    // takes started before it is open are withdrawn.
    TakeAhead(DueMessageHandout& handout, const std::string& key);
    // A take started and never collected is given back.
    ~TakeAhead();
    TakeAhead(const TakeAhead&) = delete;
    TakeAhead& operator=(const TakeAhead&) = delete;

    // Starts the take of the key's next message, reserved until `retryAt`;
    // with `delivered`, that message's state goes in the take's commit
    // (DueMessageHandout::TakeNext).
    void Start(std::int64_t retryAt, const DeliveredMsg* delivered);
    // A take started and not yet collected.
    bool Busy() const { return ticket_ != nullptr; }
    // The started take's outcome. A take the taker has not begun (its
    // connection still opening) is withdrawn: Result::ran is false then.
    Result Collect();

private:
    std::shared_ptr<KeyTakes> takes_;
    KeyTakes::Ticket ticket_;
};
