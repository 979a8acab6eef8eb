// The table of failed log-ons on a clock of the test's own: sequences of
// tries, failures and successes, and the waits they earn.
#include "screening/verify/LogonBackoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kMinute = 60 * 1000;

CLogonBackoff::Policy TestPolicy() {
    CLogonBackoff::Policy policy;
    policy.freeFailures = 5;
    policy.freeClientFailures = 8;
    policy.quietMs = 15 * kMinute;
    policy.firstWaitMs = 1000;
    policy.longestWaitMs = 8000;
    return policy;
}

enum class Op { Try, Fail, Succeed };

struct Step {
    int64_t advanceMs; // the clock's move before the step (negative: set back)
    Op op;
    std::string address;
    std::string client;
    int64_t wait = 0; // what a Try answers
};

Step Try(int64_t advance, const std::string& address, const std::string& client, int64_t wait) {
    return {advance, Op::Try, address, client, wait};
}
Step Fail(const std::string& address = "ann@a.test", const std::string& client = "192.0.2.1") {
    return {0, Op::Fail, address, client};
}
Step Succeed(const std::string& address = "ann@a.test", const std::string& client = "192.0.2.1") {
    return {0, Op::Succeed, address, client};
}
// Five failures of ann from 192.0.2.1, each try answered at once.
std::vector<Step> FiveFailures() {
    std::vector<Step> steps;
    for (int i = 0; i < 5; ++i) {
        steps.push_back(Try(10, "ann@a.test", "192.0.2.1", 0));
        steps.push_back(Fail());
    }
    return steps;
}
std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& more) {
    first.insert(first.end(), more.begin(), more.end());
    return first;
}

TEST(LogonBackoff, SequencesOfFailures) {
    const std::string ann = "ann@a.test", bob = "bob@a.test", home = "192.0.2.1", away = "198.51.100.9";
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"five failures are free, the sixth try waits a second",
         Then(FiveFailures(), {Try(0, ann, home, 1000), Try(999, ann, home, 1), Try(1, ann, home, 0)})},
        {"each further failure doubles the wait, up to the limit",
         Then(FiveFailures(), {Try(1000, ann, home, 0), Fail(), Try(0, ann, home, 2000), Try(2000, ann, home, 0),
                               Fail(), Try(0, ann, home, 4000), Try(4000, ann, home, 0), Fail(),
                               Try(0, ann, home, 8000), Try(8000, ann, home, 0), Fail(), Try(0, ann, home, 8000)})},
        {"tries side by side get one check per wait",
         Then(FiveFailures(), {Try(1000, ann, home, 0), Try(0, ann, home, 1000), Try(0, ann, away, 1000), Fail(),
                               Try(0, ann, home, 2000)})},
        {"a success clears the address's count",
         Then(FiveFailures(),
              {Try(1000, ann, home, 0), Succeed(), Try(0, ann, away, 0), Fail(ann, away), Try(0, ann, away, 0)})},
        {"a client's own count is free for longer: many may share its address",
         Then(FiveFailures(),
              {Try(0, bob, home, 0), Fail(bob, home), Fail(bob, home), Try(0, "cy@a.test", home, 0),
               Fail("cy@a.test", home), Try(0, "dee@a.test", home, 1000), Try(0, "dee@a.test", away, 0)})},
        {"a success keeps the client's failures",
         Then(FiveFailures(), {Fail(bob, home), Fail(bob, home), Fail(bob, home), Try(1000, "cy@a.test", home, 0),
                               Succeed("cy@a.test", home), Try(0, "dee@a.test", home, 0), Fail("dee@a.test", home),
                               Try(0, "eve@a.test", home, 2000)})},
        {"another address from another client is not held",
         Then(FiveFailures(), {Try(0, bob, away, 0), Try(0, "", away, 0)})},
        {"another client with the same address is held", Then(FiveFailures(), {Try(0, ann, away, 1000)})},
        {"the address counts whatever its case", Then(FiveFailures(), {Try(0, "ANN@A.Test", away, 1000)})},
        {"fifteen quiet minutes forget the failures",
         Then(FiveFailures(), {Try(15 * kMinute, ann, home, 0), Fail(), Try(0, ann, home, 0)})},
        {"failures less than fifteen minutes apart keep counting",
         {Try(0, ann, away, 0), Fail(ann, away), Try(14 * kMinute, ann, away, 0), Fail(ann, away),
          Try(14 * kMinute, ann, away, 0), Fail(ann, away), Try(14 * kMinute, ann, away, 0), Fail(ann, away),
          Try(14 * kMinute, ann, away, 0), Fail(ann, away), Try(0, ann, away, 1000)}},
        {"a clock set back does not stretch the wait", Then(FiveFailures(), {Try(-60 * kMinute, ann, home, 1000)})},
        {"no address and no client: nothing is counted",
         {Fail("", ""), Fail("", ""), Fail("", ""), Fail("", ""), Fail("", ""), Fail("", ""), Try(0, "", "", 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int64_t now = int64_t(1) << 40;
        CLogonBackoff backoff([&now] { return now; }, TestPolicy());
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            now += step.advanceMs;
            switch (step.op) {
                case Op::Try:
                    EXPECT_EQ(backoff.WaitBeforeTry(step.address, step.client), step.wait);
                    break;
                case Op::Fail:
                    backoff.Failed(step.address, step.client);
                    break;
                case Op::Succeed:
                    backoff.Succeeded(step.address, step.client);
                    break;
            }
        }
    }
}

TEST(LogonBackoff, WaitsDoubleFromTheFirstAfterTheFreeFailures) {
    CLogonBackoff backoff([] { return int64_t(0); }, TestPolicy());
    const int64_t expected[] = {0, 0, 0, 0, 0, 1000, 2000, 4000, 8000, 8000, 8000};
    for (int failures = 0; failures <= 10; ++failures) EXPECT_EQ(backoff.WaitAfter(failures, 5), expected[failures]);
    EXPECT_EQ(backoff.WaitAfter(8, 8), 1000);
    EXPECT_EQ(backoff.WaitAfter(1000000, 5), 8000) << "no overflow on a long run";
}

// A flood of new addresses fills the table to its limit; the key that
// failed longest ago makes room, and the newest ones keep their counts.
TEST(LogonBackoff, AFullTableGivesUpItsOldestKey) {
    int64_t now = 0;
    CLogonBackoff backoff([&now] { return now; }, TestPolicy());
    for (int i = 0; i < 5; ++i) backoff.Failed("ann@a.test", "");
    ASSERT_GT(backoff.WaitBeforeTry("ann@a.test", ""), 0);
    for (size_t i = 1; i < CLogonBackoff::kMaxKeys; ++i) {
        now += 1;
        backoff.Failed("flood" + std::to_string(i) + "@a.test", "");
    }
    now += 1;
    for (int i = 0; i < 5; ++i) backoff.Failed("last@a.test", "");
    EXPECT_EQ(backoff.WaitBeforeTry("ann@a.test", ""), 0);
    EXPECT_GT(backoff.WaitBeforeTry("last@a.test", ""), 0);
}

} // namespace
