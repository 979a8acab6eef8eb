#pragma once
// CGUIRequest: the request controller. It decodes a dynamic request, decides
// from the view and the session cookie whether the caller must log on and
// whose sessions apply, runs the page, adds the elements every page gets
// and answers by the page's kind: an XSLT page, a redirect, a download, raw
// XML or an XML-RPC answer. Each HTTP worker owns one for its whole life.
#include "foundation/text/ExceptObj.h"
#include "services/Authenticate.h"
#include "services/PageRegistry.h"
#include "services/URLDecoder.h"
#include "services/XSLTranslator.h"
#include "web/HTTPSocket.h"
#include "web/HTTPThread.h"

#include <chrono>
#include <string>

class CFilemap;
class CSessionLog;
class CSmtpDB;
struct Services;

class CGUIRequest {
public:
    // The pages reach `services` through their request; `logon` checks a
    // caller without a session.
    explicit CGUIRequest(Services& services, LogonCheck logon = &CAuthenticate::Check)
        : services_(services), logon_(logon) {}
    virtual ~CGUIRequest() = default;

    // Fills the answer record and returns the body; throws a status (302,
    // 403) that the connection answers.
    std::string Process(CFilemap& body, HttpRequest& request, HttpResponse& response, CSessionLog& log, CSmtpDB* db);

    CISAPIData& Context() { return ctx_; }

    // The web server's handler of dynamic requests: a controller per worker
    // thread over `services`.
    static CHTTPThread::DynamicHandler Handler(Services& services, LogonCheck logon = &CAuthenticate::Check);
    // The web server's body cap: AdmitBody over `services`.
    static CHTTPSocket::BodyCapHook BodyCap(Services& services);
    // The largest body a POST may send, decided from its header before a
    // byte of the body is read: by the page its view names (by its key, as
    // the page table finds it) and the caller's session. Throws
    // HttpStatus(403) for a logged-on browser's POST whose token can only
    // come after a body it must not send first.
    static uint64_t AdmitBody(Services& services, HttpRequest& request);

    // "name" as a Content-Disposition value: a quoted ASCII fallback and
    // the UTF-8 form (RFC 6266); no control character, quote or backslash.
    static std::string DispositionFileName(const std::string& name);
    // Whether text is a host name or address with an optional port.
    static bool IsHostSyntax(const std::string& host);

private:
    bool IsLogonRequest() const;
    void FillBrowserFromRequest();
    void StartNewSession();
    void SetSessionCookie();
    void Authenticate();
    void ShowLogin();
    [[noreturn]] void Redirect(const std::string& target);
    void SessionExpired();
    void RenderPage();
    void RenderXslt(const PageDescriptor& page);
    void RememberPage();
    void ErrorPage(const std::string& message, const std::string& formField, int line, int position);
    void HandleException(const CExceptObj& error);
    [[noreturn]] void TemplateFailed(const CTemplateError& error);
    void AddCommonXml();
    void AnswerXml(bool byteOrderMark);
    void ResetDocument();
    void Log(int level, int textId, ...);

    std::string body_;
    CXSLTranslator xslt_;
    CISAPIData ctx_;
    std::string sessionId_;
    std::string key_; // the page key of the request's view
    HttpRequest* request_ = nullptr;
    HttpResponse* response_ = nullptr;
    CSessionLog* log_ = nullptr;
    CFilemap* bodyStore_ = nullptr;
    CSmtpDB* db_ = nullptr;
    Services& services_;
    LogonCheck logon_;
};
