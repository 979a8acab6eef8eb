#pragma once
// CXMLDataClass: the base of every administration page. It carries the
// request context, the rights checks a page calls before it reads or writes
// anything, the caller's language texts, the domain chosen by the Host
// header and writers of small shared XML lists. CPagedList adds paging,
// sorting and filtering for list pages.
#include "foundation/text/Str.h"
#include "services/URLDecoder.h"
#include "services/UserRights.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct PageDescriptor;
struct UserRecord;
struct AdministratorRecord;
struct DomainRecord;
struct MailServerRecord;
struct AuthServerRecord;
class CSmtpDB;
class CSessionMap;

// Whether the request carries the caller's CSRF token (form field or query
// "QMToken", header X-QM-Token).
bool HasValidToken(CISAPIData& request);

// A language text in the request's language (English when it names none).
std::string RequestLanguageText(CISAPIData& request, int id);

class CXMLDataClass {
public:
    explicit CXMLDataClass(CISAPIData& request) : m_request(request) {}
    virtual ~CXMLDataClass() = default;
    virtual int HandleRequest(PageDescriptor& page) = 0;

    // The texts of refusals by their reason.
    static constexpr int kTextNeedsGlobalAdmin = 1141; // a global administrator's action or data
    static constexpr int kTextOtherDomain = 7650;      // another domain's data
    static constexpr int kTextNeedsAdmin = 7651;       // an administrator's action
    static constexpr int kTextOtherAccount = 7654;     // another account's data

    // Each throws CExceptObj with the reason when the caller lacks the right
    // (the texts above).
    void RequireGlobalAdmin();
    void RequireAdmin();
    void RequireDomainAccess(int64_t domainId);
    // The user must also belong to the domain passed, so that a request's
    // domain id cannot widen access.
    void RequireUserAccess(int64_t userId, int64_t domainId);
    // The account rule below; 0 names no account and passes. A domain's
    // administrator refused a global administrator's account gets text 1142.
    void RequireAccessToUser(int64_t userId);
    // The scope a page lists or reports: the account when it names one, else
    // the domain, else everything, which is an administrator's view.
    void RequireScopeAccess(int64_t userId, int64_t domainId);
    // For pages that act on GET parameters: the session's CSRF token must
    // come with the request (403 otherwise).
    void RequireToken();

    bool IsAdminOfDomain(int64_t domainId);
    // Whether the caller reaches what belongs to that user and domain, such
    // as a message: the user himself, or an administrator of the domain.
    bool CanAccessUser(int64_t userId, int64_t domainId);
    // The one rule for an account, asked by every path that reads or changes
    // one (the pages, XML-RPC, the CSV files): the caller's own account, and
    // any for a global administrator; for anyone else only an account with
    // no more rights than his: no global administrator's, and every domain
    // it belongs to or administers, one at least, administered by him.
    bool MayAccessAccount(int64_t userId);
    // The one decision of a user right for the caller acting on an account,
    // asked by every path that changes or shows what the right covers: an
    // administrator of the account holds every right over it (the rights
    // restrict only a user acting on himself); anyone else holds what the
    // account's rows grant (UserRightGranted).
    bool HoldsUserRight(UserRight right, int64_t accountId);

    std::string GetLanguage() const;
    std::string GetLanguageText(int id) const;

    int64_t FindBestDomainId();
    std::string GetBestDomainName();
    std::string GetDomainName(int64_t domainId);
    // The pure choice: 8 for a name equal to the host, 2 for a host ending
    // in "." and the name; the first best wins over the default.
    static int64_t ChooseDomain(const std::string& host, const std::vector<std::pair<int64_t, std::string>>& domains,
                                int64_t defaultId);

    void WriteDeviants(const char* section);
    void WriteMsgReasons();
    void WriteMsgStates();
    std::string GetActionText(int quarantine, int state) const;

    CStr m_errorText;
    int m_errorKind = 0;

    // Account and domain operations, shared by the pages, the CSV import and
    // XML-RPC so that all run the same checks on their own request. Each
    // returns false with m_errorText and m_errorKind set (kinds: 2 access
    // denied, 6 not on oneself, 8 invalid or not found, 9 exists already, 10
    // user limit, 11 a data function failed, 12 other); the first failing
    // check ends it, before anything is written. Records are in-out.
    enum AccountChange : unsigned {
        kChangeName = 0x01, // real name; domain: Name (rename)
        kChangeComment = 0x02,
        kChangePassword = 0x04, // domain: AuthPwd
        kChangeEnabled = 0x08,
        kChangeAddress = 0x10, // user: mailbox and domain; administrator: Email
        kChangeMaxUsers = 0x20,
        kChangeNoUvs = 0x40,
    };
    bool CheckDomainOperation(DomainRecord& domain, bool create, bool remove, bool nameOnly);
    bool CheckUserExists(UserRecord& user);
    bool CheckNewUser(UserRecord& user);
    bool CheckListDomain(DomainRecord& domain);
    bool CheckAliasExists(UserRecord& alias);
    bool CheckNewAlias(UserRecord& alias);
    // Whether the alias may be given to the user (id and domain id): the
    // caller may reach the user and the alias's domain (created when it is
    // missing and the caller may create domains), and the address names no
    // other user's mailbox or alias.
    bool CheckAliasChange(const std::string& alias, UserRecord& user);
    bool CheckAdminAddress(AdministratorRecord& admin, bool create, int64_t exceptUserId = 0);
    bool CheckAdminExists(AdministratorRecord& admin);
    bool CreateDomain(DomainRecord& domain);
    bool EditDomain(DomainRecord& domain, const DomainRecord& change, unsigned mask);
    bool DeleteDomain(DomainRecord& domain);
    bool CreateUser(UserRecord& user);
    bool EditUser(UserRecord& user, const UserRecord& change, unsigned mask);
    bool DeleteUser(UserRecord& user);
    bool CreateExternalAdmin(AdministratorRecord& admin);
    bool EditExternalAdmin(AdministratorRecord& admin, const AdministratorRecord& change, unsigned mask);
    bool DeleteExternalAdmin(AdministratorRecord& admin);
    bool AddGlobalAdmin(AdministratorRecord& admin);
    bool RemoveGlobalAdmin(AdministratorRecord& admin);
    bool AddDomainAdmin(AdministratorRecord& admin, DomainRecord& domain);
    bool RemoveDomainAdmin(AdministratorRecord& admin, DomainRecord& domain);

