/*
 * Serves one HTTP connection from accept to close, with a single request and a single answer.
 * Received bytes are gathered into header lines, each line fills the request record, and the blank
 * line decides whether a body follows or the request is dispatched at once. Dispatch resolves the
 * path, runs the dynamic handler or opens a file, queues the header and starts Pump, which keeps
 * one write under way until everything is sent and then closes. Errors at any stage go to
 * SendStatus, which replaces what is still queued by a short status answer. The flags dispatched_,
 * statusSent_, writing_ and closed_ keep these steps from running twice.
 */
#include "web/HTTPSocket.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/files/DateTime.h"
#include "foundation/files/MimeLookup.h"
#include "foundation/log/Log.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/Str.h"
#include "platform/Socket.h"
#include "platform/ThreadMessages.h"
#include "platform/Tick.h"
#include "services/HttpStatus.h"
#include "services/RequestLimits.h"
#include "services/URLDecoder.h"
#include "services/WebLog.h"
#include "services/WebServerHook.h"
#include "web/HTTPThread.h"

#include <fcntl.h>
#include <malloc.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

constexpr size_t kFileChunk = 8196;

// The policy of every page: what the pages' own <meta> policies allow at most
// (the message view's, whose frame shows a mail's inline styles and, when
// asked for, outside images); a page's <meta> narrows it further. Only this
// server may frame a page.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: http: https:; "
    "connect-src 'self'; frame-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'self'";
constexpr size_t kWriteAhead = 4096;

// Starts at 1 and is atomic, so sockets made on different threads get different serials. Close
// sends the serial along with the socket's address.
std::atomic<uint64_t> g_nextSerial{1};

// Returns -1 for anything that is no hex digit, the terminating NUL included; the percent decoding
// in ParseLine relies on that to stop at the end of the line.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool AllDots(const std::string& segment) { return segment.find_first_not_of('.') == std::string::npos; }

// Trailing slashes go, so "/srv/t//" becomes "/srv/t", while a lone "/" stays. ResolvePath
// compares folder names with this text and would miss the root if a slash were left on it.
std::string Templates() {
    std::string root = GlobalSettings("Directories").GetString("Templates");
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// Whether the real path of `path` lies inside the real folder `root`.
bool InsideFolder(const std::string& path, const std::string& root) {
    char realRoot[PATH_MAX], realPath[PATH_MAX];
    // realpath follows links and fails for a name that does not exist, which counts as outside.
    if (!::realpath(root.c_str(), realRoot) || !::realpath(path.c_str(), realPath)) return false;
    std::string prefix = realRoot;
    // The closing slash keeps a sibling out: "/srv/pages2/a" starts with "/srv/pages" but not with
    // "/srv/pages/". It also means that the root is not inside itself, which ResolvePath checks
    // separately.
    if (prefix.back() != '/') prefix += '/';
    return std::string(realPath).compare(0, prefix.size(), prefix) == 0;
}

} // namespace

uint64_t CHTTPSocket::DefaultBodyCap() { return ServerRequestLimit(); }

unsigned CHTTPSocket::RequestTimeoutSeconds() {
    int seconds = GlobalSettings("HTTP").GetInt("RequestTimeout", 30);
    // Zero or a negative setting falls back to 30 seconds, so the timeout cannot be switched off.
    return seconds > 0 ? unsigned(seconds) : 30u;
}

CHTTPSocket::CHTTPSocket(qm::UniqueFd socket, int listenPort, bool https, uint32_t closedThread,
                         const CHTTPThread::DynamicHandler& dynamic, const BodyCapHook& bodyCap)
    : CSSLIOCSocket(std::move(socket)),
      serial_(g_nextSerial++),
      listenPort_(listenPort),
      https_(https),
      dynamic_(dynamic),
      bodyCap_(bodyCap),
      closedThread_(closedThread) {}

