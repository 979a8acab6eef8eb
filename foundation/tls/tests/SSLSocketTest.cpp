/*
 * Exercises CSSLSocket as client and as server, against the openssl command line tools and against
 * an OpenSSL client held in memory. The sockets are driven by events on the test's own thread: a
 * loop waits briefly on a socket's event, lets it handle what came in and checks a condition until
 * it holds or time runs out. What happens is recorded in a line based socket, whose callbacks also
 * carry the dialogue forward. For a server, credentials have to be acquired before TLS starts, and
 * plain input is dropped in between. The record tests choose which ciphertext goes out in which
 * send, to check how records are split, joined and ended.
 */
#include <gtest/gtest.h>

#include "foundation/net/tests/SocketTestSupport.h"
#include "foundation/tls/SSLSocket.h"
#include "foundation/tls/tests/SSLSocketTestSupport.h"
#include "platform/Socket.h"
#include "platform/SocketEvent.h"
#include "platform/Wait.h"
#include "platform/WinsockErrors.h"

#include <openssl/err.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using qmtest::CertificateFolderScope;
using qmtest::ChildProcess;

// A TLS socket that speaks lines (LF or CR LF) and records what happens.
class TlsLineSocket : public CSSLSocket {
public:
    // The callbacks are optional and are tested before the call. They get the socket as an
    // argument, so one handler can send, start TLS or close without capturing it.
    std::function<void(TlsLineSocket&, const std::string&)> onLine;
    std::function<void(TlsLineSocket&, bool)> onConnect;
    std::function<void(TlsLineSocket&)> onTls;
    std::vector<std::string> lines;
    // Keeps the error of every OnClose call, so a test can check both that the socket closed once
    // and with which code.
    std::vector<int> closes;
    // Counts calls of Receive, including those that yield no complete record, which lets a test
    // wait for a read that delivers no line.
    int reads = 0;
    int established = 0;

    void OnConnect(bool ok, int) override {
        if (onConnect) onConnect(*this, ok);
    }
    void OnReceive(int fill) override {
        buffer_.append(ReceiveBuffer().Data(), size_t(fill));
        ReceiveBuffer().Clear();
        // The line is copied and taken out of the buffer before onLine runs, because the handler
        // may empty the buffer through DropPlainInput. Searching afresh on each round keeps the
        // loop valid after that. A last piece without LF stays for the next call.
        for (size_t eol; (eol = buffer_.find('\n')) != std::string::npos;) {
            std::string line = buffer_.substr(0, eol);
            buffer_.erase(0, eol + 1);
            // Takes off one CR at most, so "QUIT\r\n" and "QUIT\n" both give "QUIT".
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            if (onLine) onLine(*this, line);
        }
    }
    void OnClose(int error) override { closes.push_back(error); }
    void OnTlsEstablished() override {
        CSSLSocket::OnTlsEstablished();
        ++established;
        if (onTls) onTls(*this);
    }
    void Receive() override {
        ++reads;
        CSSLSocket::Receive();
    }
    // Bytes already received are dropped when TLS starts (nothing read in
    // the clear may pass as protected).
    void DropPlainInput() { buffer_.clear(); }
    std::string LogText() const { return SessionLog().GetText(); }

private:
    std::string buffer_;
};

// A loopback listener on a port of the system's choosing.
class Listener {
public:
    // Binding to port 0 lets the system pick a free port, which is then read back from the socket.
    // The socket listens before Port() can be asked, so a client may connect before Accept is
    // called and wait in the backlog of 8.
    Listener() {
        socket_ = qm::CreateTcpSocket();
        uint32_t lo = 0;
        qm::ParseDottedAddress("127.0.0.1", lo);
        qm::BindSocket(socket_.get(), qm::SocketAddress{lo, 0});
        qm::ListenSocket(socket_.get(), 8);
        qm::SocketAddress at;
        qm::LocalAddressOf(socket_.get(), at);
        port_ = qm::NetworkToHostPort(at.port);
        ready_.Select(socket_.get(), qm::kNetAccept);
    }
    int Port() const { return port_; }
    // One connection, or none when none came in time.
    qm::UniqueFd Accept(uint32_t timeoutMs = 20000) {
        const uint32_t start = qm::TickCount();
        while (qm::TickCount() - start < timeoutMs) {
            // Accepting is tried before waiting, so a connection that is already queued is
            // returned at once. The wait is cut into 50 ms steps so that the time-out is checked
            // between them.
            qm::UniqueFd s = qm::AcceptSocket(socket_.get(), nullptr, nullptr);
            if (s) return s;
            qm::WaitForOne(ready_, 50);
            ready_.TakeReady();
        }
        return qm::UniqueFd();
    }

private:
    qm::UniqueFd socket_;
    int port_ = 0;
    qm::SocketEvent ready_;
};

