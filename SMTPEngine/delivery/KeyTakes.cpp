/*
 * Serves the message takes of one key's sessions on helper threads. Start queues a ticket, a
 * helper in Run moves it with others into a group, TakeTogether serves the group in one
 * transaction, and Collect hands the outcome to the session. lock_ guards the queue, the steps and
 * the counters and is let go during database work. While a ticket is Running its result belongs to
 * the helper; the session may read it once the step is Done.
 */
#include "SMTPEngine/delivery/KeyTakes.h"

#include "SMTPEngine/delivery/DueMessages.h"
#include "database/connection/RecordsDb.h"
#include "platform/ThreadPriority.h"

#include <algorithm>
#include <utility>

// The step changes under lock_ from Queued to Running to Done; a ticket withdrawn or abandoned
// before it began goes straight to Done.
class KeyTakes::Request {
public:
    enum class Step { Queued, Running, Done };
    Request(std::int64_t retryAt, const DeliveredMsg* delivered, DueMessageHandout::ReadMark asked)
        : retryAt(retryAt), asked(asked) {
        // A copy, so the helper thread does not work on the session's own object; whether the
        // state was stored comes back in Result::deliveredStored.
        if (delivered) this->delivered = *delivered;
    }
    const std::int64_t retryAt;
    const DueMessageHandout::ReadMark asked;
    std::optional<DeliveredMsg> delivered;
    Step step = Step::Queued;
    bool abandoned = false;
    Result result;
};

KeyTakes::KeyTakes(DueMessageHandout& handout, std::string key) : handout_(handout), key_(std::move(key)) {
    const std::lock_guard<std::mutex> guard(lock_);
    AddHelper();
}

KeyTakes::~KeyTakes() {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    changed_.notify_all();
    // Joined without the lock, which a helper needs to see stop_ and to finish its group.
    for (const auto& helper : helpers_) helper->thread.join();
}

void KeyTakes::AddHelper() {
    helpers_.push_back(std::make_unique<Helper>());
    // Held through a pointer, so the reference given to the thread stays valid when helpers_
    // grows.
    Helper& helper = *helpers_.back();
    helper.thread = std::thread([this, &helper] { Run(helper.db); });
}

KeyTakes::Ticket KeyTakes::Start(std::int64_t retryAt, const DeliveredMsg* delivered) {
    auto ticket = std::make_shared<Request>(retryAt, delivered, handout_.ReadsBegun());
    {
        const std::lock_guard<std::mutex> guard(lock_);
        queued_.push_back(ticket);
        // With one helper busy (1 == 1) a second starts; until that one runs a group too, 1 == 2
        // fails and no third is added.
        if (running_ == int(helpers_.size()) && helpers_.size() < kMaxHelpers) AddHelper();
    }
    changed_.notify_all();
    return ticket;
}

KeyTakes::Result KeyTakes::Collect(const Ticket& ticket) {
    std::unique_lock<std::mutex> guard(lock_);
    if (ticket->step == Request::Step::Queued && !open_) {
        // Not begun: the session takes its message itself rather than wait
        // for the connection.
        queued_.erase(std::find(queued_.begin(), queued_.end(), ticket));
        ticket->step = Request::Step::Done;
        Result withdrawn;
        // deliveredStored stays false, so the session still has to record the sent message.
        withdrawn.delivered = ticket->delivered.has_value();
        return withdrawn;
    }
    changed_.wait(guard, [&] { return ticket->step == Request::Step::Done; });
    // Moved out, so a ticket is collected once.
    return std::move(ticket->result);
}

bool KeyTakes::WaitUntilOpen() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return tried_; });
    return open_ > 0;
}

void KeyTakes::Abandon(const Ticket& ticket) {
    {
        const std::lock_guard<std::mutex> guard(lock_);
        switch (ticket->step) {
        case Request::Step::Queued:
            queued_.erase(std::find(queued_.begin(), queued_.end(), ticket));
            ticket->step = Request::Step::Done;
            return;
        case Request::Step::Running:
            // The helper gives it back when its group is done.
            ticket->abandoned = true;
            return;
        case Request::Step::Done:
            if (!ticket->result.taken) return;
            ticket->abandoned = true;
            giveBack_.push_back(ticket);
            break;
        }
    }
    changed_.notify_all();
}

void KeyTakes::Run(CSmtpDB& db) {
    qm::YieldToIntake();
    const bool open = OpenDatabase(db);
    std::unique_lock<std::mutex> guard(lock_);
    tried_ = true;
    changed_.notify_all();
    // Tickets stay in the queue; while open_ is 0 Collect withdraws them.
    if (!open) return;
    ++open_;
    for (;;) {
        changed_.wait(guard, [this] { return stop_ || !queued_.empty() || !giveBack_.empty(); });
        // Looked at before stop_, so a message taken for a session that gave it up goes back even
        // during shutdown.
        if (!giveBack_.empty()) {
            std::vector<Ticket> unwanted;
            unwanted.swap(giveBack_);
            guard.unlock();
            for (const Ticket& ticket : unwanted)
                ReturnTakenMsg(db, ticket->result.record, ticket->result.retryAt);
            guard.lock();
            continue;
        }
        if (stop_) break;
        std::vector<Ticket> group;
        // Oldest first: of 13 queued tickets 10 go now and 3 wait for the next group.
        while (!queued_.empty() && group.size() < kMaxTogether) {
            group.push_back(std::move(queued_.front()));
            queued_.pop_front();
            group.back()->step = Request::Step::Running;
        }
        ++running_;
        guard.unlock();
        TakeTogether(db, group);
        guard.lock();
        --running_;
        for (const Ticket& ticket : group) {
            ticket->step = Request::Step::Done;
            // Abandon could only set the flag while the take ran; the next turn of the loop
            // returns the message without waiting.
            if (ticket->abandoned && ticket->result.taken) giveBack_.push_back(ticket);
        }
        changed_.notify_all();
    }
    --open_;
    guard.unlock();
    CloseDatabase(db);
}

void KeyTakes::TakeTogether(CSmtpDB& db, const std::vector<Ticket>& group) {
    std::vector<std::int64_t> held;
    std::vector<char> deliveredDone(group.size(), 0);
    const bool committed = RunDbCall(db, [&](DbCall& call) {
        for (std::size_t i = 0; i < group.size(); ++i) {
            Request& request = *group[i];
            Result& result = request.result;
            result = Result{};
            result.ran = true;
            result.retryAt = request.retryAt;
            result.delivered = request.delivered.has_value();
            bool done = false;
            const DueMessageHandout::Take outcome =
                handout_.TakeNextInCall(call, db, key_, request.retryAt, result.record, result.body,
                                        request.delivered ? &*request.delivered : nullptr, done, held, request.asked);
            result.taken = outcome == DueMessageHandout::Take::Taken;
            result.noneDue = outcome == DueMessageHandout::Take::NoneDue;
            deliveredDone[i] = done;
        }
        call.Commit();
        return true;
    });
    // Committed or rolled back, the rows are no longer held.
    handout_.Release(key_, held);
    for (std::size_t i = 0; i < group.size(); ++i) {
        Result& result = group[i]->result;
        // What the transaction did counts only once committed. After a failure `ran` stays true
        // with taken and noneDue false, which sends the session to a take of its own.
        if (committed) {
            result.deliveredStored = deliveredDone[i] != 0;
            continue;
        }
        // Nothing of the group was stored.
        result.taken = false;
        result.noneDue = false;
        result.record = MessageRecord{};
        result.body = TakenBody{};
        result.deliveredStored = false;
    }
}
