#pragma once
// Directory look-ups over OpenLDAP's libldap, for LDAP sources and for
// Active Directory (which speaks LDAP as well). Every connect, bind and
// search is bounded by the network and operation time-outs of the
// configuration file (DirectoryNetworkTimeout, DirectoryOperationTimeout,
// in seconds), so a dead directory ends as unreachable.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

typedef struct ldap LDAP;

// One entry of a search: its name and its attributes with values.
struct DirectoryEntry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

class CDirectorySession {
public:
    CDirectorySession() = default;
    ~CDirectorySession(); // unbinds
    CDirectorySession(const CDirectorySession&) = delete;
    CDirectorySession& operator=(const CDirectorySession&) = delete;

    // Each answers 0 (LDAP_SUCCESS) or the library's result code.
    int Connect(const std::string& url);
    int Bind(const std::string& name, const std::string& password);
    // A size-limit answer still fills `entries` with what came.
    int Search(const std::string& base, int scope, const std::string& filter,
               const std::vector<std::string>& attributes, std::vector<DirectoryEntry>& entries);
    // The server's default naming context, else its first naming context.
    std::string DefaultSearchBase();

private:
    LDAP* ld_ = nullptr;
};

struct DirectoryTimeouts {
    int networkSeconds = 5;
    int operationSeconds = 30;
};
DirectoryTimeouts ReadDirectoryTimeouts();

// "ldap://host" for port 389, else "ldap://host:port".
std::string DirectoryUrl(const std::string& host, int port);
// RFC 4515 escaping of a value put into a filter.
std::string EscapeFilterValue(const std::string& value);
// The template (or the default filter when it is empty) with "$EMAIL$" and
// "$MAILBOX$" replaced by the escaped address and its local part.
std::string BuildDirectoryFilter(const std::string& filterTemplate, const std::string& address);
// The library's text for a result code.
std::string DirectoryResultText(int code);

// Texts of Windows directory error codes (HRESULT), as the logs name them.
std::string DirectoryErrorText(int32_t code);
std::string AdsiErrorName(int32_t code);

// userAccountControl with the "account disabled" bit.
bool IsAccountDisabled(int64_t userAccountControl);
// accountExpires (100 ns units since 1601) against now (seconds since
// 1970); 0, negatives and the largest value mean never.
bool HasAccountExpired(int64_t accountExpires, int64_t now);

inline constexpr const char* kDefaultDirectoryFilter =
    "(&(|(objectclass=user)(objectclass=group)(objectclass=publicFolder))(|(mail=$EMAIL$)(proxyAddresses=SMTP:$"
    "EMAIL$)))";
