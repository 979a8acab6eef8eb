#pragma once
// The root of the test fixtures that need the Firebird test server. Without
// one configured, the test is skipped as its fixture is made: then no SetUp
// runs, not a derived one either, and no TearDown, so nothing reaches for a
// database that was never opened.
#include "database/schema/tests/DbTestEnv.h"

#include <gtest/gtest.h>

namespace dbtest {

class ServerTest : public ::testing::Test {
protected:
    ServerTest() { SkipWithoutServer(); }

private:
    static void SkipWithoutServer() {
        if (!ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    }
};

} // namespace dbtest
