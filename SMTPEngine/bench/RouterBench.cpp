// Routing rate through the real Firebird server: 1,000 queued messages of
// 20 KB with three recipients each, decided, rewritten per recipient and
// stored, as messages routed per second. The SMTP side's intake rate is
// measured beside it with smtp-source against the running gateway (e2e).
// Needs ISC_USER, ISC_PASSWORD and QM_TEST_DB_DIR as the tests do.
#include "database/connection/GlobalSettings.h"
#include "SMTPEngine/router/RouterThread.h"
#include "SMTPEngine/bench/Yardstick.h"
#include "database/connection/MessagesSettings.h"
#include "database/schema/tests/DbTestEnv.h"
#include "foundation/config/LanguageStrings.h"
#include "screening/LayerWiring.h"
#include "services/Services.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 1000;

void Set(const char* section, const char* name, const std::string& value) {
    GlobalSettings(section).SetString(name, value);
    GlobalSettings(section).MergeChanges();
}

// The folder must exist and end in a slash, as file names are appended to it directly.
void QueueMessages(const std::string& inbound) {
    // Whole lines of 58 bytes are added until 20,480 is reached: 354 lines, 20,532 bytes.
    std::string body;
    while (body.size() < 20 * 1024) body += "Line of a benchmark message body, long enough to matter.\r\n";
    const std::string message = "From: a@remote.test\r\nTo: b@local.test\r\nSubject: bench\r\n\r\n" + body;
    // The three recipients differ on purpose of the data: the first has only a destination, the
    // second adds a score and its report header, the third names a folder and no destination.
    const std::string control =
        "[Parameters]\r\nEnvelopeSender=a@remote.test\r\nHelo=mx.remote.test\r\n"
        "RemoteIP=203.0.113.5\r\nSPFResult=3\r\nSubject=bench\r\nLogID=1\r\n"
        "[RCPT0]\r\nrcpt=b1@local.test\r\ndest=L:1\r\n[RCPT1]\r\nrcpt=b2@local.test\r\n"
        "dest=L:1\r\nscore=5\r\nscoreheader=report\r\n[RCPT2]\r\nrcpt=b3@local.test\r\n"
        "fileinto=hold\r\n";
    for (int i = 0; i < kMessages; ++i) {
        char name[32];
        // Index 7 gives QM000000007. Names are unique within a pass but return in the next one,
        // where a leftover file would be overwritten.
        std::snprintf(name, sizeof name, "QM%09d", i);
        // Binary mode keeps the CRLF line ends as written; each stream is closed at the end of its
        // statement, so the files are complete before routing starts.
        std::ofstream(inbound + name + ".msg", std::ios::binary) << message;
        std::ofstream(inbound + name + ".ctl", std::ios::binary) << control;
    }
}

void BM_RouteMessages(benchmark::State& state) {
    WireLayersUpToScreening();
    if (!dbtest::ServerConfigured()) {
        state.SkipWithError("no Firebird test server configured");
        return;
    }
    dbtest::TestInstallation install("qmroutebench");
    CSmtpDB db;
    if (!OpenDatabase(db)) {
        state.SkipWithError("database");
        return;
    }
    qmtest::TempDir folders("qmroutebench");
    const std::string inbound = folders.Str() + "/in/", temp = folders.Str() + "/temp/";
    fs::create_directories(inbound);
    fs::create_directories(temp);
    Set("Directories", "Inbound", inbound);
    Set("Directories", "Temp", temp);
    Set("Directories", "Attachments", folders.Str() + "/att/");
    Set("Domain", "HeloDomainName", "gw.example.test");
    // Comes after the folders and the host name are set, so that the refresh can see them.
    RefreshMessageStoreSettings();
    Services services;
    services.texts = &CLanguageStrings::Instance();
    // The router is never started as a thread: its pass is called directly below, on the open
    // connection it is lent, which must stay open until the last pass.
    CRouterThread router(nullptr, nullptr, services);
    router.UseDatabase(&db);
    int routed = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QueueMessages(inbound);
        state.ResumeTiming();
        // One call has to route the whole queue: 3 iterations must add up to 3,000, or the check
        // below reports an error.
        routed += router.RoutingPass(inbound);
    }
    if (routed != kMessages * int(state.iterations())) state.SkipWithError("not every message was routed");
    state.counters["messages_per_s"] = benchmark::Counter(routed, benchmark::Counter::kIsRate);
    CloseDatabase(db);
}
// Wall-clock time includes the waits for the Firebird server, which this process's CPU time would
// leave out.
BENCHMARK(BM_RouteMessages)->Iterations(BenchIterations())->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
