/*
 * Answers the requests for the web pages. Before a body is read, AdmitBody sets its size limit
 * from the page, the session and the token. Process then runs on a controller kept per worker
 * thread: it clears the last request's state, works out the page key and the session, and logs the
 * caller on, reports an expired session or renders the page. Pages fill one XML document, which
 * goes out through a stylesheet or as XML; other kinds send a file or a ready body. Redirects,
 * refusals and broken templates leave by throwing HttpStatus.
 */
#include "web/GUIRequest.h"

#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/fb/FbException.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/log/SessionLog.h"
#include "foundation/xml/XmlDocumentText.h"
#include "services/Authenticate.h"
#include "services/HttpStatus.h"
#include "services/RequestLimits.h"
#include "services/Services.h"
#include "services/SessionMap.h"
#include "services/WebLog.h"
#include "services/XMLDataClass.h"
#include "web/HTTPSocket.h"
#include "web/HTTPThread.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
constexpr const char* kSource = "GUIRequest.cpp";
constexpr const char* kVersion = "1.0.0";

// The rights checks of the page base, for the controller's own elements.
class CCommonChecks : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    int HandleRequest(PageDescriptor&) override { return 0; }
};

// Uses the configured language, not the browser's, and falls back to "en" when none is configured.
std::string SystemText(int id) {
    std::string language = CStr::ConfiguredLanguage();
    if (language.empty()) language = "en";
    return CLanguageStrings::Instance().GetString(language, id);
}

// The value of the session cookie in a raw Cookie header.
std::string SessionCookieOf(const char* header) {
    std::string text = header;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && (text[at] == ' ' || text[at] == ';')) ++at;
        const size_t end = text.find(';', at);
        const std::string pair = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The first match wins and the name is case-sensitive. In "a=1; Quillmere=abc" the first
        // pair is "a=1"; the scan then skips the blank, finds "Quillmere=abc" and drops its first
        // 10 characters, leaving "abc".
        if (pair.compare(0, 10, "Quillmere=") == 0) return pair.substr(10);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

// The view of a query as the request's decoding takes it: the raw value of
// its last "view" parameter, up to '&'.
std::string ViewOfQuery(const char* query) {
    const char* cursor = query;
    const char* end = query + std::strlen(query);
    std::string name;
    const char* value = nullptr;
    size_t length = 0;
    std::string view;
    while (CURLDecoder::NextPair(cursor, end, name, value, length))
        if (name == "VIEW") view.assign(value, length);
    // Without an '&' find gives npos, and substr then keeps the whole value.
    return view.substr(0, view.find('&'));
}

// The pages served by a key of their own: they route by it whatever the
// view's spelling, as the page table finds them.
constexpr const char* kLogonKey = "LOGIN";
constexpr const char* kLogoutKey = "LOGOUT";
constexpr const char* kXmlRpcKey = "XMLRPC";
constexpr const char* kQuarantineKey = "QUARANTINE_MANAGER";
constexpr const char* kCustomFileKey = "CUSTOM_FILE";
constexpr const char* kPasswordResetKey = "PASSWORD_RESET";

// Pages served without any session check.
bool ServedWithoutSession(const std::string& key) {
    // AdmitBody and Process both ask here, so a key added to the list is at once rendered without
    // a session and held to the anonymous body limit. The two must not drift apart.
    return key == kQuarantineKey || key == kCustomFileKey || key == kPasswordResetKey;
}

// What a POST's body is to the page, by the request's header.
PostedBody PostedBodyOf(const HttpRequest& request) {
    const char* cursor = request.queryString;
    const char* end = cursor + std::strlen(cursor);
    std::string name;
    const char* value = nullptr;
    size_t length = 0;
    // A POSTXML parameter in the address decides before the content type is looked at.
    while (CURLDecoder::NextPair(cursor, end, name, value, length))
        if (name == "POSTXML") return PostedBody::PostXml;
    // Just the type's own 33 characters are compared, so a parameter such as "; charset=UTF-8" may
    // follow. The 19 below work the same way.
    if (strncasecmp(request.contentType, "application/x-www-form-urlencoded", 33) == 0) return PostedBody::Form;
    if (strncasecmp(request.contentType, "multipart/form-data", 19) == 0) return PostedBody::Multipart;
    return PostedBody::Other;
}

