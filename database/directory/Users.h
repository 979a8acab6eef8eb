#pragma once
// Data functions of users, their domain links and aliases. Database errors
// are reported (ReportDBException) and give false, 0 for ids, -1 for AuthLogin.
#include "database/connection/Records.h"
#include "database/directory/PasswordChange.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CSmtpDB;
namespace fb {
class Statement;
}

// The welcome message to a new user: the mail engine's, bound to the
// program's system-message queue, which the program hands to the account
// writers that may make one.
using WelcomeMessageSender = std::function<void(const UserRecord& user, CSmtpDB& db)>;

// Writers. WriteUser refuses a user that would exceed the domain's limit and
// a password too long for its column (false, nothing written). A user that
// becomes valid in a domain that asks for it is sent `welcome` (none: no
// message).
bool WriteUser(CSmtpDB& db, int64_t& id, UserRecord& record, int64_t domainId, WelcomeMessageSender welcome = nullptr);
void WriteUserIsValid(CSmtpDB& db, int64_t userId, int16_t valid);
bool WriteUserIsEnabled(CSmtpDB& db, int64_t userId, int16_t enabled);
// Both store the password with StoreUserPassword (PasswordChange.h), which
// ends what the old one gave.
bool WriteUserPassword(CSmtpDB& db, int64_t userId, const std::string& password);
bool RemoveExpiredUsers(CSmtpDB& db);
bool RemoveUser(CSmtpDB& db, int64_t userId);
// Takes the account out of every domain it belongs to; the account stays.
bool RemoveUserDomainMemberships(CSmtpDB& db, int64_t userId);
void UpdateUserSetting(CSmtpDB& db, int64_t rowId, const std::string& value);

// Look-ups of one user.
bool ReadUser(CSmtpDB& db, UserRecord& record, int64_t userId);
bool ReadUserByMailbox(CSmtpDB& db, UserRecord& record, int64_t domainId);
bool ReadUserByAddress(CSmtpDB& db, const std::string& domainName, const std::string& mailbox, UserRecord& record);
bool FindUser(CSmtpDB& db, UserRecord& record, int64_t domainId);
bool FindUserByAddress(CSmtpDB& db, const std::string& address, UserRecord& record);
int64_t GetUserIdByMailbox(CSmtpDB& db, std::string& mailbox, int64_t domainId, bool validOnly);
int64_t GetUserDomainId(CSmtpDB& db, int64_t userId);
bool ReadUserDomains(CSmtpDB& db, int64_t userId, std::vector<DomainRecord>& list);

// How every log-on look-up reads a typed name: lower-cased, without the
// blanks around it or around an "@" in it. Firebird ignores only trailing
// blanks, so a name is brought to this form before it is looked up; the
// count of failed log-ons keys a name that reaches no account by the same
// form, so that each spelling counts alike whether or not an account
// answers to it.
std::string LogonNameForm(const std::string& typed);

// The log-on look-up; the texts are read in LogonNameForm.
struct AuthLoginResult {
    int64_t userId = 0;
    std::string realName;
    std::string password;
    int16_t isLocal = 0;
    int16_t isAdmin = 0;
    int16_t isGlobalAdmin = 0;
};
int AuthLogin(CSmtpDB& db, const std::string& email, const std::string& mailbox, const std::string& domainName,
              AuthLoginResult& out);
// The SMTP log-on's look-up: the enabled user of the domain whose mailbox,
// or one of whose alias mailboxes (in any domain), is the name (read in
// LogonNameForm); its stored password and id. The count of failed log-ons and the password check both
// go by it.
bool ReadUserPassword(CSmtpDB& db, std::string& password, const std::string& mailbox, int64_t domainId,
                      int64_t* userId = nullptr);
int32_t CountActiveUsers(CSmtpDB& db);

// User lists and pages.
bool GetUserList(CSmtpDB& db, int64_t domainId, std::vector<UserRecord>& list);
bool ReadDomainUsersPage(CSmtpDB& db, std::vector<UserRecord>& list, int64_t domainId, int64_t pageSize, int64_t skip,
                         int64_t& total);
// A global administrator sees every valid user, anyone else the users of the
// domains it administers.
bool SearchUsersPage(CSmtpDB& db, std::vector<UserRecord>& list, bool sessionGlobalAdmin, int64_t sessionUserId,
                     int64_t pageSize, int64_t skip, int64_t& total, const std::string& search);

// The mailbox and domain name an alias text is stored under: split at its
// last "@", both halves trimmed and lower-cased; a text without "@" is a
// mailbox of the owner's own domain, taken as it stands. The alias check
// and WriteUserAliases both go by it, so that what is checked is what is
// stored.
struct AliasAddress {
    std::string mailbox;
    std::string domainName;
};
AliasAddress StoredAliasAddress(const std::string& alias, const std::string& ownDomainName);

// Aliases. Naming another user's mailbox merges that user into the alias
// owner; a user holding administrator rights is merged only when the caller
// is a global administrator (else the whole write is refused).
bool WriteUserAliases(CSmtpDB& db, const std::vector<std::string>& aliases, int64_t userId, const DomainRecord& domain,
                      bool callerIsGlobalAdmin);
bool ReplaceUserAliases(CSmtpDB& db, int64_t userId, const std::vector<std::string>& aliases, bool callerIsGlobalAdmin);
// Runs on the caller's statement, inside its transaction; no commit.
bool ConvertUserToAlias(CSmtpDB& db, fb::Statement& st, int64_t ownerId, int64_t userId, bool callerIsGlobalAdmin);
bool DeleteAlias(CSmtpDB& db, const std::string& mailbox, int64_t domainId);
bool GetUserAliases(CSmtpDB& db, int64_t userId, std::vector<std::string>& aliases);