// Drives several sockets on the calling thread until `done` or the time-out.
bool DriveAll(const std::vector<CEventSocket*>& sockets, const std::function<bool()>& done,
              uint32_t timeoutMs = 20000) {
    const uint32_t start = qm::TickCount();
    // The condition is checked before the time-out and may do work of its own, such as moving the
    // other end of the connection forward.
    while (!done()) {
        if (qm::TickCount() - start > timeoutMs) return false;
        // A socket without an event handle is passed over. The others get up to 5 ms each, so a
        // quiet socket does not hold up the rest for long.
        for (CEventSocket* s : sockets)
            if (s->SocketEventHandle() && qm::WaitForOne(*s->SocketEventHandle(), 5) == 0) s->HandleNetworkEvents();
    }
    return true;
}

class SSLSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        qmtest::UseSourceLanguageFile();
        ASSERT_FALSE(qmtest::LoadSelfSignedServerCertificate(sslTls_).empty());
        auto loaded = GetSspiFunctionTable().CurrentServerCertificate();
        // Both are file paths, handed to openssl on its command line and, for the certificate,
        // through SSL_CERT_FILE.
        certificatePem_ = loaded->certificate->path;
        keyPem_ = loaded->certificate->keyPath;
    }
    // The environment and the client credentials belong to the whole process, so both are reset to
    // keep one test's trust settings out of the next.
    void TearDown() override {
        unsetenv("SSL_CERT_FILE");
        GetSspiFunctionTable().ForgetClientCredentials();
    }
    // An openssl s_server that answers every line reversed; its port.
    int StartReversingServer(std::unique_ptr<ChildProcess>& server, const std::string& protocol) {
        // The caller's pointer owns the process and has to outlive the conversation. With -naccept
        // 1 the server ends after one connection, so each case needs a new one.
        server = std::make_unique<ChildProcess>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", certificatePem_, "-key",
                                     keyPem_, "-naccept", "1", "-rev", protocol},
            (dir_.Path() / "s_server.txt").string());
        // The port is known once the server prints it. 0 stands for a server that did not come up,
        // for instance because it does not offer the protocol.
        if (!server->WaitForOutput("ACCEPT 127.0.0.1:")) return 0;
        const std::string out = server->Output();
        // The searched text is 17 characters long, so atoi starts at the first digit of the port.
        return std::atoi(out.c_str() + out.find("ACCEPT 127.0.0.1:") + 17);
    }
    // A client that starts TLS once connected and sends one line.
    void TalkThroughTls(TlsLineSocket& client, int port) {
        // The client has to speak first in TLS, so the handshake is started here instead of
        // waiting for input. If TLS is not active afterwards the socket is closed, which also ends
        // the wait below.
        client.onConnect = [](TlsLineSocket& s, bool ok) {
            if (!ok) return;
            ASSERT_TRUE(s.AcquireCredentials(false));
            s.StartTls(false);
            s.Handshake();
            if (!s.TlsActive()) s.Close();
        };
        client.onTls = [](TlsLineSocket& s) { s.SendLine("hello world"); };
        // "hello world" reversed is the expected reply; closing on it ends the exchange. A failed
        // handshake has to reach OnClose too, or the wait runs into its 30 seconds.
        client.onLine = [](TlsLineSocket& s, const std::string& line) {
            if (line == "dlrow olleh") s.Close();
        };
        client.CreateSocketEvent();
        ASSERT_TRUE(client.Connect("127.0.0.1", port));
        EXPECT_TRUE(qmtest::DriveUntil(
            client, [&] { return !client.closes.empty(); }, 30000))
            << client.LogText();
    }

    CertificateFolderScope folder_;
    CSettings sslTls_;
    std::string certificatePem_, keyPem_;
    qmtest::TempDir dir_{"qmtls"};
};

