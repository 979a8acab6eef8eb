/*
 * Runs an HTTPS server built on CSSLIOCSocket and checks it with curl and with an OpenSSL client
 * whose bytes pass through memory buffers. A connection collects its request, queues one answer
 * and closes after the last write; as it goes, its request, session log and handshake flag are
 * copied into a list guarded by a mutex, which the test thread reads. Tests therefore wait for the
 * closed count before they look at an outcome. The certificate is loaded before any server starts,
 * and a test that needs none removes it first.
 */
#include <gtest/gtest.h>

#include "foundation/net/IOCConnectionSet.h"
#include "foundation/net/IOCThread.h"
#include "foundation/net/tests/SocketTestSupport.h"
#include "foundation/tls/SSLIOCSocket.h"
#include "foundation/tls/tests/SSLSocketTestSupport.h"
#include "platform/Socket.h"
#include "platform/SocketEvent.h"
#include "platform/Wait.h"
#include "testsupport/IocHarness.h"

#include <openssl/err.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using qmtest::CertificateFolderScope;
using qmtest::ChildProcess;
using qmtest::CommandResult;
using qmtest::RunCommand;

// One request per connection: reads up to the empty line, answers with a
// body of the asked size and closes once the answer is out.
class HttpsConnection : public qmtest::IocServedConnection<CSSLIOCSocket> {
public:
    HttpsConnection(qm::UniqueFd socket, bool tls) : IocServedConnection(std::move(socket)), tls_(tls) {}

    // The lock is held over the whole start, so TLS is set up before the first read is issued.
    // When no credentials can be had, StartTls is skipped and the connection goes on in the clear,
    // which the test without a certificate relies on.
    void Begin() override {
        CSingleCrit guard(ConnectionLock());
        if (tls_ && AcquireCredentials()) StartTls();
        IssueRead();
    }
    void OnReadComplete(int fill) override {
        CIOCSocket::OnReadComplete(fill);
        // A request may arrive over several reads, so the bytes are gathered here and the receive
        // buffer is emptied before the next one.
        request_.append(ReceiveBuffer().Data(), size_t(fill));
        ReceiveBuffer().Clear();
        // Once an answer is queued, later bytes are still recorded in request_ but cannot cause a
        // second answer.
        if (answered_ || request_.find("\r\n\r\n") == std::string::npos) return;
        answered_ = true;
        size_t size = 12;
        // The prefix is 10 characters long, and stoul stops at the blank after the digits. "GET
        // /size/20 HTTP/1.0" thus gives 20: "hello, world" followed by 8 times 'b'. Any other path
        // keeps the default of 12, just the greeting.
        if (size_t at = request_.find("GET /size/"); at != std::string::npos)
            size = std::stoul(request_.substr(at + 10));
        std::string body(size, 'b');
        // The greeting takes 12 bytes, so a shorter body stays all 'b' and keeps the length that
        // was asked for.
        if (size >= 12) body.replace(0, 12, "hello, world");
        std::string answer =
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        QueueSend(answer.data(), int(answer.size()));
    }
    // A long answer needs several writes. Closing before the queue is empty would cut it off short
    // of its Content-Length.
    void OnWriteComplete(int) override {
        if (QueuedSendBytes() > 0)
            IssueWrite();
        else
            Close(0);
    }
    // The base class handles the event first; the flag then lets a test tell a finished handshake
    // from a connection that stayed plain or failed.
    void OnTlsEstablished() override {
        CSSLIOCSocket::OnTlsEstablished();
        established = true;
    }
    std::string Request() const { return request_; }

    bool established = false;

private:
    bool tls_;
    std::string request_;
    bool answered_ = false;
};

