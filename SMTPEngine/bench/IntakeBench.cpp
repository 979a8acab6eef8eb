// The SMTP side's intake rate, beside RouterBench's routing rate: smtp-source
// sends 1,000 messages of 20 KB over ten connections, many messages each, to
// the running gateway (a fresh installation of the e2e harness), as messages
// taken per second.
// Stored mail waits for a smart host that never greets, so no delivery
// competes with the intake. Needs what the e2e tests need (Firebird, postfix).
#include "SMTPEngine/bench/Yardstick.h"
#include "testsupport/e2e/EngineHarness.h"

#include "screening/LayerWiring.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int kMessages = 1000;

void BM_SmtpSourceIntake(benchmark::State& state) {
    WireLayersUpToScreening();
    if (!dbtest::ServerConfigured()) {
        state.SkipWithError("no Firebird test server configured");
        return;
    }
    e2e::EngineHarness harness;
    if (!harness.DatabaseReady()) {
        state.SkipWithError(harness.LastError().c_str());
        return;
    }
    const int port = qmtest::UnusedLoopbackPort();
    harness.SetGlobal("Domain", "SmtpIn", std::to_string(port));
    harness.SetGlobal("Domain", "SmtpInSSL", std::to_string(qmtest::UnusedLoopbackPort()));
    harness.SetGlobal("Domain", "SmtpInAuth", "0");
    harness.SetGlobal("Domain", "SmtpIPs", "127.0.0.1");
    harness.SetGlobal("Domain", "HeloDomainName", "gw.example.test");
    e2e::SilentListener holdingHost;
    harness.HoldDeliveriesAt(holdingHost);
    if (!harness.Start()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    const std::string command = "smtp-source -d -s 10 -m " + std::to_string(kMessages) +
                                " -l 20480 -f bench@example.org -t one@example.com 127.0.0.1:" + std::to_string(port);
    RunYardstick(state, command, kMessages);
    // smtp-source ends well also when messages were refused: each one taken
    // becomes a row.
    const size_t taken = size_t(kMessages) * size_t(state.iterations());
    if (!state.error_occurred() && !harness.WaitRows([taken](size_t rows) { return rows >= taken; }, 300))
        state.SkipWithError("the gateway did not store every message");
    harness.Stop();
}
BENCHMARK(BM_SmtpSourceIntake)->Iterations(BenchIterations())->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
