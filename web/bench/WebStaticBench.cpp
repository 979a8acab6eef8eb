// Requests per second of the web server on one 10 KB static page, one
// request per connection (as browsers meet it: HTTP/1.0, closed after each
// answer), beside nginx serving the same file under the same wrk load. With
// QM_BENCH_NGINX_URL set (scripts/bench/web-static-vs-nginx.sh does it) the
// nginx case runs too and the ratio is printed.
#include "web/bench/BenchWebServer.h"
#include "web/bench/WrkRate.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

void BM_WebStaticPageVsNginx(benchmark::State& state) {
    char folder[] = "/tmp/qm-webbench-XXXXXX";
    if (!::mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        for (auto _ : state) {
        }
        return;
    }
    const std::string root = folder;
    // The server writes the address it listens on into the configuration
    // file: the benchmark's own, never the machine's.
    setenv("QUILLMERE_CONFIG", (root + "/quillmere.conf").c_str(), 1);
    std::filesystem::create_directories(root + "/Templates");
    std::ofstream(root + "/Templates/page.htm") << std::string(10240, 'x');
    const int port = std::getenv("QM_BENCH_PORT") ? std::atoi(std::getenv("QM_BENCH_PORT")) : 18090;

    auto server = std::make_unique<BenchWebServer>(root + "/Templates/", port);

    std::string ours, theirs;
    double ourRate = 0, nginxRate = 0;
    for (auto _ : state) ourRate = WrkRate("http://127.0.0.1:" + std::to_string(port) + "/page.htm", ours);
    if (const char* nginx = std::getenv("QM_BENCH_NGINX_URL")) nginxRate = WrkRate(nginx, theirs);

    server.reset();
    std::filesystem::remove_all(root);

    state.counters["quillmere_per_s"] = ourRate;
    state.counters["nginx_per_s"] = nginxRate;
    std::fprintf(stderr, "Quillmere: %.0f requests/s\n%s", ourRate, ours.c_str());
    if (nginxRate > 0) {
        state.counters["ratio"] = ourRate / nginxRate;
        std::fprintf(stderr, "nginx: %.0f requests/s\n%sratio Quillmere/nginx: %.2f\n", nginxRate, theirs.c_str(),
                     ourRate / nginxRate);
    } else if (std::getenv("QM_BENCH_NGINX_URL")) {
        std::fprintf(stderr, "nginx: not measured\n%s", theirs.c_str());
    }
}
BENCHMARK(BM_WebStaticPageVsNginx)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
