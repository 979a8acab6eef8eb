// The install survey: the document built from a survey file, and its POST
// over HTTPS to a real TLS server on loopback whose certificate the test makes.
#include "setup/InstallSurvey.h"

#include "foundation/xml/XmlDocument.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace {

// Tests the install survey in three stages: text turned into an XML document, the document posted
// over TLS, and the whole run driven by a configuration file. Build() feeds in a fixed date and
// hash text, so a test can work out the expected hash itself through OpenSSL and compare documents
// byte for byte. The posting tests start a TlsServer, hand it the response with Serve() before
// posting, and read what arrived with Request() afterwards. Where nothing may be sent,
// ConnectionWaiting() on a server not yet serving shows that no client even connected.
constexpr const char* kDate = "2026-03-04T05:06:07Z";
constexpr const char* kHashText = "a fixed text both sides know, for this test..";

// Works the digest out with OpenSSL directly, so the expected value does not rest on the survey's
// own hashing. Each byte becomes two lower-case digits, with a leading zero where needed (10 gives
// "0a"); the third char of the buffer holds the terminating NUL.
std::string OpenSslMd5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// The names of the root's children, in order, and the document's text.
std::vector<std::string> ChildNames(const std::string& xml) {
    CXmlDocument doc;
    EXPECT_TRUE(doc.SetDocument(xml)) << xml;
    std::vector<std::string> names;
    // The search must stand on the root before its children can be entered. If either step fails
    // the list is empty, which then fails the caller's comparison of names.
    if (!doc.FindElement("InstallSurvey") || !doc.EnterElement()) return names;
    while (doc.FindElement()) names.push_back(doc.GetTagNameAt(doc.GetCurrent()));
    return names;
}

// A failed build is recorded as a test failure but does not stop the test: the caller still gets
// the document, in whatever state the build left it.
qmsetup::SurveyDocument Build(const std::string& text) {
    qmsetup::SurveyDocument document;
    std::string error;
    EXPECT_TRUE(qmsetup::BuildSurveyDocument(text, kDate, kHashText, document, error)) << error;
    return document;
}

