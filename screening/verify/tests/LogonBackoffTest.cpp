// The table of failed log-ons on a clock of the test's own: sequences of
// tries, failures and successes from one client or several, at accounts or
// at names that reach none, and the waits they earn.
#include "screening/verify/LogonBackoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kMinute = 60 * 1000;
// Zero stands for no account. A plain number converts to a LogonTarget, so these ids can be passed
// wherever the steps take a target.
constexpr int64_t kAnn = 11, kBob = 12, kCy = 13, kDee = 14, kNoAccount = 0;
// Names that reach no account, as the log-on resolves them.
const LogonTarget kNobody = LogonTarget::UnknownName("nobody@a.example"),
                  kNoone = LogonTarget::UnknownName("noone@a.example");
// The first three use up a target's free failures in ThreeClientsFail. The others mostly have no
// failures there, so a wait they meet comes from the hold for every client and not from a count of
// their own.
const std::string kHome = "192.0.2.1", kAway = "198.51.100.9", kThird = "203.0.113.3", kFourth = "203.0.113.4",
                  kFifth = "203.0.113.5", kSixth = "203.0.113.6";
using Returning = CLogonBackoff::Returning;

// The waits written into the tests follow from these values, so a change here moves them. Three
// clients with five failures each make exactly the fifteen that hold a target for every client.
// The eight free failures of a client across targets must stay above five, or five failures at one
// target would hold the client at the others too.
CLogonBackoff::Policy TestPolicy() {
    CLogonBackoff::Policy policy;
    policy.freeFailures = 5;
    policy.freeClientFailures = 8;
    policy.freeAccountFailures = 15;
    policy.quietMs = 15 * kMinute;
    policy.firstWaitMs = 1000;
    policy.longestWaitMs = 8000;
    policy.signInRememberedMs = 60 * kMinute;
    // With two kept, a third address signing in pushes out the oldest: after kFourth, kFifth and
    // kSixth sign in, kFourth meets the account's hold again.
    policy.signInsPerTarget = 2;
    return policy;
}

// The test's loop turns these into WaitBeforeTry, Failed and Succeeded.
enum class Op { Try, Fail, Succeed };

// The helpers below fill this by position, so the order of the fields matters. A field left out
// takes its default, which is why most steps name neither a wait nor a returning state.
struct Step {
    int64_t advanceMs; // the clock's move before the step (negative: set back)
    Op op;
    LogonTarget target;
    std::string client;
    int64_t wait = 0; // what a Try answers
    // ByAddress goes by the addresses remembered from earlier successes. A Succeed step does not
    // use this field.
    Returning returning = Returning::ByAddress;
};

// A Try is more than a question. Once the free failures are used up, an answer of 0 takes the one
// check of that wait: after five failures and 1000 ms the first try gets 0, and a second at the
// same moment gets 1000 until the first one's outcome is reported.
Step Try(int64_t advance, const LogonTarget& account, const std::string& client, int64_t wait) {
    return {advance, Op::Try, account, client, wait};
}
// The clock does not move, so a failure falls at the moment of the try before it and a wait is
// measured in full from there.
Step Fail(const LogonTarget& account = kAnn, const std::string& client = kHome) {
    return {0, Op::Fail, account, client};
}
// An empty client means a new password was set, which clears the target for every client instead
// of one.
Step Succeed(const LogonTarget& account = kAnn, const std::string& client = kHome) {
    return {0, Op::Succeed, account, client};
}
// The same with what the caller shows of an earlier sign-in (the web's
// cookie checked, or none).
Step TryShowing(Returning returning, const LogonTarget& account, const std::string& client, int64_t wait) {
    // Shown and NotShown override the remembered addresses. At a held account kFourth, which
    // signed in before, still waits 1000 with NotShown, while kFifth, which never did, gets 0 with
    // Shown.
    return {0, Op::Try, account, client, wait, returning};
}
Step FailShowing(Returning returning, const LogonTarget& account, const std::string& client) {
    // The 0 only fills the place of the wait, which a Fail does not use, to reach the returning
    // state behind it.
    return {0, Op::Fail, account, client, 0, returning};
}
// Five failures at the account from the client, each try answered at once.
std::vector<Step> FiveFailures(const LogonTarget& account = kAnn, const std::string& client = kHome) {
    std::vector<Step> steps;
    for (int i = 0; i < 5; ++i) {
        // These tries are expectations too: the helper fits only where the client is not yet held
        // at the account. The five advances put the last failure 50 ms after the start, and the
        // hold runs from that failure.
        steps.push_back(Try(10, account, client, 0));
        steps.push_back(Fail(account, client));
    }
    return steps;
}
std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& more) {
    // The first list is a copy of the caller's, so it can be extended freely. In nested calls the
    // innermost first list is played first.
    first.insert(first.end(), more.begin(), more.end());
    return first;
}
// The target's free failures used up from three clients: it is held for
// every client.
std::vector<Step> ThreeClientsFail(const LogonTarget& target = kAnn) {
    // The clients fail one after another, 50 ms each, so the target's hold starts with kThird's
    // last failure. By then kHome's own hold has 900 ms left, and the longer of the two decides
    // what it waits. Each client has five failures in all, under the eight that would hold it at
    // other targets.
    return Then(Then(FiveFailures(target, kHome), FiveFailures(target, kAway)), FiveFailures(target, kThird));
}

