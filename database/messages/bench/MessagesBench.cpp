// Storing and reading back messages of 20 KB through the real Firebird
// server: the router's cost per recipient row and the send side's per body.
// Needs ISC_USER, ISC_PASSWORD and QM_TEST_DB_DIR as the tests do; logs on
// with QM_TEST_DB_USER / QM_TEST_DB_PASSWORD when set, as the tests do.
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"
#include "database/connection/SmtpDB.h"
#include "foundation/config/EngineServices.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A fresh database in QM_TEST_DB_DIR and an installation root under /tmp.
class BenchDatabase {
public:
    BenchDatabase() {
        const char* dir = std::getenv("QM_TEST_DB_DIR");
        if (!dir || !std::getenv("ISC_USER") || !std::getenv("ISC_PASSWORD"))
            return;
        root_ = fs::temp_directory_path() / ("qmbench" + std::to_string(getpid()));
        fs::create_directories(root_ / "App");
        folder_ = std::string(dir) + "/qmbench" + std::to_string(getpid());
        fs::create_directories(folder_);
        fs::permissions(folder_, fs::perms::all);
        const std::string conf = (root_ / "quillmere.conf").string();
        const bool own = std::getenv("QM_TEST_DB_USER") && std::getenv("QM_TEST_DB_PASSWORD");
        std::ofstream(conf) << "[Quillmere]\nDBPath=" << folder_ << "\nDBUser="
                            << std::getenv(own ? "QM_TEST_DB_USER" : "ISC_USER") << "\nDBPassword="
                            << std::getenv(own ? "QM_TEST_DB_PASSWORD" : "ISC_PASSWORD") << "\n";
        setenv("QUILLMERE_CONFIG", conf.c_str(), 1);
        SetInstallRoot(root_.string() + "/");
        ResetDatabasePath();
        ok_ = OpenDatabase(db_);
    }
    ~BenchDatabase() {
        if (db_.Handle() && db_.Handle()->Connected()) {
            try {
                db_.Handle()->Drop();
            } catch (...) {
            }
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::remove_all(folder_, ec);
    }
    bool Ok() const { return ok_; }
    CSmtpDB& Db() { return db_; }
    std::string Root() const { return root_.string() + "/"; }

private:
    fs::path root_;
    std::string folder_;
    CSmtpDB db_;
    bool ok_ = false;
};

// A 20 KB message: a text part and a 16 KB attachment (moved out to a file).
std::string Message20k() {
    std::string m = "From: a@example.com\r\nTo: b@example.org\r\nSubject: bench\r\n"
                    "Content-Type: multipart/mixed; boundary=bb\r\n\r\n--bb\r\n"
                    "Content-Type: text/plain\r\n\r\n";
    for (int i = 0; i < 40; ++i)
        m += std::string(76, 't') + "\r\n";
    m += "--bb\r\nContent-Type: application/octet-stream\r\n\r\n";
    while (m.size() < 20 * 1024 - 10)
        m += std::string(76, 'B') + "\r\n";
    return m + "--bb--\r\n";
}

void BM_StoreAndReadBack1000(benchmark::State& state) {
    BenchDatabase bench;
    if (!bench.Ok()) {
        state.SkipWithError("no Firebird test server configured");
        return;
    }
    const std::string message = Message20k();
    const std::string queueFile = bench.Root() + "QM000000001.MSG";
    const std::string outFile = bench.Root() + "out.msg";
    std::int64_t stored = 0;
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            std::ofstream(queueFile, std::ios::binary | std::ios::trunc) << message;
            MessageRecord r;
            r.state = 2;
            r.rcptto = "b@example.org";
            r.destination = "D:example.org";
            r.datetime = fb::Timestamp::NowUtc();
            r.messageFile = queueFile;
            if (!WriteMessage(r, bench.Db(), true, false) ||
                !ReadMsgBodyToFile(bench.Db(), r.msgbodyid, outFile)) {
                state.SkipWithError("store or read back failed");
                return;
            }
            ++stored;
        }
    }
    state.counters["messages_per_second"] = benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StoreAndReadBack1000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

} // namespace
