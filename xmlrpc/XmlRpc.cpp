/*
 * Answers one XML-RPC call per request. HandleRequest clears the answered flag and runs Dispatch,
 * which turns away unread or non-XML bodies, has ParseRequest fill m_methodName, m_params and
 * m_methodIndex, applies the access rule and calls the handler through a member pointer. A handler
 * reports through its bool, m_errorText and m_errorKind, and SendResult makes a success or a fault
 * of these unless UseResponse has already stored an answer. The Write functions build a document
 * by moving its cursor, so where one adds depends on where the last one stopped.
 */
#include "xmlrpc/XmlRpc.h"

#include "database/connection/Records.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Charset.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/TextFunctions.h"
#include "services/PageRegistry.h"
#include "services/SessionMap.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>

namespace {

// The limit counts bytes, not characters, and is inclusive: a password of 32 bytes passes
// CheckParam, one of 33 fails. The name goes into the error text.
struct ParamKindInfo {
    const char* name;
    size_t maxBytes;
};

// CheckParam indexes this by XmlRpcParamKind without a range check, so the rows must keep the
// order of that enum and a new kind needs its row here.
const ParamKindInfo kParamKinds[] = {
    {"Domain", 256}, {"EMail", 256}, {"Alias", 256},      {"Password", 32},       {"Comment", 256}, {"Name", 256},
    {"Server", 256}, {"Logon", 256}, {"Search Scope", 9}, {"Search Filter", 256}, {"Base DN", 256},
};

// Indexed by XmlRpcType from kRpcInvalid to kRpcBase64. Arrays and structs have no entry because
// WriteValue handles them in branches of their own.
const char* const kTypeNames[] = {"invalid", "boolean", "int", "double", "string", "dateTime.iso8601", "base64"};

constexpr int kCompact = kXmlNoLineBreak;

// Adds an element at the cursor and steps into it.
void Open(CXmlDocument& doc, const char* name) {
    // An empty document has no element to add under, so the first call creates the root as an
    // empty pair of tags and moves the cursor onto it. Later calls add inside the element entered
    // last.
    if (doc.GetDocumentText().empty()) {
        doc.SetDocument(std::string("<") + name + "></" + name + ">");
        doc.FindElement(name);
    } else {
        doc.AddElement(name, {}, kCompact);
    }
    doc.EnterElement();
}

size_t RFindNoCase(const std::string& text, const char* needle) {
    const size_t n = std::strlen(needle);
    // Starts one past the last offset where the needle fits, since the condition decrements before
    // the body runs: 10 bytes of text and a 7-byte needle give 4, so offsets 3 down to 0 are
    // tried. A text shorter than the needle starts at 0 and is not compared, which also keeps the
    // unsigned subtraction from wrapping.
    for (size_t at = text.size() >= n ? text.size() - n + 1 : 0; at-- > 0;)
        if (strncasecmp(text.c_str() + at, needle, n) == 0) return at;
    return std::string::npos;
}

} // namespace

// The method table must be filled before ParseRequest and Dispatch look up rows in it.
CXmlRpc::CXmlRpc(CISAPIData& request) : CXMLDataClass(request) { xmlrpc::EnsureTableFilled(); }

CXMLDataClass* CXmlRpc::CreateInstance(CISAPIData& request) { return new CXmlRpc(request); }

void CXmlRpc::LogLine(const std::string& text, int level) const {
    if (CSessionLog* log = m_request.Log()) log->Write(text, CSessionLog::Note, level);
}

std::string CXmlRpc::MaskedBody(const std::string& body) {
    // Text that is no markup at all may be anything (a form, say): none of it.
    if (body.find('<') == std::string::npos) return body.empty() ? body : "***";
    // Also matches "<params", so the mask normally starts at the outer element:
    // "<params><param>x</param></params>" becomes "<params>***</params>". A body without either
    // tag is returned whole.
    const size_t open = FindNoCase(body, "<param");
    if (open == std::string::npos) return body;
    const size_t tagEnd = body.find('>', open);
    if (tagEnd == std::string::npos) return body.substr(0, open) + "***";
    std::string out = body.substr(0, tagEnd + 1) + "***";
    // The last closing tag is taken so that everything between the first and the last parameter is
    // hidden. Without one, the output ends at the mask.
    const size_t close = RFindNoCase(body, "</param");
    if (close != std::string::npos && close > tagEnd) out += body.substr(close);
    return out;
}

