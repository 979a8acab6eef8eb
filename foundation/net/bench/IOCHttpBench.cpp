// Requests per second of the completion-port layer: a tiny HTTP connection
// class answering every request with one small fixed response, loaded by wrk
// on loopback. With QM_BENCH_NGINX_URL set (scripts/bench/ioc_http.sh does
// it), the same wrk load runs against nginx serving the same body, so both
// numbers come from one run on one machine.
#include "foundation/net/IOCConnectionSet.h"
#include "foundation/net/IOCThread.h"
#include "platform/Socket.h"
#include "platform/SocketEvent.h"
#include "platform/Wait.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kResponse[] =
    "HTTP/1.1 200 OK\r\nServer: bench\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
    "Connection: keep-alive\r\n\r\nHello, world!";

// Answers each complete request head ("\r\n\r\n") once; keeps the connection.
class TinyHttpConnection : public CIOCSocket {
public:
    TinyHttpConnection(int socket, std::function<void(TinyHttpConnection*)> closed)
        : CIOCSocket(socket), closed_(std::move(closed)) {}

    void Begin() {
        m_lock.Lock();
        IssueRead();
        m_lock.Unlock();
    }
    void OnReadComplete(int fill) override {
        CIOCSocket::OnReadComplete(fill);
        request_.append(m_receiveBuffer, size_t(fill));
        m_receiveFill = 0;
        for (size_t end; (end = request_.find("\r\n\r\n")) != std::string::npos;) {
            request_.erase(0, end + 4);
            ++answersDue_;
        }
        Answer();
        if (m_socket != qm::kNoSocket) IssueRead();
    }
    void OnWriteComplete(int) override {
        writing_ = false;
        Answer();
    }
    void Close(int error) override {
        bool had = m_socket != qm::kNoSocket;
        CIOCSocket::Close(error);
        if (had) closed_(this);
    }

private:
    void Answer() {
        if (writing_ || answersDue_ == 0 || m_socket == qm::kNoSocket) return;
        std::string out;
        for (; answersDue_ > 0; --answersDue_) out.append(kResponse, sizeof kResponse - 1);
        writing_ = true;
        QueueSend(out.data(), int(out.size()));
    }

    std::function<void(TinyHttpConnection*)> closed_;
    std::string request_;
    int answersDue_ = 0;
    bool writing_ = false;
};

class TinyHttpServer {
public:
    explicit TinyHttpServer(int workers) {
        listener_ = qm::CreateTcpSocket();
        uint32_t lo = 0;
        qm::ParseDottedAddress("127.0.0.1", lo);
        qm::BindSocket(listener_, qm::SocketAddress{lo, 0});
        qm::ListenSocket(listener_, 200);
        qm::LocalAddressOf(listener_, address_);
        for (int i = 0; i < workers; ++i) {
            auto w = std::make_unique<CIOCThread>();
            w->m_name = "HTTP Thread";
            w->m_noDatabase = true;
            w->m_completionPort = &port_;
            w->m_connections = &connections_;
            w->Start();
            workers_.push_back(std::move(w));
        }
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~TinyHttpServer() {
        stop_ = true;
        acceptor_.join();
        for (size_t i = 0; i < workers_.size(); ++i) CIOCThread::PostQuit(port_);
        for (auto& w : workers_) w->m_threadHandle->Wait(2000);
        port_.Close();
        connections_.DeleteAll();
        qm::CloseSocketHandle(listener_);
    }
    int Port() const { return qm::NetworkToHostPort(address_.port); }

private:
    void AcceptLoop() {
        qm::SocketEvent ready;
        ready.Select(listener_, qm::kNetAccept);
        while (!stop_) {
            if (qm::WaitForOne(ready, 20) == 0) {
                for (int s; (s = qm::AcceptSocket(listener_, nullptr, nullptr)) != qm::kNoSocket;) {
                    auto* c = new TinyHttpConnection(s, [this](TinyHttpConnection* gone) {
                        std::lock_guard<std::mutex> lock(closedMutex_);
                        closed_.push_back(gone);
                    });
                    connections_.Add(c);
                    c->BindToPort(port_);
                    c->Begin();
                }
            }
            std::vector<TinyHttpConnection*> gone;
            {
                std::lock_guard<std::mutex> lock(closedMutex_);
                gone.swap(closed_);
            }
            for (TinyHttpConnection* c : gone) connections_.RemoveAndDelete(c);
        }
    }

    int listener_ = qm::kNoSocket;
    qm::SocketAddress address_;
    qm::SocketCompletionPort port_;
    CIOCConnectionSet connections_;
    std::vector<std::unique_ptr<CIOCThread>> workers_;
    std::thread acceptor_;
    std::atomic<bool> stop_{false};
    std::mutex closedMutex_;
    std::vector<TinyHttpConnection*> closed_;
};

// Runs wrk and returns its "Requests/sec"; 0 when it could not run.
double RunWrk(const std::string& url, std::string& output) {
    const char* seconds = std::getenv("QM_BENCH_SECONDS");
    std::string command = "wrk -t2 -c64 -d" + std::string(seconds ? seconds : "5") + "s " + url + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    char line[512];
    double rps = 0;
    while (std::fgets(line, sizeof line, pipe)) {
        output += line;
        std::sscanf(line, " Requests/sec: %lf", &rps);
    }
    ::pclose(pipe);
    return rps;
}

void Report(benchmark::State& state, const std::string& url) {
    double rps = 0;
    std::string output;
    for (auto _ : state) rps = RunWrk(url, output);
    if (rps <= 0) {
        state.SkipWithError(("wrk failed: " + output).c_str());
        return;
    }
    state.counters["requests_per_s"] = rps;
    std::fprintf(stderr, "%s\n%s", url.c_str(), output.c_str());
}

void BM_CompletionPortHttp(benchmark::State& state) {
    TinyHttpServer server(int(state.range(0)));
    Report(state, "http://127.0.0.1:" + std::to_string(server.Port()) + "/");
}
BENCHMARK(BM_CompletionPortHttp)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

void BM_NginxSameResponse(benchmark::State& state) {
    const char* url = std::getenv("QM_BENCH_NGINX_URL");
    if (!url) {
        state.SkipWithError("QM_BENCH_NGINX_URL not set (run scripts/bench/ioc_http.sh)");
        for (auto _ : state) {
        }
        return;
    }
    Report(state, url);
}
BENCHMARK(BM_NginxSameResponse)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