TEST_F(SSLSocketTest, ClientTalksToOpensslServerOverTls12And13) {
    for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(protocol);
        std::unique_ptr<ChildProcess> server;
        const int port = StartReversingServer(server, protocol);
        ASSERT_GT(port, 0);
        TlsLineSocket client;
        // The server's certificate is self-signed, so checking is turned off here and left to the
        // verification test.
        client.SetVerifyServer(0);
        client.SetTargetName("localhost");
        TalkThroughTls(client, port);
        EXPECT_EQ(client.lines, std::vector<std::string>{"dlrow olleh"});
        EXPECT_EQ(client.established, 1);
        const std::string log = client.LogText();
        EXPECT_NE(log.find("TLS established"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string(protocol) == "-tls1_2" ? "TLSv1.2" : "TLSv1.3"), std::string::npos) << log;
        // sizeof counts the closing zero: 12 + 1 is 13, the 11 characters and CR LF. Handshake and
        // record overhead must not be included.
        EXPECT_EQ(client.BytesSent(), int(sizeof "hello world" + 1)); // plain bytes: the line and CR LF
    }
}

TEST_F(SSLSocketTest, OlderProtocolsAreRefused) {
    std::unique_ptr<ChildProcess> server;
    const int port = StartReversingServer(server, "-tls1_1");
    if (port == 0) GTEST_SKIP() << "this openssl offers no TLS 1.1 server";
    TlsLineSocket client;
    // With checking off, a refusal cannot be blamed on the certificate and has to come from the
    // protocol version.
    client.SetVerifyServer(0);
    TalkThroughTls(client, port);
    EXPECT_TRUE(client.lines.empty());
    EXPECT_EQ(client.established, 0);
    EXPECT_NE(client.LogText().find("TLS negotiation failed"), std::string::npos) << client.LogText();
}

