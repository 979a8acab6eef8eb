#include "screening/verify/Authenticate.h"

#include "database/connection/DbUtilities.h"
#include "database/connection/GlobalSettings.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogMessageId.h"
#include "foundation/log/SessionLog.h"
#include "foundation/log/SessionLogText.h"
#include "foundation/text/TextFunctions.h"
#include "screening/verify/AccountCreationLock.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/HelperSocketWait.h"
#include "screening/verify/LogonBackoff.h"
#include "screening/verify/UserVerify.h"
#include "screening/verify/VettoClient.h"
#include "screening/verify/VrfySocket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <cstdarg>

namespace {

void LogRequestText(CLogonRequest& request, int level, int textId, ...) {
    va_list args;
    va_start(args, textId);
    LogLanguageTextV(request.Log(), level, textId, args);
    va_end(args);
}

// Under the creation lock: the domain found again or created. False (logged)
// when it cannot be written.
bool EnsureDomain(CSmtpDB& db, CLogonRequest& request, DomainRecord& domain) {
    if (domain.id != 0) return true;
    DomainRecord found;
    if (FindDomain(db, found, domain.Name)) {
        domain = found;
        return true;
    }
    if (!WriteDomain(db, domain, 0)) {
        LogRequestText(request, 4, 1120, domain.Name.c_str());
        LogMessageId(LogSystem, 1120, domain.Name.c_str());
        return false;
    }
    LogRequestText(request, 2, 1037, domain.Name.c_str());
    LogMessageId(LogSystem, 1037, domain.Name.c_str());
    return true;
}

// Under the creation lock: the user found again (made meanwhile by a
// verification) or created with a random password. 0 on failure.
int64_t EnsureUser(CSmtpDB& db, const std::string& local, const DomainRecord& domain, WelcomeMessageSender welcome) {
    UserRecord user;
    user.Mailbox = local;
    if (ReadUserByMailbox(db, user, domain.id)) return user.id;
    user = UserRecord();
    user.Mailbox = local;
    user.datetime = fb::Timestamp::NowUtc();
    user.isvalid = 1;
    GenerateRandomPassword(user.Password);
    int64_t id = 0;
    CStr line;
    if (!WriteUser(db, id, user, domain.id, welcome) || id == 0) {
        line.Format("ERROR - Unable to create user: %s@%s", local.c_str(), domain.Name.c_str());
        LogLine(line, LogSystem);
        return 0;
    }
    line.Format("Created user: %s@%s", local.c_str(), domain.Name.c_str());
    LogLine(line, LogSystem);
    return id;
}

} // namespace

// Compares digests of equal length, so the time taken tells nothing of
// where the texts differ or how long the stored one is.
bool SamePassword(const std::string& given, const std::string& stored) {
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    if (!EVP_Digest(given.data(), given.size(), a, &la, EVP_sha256(), nullptr) ||
        !EVP_Digest(stored.data(), stored.size(), b, &lb, EVP_sha256(), nullptr) || la != lb)
        return false;
    return CRYPTO_memcmp(a, b, la) == 0;
}

