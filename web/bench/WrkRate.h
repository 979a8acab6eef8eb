#pragma once
// Requests per second that wrk reaches on a URL, one request per connection
// (as browsers meet the web server: HTTP/1.0, closed after each answer).
// wrk's whole output is appended to `output`. QM_BENCH_SECONDS sets the
// length of the run (5 seconds by default). A run in which any answer was
// not a success, or any request failed, measured something else than the
// page: its rate is 0 and the reason is appended to `output`.
#include <cstdio>
#include <cstdlib>
#include <string>

inline double WrkRate(const std::string& url, std::string& output, const std::string& extraHeader = "") {
    const char* seconds = std::getenv("QM_BENCH_SECONDS");
    // A request unanswered for 30 s fails the run; wrk's own 2 s would fail
    // runs on a busy shared machine whose every answer was right.
    std::string command =
        "wrk -t2 -c32 --timeout 30s -d" + std::string(seconds ? seconds : "5") + "s -H 'Connection: close' ";
    if (!extraHeader.empty()) command += "-H '" + extraHeader + "' ";
    command += url + " 2>&1";
    double rate = 0;
    long notSuccess = 0, socketErrors = 0;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        output += line;
        std::sscanf(line, " Requests/sec: %lf", &rate);
        std::sscanf(line, " Non-2xx or 3xx responses: %ld", &notSuccess);
        long connect = 0, read = 0, write = 0, timeout = 0;
        if (std::sscanf(line, " Socket errors: connect %ld, read %ld, write %ld, timeout %ld", &connect, &read, &write,
                        &timeout) == 4)
            socketErrors = connect + write + timeout; // a read "error" is the server closing as asked
    }
    ::pclose(pipe);
    if (notSuccess > 0 || socketErrors > 0) {
        output += "not counted: " + std::to_string(notSuccess) + " answers were no success, " +
                  std::to_string(socketErrors) + " requests failed\n";
        return 0;
    }
    return rate;
}