// An empty expected token matches nothing, so a session without a token cannot be satisfied by a
// request that sends none. CRYPTO_memcmp needs equal lengths, hence the size test first, and its
// running time does not tell where the two differ.
bool SameToken(const std::string& given, const std::string& expected) {
    return !expected.empty() && given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The session's token where it travels outside the body: the header the
// pages' scripts send, or the address of a link or a multipart form.
bool TokenOutsideBody(const HttpRequest& request, const std::string& expected) {
    if (SameToken(request.token, expected)) return true;
    const char* cursor = request.queryString;
    const char* end = cursor + std::strlen(cursor);
    std::string name;
    const char* value = nullptr;
    size_t length = 0;
    // A later QMTOKEN replaces an earlier one. If there is none this stays empty, which SameToken
    // refuses.
    std::string given;
    while (CURLDecoder::NextPair(cursor, end, name, value, length))
        if (name == "QMTOKEN") given = CURLDecoder::DecodeValue(value, length, true);
    return SameToken(given, expected);
}

// The query string without the log-on secrets, for a redirect after log-on.
std::string QueryWithoutSecrets(const std::string& query) {
    std::string out;
    size_t at = 0;
    // The bound includes the size so that an empty query takes one harmless turn; after the last
    // pair, at becomes size + 1 and ends the loop. "view=main&Password=x&a=1" comes out as
    // "view=main&a=1": names are compared in lower case, and the kept pairs are copied unchanged.
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(at, end - at);
        std::string name = pair.substr(0, pair.find('='));
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (!pair.empty() && name != "username" && name != "password" && name != "passwd") {
            if (!out.empty()) out += '&';
            out += pair;
        }
        at = end + 1;
    }
    return out;
}

} // namespace

CHTTPThread::DynamicHandler CGUIRequest::Handler(Services& services, LogonCheck logon) {
    // The services are captured by reference, so they must outlive the handler.
    return [&services, logon](CHTTPThread* worker, HttpRequest& request, HttpResponse& response, CSessionLog& log,
                              CFilemap& body) {
        // One controller per worker thread, created at its first request.
        thread_local std::unique_ptr<CGUIRequest> controller;
        // The thread's controller lives on between requests and keeps the services and log-on
        // check it was made with; whatever belongs to one request has to be cleared in Process.
        if (!controller) controller = std::make_unique<CGUIRequest>(services, logon);
        // Stays null when the worker has no connected mail database. The request still runs, so
        // the code below tests db_ before each use.
        CSmtpDB* db = nullptr;
        if (worker && !worker->m_noDatabase && worker->m_database) {
            auto* connection = dynamic_cast<CSmtpDB*>(worker->m_database.get());
            if (connection && connection->IsConnected()) db = connection;
        }
        return controller->Process(body, request, response, log, db);
    };
}

CHTTPSocket::BodyCapHook CGUIRequest::BodyCap(Services& services) {
    return [&services](HttpRequest& request) { return AdmitBody(services, request); };
}

uint64_t CGUIRequest::AdmitBody(Services& services, HttpRequest& request) {
    const std::string key = PageKey(ViewOfQuery(request.queryString));
    const std::string id = SessionCookieOf(request.cookie);
    UserSession user;
    BrowserSession browser;
    // The id's form is checked before the session map is asked. A session marked invalid counts as
    // none, which leaves its holder the anonymous limits.
    const bool live =
        CSessionMap::IsSessionId(id) && services.sessions->Lookup(id, user, browser) == 0 && !user.invalid;
    // Decided before the token check below, since XML-RPC calls carry no form token; Process
    // exempts the same key.
    if (key == kXmlRpcKey) {
        // An XML-RPC call over its limit gets a fault of its own, given
        // before the body is read.
        request.flags |= HttpRequest::kPageAnswersOversize;
        return std::min(XmlRpcRequestLimit(), live ? ServerRequestLimit() : kAnonymousBodyLimit);
    }
    // Without a session a body can be no more than a log-on form; the log-on
    // page and the pages served without a session take no more either.
    if (!live || key == kLogonKey || ServedWithoutSession(key))
        return std::min(kAnonymousBodyLimit, ServerRequestLimit());
    // From here on the session is live and the page is one that needs it.
    const PostedBody body = PostedBodyOf(request);
    // A logged-on browser's POST carries its token (checked again with the
    // body by the controller). Only a URL-encoded form may carry it in its
    // body, within the small limit of a form; any other body comes after it.
    if (body != PostedBody::Form && !TokenOutsideBody(request, browser.token)) throw HttpStatus(403);
    // A form without a token outside its body gets this far too; Process decodes it and then
    // refuses it if the body holds no valid token either.
    return PageBodyLimit(key, body, user.isAdmin, user.isGlobalAdmin);
}

