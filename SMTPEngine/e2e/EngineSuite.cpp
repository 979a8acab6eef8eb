#include "SMTPEngine/e2e/EngineSuite.h"

#include "platform/ConfigFile.h"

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

int EngineSuite::ListenOnUnusedPort(bool withTls) {
    const int port = qmtest::UnusedLoopbackPort();
    ListenOnLoopback(port, withTls ? qmtest::UnusedLoopbackPort() : 0);
    H().ClearMessages();
    return port;
}

void EngineSuite::UseDnsServer(int port) {
    qm::ConfigFile config(H().ConfigPath());
    config.SetString("DnsServer", "127.0.0.1");
    config.SetDword("DnsPort", port);
    dnsChanged_ = true;
}

} // namespace e2e