// The qualified Close call goes past this class's own Close, so destruction writes no log lines
// and posts no message.
CHTTPSocket::~CHTTPSocket() {
    // Cancel the socket before the buffers of its requests go.
    CIOCSocket::Close(0);
    CloseFile();
    body_.Close();
    // What a large request held (its body read whole, its documents) goes
    // back to the system, not to the worker's heap for good.
    if (announced_ >= kTrimAfterBody) {
        request_.reset();
        response_.reset();
        // Assigning a new string releases the buffer, whereas clear() would keep its capacity and
        // leave malloc_trim nothing to return.
        bodyText_ = std::string();
        ::malloc_trim(0);
    }
}

void CHTTPSocket::LogText(int level, int textId, ...) {
    va_list args;
    va_start(args, textId);
    WriteTextV(SessionLog(), level, textId, args);
    va_end(args);
}

void CHTTPSocket::OnConnect(int, int) {
    request_ = std::make_unique<HttpRequest>();
    response_ = std::make_unique<HttpResponse>();
    response_->status = 200;
    // The time starts at the connect, so a client that never sends a byte runs into the timeout as
    // well.
    NoteActivity();
    qm::SocketAddress peer;
    qm::PeerAddressOf(SocketHandle(), peer);
    SetField(request_->clientAddress, qm::DottedAddress(peer.address));
    // The answer goes out in pieces; none may wait for the client's delayed ACK.
    qm::SetNoDelay(SocketHandle());
    bool tls = https_ && AcquireCredentials();
    if (tls) StartTls();
    LogText(1, 1140, tls ? "HTTPS" : "HTTP", request_->clientAddress, unsigned(qm::NetworkToHostPort(peer.port)),
            std::to_string(listenPort_).c_str());
}

void CHTTPSocket::OnTlsEstablished() {
    CSSLIOCSocket::OnTlsEstablished();
    request_->flags |= HttpRequest::kTlsEstablished;
}

void CHTTPSocket::OnIoComplete(int bytes, int operation) {
    // The timeout check comes in as an operation of its own beside the socket's reads and writes.
    // Everything else belongs to the base class.
    if (operation != kIoCheckTimeout) {
        CSSLIOCSocket::OnIoComplete(bytes, operation);
        return;
    }
    // The timeout covers only the wait for a request. Once the request is dispatched or a status
    // is on its way, a slow page or download is not cut off here.
    if (closed_ || dispatched_ || statusSent_ || SocketHandle() == qm::kNoSocket) return;
    if (qm::TickCount() - LastActivity() < RequestTimeoutSeconds() * 1000u) return;
    // A client still in the TLS handshake cannot read an answer.
    if (TlsActive() && !HandshakeDone())
        Close(0);
    else
        SendStatus(408);
}

// ---- reading --------------------------------------------------------------------

void CHTTPSocket::OnReadComplete(int fill) {
    CIOCSocket::OnReadComplete(fill);
    const char* data = ReceiveBuffer().Data();
    const size_t count = size_t(fill);
    // One read may hold header lines, body bytes and surplus together. Header bytes are taken one
    // at a time because any of them may end the header and switch to the body phase, after which
    // the rest of the same buffer is stored in blocks.
    for (size_t i = 0; i < count && !closed_;) {
        if (dispatched_ || statusSent_) break; // surplus bytes are dropped
        if (!bodyPhase_) {
            TakeByte(data[i++]);
            continue;
        }
        // Never takes more than the announced length: with 1000 bytes announced, 900 stored and
        // 300 left in the buffer, 100 are taken and the other 200 are dropped after the dispatch.
        size_t take = size_t(std::min<uint64_t>(announced_ - request_->bodyBytes, count - i));
        bool stored = true;
        try {
            while (take > 0 && stored) {
                // A write may store less than asked, so the loop goes on from the new offset; a
                // result of 0 counts as a failure, as an exception does.
                size_t written = body_.Write(take, request_->bodyBytes, data + i);
                stored = written != 0;
                request_->bodyBytes += written;
                i += written;
                take -= written;
            }
        } catch (const CExceptObj&) {
            stored = false;
        }
        if (!stored) {
            SendStatus(500);
            break;
        }
        if (request_->bodyBytes >= announced_) {
            Dispatch();
            break;
        }
    }
}