// The arguments go on unchecked as a va_list, so their number and types must fit the text that
// textId names. Strings are therefore passed as C strings.
void CGUIRequest::Log(int level, int textId, ...) {
    if (!log_) return;
    va_list args;
    va_start(args, textId);
    WriteTextV(*log_, level, textId, args);
    va_end(args);
}

bool CGUIRequest::IsLogonRequest() const { return key_ == kLogonKey; }

void CGUIRequest::FillBrowserFromRequest() {
    BrowserSession& browser = ctx_.Browser();
    browser.ip = request_->clientAddress;
    browser.userAgent = request_->userAgent;
    // Takes at most the first two characters: "de-DE,de;q=0.9" gives "de". An empty header leaves
    // the language empty, and RenderXslt then falls back to "en".
    std::string language(request_->acceptLanguage, strnlen(request_->acceptLanguage, 2));
    for (char& c : language) c = char(std::tolower(static_cast<unsigned char>(c)));
    browser.language = language;
}

// Returns the body to send; status, headers and file names go into the response. An HttpStatus
// thrown on the way, as for a redirect, passes to the caller, and then no body is returned.
std::string CGUIRequest::Process(CFilemap& body, HttpRequest& request, HttpResponse& response, CSessionLog& log,
                                 CSmtpDB* db) {
    const auto start = std::chrono::steady_clock::now();
    request_ = &request;
    response_ = &response;
    log_ = &log;
    bodyStore_ = &body;
    db_ = db;
    // The controller served other callers before this one. Without these resets their body,
    // session id or rights could carry over into this request.
    body_.clear();
    sessionId_.clear();
    ctx_.User() = UserSession();
    ctx_.Browser() = BrowserSession();
    // A page may show what only a logged-on caller may see: no copy may be
    // kept, so the browser's history shows nothing after the log-off.
    SetField(response.cacheControl, "no-store");
    // Set on the paths that write the elapsed time at the end. The log-on and session-free
    // branches return early and write none, unless an error sends them through the handler below.
    bool timed = false;
    try {
        FillBrowserFromRequest();
        // The body waits until it is known whose request it is.
        ctx_.Init(&response, &log, &body, &request, db, &services_, CISAPIData::BodyDecoding::Later);
        // The key is not cleared with the other members above, so until this line it is still that
        // of the thread's previous request.
        key_ = PageKey(ctx_.View());
        const bool logon = IsLogonRequest();
        std::string forgot;
        // Any number but 0 shows the log-on page at once, before a session is looked for and
        // whatever the view is.
        if (ctx_.GetString("forgotPassword", forgot, true) && CURLDecoder::ReadNumber(forgot) != 0) {
            ShowLogin();
            return body_;
        }
        // Opening the log-on page starts over with a new id, even if the browser brought a cookie.
        // The form's POST must bring that cookie back: without one it ends in the error page with
        // text 1577 below.
        if (logon && !ctx_.IsPost()) {
            StartNewSession();
            return body_;
        }
        // Comes before the cookie is read, so these pages run with the empty user set above, even
        // for a logged-on browser.
        if (ServedWithoutSession(key_)) {
            RenderPage();
            return body_;
        }
        std::string cookie;
        const bool haveCookie = ctx_.GetSessionCookie(cookie) && !cookie.empty();
        if (haveCookie) {
            sessionId_ = cookie;
            // The cookie is not looked up here, because Authenticate replaces its id with a fresh
            // one if the log-on succeeds.
            if (logon) {
                Authenticate();
                return body_;
            }
            timed = true;
            const int found = services_.sessions->Lookup(cookie, ctx_.User(), ctx_.Browser());
            if (found != 0) {
                // Emptied again, so that what follows runs without rights. An XML-RPC call still
                // reaches its page, which answers it without a session user; other pages report
                // the expiry.
                ctx_.User() = UserSession();
                ctx_.Browser().id = cookie;
                if (key_ == kXmlRpcKey) {
                    RenderPage();
                } else {
                    Log(1, 1410, cookie.c_str());
                    SessionExpired();
                }
            } else {
                // Refreshed ahead of the test below, so that the test sees the refreshed user.
                // Without a database the session's copy is used as it stands.
                if (ctx_.User().changed && db_) services_.sessions->RefreshUser(ctx_.User(), *db_);
                if (ctx_.User().invalid) {
                    Log(1, 1409, cookie.c_str());
                    SessionExpired();
                } else {
                    Log(1, 1408, cookie.c_str());
                    // A state change of a logged-on browser must carry its token.
                    const bool needsToken = (ctx_.IsPost() && key_ != kXmlRpcKey) || key_ == kLogoutKey;
                    if (needsToken) {
                        // The token may be a field of the form, so the body has to be decoded
                        // before the check.
                        ctx_.DecodeBody();
                        if (!HasValidToken(ctx_)) throw HttpStatus(403);
                    }
                    RenderPage();
                    // The session is removed after rendering, because the log-off page is still
                    // built with its user. The log line is written if Remove reports success.
                    if (key_ == kLogoutKey && services_.sessions->Remove(sessionId_))
                        Log(2, 1086, ctx_.User().email.c_str());
                }
            }
        } else {
            Log(1, 1411);
            if (logon) {
                // A posted document is refused here as anywhere else.
                ctx_.DecodeBody();
                ErrorPage(SystemText(1577), "", 0, 0);
                return body_;
            }
            timed = true;
            StartNewSession();
        }
    } catch (const CTemplateError& error) {
        // This throws HttpStatus, which the handler next to it does not catch: it leaves Process,
        // and no time is logged.
        TemplateFailed(error);
    } catch (const CExceptObj& error) {
        HandleException(error);
        // Errors are timed on every path, also on those that would otherwise have returned early.
        timed = true;
    }
    if (timed) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        char text[32];
        snprintf(text, sizeof text, "%.3f", seconds);
        Log(1, 1305, text);
    }
    return body_;
}

