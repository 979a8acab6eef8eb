/*
 * Runs the tests of a suite against one shared engine installation and undoes after each test what
 * it changed through these helpers. The setters note their changes in changed_ and dnsChanged_,
 * and EngineSuite::TearDown stops a running engine before it resets what they name. SmtpSuite
 * builds on this with a listener port, a database connection and an optional DATA rule. StartSmtp
 * has to run first, because the rule is written and deleted through the connection it opens.
 */
#include "SMTPEngine/e2e/EngineSuite.h"

#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"

#include "platform/ConfigFile.h"
#include "testsupport/TestSupport.h"

namespace e2e {

EngineHarness* EngineSuite::harness_ = nullptr;

void EngineSuite::SetUpTestSuite() {
    if (dbtest::ServerConfigured()) harness_ = new EngineHarness;
}

void EngineSuite::TearDownTestSuite() {
    delete harness_;
    harness_ = nullptr;
}

void EngineSuite::SetUp() {
    if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    ASSERT_TRUE(H().DatabaseReady()) << H().LastError();
}

void EngineSuite::TearDown() {
    // GoogleTest calls TearDown even when SetUp skipped the test; without a server harness_ is
    // still null and H() would dereference it.
    if (!harness_) return;
    if (H().Running()) H().Stop();
    for (const auto& [section, name] : changed_) H().SetGlobal(section, name, "");
    changed_.clear();
    if (dnsChanged_) qm::ConfigFile(H().ConfigPath()).SetString("DnsServer", "");
    dnsChanged_ = false;
}

void EngineSuite::Set(const std::string& section, const std::string& name, const std::string& value) {
    H().SetGlobal(section, name, value);
    changed_.emplace_back(section, name);
}

void EngineSuite::ListenOnLoopback(int port, int sslPort) {
    H().ListenOnLoopback(port, sslPort);
    for (const char* name : EngineHarness::kListenerSettings) changed_.emplace_back("Domain", name);
}

void EngineSuite::UseDnsServer(int port) {
    qm::ConfigFile config(H().ConfigPath());
    config.SetString("DnsServer", "127.0.0.1");
    config.SetDword("DnsPort", port);
    dnsChanged_ = true;
}

void SmtpSuite::StartSmtp(bool withTls) {
    EngineSuite::SetUp();
    // A skip or failed assertion inside SetUp returns only from SetUp, so the state is checked
    // again here before H() is used.
    if (!Ready()) return;
    port_ = qmtest::UnusedLoopbackPort();
    ListenOnLoopback(port_, withTls ? qmtest::UnusedLoopbackPort() : 0);
    H().ClearMessages();
    ASSERT_TRUE(OpenDatabase(db_)) << db_.LastError();
}

void SmtpSuite::TearDown() {
    EngineSuite::TearDown();
    if (!db_.Handle()) return;
    if (dataRule_.id) DeleteScript(db_, dataRule_.id);
    dataRule_ = ScriptRecord();
    CleanUp();
    CloseDatabase(db_);
}

void SmtpSuite::UseDataRule(const std::string& name, const std::string& script, int16_t editor) {
    dataRule_.event = 6; // DATA
    dataRule_.ordinal = 1;
    dataRule_.editor = editor;
    dataRule_.name = name;
    dataRule_.script = script;
    ASSERT_TRUE(WriteScript(db_, dataRule_)) << db_.LastError();
}

std::string SmtpSuite::ServeFarTestMx(qmtest::TestDnsServer& dns) {
    const std::string address = deliverytest::OwnAddress(25);
    // Type 15 is MX and type 1 is A: far.test leads to mx.far.test with preference 10, and that
    // name to the returned address.
    dns.Add("far.test", 15, qmtest::TestDnsServer::Answer({qmtest::TestDnsServer::Named(15, "mx.far.test", 10)}));
    dns.Add("mx.far.test", 1, qmtest::TestDnsServer::Answer({qmtest::TestDnsServer::A(address)}));
    dns.Start();
    UseDnsServer(dns.Port());
    return address;
}

} // namespace e2e
