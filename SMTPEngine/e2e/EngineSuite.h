#pragma once
// A test suite whose tests share one engine installation and database. Each
// test begins with the engine stopped; the global settings and the resolver
// it changed through the suite are put back after it.
#include "database/screendata/FilterScripts.h"
#include "platform/tests/TestDnsServer.h"
#include "testsupport/e2e/EngineHarness.h"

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
    // The engine's resolver asks the test's DNS responder on 127.0.0.1.
    void UseDnsServer(int port);

private:
    static EngineHarness* harness_;
    std::vector<std::pair<std::string, std::string>> changed_;
    bool dnsChanged_ = false;
};

// A suite that speaks SMTP to the engine on a port of its own and reads and
// writes the database through a connection of its own.
class SmtpSuite : public EngineSuite {
protected:
    // From the suite's SetUp: SMTP on port_ (implicit TLS beside it when
    // `withTls`), no rows of earlier tests, db_ open. Go on only when Ready().
    void StartSmtp(bool withTls);
    bool Ready() const { return !IsSkipped() && !HasFatalFailure(); }
    // Stops the engine and puts the settings back, then CleanUp while db_ is
    // still open.
    void TearDown() override;
    // What a suite undoes after each test.
    virtual void CleanUp() {}
    // far.test's mail exchanger mx.far.test, at a loopback address of this
    // test's own (returned), answered by `dns`, which the engine asks.
    std::string ServeFarTestMx(qmtest::TestDnsServer& dns);
    // The test's own DATA rule, first of its stage; TearDown deletes it.
    void UseDataRule(const std::string& name, const std::string& script, int16_t editor = 0);

    CSmtpDB db_;
    ScriptRecord dataRule_;
    int port_ = 0;
};

} // namespace e2e
