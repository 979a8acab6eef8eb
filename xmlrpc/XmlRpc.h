#pragma once
// CXmlRpc: the page "xmlrpc". A client posts one XML-RPC methodCall per
// request; the page reads it, finds the method in the method table, applies
// its access rule, runs its handler and answers one methodResponse or one
// fault. Log-on state lives in the session map under the session cookie.
#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"
#include "services/XMLDataClass.h"
#include "xmlrpc/XmlRpcMethodTable.h"

#include <cstdint>
#include <string>
#include <vector>

struct DomainRecord;
struct ListEntryRecord;
struct MailServerRecord;
struct AuthServerRecord;
struct UserRecord;
struct AdministratorRecord;
namespace xmlrpc {
enum class AccountWords;
enum class ListScope;
struct ListMethod;
struct ListOwner;
} // namespace xmlrpc

// Value types of the wire format.
enum XmlRpcType : int {
    kRpcInvalid = 0,
    kRpcBoolean = 1,
    kRpcInt = 2,
    kRpcDouble = 3,
    kRpcString = 4,
    kRpcDateTime = 5,
    kRpcBase64 = 6,
    kRpcArray = 7,
    kRpcStruct = 8,
};

struct XmlRpcParam {
    int type = kRpcString;
    CStr text;
};

struct XmlRpcMember {
    int type = kRpcString;
    CStr name;
    CStr value;
};

// The kinds of parameter CheckParam tests, with their byte limits.
enum XmlRpcParamKind : int {
    kParamDomain = 0,
    kParamEmail = 1,
    kParamAlias = 2,
    kParamPassword = 3,
    kParamComment = 4,
    kParamName = 5,
    kParamServer = 6,
    kParamLogon = 7,
    kParamSearchScope = 8,
    kParamSearchFilter = 9,
    kParamBaseDn = 10,
};

namespace xmlrpc {
// The base64 body of a PEM key on one line: no marker lines, no line breaks.
std::string PemKeyBody(const std::string& pem);
} // namespace xmlrpc

class CXmlRpc : public CXMLDataClass {
public:
    explicit CXmlRpc(CISAPIData& request);
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    // The dispatcher: its effect is the request's response document.
    int HandleRequest(PageDescriptor& page) override;

    // ---- Frame -------------------------------------------------------------
    bool ParseRequest();
    bool CheckLogon();
    void SendResult(bool ok);

    static void WriteSuccess(CXmlDocument& doc, CSessionLog* log = nullptr);
    static void WriteFault(CXmlDocument& doc, const std::string& text, int code);
    static void WriteArrayStart(CXmlDocument& doc);
    static void WriteValue(int type, CXmlDocument& doc, const std::string& text, CSessionLog* log = nullptr);
    void WriteParamsResponse(CXmlDocument& doc);
    void WriteStructValue(CXmlDocument& doc);
    // Makes doc the whole response and tells the frame to write nothing more.
    void UseResponse(const CXmlDocument& doc);

    void AddDomainStruct(const DomainRecord& domain);
    void AddListEntryStruct(const ListEntryRecord& entry);
    void AddMailServerStruct(const MailServerRecord& server);

    bool CheckParam(const XmlRpcParam& param, int kind, std::string& out);
    bool SplitEmail(CStr& address, UserRecord& record);

    // A line in the request's log at level 2 (level 4 for warnings).
    void LogLine(const std::string& text, int level = 2) const;
    // The body for a log line: every parameter's value masked.
    static std::string MaskedBody(const std::string& body);
    // At most `bytes` of a request's text for a fault or a log line, as
    // text a document can hold ("..." when cut).
    static std::string Excerpt(const std::string& body, size_t bytes = kExcerptBytes);
    static constexpr size_t kExcerptBytes = 256;
    // The most of a handler's error text a fault carries: the texts of the
    // interface are shorter; only an echo of the request is ever cut.
    static constexpr size_t kFaultTextBytes = 1024;

    // The row's help text as the error (kind 1): a wrong parameter count.
    bool WrongParameterCount();

    // ---- Handlers: meta methods and log-on (XmlRpcMeta.cpp) ---------------
    bool ListMethods();
    bool MethodSignature();
    bool MethodHelp();
    bool Logon();
    bool Logout();
    bool ListFilterExt();