// Makes an id and sends it as a cookie, but puts no session into the map; Authenticate does that
// once the log-on has succeeded.
void CGUIRequest::StartNewSession() {
    sessionId_ = CSessionMap::NewSessionId();
    if (sessionId_.empty()) {
        // No random source: no session can be made, so no log-on either.
        ErrorPage(SystemText(1502), "", 0, 0);
        return;
    }
    SetSessionCookie();
    ctx_.Browser().id = sessionId_;
    if (key_ == kXmlRpcKey)
        RenderPage();
    else
        Authenticate();
}

void CGUIRequest::SetSessionCookie() {
    SetField(response_->setCookie,
             CSessionMap::SessionCookie(sessionId_, request_->flags & HttpRequest::kTlsEstablished));
    Log(1, 1184, sessionId_.c_str());
}

// Reached with a log-on request, or from StartNewSession with another page whose request may carry
// the log-on data itself. A failed check shows the log-on page; success ends in a redirect, so
// that reloading the page does not send the credentials again.
void CGUIRequest::Authenticate() {
    ctx_.DecodeBody();
    FillBrowserFromRequest();
    if (logon_(ctx_) != 0) {
        // Marked on a POST only, so that a first visit to the page shows no failed log-on.
        if (ctx_.IsPost()) ctx_.Document().AddElement("InvalidLogin", "1");
        ShowLogin();
        return;
    }
    // For another page the id was made by StartNewSession during this request, so it needs no
    // replacing.
    const bool logon = IsLogonRequest();
    if (logon) {
        // Never keep an id the browser brought: a fresh one for the log-on.
        const std::string fresh = CSessionMap::NewSessionId();
        if (fresh.empty()) {
            ctx_.Document().AddElement("InvalidLogin", "1");
            ShowLogin();
            return;
        }
        // The old session goes before the new id takes its place; otherwise the old id would
        // remain usable beside it.
        if (!sessionId_.empty()) services_.sessions->Remove(sessionId_);
        sessionId_ = fresh;
        SetSessionCookie();
    }
    BrowserSession& browser = ctx_.Browser();
    browser.id = sessionId_;
    browser.userId = ctx_.User().userId;
    browser.email = ctx_.User().email;
    browser.token = CSessionMap::NewToken();
    // An empty token would make every later token check fail, so no session is created with one.
    if (browser.token.empty()) {
        ctx_.Document().AddElement("InvalidLogin", "1");
        ShowLogin();
        return;
    }
    if (logon) {
        std::string requested;
        // "login" is not taken as the page to return to, since it would lead straight back to the
        // form. With "domains" the last page becomes "Quillmere.dll?view=domains"; with nothing
        // usable it is the dashboard.
        if (ctx_.GetFormString("RequestedPage", requested, true) && !requested.empty() && requested != "login")
            browser.lastPage = "Quillmere.dll?view=" + requested;
        else
            browser.lastPage = "Quillmere.dll?view=dashboard";
    }
    // Called after every step that can refuse the log-on, so a refusal leaves no new session
    // behind. The browser record must have its id, token and last page by now.
    services_.sessions->Create(sessionId_, ctx_.User(), browser, log_);
    // Redirect throws, so the lines below run for the other pages only.
    if (logon) Redirect("Quillmere.dll?view=main");
    // Sends the browser back to the page it asked for, minus the secrets: "/Quillmere.dll" with
    // "view=domain&password=x" leads to "Quillmere.dll?view=domain".
    const std::string path = request_->path;
    if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
        std::string target = path.substr(slash + 1);
        const std::string query = QueryWithoutSecrets(request_->queryString);
        if (!query.empty()) target += "?" + query;
        Redirect(target);
    }
}

