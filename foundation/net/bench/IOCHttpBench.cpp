// Requests per second and server CPU per request of the completion-port
// layer: a tiny HTTP connection class answering every request with one small
// fixed response, loaded by wrk on loopback. With QM_BENCH_NGINX_URL and
// QM_BENCH_NGINX_PID set (scripts/bench/iocp-vs-nginx.sh does it), the same
// wrk load runs against nginx serving the same body, so both numbers come
// from one run on one machine.
//
// Each case runs at two wrk thread counts and reports wrk's own CPU: when
// doubling wrk's threads does not raise the rate and wrk's CPU stays below
// its threads, the load generator is not the limit.
#include "foundation/net/IOCSocket.h"
#include "testsupport/IocHarness.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace {

const char kResponse[] =
    "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
    "Connection: keep-alive\r\n\r\nHello, world!";

// Answers each complete request head ("\r\n\r\n") once; keeps the connection.
class TinyHttpConnection : public qmtest::IocServedConnection<CIOCSocket> {
public:
    using IocServedConnection::IocServedConnection;

    void OnReadComplete(int fill) override {
        CIOCSocket::OnReadComplete(fill);
        request_.append(ReceiveBuffer().Data(), size_t(fill));
        ReceiveBuffer().Clear();
        for (size_t end; (end = request_.find("\r\n\r\n")) != std::string::npos;) {
            request_.erase(0, end + 4);
            ++answersDue_;
        }
        Answer();
        if (SocketHandle() != qm::kNoSocket) IssueRead();
    }
    void OnWriteComplete(int) override {
        writing_ = false;
        Answer();
    }

private:
    void Answer() {
        if (writing_ || answersDue_ == 0 || SocketHandle() == qm::kNoSocket) return;
        std::string out;
        for (; answersDue_ > 0; --answersDue_) out.append(kResponse, sizeof kResponse - 1);
        writing_ = true;
        QueueSend(out.data(), int(out.size()));
    }

    std::string request_;
    int answersDue_ = 0;
    bool writing_ = false;
};

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double CpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// User and system CPU of one process (all its threads) from /proc; -1 when gone.
double ProcessCpuSeconds(long pid, long* parent = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    // The fields after the command name, which may hold spaces: state is field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    std::string skip;
    for (int field = 5; field <= 13; ++field) fields >> skip;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    if (parent) *parent = ppid;
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// The nginx master and its workers together.
double NginxCpuSeconds(long master) {
    double total = ProcessCpuSeconds(master);
    DIR* proc = ::opendir("/proc");
    if (!proc) return total;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (*end || pid <= 0 || pid == master) continue;
        long parent = 0;
        double cpu = ProcessCpuSeconds(pid, &parent);
        if (cpu > 0 && parent == master) total += cpu;
    }
    ::closedir(proc);
    return total;
}

struct WrkRun {
    double requestsPerSecond = 0;
    double requests = 0;
    double wallSeconds = 0;
    double wrkCpuSeconds = 0; // wrk (and its shell) as reaped children
    long failed = 0;          // answers that were no success, failed requests
    std::string output;
};

WrkRun RunWrk(const std::string& url, int threads) {
    const char* seconds = std::getenv("QM_BENCH_SECONDS");
    std::string command = "wrk -t" + std::to_string(threads) + " -c64 --timeout 30s -d" +
                          std::string(seconds ? seconds : "5") + "s " + url + " 2>&1";
    WrkRun run;
    const double childrenBefore = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        run.output += line;
        std::sscanf(line, " Requests/sec: %lf", &run.requestsPerSecond);
        std::sscanf(line, " %lf requests in", &run.requests);
        std::sscanf(line, " Non-2xx or 3xx responses: %ld", &run.failed);
        long connect = 0, read = 0, write = 0, timeout = 0;
        if (std::sscanf(line, " Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &connect, &read, &write,
                        &timeout) == 4)
            run.failed += connect + read + write + timeout;
    }
    ::pclose(pipe);
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.wrkCpuSeconds = CpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
    return run;
}

// Runs wrk once against url while serverCpu() counts the server's CPU seconds.
// Any answer that is no success, or a failed request, fails the run.
void Report(benchmark::State& state, const std::string& url, int wrkThreads, const std::function<double()>& serverCpu) {
    WrkRun run;
    double serverSeconds = 0;
    for (auto _ : state) {
        const double before = serverCpu();
        run = RunWrk(url, wrkThreads);
        serverSeconds = serverCpu() - before;
    }
    if (run.requestsPerSecond <= 0 || run.requests <= 0 || run.failed > 0) {
        state.SkipWithError(("wrk failed: " + run.output).c_str());
        return;
    }
    state.counters["requests_per_s"] = run.requestsPerSecond;
    state.counters["server_cpu_us_per_req"] = serverSeconds * 1e6 / run.requests;
    state.counters["server_cores"] = serverSeconds / run.wallSeconds;
    state.counters["wrk_threads"] = wrkThreads;
    state.counters["wrk_cores"] = run.wrkCpuSeconds / run.wallSeconds;
}

// Arguments: completion-port workers, wrk threads. The benchmark process
// only waits for wrk while it runs, so its own CPU is the server's.
void BM_CompletionPortHttp(benchmark::State& state) {
    qmtest::IocServer<TinyHttpConnection> server(
        int(state.range(0)), [](qm::UniqueFd socket) { return new TinyHttpConnection(std::move(socket)); }, {}, 200);
    if (!server.Ready()) {
        state.SkipWithError("server did not start");
        for (auto _ : state) {
        }
        return;
    }
    Report(state, "http://127.0.0.1:" + std::to_string(server.Port()) + "/", int(state.range(1)),
           [] { return CpuSeconds(RUSAGE_SELF); });
}
BENCHMARK(BM_CompletionPortHttp)->Args({4, 2})->Args({4, 4})->Iterations(1)->Unit(benchmark::kSecond);

// Argument: wrk threads.
void BM_NginxSameResponse(benchmark::State& state) {
    const char* url = std::getenv("QM_BENCH_NGINX_URL");
    const char* pid = std::getenv("QM_BENCH_NGINX_PID");
    if (!url || !pid) {
        state.SkipWithError("QM_BENCH_NGINX_URL/PID not set (run scripts/bench/iocp-vs-nginx.sh)");
        for (auto _ : state) {
        }
        return;
    }
    const long master = std::atol(pid);
    Report(state, url, int(state.range(0)), [master] { return NginxCpuSeconds(master); });
}
BENCHMARK(BM_NginxSameResponse)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