    // ---- Handlers: domains, users, aliases, administrators ----------------
    // (XmlRpcAccounts.cpp, XmlRpcAdmins.cpp)
    bool RpcCreateDomain();
    bool RpcEditDomain();
    bool RpcDeleteDomain();
    bool RpcListDomains();
    bool RpcCreateUser();
    bool RpcEditUser();
    bool RpcDeleteUser();
    bool RpcListUsers();
    bool RpcCreateAlias();
    bool RpcEditAlias();
    bool RpcDeleteAlias();
    bool RpcListAliases();
    bool RpcAddDomainAdmin();
    bool RpcRemoveDomainAdmin();
    bool RpcListDomainAdmins();
    bool RpcAddGlobalAdmin();
    bool RpcRemoveGlobalAdmin();
    bool RpcListGlobalAdmins();
    bool RpcCreateExternalAdmin();
    bool RpcEditExternalAdmin();
    bool RpcDeleteExternalAdmin();
    bool ReadDomainOptions(DomainRecord& change, unsigned& mask, bool edit);
    bool ReadAccountOptions(UserRecord& change, unsigned& mask, xmlrpc::AccountWords words);
    bool AddressParam(size_t index, int kind, UserRecord& record, std::string* text = nullptr);
    bool AdminParam(size_t index, AdministratorRecord& admin);
    static std::string AdminAddress(const std::string& text);
    bool FindAliasEntry(UserRecord& owner, std::vector<std::string>& aliases, size_t& entry);
    bool WriteAliases(const UserRecord& owner, const std::vector<std::string>& aliases);
    bool ChangeRole(bool domainRole, bool add);
    bool WriteAdminList(int64_t domainId, const XmlRpcParam* filter);
    bool ListFailed(const char* function);

    // ---- Handlers: white and black lists (XmlRpcLists.cpp) -----------------
    bool RpcListMethod();
    bool ListGet(const xmlrpc::ListMethod& method);
    bool ListAdd(const xmlrpc::ListMethod& method);
    bool ListDelete(const xmlrpc::ListMethod& method);
    bool ListParam(size_t index, std::string& out, int helpKind);
    bool ResolveListOwner(xmlrpc::ListScope scope, const std::string& text, xmlrpc::ListOwner& owner);
    bool ListHelpFault(int kind);
    bool ListQuietFault();

    // ---- Handlers: hidden maintenance names (XmlRpcMaintenance.cpp) -------
    bool ExecSQL();
    bool FixUpDates();
    bool GetBATVKey();
    bool BATVSign();

    // ---- Handlers: domain mail servers (XmlRpcServers.cpp) -----------------
    bool RpcCreateDMS();
    bool RpcEditDMS();
    bool RpcDeleteDMS();
    bool RpcListDMS();
    bool RpcListDMSForDomain();
    bool RpcListDomainsForDMS();
    bool RpcAddDMSForDomain();
    bool RpcDeleteDMSForDomain();
    bool ReadServerOptions(size_t first, MailServerRecord& change, unsigned& mask, bool edit);
    bool WriteServerList(const std::vector<MailServerRecord>& servers);
    bool LinkParams(int64_t& id, DomainRecord& domain);
    // A link method of servers or sources: the id and the domain, then the
    // data class's add or delete of that link.
    // Domain is a parameter so that the record types need only be complete
    // where the template is used.
    template <typename Record, typename Domain>
    bool ChangeLink(bool (CXMLDataClass::*change)(Record&, Domain&)) {
        Record record;
        Domain domain;
        return LinkParams(record.id, domain) && (this->*change)(record, domain);
    }
    // The answer of every domain list: an array of domain structs; the
    // text goes to the log.
    bool WriteDomainArray(const std::vector<DomainRecord>& domains, const std::string& logText);

    // ---- Handlers: verification sources (XmlRpcSources.cpp) ---------------
    // The directory words a call gave, kept beside the change record.
    struct SourceExtras {
        bool logon = false;
        bool password = false;
        std::string filter, baseDn, scope;
    };
    bool RpcCreateUVS();
    bool RpcEditUVS();
    bool RpcDeleteUVS();
    bool RpcListUVS();
    bool RpcListUVSForDomain();
    bool RpcListDomainsForUVS();
    bool RpcAddUVSForDomain();
    bool RpcDeleteUVSForDomain();
    bool ReadSourceOptions(size_t first, AuthServerRecord& change, unsigned& mask, SourceExtras& extras, bool edit);
    bool SaveDirectorySettings(const AuthServerRecord& source, const SourceExtras& extras, bool create);
    bool SourceFault(const std::string& text);
    void AddAuthServerStruct(const AuthServerRecord& source);
    bool WriteSourceList(const std::vector<AuthServerRecord>& sources, const std::string& logText);

    // Request state, public for the handlers of other files and the tests.
    CXmlDocument m_requestDoc;
    CStr m_methodName;
    std::vector<XmlRpcParam> m_params;
    std::vector<XmlRpcMember> m_members;
    bool m_responseWritten = false;
    int m_methodIndex = -1;

private:
    void Dispatch();
    void Fault(const std::string& text, int code);
    bool IsXmlPost() const;
    // The row named by the first parameter (the part after a first "."),
    // or false with kind 1 or 3 set.
    bool RowOfParameter(size_t helpRow, int& row);

    std::string m_body;
};
