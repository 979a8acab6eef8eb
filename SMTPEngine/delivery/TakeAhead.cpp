#include "SMTPEngine/delivery/TakeAhead.h"

#include "SMTPEngine/delivery/DueMessages.h"

#include <utility>

TakeAhead::TakeAhead(DueMessageHandout& handout, std::string key)
    : handout_(handout), key_(std::move(key)), thread_([this] { Run(); }) {}

TakeAhead::~TakeAhead() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void TakeAhead::Start(std::int64_t retryAt, const DeliveredMsg* delivered) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        retryAt_ = retryAt;
        delivered_.reset();
        if (delivered) delivered_ = *delivered;
        result_ = Result{};
        step_ = Step::Queued;
    }
    started_ = true;
    changed_.notify_all();
}

TakeAhead::Result TakeAhead::Collect() {
    started_ = false;
    std::unique_lock<std::mutex> guard(lock_);
    if (step_ == Step::Queued && !open_) {
        // Not begun: the session takes its message itself rather than wait
        // for the connection.
        step_ = Step::Idle;
        Result withdrawn;
        withdrawn.delivered = delivered_.has_value();
        return withdrawn;
    }
    changed_.wait(guard, [this] { return step_ == Step::Done || step_ == Step::Idle; });
    step_ = Step::Idle;
    return std::move(result_);
}

void TakeAhead::Run() {
    const bool open = OpenDatabase(db_);
    std::unique_lock<std::mutex> guard(lock_);
    open_ = open;
    for (;;) {
        changed_.wait(guard, [this] { return stop_ || (open_ && step_ == Step::Queued); });
        if (stop_) break;
        step_ = Step::Running;
        const std::int64_t retryAt = retryAt_;
        std::optional<DeliveredMsg> delivered = delivered_;
        guard.unlock();

        Result result;
        result.ran = true;
        result.retryAt = retryAt;
        result.delivered = delivered.has_value();
        result.taken =
            handout_.TakeNext(db_, key_, retryAt, result.record, result.body, delivered ? &*delivered : nullptr);
        result.deliveredStored = delivered && delivered->stored;

        guard.lock();
        result_ = std::move(result);
        step_ = Step::Done;
        changed_.notify_all();
    }
    guard.unlock();
    if (open) CloseDatabase(db_);
}
