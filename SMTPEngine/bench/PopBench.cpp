// Retrieval rate from Dovecot: 1,000 messages of 20 KB fetched by one POP
// session into Inbound (queue file, lock, control file each), as messages
// per second; beside it Python's poplib fetches the same mailbox (LIST,
// RETR each, QUIT). Uses the POP tests' database and private Dovecot.
#include "SMTPEngine/pop/PopThread.h"
#include "SMTPEngine/bench/OutsideTestRun.h"
#include "SMTPEngine/bench/Yardstick.h"
#include "SMTPEngine/pop/tests/PopDbTest.h"
#include "SMTPEngine/pop/tests/PopTestSupport.h"

#include "screening/LayerWiring.h"

#include <benchmark/benchmark.h>

#include <strings.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 1000;
// Both values go unescaped into the Python command below, inside single quotes within a
// double-quoted shell argument, so they must hold no quotes, backslashes or dollar signs.
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "Pw-4-bench-xyzzy";

// The POP tests' database and helpers, used outside a test run.
class PopBenchDb : public OutsideTestRun<poptest::PopDbTest> {
public:
    const fs::path& Inbound() const { return inbound_; }
    qm::Event& Shutdown() { return shutdown_; }
    using PopDbTest::NewAccount;
};

std::vector<std::pair<std::string, std::string>> Mailbox() {
    const std::string body = BenchBody();
    std::vector<std::pair<std::string, std::string>> messages;
    // The index makes each subject and Message-ID different, while the body is the same for all.
    for (int i = 0; i < kMessages; ++i)
        messages.emplace_back(std::string("m").append(std::to_string(i)),
                              "From: far@far.test\r\nTo: " + std::string(kUser) + "@pop.test\r\nSubject: bench " +
                                  std::to_string(i) + "\r\nMessage-ID: <" + std::to_string(i) + "@far.test>\r\n\r\n" +
                                  body);
    return messages;
}

// Queue files are named "*.MSG" by the intake; any case counts.
size_t Queued(const fs::path& folder) {
    // The comparison adds 1 or 0 per entry, so files with another extension beside a message do
    // not count; subfolders are searched too.
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        n += strcasecmp(entry.path().extension().c_str(), ".msg") == 0;
    return n;
}

// The process id keeps two runs at the same time out of each other's folder.
fs::path ServerFolder() { return fs::temp_directory_path() / ("qmpopbench-" + std::to_string(::getpid())); }

void BM_PopThreadIntoInbound(benchmark::State& state) {
    WireLayersUpToScreening();
    // The database is opened only once a server is known to be configured.
    if (!dbtest::ServerConfigured() || !PopBenchDb::Open()) {
        state.SkipWithError("no Firebird test server configured");
        return;
    }
    poptest::Dovecot dovecot(ServerFolder(), {{kUser, kPassword}}, false);
    if (!dovecot.Ok()) {
        state.SkipWithError(("dovecot: " + dovecot.Output()).c_str());
        return;
    }
    PopBenchDb db;
    size_t fetched = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Reset comes before NewAccount, since it empties the database and would take the new
        // account with it. It also clears what the last pass fetched, which the running sum would
        // otherwise count twice.
        db.Reset();
        dovecot.SetMailbox(kUser, Mailbox());
        const PopSourceRecord account = PopBenchDb::NewAccount(dovecot.Port(), 0, kUser, kPassword);
        CPopThread thread(account, false, nullptr, &db.Shutdown());
        thread.SetHostRelease([] {});
        state.ResumeTiming();
        thread.Start();
        // Waits without a time limit, so that the files are counted, and the thread object
        // destroyed, only after the session has ended.
        qm::WaitForOne(*thread.ThreadHandle(), qm::kInfinite);
        fetched += Queued(db.Inbound());
    }
    // With 3 iterations the sum must be exactly 3,000; any other figure turns the result into an
    // error.
    if (fetched != size_t(kMessages) * state.iterations()) state.SkipWithError("not every message reached Inbound");
    state.counters["messages_per_s"] = benchmark::Counter(double(fetched), benchmark::Counter::kIsRate);
    PopBenchDb::Close();
}

void BM_PythonPoplib(benchmark::State& state) {
    poptest::Dovecot dovecot(ServerFolder(), {{kUser, kPassword}}, false);
    if (!dovecot.Ok()) {
        state.SkipWithError(("dovecot: " + dovecot.Output()).c_str());
        return;
    }
    // POP numbers messages from 1, hence the range up to n + 1. A wrong count fails the assertion,
    // and the non-zero exit makes RunYardstick report an error instead of a rate.
    const std::string command = "python3 -c \"import poplib; p = poplib.POP3('127.0.0.1', " +
                                std::to_string(dovecot.Port()) + ", timeout=60); p.user('" + kUser + "'); p.pass_('" +
                                kPassword + "'); n = len(p.list()[1]); [p.retr(i) for i in range(1, n + 1)]; " +
                                "p.quit(); assert n == " + std::to_string(kMessages) + "\"";
    // The mailbox is filled in the preparation step, which runs with the clock stopped.
    RunYardstick(state, command, kMessages, [&dovecot] { dovecot.SetMailbox(kUser, Mailbox()); });
}

// Wall-clock time is used because the work is done in another thread and in Dovecot, which this
// thread's CPU time would miss.
BENCHMARK(BM_PopThreadIntoInbound)->Iterations(BenchIterations())->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PythonPoplib)->Iterations(BenchIterations())->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
