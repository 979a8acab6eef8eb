#pragma once
// Helpers of the socket tests: a line-speaking event socket that records what
// happens to it, a CThread that drives event sockets, and the language file
// of the source tree for the socket's texts.
#include "foundation/config/LanguageStrings.h"
#include "foundation/net/EventSocket.h"
#include "foundation/threads/Thread.h"
#include "platform/Tick.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qmtest {

inline void UseSourceLanguageFile() {
    CLanguageStrings::SetFilePlaces(std::string(QM_SOURCE_DIR) + "/Templates", std::string(QM_SOURCE_DIR) + "/");
    CLanguageStrings::Instance().ResetForTest();
    RegisterLanguageTextLoader();
}

// Records connects, closes and lines; handlers may answer.
class LineSocket : public CEventSocket {
public:
    std::function<void(LineSocket&, const std::string&)> onLine;
    std::function<void(LineSocket&, bool, int)> onConnect;
    std::function<void(LineSocket&, int)> onClose;

    std::vector<std::string> lines;
    std::vector<std::pair<bool, int>> connects;
    std::vector<int> closes;
    long long rawBytes = 0;
    bool keepLines = true;

    void OnConnect(bool ok, int error) override {
        connects.emplace_back(ok, error);
        if (onConnect) onConnect(*this, ok, error);
    }
    void OnReceive(int fill) override {
        rawBytes += fill;
        if (keepLines) {
            buffer_.append(ReceiveBuffer().Data(), size_t(fill));
            for (size_t eol; (eol = buffer_.find("\r\n")) != std::string::npos;) {
                std::string line = buffer_.substr(0, eol);
                buffer_.erase(0, eol + 2);
                lines.push_back(line);
                if (onLine) onLine(*this, line);
            }
        } else if (onRaw) {
            onRaw(*this, ReceiveBuffer().Data(), fill);
        }
        ReceiveBuffer().Clear();
    }
    void OnClose(int error) override {
        closes.push_back(error);
        if (onClose) onClose(*this, error);
    }
    std::function<void(LineSocket&, const char*, int)> onRaw;

    std::string LogText() const { return SessionLog().GetText(); }

private:
    std::string buffer_;
};

// A worker that drives sockets: each socket's event sits in the wait list
// after the stop event; jobs posted with Run execute on the thread.
class SocketThread : public CThread {
public:
    static constexpr uint32_t MsgRun = qm::WM_USER + 100;

    SocketThread() {
        m_noDatabase = true;
        m_period = 1000;
        m_handles.push_back(&stop_);
    }
    ~SocketThread() override { Stop(); }
    void Stop() {
        if (!m_threadHandle) return;
        stop_.Set();
        m_threadHandle->Wait(10000);
    }
    // Runs the job on the thread (it may call Adopt).
    void Run(std::function<void()> job) {
        auto* copy = new std::function<void()>(std::move(job));
        if (!qm::PostThreadMessage(ThreadId(), MsgRun, reinterpret_cast<uintptr_t>(copy))) delete copy;
    }
    // On the thread: the socket's event joins the wait list.
    void Adopt(CEventSocket* socket) {
        sockets_.push_back(socket);
        m_handles.push_back(socket->SocketEventHandle());
    }

protected:
    bool OnMessage(const qm::ThreadMessage& message) override {
        if (message.message == MsgRun) {
            std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(message.wParam));
            (*job)();
            return false;
        }
        return CThread::OnMessage(message);
    }
    bool OnHandleSignalled(int index) override {
        if (index == 0) return true;
        sockets_[size_t(index - 1)]->HandleNetworkEvents();
        return false;
    }
    void OnTimer() override {
        for (CEventSocket* s : sockets_) s->CheckTimeouts(qm::TickCount());
    }

private:
    qm::Event stop_{qm::EventReset::Manual, false};
    std::vector<CEventSocket*> sockets_;
};

// Drives one socket on the calling thread until `done` or the time-out.
inline bool DriveUntil(CEventSocket& socket, const std::function<bool()>& done, uint32_t timeoutMs = 10000) {
    const uint32_t start = qm::TickCount();
    while (!done()) {
        if (qm::TickCount() - start > timeoutMs) return false;
        if (qm::WaitForOne(*socket.SocketEventHandle(), 50) == 0) socket.HandleNetworkEvents();
    }
    return true;
}

} // namespace qmtest

namespace qmtest {

// A connected loopback pair made with the platform calls: the accepted end
// and the client end, both non-blocking.
struct LoopbackPair {
    qm::UniqueFd accepted;
    qm::UniqueFd client;
    LoopbackPair() {
        qm::UniqueFd listener = qm::CreateTcpSocket();
        uint32_t lo = 0;
        qm::ParseDottedAddress("127.0.0.1", lo);
        qm::BindSocket(listener.get(), qm::SocketAddress{lo, 0});
        qm::ListenSocket(listener.get(), 4);
        qm::SocketAddress at;
        qm::LocalAddressOf(listener.get(), at);
        client = qm::CreateTcpSocket();
        qm::StartConnect(client.get(), at);
        qm::SocketEvent ready;
        ready.Select(listener.get(), qm::kNetAccept);
        if (qm::WaitForOne(ready, 5000) == 0) accepted = qm::AcceptSocket(listener.get(), nullptr, nullptr);
    }
};

} // namespace qmtest
