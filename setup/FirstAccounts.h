#pragma once
// The first domain, administrator, mail server and verification source of a
// new installation, written into the rows the new database already holds
// (domain 1, user 1, mail server 1) or, for the source, into a new row.
// Texts are the installer's arguments (see SetupText.h); failures are
// reported and give false (or no id).
#include "setup/SetupErrors.h"

#include <cstdint>
#include <optional>
#include <string>

namespace qmsetup {

// The filter a new LDAP or Active Directory source searches with.
inline constexpr const char* kDefaultLdapSearchFilter =
    "(&(|(objectclass=user)(objectclass=group)(objectclass=publicFolder))"
    "(|(mail=$EMAIL$)(proxyAddresses=SMTP:$EMAIL$)))";

// Passwords are cut to this many bytes before they are scrambled.
inline constexpr size_t kFirstAccountPasswordBytes = 63;

// The address and password a new database's administrator logs on with.
struct FirstLogon {
    std::string address;
    std::string password;
};

// A new database's administrator (user 1) gets a random password of its own,
// stored scrambled: a new database must not wait for someone to log on with
// an empty password, which never works.
std::optional<FirstLogon> GiveFirstAdminPassword(const SetupErrors& errors, const char* installDir);

// Domain 1 takes the name in lower case; the global HELO name takes it as given.
bool CreateFirstDomain(const SetupErrors& errors, const char* installDir, const char* domainName);

// User 1 becomes a valid, enabled account with that mailbox, name and
// password. Kind "B": an external administrator with the e-mail address,
// no longer a member of a domain; any other kind keeps it a user of domain 1.
bool CreateFirstAdmin(const SetupErrors& errors, const char* installDir, const char* realName, const char* mailbox,
                      const char* email, const char* password, const char* kind);

// Mail server 1 (require-authentication letter "A" = yes).
bool CreateFirstMailServer(const SetupErrors& errors, const char* installDir, const char* name, const char* server,
                           const char* port, const char* requireAuth, const char* logon, const char* password);

// A new verification source in the global list (preference 10 in a new
// database); LDAP and Active Directory sources also get the default search
// filter. The id the database gave the source.
std::optional<int64_t> CreateFirstAuthServer(const SetupErrors& errors, const char* installDir, const char* name,
                                             const char* host, const char* port, const char* requireLogon,
                                             const char* logon, const char* password, const char* method);

} // namespace qmsetup
