// The SMTP session on its own, with the clock injected: the idle time-out
// and the rows of connections that end without a message.
#include "SMTPEngine/RemoteSocket.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/tests/DbTestEnv.h"
#include "platform/Tick.h"
#include "platform/Wait.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs a real session over a loopback socket against the test database and judges it by the rows
// it leaves in the messages table. The installation and the connection are static and serve the
// whole suite, so tests share the table and must empty it before counting rows.
class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Without a server the pointers stay null and opened_ stays false; SetUp then skips each
        // test.
        if (!dbtest::ServerConfigured()) return;
        install_ = new dbtest::TestInstallation("qmsession");
        db_ = new CSmtpDB;
        // A failed open is only remembered here, and SetUp reports it for each test.
        opened_ = OpenDatabase(*db_);
    }
    static void TearDownTestSuite() {
        // The connection is closed and deleted before the installation it was opened on. db_ is
        // null when no server was configured.
        if (db_) CloseDatabase(*db_);
        delete db_;
        delete install_;
        db_ = nullptr;
        install_ = nullptr;
    }
    void SetUp() override {
        // The skip has to come first: without a server db_ is null, and the next line's failure
        // message would call through it.
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        ASSERT_TRUE(opened_) << db_->LastError();
        Execute("delete from messages");
    }

    static void Execute(const std::string& sql) {
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute(sql);
        // Committed at once, so that the session's own transactions see the change.
        tr.Commit();
    }
    static std::vector<std::pair<int, int>> StatesAndReasons() {
        std::vector<std::pair<int, int>> rows;
        fb::Transaction tr(*db_->Handle());
        // A new transaction for each call, so it sees what the session has committed up to now.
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
        // The port was left at zero, so bind picked a free one; getsockname reads it back for the
        // client to connect to.
        socklen_t size = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
        listen(listener, 1);
        client = socket(AF_INET, SOCK_STREAM, 0);
        // The kernel completes the connection into the listen backlog, so one thread can connect
        // first and accept afterwards.
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
        server = accept(listener, nullptr, nullptr);
        // As the listener hands them over: non-blocking.
        fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
        close(listener);
    }

    // The client's socket stays blocking, so this waits until the server sends or closes. An empty
    // result means a closed connection or an error.
    static std::string Read(int fd) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, size_t(n)) : std::string();
    }

    static dbtest::TestInstallation* install_;
    static CSmtpDB* db_;
    static bool opened_;
};

dbtest::TestInstallation* SessionTest::install_ = nullptr;
CSmtpDB* SessionTest::db_ = nullptr;
bool SessionTest::opened_ = false;

// The cases sit on both sides of a limit between 179 and 181 seconds, before and after the first
// command. A timed-out session leaves a row with state 9 and reason 31; one ended by Close leaves
// reason 25.
TEST_F(SessionTest, AnIdleConnectionTimesOutWithReason31) {
    struct Case {
        const char* name;
        const char* before; // what the client says first
        unsigned idleMs;    // how far the injected clock moves on
        bool closes;
    };
    const Case cases[] = {
        {"silent client", "", 181000, true},
        {"after HELO", "HELO client.example\r\n", 181000, true},
        {"within the limit", "HELO client.example\r\n", 179000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Execute("delete from messages");
        CRemoteSocket session;
        session.Bind(db_, 0);
        int server = -1, client = -1;
        Connect(server, client);
        // The UniqueFd takes over the server's descriptor, so the test itself closes only the
        // client's.
        session.StartSession(qm::UniqueFd(server), 2525);
        // The greeting must be read off first, or the next Read would return it in place of the
        // HELO reply.
        EXPECT_EQ(Read(client).substr(0, 4), "220 ");
        if (*c.before) {
            send(client, c.before, std::strlen(c.before), 0);
            // The session reads the line when its event says so.
            while (session.BytesReceived() < int(std::strlen(c.before))) {
                qm::Waitable* handles[] = {session.SocketEventHandle()};
                ASSERT_EQ(qm::WaitForAny(handles, false, 10000), 0u);
                session.HandleNetworkEvents();
            }
            EXPECT_EQ(Read(client).substr(0, 4), "250 ");
        }
        // The time passed in is counted from the session's last activity, so the test never really
        // waits.
        session.CheckTimeouts(session.LastActivity() + c.idleMs);
        auto rows = StatesAndReasons();
        if (c.closes) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], std::make_pair(9, 31));
            EXPECT_EQ(Read(client), ""); // the server closed without a reply
        } else {
            // No row exists while the session is open; the one found after Close shows that the
            // time-out check had not ended it.
            EXPECT_TRUE(rows.empty());
            session.Close();
            rows = StatesAndReasons();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], std::make_pair(9, 25));
        }
        close(client);
    }
}

} // namespace
