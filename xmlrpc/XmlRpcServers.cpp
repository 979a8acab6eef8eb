// The domain mail-server methods of the XML-RPC interface: they read their
// parameters and option words and run the mail-server operations of the
// page base class; the list methods write their own answer.
#include "database/connection/Records.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "xmlrpc/XmlRpc.h"
#include "xmlrpc/XmlRpcOptions.h"

#include <strings.h>

#include <vector>

namespace {

// Compares without regard to case and only for string parameters, so a number or other type is not
// taken for an option word.
bool IsWord(const XmlRpcParam& param, const char* word) {
    return param.type == kRpcString && strcasecmp(param.text.c_str(), word) == 0;
}

} // namespace

// The DMS option words from parameter `first` on. Create skips "name",
// "host", "notdefault" and "noauth"; a value word missing its value is a
// wrong parameter count.
bool CXmlRpc::ReadServerOptions(size_t first, MailServerRecord& change, unsigned& mask, bool edit) {
    // Writes each option into `change` and sets its bit in `mask`, so the caller can tell a given
    // value from a field left alone. A parameter that matches no word is passed over without an
    // error, and when a word is repeated the last one wins.
    std::string text;
    for (size_t i = first; i < m_params.size(); ++i) {
        const XmlRpcParam& p = m_params[i];
        // True when `count` more parameters follow the word. With five parameters and the word at
        // index 3, value(1) holds and value(2) does not.
        auto value = [&](size_t count) { return i + count < m_params.size(); };
        if (IsWord(p, "port")) {
            if (!value(1)) return WrongParameterCount();
            change.smtpport = int16_t(ReadDecimal(m_params[++i].text));
            mask |= CXMLDataClass::kServerPort;
        } else if (edit && IsWord(p, "name")) {
            if (!value(1)) return WrongParameterCount();
            // The index moves onto the value before the check, so the loop goes on behind it.
            // CheckParam's failure ends the method, and its own error is the one left standing.
            if (!CheckParam(m_params[++i], kParamName, text)) return false;
            change.Name = text;
            mask |= CXMLDataClass::kServerName;
        } else if (edit && IsWord(p, "host")) {
            if (!value(1)) return WrongParameterCount();
            if (!CheckParam(m_params[++i], kParamServer, text)) return false;
            change.Server = text;
            mask |= CXMLDataClass::kServerHost;
        } else if (IsWord(p, "default") || (edit && IsWord(p, "notdefault"))) {
            // Both words set the same bit; the stored 1 or 0 tells them apart, so an edit can also
            // take the default flag away.
            change.Default = IsWord(p, "default") ? 1 : 0;
            mask |= CXMLDataClass::kServerDefault;
        } else if (edit && IsWord(p, "noauth")) {
            // The flag, logon and password share one mask bit and travel together, so the old
            // credentials are emptied along with the flag.
            change.requireauth = 0;
            change.AuthLogon.clear();
            change.AuthPassword.clear();
            mask |= CXMLDataClass::kServerAuth;
        } else if (IsWord(p, "requiresmtpauth")) {
            if (!value(2)) return WrongParameterCount();
            std::string logon, password;
            // Both values are checked by offset before the index moves or `change` is touched, so
            // a bad password does not leave half a credential pair behind.
            if (!CheckParam(m_params[i + 1], kParamLogon, logon) ||
                !CheckParam(m_params[i + 2], kParamPassword, password))
                return false;
            i += 2;
            change.requireauth = 1;
            change.AuthLogon = logon;
            change.AuthPassword = password;
            mask |= CXMLDataClass::kServerAuth;
        }
    }
    return true;
}

// Name and host are positional, and the options start at index 2. All parameters are checked
// before CreateMailServer runs, so a bad option creates nothing.
bool CXmlRpc::RpcCreateDMS() {
    if (m_params.size() < 2) return WrongParameterCount();
    MailServerRecord server;
    std::string name, host;
    if (!CheckParam(m_params[0], kParamName, name) || !CheckParam(m_params[1], kParamServer, host)) return false;
    unsigned mask = 0;
    // Options go into a scratch record, and just the fields whose bit is set are copied over. A
    // field that was not given keeps the default of a fresh MailServerRecord.
    MailServerRecord change;
    if (!ReadServerOptions(2, change, mask, false)) return false;
    server.Name = name;
    server.Server = host;
    if (mask & CXMLDataClass::kServerPort) server.smtpport = change.smtpport;
    if (mask & CXMLDataClass::kServerDefault) server.Default = change.Default;
    if (mask & CXMLDataClass::kServerAuth) {
        server.requireauth = change.requireauth;
        server.AuthLogon = change.AuthLogon;
        server.AuthPassword = change.AuthPassword;
    }
    return CreateMailServer(server);
}