namespace {

// A try refused unchecked: too many failures came before it.
constexpr int kTextLogonHeld = 3310;

// The log-on's address: the name read once in the form every look-up and
// the count of failures take, the request's best domain added to a name
// without one.
std::string LogonAddress(const std::string& userName, CLogonRequest& request, std::string& local,
                         std::string& domainName) {
    const std::string name = LogonNameForm(userName);
    const size_t at = name.find('@');
    local = name.substr(0, at);
    if (at == std::string::npos || at + 1 == name.size()) {
        domainName = request.BestDomainName();
        MakeLowerUtf8(domainName);
    } else {
        domainName = name.substr(at + 1);
    }
    return local + "@" + domainName;
}

// What a name that reaches no account is compared with: its answer then
// costs what a wrong password's does.
constexpr const char* kStandInPassword = "no account has this password";

// What every try finds out before its verdict: the domain, the rule for the
// sources and one password comparison. Every name takes these steps, and so
// does a try refused while it must wait, so that the time of the answer
// does not tell which names are accounts.
struct LogonFindings {
    DomainRecord domain;
    bool domainFound = false;
    bool sourcesMayAnswerForAddress = false;
    bool samePassword = false;
};

LogonFindings FindLogonFacts(const std::string& address, const std::string& domainName, CSmtpDB& db,
                             const std::string& password, const AuthLoginResult& user) {
    LogonFindings found;
    found.domainFound = FindDomain(db, found.domain, domainName);
    found.sourcesMayAnswerForAddress = SourcesMayAnswerFor(db, address);
    found.samePassword = SamePassword(password, user.userId != 0 ? user.password : kStandInPassword);
    return found;
}

// The check of the account AuthLogin found for the address (none: id 0).
int CheckLogon(const std::string& address, const std::string& local, const std::string& domainName,
               CLogonRequest& request, const std::string& password, AuthLoginResult& user) {
    const std::string client = request.ClientAddress();
    CSmtpDB& db = request.Database();
    LogonFindings found = FindLogonFacts(address, domainName, db, password, user);
    DomainRecord& domain = found.domain;
    if (user.userId != 0) {
        const bool match = !password.empty() && found.samePassword;
        if (user.isLocal) {
            if (!found.domainFound) return kLogonRefused;
            // A global administrator's own password only: a source that
            // takes any password must not open every domain to its holder.
            const bool sourcesMayAnswer = !user.isGlobalAdmin && !password.empty();
            if (!match && (!sourcesMayAnswer || !CheckLogonAtSources(password, request, address, domain))) {
                LogRequestText(request, 3, 1154, address.c_str(), client.c_str());
                return kLogonWrongPassword;
            }
        } else if (!match) {
            LogRequestText(request, 3, 1154, address.c_str(), client.c_str());
            return kLogonWrongPassword;
        }
    } else {
        if (!found.domainFound) {
            if (!GlobalSettings("Domain").GetBool("AutoCreate", false)) return kLogonRefused;
            domain.Clear();
            domain.Name = domainName;
        }
        // An account the log-on did not find because it is switched off,
        // a global administrator's among them, is not put to the sources.
        if (password.empty() || !found.sourcesMayAnswerForAddress ||
            !CheckLogonAtSources(password, request, address, domain)) {
            LogRequestText(request, 3, 1155, address.c_str(), client.c_str());
            return kLogonRefused;
        }
        std::lock_guard<std::mutex> hold(AccountCreationLock());
        if (!EnsureDomain(db, request, domain)) return kLogonRefused;
        user.userId = EnsureUser(db, local, domain, request.WelcomeSender());
        if (user.userId == 0) return kLogonRefused;
        // The account found under the lock may be one the sources must not
        // answer for: a global administrator's, or one switched off.
        UserRecord account;
        if (IsGlobalAdmin(db, user.userId) || !ReadUser(db, account, user.userId) || account.isenabled == 0) {
            LogRequestText(request, 3, 1155, address.c_str(), client.c_str());
            return kLogonRefused;
        }
        user.isLocal = 1;
    }

    LogRequestText(request, 2, 1085, address.c_str(), client.c_str());
    int64_t domainId = user.isLocal ? domain.id : 0;
    if (user.isAdmin && !user.isGlobalAdmin) {
        std::vector<DomainRecord> administered;
        if (ReadAdminDomains(db, user.userId, administered) && !administered.empty())
            domainId = administered.front().id;
    }
    LogonSessionFields& session = request.UserSession();
    session.logonAddress = address;
    session.isAdmin = user.isAdmin != 0;
    session.isGlobalAdmin = user.isGlobalAdmin != 0;
    session.isExternalAdmin = user.isLocal == 0;
    session.userId = user.userId;
    session.domainId = domainId;
    session.userName = address;
    session.sessionUserId = user.userId;
    return kLogonOk;
}

} // namespace