void CGUIRequest::ShowLogin() {
    ctx_.DecodeBody();
    // The log-on page, whatever the view asked for.
    PageDescriptor page;
    const PageRegistry& registry = *services_.pages;
    auto found = registry.find("LOGIN");
    if (found != registry.end()) page = found->second;
    // The page object runs before the kind is read, because it gets the descriptor by reference
    // and may change it. It also fills the document to which AddCommonXml then adds.
    if (page.factory) {
        std::unique_ptr<CXMLDataClass> object(page.factory(ctx_));
        if (object) object->HandleRequest(page);
    }
    if (page.kind == kPageXslt || page.kind == kPageXml) AddCommonXml();
    if (page.kind == kPageXslt) {
        RenderXslt(page);
    } else if (page.kind == kPageXml) {
        AnswerXml(true);
    } else {
        ThrowFileNotFound();
    }
}

// Accepts a name of letters, digits, dots and hyphens with an optional port of up to five digits.
// In "mail.example.org:8443" the colon is at 16 of 21 characters, so the port part counts 5 with
// its colon, within the 6 allowed. An empty port is refused, and so is a bracketed IPv6 address,
// whose '[' fails the character test.
bool CGUIRequest::IsHostSyntax(const std::string& host) {
    if (host.empty() || host.size() > 255) return false;
    size_t end = host.size();
    if (const size_t colon = host.rfind(':'); colon != std::string::npos && host[0] != '[') {
        if (colon + 1 == host.size() || host.size() - colon > 6) return false;
        for (size_t i = colon + 1; i < host.size(); ++i)
            if (!std::isdigit(static_cast<unsigned char>(host[i]))) return false;
        end = colon;
    }
    if (end == 0) return false;
    for (size_t i = 0; i < end; ++i) {
        const char c = host[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
    }
    return true;
}

// Does not return: the 302 leaves as an exception, and callers rely on that to stop there. The
// host comes from the request, so it is used only if its syntax passes; otherwise the location is
// a bare path such as "/Quillmere.dll?view=main".
void CGUIRequest::Redirect(const std::string& target) {
    std::string location;
    if (IsHostSyntax(request_->host)) {
        location = (request_->flags & HttpRequest::kTlsEstablished) ? "https://" : "http://";
        location += request_->host;
    }
    location += "/" + target;
    SetField(response_->location, location);
    Log(1, 1381, location.c_str());
    throw HttpStatus(302);
}

// Drops everything the page wrote and leaves the cursor inside the new root, where the caller's
// next elements go.
void CGUIRequest::ResetDocument() {
    CXmlDocument& doc = ctx_.Document();
    doc.SetDocument("<root></root>");
    doc.FindElement("root");
    doc.EnterElement();
}

void CGUIRequest::SessionExpired() {
    // A browser page is redirected to the log-on, and both calls leave by exception. What follows
    // is for scripts, which get the expiry as XML in place of a log-on page they could not use.
    if (!ctx_.IsXmlHttp() && !ctx_.IsPostXml()) {
        bool js = false;
        if (ctx_.GetBool("OutputJavaScript", js, true))
            Redirect("Quillmere.dll?view=login&expired=1&OutputJavaScript=1");
        Redirect("Quillmere.dll?view=login&expired=1");
    }
    const std::string text = SystemText(1517);
    ResetDocument();
    CXmlDocument& doc = ctx_.Document();
    doc.AddElement("Error", text);
    doc.AddElement("Results");
    if (ctx_.IsPostXml())
        doc.SetAttribute("Error", text);
    else
        doc.SetAttribute("Logout", "1");
    AnswerXml(true);
}

// Runs the page and sends its result by the kind it left in the descriptor. The template name has
// several uses: a stylesheet, a redirect target, the path of a file to send, or the attachment's
// content itself.
void CGUIRequest::RenderPage() {
    ctx_.DecodeBody();
    PageDescriptor page;
    RunPage(*services_.pages, ctx_, page);
    if (page.kind == kPageXslt || page.kind == kPageXml) AddCommonXml();
    switch (page.kind) {
        case kPageXslt:
            RenderXslt(page);
            // Comes after the transformation, so a page whose template fails is not remembered.
            if (page.rememberPage && !ctx_.IsPostXml()) RememberPage();
            break;
        case kPageRedirect:
            // No break is needed, since Redirect throws.
            Redirect(page.templateName);
        case kPageFile:
        case kPageTempFile: {
            const std::string name = DispositionFileName(page.downloadName);
            SetField(response_->fileToSend, page.templateName);
            SetField(response_->contentType, page.contentType);
            SetField(response_->contentDisposition, "attachment; " + name);
            // A temporary file is deleted once it has been sent; a plain file stays where it is.
            response_->deleteFileAfterSending = page.kind == kPageTempFile;
            break;
        }
        case kPageHeaderOnly:
            break;
        case kPageXml:
            AnswerXml(true);
            break;
        case kPageAttachment:
            // The content is sent from memory, so its length is set here, unlike for the two file
            // kinds above.
            body_ = page.templateName;
            SetField(response_->contentType, page.contentType);
            SetField(response_->contentDisposition, "attachment; " + DispositionFileName(page.downloadName));
            response_->contentLength = body_.size();
            response_->noSniff = true;
            break;
        case kPageXmlRpc:
            // An XML-RPC answer is the page's document alone: no byte order mark and none of the
            // common elements.
            AnswerXml(false);
            break;
        default:
            ThrowFileNotFound();
    }
}

// Gives the name twice, as plain ASCII for old clients and percent-encoded as UTF-8. The bytes C3
// A9 followed by ".txt" become "__.txt" in the first form and "%C3%A9.txt" in the second.
std::string CGUIRequest::DispositionFileName(const std::string& name) {
    std::string ascii;
    std::string encoded;
    static const char hex[] = "0123456789ABCDEF";
    // Short enough for the answer record's field with both forms.
    for (size_t i = 0; i < name.size() && encoded.size() < 120; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // Control characters are dropped from both forms, so no line break can get into the
        // header. It also keeps a zero byte from the strchr below, which would find it as the
        // string's terminator.
        if (c < 0x20 || c == 0x7F) continue;
        const bool plain = c < 0x80 && c != '"' && c != '\\' && c != ';' && c != '%';
        ascii += plain ? char(c) : '_';
        if (std::isalnum(c) || std::strchr("!#$&+-.^_`|~", c)) {
            encoded += char(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    // Reached when the name is empty or holds nothing but control characters.
    if (ascii.empty()) ascii = encoded = "download";
    return "filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

void CGUIRequest::AnswerXml(bool byteOrderMark) {
    body_ = byteOrderMark ? "\xEF\xBB\xBF" : "";
    body_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    body_ += ctx_.Document().GetDocumentText().c_str();
    SetField(response_->contentType, "text/xml");
    // Taken after all parts are in place; it counts bytes, including the three of the mark.
    response_->contentLength = body_.size();
}

void CGUIRequest::AddCommonXml() {
    CXmlDocument& doc = ctx_.Document();
    // Back to the document element's last child, wherever the page left the
    // cursor; the element need not be "root" (the gauge answers "chart").
    const std::string text = doc.GetDocumentText().c_str();
    doc.SetDocument(text);
    doc.FindElement();
    doc.EnterElement();
    // The search moves the cursor, so the document is loaded a second time before the walk to its
    // last child.
    const bool hasResults = doc.FindElement("Results");
    doc.SetDocument(text);
    doc.FindElement();
    doc.EnterElement();
    while (doc.FindElement()) {
    }
    // Scripts look for a Results element. A page that wrote none of its own gets one marked
    // complete.
    if ((ctx_.IsXmlHttp() || ctx_.IsPostXml()) && !hasResults) {
        doc.AddElement("Results");
        doc.SetAttribute("Complete", "true");
    }
    CCommonChecks checks(ctx_);
    doc.AddElement("Document");
    doc.EnterElement();
    int64_t id = 0;
    // The rows only for a caller who may see them, also on pages without a session.
    if (ctx_.GetInt64("domain", id, true) && checks.IsAdminOfDomain(id)) {
        DomainRecord domain;
        try {
            if (db_) ReadDomain(*db_, domain, id);
        } catch (const fb::Exception&) {
            // A failed read gives an empty record instead of a half-filled one, and the page is
            // still shown.
            domain = DomainRecord();
        }
        WriteDomainXml(doc, domain);
    }
    if (ctx_.GetInt64("user", id, true) && id != 0) {
        bool allowed = true;
        try {
            // The check refuses by throwing. Here a refusal merely leaves the user's data out, so
            // it is turned into a flag.
            checks.RequireAccessToUser(id);
        } catch (const CExceptObj&) {
            allowed = false;
        }
        if (allowed) {
            UserRecord user;
            try {
                if (db_) ReadUser(*db_, user, id);
            } catch (const fb::Exception&) {
                user = UserRecord();
            }
            WriteUserXml(doc, user);
        }
    }
    std::string host = request_->host;
    std::string serverName = host;
    // Cuts off the port but not part of an IPv6 address. "[::1]:8080" has no ']' after its last
    // colon and becomes "[::1]"; in "[::1]" the bracket follows the last colon, so the name stays
    // whole.
    if (const size_t colon = serverName.rfind(':');
        colon != std::string::npos && serverName.find(']', colon) == std::string::npos)
        serverName.resize(colon);
    doc.AddElement("SERVER_NAME", serverName);
    doc.AddElement("HOST", host);
    const std::string path = request_->path;
    if (const size_t slash = path.rfind('/'); slash != std::string::npos)
        doc.AddElement("FileName", path.substr(slash + 1));
    ctx_.WriteUrlParameters(doc);
    doc.LeaveElement();

    doc.AddElement("Quillmere");
    doc.EnterElement();
    doc.AddElement("Version", kVersion);
    doc.AddElement("Built", __DATE__ " " __TIME__);
    doc.AddElement("BuiltYear", "2026");
    doc.AddElement("Vantor", "0");
    doc.LeaveElement();

    // Tells the templates who is asking. Without a session these are the values of an empty user.
    const UserSession& user = ctx_.User();
    doc.AddElement("Access");
    doc.EnterElement();
    doc.AddElement("Email", user.email);
    doc.AddElement("IsAdmin", user.isAdmin ? "1" : "0");
    doc.AddElement("IsGlobalAdmin", user.isGlobalAdmin ? "1" : "0");
    doc.AddElement("IsExternalAdmin", user.isExternalAdmin ? "1" : "0");
    doc.AddElementInt64("UserID", user.userId);
    doc.AddElement("Language", ctx_.Browser().language);
    // Given to the page so that its forms and scripts can send it back; Process refuses a
    // logged-on browser's POST without it.
    doc.AddElement("Token", ctx_.Browser().token);
    doc.LeaveElement();
}

// The templates are found relative to the request's translated path: "/srv/web/Quillmere.dll" with
// "main.xsl" gives "/srv/web/main.xsl". A path without a slash means the current folder.
void CGUIRequest::RenderXslt(const PageDescriptor& page) {
    std::string folder = request_->translatedPath;
    const size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
    std::string language = ctx_.Browser().language;
    if (language.empty()) language = "en";
    xslt_.Transform(folder + "/" + page.templateName, language, ctx_.Document().GetDocumentText().c_str(), body_);
    // A page may answer another rendered type (a feed).
    SetField(response_->contentType,
             page.contentType.empty() ? std::string_view("text/html") : std::string_view(page.contentType));
    response_->contentLength = body_.size();
}

// Keeps the path and the query string, so a page reached by POST is remembered without its form
// data.
void CGUIRequest::RememberPage() {
    std::string url = request_->path;
    if (request_->queryString[0]) url += std::string("?") + request_->queryString;
    services_.sessions->SetLastPage(sessionId_, url);
}

void CGUIRequest::ErrorPage(const std::string& message, const std::string& formField, int line, int position) {
    // Whatever the page had written before the error is dropped, so no half-built content is shown
    // beside the message.
    ResetDocument();
    CXmlDocument& doc = ctx_.Document();
    doc.AddElement("Error", message);
    if (ctx_.IsXmlHttp() || ctx_.IsPostXml()) {
        // The scripts and the templates show the text as text: the document
        // writer's XML escaping is all it needs, never script escaping.
        doc.AddElement("Results", message);
        doc.SetAttribute("Error", message);
        doc.SetAttribute("FormField", formField);
        doc.SetAttributeInt("Line", line);
        doc.SetAttributeInt("Pos", position);
        AnswerXml(true);
        return;
    }
    doc.SetAttribute("Title", SystemText(1149));
    doc.AddElement("User");
    PageDescriptor page;
    FindPage(*services_.pages, ctx_, page);
    // Overrides what the page table gave for the requested view: the exception template is
    // rendered, and the failed page's own code does not run again.
    page.kind = kPageXslt;
    page.templateName = "exception.xsl";
    page.factory = nullptr;
    try {
        RenderXslt(page);
    } catch (const CTemplateError& error) {
        TemplateFailed(error);
    } catch (const CExceptObj&) {
        // Last resort when the error page itself fails for another reason. The message goes
        // straight into HTML here, so it has to be escaped first; snprintf cuts a long text to fit
        // the buffer, and the length sent is that of the cut text.
        CStr safe(message);
        safe.HtmlEscape(false);
        char html[4096];
        snprintf(html, sizeof html, "<HTML><HEAD><TITLE>%s</TITLE><BODY><H2>%s</H2></BODY></HTML>", safe.c_str(),
                 safe.c_str());
        body_ = html;
        SetField(response_->contentType, "text/html; charset=UTF-8");
        response_->contentLength = body_.size();
    }
}

// No page can show a broken template: the answer is 500, naming the template
// (by its name under Templates, as the error's message does) there and in the log.
void CGUIRequest::TemplateFailed(const CTemplateError& error) {
    // The query is logged with its secret parameters masked, as passwords can arrive in the
    // address.
    Log(4, 1261, error.message.c_str(), request_->path, MaskSecretParameters(request_->queryString).c_str());
    SetField(response_->statusDetail, error.message.c_str());
    throw HttpStatus(500);
}

// The status is set after ErrorPage has built the body. If the exception template is itself
// broken, ErrorPage throws a 500 and the error's own status is not used.
void CGUIRequest::HandleException(const CExceptObj& error) {
    Log(4, 1261, error.message.c_str(), request_->path, MaskSecretParameters(request_->queryString).c_str());
    ErrorPage(error.message.c_str(), error.formField.c_str(), error.lineNumber, error.position);
    // The error page says what went wrong; its status says it to programs
    // (the pages' scripts read the XML error's text whatever the status).
    if (error.status && !ctx_.IsXmlHttp() && !ctx_.IsPostXml()) response_->status = error.status;
}

// An unknown page: the error page, answered as 404.
void CGUIRequest::ThrowFileNotFound() {
    // The 404 travels in the exception; HandleException copies it to the response, except for
    // script requests.
    CExceptObj missing(CStr("File not found"), kSource, 714);
    missing.status = 404;
    throw missing;
}
