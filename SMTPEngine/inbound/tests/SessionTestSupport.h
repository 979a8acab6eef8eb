#pragma once
// The SMTP session on its own against the test database: a connected
// loopback pair per connection and the rows the session leaves.
#include "SMTPEngine/inbound/ReceiveThread.h"
#include "SMTPEngine/inbound/RemoteSocket.h"
#include "SMTPEngine/delivery/tests/SuiteDatabase.h"
#include "SMTPEngine/inbound/tests/InboundWithoutEngine.h"
#include "database/connection/GlobalSettings.h"
#include "database/fb/FbStatement.h"
#include "platform/Wait.h"
#include "testsupport/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace sessiontest {

// A connected pair on loopback: the server's side and the client's, the
// client from `clientAddress` when one is given.
inline void ConnectedPair(int& server, int& client, const char* clientAddress = nullptr) {
    int port = 0;
    const int listener = qmtest::ListenOnLoopback(1, port);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (clientAddress) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        inet_pton(AF_INET, clientAddress, &own.sin_addr);
        bind(client, reinterpret_cast<sockaddr*>(&own), sizeof own);
    }
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    server = accept(listener, nullptr, nullptr);
    // As the listener hands them over: non-blocking.
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    close(listener);
}

// What one read brings.
inline std::string ReadOnce(int fd) {
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// One whole reply: up to a line whose fourth character is a blank.
inline std::string ReadReply(int fd) {
    std::string reply;
    for (;;) {
        const size_t last = reply.rfind('\n', reply.size() >= 2 ? reply.size() - 2 : 0);
        const size_t start = last == std::string::npos || reply.size() < 2 ? 0 : last + 1;
        if (reply.size() >= 2 && reply.back() == '\n' && reply.size() - start > 3 && reply[start + 3] == ' ')
            return reply;
        char buffer[4096];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return reply;
        reply.append(buffer, size_t(n));
    }
}

// Sends a command line and lets the session handle it; the reply as `read`
// takes it.
inline std::string SayTo(CRemoteSocket& session, int client, const std::string& line,
                         std::string (*read)(int) = ReadOnce) {
    const std::string bytes = line + "\r\n";
    const int before = session.BytesReceived();
    send(client, bytes.data(), bytes.size(), 0);
    while (session.BytesReceived() < before + int(bytes.size())) {
        qm::Waitable* handles[] = {session.SocketEventHandle()};
        if (qm::WaitForAny(handles, false, 10000) != 0u) return "(no progress)";
        session.HandleNetworkEvents();
    }
    return read(client);
}

// A receive thread driven from the test's thread instead of its own, so the
// session's helpers run in the test's wait.
class TestReceiveThread : public CReceiveThread {
public:
    explicit TestReceiveThread(qm::Waitable* stop) : CReceiveThread(stop, NoEngine()) { m_running = true; }
    bool LoopGoesOn() const { return m_running; }
};

// The client's side of a session on loopback; the greeting is read.
class LoopbackClient {
public:
    explicit LoopbackClient(CRemoteSocket& session) : session_(session) {
        int server = -1;
        ConnectedPair(server, fd_);
        session_.StartSession(qm::UniqueFd(server), 2525);
        ReadReply(fd_);
    }
    ~LoopbackClient() { close(fd_); }
    std::string Say(const std::string& line) { return SayTo(session_, fd_, line, ReadReply); }

private:
    CRemoteSocket& session_;
    int fd_ = -1;
};

class SessionTest : public enginetest::SuiteDatabase {
protected:
    static void SetUpTestSuite() {
        OpenSuiteDatabase("qmsession");
        // Off: the built-in MAIL look-up, which refuses a sender whose domain
        // this machine cannot resolve, and Invalid Recipient: the sessions
        // here write from and to made-up addresses.
        if (opened_) Execute("update filters set enabled=0 where editor in (4, 15)");
    }
    static void TearDownTestSuite() { CloseSuiteDatabase(); }
    void SetUp() override {
        SuiteDatabase::SetUp();
        if (!Ready()) return;
        Execute("delete from messages");
    }

    static std::vector<std::pair<int, int>> StatesAndReasons() {
        std::vector<std::pair<int, int>> rows;
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select state, reason from messages order by id");
        while (st.Fetch()) rows.emplace_back(st.GetInt16(1), st.GetInt16(2));
        tr.Commit();
        return rows;
    }

    static void Connect(int& server, int& client) { ConnectedPair(server, client); }
    static std::string Read(int fd) { return ReadOnce(fd); }
    static std::string Say(CRemoteSocket& session, int client, const std::string& line) {
        return SayTo(session, client, line);
    }
};

} // namespace sessiontest
