// A worker busy in a request for as long as it likes holds neither the other
// workers nor the stop: the request time-out's check leaves a connection
// whose answer is under way alone, and a stop leaves such a worker behind
// once its grace time is over. Left behind, the worker still sends its whole
// answer and closes its connection, and nothing it uses is freed before it
// has ended.
#include <gtest/gtest.h>

#include "testsupport/LoopbackClient.h"
#include "web/tests/WebTestHost.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace stoptest {

using webtest::HostSettings;
using webtest::WebTestHost;

// A bound on a server that never closes, not a wait for a result.
constexpr std::chrono::seconds kReceiveBound(60);
const char kSlowRequest[] = "GET /Quillmere.dll?view=slow HTTP/1.0\r\n\r\n";

// Sends a request over loopback and reads the answer until the server closes.
std::string Raw(int port, const std::string& request) {
    return qmtest::ExchangeOverLoopback(port, request, kReceiveBound);
}

std::string BodyOf(const std::string& answer) {
    const size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A page that runs until the test lets it go.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void Hold() {
        std::unique_lock<std::mutex> hold(lock);
        entered = true;
        changed.notify_all();
        changed.wait(hold, [this] { return open; });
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

// The slow page: held by the gate, then answers what `answer` makes.
CHTTPThread::DynamicHandler SlowPage(Gate& gate, std::function<std::string()> answer) {
    return [&gate, answer](CHTTPThread*, HttpRequest&, HttpResponse& response, CSessionLog&, CFilemap&) {
        gate.Hold();
        std::string text = answer();
        SetField(response.contentType, "text/plain");
        response.contentLength = text.size();
        return text;
    };
}

// A client on a thread of its own: sends its request, then reads the answer
// until the server closes the connection.
class BusyClient {
public:
    BusyClient(int port, const std::string& request)
        : thread_([this, port, request] {
              qmtest::LoopbackClient client(port, kReceiveBound);
              client.Send(request);
              answer_ = client.ReadUntilClosed();
              closedByServer_ = client.ClosedByServer();
          }) {}
    ~BusyClient() {
        if (thread_.joinable()) thread_.join();
    }
    // Waits for the end of the answer: true when the server closed the
    // connection, false when the client gave up at its bound.
    bool Join() {
        thread_.join();
        return closedByServer_;
    }
    const std::string& Answer() const { return answer_; }

private:
    std::string answer_;
    bool closedByServer_ = false;
    std::thread thread_; // last: it starts once the fields above exist
};

TEST(WebServerStop, ABusyWorkerHoldsNeitherTheOthersNorTheStop) {
    // Large enough to need many writes once the stop has gone by.
    const std::string late(4u << 20, 'L');
    Gate gate;
    HostSettings settings;
    settings.pool = 2;
    settings.workerStopGraceMs = 200;
    settings.dynamic = SlowPage(gate, [&late] { return late; });
    WebTestHost host(settings);
    host.Write("a.htm", "a");
    host.Start();
    BusyClient busy(host.Port(), kSlowRequest);
    gate.WaitEntered();
    // Each check of the request time-outs is one packet per connection: none
    // for the busy one, so the free worker goes on serving.
    for (int i = 0; i < 4; ++i) host.Server().CheckRequestTimeouts();
    const std::string served = Raw(host.Port(), "GET /a.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(served.rfind("HTTP/1.0 200 OK", 0), 0u) << served;

    // The stop returns with the worker still in its request, and the server
    // starts again and serves beside it.
    host.Restart();
    EXPECT_EQ(host.Server().OutlivingWorkerCount(), 1u);
    const std::string again = Raw(host.Port(), "GET /a.htm HTTP/1.0\r\n\r\n");
    EXPECT_EQ(again.rfind("HTTP/1.0 200 OK", 0), 0u) << again;
    host.Stop();

    // Let go, the worker sends its whole answer and closes the connection:
    // its client sees the end at once, not at its own bound.
    gate.Open();
    EXPECT_TRUE(busy.Join()) << "the connection stayed open";
    EXPECT_EQ(busy.Answer().rfind("HTTP/1.0 200 OK", 0), 0u) << busy.Answer().substr(0, 300);
    const std::string body = BodyOf(busy.Answer());
    EXPECT_EQ(body.size(), late.size());
    EXPECT_TRUE(body == late) << "the answer's body differs";
    // Its connection deleted, the worker ends.
    EXPECT_TRUE(host.Server().WaitOutlivingWorkers(30000));
    EXPECT_EQ(host.Server().OutlivingWorkerCount(), 0u);
}

void SlowPageTable(PageRegistry& pages) { RegisterPage(pages, "slow", PageDescriptor{}); }

// The stop leaves the page table as it is while a worker left behind may
// still read it, and the program's last wait tells whether one still runs.
TEST(WebServerStop, AWorkerLeftBehindKeepsWhatItUses) {
    Gate gate;
    const PageRegistry* pages = nullptr;
    HostSettings settings;
    settings.workerStopGraceMs = 200;
    settings.pageTable = &SlowPageTable;
    settings.dynamic = SlowPage(gate, [&pages] { return pages->count("SLOW") ? "found" : "missing"; });
    WebTestHost host(settings);
    pages = &host.Pages();
    host.Start();
    BusyClient busy(host.Port(), kSlowRequest);
    gate.WaitEntered();
    host.Stop();
    EXPECT_FALSE(host.Server().WaitOutlivingWorkers(0));
    EXPECT_EQ(host.Server().OutlivingWorkerCount(), 1u);

    gate.Open();
    EXPECT_TRUE(busy.Join());
    EXPECT_EQ(BodyOf(busy.Answer()), "found") << busy.Answer();
    EXPECT_TRUE(host.Server().WaitOutlivingWorkers(30000));
    EXPECT_TRUE(host.Server().WaitOutlivingWorkers(0));
    // With none left behind, the next stop empties the table as ever.
    host.Start();
    host.Stop();
    EXPECT_TRUE(host.Pages().empty());
}

// A host that frees the server while a worker left behind still runs does
// not free it under the worker: past the grace the process ends instead.
TEST(WebServerStopDeathTest, TheServerIsNotFreedUnderAWorkerLeftBehind) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Gate gate;
            HostSettings settings;
            settings.workerStopGraceMs = 200;
            settings.dynamic = SlowPage(gate, [] { return std::string("late"); });
            auto host = std::make_unique<WebTestHost>(settings);
            host->Start();
            qmtest::LoopbackClient client(host->Port(), kReceiveBound);
            client.Send(kSlowRequest);
            gate.WaitEntered();
            host->Stop();
            host.reset();
            std::fprintf(stderr, "the server was freed under its worker\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(EXIT_FAILURE), "left behind by the stop did not end");
}

} // namespace stoptest
