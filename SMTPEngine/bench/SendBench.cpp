// Delivery rate against smtp-sink of postfix: 1,000 queued messages of
// 20 KB sent by one session of a "D:" key (MX from the tests' DNS responder)
// and by ten sessions of one "L:" key, as messages delivered per second;
// beside them smtp-source sends as many messages of the same size to the same
// sink over one and over ten connections. Uses the delivery tests' database
// and peers (Firebird, postfix; smtp-sink on port 25 needs root).
#include "SMTPEngine/bench/OutsideTestRun.h"
#include "SMTPEngine/bench/Yardstick.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "platform/tests/TestDnsServer.h"

#include "screening/LayerWiring.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace deliverytest;
using qmtest::TestDnsServer;

constexpr int kMessages = 1000;
constexpr int64_t kDomain = 701;

// The delivery tests' database and helpers, used outside a test run.
class SendBenchDb : public OutsideTestRun<DeliveryTest> {
public:
    using DeliveryTest::AddServer;

    static void Queue(const std::string& key, const std::string& rcpt) {
        const std::string body = BenchBody();
        for (int i = 0; i < kMessages; ++i)
            AddMessage(key, rcpt, "Subject: bench " + std::to_string(i) + "\r\n\r\n" + body);
    }
    static int Delivered() {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select count(*) from messages where state=" + std::to_string(kMsgDelivered));
        const int n = st.Fetch() ? int(st.GetInt64(1)) : 0;
        tr.Commit();
        return n;
    }
    // `sessions` send threads of the key, run to their end.
    void Send(const std::string& key, int sessions) {
        std::vector<std::unique_ptr<CSendThread>> threads;
        for (int i = 0; i < sessions; ++i) {
            threads.push_back(std::make_unique<CSendThread>(key, &shutdown_, messages_, dueMessages_));
            threads.back()->SetKeyRelease([](const std::string&) {});
        }
        for (auto& thread : threads) thread->Start();
        for (auto& thread : threads) qm::WaitForOne(*thread->ThreadHandle(), qm::kInfinite);
    }
};

void Run(benchmark::State& state, const std::string& key, int sessions) {
    WireLayersUpToScreening();
    if (!dbtest::ServerConfigured() || !SendBenchDb::Open()) {
        state.SkipWithError("no Firebird test server configured");
        return;
    }
    const std::string address = OwnAddress(71);
    Sink sink(address, {});
    TestDnsServer dns;
    TestDnsServer::Reply mx, a;
    mx.answers = {TestDnsServer::Named(15, "mx.far.test", 10)};
    a.answers = {TestDnsServer::A(address)};
    dns.Add("far.test", qm::kDnsTypeMx, mx);
    dns.Add("mx.far.test", qm::kDnsTypeA, a);
    dns.Start();
    SendBenchDb db;
    int delivered = 0;
    for (auto _ : state) {
        state.PauseTiming();
        db.Reset();
        qm::SetDnsServer("127.0.0.1", dns.Port());
        if (key.rfind("L:", 0) == 0) SendBenchDb::AddServer(kDomain, address, 25);
        SendBenchDb::Queue(key, "x@far.test");
        state.ResumeTiming();
        db.Send(key, sessions);
        delivered += SendBenchDb::Delivered();
    }
    if (!sink.Ready()) state.SkipWithError(("smtp-sink: " + sink.Output()).c_str());
    if (delivered != kMessages * int(state.iterations())) state.SkipWithError("not every message was delivered");
    state.counters["messages_per_s"] = benchmark::Counter(delivered, benchmark::Counter::kIsRate);
    SendBenchDb::Close();
}

void BM_OneDomainSession(benchmark::State& state) { Run(state, "D:far.test", 1); }
void BM_TenLocalSessions(benchmark::State& state) { Run(state, "L:" + std::to_string(kDomain), 10); }

void BM_SmtpSourceToSink(benchmark::State& state) {
    const std::string address = OwnAddress(72);
    Sink sink(address, {});
    const std::string command = "smtp-source -s " + std::to_string(state.range(0)) + " -m " +
                                std::to_string(kMessages) + " -l 20480 -f bench@origin.test -t x@far.test " + address +
                                ":25";
    RunYardstick(state, command, kMessages);
}

BENCHMARK(BM_OneDomainSession)->Iterations(BenchIterations())->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TenLocalSessions)->Iterations(BenchIterations())->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SmtpSourceToSink)->Arg(1)->Arg(10)->Iterations(BenchIterations())->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