// With verification asked for, the server's certificate must chain to the
// CA bundle and name the target host.
TEST_F(SSLSocketTest, VerificationChecksTheBundleAndTheHostName) {
    // The cases part the two checks: the first fails on trust with the right name, the last on the
    // name with a trusted certificate.
    struct Case {
        bool trustCertificate;
        const char* target;
        bool talks;
        const char* why;
    } cases[] = {
        {false, "localhost", false, "self-signed certificate"},
        {true, "localhost", true, ""},
        {true, "elsewhere.test", false, "hostname mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.trustCertificate)
            setenv("SSL_CERT_FILE", certificatePem_.c_str(), 1);
        else
            setenv("SSL_CERT_FILE", "/nonexistent/bundle.pem", 1);
        // Credentials made for the previous case would carry its trust settings along, so they are
        // dropped after SSL_CERT_FILE changes and before the client acquires new ones.
        GetSspiFunctionTable().ForgetClientCredentials();
        std::unique_ptr<ChildProcess> server;
        const int port = StartReversingServer(server, "-tls1_3");
        ASSERT_GT(port, 0);
        TlsLineSocket client;
        client.SetVerifyServer(1);
        client.SetTargetName(c.target);
        TalkThroughTls(client, port);
        EXPECT_EQ(client.established, c.talks ? 1 : 0) << client.LogText();
        EXPECT_EQ(client.lines.size(), c.talks ? 1u : 0u);
        EXPECT_NE(client.LogText().find(c.why), std::string::npos) << client.LogText();
    }
}

// A mail server: STARTTLS switches to TLS with the loaded certificate, or
// answers 454 and stays plain without one.
class StartTlsServer : public TlsLineSocket {
public:
    StartTlsServer() {
        onLine = [](TlsLineSocket& s, const std::string& line) {
            if (line.rfind("EHLO", 0) == 0) {
                s.SendLine("250-test.local");
                s.SendLine("250 STARTTLS");
            } else if (line == "STARTTLS") {
                // Credentials come first, because after a 220 answer the client expects TLS and
                // there is no way back to 454.
                if (!s.AcquireCredentials(true)) {
                    s.SendLine("454 TLS not available");
                    return;
                }
                // Commands sent in the clear behind STARTTLS would otherwise still be in the
                // buffer and be handled as if they had come through TLS.
                static_cast<StartTlsServer&>(s).DropPlainInput();
                s.StartTls(true);
                s.SendLine("220 Ready to start TLS"); // leaves in the clear
            } else if (line == "QUIT") {
                s.SendLine("221 bye");
                s.Close();
            } else {
                s.SendLine(("250 got " + line).c_str());
            }
        };
    }
};

TEST_F(SSLSocketTest, StartTlsServerTalksToOpensslClient) {
    for (const char* protocol : {"-tls1_2", "-tls1_3"}) {
        SCOPED_TRACE(protocol);
        Listener listener;
        // -quiet also turns off the command letters of s_client; without it, a line starting with
        // Q would end the client instead of being sent. -crlf turns the LF of the lines written
        // below into CR LF.
        ChildProcess client({"openssl", "s_client", "-starttls", "smtp", "-connect",
                             "127.0.0.1:" + std::to_string(listener.Port()), "-crlf", "-quiet", protocol},
                            (dir_.Path() / "s_client.txt").string());
        StartTlsServer server;
        qm::UniqueFd s = listener.Accept();
        ASSERT_TRUE(s);
        server.CreateSocketEvent();
        server.AttachAccepted(std::move(s));
        // The greeting opens the dialogue: s_client waits for it before it sends EHLO and
        // STARTTLS.
        server.SendLine("220 test.local ESMTP");
        ASSERT_TRUE(DriveAll({&server}, [&] { return server.established == 1; }))
            << server.LogText() << client.Output();
        // Written after the handshake is done, so both lines travel through TLS. The answer to
        // PING shows that data flows both ways before QUIT closes the session.
        client.Write("PING\nQUIT\n");
        ASSERT_TRUE(DriveAll({&server}, [&] { return !server.closes.empty(); })) << server.LogText();
        EXPECT_EQ(client.WaitExit(), 0);
        EXPECT_TRUE(client.WaitForOutput("221 bye")) << client.Output();
        EXPECT_NE(client.Output().find("250 got PING"), std::string::npos) << client.Output();
        // EHLO and STARTTLS are recorded in the same list as the lines sent through TLS, so the
        // count is a lower bound and the last line is what matters.
        ASSERT_GE(server.lines.size(), 2u);
        EXPECT_EQ(server.lines.back(), "QUIT");
        EXPECT_NE(server.LogText().find(std::string(protocol) == "-tls1_2" ? "TLSv1.2" : "TLSv1.3"), std::string::npos);
    }
}

TEST_F(SSLSocketTest, WithoutServerCertificateStartTlsIsRefusedAndTheSessionStaysPlain) {
    // SetUp loads a certificate again for each test, so the removal does not carry over.
    GetSspiFunctionTable().SetServerCertificate(nullptr);
    Listener listener;
    TlsLineSocket client;
    client.onConnect = [](TlsLineSocket& s, bool ok) {
        if (ok) s.SendLine("STARTTLS");
    };
    client.onLine = [](TlsLineSocket& s, const std::string& line) {
        if (line.rfind("454", 0) == 0) s.SendLine("NOOP");
    };
    client.CreateSocketEvent();
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.Port()));
    StartTlsServer server;
    EXPECT_FALSE(server.AcquireCredentials(true));
    // The client alone is driven here, as the server has no socket yet. The system completes the
    // connection from the listener's backlog, without Accept.
    ASSERT_TRUE(DriveAll({&client}, [&] { return client.State() == CEventSocket::Connected; }));
    qm::UniqueFd s = listener.Accept();
    ASSERT_TRUE(s);
    server.CreateSocketEvent();
    server.AttachAccepted(std::move(s));
    // Two lines prove the point: the 454 makes the client send NOOP, and its answer shows that the
    // session still works in the clear.
    ASSERT_TRUE(DriveAll({&client, &server}, [&] { return client.lines.size() == 2; }));
    EXPECT_EQ(client.lines, (std::vector<std::string>{"454 TLS not available", "250 got NOOP"}));
    EXPECT_FALSE(server.TlsActive());
    client.Close();
    server.Close();
}

