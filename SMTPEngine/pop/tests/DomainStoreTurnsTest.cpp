// The turns of one domain's sessions: one holder at a time, domains apart.
#include "SMTPEngine/pop/DomainStoreTurns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

TEST(DomainStoreTurns, OneHolderPerDomainWhileOtherDomainsGoOn) {
    DomainStoreTurns turns;
    std::optional<DomainStoreTurns::Turn> first(turns.Take(1));
    std::atomic<bool> secondHeld{false};
    std::thread second([&] {
        const DomainStoreTurns::Turn turn = turns.Take(1);
        secondHeld = true;
    });
    EXPECT_TRUE(turns.WaitForWaiting(1, 1, std::chrono::seconds(30)));
    // Another domain's turn is free meanwhile.
    { const DomainStoreTurns::Turn other = turns.Take(2); }
    EXPECT_FALSE(secondHeld);
    first.reset();
    second.join();
    EXPECT_TRUE(secondHeld);
    EXPECT_FALSE(turns.WaitForWaiting(1, 1, std::chrono::milliseconds(0)));
    // Given back: taken again at once.
    { const DomainStoreTurns::Turn again = turns.Take(1); }
}

} // namespace
