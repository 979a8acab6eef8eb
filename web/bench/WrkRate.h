#pragma once
// Requests per second that wrk reaches on a URL, one request per connection
// (as browsers meet the web server: HTTP/1.0, closed after each answer).
// wrk's whole output is appended to `output`. QM_BENCH_SECONDS sets the
// length of the run (5 seconds by default).
#include <cstdio>
#include <cstdlib>
#include <string>

inline double WrkRate(const std::string& url, std::string& output, const std::string& extraHeader = "") {
    const char* seconds = std::getenv("QM_BENCH_SECONDS");
    std::string command = "wrk -t2 -c32 -d" + std::string(seconds ? seconds : "5") + "s -H 'Connection: close' ";
    if (!extraHeader.empty()) command += "-H '" + extraHeader + "' ";
    command += url + " 2>&1";
    double rate = 0;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        output += line;
        std::sscanf(line, " Requests/sec: %lf", &rate);
    }
    ::pclose(pipe);
    return rate;
}