// A TLS client over memory buffers whose ciphertext the test sends in the
// pieces it chooses.
class MemoryTlsClient {
public:
    explicit MemoryTlsClient(int port) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // With TLS 1.3 the client's handshake completes while its Finished is still in the buffer,
        // so a test can send application data along with it.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
        ssl_ = SSL_new(ctx_);
        // Both buffers now belong to the SSL object and are released by SSL_free in the
        // destructor.
        SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_connect_state(ssl_);
        socket_ = qm::CreateTcpSocket();
        uint32_t lo = 0;
        qm::ParseDottedAddress("127.0.0.1", lo);
        qm::StartConnect(socket_.get(), qm::SocketAddress{lo, qm::HostToNetworkPort(uint16_t(port))});
    }
    ~MemoryTlsClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    // Ciphertext the library has written and not yet taken.
    std::string TakeCipher() {
        std::string out;
        char chunk[4096];
        for (int n; (n = BIO_read(SSL_get_wbio(ssl_), chunk, sizeof chunk)) > 0;) out.append(chunk, size_t(n));
        return out;
    }
    void SendRaw(const std::string& bytes) {
        size_t done = 0;
        const uint32_t start = qm::TickCount();
        // A send may take a part or nothing, so it is repeated from where it stopped. The limit of
        // 20 seconds keeps a peer that does not read from hanging the test.
        while (done < bytes.size() && qm::TickCount() - start < 20000) {
            int error = 0;
            long n = qm::SendBytes(socket_.get(), bytes.data() + done, bytes.size() - done, &error);
            if (n > 0) done += size_t(n);
        }
    }
    // Moves what arrived into the library.
    void Pump() {
        char chunk[16384];
        int error = 0;
        for (long n; (n = qm::ReceiveBytes(socket_.get(), chunk, sizeof chunk, &error)) > 0;)
            BIO_write(SSL_get_rbio(ssl_), chunk, int(n));
    }
    SSL* Ssl() { return ssl_; }

private:
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    qm::UniqueFd socket_;
};

// The server side is a TLS socket from the first byte, driven on this
// thread, so the test decides what arrives in which read.
class RecordsTest : public SSLSocketTest {
protected:
    // Brings up both ends on one thread: DriveAll runs the server, and its condition runs the
    // client.
    void Accept(MemoryTlsClient& client) {
        qm::UniqueFd s = listener_.Accept();
        ASSERT_TRUE(s);
        server_.CreateSocketEvent();
        server_.AttachAccepted(std::move(s));
        ASSERT_TRUE(server_.AcquireCredentials(true));
        server_.StartTls(true);
        // The handshake up to the client's Finished, which stays unsent.
        ASSERT_TRUE(DriveAll({&server_}, [&] {
            client.Pump();
            // OpenSSL keeps one error queue per thread and both ends share this one, so leftovers
            // are cleared before the client's next step.
            ERR_clear_error();
            const bool done = SSL_do_handshake(client.Ssl()) == 1;
            // Skipped once the handshake is done, which leaves the Finished in the buffer for the
            // first TakeCipher of the test.
            if (!done) client.SendRaw(client.TakeCipher());
            return done;
        }));
    }
    bool DriveServer(const std::function<bool()>& done) { return DriveAll({&server_}, done); }

    Listener listener_;
    TlsLineSocket server_;
};

