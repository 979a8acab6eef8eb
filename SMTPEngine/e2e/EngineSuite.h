#pragma once
// A test suite whose tests share one engine installation and database. Each
// test begins with the engine stopped; the global settings and the resolver
// it changed through the suite are put back after it.
#include "SMTPEngine/e2e/EngineHarness.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A client address that a new database's rules do not know: its mail server
// "localhost" makes 127.0.0.1 one of the domain's own mail servers.
inline constexpr const char* kOutsideClient = "127.0.0.2";

class EngineSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // Skips the test without a Firebird test server.
    void SetUp() override;
    void TearDown() override;

    static EngineHarness& H() { return *harness_; }
    // A global setting for this test only.
    void Set(const std::string& section, const std::string& name, const std::string& value);
    // The settings changed so far stay after the test.
    void KeepChangedSettings() { changed_.clear(); }
    // SMTP on 127.0.0.1:`port`, implicit TLS on `sslPort` (0: none), no
    // log-on port.
    void ListenOnLoopback(int port, int sslPort);
    // The start most suites share: SMTP on an unused loopback port (returned),
    // implicit TLS on another when `withTls`, and no rows of earlier tests.
    int ListenOnUnusedPort(bool withTls);
    // The engine's resolver asks the test's DNS responder on 127.0.0.1.
    void UseDnsServer(int port);

private:
    static EngineHarness* harness_;
    std::vector<std::pair<std::string, std::string>> changed_;
    bool dnsChanged_ = false;
};

} // namespace e2e
