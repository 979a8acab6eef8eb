// The hidden maintenance methods: not rows of the method table, reached by
// name for global administrators only (the dispatcher checks that).
#include "database/connection/SmtpDB.h"
#include "database/fb/FbException.h"
#include "database/messages/TrafficStatistics.h"
#include "database/screendata/Selectors.h"
#include "foundation/log/Log.h"
#include "foundation/log/SessionLog.h"
#include "screening/verify/BatvTag.h"
#include "services/HttpRecords.h"
#include "xmlrpc/XmlRpc.h"

#include <vector>

namespace xmlrpc {

// Strips the armour of a PEM text and joins its base64 lines: it drops everything up to the first
// newline, cuts at the line break before "-----END", then skips carriage returns and newlines. A
// header line, "AB", "CD" and an end line give "ABCD". A text without any newline gives an empty
// string.
std::string PemKeyBody(const std::string& pem) {
    std::string text = pem;
    const size_t firstLine = text.find('\n');
    text = firstLine == std::string::npos ? std::string() : text.substr(firstLine + 1);
    const size_t end = text.find("-----END");
    if (end != std::string::npos) {
        const size_t cut = text.rfind('\n', end);
        // When the end line follows the header directly there is no earlier newline to find, so
        // the cut falls at 0 and the body is empty.
        text.erase(cut == std::string::npos ? 0 : cut);
    }
    std::string body;
    for (char c : text)
        if (c != '\r' && c != '\n') body += c;
    return body;
}

} // namespace xmlrpc

namespace {

// SignAddress adds at most this many bytes and wants the room in the buffer.
constexpr size_t kBatvTagRoom = 20;

} // namespace

// Runs the first parameter as one statement; further parameters are ignored. It answers true
// without building a response of its own, so no result rows come back from here.
bool CXmlRpc::ExecSQL() {
    if (m_params.empty()) {
        m_errorText = "SQL statement must be specified";
        m_errorKind = 1;
        return false;
    }
    // The dispatcher read the caller from the request's copies: ask the
    // session map again, so a session ended meanwhile cannot run SQL.
    if (!CheckLogon() || !m_request.User().isGlobalAdmin) {
        m_errorText = "Caller '" + m_request.User().email + "' is not a global administrator";
        m_errorKind = 2;
        return false;
    }
    const std::string sql = m_params[0].text;
    const HttpRequest* request = m_request.Request();
    // The line carries the whole statement and is written before it runs, so a statement that
    // fails still leaves a trace.
    const std::string line = "ExecSQL by " + m_request.User().email + " from " +
                             (request ? std::string(request->clientAddress) : std::string()) + ": " + sql;
    LogLine(line);
    CSessionLog system;
    system.Write(line, CSessionLog::Note, 2);
    system.Flush(LogSystem);
    CSmtpDB* db = m_request.Database();
    try {
        if (!db) throw fb::Exception("no database connection");
        ExecuteSQL(sql, *db);
    } catch (const std::exception& error) {
        m_errorText = std::string("Unable to execute SQL statement: ") + error.what();
        m_errorKind = 11;
        return false;
    }
    return true;
}

bool CXmlRpc::FixUpDates() {
    CSmtpDB* db = m_request.Database();
    // The leading :: picks the free function; without it the name would find this member, which
    // takes no argument.
    if (!db || !::FixUpDates(*db)) return ListFailed("FixUpDates");
    return true;
}

bool CXmlRpc::GetBATVKey() {
    CSmtpDB* db = m_request.Database();
    std::vector<DkimSelectorRecord> keys;
    // The order matters: the connection is tested before it is dereferenced, and the list is
    // checked for emptiness before front() reads it.
    if (!db || !GetSelectorsForDomin(*db, keys, 0, false) || keys.empty()) return ListFailed("GetSelectorsForDomin");
    m_params.clear();
    m_params.push_back({kRpcString, CStr(xmlrpc::PemKeyBody(keys.front().PublicKey))});
    CXmlDocument doc;
    WriteParamsResponse(doc);
    UseResponse(doc);
    return true;
}

// Returns the address with its tag added; the parameter is read and checked before m_params is
// reused to hold the answer.
bool CXmlRpc::BATVSign() {
    if (m_params.size() != 1) {
        m_errorText = "BATVSign requires the From address";
        m_errorKind = 1;
        return false;
    }
    std::string address;
    if (!CheckParam(m_params[0], kParamEmail, address)) return false;
    // Zero filled, because string::copy writes no terminator. A 16 character address gets 16 + 1 +
    // 20 = 37 bytes.
    std::vector<char> buffer(address.size() + 1 + kBatvTagRoom, '\0');
    address.copy(buffer.data(), address.size());
    GetBATV().SignAddress(buffer.data(), buffer.size());
    const std::string tagged(buffer.data());
    // Success is judged by length: a signed address is longer, so an equal length means that no
    // tag was added.
    if (tagged.size() == address.size()) {
        m_errorText = "Unable to perform BATV signing";
        m_errorKind = 12;
        return false;
    }
    m_params.clear();
    m_params.push_back({kRpcString, CStr(tagged)});
    CXmlDocument doc;
    WriteParamsResponse(doc);
    UseResponse(doc);
    return true;
}
