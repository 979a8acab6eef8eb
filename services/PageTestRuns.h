#pragma once
// CPageTestRuns: what the server pages' test and re-verification buttons
// share across requests. A page waits for a test worker only so long, only
// so many pages wait at once (each holds a web worker), and one domain is
// re-verified by one job at a time.
#include "services/EngineControl.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

// How a page waits for a test run's end; tests put their own in to decide
// when the wait runs out.
class ITestRunWaiter {
public:
    virtual ~ITestRunWaiter() = default;
    // True when the run ended within `seconds`.
    virtual bool WaitForEnd(TestRunResult& run, uint32_t seconds) = 0;
};

class CPageTestRuns {
public:
    // Without a waiter, a page waits on the run's own end event.
    explicit CPageTestRuns(ITestRunWaiter* waiter = nullptr);

    bool WaitForEnd(TestRunResult& run, uint32_t seconds);

    // A place among the waiting pages: false when `limit` already wait.
    bool EnterWait(unsigned limit);
    void LeaveWait();
    unsigned Waiting() const;

    // Marks the domain (-1: every domain) as being re-verified; null when
    // it or an overlapping job is marked. The mark lasts as long as the
    // returned token: whoever holds the job holds the token.
    std::shared_ptr<void> MarkReverify(int64_t domainId);
    bool IsReverifying(int64_t domainId) const;
    // True once no job overlaps the domain, within `ms`.
    bool WaitReverifyClear(int64_t domainId, uint32_t ms) const;

private:
    struct Marks {
        mutable std::mutex lock;
        mutable std::condition_variable cleared;
        std::multiset<int64_t> domains;
        bool Overlaps(int64_t domainId) const;
    };

    ITestRunWaiter* waiter_;
    mutable std::mutex waitLock_;
    unsigned waiting_ = 0;
    // Shared with the tokens, which may outlive this object in a job still
    // running at the program's end.
    std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
};