bool CXmlRpc::IsXmlPost() const {
    const HttpRequest* request = m_request.Request();
    if (!request || !m_request.IsPost()) return false;
    std::string type = request->contentType;
    // Parameters are dropped before the comparison, so "Text/XML ; charset=utf-8" is accepted once
    // the blank before the semicolon is trimmed. With no semicolon, find gives npos and the whole
    // text stays.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    return strcasecmp(type.c_str(), "text/xml") == 0 || strcasecmp(type.c_str(), "application/xml") == 0;
}

void CXmlRpc::UseResponse(const CXmlDocument& doc) {
    m_request.Document().Assign(doc);
    m_responseWritten = true;
}

void CXmlRpc::Fault(const std::string& text, int code) {
    CXmlDocument doc;
    WriteFault(doc, text, code);
    UseResponse(doc);
}

int CXmlRpc::HandleRequest(PageDescriptor&) {
    m_responseWritten = false;
    try {
        Dispatch();
    } catch (const CExceptObj& error) {
        // A handler that raised instead of answering: still one fault.
        if (m_errorText.empty()) m_errorText = error.message;
        // A text or kind the handler set before raising is kept; 12 only fills the gap.
        if (m_errorKind == 0) m_errorKind = 12;
        // SendResult returns at once while this flag is set, so it is cleared to let the fault
        // replace an answer stored before the exception.
        m_responseWritten = false;
        SendResult(false);
    } catch (const std::exception& error) {
        if (m_errorText.empty()) m_errorText = error.what();
        if (m_errorKind == 0) m_errorKind = 12;
        m_responseWritten = false;
        SendResult(false);
    }
    return 0;
}

std::string CXmlRpc::Excerpt(const std::string& body, size_t bytes) {
    const bool cut = body.size() > bytes;
    // The cut comes before the UTF-8 cleanup, so a character split at the limit is cleaned too.
    // The "..." is added after it, so a 300-byte body can give up to 259 bytes at the default
    // limit.
    std::string text = StripInvalidUtf8(body.data(), std::min(body.size(), bytes));
    // The answer must stay a well-formed document: no control characters.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') c = '?';
    return cut ? text + "..." : text;
}

