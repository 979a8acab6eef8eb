/*
 * Raises real signals in the test process and checks which event each one sets: SIGHUP
 * reinitialises, while SIGTERM and SIGINT shut down.
 */
#include "platform/SignalEvents.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

using namespace qm;

TEST(SignalEvents, TermAndIntShutDownHupReinitialises) {
    Event shutdown(EventReset::Manual, false), reinitialize(EventReset::Manual, false);
    ASSERT_TRUE(RouteSignalsToEvents(shutdown, reinitialize));
    ::raise(SIGHUP);
    EXPECT_TRUE(reinitialize.Wait(10000));
    EXPECT_FALSE(shutdown.IsSet());
    for (int sig : {SIGTERM, SIGINT}) {
        // A manual-reset event stays set, so without this SIGINT would pass on SIGTERM's result.
        shutdown.Reset();
        ::raise(sig);
        EXPECT_TRUE(shutdown.Wait(10000)) << sig;
    }
    StopRoutingSignals();
}

} // namespace
