/*
 * Starts listeners on loopback and checks what a start leaves behind: state, handle, log line and
 * the value handed on with each accepted socket. Port 0 lets the system choose, and the tests that
 * need the real port read it from LocalAddress.
 */
#include <gtest/gtest.h>

#include "foundation/net/ListeningSocket.h"
#include "foundation/net/tests/SocketTestSupport.h"
#include "platform/WinsockErrors.h"

namespace {

class ListeningSocketTest : public ::testing::Test {
protected:
    void SetUp() override { qmtest::UseSourceLanguageFile(); }
};

TEST_F(ListeningSocketTest, AcceptValueMarksOnlyExactSslSmtp) {
    // The name is compared exactly, case included: "ssl-smtp" gets no TLS flag.
    struct Case {
        const char* name;
        bool tls;
    } cases[] = {{"SMTP", false}, {"SSL-SMTP", true}, {"ssl-smtp", false}, {"MSA", false}};
    for (const Case& c : cases) {
        CListeningSocket listener;
        ASSERT_TRUE(listener.Start(0, "127.0.0.1", c.name)) << c.name;
        EXPECT_EQ(listener.State(), CEventSocket::Listening);
        EXPECT_EQ(listener.AcceptValue(), c.tls ? CListeningSocket::ImplicitTlsFlag : 0u) << c.name;
        EXPECT_NE(listener.SessionLog().GetText().find(std::string(c.name) + " listening on 127.0.0.1"),
                  std::string::npos);
        listener.Close();
    }
}

TEST_F(ListeningSocketTest, AddressInUseLeavesTheSocketIdle) {
    CListeningSocket first, second;
    ASSERT_TRUE(first.Start(0, "127.0.0.1", "SMTP"));
    int port = qm::NetworkToHostPort(first.LocalAddress().port);
    // The first listener still holds the port, so this bind fails. Start must then give its
    // descriptor back and return to Idle rather than stay half open.
    EXPECT_FALSE(second.Start(port, "127.0.0.1", "SMTP"));
    EXPECT_EQ(second.State(), CEventSocket::Idle);
    EXPECT_EQ(second.SocketHandle(), qm::kNoSocket);
    EXPECT_NE(second.SessionLog().GetText().find("Unable to bind to port " + std::to_string(port)), std::string::npos);
    first.Close();
}

TEST_F(ListeningSocketTest, AcceptedSocketsGoToTheDispatcher) {
    // The dispatcher receives ownership of each descriptor; storing it here keeps the connection
    // open for the checks.
    std::vector<std::pair<qm::UniqueFd, unsigned>> handed;
    CListeningSocket listener(
        [&](qm::UniqueFd socket, unsigned value) { handed.emplace_back(std::move(socket), value); });
    ASSERT_TRUE(listener.Start(0, "127.0.0.1", "SSL-SMTP"));
    qm::SocketAddress at = listener.LocalAddress();
    qm::UniqueFd client = qm::CreateTcpSocket();
    // The connect is only started; driving the listener is what accepts it and calls the
    // dispatcher.
    qm::StartConnect(client.get(), at);
    ASSERT_TRUE(qmtest::DriveUntil(listener, [&] { return !handed.empty(); }));
    EXPECT_GE(handed[0].first.get(), 0);
    EXPECT_EQ(handed[0].second, CListeningSocket::ImplicitTlsFlag); // port 0 asked for, plus the TLS mark
    EXPECT_EQ(listener.State(), CEventSocket::Listening);
    listener.Close();
}

} // namespace
