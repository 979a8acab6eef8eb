/*
 * Counts the pages waiting for test runs and keeps the marks of domains under re-verification. The
 * two have separate locks, so neither holds up the other. A mark is set by MarkReverify and
 * removed when the last copy of its token goes, which wakes the waiters.
 */
#include "services/PageTestRuns.h"

#include <chrono>

CPageTestRuns::CPageTestRuns(ITestRunWaiter* waiter) : waiter_(waiter) {}

bool CPageTestRuns::WaitForEnd(TestRunResult& run, uint32_t seconds) {
    if (waiter_) return waiter_->WaitForEnd(run, seconds);
    return run.ended.Wait(seconds * 1000u);
}

bool CPageTestRuns::EnterWait(unsigned limit) {
    std::lock_guard<std::mutex> guard(waitLock_);
    // Test and count share one lock, so with a limit of 2 a third page is refused; each true needs
    // one LeaveWait.
    if (waiting_ >= limit) return false;
    ++waiting_;
    return true;
}

void CPageTestRuns::LeaveWait() {
    std::lock_guard<std::mutex> guard(waitLock_);
    if (waiting_ > 0) --waiting_;
}

unsigned CPageTestRuns::Waiting() const {
    std::lock_guard<std::mutex> guard(waitLock_);
    return waiting_;
}

bool CPageTestRuns::Marks::Overlaps(int64_t domainId) const {
    // Tested first, so that even -1 overlaps nothing while no job runs.
    if (domains.empty()) return false;
    // A job over every domain overlaps any other.
    return domainId == -1 || domains.count(-1) != 0 || domains.count(domainId) != 0;
}

std::shared_ptr<void> CPageTestRuns::MarkReverify(int64_t domainId) {
    std::shared_ptr<Marks> marks = marks_;
    {
        // The lock is released before the token is made, because the token's deleter takes it too.
        std::lock_guard<std::mutex> guard(marks->lock);
        if (marks->Overlaps(domainId)) return nullptr;
        marks->domains.insert(domainId);
    }
    // The token's only job is its release.
    return std::shared_ptr<void>(new char(0), [marks, domainId](void* token) {
        delete static_cast<char*>(token);
        std::lock_guard<std::mutex> guard(marks->lock);
        if (auto found = marks->domains.find(domainId); found != marks->domains.end()) marks->domains.erase(found);
        marks->cleared.notify_all();
    });
}

bool CPageTestRuns::IsReverifying(int64_t domainId) const {
    std::lock_guard<std::mutex> guard(marks_->lock);
    return marks_->Overlaps(domainId);
}

bool CPageTestRuns::WaitReverifyClear(int64_t domainId, uint32_t ms) const {
    std::unique_lock<std::mutex> guard(marks_->lock);
    return marks_->cleared.wait_for(guard, std::chrono::milliseconds(ms), [&] { return !marks_->Overlaps(domainId); });
}