// Each case plays its steps against a new table, and only the Try steps check anything. The
// failures and successes between them set up the state that the next Try reads, so moving or
// dropping one changes the answers after it.
TEST(LogonBackoff, SequencesOfFailures) {
    struct Case {
        const char* name;
        // Helpers are expanded here into single steps: FiveFailures gives ten of them, a Try and a
        // Fail each time, and ThreeClientsFail gives thirty.
        std::vector<Step> steps;
    };
    // Some cases rest on sums. Five failures at ann, two at bob and one at cy make the client's
    // eight, so dee answers 1000. With five at ann and three at bob, a success at cy ends the wait
    // but keeps the eight, and the ninth failure earns 2000. Ten failures from kHome add only five
    // to ann's count, so with kAway's five it stands at ten and kThird is free. When kHome fails
    // again at a held account, the count stays at fifteen, but the report frees the check its try
    // had taken, so kFourth gets 0.
    const Case cases[] = {
        {"five failures are free, the sixth try waits a second",
         Then(FiveFailures(), {Try(0, kAnn, kHome, 1000), Try(999, kAnn, kHome, 1), Try(1, kAnn, kHome, 0)})},
        {"each further failure doubles the wait, up to the limit",
         Then(FiveFailures(),
              {Try(1000, kAnn, kHome, 0), Fail(), Try(0, kAnn, kHome, 2000), Try(2000, kAnn, kHome, 0), Fail(),
               Try(0, kAnn, kHome, 4000), Try(4000, kAnn, kHome, 0), Fail(), Try(0, kAnn, kHome, 8000),
               Try(8000, kAnn, kHome, 0), Fail(), Try(0, kAnn, kHome, 8000)})},
        {"tries side by side from one client get one check per wait",
         Then(FiveFailures(),
              {Try(1000, kAnn, kHome, 0), Try(0, kAnn, kHome, 1000), Fail(), Try(0, kAnn, kHome, 2000)})},
        {"a success clears the client's count at the account",
         Then(FiveFailures(),
              {Try(1000, kAnn, kHome, 0), Succeed(), Try(0, kAnn, kHome, 0), Fail(), Try(0, kAnn, kHome, 0)})},
        {"one client's failures do not hold the account for another client",
         Then(FiveFailures(), {Try(0, kAnn, kAway, 0), Try(0, kBob, kAway, 0), Try(0, kNoAccount, kAway, 0)})},
        {"one client failing on and on never holds the account for another",
         Then(FiveFailures(),
              {Try(1000, kAnn, kHome, 0), Fail(), Try(2000, kAnn, kHome, 0), Fail(), Try(4000, kAnn, kHome, 0), Fail(),
               Try(8000, kAnn, kHome, 0), Fail(), Try(0, kAnn, kHome, 8000), Try(0, kAnn, kAway, 0)})},
        {"the free failures of three clients hold the account for every client",
         Then(ThreeClientsFail(), {Try(0, kAnn, kFourth, 1000), Try(1000, kAnn, kFourth, 0), Fail(kAnn, kFourth),
                                   Try(0, kAnn, kFifth, 2000), Try(0, kBob, kFifth, 0)})},
        {"a client adds no more than its free failures to the account's count",
         Then(Then(FiveFailures(),
                   {Try(1000, kAnn, kHome, 0), Fail(), Try(2000, kAnn, kHome, 0), Fail(), Try(4000, kAnn, kHome, 0),
                    Fail(), Try(8000, kAnn, kHome, 0), Fail(), Try(8000, kAnn, kHome, 0), Fail()}),
              Then(FiveFailures(kAnn, kAway), {Try(0, kAnn, kThird, 0)}))},
        {"tries side by side at a held account get one check per wait",
         Then(ThreeClientsFail(), {Try(1000, kAnn, kFourth, 0), Try(0, kAnn, kFifth, 1000), Fail(kAnn, kFourth),
                                   Try(0, kAnn, kFifth, 2000)})},
        {"a failure of a client past its free ones reports the try it was let through",
         Then(ThreeClientsFail(), {Try(8000, kAnn, kHome, 0), Fail(kAnn, kHome), Try(0, kAnn, kFourth, 0)})},
        {"a success clears the account's count, not another client's",
         Then(ThreeClientsFail(), {Try(0, kAnn, kFourth, 1000), Succeed(kAnn, kFourth), Try(0, kAnn, kFifth, 0),
                                   Try(0, kAnn, kThird, 1000)})},
        {"an empty client, a new password, clears every client's count at the account",
         Then(Then(FiveFailures(kAnn, kHome), FiveFailures(kAnn, kAway)),
              {Succeed(kAnn, ""), Try(0, kAnn, kHome, 0), Try(0, kAnn, kAway, 0)})},
        {"a new password of another account leaves this one's counts",
         Then(FiveFailures(), {Succeed(kBob, ""), Try(0, kAnn, kHome, 1000)})},
        {"a name that reaches no account counts against the client alone",
         Then(Then(FiveFailures(kNoAccount, kHome), {Fail(kNoAccount, kHome), Fail(kNoAccount, kHome)}),
              {Try(0, kNoAccount, kAway, 0), Try(0, kNoAccount, kHome, 0), Fail(kNoAccount, kHome),
               Try(0, kNoAccount, kHome, 1000), Try(0, kAnn, kHome, 1000), Try(0, kAnn, kAway, 0)})},
        {"a client's own count is free for longer: many may share its address",
         Then(FiveFailures(), {Try(0, kBob, kHome, 0), Fail(kBob, kHome), Fail(kBob, kHome), Try(0, kCy, kHome, 0),
                               Fail(kCy, kHome), Try(0, kDee, kHome, 1000), Try(0, kDee, kAway, 0)})},
        {"a success keeps the client's failures",
         Then(FiveFailures(),
              {Fail(kBob, kHome), Fail(kBob, kHome), Fail(kBob, kHome), Try(1000, kCy, kHome, 0), Succeed(kCy, kHome),
               Try(0, kDee, kHome, 0), Fail(kDee, kHome), Try(0, kNoAccount, kHome, 2000)})},
        {"fifteen quiet minutes forget the failures",
         Then(ThreeClientsFail(),
              {Try(15 * kMinute, kAnn, kHome, 0), Fail(), Try(0, kAnn, kHome, 0), Try(0, kAnn, kFourth, 0)})},
        {"failures less than fifteen minutes apart keep counting",
         {Try(0, kAnn, kAway, 0), Fail(kAnn, kAway), Try(14 * kMinute, kAnn, kAway, 0), Fail(kAnn, kAway),
          Try(14 * kMinute, kAnn, kAway, 0), Fail(kAnn, kAway), Try(14 * kMinute, kAnn, kAway, 0), Fail(kAnn, kAway),
          Try(14 * kMinute, kAnn, kAway, 0), Fail(kAnn, kAway), Try(0, kAnn, kAway, 1000)}},
        {"a clock set back does not stretch the wait",
         Then(ThreeClientsFail(), {Try(-60 * kMinute, kAnn, kHome, 1000), Try(0, kAnn, kFourth, 1000)})},
        {"an unknown name from one client is held after five, as an account is",
         Then(FiveFailures(kNobody),
              {Try(0, kNobody, kHome, 1000), Try(1000, kNobody, kHome, 0), Fail(kNobody), Try(0, kNobody, kHome, 2000),
               Try(0, kNobody, kAway, 0), Try(0, kNoone, kHome, 0)})},
        {"every spelling of an unknown name shares its count",
         {Fail(LogonTarget::UnknownName("Nobody@A.Example")), Fail(LogonTarget::UnknownName("nobody @a.example")),
          Fail(LogonTarget::UnknownName(" nobody@a.example ")), Fail(LogonTarget::UnknownName("NOBODY\t@a.example")),
          Fail(kNobody), Try(0, LogonTarget::UnknownName("NoBody@a.example  "), kHome, 1000)}},
        {"an unknown name is held for every client as an account is",
         Then(ThreeClientsFail(kNobody),
              {Try(0, kNobody, kFourth, 1000), Try(0, kNoone, kFourth, 0), Try(0, kAnn, kFourth, 0),
               Try(1000, kNobody, kFourth, 0), Fail(kNobody, kFourth), Try(0, kNobody, kFifth, 2000)})},
        {"one client failing on and on never holds an unknown name for another",
         Then(FiveFailures(kNobody),
              {Try(1000, kNobody, kHome, 0), Fail(kNobody), Try(2000, kNobody, kHome, 0), Fail(kNobody),
               Try(4000, kNobody, kHome, 0), Fail(kNobody), Try(0, kNobody, kAway, 0)})},
        {"a success at an unknown name clears its count for every client",
         Then(ThreeClientsFail(kNobody),
              {Try(1000, kNobody, kFourth, 0), Succeed(kNobody, kFourth), Try(0, kNobody, kFifth, 0)})},
        {"a client that signed in before is not held by the account's hold for every client",
         Then(Then({Succeed(kAnn, kFourth)}, ThreeClientsFail()),
              {Try(0, kAnn, kFifth, 1000), Try(0, kAnn, kFourth, 0), Fail(kAnn, kFourth), Try(0, kAnn, kFifth, 2000),
               Try(0, kAnn, kFourth, 0)})},
        {"a client that signed in before is held by its own count",
         Then(Then({Succeed(kAnn, kFourth)}, FiveFailures(kAnn, kFourth)), {Try(0, kAnn, kFourth, 1000)})},
        {"a returning client's log-on leaves the account held for the others",
         Then(Then({Succeed(kAnn, kFourth)}, ThreeClientsFail()),
              {Try(0, kAnn, kFourth, 0), Succeed(kAnn, kFourth), Try(0, kAnn, kFifth, 1000)})},
        {"an address that signed in to one account gives nothing at another",
         Then(Then({Succeed(kBob, kFourth)}, ThreeClientsFail()), {Try(0, kAnn, kFourth, 1000)})},
        {"a sign-in at an unknown name leaves that client out of the name's hold",
         Then(Then({Succeed(kNobody, kFourth)}, ThreeClientsFail(kNobody)),
              {Try(0, kNobody, kFourth, 0), Try(0, kNobody, kFifth, 1000), Try(0, kAnn, kFourth, 0)})},
        {"a sign-in the caller shows leaves the client out; without one the address does not count",
         Then(Then({Succeed(kAnn, kFourth)}, ThreeClientsFail()),
              {TryShowing(Returning::NotShown, kAnn, kFourth, 1000), TryShowing(Returning::Shown, kAnn, kFifth, 0),
               TryShowing(Returning::Shown, kBob, kFifth, 0)})},
        {"a returning client's failure does not end the hold of another's try",
         Then(ThreeClientsFail(), {Try(1000, kAnn, kFourth, 0), TryShowing(Returning::Shown, kAnn, kHome, 0),
                                   FailShowing(Returning::Shown, kAnn, kHome), Try(0, kAnn, kFifth, 1000)})},
        {"an address that signed in is remembered for an hour",
         Then(Then({Succeed(kAnn, kFourth), Try(59 * kMinute, kAnn, kFifth, 0)}, ThreeClientsFail()),
              {Try(0, kAnn, kFourth, 0)})},
        {"an address that signed in is forgotten after an hour",
         Then(Then({Succeed(kAnn, kFourth), Try(60 * kMinute, kAnn, kFifth, 0)}, ThreeClientsFail()),
              {Try(0, kAnn, kFourth, 1000)})},
        {"an account remembers its newest addresses only",
         Then(Then({Succeed(kAnn, kFourth), Try(10, kAnn, kFifth, 0), Succeed(kAnn, kFifth), Try(10, kAnn, kSixth, 0),
                    Succeed(kAnn, kSixth), Try(10, kAnn, kFourth, 0)},
                   ThreeClientsFail()),
              {Try(0, kAnn, kFourth, 1000), Try(0, kAnn, kFifth, 0), Try(0, kAnn, kSixth, 0)})},
        {"a new password forgets the addresses that signed in",
         Then(Then({Succeed(kAnn, kFourth), Succeed(kAnn, "")}, ThreeClientsFail()), {Try(0, kAnn, kFourth, 1000)})},
        {"another account's new password leaves this one's addresses",
         Then(Then({Succeed(kAnn, kFourth), Succeed(kBob, "")}, ThreeClientsFail()), {Try(0, kAnn, kFourth, 0)})},
        {"an unknown name's failures count against the client too",
         Then(FiveFailures(kNobody), {Fail(kNoone), Fail(kNoone), Fail(kNoone), Try(0, kAnn, kHome, 1000)})},
        {"a success at an unknown name clears that client's count there only",
         Then(Then(FiveFailures(kNobody, kHome), FiveFailures(kNobody, kAway)),
              {Succeed(kNobody, kHome), Try(0, kNobody, kHome, 0), Try(0, kNobody, kAway, 1000)})},
        {"five failures at an unknown name hold neither an account nor the client",
         Then(FiveFailures(kNobody), {Try(0, kAnn, kHome, 0), Try(0, kNoAccount, kHome, 0)})},
        {"no account and no client: nothing is counted",
         {Fail(kNoAccount, ""), Fail(kNoAccount, ""), Fail(kNoAccount, ""), Fail(kNoAccount, ""), Fail(kNoAccount, ""),
          Fail(kNoAccount, ""), Try(0, kNoAccount, "", 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting far above zero leaves room for the case that sets the clock back an hour,
        // 3600000 ms, without the time going negative.
        int64_t now = int64_t(1) << 40;
        // The clock reads the local by reference, so adding to it below moves the table's time. A
        // new table for each case keeps counts and sign-ins from leaking into the next.
        CLogonBackoff backoff([&now] { return now; }, TestPolicy());
        int index = 0;
        for (const Step& step : c.steps) {
            // The number counts expanded steps from 0: the first step written after FiveFailures
            // is step 10, and after ThreeClientsFail step 30.
            SCOPED_TRACE("step " + std::to_string(index++));
            // The clock moves before the call, so a Try with an advance of 1000 asks at the end of
            // a wait of 1000.
            now += step.advanceMs;
            switch (step.op) {
                case Op::Try:
                    // A mismatch does not stop the case. The steps after it still run, so the
                    // first one reported is the one to look at.
                    EXPECT_EQ(backoff.WaitBeforeTry(step.target, step.client, step.returning), step.wait);
                    break;
                case Op::Fail:
                    // Nothing requires a Try before it. Several cases report failures alone, just
                    // to raise a count.
                    backoff.Failed(step.target, step.client, step.returning);
                    break;
                case Op::Succeed:
                    backoff.Succeeded(step.target, step.client);
                    break;
            }
        }
    }
}

TEST(LogonBackoff, WaitsDoubleFromTheFirstAfterTheFreeFailures) {
    CLogonBackoff backoff([] { return int64_t(0); }, TestPolicy());
    // The index is the number of failures. The fifth uses up the free ones and earns 1000, the
    // eighth 1000 doubled three times, 8000, and the ninth would earn 16000 but stays at the
    // limit.
    const int64_t expected[] = {0, 0, 0, 0, 0, 1000, 2000, 4000, 8000, 8000, 8000};
    for (int failures = 0; failures <= 10; ++failures) EXPECT_EQ(backoff.WaitAfter(failures, 5), expected[failures]);
    // The wait depends on how far the failures are past the free count passed in, so eight of
    // eight earn the first wait just as five of five do.
    EXPECT_EQ(backoff.WaitAfter(8, 8), 1000);
    // Doubling 1000 without a limit would leave the range of int64_t after 53 doublings, and this
    // run asks for 999995.
    EXPECT_EQ(backoff.WaitAfter(1000000, 5), 8000) << "no overflow on a long run";
}

// Four failures at ann's account, a flood of unknown names from more
// clients than the table holds, one more failure: the fifth still holds
// the client at her account. The newest clients keep their counts too.
TEST(LogonBackoff, AFloodOfUnknownNamesNeverDropsAnAccountsCount) {
    int64_t now = 0;
    CLogonBackoff backoff([&now] { return now; }, TestPolicy());
    // One short of the five that hold her client, so the outcome turns on whether these four
    // survive the flood.
    for (int i = 0; i < 4; ++i) backoff.Failed(kAnn, kHome);
    for (size_t i = 0; i < CLogonBackoff::kMaxKeys + 10; ++i) {
        // A millisecond for each failure makes ann's count plainly the oldest, the first to go if
        // age alone decided. The whole flood has to stay within the quiet time of 900000 ms, or
        // her failures would be forgotten by time and not by lack of room.
        now += 1;
        backoff.Failed(kNoAccount, "flood-" + std::to_string(i));
    }
    now += 1;
    backoff.Failed(kAnn, kHome);
    // Had the four been dropped, the failure just reported would be the first and the answer 0.
    EXPECT_GT(backoff.WaitBeforeTry(kAnn, kHome), 0);
    // Without an account only the client's own count applies, and that takes eight failures to
    // hold, not five.
    for (int i = 0; i < 8; ++i) backoff.Failed(kNoAccount, "last");
    EXPECT_GT(backoff.WaitBeforeTry(kNoAccount, "last"), 0);
}

// The same: a flood of failures at unknown names from as many clients fills
// the table of clients at names, never touching ann's count at her
// account's client. The names push out only the oldest names' counts that
// hold no one.
TEST(LogonBackoff, AFloodOfUnknownNamesFromClientsNeverDropsAnAccountsCount) {
    int64_t now = 0;
    CLogonBackoff backoff([&now] { return now; }, TestPolicy());
    // These five hold kAway at the name, while ann's four below hold no one yet. The flood must
    // spare both.
    for (int i = 0; i < 5; ++i) backoff.Failed(kNobody, kAway);
    for (int i = 0; i < 4; ++i) backoff.Failed(kAnn, kHome);
    for (size_t i = 0; i < CLogonBackoff::kMaxKeys + 10; ++i) {
        now += 1;
        const std::string n = std::to_string(i);
        // Both the name and the client are new each time, so every round adds a count for the
        // name, for the client and for the two together. With one failure each, none of them is
        // held.
        backoff.Failed(LogonTarget::UnknownName("x" + n + "@a.example"), "flood-" + n);
    }
    now += 1;
    backoff.Failed(kAnn, kHome);
    EXPECT_GT(backoff.WaitBeforeTry(kAnn, kHome), 0);
    // This needs a flood of at least about a thousand rounds, as each moves the clock by 1 ms and
    // the first wait lasts 1000. The answer 0 also takes the check whose failure is reported next.
    EXPECT_EQ(backoff.WaitBeforeTry(kNobody, kAway), 0) << "the first wait is over";
    backoff.Failed(kNobody, kAway);
    // It is the sixth failure. Had the count been dropped it would be the first, and the answer 0.
    EXPECT_EQ(backoff.WaitBeforeTry(kNobody, kAway), 2000) << "the oldest name's hold stands: the wait doubles";
    // At an unknown name five failures are enough, since the count of this client at this name
    // applies. It shows that a full table still takes in new names.
    for (int i = 0; i < 5; ++i) backoff.Failed(kNoone, "last");
    EXPECT_GT(backoff.WaitBeforeTry(kNoone, "last"), 0);
}

// Clients at other accounts fill that part of the table and push out the
// counts of ann's clients; her account's own count, held by the failures of
// three clients, stays.
TEST(LogonBackoff, AFloodOfClientsAtAccountsNeverDropsAnAccountsCount) {
    // The clock stands still, so no hold runs out and the full 1000 is expected at the end.
    CLogonBackoff backoff([] { return int64_t(0); }, TestPolicy());
    for (const std::string& client : {kHome, kAway, kThird})
        for (int i = 0; i < 5; ++i) backoff.Failed(kAnn, client);
    // The flood spreads over the accounts 100 to 1099, which leaves out ann's 11, so it adds
    // nothing to her count. Each failure comes from a new client and so needs a new entry of its
    // own.
    for (size_t i = 0; i < CLogonBackoff::kMaxKeys + 10; ++i)
        backoff.Failed(100 + int64_t(i % 1000), "flood-" + std::to_string(i));
    // kFifth has not failed anywhere, so the wait can only come from the account's count. Exactly
    // 1000 means it still stands at fifteen.
    EXPECT_EQ(backoff.WaitBeforeTry(kAnn, kFifth), 1000);
}

// Ann held for every client by three clients' failures, then a flood of
// failures at as many unknown names as the table holds, from as many
// clients: her hold stays, and the newest name is held for every client
// alike.
TEST(LogonBackoff, AFloodOfUnknownNamesNeverDropsAnAccountsHold) {
    CLogonBackoff backoff([] { return int64_t(0); }, TestPolicy());
    for (const std::string& client : {kHome, kAway, kThird})
        for (int i = 0; i < 5; ++i) backoff.Failed(kAnn, client);
    for (size_t i = 0; i < CLogonBackoff::kMaxKeys + 10; ++i) {
        const std::string n = std::to_string(i);
        // Here the names are new as well as the clients, so the flood presses on the counts kept
        // for whole targets and not only on those of clients at them.
        backoff.Failed(LogonTarget::UnknownName("x" + n + "@a.example"), "flood-" + n);
    }
    EXPECT_EQ(backoff.WaitBeforeTry(kAnn, kFifth), 1000);
    // The name comes new to a table already full. Its fifteen failures must all be kept together
    // for kFifth, which has none of its own, to be held.
    for (const char* client : {"c1", "c2", "c3"})
        for (int i = 0; i < 5; ++i) backoff.Failed(kNoone, client);
    EXPECT_EQ(backoff.WaitBeforeTry(kNoone, kFifth), 1000);
}

// A target held for every client by three clients' failures, the first of
// them held by its own count too, at an account and at an unknown name;
// then a flood of failures at more unknown names, and of more clients at
// accounts, than the table holds, on a clock that stands still: both holds
// stand, for an account and for an unknown name alike.
TEST(LogonBackoff, AFloodLiftsNoHoldInForce) {
    // The account is converted by hand because both elements of the braced list must have the same
    // type.
    for (const LogonTarget& target : {LogonTarget(kAnn), kNobody}) {
        SCOPED_TRACE(target.account != 0 ? "an account" : "an unknown name");
        // The table is new for each target, so the account's holds cannot help the unknown name's.
        // With the clock still, the flood's entries are as old as the holds, and age cannot tell
        // them apart.
        CLogonBackoff backoff([] { return int64_t(0); }, TestPolicy());
        for (const std::string& client : {kHome, kAway, kThird})
            for (int i = 0; i < 5; ++i) backoff.Failed(target, client);
        for (size_t i = 0; i < CLogonBackoff::kMaxKeys + 10; ++i) {
            const std::string n = std::to_string(i);
            backoff.Failed(LogonTarget::UnknownName("x" + n + "@a.example"), "flood-" + n);
            // The same client fails a second time in the round, now at an account, so both kinds
            // of target fill up in one flood.
            backoff.Failed(100 + int64_t(i % 1000), "flood-" + n);
        }
        EXPECT_EQ(backoff.WaitBeforeTry(target, kFifth), 1000) << "held for every client";
        // A sign-in that is shown takes the client out of the hold for every client, so this 1000
        // can only come from kHome's own five failures at the target.
        EXPECT_EQ(backoff.WaitBeforeTry(target, kHome, Returning::Shown), 1000) << "the client held by its own count";
    }
}

// More sign-ins than the table holds, each a moment after the last: the
// oldest make way, the newest are remembered.
TEST(LogonBackoff, RememberedSignInsAreBounded) {
    int64_t now = 0;
    CLogonBackoff backoff([&now] { return now; }, TestPolicy());
    for (size_t i = 0; i < CLogonBackoff::kMaxKeys + 10; ++i) {
        // The step gives the sign-ins a clear order of age. The flood must stay well within the
        // hour they are remembered, or the oldest would be gone by time and the bound would not be
        // tested.
        now += 1;
        // Each account gets a single sign-in, so the limit of two for each target plays no part
        // and only the size of the table can push one out.
        backoff.Succeeded(int64_t(100 + i), "client-" + std::to_string(i));
    }
    EXPECT_FALSE(backoff.SignedInFrom(100, "client-0"));
    // The loop's last index: it runs up to but not including kMaxKeys + 10.
    const size_t last = CLogonBackoff::kMaxKeys + 9;
    EXPECT_TRUE(backoff.SignedInFrom(int64_t(100 + last), "client-" + std::to_string(last)));
    // A sign-in is remembered for the account and the client together, so an address known at one
    // account counts for nothing at another.
    EXPECT_FALSE(backoff.SignedInFrom(int64_t(100 + last), "client-0"));
}

} // namespace
