#pragma once
// One XML-RPC request run through the page as the controller runs it: the
// caller's session copies set first, then HandleRequest; and small readers
// of the answer.
#include "services/PageRegistry.h"
#include "services/SessionMap.h"
#include "services/tests/TestRequest.h"
#include "xmlrpc/XmlRpc.h"

#include <regex>
#include <string>
#include <vector>

namespace rpctest {

inline std::string CallXml(const std::string& method, const std::vector<std::string>& params = {}) {
    std::string xml = "<?xml version=\"1.0\"?><methodCall><methodName>" + method + "</methodName><params>";
    for (const std::string& p : params) xml += "<param><value><string>" + p + "</string></value></param>";
    return xml + "</params></methodCall>";
}

struct Call {
    // The controller's view of the caller: the session key and, when the
    // key names a live session of the program's table, its copies.
    Call(Services& program, const std::string& body, const std::string& sessionId = "", CSmtpDB* db = nullptr,
         const std::string& contentType = "text/xml", const std::string& method = "POST")
        : request(method, "view=xmlrpc", body, contentType, db, &program) {
        request.data.Browser().id = sessionId;
        UserSession user;
        BrowserSession browser;
        if (!sessionId.empty() && CSessionMap::Instance(program).Lookup(sessionId, user, browser) == 0) {
            request.data.User() = user;
            request.data.Browser() = browser;
        }
    }
    std::string Run() {
        CXmlRpc page(request.data);
        PageDescriptor descriptor;
        page.HandleRequest(descriptor);
        answer = request.data.Document().GetDocumentText().c_str();
        return answer;
    }
    std::string Log() const { return request.log.GetText(); }

    webtest::TestRequest request;
    std::string answer;
};

// The answer without the line breaks the document class puts after an
// element's start tag when it gets its first child.
inline std::string Compact(std::string text) {
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 2);
    return text;
}

// The faultCode of an answer, or -1 for a success.
inline int FaultCode(const std::string& raw) {
    const std::string answer = Compact(raw);
    std::smatch m;
    static const std::regex code("<name>faultCode</name><value><int>(-?[0-9]+)</int>");
    return std::regex_search(answer, m, code) ? std::stoi(m[1]) : -1;
}

inline std::string FaultString(const std::string& raw) {
    const std::string answer = Compact(raw);
    std::smatch m;
    static const std::regex text("<name>faultString</name><value><string>([^<]*)</string>");
    return std::regex_search(answer, m, text) ? std::string(m[1]) : std::string();
}

// Every string value of the answer, in order (entities left as sent).
inline std::vector<std::string> Strings(const std::string& raw) {
    const std::string answer = Compact(raw);
    std::vector<std::string> out;
    static const std::regex value("<string>([^<]*)</string>|<string/>");
    for (auto it = std::sregex_iterator(answer.begin(), answer.end(), value); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

} // namespace rpctest
