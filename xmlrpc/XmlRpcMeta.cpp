// The methods that describe the interface (ListMethods, MethodSignature,
// MethodHelp), log-on and log-off, and the list of filter extensions.
#include "database/connection/GlobalSettings.h"
#include "services/Authenticate.h"
#include "services/SessionMap.h"
#include "services/WebLog.h"
#include "xmlrpc/XmlRpc.h"

namespace {

// Positions in the published table, used to fetch a method's own help text when its parameters are
// wrong. They must follow the table: a row inserted before Logon shifts them.
constexpr size_t kMethodSignatureRow = 1;
constexpr size_t kMethodHelpRow = 2;
constexpr size_t kLogonRow = 3;

const char* const kFilterExtensions[] = {"docx", "docm", "doc", "xlsx", "xlsb", "xlsm", "xls",  "pptx",
                                         "pptm", "ppt",  "pdf", "rtf",  "wri",  "htm",  "html", "xml",
                                         "bat",  "faq",  "ini", "log",  "sig",  "txt",  "text"};

} // namespace

// Names go out with the prefix that RowOfParameter cuts off again, so a listed name can be passed
// back to MethodSignature or MethodHelp as it is.
bool CXmlRpc::ListMethods() {
    m_params.clear();
    for (size_t i = 0; i < xmlrpc::kMethodCount; ++i)
        m_params.push_back({kRpcString, CStr(std::string("quillmere.") + xmlrpc::MethodRow(i).name)});
    CXmlDocument doc;
    WriteParamsResponse(doc);
    LogLine("Returned method list");
    UseResponse(doc);
    return true;
}

// Shared front half of MethodSignature and MethodHelp. helpRow is the calling method's own row,
// whose help becomes the error when there is not exactly one parameter; row receives the row of
// the method asked about and is usable only after true.
bool CXmlRpc::RowOfParameter(size_t helpRow, int& row) {
    if (m_params.size() != 1) {
        m_errorText = xmlrpc::MethodRow(helpRow).help;
        m_errorKind = 1;
        return false;
    }
    std::string name = m_params[0].text;
    // Any prefix is accepted here: only the part after the first dot counts.
    if (const size_t dot = name.find('.'); dot != std::string::npos) name.erase(0, dot + 1);
    // The lookup minds case and covers the published rows, so a hidden maintenance name ends as an
    // invalid method here.
    row = xmlrpc::FindMethod(name);
    if (row < 0) {
        m_errorText = CStr("Invalid Method Name (" + Excerpt(name) + ")");
        m_errorKind = 3;
        return false;
    }
    return true;
}

// Splits the row's signature at its commas, one string for each part with the return type first:
// "none,string,string" gives three values.
bool CXmlRpc::MethodSignature() {
    int row = -1;
    if (!RowOfParameter(kMethodSignatureRow, row)) return false;
    const std::string name = xmlrpc::MethodRow(size_t(row)).name;
    const std::string signature = xmlrpc::MethodRow(size_t(row)).signature;
    m_params.clear();
    for (size_t at = 0;;) {
        const size_t comma = signature.find(',', at);
        // For the last part comma is npos, and the oversized count makes substr take the rest. The
        // push comes before the break so that this part is not lost.
        m_params.push_back({kRpcString, CStr(signature.substr(at, comma - at))});
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    CXmlDocument doc;
    WriteParamsResponse(doc);
    LogLine("Returned method signature for " + name);
    UseResponse(doc);
    return true;
}

bool CXmlRpc::MethodHelp() {
    int row = -1;
    if (!RowOfParameter(kMethodHelpRow, row)) return false;
    const XmlRpcMethodRow& found = xmlrpc::MethodRow(size_t(row));
    m_params.clear();
    m_params.push_back({kRpcString, CStr(found.help)});
    m_params.push_back({kRpcString, CStr(found.example)});
    CXmlDocument doc;
    WriteParamsResponse(doc);
    LogLine(std::string("Returned method help for ") + found.name);
    UseResponse(doc);
    return true;
}

// Checks the credentials, then replaces the browser's session with a new one and hands its id back
// in a cookie. Each failure returns before any session is removed or created.
bool CXmlRpc::Logon() {
    if (m_params.size() != 2) {
        m_errorText = xmlrpc::MethodRow(kLogonRow).help;
        m_errorKind = 1;
        return false;
    }
    std::string address, password;
    if (!CheckParam(m_params[0], kParamEmail, address) || !CheckParam(m_params[1], kParamPassword, password))
        return false;
    CAuthenticate check(m_request);
    const int result = check.CheckCredentials(GlobalSettings("Setup").GetString("Language"), address, password);
    if (result != kLogonOk) {
        // One answer for a wrong password, an unknown address and a try
        // held back after too many failures: nobody learns which exist.
        m_errorText = CStr("Unable to login. Error code " + std::to_string(int(kLogonRefused)));
        m_errorKind = 7;
        return false;
    }
    // Never keep an id the client brought: the log-on gets a fresh one, and
    // the session the old cookie named ends.
    const std::string fresh = CSessionMap::NewSessionId();
    // Tested before the old session is removed, so failing to get an id leaves that session in
    // place.
    if (fresh.empty()) {
        m_errorText = "Unable to create a session";
        m_errorKind = 12;
        return false;
    }
    const std::string old = m_request.Browser().id;
    if (CSessionMap::IsSessionId(old)) Sessions().Remove(old);
    // Built apart from the request's copy because it still needs that copy's ip, userAgent and
    // language; the assignment below then replaces the whole record, old id included.
    BrowserSession browser;
    browser.id = fresh;
    browser.userId = m_request.User().userId;
    browser.email = m_request.User().email;
    browser.ip = m_request.Browser().ip;
    browser.userAgent = m_request.Browser().userAgent;
    browser.language = m_request.Browser().language;
    m_request.Browser() = browser;
    Sessions().Create(fresh, m_request.User(), browser, m_request.Log());
    if (HttpResponse* response = m_request.Response()) {
        const HttpRequest* request = m_request.Request();
        // Without a request to ask, the connection counts as not encrypted when the cookie is
        // made.
        const bool tls = request && (request->flags & HttpRequest::kTlsEstablished);
        SetField(response->setCookie, CSessionMap::SessionCookie(fresh, tls));
    }
    if (m_request.Log()) WriteText(*m_request.Log(), 1, 1184, fresh.c_str());
    // Drops the address and password from the parameter list, which the other methods here reuse
    // for their answer.
    m_params.clear();
    return true;
}

// Succeeds even when the request carries no well-formed session id; there is then nothing to
// remove.
bool CXmlRpc::Logout() {
    const std::string id = m_request.Browser().id;
    if (CSessionMap::IsSessionId(id)) Sessions().Remove(id);
    return true;
}

// Sends the extensions in the order of the array, without a dot; parameters sent by the caller are
// discarded.
bool CXmlRpc::ListFilterExt() {
    m_params.clear();
    for (const char* extension : kFilterExtensions) m_params.push_back({kRpcString, CStr(extension)});
    CXmlDocument doc;
    WriteParamsResponse(doc);
    LogLine("Returned list of filter extensions");
    UseResponse(doc);
    return true;
}