void CXmlRpc::Dispatch() {
    // Taken before CheckLogon runs, so this is the user the request arrived with.
    const std::string caller = m_request.User().email;
    if (const HttpRequest* request = m_request.Request(); request && (request->flags & HttpRequest::kBodyNotRead)) {
        const std::string text = "Invalid XML-RPC request for " + caller + ". Request of " +
                                 std::string(request->contentLength) + " bytes is too large";
        LogLine(text);
        Fault(text, 10);
        return;
    }
    m_body = m_request.PostBody();
    // Only a POST of an XML document runs a method: a browser cannot send
    // that to another site without a preflight, which is never granted.
    const bool wellFormed = m_requestDoc.SetDocument(m_body);
    bool parsed = false;
    if (!IsXmlPost()) {
        LogLine("Invalid XML-RPC request! XML-RPC request must be a POST of text/xml.");
    } else if (!wellFormed) {
        LogLine("Invalid XML-RPC request! XML-RPC request is not well-formed XML.");
    } else {
        parsed = ParseRequest();
    }
    if (!parsed) {
        LogLine("Invalid XML-RPC request for " + caller + ". Request= " + Excerpt(MaskedBody(m_body)));
        Fault("Invalid XML-RPC request for " + caller + ". Request= " + Excerpt(m_body), 6);
        return;
    }

    // A negative index means the name is not in the method table. Callers who are not global
    // administrators get the same fault for a hidden name as for an unknown one, so the answer
    // does not tell them which names exist.
    if (m_methodIndex < 0) {
        if (!m_request.User().isGlobalAdmin) {
            LogLine("Caller '" + caller + "' is not a global administrator. Request= " + Excerpt(MaskedBody(m_body)));
            Fault("Caller '" + caller + "' is not a global administrator. Request= " + Excerpt(m_body), 2);
            return;
        }
        for (size_t i = 0; i < xmlrpc::kHiddenCount; ++i) {
            if (strcasecmp(m_methodName.c_str(), xmlrpc::HiddenName(i)) == 0) {
                SendResult((this->*xmlrpc::HiddenHandler(i))());
                return;
            }
        }
        Fault("XML-RPC request must contain a valid MethodName (" + Excerpt(m_methodName) + ")", 3);
        return;
    }

    const XmlRpcMethodRow& row = xmlrpc::MethodRow(size_t(m_methodIndex));
    // needsGlobalAdmin is tested only inside this branch, so a row that sets it must set
    // needsLogon as well.
    if (row.needsLogon) {
        if (!CheckLogon()) {
            const std::string text = "Logon required for function " + m_methodName;
            LogLine(text);
            Fault(text, 2);
            return;
        }
        if (row.needsGlobalAdmin && !m_request.User().isGlobalAdmin) {
            // Read again rather than reusing caller, because CheckLogon has replaced the request's
            // user with the one from the session map.
            const std::string email = m_request.User().email;
            LogLine("Caller '" + email + "' is not a global administrator. Request= " + Excerpt(MaskedBody(m_body)));
            Fault("Caller '" + email + "' is not a global administrator. Request= " + Excerpt(m_body), 2);
            return;
        }
    }
    SendResult((this->*xmlrpc::RowHandler(size_t(m_methodIndex)))());
}

bool CXmlRpc::ParseRequest() {
    CXmlDocument& doc = m_requestDoc;
    m_params.clear();
    m_methodName.clear();
    m_methodIndex = -1;
    doc.Parse(); // the cursor back to the start
    if (doc.FindElement("methodCall")) doc.EnterElement();
    if (!doc.FindElement("methodName")) {
        LogLine("Invalid XML-RPC request! XML-RPC request must contain <MethodCall>.");
        return false;
    }
    m_methodName = doc.GetText();
    if (m_methodName.empty()) {
        LogLine("Invalid XML-RPC request! XML-RPC request must contain a valid MethodName.");
        return false;
    }
    // Only the first dot splits, so "prefix.a.b" leaves "a.b" as the method name. The prefix is
    // compared with case, and a foreign one ends as the invalid-request fault. A name without a
    // dot is taken as it is.
    if (const size_t dot = m_methodName.find('.'); dot != std::string::npos) {
        const std::string prefix = m_methodName.substr(0, dot);
        if (prefix != "quillmere") {
            LogLine("Ignoring XML-RPC request for " + Excerpt(prefix));
            return false;
        }
        m_methodName = CStr(m_methodName.substr(dot + 1));
    }
    m_methodIndex = xmlrpc::FindMethod(m_methodName);

    // Only among the elements after methodName: params before it are not read.
    if (!doc.FindElement("params")) return true;
    doc.EnterElement();
    while (doc.FindElement("param")) {
        XmlRpcParam param;
        doc.EnterElement();
        if (doc.FindElement("value")) {
            if (doc.FindChildElement()) {
                // Text directly inside value counts as a string, as does a string child. A child
                // of another type leaves the text empty, and the type stays at its default,
                // kRpcString.
                if (strcasecmp(doc.GetChildTagName().c_str(), "string") == 0) param.text = doc.GetChildText();
            } else {
                param.text = doc.GetText();
            }
        }
        // Added even when no value was found, so that later parameters keep their positions for
        // handlers that read them by index.
        m_params.push_back(std::move(param));
        doc.LeaveElement();
    }
    return true;
}