TEST_F(RecordsTest, RequestBehindFinishedSplitAndJoinedRecordsAndCloseNotify) {
    MemoryTlsClient client(listener_.Port());
    Accept(client);
    // The first request leaves in the same write as the client's Finished.
    ASSERT_EQ(SSL_write(client.Ssl(), "FIRST\r\n", 7), 7);
    // Carries the Finished and the FIRST record. The server has to go on to the second after
    // completing the handshake, as nothing more is sent to wake it.
    client.SendRaw(client.TakeCipher());
    ASSERT_TRUE(DriveServer([&] { return server_.lines.size() == 1; })) << server_.LogText();
    EXPECT_EQ(server_.established, 1);

    // Two records in one read, delivered in order.
    SSL_write(client.Ssl(), "ONE\r\n", 5);
    SSL_write(client.Ssl(), "TWO\r\n", 5);
    client.SendRaw(client.TakeCipher());
    ASSERT_TRUE(DriveServer([&] { return server_.lines.size() == 3; }));

    // One record over two reads, delivered once.
    SSL_write(client.Ssl(), "THREE\r\n", 7);
    const std::string record = client.TakeCipher();
    const int readsBefore = server_.reads;
    // A TLS record header is 5 bytes long, so this piece holds the header and 4 bytes of the body:
    // the server knows the length but cannot decrypt yet.
    client.SendRaw(record.substr(0, 9));
    // Waiting for the read count makes sure that the first piece was read by itself; otherwise
    // both could arrive together and the split would go untested.
    ASSERT_TRUE(DriveServer([&] { return server_.reads > readsBefore; }));
    EXPECT_EQ(server_.lines.size(), 3u);
    client.SendRaw(record.substr(9));
    ASSERT_TRUE(DriveServer([&] { return server_.lines.size() == 4; }));
    EXPECT_EQ(server_.lines, (std::vector<std::string>{"FIRST", "ONE", "TWO", "THREE"}));

    // 12000 plain bytes leave as records of 5663, 5663 and 674 bytes.
    const std::string payload(12000, 'x');
    server_.QueueSend(payload.data(), int(payload.size()));
    std::vector<int> records;
    int total = 0;
    ASSERT_TRUE(DriveServer([&] {
        client.Pump();
        char chunk[16384];
        // SSL_read returns data from one record at a time, and 16384 bytes is the largest plain
        // content of a record, so each count is the size of one record. 5663 + 5663 + 674 gives
        // 12000.
        for (int n; (n = SSL_read(client.Ssl(), chunk, sizeof chunk)) > 0;) {
            records.push_back(n);
            total += n;
        }
        return total == 12000;
    }));
    EXPECT_EQ(records, (std::vector<int>{5663, 5663, 674}));

    // The client ends TLS, then writes in the clear: the connection ends and
    // the plain line is never delivered.
    SSL_shutdown(client.Ssl());
    // The closing alert and the plain line go out together, so the server may have NOOP in hand
    // when it sees the end of TLS.
    client.SendRaw(client.TakeCipher() + "NOOP\r\n");
    ASSERT_TRUE(DriveServer([&] { return !server_.closes.empty(); }));
    EXPECT_EQ(server_.lines.size(), 4u);
    // An orderly end by the peer is reported once, with error 0, and the socket handle is given
    // up.
    EXPECT_EQ(server_.closes, std::vector<int>{0});
    EXPECT_EQ(server_.SocketHandle(), qm::kNoSocket);
}

TEST_F(RecordsTest, GarbageInsteadOfAHandshakeClosesTheConnection) {
    Listener& listener = listener_;
    qm::UniqueFd c = qm::CreateTcpSocket();
    uint32_t lo = 0;
    qm::ParseDottedAddress("127.0.0.1", lo);
    qm::StartConnect(c.get(), qm::SocketAddress{lo, qm::HostToNetworkPort(uint16_t(listener.Port()))});
    qm::UniqueFd s = listener.Accept();
    ASSERT_TRUE(s);
    server_.CreateSocketEvent();
    server_.AttachAccepted(std::move(s));
    ASSERT_TRUE(server_.AcquireCredentials(true));
    server_.StartTls(true);
    int error = 0;
    // 15 characters and CR LF make 17 bytes. The first byte is 'E', not the type of a TLS
    // handshake record, so negotiation fails.
    qm::SendBytes(c.get(), "EHLO plain.test\r\n", 17, &error);
    ASSERT_TRUE(DriveServer([&] { return !server_.closes.empty(); }));
    // The text is a complete line, so it would show up here if plain input were passed on after
    // StartTls.
    EXPECT_TRUE(server_.lines.empty());
    EXPECT_NE(server_.LogText().find("TLS negotiation failed"), std::string::npos) << server_.LogText();
    EXPECT_NE(server_.LastTlsStatus(), 0);
}

} // namespace