int Authenticate(const std::string& language, const std::string& userName, CLogonRequest& request,
                 const std::string& password) {
    std::string local, domainName;
    const std::string address = LogonAddress(userName, request, local, domainName);
    const std::string client = request.ClientAddress();
    // The account as the check takes it, however the name was spelt: the
    // failures count against it. A database that fails here judged nothing.
    AuthLoginResult user;
    if (AuthLogin(request.Database(), address, local, domainName, user) != 0) return kLogonRefused;
    // A name that reaches no account is counted as the look-up read it.
    const LogonTarget target = user.userId != 0 ? LogonTarget(user.userId) : LogonTarget::UnknownName(address);
    CLogonBackoff* backoff = request.Backoff();
    // The web and XML-RPC workers serve every caller: a try that must wait
    // is refused at once, with the answer of a wrong password, after the
    // work of a check but for the sources, which it must not reach.
    const CLogonBackoff::Returning returning = request.ReturningClient(target);
    if (backoff) {
        if (const int64_t wait = backoff->WaitBeforeTry(target, client, returning); wait > 0) {
            FindLogonFacts(address, domainName, request.Database(), password, user);
            LogRequestText(request, 3, kTextLogonHeld, address.c_str(), client.c_str(), int((wait + 999) / 1000));
            return kLogonRefused;
        }
    }
    const int result = CheckLogon(address, local, domainName, request, password, user);
    if (backoff) {
        if (result == kLogonOk)
            backoff->Succeeded(user.userId, client, returning);
        else
            backoff->Failed(target, client, returning);
    }
    if (result != kLogonOk) return result;
    std::string chosen = language;
    if (chosen.empty() && !request.FormValue("Lang", chosen) && !request.QueryValue("Lang", chosen))
        request.QueryValue("Language", chosen);
    if (!chosen.empty()) request.UserSession().language = chosen;
    return kLogonOk;
}

bool SourcesMayAnswerFor(CSmtpDB& db, const std::string& address) {
    UserRecord account;
    const bool found = FindUserByAddress(db, address, account) && account.id != 0;
    // Asked for an address that names no account as well: the log-on's
    // time must not tell the two apart.
    const bool globalAdmin = IsGlobalAdmin(db, found ? account.id : 0);
    return !found || (account.isenabled != 0 && !globalAdmin);
}

bool CheckLogonAtSources(const std::string& password, CLogonRequest& request, const std::string& address,
                         const DomainRecord& domain) {
    // An empty password would be an existence check, or an anonymous bind.
    if (password.empty()) return false;
    CSmtpDB& db = request.Database();
    std::vector<AuthServerRecord> sources;
    GetAuthServerCache().Lookup(db, domain.id, sources, true);
    for (const AuthServerRecord& source : sources) {
        bool accepted = false;
        switch (source.type) {
            case SourceVetto:
                accepted = CheckVettoLogon(source, address, password, request.Log(), request.VettoReplyWaitMs());
                break;
            case SourceSmtp: {
                CVrfySocket socket;
                char running = 1;
                socket.Prepare(0, &db, true, &running, source.id, domain.Name);
                const std::string helo = GlobalSettings("Domain").GetString("HeloDomainName");
                socket.SetHeloName(helo.empty() ? "localhost" : helo);
                if (socket.StartLogonCheck(MailServerOfSource(source), address, password))
                    RunVrfySocketToEnd(request, socket, running);
                accepted = socket.Accepted();
                break;
            }
            case SourceActiveDirectory: {
                CUserVerify check(&request.Log());
                accepted = check.GetDistinguishedName(address, db, source, password);
                break;
            }
            default: // an LDAP source answers for addresses, not passwords
                break;
        }
        if (accepted) return true;
    }
    return false;
}

bool RunVrfySocketToEnd(CLogonRequest& request, CVrfySocket& socket, char& running) {
    HelperSocketWait wait;
    wait.sessionLog = &request.Log();
    RunHelperSocket(socket, running, wait);
    running = 0;
    socket.CloseSocket();
    return true;
}