    // Mail-server operations (XMLDataClassServers.cpp). A successful write
    // rebuilds the mail servers' address list. Change-mask bits:
    enum ServerChange : unsigned {
        kServerName = 0x001,
        kServerPort = 0x080,
        kServerHost = 0x100,
        kServerDefault = 0x200,
        kServerAuth = 0x400, // requireauth, logon and password together
    };
    bool CreateMailServer(MailServerRecord& server);
    bool EditMailServer(MailServerRecord& server, const MailServerRecord& change, unsigned mask);
    // Whether the caller may link the server to the domain (whose access is
    // checked apart): a global administrator any server; anyone else one the
    // domain has already or one no domain outside his own uses, so that he
    // neither learns nor takes another domain's server.
    bool MayLinkMailServer(int64_t serverId, int64_t domainId);
    bool AddMailServerForDomain(MailServerRecord& server, DomainRecord& domain);
    bool DeleteMailServerForDomain(MailServerRecord& server, DomainRecord& domain);
    void RebuildMailServerAddresses();
    // Verification sources; a successful write or link change empties the
    // verification-source cache. Bits beyond the mail servers':
    enum SourceChange : unsigned {
        kSourcePassword = 0x004,
        kSourceType = 0x800,
        kSourceLogon = 0x1000,
    };
    bool CreateAuthServer(AuthServerRecord& source);
    bool EditAuthServer(AuthServerRecord& source, const AuthServerRecord& change, unsigned mask);
    // The same rule for verification sources.
    bool MayLinkAuthServer(int64_t sourceId, int64_t domainId);
    bool AddAuthServerForDomain(AuthServerRecord& source, DomainRecord& domain);
    bool DeleteAuthServerForDomain(AuthServerRecord& source, DomainRecord& domain);

private:
    bool Fail(int kind, const std::string& text);
    bool FailAccess();
    // Fault 2 as FailAccess, with the reason: a domain's data or an account
    // the caller may not reach, a server or source another domain uses.
    bool FailDomain(int64_t domainId);
    bool FailAccount(int64_t userId);
    bool FailOtherDomain();
    bool FailDatabaseCall(const char* function);
    bool FailUnknownDomain(const std::string& name);
    CSmtpDB* AccountDatabase();
    bool ChangeAdminRole(AdministratorRecord& admin, DomainRecord* domain, bool add);
    static void TakeAccountChanges(UserRecord& account, const UserRecord& change, unsigned mask);

protected:
    [[noreturn]] void ThrowAccessDenied(int line) const;
    [[noreturn]] void ThrowText(int textId, int line) const;
    // The text refusing the caller a domain's data: global data (domain 0)
    // is a global administrator's, any domain's an administrator's, and an
    // administrator reaches only his own domains.
    int DomainRefusalText(int64_t domainId) const;
    // The text refusing the caller an account: a user reaches only his own;
    // for an administrator it is another domain's, or a global
    // administrator's within his domains (1142).
    int AccountRefusalText(int64_t userId);
    // The program's session table, through the request.
    CSessionMap& Sessions() const;
    // After a new password: the account's other browser sessions end, so
    // that a log-on made with the old password does not outlive it.
    void EndOtherSessionsOf(int64_t userId);
    bool DomainsOfUser(int64_t userId, std::vector<int64_t>& ids);

    CISAPIData& m_request;
};

class CPagedList : public CXMLDataClass {
public:
    explicit CPagedList(CISAPIData& request, int defaultSortColumn = 0, bool defaultAscending = true);
    int HandleRequest(PageDescriptor&) override { return 0; }

    int64_t SetTotal(int64_t count);
    void AddPagingInfo();

    int64_t m_itemsPerPage = 50;
    int64_t m_currentPage = 1;
    int64_t m_pageCount = 1;
    int64_t m_itemCount = 0;
    int64_t m_total = 0;
    int m_defaultSortColumn = 0;
    bool m_defaultAscending = true;
    int m_sortColumn = 0;
    bool m_sortAscending = true;
    bool m_sortGiven = false;
    bool m_filterActive = false;
    bool m_filterMatch = true;
    int m_filterColumn = 1;
    std::string m_filterText;

private:
    void ReadSortCookie();
};