void CHTTPSocket::TakeByte(char c) {
    // The line is parsed as a C string, which a NUL would cut short, so NUL and byte 26 are read
    // as blanks.
    if (c == '\0' || c == 26) c = ' ';
    // Counts every byte of the header, line ends included, over all lines; kMaxLine below limits a
    // single line.
    if (++headerBytes_ > kMaxHeaderBytes) {
        SendStatus(431);
        return;
    }
    if (c == '\n') {
        // The first CR and whatever follows it are cut, so lines ending in CRLF and in a bare LF
        // both work.
        size_t cr = line_.find('\r');
        if (cr != std::string::npos) line_.resize(cr);
        std::string line;
        // The swap empties line_ before the line is parsed, so the next byte starts a new line.
        line.swap(line_);
        ParseLine(line.c_str());
        return;
    }
    if (line_.size() < kMaxLine) {
        line_ += c;
        return;
    }
    // An overlong first line means the URI is too long (414); a later one is an overlong header
    // field (431).
    SendStatus(lineSeen_ ? 431 : 414);
}

// Writes the line to the session log without its secrets: the values of the cookie and x-qm-token
// fields are masked whole, and in the request line the query goes through MaskSecretParameters
// while the text around it stays readable. lineSeen_ tells the two cases apart, so this must run
// before ParseLine sets it.
void CHTTPSocket::LogReceived(const char* line) {
    std::string text = line;
    size_t colon = text.find(':');
    if (lineSeen_ && colon != std::string::npos) {
        std::string name = text.substr(0, colon);
        size_t first = name.find_first_not_of(' ');
        name = first == std::string::npos ? "" : name.substr(first);
        if (strcasecmp(name.c_str(), "cookie") == 0 || strcasecmp(name.c_str(), "x-qm-token") == 0)
            text = text.substr(0, colon + 1) + " " + CSessionLog::Mask;
    } else if (!lineSeen_) {
        size_t query = text.find('?');
        if (query != std::string::npos) {
            size_t end = text.find(' ', query);
            if (end == std::string::npos) end = text.size();
            text = text.substr(0, query + 1) + MaskSecretParameters(text.substr(query + 1, end - query - 1)) +
                   text.substr(end);
        }
    }
    Log(("<-- " + text).c_str(), CSessionLog::Received, 1);
}

