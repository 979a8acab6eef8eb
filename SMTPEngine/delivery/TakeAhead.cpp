#include "SMTPEngine/delivery/TakeAhead.h"

#include "SMTPEngine/delivery/DueMessages.h"

TakeAhead::TakeAhead(DueMessageHandout& handout, const std::string& key) : takes_(handout.Takes(key)) {}

TakeAhead::~TakeAhead() {
    if (ticket_) takes_->Abandon(ticket_);
}

void TakeAhead::Start(std::int64_t retryAt, const DeliveredMsg* delivered) {
    if (ticket_) takes_->Abandon(ticket_);
    ticket_ = takes_->Start(retryAt, delivered);
}

TakeAhead::Result TakeAhead::Collect() {
    KeyTakes::Ticket ticket = std::move(ticket_);
    ticket_.reset();
    if (!ticket) return Result{};
    return takes_->Collect(ticket);
}
