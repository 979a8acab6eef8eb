// Requests per second of the web server on one 10 KB static page, one
// request per connection (as browsers meet it: HTTP/1.0, closed after each
// answer), beside nginx serving the same file under the same wrk load.
// scripts/bench/web-static-vs-nginx.sh runs it with nginx's URL in
// QM_BENCH_NGINX_URL. The server listens on a free loopback port
// (QM_BENCH_PORT names one instead). Before wrk runs, each side must answer
// the page itself: a port taken by another program, or an error page, stops
// the run with an error and exit status 1, never a rate. Then
// QM_BENCH_ROUNDS rounds (6) of QM_BENCH_SECONDS (5) a side, in alternating
// order, and the min / median / max of the ratio.
#include "web/bench/BenchHttp.h"
#include "web/bench/BenchWebServer.h"
#include "web/bench/WrkRate.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kPageBytes = 10240;

// Empty when the URL answers 200 with the benchmark's page; else why not.
std::string CheckServesThePage(const std::string& url) {
    std::string problem;
    const std::string body = benchhttp::BodyOf200(url, benchhttp::Fetch(url), problem);
    if (!problem.empty()) return problem;
    if (body != std::string(kPageBytes, 'x')) return url + " answered 200 with another page than the benchmark's";
    return {};
}

int EnvInt(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

int Run() {
    char folder[] = "/tmp/qm-webbench-XXXXXX";
    if (!::mkdtemp(folder)) {
        std::fprintf(stderr, "WebStaticBench: no temporary folder\n");
        return 1;
    }
    const std::string root = folder;
    // The server writes the address it listens on into the configuration
    // file: the benchmark's own, never the machine's.
    setenv("QUILLMERE_CONFIG", (root + "/quillmere.conf").c_str(), 1);
    std::filesystem::create_directories(root + "/Templates");
    std::ofstream(root + "/Templates/page.htm") << std::string(kPageBytes, 'x');
    CLanguageStrings::SetFilePlaces("", QM_SOURCE_DIR);

    int status = 0;
    {
        benchhttp::ProgramLogs logs(root);
        const int port = EnvInt("QM_BENCH_PORT", benchhttp::FreeLoopbackPort());
        const std::string ourUrl = "http://127.0.0.1:" + std::to_string(port) + "/page.htm";
        const char* nginx = std::getenv("QM_BENCH_NGINX_URL");
        BenchWebServer server(root + "/Templates/", port);

        std::string problem;
        if (port <= 0)
            problem = "no free loopback port";
        else if (!server.Listening())
            problem = "the web server could not listen on 127.0.0.1:" + std::to_string(port) + " (in use?)";
        else
            problem = CheckServesThePage(ourUrl);
        if (problem.empty() && nginx) problem = CheckServesThePage(nginx);

        const int rounds = EnvInt("QM_BENCH_ROUNDS", 6);
        std::vector<double> ratios;
        for (int round = 1; round <= rounds && problem.empty(); ++round) {
            const bool oursFirst = round % 2 == 1;
            double ours = 0, theirs = 0;
            for (int side = 0; side < (nginx ? 2 : 1) && problem.empty(); ++side) {
                const bool measureOurs = (side == 0) == oursFirst || !nginx;
                double& rate = measureOurs ? ours : theirs;
                std::string output;
                rate = WrkRate(measureOurs ? ourUrl : nginx, output);
                if (rate <= 0)
                    problem = std::string("wrk counted failed requests against ") +
                              (measureOurs ? "the web server\n" : "nginx\n") + output;
            }
            if (!problem.empty()) break;
            std::printf("round %d (%s first): Quillmere %.0f", round, oursFirst ? "Quillmere" : "nginx", ours);
            if (nginx) {
                ratios.push_back(ours / theirs);
                std::printf(", nginx %.0f requests/s; Quillmere/nginx %.3f", theirs, ratios.back());
            } else {
                std::printf(" requests/s");
            }
            std::printf(" (load %s)\n", benchhttp::LoadAverage().c_str());
            std::fflush(stdout);
        }
        if (!problem.empty()) {
            std::fprintf(stderr, "WebStaticBench: %s\n", problem.c_str());
            status = 1;
        } else if (nginx) {
            std::printf("min / median / max of %d rounds:\n  Quillmere/nginx %s\n", rounds,
                        benchhttp::Spread(ratios).c_str());
        }
    }
    std::filesystem::remove_all(root);
    return status;
}

} // namespace

int main() { return Run(); }