void CHTTPSocket::ParseLine(const char* line) {
    LogReceived(line);
    // Once the request has been refused, further lines are logged but change nothing.
    if (response_->status != 200 || statusSent_ || HeaderDone()) return;
    if (!lineSeen_) {
        lineSeen_ = true;
        const char* blank = std::strchr(line, ' ');
        if (!blank) {
            SendStatus(400);
            return;
        }
        SetField(request_->method, std::string_view(line, size_t(blank - line)));
        const char* p = blank + 1;
        std::string path;
        bool control = false;
        // Decodes the path up to the first blank or question mark: "/a%20b?x=%31" gives the path
        // "/a b", while the query stays encoded as "x=%31". A percent sign without two hex digits
        // is kept as it is. The test stops at the first bad digit, so it does not read past the
        // end of the line.
        for (; *p && *p != ' ' && *p != '?'; ++p) {
            char c = *p;
            if (c == '%' && HexValue(p[1]) >= 0 && HexValue(p[2]) >= 0) {
                c = char(HexValue(p[1]) * 16 + HexValue(p[2]));
                p += 2;
            }
            // A control byte never names a file (and a NUL would cut the name).
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) control = true;
            path += c;
        }
        SetField(request_->path, path);
        if (*p == '?') {
            const char* start = ++p;
            while (*p && *p != ' ') ++p;
            SetField(request_->queryString, std::string_view(start, size_t(p - start)));
        }
        if (*p == ' ') {
            const char* start = ++p;
            while (*p && *p != ' ') ++p;
            SetField(request_->protocol, std::string_view(start, size_t(p - start)));
        }
        // Sent only after the query and protocol are stored, so the request record is filled even
        // for a refused line.
        if (control) SendStatus(400);
        return;
    }
    if (!*line) {
        EndHeader();
        return;
    }
    // A folded line would continue the field above it for a proxy in front
    // and be a field of its own here: neither reading is safe.
    if (*line == ' ' || *line == '\t') {
        SendStatus(400);
        return;
    }
    const char* colon = std::strchr(line, ':');
    // A line without a colon is ignored and does not count towards kMaxHeaderLines.
    if (!colon) return;
    if (++headerLines_ > kMaxHeaderLines) {
        SendStatus(431);
        return;
    }
    std::string name(line, size_t(colon - line));
    // "Transfer-Encoding : chunked" is no field of ours, yet a proxy in
    // front may take it for one: a name with a blank is no name at all.
    if (name.find_first_of(" \t") != std::string::npos) {
        SendStatus(400);
        return;
    }
    const char* value = colon + 1;
    while (*value == ' ' || *value == '\t') ++value;
    // Noted before the test for an empty value, so even a bare "Transfer-Encoding:" makes
    // EndHeader refuse the request.
    if (strcasecmp(name.c_str(), "transfer-encoding") == 0) transferEncoding_ = true;
    if (!*value) return;
    const std::string_view text(value);
    if (strcasecmp(name.c_str(), "content-length") == 0 && !TakeContentLength(text)) {
        SendStatus(400);
        return;
    }
    struct Field {
        const char* name;
        char* field;
        size_t size;
    };
    HttpRequest& r = *request_;
    const Field fields[] = {
        {"accept", r.accept, sizeof r.accept},
        {"accept-encoding", r.acceptEncoding, sizeof r.acceptEncoding},
        {"connection", r.connection, sizeof r.connection},
        {"content-type", r.contentType, sizeof r.contentType},
        {"content-length", r.contentLength, sizeof r.contentLength},
        {"if-modified-since", r.ifModifiedSince, sizeof r.ifModifiedSince},
        {"referer", r.referer, sizeof r.referer},
        {"user-agent", r.userAgent, sizeof r.userAgent},
        {"x-qm-token", r.token, sizeof r.token},
    };
    auto copy = [](char* field, size_t size, std::string_view from) {
        // Cuts a long value to the field's size less one, which leaves room for the terminating
        // NUL.
        size_t n = std::min(from.size(), size - 1);
        std::memcpy(field, from.data(), n);
        field[n] = '\0';
    };
    for (const Field& f : fields)
        if (strcasecmp(name.c_str(), f.name) == 0) copy(f.field, f.size, text);
    // Keeps only the language code of a longer value: "en-US,en;q=0.5" becomes "en".
    if (strcasecmp(name.c_str(), "accept-language") == 0)
        SetField(r.acceptLanguage, text.size() >= 3 ? text.substr(0, 2) : text);
    if (strcasecmp(name.c_str(), "host") == 0) {
        SetField(r.host, text);
        SetField(r.hostName, text.substr(0, text.find(':')));
    }
    // A cookie that does not fit is left out whole, since a cut one would carry a wrong last
    // value.
    if (strcasecmp(name.c_str(), "cookie") == 0 && text.size() < sizeof r.cookie) SetField(r.cookie, text);
}

// Returns false for a length that is no plain number or that contradicts an earlier one. A
// repeated "12" is accepted, "12" followed by "13" is not, and blanks after the number do not
// matter.
bool CHTTPSocket::TakeContentLength(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    const std::optional<uint64_t> length = ParseContentLength(text);
    if (!length || (contentLength_ && *contentLength_ != *length)) return false;
    contentLength_ = length;
    return true;
}

