/*
 * Fills in the first rows of a new installation's database from the installer's text arguments.
 * Every public function hands its work to WithSetupDatabase, which opens the database, reports a
 * failure and disconnects; inside that work, Require or a thrown SetupFailure stops at the first
 * step that goes wrong. Functions that write back a whole existing row read it first and replace
 * only the fields the installer sets, so the other fields keep their values. The verification
 * source is the exception: it starts from an empty record and becomes a new row.
 */
#include "setup/FirstAccounts.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/AuthServers.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "database/directory/Users.h"
#include "foundation/text/LogonPassword.h"
#include "foundation/text/TextFunctions.h"
#include "setup/SetupDatabase.h"
#include "setup/SetupText.h"

namespace qmsetup {

namespace {

constexpr int64_t kFirstRowId = 1;
// This and the next value are compared with what VerificationMethodFromLetter gives; a source of
// either type also gets a search filter, so a change of numbering there must be followed here.
constexpr int16_t kLdapMethod = 4;
constexpr int16_t kActiveDirectoryMethod = 5;

// The cut comes after the conversion and counts UTF-8 bytes, not letters: 63 ASCII letters fit
// whole, but fewer letters fit when some take two or more bytes.
std::string PasswordArgument(const char* password) {
    std::string text = AnsiToUtf8Str(password);
    if (text.size() > kFirstAccountPasswordBytes) text.resize(kFirstAccountPasswordBytes);
    return text;
}

// Any letter other than "A" counts as no.
int16_t YesLetter(const char* choice) { return ChoiceLetter(choice) == 'A' ? 1 : 0; }

// Throws instead of returning an error, so it must be called inside the work given to
// WithSetupDatabase, where the exception is caught and reported. Both callers use it before their
// write, so a bad port leaves the row unwritten.
int16_t PortArgument(const char* port) {
    const std::optional<int16_t> value = ParsePortArgument(port);
    if (!value) throw SetupFailure("Invalid port number: " + ArgText(port));
    return *value;
}

std::string Lower(std::string text) {
    MakeLowerUtf8(text);
    return text;
}

void RemoveDomainMemberships(CSmtpDB& db, int64_t userId) {
    Require(RemoveUserDomainMemberships(db, userId), db,
            "The administrator's domain membership could not be removed.");
}

} // namespace

// Both rows are read before the password is made and written, so a missing user or domain leaves
// the stored password as it was. The plain password exists only in the returned value, which is
// given only when every step succeeded.
std::optional<FirstLogon> GiveFirstAdminPassword(const SetupErrors& errors, const char* installDir) {
    FirstLogon logon;
    const bool ok = WithSetupDatabase(errors, ArgText(installDir), [&](CSmtpDB& db) {
        UserRecord user;
        DomainRecord domain;
        Require(ReadUser(db, user, kFirstRowId), db, "The first user is missing from the database.");
        Require(ReadDomain(db, domain, kFirstRowId), db, "The first domain is missing from the database.");
        if (!qm::NewLogonPassword(logon.password)) throw SetupFailure("No random password could be made.");
        Require(WriteUserPassword(db, kFirstRowId, logon.password), db,
                "The administrator's password could not be written.");
        logon.address = user.Mailbox + "@" + domain.Name;
    });
    if (!ok) return std::nullopt;
    return logon;
}

bool CreateFirstDomain(const SetupErrors& errors, const char* installDir, const char* domainName) {
    const std::string name = AnsiToUtf8Str(domainName);
    return WithSetupDatabase(errors, ArgText(installDir), [&](CSmtpDB& db) {
        DomainRecord domain;
        Require(ReadDomain(db, domain, kFirstRowId), db, "The first domain is missing from the database.");
        // For "Example.COM" the domain row gets "example.com", while the HELO setting below keeps
        // "Example.COM".
        domain.Name = Lower(name);
        Require(WriteDomain(db, domain, kFirstRowId), db, "Invalid domain name: " + name);
        PutGlobalSetting(*db.Handle(), "Domain", "HeloDomainName", name);
    });
}

bool CreateFirstAdmin(const SetupErrors& errors, const char* installDir, const char* realName, const char* mailbox,
                      const char* email, const char* password, const char* kind) {
    const bool external = ChoiceLetter(kind) == 'B';
    const std::string emailText = Lower(AnsiToUtf8Str(email));
    return WithSetupDatabase(errors, ArgText(installDir), [&](CSmtpDB& db) {
        UserRecord user;
        Require(ReadUser(db, user, kFirstRowId), db, "The first user is missing from the database.");
        user.isvalid = 1;
        user.isenabled = 1;
        user.Mailbox = Lower(AnsiToUtf8Str(mailbox));
        user.RealName = AnsiToUtf8Str(realName);
        user.Password = PasswordArgument(password);
        // WriteUser takes the id as a variable; the value 1 makes it write to the existing first
        // user.
        int64_t id = kFirstRowId;
        // Domain 0: the user's domain membership is left as it is.
        Require(WriteUser(db, id, user, 0), db, "The first administrator could not be written.");
        // A plain return ends the work successfully; the e-mail argument is then not used at all.
        if (!external) return;
        Require(WriteExternalAdminEmailAddr(db, kFirstRowId, emailText), db,
                "The external administrator's address could not be written.");
        RemoveDomainMemberships(db, kFirstRowId);
    });
}

bool CreateFirstMailServer(const SetupErrors& errors, const char* installDir, const char* name, const char* server,
                           const char* port, const char* requireAuth, const char* logon, const char* password) {
    return WithSetupDatabase(errors, ArgText(installDir), [&](CSmtpDB& db) {
        MailServerRecord record;
        // Reading first keeps the server's place among the default servers.
        Require(ReadMailServer(db, record, kFirstRowId), db, "The first mail server is missing from the database.");
        record.Name = AnsiToUtf8Str(name);
        record.Server = AnsiToUtf8Str(server);
        record.smtpport = PortArgument(port);
        record.requireauth = YesLetter(requireAuth);
        record.AuthLogon = AnsiToUtf8Str(logon);
        record.AuthPassword = PasswordArgument(password);
        int64_t id = kFirstRowId;
        Require(WriteMailServer(db, record, id), db, "The first mail server could not be written.");
    });
}

std::optional<int64_t> CreateFirstAuthServer(const SetupErrors& errors, const char* installDir, const char* name,
                                             const char* host, const char* port, const char* requireLogon,
                                             const char* logon, const char* password, const char* method) {
    // Starts at 0 because the source has no row yet; WriteAuthServer puts the new id here, and the
    // filter setting below needs it.
    int64_t id = 0;
    const bool ok = WithSetupDatabase(errors, ArgText(installDir), [&](CSmtpDB& db) {
        AuthServerRecord record;
        record.Name = AnsiToUtf8Str(name);
        record.Host = AnsiToUtf8Str(host);
        record.port = PortArgument(port);
        record.requireauth = YesLetter(requireLogon);
        record.AuthLogon = AnsiToUtf8Str(logon);
        record.AuthPassword = PasswordArgument(password);
        record.type = VerificationMethodFromLetter(ChoiceLetter(method));
        record.Default = 1; // in the global list
        Require(WriteAuthServer(db, record, id), db, "The verification source could not be written.");
        if (record.type != kLdapMethod && record.type != kActiveDirectoryMethod) return;
        // The result of the insert is judged by the last error text alone, so text left from an
        // earlier call has to be cleared or it would count as a failure of this one.
        db.SetLastError("");
        InsertAuthServerSetting(db, id, "LDAPSearchFilter", kDefaultLdapSearchFilter);
        ThrowIfReported(db);
    });
    if (!ok) return std::nullopt;
    return id;
}

} // namespace qmsetup