bool CXmlRpc::CheckLogon() {
    const std::string id = m_request.Browser().id;
    UserSession user;
    BrowserSession browser;
    // The id's form is checked before the lookup, and Lookup reports success as 0. On failure the
    // request's user is blanked, so no earlier identity remains on it.
    if (!CSessionMap::IsSessionId(id) || Sessions().Lookup(id, user, browser) != 0 || user.invalid) {
        m_request.User() = UserSession();
        return false;
    }
    m_request.User() = user;
    m_request.Browser() = browser;
    return true;
}

void CXmlRpc::SendResult(bool ok) {
    // A handler that returns data has already called UseResponse; its return value then changes
    // nothing.
    if (m_responseWritten) return;
    CXmlDocument doc;
    if (ok) {
        LogLine(m_methodName + " success");
        WriteSuccess(doc, m_request.Log());
    } else {
        const std::string text = m_methodName + " failed: " + Excerpt(m_errorText, kFaultTextBytes);
        LogLine(text);
        WriteFault(doc, text, m_errorKind);
    }
    UseResponse(doc);
}

// The plain success answer is a single int 0. Open adds whole elements, so the document is
// complete without stepping back out.
void CXmlRpc::WriteSuccess(CXmlDocument& doc, CSessionLog* log) {
    Open(doc, "methodResponse");
    Open(doc, "params");
    Open(doc, "param");
    WriteValue(kRpcInt, doc, "0");
    if (log) log->Write("Generated XML-RPC response", CSessionLog::Note, 2);
}

void CXmlRpc::WriteFault(CXmlDocument& doc, const std::string& text, int code) {
    Open(doc, "methodResponse");
    Open(doc, "fault");
    Open(doc, "value");
    Open(doc, "struct");
    Open(doc, "member");
    doc.AddElement("name", "faultCode", kCompact);
    WriteValue(kRpcInt, doc, std::to_string(code));
    // Steps back to the struct so that the second member becomes a sibling of the first, not its
    // child.
    doc.LeaveElement();
    Open(doc, "member");
    doc.AddElement("name", "faultString", kCompact);
    WriteValue(kRpcString, doc, text);
    doc.LeaveElement();
}

// Leaves the cursor inside data, so values written next to the same document become the array's
// items.
void CXmlRpc::WriteArrayStart(CXmlDocument& doc) {
    Open(doc, "methodResponse");
    Open(doc, "params");
    Open(doc, "param");
    Open(doc, "value");
    Open(doc, "array");
    Open(doc, "data");
}

// Returns the cursor to the level it started from, so calls can follow one another to write
// siblings. An unknown type leaves an empty value element and is noted only when a log is passed.
void CXmlRpc::WriteValue(int type, CXmlDocument& doc, const std::string& text, CSessionLog* log) {
    Open(doc, "value");
    if (type >= kRpcInvalid && type <= kRpcBase64) {
        doc.AddElement(kTypeNames[type], text, kCompact);
    } else if (type == kRpcArray) {
        Open(doc, "array");
        doc.AddElement("data", text, kCompact);
        doc.LeaveElement();
    } else if (type == kRpcStruct) {
        doc.AddElement("struct", text, kCompact);
    } else if (log) {
        log->Write("Unknown param type.", CSessionLog::Note, 4);
    }
    doc.LeaveElement();
}

// Here m_params is the output list: whatever it holds is written, including request parameters
// still in it, and then cleared. None gives int 0, one gives a bare value, and two or more give an
// array. The caller still has to pass the document to UseResponse.
void CXmlRpc::WriteParamsResponse(CXmlDocument& doc) {
    Open(doc, "methodResponse");
    Open(doc, "params");
    Open(doc, "param");
    if (m_params.empty()) {
        WriteValue(kRpcInt, doc, "0", m_request.Log());
    } else if (m_params.size() == 1) {
        WriteValue(m_params[0].type, doc, m_params[0].text, m_request.Log());
    } else {
        Open(doc, "value");
        Open(doc, "array");
        Open(doc, "data");
        for (const XmlRpcParam& param : m_params) WriteValue(param.type, doc, param.text, m_request.Log());
        doc.LeaveElement();
        doc.LeaveElement();
        doc.LeaveElement();
    }
    m_params.clear();
    LogLine("Generated XML-RPC response");
}

