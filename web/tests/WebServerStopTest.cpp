// A worker busy in a request for as long as it likes holds neither the other
// workers nor the stop: the request time-out's check leaves a connection
// whose answer is under way alone, and a stop leaves such a worker behind
// once its grace time is over.
#include <gtest/gtest.h>

#include "testsupport/LoopbackClient.h"
#include "web/tests/WebTestHost.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace stoptest {

using webtest::HostSettings;
using webtest::WebTestHost;

// Sends a request over loopback and reads the answer until the server closes.
std::string Raw(int port, const std::string& request) {
    return qmtest::ExchangeOverLoopback(port, request, std::chrono::seconds(60));
}

// A page that runs until the test lets it go.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    std::string Hold() {
        std::unique_lock<std::mutex> hold(lock);
        entered = true;
        changed.notify_all();
        changed.wait(hold, [this] { return open; });
        return "late";
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(lock);
        open = true;
        changed.notify_all();
    }
};

TEST(WebServerStop, ABusyWorkerHoldsNeitherTheOthersNorTheStop) {
    Gate gate;
    HostSettings settings;
    settings.pool = 2;
    settings.workerStopGraceMs = 200;
    settings.dynamic = [&gate](CHTTPThread*, HttpRequest&, HttpResponse& response, CSessionLog&, CFilemap&) {
        SetField(response.contentType, "text/plain");
        return gate.Hold();
    };
    WebTestHost host(settings);
    host.Write("a.htm", "a");
    host.Start();
    std::thread busy([&] { Raw(host.Port(), "GET /Quillmere.dll?view=slow HTTP/1.0\r\n\r\n"); });
    gate.WaitEntered();
    // Each check of the request time-outs is one packet per connection: none
    // for the busy one, so the free worker goes on serving.
    for (int i = 0; i < 4; ++i) host.Server().CheckRequestTimeouts();
    const std::string served = Raw(host.Port(), "GET /a.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(served.rfind("HTTP/1.0 200 OK", 0), 0u) << served;

    // The stop returns with the worker still in its request, and the server
    // starts again and serves beside it.
    host.Restart();
    EXPECT_EQ(host.Server().LeftBehindCount(), 1u);
    const std::string again = Raw(host.Port(), "GET /a.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(again.rfind("HTTP/1.0 200 OK", 0), 0u) << again;
    host.Stop();
    // Let go, it ends on the closed port; the server frees it at its end.
    gate.Open();
    busy.join();
}

} // namespace stoptest
