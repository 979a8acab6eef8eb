#pragma once
// What the web benchmarks share besides the server: a free loopback port, one
// plain GET to check what a side answers before it is timed, the log thread
// the program runs (so that each request's lines go where the program's go,
// not to stderr), and the min / median / max of a series.
#include "foundation/config/LanguageStrings.h"
#include "foundation/log/LogSettings.h"
#include "foundation/log/LogThread.h"
#include "platform/Event.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace benchhttp {

// A loopback port nothing listens on now (0 when none was given).
inline int FreeLoopbackPort() {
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

// One GET of an "http://127.0.0.1:port/path" URL with an optional extra
// header line; the whole answer, empty when nothing answered.
inline std::string Fetch(const std::string& url, const std::string& extraHeader = "") {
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
        std::string request = "GET " + (slash == std::string::npos ? std::string("/") : url.substr(slash)) +
                              " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
        if (!extraHeader.empty()) request += extraHeader + "\r\n";
        request += "\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, size_t(n));
        }
    }
    ::close(fd);
    return answer;
}

// The body of a 200 answer; else empty, with why in `problem`.
inline std::string BodyOf200(const std::string& url, const std::string& answer, std::string& problem) {
    if (answer.empty()) {
        problem = url + " did not answer";
        return {};
    }
    if (answer.compare(0, 9, "HTTP/1.0 ") != 0 && answer.compare(0, 9, "HTTP/1.1 ") != 0) {
        problem = url + " answered no HTTP: " + answer.substr(0, 80);
        return {};
    }
    if (answer.compare(9, 3, "200") != 0) {
        problem = url + " answered " + answer.substr(0, answer.find('\r'));
        return {};
    }
    const size_t body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// The program's log thread, writing under `root`/Logs with the default
// settings (which leave out the request lines of the web sessions), and the
// numbered texts from the language file: without them every request logs
// "Unable to load string!" lines.
class ProgramLogs {
public:
    explicit ProgramLogs(const std::string& root) {
        Root() = root;
        RegisterLanguageTextLoader();
        SetLogSettingsSource(LogSettingsSource{nullptr, [] { return Root(); }});
        CLogThread* log = GetLogThread();
        log->SetStopEvent(&stop_);
        started_ = log->Start() == 0;
    }
    ~ProgramLogs() {
        if (!started_) return;
        stop_.Set();
        GetLogThread()->ThreadHandle()->Wait(qm::kInfinite);
    }
    ProgramLogs(const ProgramLogs&) = delete;
    ProgramLogs& operator=(const ProgramLogs&) = delete;

private:
    static std::string& Root() {
        static std::string root;
        return root;
    }
    qm::Event stop_{qm::EventReset::Manual, false};
    bool started_ = false;
};

// "min / median / max" of the values, three decimals.
inline std::string Spread(std::vector<double> values) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "%.3f / %.3f / %.3f", values.front(), median, values.back());
    return text;
}

inline std::string LoadAverage() {
    std::string load;
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        char text[64] = {};
        if (std::fgets(text, sizeof text, file)) load = std::string(text).substr(0, std::string(text).find(' '));
        std::fclose(file);
    }
    return load;
}

} // namespace benchhttp
