// Requests per second of the web server on one 10 KB static page, one
// request per connection (as browsers meet it: HTTP/1.0, closed after each
// answer), beside nginx serving the same file under the same wrk load. With
// QM_BENCH_NGINX_URL set (scripts/bench/web-static-vs-nginx.sh does it) the
// nginx case runs too and the ratio is printed. The server listens on a free
// loopback port (QM_BENCH_PORT names one instead). Before wrk runs, each
// side must answer the page itself: a port taken by another program, or an
// error page, stops the run with an error and exit status 1, never a rate.
#include "web/bench/BenchWebServer.h"
#include "web/bench/WrkRate.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr size_t kPageBytes = 10240;
// A run that measured nothing ends the program with status 1.
bool failed = false;

// A loopback port nothing listens on now (0 when none was given).
int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) == 0)
        port = ntohs(sa.sin_port);
    ::close(fd);
    return port;
}

// One GET of an "http://127.0.0.1:port/path" URL; empty when nothing answered.
std::string Fetch(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    if (url.rfind(prefix, 0) != 0) return {};
    const size_t slash = url.find('/', prefix.size());
    const int port = std::atoi(url.c_str() + prefix.size());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        const std::string request =
            "GET " + (slash == std::string::npos ? std::string("/") : url.substr(slash)) + " HTTP/1.0\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    return answer;
}

// Empty when the URL answers 200 with the benchmark's page; else why not.
std::string CheckServesThePage(const std::string& url) {
    const std::string answer = Fetch(url);
    if (answer.empty()) return url + " did not answer";
    const size_t body = answer.find("\r\n\r\n");
    if (answer.compare(0, 9, "HTTP/1.0 ") != 0 && answer.compare(0, 9, "HTTP/1.1 ") != 0)
        return url + " answered no HTTP: " + answer.substr(0, 80);
    if (answer.compare(9, 3, "200") != 0) return url + " answered " + answer.substr(0, answer.find('\r'));
    if (body == std::string::npos || answer.size() - body - 4 != kPageBytes ||
        answer.compare(body + 4, std::string::npos, std::string(kPageBytes, 'x')) != 0)
        return url + " answered 200 with another page than the benchmark's";
    return {};
}

void Fail(benchmark::State& state, const std::string& why) {
    std::fprintf(stderr, "WebStaticBench: %s\n", why.c_str());
    state.SkipWithError(why.c_str());
    failed = true;
}

void BM_WebStaticPageVsNginx(benchmark::State& state) {
    char folder[] = "/tmp/qm-webbench-XXXXXX";
    if (!::mkdtemp(folder)) {
        Fail(state, "no temporary folder");
        for (auto _ : state) {
        }
        return;
    }
    const std::string root = folder;
    // The server writes the address it listens on into the configuration
    // file: the benchmark's own, never the machine's.
    setenv("QUILLMERE_CONFIG", (root + "/quillmere.conf").c_str(), 1);
    std::filesystem::create_directories(root + "/Templates");
    std::ofstream(root + "/Templates/page.htm") << std::string(kPageBytes, 'x');
    const int port = std::getenv("QM_BENCH_PORT") ? std::atoi(std::getenv("QM_BENCH_PORT")) : FreeLoopbackPort();
    const std::string ourUrl = "http://127.0.0.1:" + std::to_string(port) + "/page.htm";
    const char* nginx = std::getenv("QM_BENCH_NGINX_URL");

    auto server = std::make_unique<BenchWebServer>(root + "/Templates/", port);
    std::string problem;
    if (port <= 0)
        problem = "no free loopback port";
    else if (!server->Listening())
        problem = "the web server could not listen on 127.0.0.1:" + std::to_string(port) + " (in use?)";
    else
        problem = CheckServesThePage(ourUrl);
    if (problem.empty() && nginx) problem = CheckServesThePage(nginx);

    std::string ours, theirs;
    double ourRate = 0, nginxRate = 0;
    for (auto _ : state) {
        if (!problem.empty()) continue;
        ourRate = WrkRate(ourUrl, ours);
        if (ourRate <= 0) problem = "wrk counted failed requests against the web server";
    }
    if (problem.empty() && nginx) {
        nginxRate = WrkRate(nginx, theirs);
        if (nginxRate <= 0) problem = "wrk counted failed requests against nginx";
    }

    server.reset();
    std::filesystem::remove_all(root);

    std::fprintf(stderr, "Quillmere: %.0f requests/s\n%s", ourRate, ours.c_str());
    if (nginx) std::fprintf(stderr, "nginx: %.0f requests/s\n%s", nginxRate, theirs.c_str());
    if (!problem.empty()) {
        Fail(state, problem);
        return;
    }
    state.counters["quillmere_per_s"] = ourRate;
    state.counters["nginx_per_s"] = nginxRate;
    if (nginxRate > 0) {
        state.counters["ratio"] = ourRate / nginxRate;
        std::fprintf(stderr, "ratio Quillmere/nginx: %.2f\n", ourRate / nginxRate);
    }
}
BENCHMARK(BM_WebStaticPageVsNginx)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
