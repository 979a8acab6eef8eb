#pragma once
// The SMTP session on its own against the test database: a connected
// loopback pair per connection and the rows the session leaves.
#include "SMTPEngine/RemoteSocket.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/tests/DbTestEnv.h"
#include "platform/Wait.h"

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

class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!dbtest::ServerConfigured()) return;
        install_ = new dbtest::TestInstallation("qmsession");
        db_ = new CSmtpDB;
        opened_ = OpenDatabase(*db_);
        // Off: the built-in MAIL look-up, which refuses a sender whose domain
        // this machine cannot resolve, and Invalid Recipient: the sessions
        // here write from and to made-up addresses.
        if (opened_) Execute("update filters set enabled=0 where editor in (4, 15)");
    }
    static void TearDownTestSuite() {
        if (db_) CloseDatabase(*db_);
        delete db_;
        delete install_;
        db_ = nullptr;
        install_ = nullptr;
    }
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        ASSERT_TRUE(opened_) << db_->LastError();
        Execute("delete from messages");
    }

    static void Execute(const std::string& sql) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute(sql);
        tr.Commit();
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

    // A connected pair on loopback: the server's side and the client's.
    static void Connect(int& server, int& client) {
        int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        listen(listener, 1);
        client = socket(AF_INET, SOCK_STREAM, 0);
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = accept(listener, nullptr, nullptr);
        // As the listener hands them over: non-blocking.
        fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
        close(listener);
    }

    static std::string Read(int fd) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

    // Sends a command line and lets the session handle it; its reply.
    static std::string Say(CRemoteSocket& session, int client, const std::string& line) {
        const std::string bytes = line + "\r\n";
        const int before = session.BytesReceived();
        send(client, bytes.data(), bytes.size(), 0);
        while (session.BytesReceived() < before + int(bytes.size())) {
            qm::Waitable* handles[] = {session.SocketEventHandle()};
            if (qm::WaitForAny(handles, false, 10000) != 0u) return "(no progress)";
            session.HandleNetworkEvents();
        }
        return Read(client);
    }

    static inline dbtest::TestInstallation* install_ = nullptr;
    static inline CSmtpDB* db_ = nullptr;
    static inline bool opened_ = false;
};

} // namespace sessiontest