// Needs the server id and at least one more parameter, since an edit without options has nothing
// to change. Options start at index 1.
bool CXmlRpc::RpcEditDMS() {
    if (m_params.size() < 2) return WrongParameterCount();
    CSmtpDB* db = m_request.Database();
    MailServerRecord server;
    // The test of `db` comes first because the call dereferences it; a missing database ends in
    // the same fault as an unknown id.
    if (!db || !ReadMailServer(*db, server, ReadDecimal(m_params[0].text))) {
        m_errorText = "Invalid Domain Mail Server";
        m_errorKind = 8;
        return false;
    }
    MailServerRecord change;
    unsigned mask = 0;
    if (!ReadServerOptions(1, change, mask, true)) return false;
    // Gets the row as it was loaded, the new values and the mask that says which of them count.
    return EditMailServer(server, change, mask);
}

bool CXmlRpc::RpcDeleteDMS() {
    if (m_params.size() != 1) return WrongParameterCount();
    CSmtpDB* db = m_request.Database();
    if (!db || !RemoveItem(*db, "mailservers", ReadDecimal(m_params[0].text))) return ListFailed("RemoveMailServer");
    // Runs only once the row is gone, so the rebuild does not see the deleted server.
    RebuildMailServerAddresses();
    return true;
}

// Shared by both DMS lists. An empty vector still produces an answer, an array without structs.
bool CXmlRpc::WriteServerList(const std::vector<MailServerRecord>& servers) {
    CXmlDocument doc;
    WriteArrayStart(doc);
    for (const MailServerRecord& server : servers) {
        // m_members is shared by the whole object and AddMailServerStruct appends to it; without
        // the clear each struct would repeat the members of the servers before it.
        m_members.clear();
        AddMailServerStruct(server);
        WriteStructValue(doc);
    }
    LogLine("Returned domain mail server list");
    UseResponse(doc);
    return true;
}

bool CXmlRpc::RpcListDMS() {
    CSmtpDB* db = m_request.Database();
    std::vector<MailServerRecord> servers;
    if (!db || !GetMailServerList(*db, servers)) return ListFailed("GetMailServerList");
    return WriteServerList(servers);
}

bool CXmlRpc::RpcListDMSForDomain() {
    if (m_params.size() != 1) return WrongParameterCount();
    std::string name;
    if (!CheckParam(m_params[0], kParamDomain, name)) return false;
    CSmtpDB* db = m_request.Database();
    DomainRecord domain;
    if (!db || !FindDomain(*db, domain, name)) {
        // An unknown domain is kind 9 here, as published.
        domain.Name = name;
        // Called for the error details it leaves; its result does not matter because the method
        // fails either way. The kind is set afterwards so that 9 replaces whatever kind the call
        // stored.
        CheckDomainOperation(domain, false, false, false);
        m_errorKind = 9;
        return false;
    }
    // A domain's servers and their logon names are for its administrators.
    if (!CheckDomainOperation(domain, false, false, false)) return false;
    std::vector<MailServerRecord> servers;
    if (!GetMailServersByDomainID(*db, domain.id, servers)) return ListFailed("GetMailServersByDomainID");
    return WriteServerList(servers);
}

bool CXmlRpc::RpcListDomainsForDMS() {
    if (m_params.size() != 1) return WrongParameterCount();
    CSmtpDB* db = m_request.Database();
    const int64_t id = ReadDecimal(m_params[0].text);
    MailServerRecord server;
    // Looks the server up first, so an unknown id is a fault and not an empty list.
    if (!db || !ReadMailServer(*db, server, id)) {
        m_errorText = "Mail Server Does Not Exist";
        m_errorKind = 8;
        return false;
    }
    std::vector<DomainRecord> domains;
    if (!GetMailServerDomainList(*db, id, domains)) return ListFailed("GetMailServerDomainList");
    return WriteDomainArray(domains, "Returned domain list for DMS ID " + std::to_string(id));
}

// Used for the domains of a mail server and of a verification source alike, which is why the log
// text comes from the caller. It refills m_members for each domain as WriteServerList does for
// servers.
bool CXmlRpc::WriteDomainArray(const std::vector<DomainRecord>& domains, const std::string& logText) {
    CXmlDocument doc;
    WriteArrayStart(doc);
    for (const DomainRecord& domain : domains) {
        m_members.clear();
        AddDomainStruct(domain);
        WriteStructValue(doc);
    }
    LogLine(logText);
    UseResponse(doc);
    return true;
}

// The id and the domain of a link method (DMS and UVS alike).
bool CXmlRpc::LinkParams(int64_t& id, DomainRecord& domain) {
    // Sets just the domain's name; its id is not looked up here.
    if (m_params.size() != 2) return WrongParameterCount();
    id = ReadDecimal(m_params[0].text);
    std::string name;
    if (!CheckParam(m_params[1], kParamDomain, name)) return false;
    domain.Name = name;
    return true;
}

// Adding and deleting a link differ in the operation alone, so ChangeLink receives it as a member
// pointer.
bool CXmlRpc::RpcAddDMSForDomain() { return ChangeLink(&CXmlRpc::AddMailServerForDomain); }
bool CXmlRpc::RpcDeleteDMSForDomain() { return ChangeLink(&CXmlRpc::DeleteMailServerForDomain); }
