/*
 * Serialises work per domain with one mutex and one condition variable: Take blocks while the
 * domain is held, and destroying the returned Turn gives it back.
 */
#include "SMTPEngine/pop/DomainStoreTurns.h"

DomainStoreTurns::Turn::~Turn() {
    // A Turn that was moved from has a null pointer and gives nothing back.
    if (turns_) turns_->Give(domainId_);
}

DomainStoreTurns& DomainStoreTurns::Process() {
    static DomainStoreTurns turns;
    return turns;
}

DomainStoreTurns::Turn DomainStoreTurns::Take(int64_t domainId) {
    std::unique_lock<std::mutex> guard(lock_);
    // The entry stays while this taker is counted: Give keeps it.
    Domain& domain = domains_[domainId];
    ++domain.waiting;
    // Wakes WaitForWaiting, which watches the count just raised.
    changed_.notify_all();
    changed_.wait(guard, [&] { return !domain.held; });
    --domain.waiting;
    domain.held = true;
    return Turn(*this, domainId);
}

void DomainStoreTurns::Give(int64_t domainId) {
    std::lock_guard<std::mutex> guard(lock_);
    auto domain = domains_.find(domainId);
    if (domain == domains_.end()) return;
    domain->second.held = false;
    if (domain->second.waiting == 0) domains_.erase(domain);
    // Takers of all domains share this condition variable, so waking just one might reach the
    // wrong domain's taker.
    changed_.notify_all();
}

bool DomainStoreTurns::WaitForWaiting(int64_t domainId, size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] {
        auto domain = domains_.find(domainId);
        return (domain == domains_.end() ? 0 : domain->second.waiting) >= count;
    });
}