// What each connection did, kept as it closes.
class HttpsOutcomes {
public:
    struct Outcome {
        bool established;
        std::string request;
        std::string log;
    };
    // Returns a copy made under the lock, so the caller can go through it while further
    // connections close.
    std::vector<Outcome> Finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

protected:
    // Copies everything a test may ask about, because the connection itself cannot be used after
    // it has gone.
    void Keep(HttpsConnection& gone) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_.push_back({gone.established, gone.Request(), gone.SessionLog().GetText()});
    }

private:
    std::mutex mutex_;
    std::vector<Outcome> finished_;
};

// Two workers. The outcomes come first among the bases: they exist before
// the acceptor starts and outlive the workers.
class HttpsServer : public HttpsOutcomes, public qmtest::IocServer<HttpsConnection> {
public:
    explicit HttpsServer(bool tls)
        : IocServer(
              2, [tls](qm::UniqueFd socket) { return new HttpsConnection(std::move(socket), tls); },
              [this](HttpsConnection& gone) { Keep(gone); }, 16) {
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // start is reported and the test runs on.
        EXPECT_TRUE(Ready());
    }
    ~HttpsServer() { EXPECT_TRUE(Stop()); }
};

class SSLIOCSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        qmtest::UseSourceLanguageFile();
        ASSERT_FALSE(qmtest::LoadSelfSignedServerCertificate(sslTls_).empty());
        certificatePem_ = GetSspiFunctionTable().CurrentServerCertificate()->certificate->path;
    }
    CommandResult Curl(const std::string& scheme, int port, const std::string& path,
                       const std::vector<std::string>& options) {
        std::vector<std::string> args{
            "curl",     "-sS",           "--max-time", "30",
            "--cacert", certificatePem_, "--resolve",  "localhost:" + std::to_string(port) + ":127.0.0.1"};
        args.insert(args.end(), options.begin(), options.end());
        args.push_back(scheme + "://localhost:" + std::to_string(port) + path);
        return RunCommand(args);
    }

    CertificateFolderScope folder_;
    CSettings sslTls_;
    // Holds the path of the certificate file, not its text; curl gets it as its CA file.
    std::string certificatePem_;
};