std::optional<uint64_t> CHTTPSocket::ParseContentLength(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so value can neither overflow nor pass the maximum. If the
        // maximum were 100, 10 followed by 1 would be refused because 10 > (100 - 1) / 10 = 9,
        // while 10 followed by 0 passes because 10 is not above 100 / 10.
        if (value > (kMaxContentLength - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

void CHTTPSocket::EndHeader() {
    // No body framing but the length is taken: a chunked body would be read
    // as the next request (and with a length too, the two framings differ).
    if (transferEncoding_) {
        SendStatus(contentLength_ ? 400 : 501);
        return;
    }
    // Only a POST has its body read. For any other method the request is complete here, and bytes
    // that follow are dropped by OnReadComplete.
    if (strcasecmp(request_->method, "POST") != 0) {
        Dispatch();
        return;
    }
    const uint64_t length = contentLength_.value_or(0);
    // A missing length and a length of 0 get the same answer, so the body phase is entered only
    // with at least one byte to come.
    if (length == 0) {
        SendStatus(411);
        return;
    }
    uint64_t cap = 0;
    try {
        // The hook may refuse the request outright, before its body is read.
        cap = bodyCap_ ? bodyCap_(*request_) : DefaultBodyCap();
    } catch (const HttpStatus& status) {
        SendStatus(status.Code());
        return;
    }
    if (length > cap) {
        // A page that answers an oversized body itself gets the request
        // without reading a byte of it.
        if (request_->flags & HttpRequest::kPageAnswersOversize) {
            request_->flags |= HttpRequest::kBodyNotRead;
            Dispatch();
            return;
        }
        SendStatus(413);
        return;
    }
    try {
        body_.Create(length);
    } catch (const CExceptObj&) {
        SendStatus(500);
        return;
    }
    // Set only after the store exists: OnReadComplete measures the body against announced_, and
    // the destructor uses it to decide whether to trim the heap.
    announced_ = length;
    bodyPhase_ = true;
}

// ---- answering ------------------------------------------------------------------

bool CHTTPSocket::IsDynamicExtension(const std::string& segment) {
    size_t dot = segment.rfind('.');
    if (dot == std::string::npos) return false;
    const char* extension = segment.c_str() + dot + 1;
    return strcasecmp(extension, "dll") == 0 || strcasecmp(extension, "exe") == 0 || strcasecmp(extension, "bat") == 0;
}

// Walks the request path segment by segment below the Templates folder and throws an HttpStatus
// when it cannot be served: 404 for a missing name, 403 for a forbidden form. The path arrives
// already decoded, so an encoded slash or dot is judged like a plain one. With dynamicAllowed,
// "/Quillmere.dll/a/b" gives the script name "/Quillmere.dll" and the path info "/a/b".
ResolvedPath CHTTPSocket::ResolvePath(const std::string& requestPath, bool dynamicAllowed) {
    std::string path = requestPath;
    for (char& c : path)
        if (c == '\\') c = '/';
    const std::string root = Templates();
    std::string result = root;
    ResolvedPath resolved;
    bool dll = false;
    // Starts at 1 to skip the leading slash. For "/docs/a.htm" the first round finds the folder
    // docs and moves on to position 6, and the second finds the file a.htm and leaves the loop.
    for (size_t pos = 1;;) {
        size_t end = path.find('/', pos);
        const bool last = end == std::string::npos;
        if (last) end = path.size();
        std::string segment = path.substr(std::min(pos, path.size()), end - std::min(pos, end));
        // Only a trailing slash leaves an empty last segment, so "/" and "/docs/" stand for the
        // index.htm of that folder. An empty segment in the middle, as in "/a//b", is refused, and
        // so are ".", ".." and longer runs of dots.
        if (segment.empty() && last) {
            segment = "index.htm";
            path += segment;
            end = path.size();
        } else if (segment.empty() || AllDots(segment)) {
            throw HttpStatus(403);
        }
        if (result.empty() || result.back() != '/') result += '/';
        result += segment;
        dll = strcasecmp(segment.c_str(), "Quillmere.dll") == 0;
        bool folder = false;
        // This name is recognised without looking at the disk, so no such file has to exist.
        if (!dll) {
            struct stat info;
            if (::stat(result.c_str(), &info) != 0) throw HttpStatus(404);
            folder = S_ISDIR(info.st_mode);
        }
        if (folder) {
            // A folder named without its closing slash is refused, not redirected.
            if (last) throw HttpStatus(403);
            pos = end + 1;
            continue;
        }
        // A script may have more path behind it, which becomes its path info; a plain file may
        // not.
        if (dynamicAllowed && (dll || IsDynamicExtension(segment))) {
            resolved.scriptName = path.substr(0, end);
            resolved.pathInfo = path.substr(end);
        } else if (!last) {
            throw HttpStatus(403);
        }
        break;
    }
    // Nothing outside the Templates folder is served, whatever a link says.
    std::string real = dll ? result.substr(0, result.rfind('/')) : result;
    // For the dll the folder holding it is checked, as the file itself may not exist and realpath
    // would fail. That folder may be the root, which InsideFolder would reject, hence the first
    // comparison.
    if (real != root && !InsideFolder(real, root)) throw HttpStatus(403);
    resolved.filePath = result;
    return resolved;
}

// Uses its own English names, so the locale has no effect. 0 gives "Thu, 01 Jan 1970 00:00:00
// GMT".
std::string CHTTPSocket::HttpDate(int64_t seconds) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = time_t(seconds);
    struct tm utc {};
    gmtime_r(&t, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", days[utc.tm_wday], unsigned(utc.tm_mday),
                  months[utc.tm_mon], unsigned(utc.tm_year + 1900), unsigned(utc.tm_hour), unsigned(utc.tm_min),
                  unsigned(utc.tm_sec));
    return text;
}

const char* CHTTPSocket::ReasonText(int code) {
    switch (code) {
        case 200:
            return "OK";
        case 302:
            return "Moved Temporarily";
        case 304:
            return "Not Modified";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        // Covers 400 and every code not listed; the number sent stays the caller's.
        default:
            return "Bad Request";
    }
}

// Runs once per request, when the header is complete or the last body byte is stored. Setting
// dispatched_ first stops OnReadComplete from taking more bytes and ends the request timeout.
// Whatever is thrown below turns into a status answer, so no exception of these kinds reaches the
// worker.
void CHTTPSocket::Dispatch() {
    dispatched_ = true;
    answering_ = true;
    bodyPhase_ = true;
    std::string url = request_->path;
    if (request_->queryString[0]) url.append("?").append(MaskSecretParameters(request_->queryString));
    request_->requestTime = int64_t(std::time(nullptr));
    LogText(1, 1389, url.c_str());
    try {
        if (request_->path[0] != '/') throw HttpStatus(400);
        ResolvedPath resolved;
        try {
            resolved = ResolvePath(request_->path, true);
        } catch (const HttpStatus& status) {
            // Only a missing file is logged with the path that was tried; every status is passed
            // on to the outer handler.
            if (status.Code() == 404) {
                std::string tried = Templates() + request_->path;
                LogText(3, 1269, tried.c_str());
            }
            throw;
        }
        resolvedPath_ = resolved.filePath;
        SetField(request_->translatedPath, resolved.filePath);
        if (!resolved.scriptName.empty()) {
            bodyText_ = CHTTPThread::HandleDynamicRequest(dynamic_, dynamic_cast<CHTTPThread*>(Worker()), this,
                                                          *request_, *response_, SessionLog(), body_);
            // A page may name a file in place of returning text. That file is then sent like a
            // static one, without the page policy header; otherwise the answer is marked as
            // expired so that it is not reused from a cache.
            pageAnswer_ = !response_->fileToSend[0];
            if (response_->fileToSend[0]) {
                bodyText_.clear();
                resolvedPath_ = response_->fileToSend;
                OpenStaticFile();
            } else {
                SetField(response_->expires, "Thu, 01 Jan 1970 00:00:00 GMT");
                if (!response_->pragma[0]) SetField(response_->pragma, "No-cache");
            }
        } else {
            LogText(1, 1387, resolvedPath_.c_str());
            SetField(response_->fileToSend, resolvedPath_);
            OpenStaticFile();
        }
        // Comes after the file is opened, because the header needs its size, type and date, and
        // because a 404 or 304 must be thrown before anything is queued.
        WriteHeader();
        // After the header: nothing for HEAD, else the body text or the file.
        headOnly_ = strcasecmp(request_->method, "HEAD") == 0;
        if (headOnly_) {
            // The header keeps the Content-Length of the full answer. Closing the file here also
            // deletes it if it was to be deleted after sending.
            CloseFile();
            bodyText_.clear();
        }
        bodyDue_ = !bodyText_.empty();
        Pump();
    } catch (const HttpStatus& status) {
        SendStatus(status.Code());
    } catch (const CExceptObj& error) {
        Log(error.message.c_str(), CSessionLog::Note, 4);
        SendStatus(500);
    } catch (const std::exception& error) {
        Log(error.what(), CSessionLog::Note, 4);
        SendStatus(500);
    }
}

void CHTTPSocket::OpenStaticFile() {
    const char* method = request_->method;
    if (strcasecmp(method, "GET") != 0 && strcasecmp(method, "HEAD") != 0 && strcasecmp(method, "POST") != 0)
        throw HttpStatus(501);
    // Non-blocking, so a FIFO cannot hold the worker; only regular files go out.
    qm::UniqueFd fd(::open(resolvedPath_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw HttpStatus(404);
    struct stat info;
    // Checks the opened descriptor, not the name, so the result holds for the very file that will
    // be read.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) throw HttpStatus(404);
    if (request_->ifModifiedSince[0]) {
        int64_t since = qm::ParseHttpDate(request_->ifModifiedSince);
        // File times are whole seconds here, so an equal time counts as unchanged: a file of
        // second 100 against a date of second 100 gives 100 < 101 and a 304. A date that parses to
        // 0 is ignored.
        if (since != 0 && int64_t(info.st_mtime) < since + 1) throw HttpStatus(304);
    }
    // A type set by the page wins over the one found by the file's extension.
    if (!response_->contentType[0]) {
        size_t dot = resolvedPath_.rfind('.');
        if (dot != std::string::npos)
            SetField(response_->contentType, CMimeLookup::Instance().GetType(resolvedPath_.substr(dot + 1)));
    }
    response_->contentLength = uint64_t(info.st_size);
    SetField(response_->lastModified, HttpDate(int64_t(info.st_mtime)));
    file_ = std::move(fd);
}

void CHTTPSocket::WriteHeader() {
    const HttpResponse& a = *response_;
    // A page may answer with another status than 200 (its error page's 400 or 404).
    std::string header = "HTTP/1.0 " + std::to_string(a.status) + " " + ReasonText(a.status) +
                         "\r\nServer: TARNWICK Quillmere 1.0.0\r\nDate: ";
    header += HttpDate(request_->requestTime);
    header += "\r\nMIME-Version: 1.0\r\nContent-Type: ";
    header += a.contentType;
    header += "; charset=utf-8\r\nContent-Length: " + std::to_string(a.contentLength) + "\r\n";
    auto optional = [&](const char* name, const char* value) {
        if (value[0]) header += std::string(name) + ": " + value + "\r\n";
    };
    optional("Content-Disposition", a.contentDisposition);
    optional("Set-Cookie", a.setCookie);
    optional("Set-Cookie", a.setSignInCookie);
    optional("Last-Modified", a.lastModified);
    optional("Pragma", a.pragma);
    optional("Cache-Control", a.cacheControl);
    if (a.noSniff) header += "X-Content-Type-Options: nosniff\r\n";
    if (pageAnswer_) header += std::string("Content-Security-Policy: ") + kPagePolicy + "\r\n";
    header += "Expires: ";
    // Without an expiry of its own the answer may be cached for 31536000 seconds, which is 365
    // days. Dispatch gives page text a date in 1970, so this applies to files.
    header += a.expires[0] ? std::string(a.expires) : HttpDate(request_->requestTime + 31536000);
    header += "\r\nConnection: close\r\n\r\n";
    SendBuffer().Append(header.data(), header.size());
}

// The first status wins and later calls do nothing. The file and body text are dropped before Pump
// runs, since they would otherwise follow the status page.
void CHTTPSocket::SendStatus(int code) {
    if (statusSent_ || closed_) return;
    statusSent_ = true;
    answering_ = true;
    CloseFile();
    bodyText_.clear();
    bodyDue_ = false;
    response_->status = code;
    // Still 0 when the request was refused before Dispatch, yet the Date line needs a time.
    if (!request_->requestTime) request_->requestTime = int64_t(std::time(nullptr));
    const char* reason = ReasonText(code);
    std::string text = "HTTP/1.0 " + std::to_string(code) + " " + reason +
                       "\r\nServer: TARNWICK Quillmere 1.0.0\r\nDate: " + HttpDate(request_->requestTime) +
                       "\r\nMIME-Version: 1.0\r\nContent-Type: text/html\r\n";
    if (code == 302) text += std::string("Location: ") + response_->location + "\r\n";
    if (response_->setCookie[0]) text += std::string("Set-Cookie: ") + response_->setCookie + "\r\n";
    if (response_->setSignInCookie[0]) text += std::string("Set-Cookie: ") + response_->setSignInCookie + "\r\n";
    // A redirect and a 304 carry no page, so they get neither the policy header nor HTML.
    const bool page = code != 302 && code != 304;
    if (page) text += std::string("Content-Security-Policy: ") + kPagePolicy + "\r\n";
    text += "Connection: close\r\n\r\n";
    if (page) {
        text += "<HTML>\r\n<HEAD><TITLE>" + std::to_string(code) + " " + reason + "</TITLE></HEAD>\r\n<BODY><H1>" +
                reason + "</H1>";
        if (response_->statusDetail[0]) {
            CStr detail(response_->statusDetail);
            detail.HtmlEscape(false);
            text += std::string("<P>") + detail.c_str() + "</P>";
        }
        text += "</BODY>\r\n</HTML>\r\n";
    }
    LogText(code < 400 ? 1 : 2, 1400, code, reason);
    // Removes a header that Dispatch may already have queued, so the client does not get two.
    SendBuffer().Clear();
    SendBuffer().Append(text.data(), text.size());
    Pump();
}

// ---- writing --------------------------------------------------------------------

void CHTTPSocket::CloseFile() {
    if (!file_) return;
    file_.reset();
    // Unlinks by resolvedPath_, which therefore has to keep naming the open file until it is
    // closed.
    if (response_ && response_->deleteFileAfterSending) ::unlink(resolvedPath_.c_str());
}

// Sends the next piece of the answer, or closes the connection when nothing is left. It returns at
// once while a write is under way, so it can be called at any time; OnWriteComplete calls it
// again.
void CHTTPSocket::Pump() {
    if (writing_ || closed_ || SocketHandle() == qm::kNoSocket) return;
    if (file_ && size_t(QueuedSendBytes()) < kFileChunk) {
        char chunk[kFileChunk];
        // Fills the queue up to kFileChunk: with 300 header bytes waiting, at most 7896 bytes are
        // read, so a large file is never held in memory whole.
        ssize_t n = ::read(file_.get(), chunk, kFileChunk - size_t(QueuedSendBytes()));
        if (n > 0) {
            SendBuffer().Append(chunk, size_t(n));
        } else {
            // The end of the file and a read error both finish the file; only the error is logged.
            if (n < 0) LogText(4, 1270, errno);
            CloseFile();
        }
    }
    if (bodyDue_) {
        SendBuffer().Append(bodyText_.data(), bodyText_.size());
        bodyText_.clear();
        bodyDue_ = false;
    }
    if (QueuedSendBytes() > 0) {
        writing_ = true;
        IssueWrite();
        return;
    }
    // Reached only with an empty queue. The last file bytes are thus written before the close.
    if (!file_) Close(0);
}

void CHTTPSocket::OnWriteComplete(int) {
    writing_ = false;
    // A large part still waiting goes first.
    if (size_t(QueuedSendBytes()) >= kWriteAhead) {
        writing_ = true;
        IssueWrite();
        return;
    }
    Pump();
}

// The first call logs the byte counts, flushes the log, closes the socket and reports it; later
// calls only reach the base class. The object does not delete itself here but tells the thread
// closedThread_.
void CHTTPSocket::Close(int error) {
    if (closed_) {
        CSSLIOCSocket::Close(error);
        return;
    }
    closed_ = true;
    LogText(1, 1291, BytesReceived(), BytesSent());
    Log("----------", CSessionLog::Note, 1);
    SessionLog().Flush(LogHTTP);
    CSSLIOCSocket::Close(error);
    CloseFile();
    // Comes last, since the receiver may act on the message at once. The serial goes with the
    // address because a later socket can be given the same address.
    qm::PostThreadMessage(closedThread_, MsgHttpSocketClosed, uintptr_t(this), intptr_t(serial_));
}
