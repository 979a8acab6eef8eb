#pragma once
// CHTTPSocket: one accepted web connection on the completion port. It reads
// one request (request line, header fields, a POST body), answers with a
// file of the Templates folder or with what the dynamic handler produces,
// in HTTP/1.0 form with "Connection: close", and closes. HTTPS connections
// are the same object with TLS in the server role underneath.
#include "foundation/files/FileMap.h"
#include "foundation/tls/SSLIOCSocket.h"
#include "platform/UniqueFd.h"
#include "services/HttpRecords.h"
#include "web/HTTPThread.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class CHTTPSocket : public CSSLIOCSocket {
public:
    // Request limits; each has its own status answer.
    static constexpr size_t kMaxLine = 4095;
    static constexpr int kMaxHeaderLines = 100;
    static constexpr uint64_t kMaxHeaderBytes = 64 * 1024;
    // The operation of the packet that asks a connection to check its
    // request time-out (posted by the listener's timer).
    static constexpr int kIoCheckTimeout = 3;

    // The largest body a request may announce, chosen once its header is
    // complete (the sessions may raise it for a logged-on caller); without
    // one, DefaultBodyCap.
    // The hook may mark the request kPageAnswersOversize.
    using BodyCapHook = std::function<uint64_t(HttpRequest&)>;
    // HTTP/MaxRequestMB (2048 when missing or not above 0).
    static uint64_t DefaultBodyCap();

    // closedThread: the thread that hears MsgHttpSocketClosed; `dynamic` and
    // `bodyCap` belong to the web server, which outlives its connections.
    CHTTPSocket(qm::UniqueFd socket, int listenPort, bool https, uint32_t closedThread,
                const CHTTPThread::DynamicHandler& dynamic, const BodyCapHook& bodyCap);
    ~CHTTPSocket() override;

    void OnConnect(int a, int b) override;
    void OnReadComplete(int fill) override;
    void OnWriteComplete(int bytes) override;
    void Close(int error) override;
    void OnIoComplete(int bytes, int operation) override;
    void OnTlsEstablished() override;

    // One line of the header (without its line end).
    void ParseLine(const char* line);
    // Maps a request path onto the Templates folder; throws the status
    // (400, 403, 404) as an int.
    static ResolvedPath ResolvePath(const std::string& path, bool dynamicAllowed);
    static bool IsDynamicExtension(const std::string& segment);
    // "Thu, 01 Jan 1970 00:00:00 GMT" in English whatever the locale.
    static std::string HttpDate(int64_t seconds);
    static const char* ReasonText(int code);

    HttpRequest& Request() { return *request_; }
    HttpResponse& Response() { return *response_; }
    CFilemap& BodyStore() { return body_; }
    int ListenPort() const { return listenPort_; }
    bool Dispatched() const { return dispatched_; }
    // Whether the request is complete or refused, so that its answer (or a
    // worker handling it) is under way; safe from any thread while the
    // connection lives.
    bool Answering() const { return answering_.load(std::memory_order_relaxed); }
    // Tells this connection from a later one at the same address.
    uint64_t Serial() const { return serial_; }

    // The request time-out in seconds (setting HTTP/RequestTimeout).
    static unsigned RequestTimeoutSeconds();

    // A Content-Length value: digits only, at most kMaxContentLength.
    static std::optional<uint64_t> ParseContentLength(std::string_view text);
    static constexpr uint64_t kMaxContentLength = uint64_t(INT64_MAX);

private:
    void TakeByte(char c);
    // False for a malformed value or one that differs from an earlier one.
    bool TakeContentLength(std::string_view text);
    void EndHeader();
    void Dispatch();
    void OpenStaticFile();
    void WriteHeader();
    void SendStatus(int code);
    void Pump();
    void CloseFile();
    void LogText(int level, int textId, ...);
    void LogReceived(const char* line);
    bool HeaderDone() const { return bodyPhase_ || dispatched_ || statusSent_; }

    uint64_t serial_;
    int listenPort_;
    bool https_;
    const CHTTPThread::DynamicHandler& dynamic_;
    const BodyCapHook& bodyCap_;
    uint32_t closedThread_;
    std::string line_;
    bool lineSeen_ = false; // the request line has been read
    bool bodyPhase_ = false;
    bool dispatched_ = false;
    bool statusSent_ = false;
    std::atomic<bool> answering_{false};
    bool pageAnswer_ = false; // a page of the dynamic handler, not a file
    bool closed_ = false;
    bool writing_ = false;
    int headerLines_ = 0;
    uint64_t headerBytes_ = 0;
    uint64_t announced_ = 0;
    std::optional<uint64_t> contentLength_;
    bool transferEncoding_ = false;
    // Bodies from this size on leave the heap trimmed when their connection goes.
    static constexpr uint64_t kTrimAfterBody = 1024 * 1024;
    std::unique_ptr<HttpRequest> request_;
    std::unique_ptr<HttpResponse> response_;
    std::string resolvedPath_;
    qm::UniqueFd file_;
    bool headOnly_ = false;
    std::string bodyText_;
    bool bodyDue_ = false;
    CFilemap body_;
};