TEST(InstallSurvey, OneElementPerLineThenDateAndHash) {
    // Section lines and the blank line give no element, and both line endings are accepted. "Role"
    // has no equals sign, yet it gets an element and goes into the hash under its own text.
    const qmsetup::SurveyDocument document = Build("[Survey]\r\nProduct=Quillmere\r\n\r\nSeats=25\r\n[More]\nRole\n");
    EXPECT_EQ(ChildNames(document.xml), (std::vector<std::string>{"Product", "Seats", "Role", "InstallDate", "Hash"}));
    // rfind with position 0 can match only at the start, so this checks a prefix without scanning
    // the rest of the document.
    EXPECT_EQ(document.xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
    EXPECT_NE(document.xml.find("<Product>Quillmere</Product>"), std::string::npos);
    EXPECT_NE(document.xml.find("<InstallDate>" + std::string(kDate) + "</InstallDate>"), std::string::npos);
    // The hash runs over the values in line order, then the date, then the hash text, with no
    // separators and no element names: "Quillmere" + "25" + "Role" + date + text.
    EXPECT_EQ(document.hash, OpenSslMd5Hex(std::string("Quillmere25Role") + kDate + kHashText));
    EXPECT_NE(document.xml.find("<Hash>" + document.hash + "</Hash>"), std::string::npos);
}

TEST(InstallSurvey, MarkupInValuesGoesIntoCdataButHashesUnwrapped) {
    // The first value holds "<" and "&", so it has to be wrapped. The second holds "]]>", the very
    // sequence that ends a CDATA section, so the test does not fix its written form but parses the
    // document and checks that the value comes back whole.
    const qmsetup::SurveyDocument document = Build("Note=a<b & c>d\nPlain=x]]>y\n");
    EXPECT_NE(document.xml.find("<Note><![CDATA[a<b & c>d]]></Note>"), std::string::npos) << document.xml;
    // Both sides hash the value as it stood in the survey file; taking in the CDATA wrapper would
    // give a different digest.
    EXPECT_EQ(document.hash, OpenSslMd5Hex(std::string("a<b & c>d") + "x]]>y" + kDate + kHashText));
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(document.xml));
    ASSERT_TRUE(doc.FindElement("InstallSurvey"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement("Plain"));
    EXPECT_EQ(doc.GetText(), "x]]>y");
}

TEST(InstallSurvey, BlanksAroundTheEqualsSignStayOnTheName) {
    // Only the value is trimmed: " \tvalue " becomes "value", while the name keeps its blank and
    // the tag is written as "Name " at both ends. XML allows white space there, so the document
    // stays well formed.
    const qmsetup::SurveyDocument document = Build("Name = \tvalue \r\nUrl=https://x.example/?a=b\n");
    EXPECT_NE(document.xml.find("<Name >value</Name >"), std::string::npos) << document.xml;
    EXPECT_NE(document.xml.find("<Url>https://x.example/?a=b</Url>"), std::string::npos) << document.xml;
    // The value runs from the first "=".
    EXPECT_EQ(document.hash, OpenSslMd5Hex(std::string("value") + "https://x.example/?a=b" + kDate + kHashText));
}

TEST(InstallSurvey, RefusesWhatCannotBeSentAsXml) {
    std::string large;
    // Ten lines of 494 bytes and two of 495 make 5930 bytes in all. An overlong line would merely
    // end the reading and still give a document, so what is refused here is the total size.
    for (int i = 0; i < 12; ++i) large += "K" + std::to_string(i) + "=" + std::string(490, 'v') + "\n";
    // The first four texts have names that cannot be element names: one with a leading blank, an
    // empty one, one holding "<" and one starting with a digit.
    for (const std::string& text :
         {std::string(" Lead=x\n"), std::string("=x\n"), std::string("a<b=c\n"), std::string("1st=x\n"), large}) {
        qmsetup::SurveyDocument document;
        std::string error;
        EXPECT_FALSE(qmsetup::BuildSurveyDocument(text, kDate, kHashText, document, error)) << text;
        EXPECT_FALSE(error.empty());
    }
}

TEST(InstallSurvey, AnOverlongLineEndsTheReading) {
    // The value alone fills the limit, so with "Long=" in front the line exceeds it by five
    // characters. Neither that line nor the one after it gives an element, yet the build succeeds
    // and closes the document with date and hash.
    const qmsetup::SurveyDocument document =
        Build("First=1\nLong=" + std::string(qmsetup::kSurveyLineLimit, 'x') + "\nAfter=2\n");
    EXPECT_EQ(ChildNames(document.xml), (std::vector<std::string>{"First", "InstallDate", "Hash"}));
}

// ---- HTTPS -------------------------------------------------------------------

// A TLS server on 127.0.0.1 with a self-signed certificate for that address;
// it answers one request with a fixed response.
class TlsServer {
public:
    // The socket listens before the constructor returns, so a client may connect before the
    // serving thread reaches accept; the connection waits in the queue until then.
    TlsServer() {
        MakeCertificate();
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
        socklen_t length = sizeof address;
        // The address was bound with port 0, which lets the system pick a free port. Only
        // getsockname tells which one, and Url() needs it.
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // The thread uses the socket and the TLS context, so it must end before they are released. A
    // test that calls Serve() must also cause a connection, otherwise this join waits in accept
    // for good.
    ~TlsServer() {
        if (thread_.joinable()) thread_.join();
        close(fd_);
        SSL_CTX_free(ctx_);
    }

    std::string Url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    std::string CaFile() const { return caFile_.string(); }

    // Answers the next connection with this response.
    void Serve(std::string response) {
        // The response is copied into the thread because the argument is gone once Serve()
        // returns. Assigning over a thread that is still joinable ends the process, so call
        // Serve() once per server unless Request() has joined the earlier thread.
        thread_ = std::thread([this, response] { ServeOne(response); });
    }
    // The request received (after the connection was served).
    std::string Request() {
        // Joining first means the thread has finished writing request_, so it can be read without
        // a lock.
        if (thread_.joinable()) thread_.join();
        return request_;
    }
    // True when a connection waits that nobody accepted.
    bool ConnectionWaiting() {
        // Accept would block when nobody has connected, so the socket is made non-blocking for
        // this one call. The old flags go back afterwards because ServeOne() counts on accept
        // waiting. A connection found here is taken off the queue and closed, so a second call
        // would not see it again.
        const int flags = fcntl(fd_, F_GETFL);
        fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
        const int client = accept(fd_, nullptr, nullptr);
        fcntl(fd_, F_SETFL, flags);
        if (client < 0) return false;
        close(client);
        return true;
    }

private:
    // Makes one certificate serve both ends: the server presents it, and the client gets the same
    // certificate as its authority file. That works because subject and issuer are the same name
    // and the certificate is signed with its own key.
    void MakeCertificate() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The version field counts from zero, so 2 means X.509 version 3, the one that may carry
        // the extensions added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago until a day from now, so a small difference between clocks does
        // not make it "not yet valid".
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        // A client that connects to an IP address looks for it among the subject's alternative
        // names, so the common name alone would not do. CA:TRUE lets the certificate act as the
        // authority that signed it.
        for (auto [nid, value] :
             {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        // The signature covers the extensions, names and dates, so signing has to come after all
        // of them are set.
        X509_sign(cert, key, EVP_sha256());
        caFile_ = dir_.Path() / "ca.pem";
        FILE* out = std::fopen(caFile_.c_str(), "w");
        PEM_write_X509(out, cert);
        std::fclose(out);
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(ctx_, cert);
        SSL_CTX_use_PrivateKey(ctx_, key);
        // The context holds its own references to certificate and key, so the local ones can be
        // dropped here.
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    // Handles a single connection: reads one whole request into request_, then sends the response.
    // When the client turns the certificate down, the handshake fails and the connection is closed
    // with nothing read or sent.
    void ServeOne(const std::string& response) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            char buffer[4096];
            // npos stands for "end of the headers not seen yet"; no request is that large, so the
            // loop keeps reading until the real size is known.
            size_t wanted = std::string::npos;
            for (;;) {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0) break;
                request_.append(buffer, got);
                const auto end = request_.find("\r\n\r\n");
                if (end != std::string::npos && wanted == std::string::npos) {
                    const auto length = request_.find("Content-Length: ");
                    // The full size is the header part, its four-byte blank line and the body; 16
                    // is the length of "Content-Length: ". With the headers ending at 120 and a
                    // length of 45, reading stops at 169 bytes. Without a length the request ends
                    // with its headers.
                    wanted =
                        end + 4 +
                        (length == std::string::npos ? 0 : std::strtoul(request_.c_str() + length + 16, nullptr, 10));
                }
                if (request_.size() >= wanted) break;
            }
            SSL_write(ssl, response.data(), static_cast<int>(response.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(client);
    }

    qmtest::TempDir dir_{"qmsetup-tls"};
    std::filesystem::path caFile_;
    SSL_CTX* ctx_ = nullptr;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::string request_;
};

// The length is taken from the body, so an empty body is announced as 0 rather than left open.
// "Connection: close" matches a server that answers one request per connection.
std::string HttpResponse(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The server's own certificate is named as the authority, without which a self-signed certificate
// would be turned down.
qmsetup::SurveyTransport TrustingTransport(const TlsServer& server) {
    qmsetup::SurveyTransport transport;
    transport.caFile = server.CaFile();
    return transport;
}

TEST(InstallSurveyPost, PostsTheDocumentAndReturnsTheAnswer) {
    TlsServer server;
    server.Serve(HttpResponse("200 OK", "thanks"));
    std::string error;
    const std::string document = "<?xml version=\"1.0\"?>\r\n<InstallSurvey/>\r\n";
    const auto answer = qmsetup::PostSurveyXml(server.Url("/survey/post"), document, error, TrustingTransport(server));
    ASSERT_TRUE(answer) << error;
    EXPECT_EQ(*answer, "thanks");
    const std::string request = server.Request();
    EXPECT_EQ(request.rfind("POST /survey/post HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nContent-Type: text/xml\r\n"), std::string::npos);
    EXPECT_NE(request.find("\r\nContent-Length: " + std::to_string(document.size()) + "\r\n"), std::string::npos);
    // The body must be the document byte for byte, so the end of the request is compared with it,
    // including its final line break.
    EXPECT_EQ(request.substr(request.size() - document.size()), document);
}

TEST(InstallSurveyPost, FailuresSayWhatWentWrong) {
    struct Case {
        const char* response;
        const char* status;
        const char* error;
    } cases[] = {
        {"", "200 OK", "No response back from server"},
        {"broken", "500 Internal Server Error", "status 500"},
    };
    // A server answers one connection only, so each case makes its own. A 200 with an empty body
    // counts as a failure as much as a 500 does.
    for (const Case& c : cases) {
        TlsServer server;
        server.Serve(HttpResponse(c.status, c.response));
        std::string error;
        EXPECT_FALSE(qmsetup::PostSurveyXml(server.Url("/"), "<x/>", error, TrustingTransport(server)));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(InstallSurveyPost, NeverSpeaksPlainHttpOrToAnUntrustedServer) {
    TlsServer server;
    std::string error;
    std::string plain = server.Url("/");
    // Swaps the five characters of "https" for "http", so the address still points to the same
    // port, where a connection would be noticed.
    plain.replace(0, 5, "http");
    EXPECT_FALSE(qmsetup::PostSurveyXml(plain, "<x/>", error, TrustingTransport(server)));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(server.ConnectionWaiting());

    // This time the client does connect, so the thread must be serving. The handshake then fails
    // on the unknown certificate, which also lets the thread end and the destructor's join return.
    server.Serve(HttpResponse("200 OK", "thanks"));
    error.clear();
    EXPECT_FALSE(qmsetup::PostSurveyXml(server.Url("/"), "<x/>", error)); // the system's authorities only
    EXPECT_FALSE(error.empty());
}

// The whole export path with a configuration file of its own.
class InstallSurveyRun : public ::testing::Test {
protected:
    // Keeps a copy of the variable, since later setenv calls may invalidate the pointer getenv
    // gave. hadConfig_ tells an unset variable from an empty one, so TearDown() can restore either
    // state for the tests that follow in this process.
    void SetUp() override {
        const char* old = std::getenv("QUILLMERE_CONFIG");
        if (old) oldConfig_ = old;
        hadConfig_ = old != nullptr;
        surveyFile_ = dir_.WriteFile("survey.ini", "[Install]\nProduct=Quillmere\nSeats=25\n").string();
    }
    void TearDown() override {
        if (hadConfig_)
            setenv("QUILLMERE_CONFIG", oldConfig_.c_str(), 1);
        else
            unsetenv("QUILLMERE_CONFIG");
    }
    // Must run before RunInstallSurvey, which finds its settings through this variable. The lines
    // go under the [Quillmere] section, and setenv copies the path, so the temporary string may
    // end with the statement.
    void Configure(const std::string& lines) {
        setenv("QUILLMERE_CONFIG", dir_.WriteFile("quillmere.conf", "[Quillmere]\n" + lines).c_str(), 1);
    }

    qmtest::TempDir dir_{"qmsetup-survey"};
    std::string surveyFile_;
    std::string oldConfig_;
    bool hadConfig_ = false;
};

TEST_F(InstallSurveyRun, SendsToTheConfiguredAddressWithTheConfiguredHashText) {
    TlsServer server;
    Configure("SurveyURL=" + server.Url("/survey") + "\nSurveyHashText=" + kHashText + "\n");
    server.Serve(HttpResponse("200 OK", "ok"));
    const std::time_t now = 1772600767; // 2026-03-04T05:06:07Z
    // The empty first argument leaves the choice of address to the configuration. The time is the
    // same instant as kDate and the hash text is the same too, so the body must equal what Build()
    // gives for the same lines.
    const qmsetup::SurveyResult result = qmsetup::RunInstallSurvey("", surveyFile_, now, TrustingTransport(server));
    EXPECT_EQ(result.error, "");
    EXPECT_TRUE(result.sent);
    const std::string expected = Build("[Install]\nProduct=Quillmere\nSeats=25\n").xml;
    const std::string request = server.Request();
    EXPECT_EQ(request.substr(request.size() - expected.size()), expected);
}

TEST_F(InstallSurveyRun, SendsNothingWithoutAConfiguredAddress) {
    TlsServer server;
    Configure("SurveyHashText=x\n");
    // An address from the caller is not enough without a configured one. That is not a failure
    // either: nothing is sent and the error stays empty.
    const qmsetup::SurveyResult result =
        qmsetup::RunInstallSurvey(server.Url("/survey"), surveyFile_, 0, TrustingTransport(server));
    EXPECT_FALSE(result.sent);
    EXPECT_EQ(result.error, "");
    EXPECT_FALSE(server.ConnectionWaiting());
}

TEST_F(InstallSurveyRun, RefusesAnotherAddressAndReportsAMissingFile) {
    TlsServer server;
    Configure("SurveyURL=" + server.Url("/survey") + "\n");
    // The caller's address differs from the configured one, so nothing goes to either and the
    // error names the refused address. The survey file itself is readable, and counted is true
    // although nothing was sent.
    qmsetup::SurveyResult result =
        qmsetup::RunInstallSurvey("https://elsewhere.example/survey", surveyFile_, 0, TrustingTransport(server));
    EXPECT_FALSE(result.sent);
    EXPECT_TRUE(result.counted);
    EXPECT_NE(result.error.find("elsewhere.example"), std::string::npos);
    EXPECT_FALSE(server.ConnectionWaiting());

    // The address is left to the configuration here, so the missing file is the only thing that
    // can fail; in that case counted stays false.
    result = qmsetup::RunInstallSurvey("", dir_.Str() + "/missing.ini", 0, TrustingTransport(server));
    EXPECT_FALSE(result.sent);
    EXPECT_FALSE(result.counted);
    EXPECT_EQ(result.error, "Unable to open " + dir_.Str() + "/missing.ini");
    EXPECT_FALSE(server.ConnectionWaiting());
}

} // namespace