// Writes nothing at all for an empty list, not even an empty value. It does not clear m_members,
// so a caller writing several structs must do that between them.
void CXmlRpc::WriteStructValue(CXmlDocument& doc) {
    if (m_members.empty()) return;
    Open(doc, "value");
    Open(doc, "struct");
    for (const XmlRpcMember& member : m_members) {
        Open(doc, "member");
        doc.AddElement("name", member.name, kCompact);
        WriteValue(member.type, doc, member.value, m_request.Log());
        doc.LeaveElement();
    }
    doc.LeaveElement();
    doc.LeaveElement();
}

void CXmlRpc::AddDomainStruct(const DomainRecord& domain) {
    m_members.push_back({kRpcString, "Id", std::to_string(domain.id)});
    m_members.push_back({kRpcString, "Name", domain.Name});
    m_members.push_back({kRpcString, "NumberOfUsers", std::to_string(domain.users)});
    // The cast to a signed 32-bit number makes a stored 4294967295 go out as "-1". Numbers in
    // these structs are sent as strings.
    m_members.push_back({kRpcString, "MaxUsers", std::to_string(int32_t(domain.maxusers))});
    m_members.push_back({kRpcString, "NoUvs", std::to_string(domain.nouvs)});
}

void CXmlRpc::AddListEntryStruct(const ListEntryRecord& entry) {
    m_members.push_back({kRpcString, "Id", std::to_string(entry.id)});
    m_members.push_back({kRpcString, "Type", std::to_string(StoredNumber(entry.listtype))});
    m_members.push_back({kRpcString, "IP", entry.IP});
    m_members.push_back({kRpcString, "Val", entry.Value});
    m_members.push_back({kRpcString, "Comments", entry.Comments});
}

void CXmlRpc::AddMailServerStruct(const MailServerRecord& server) {
    const bool auth = server.requireauth != 0;
    m_members.push_back({kRpcString, "Id", std::to_string(server.id)});
    m_members.push_back({kRpcString, "Name", server.Name});
    m_members.push_back({kRpcString, "Host", server.Server});
    m_members.push_back({kRpcString, "Port", std::to_string(server.smtpport)});
    m_members.push_back({kRpcString, "RequireSMTPAuth", auth ? "1" : "0"});
    // LogonUser is present only when authentication is required, so the number of members varies
    // between servers.
    if (auth) m_members.push_back({kRpcString, "LogonUser", server.AuthLogon});
    m_members.push_back({kRpcString, "Default", std::to_string(server.Default)});
}

// An empty text passes, since only the upper limit is tested. On failure out is left untouched.
bool CXmlRpc::CheckParam(const XmlRpcParam& param, int kind, std::string& out) {
    const ParamKindInfo& info = kParamKinds[kind];
    if (param.text.size() > info.maxBytes) {
        m_errorText = CStr(std::string(info.name) + " has invalid length (" + std::to_string(param.text.size()) + ")");
        m_errorKind = 8;
        return false;
    }
    out = param.text;
    return true;
}

bool CXmlRpc::SplitEmail(CStr& address, UserRecord& record) {
    address.Trim();
    address.MakeLower();
    const size_t at = address.find('@');
    if (at == std::string::npos || at + 1 == address.size()) {
        m_errorText = "Email Has Invalid Format";
        m_errorKind = 8;
        return false;
    }
    record.Mailbox = address.substr(0, at);
    record.DomainName = address.substr(at + 1);
    return true;
}

bool CXmlRpc::WrongParameterCount() {
    // A hidden method runs with index -1, which would become a huge size_t; max makes it row 0
    // instead. The constant false lets a handler return this call directly.
    m_errorText = xmlrpc::MethodRow(size_t(std::max(m_methodIndex, 0))).help;
    m_errorKind = 1;
    return false;
}