TEST_F(SSLIOCSocketTest, CurlGetsAnswersOverTls12And13) {
    HttpsServer server(true);
    struct Case {
        std::vector<std::string> options;
        const char* path;
        size_t size;
        const char* protocol;
    } cases[] = {
        {{"--tlsv1.2", "--tls-max", "1.2"}, "/", 12, "TLSv1.2"},
        {{"--tlsv1.3"}, "/", 12, "TLSv1.3"},
        {{"--tlsv1.3"}, "/size/100000", 100000, "TLSv1.3"}, // many records, many writes
        {{"--tlsv1.2", "--tls-max", "1.2"}, "/size/30000", 30000, "TLSv1.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The server is shared by all cases, so the wait below counts from the number of
        // connections already finished.
        const size_t before = server.Finished().size();
        CommandResult got = Curl("https", server.Port(), c.path, c.options);
        EXPECT_EQ(got.status, 0) << got.output;
        ASSERT_EQ(got.output.size(), c.size) << got.output.substr(0, 300);
        EXPECT_EQ(got.output.substr(0, 12), "hello, world");
        // curl can return before the server has recorded the close. Without this wait, back()
        // could be the outcome of the previous case, or the list could still be empty.
        ASSERT_TRUE(server.WaitForClosed(int(before) + 1));
        HttpsOutcomes::Outcome outcome = server.Finished().back();
        EXPECT_TRUE(outcome.established);
        EXPECT_NE(outcome.request.find(std::string("GET ") + c.path + " HTTP/1.1"), std::string::npos);
        EXPECT_NE(outcome.log.find(c.protocol), std::string::npos) << outcome.log;
    }
    // Protocols below TLS 1.2 are refused.
    CommandResult old = Curl("https", server.Port(), "/", {"--tlsv1.0", "--tls-max", "1.1"});
    EXPECT_NE(old.status, 0);
}

// A TLS 1.3 client that sends its request in the same write as its Finished:
// the answer comes without the client sending anything more.
TEST_F(SSLIOCSocketTest, RequestInTheSameReadAsFinishedIsAnswered) {
    HttpsServer server(true);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // In TLS 1.3 the client is done as soon as it has the server's Finished, with its own still to
    // send. In a full TLS 1.2 handshake it would have to send its Finished first and wait for the
    // reply.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL* ssl = SSL_new(ctx);
    // The SSL object takes ownership of both memory buffers, so SSL_free releases them too. The
    // first one holds incoming ciphertext, the second outgoing.
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl);
    qm::UniqueFd s = qmtest::ConnectLoopback(server.Address());
    ASSERT_TRUE(s);
    // Empties the outgoing buffer into the socket. The inner loop goes on after a partial send,
    // since the bytes taken from the buffer exist nowhere else.
    auto flush = [&] {
        char chunk[16384];
        for (int n; (n = BIO_read(SSL_get_wbio(ssl), chunk, sizeof chunk)) > 0;) {
            int done = 0;
            while (done < n) {
                int error = 0;
                long sent = qm::SendBytes(s.get(), chunk + done, size_t(n - done), &error);
                if (sent > 0) done += int(sent);
            }
        }
    };
    // Moves what has arrived into the incoming buffer and stops when a receive yields nothing; it
    // sends nothing itself.
    auto pump = [&] {
        char chunk[16384];
        int error = 0;
        for (long n; (n = qm::ReceiveBytes(s.get(), chunk, sizeof chunk, &error)) > 0;)
            BIO_write(SSL_get_rbio(ssl), chunk, int(n));
        return error;
    };
    ASSERT_TRUE(qmtest::WaitFor([&] {
        pump();
        ERR_clear_error();
        // On success this returns before flush, which leaves the client's Finished in the outgoing
        // buffer for the request to join.
        if (SSL_do_handshake(ssl) == 1) return true;
        flush();
        return false;
    }));
    const std::string request = "GET /size/20 HTTP/1.0\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl, request.data(), int(request.size())), int(request.size()));
    flush(); // Finished and the request together
    std::string answer;
    // This loop reads but does not flush, so the answer has to come from what was sent above. The
    // 20 byte body is the 12 byte greeting and 8 times 'b'.
    ASSERT_TRUE(qmtest::WaitFor([&] {
        pump();
        char chunk[4096];
        for (int n; (n = SSL_read(ssl, chunk, sizeof chunk)) > 0;) answer.append(chunk, size_t(n));
        return answer.find("hello, worldbbbbbbbb") != std::string::npos;
    })) << answer;
    EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

TEST_F(SSLIOCSocketTest, WithoutServerCertificateTheConnectionStaysPlain) {
    // Removed before the server starts, so no connection can pick up the certificate that SetUp
    // loaded.
    GetSspiFunctionTable().SetServerCertificate(nullptr);
    HttpsServer server(true);
    CommandResult plain = Curl("http", server.Port(), "/", {});
    EXPECT_EQ(plain.status, 0) << plain.output;
    EXPECT_EQ(plain.output, "hello, world");
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_FALSE(server.Finished()[0].established);
}

// The request line is not a valid TLS record, so the handshake fails. The empty request shows that
// the plain bytes did not reach OnReadComplete as data.
TEST_F(SSLIOCSocketTest, PlainBytesOnATlsConnectionCloseIt) {
    HttpsServer server(true);
    CommandResult plain = Curl("http", server.Port(), "/", {});
    EXPECT_NE(plain.status, 0);
    ASSERT_TRUE(server.WaitForClosed(1));
    HttpsOutcomes::Outcome outcome = server.Finished()[0];
    EXPECT_FALSE(outcome.established);
    EXPECT_TRUE(outcome.request.empty());
    EXPECT_NE(outcome.log.find("TLS negotiation failed"), std::string::npos) << outcome.log;
}

} // namespace
