// AUTH LOGIN and CRAM-MD5 on the inbound SMTP session: the exchange, the
// credentials check against domains, local users and the domains'
// verification sources, and the AUTH stage with its failed log-on count.
#include "SMTPEngine/inbound/RemoteSocket.h"

#include "SMTPEngine/inbound/ReceiveThread.h"
#include "SMTPEngine/maintenance/EhloDelayExemptions.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/MessageCodes.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/AddressResolution.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/Messages.h"
#include "database/screendata/DynamicScreen.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/text/Md5.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "screening/verify/AuthServerCache.h"
#include "screening/verify/Authenticate.h"
#include "screening/verify/LogonBackoff.h"
#include "screening/verify/UserVerify.h"
#include "screening/verify/VettoClient.h"
#include "services/Services.h"
#include "services/SessionMap.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr size_t kMaxAuthLine = 384; // Base64 characters of one AUTH line read
constexpr size_t kMaxUserName = 255;
constexpr size_t kMaxCramDigest = 255;
// Too many failed log-ons: the answer waits, or the try is refused unchecked.
constexpr int kTextAuthDelayed = 3311;
constexpr int kTextAuthHeld = 3310;

bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Every decoded byte, a NUL among them: a NUL must not shorten a name or a
// password to what stands before it.
std::string DecodeAuthLine(const std::string& line) {
    std::vector<char> buffer(line.begin(), line.begin() + std::ptrdiff_t(std::min(line.size(), kMaxAuthLine)));
    size_t digits = 0;
    while (digits < buffer.size() && IsBase64Character(buffer[digits])) ++digits;
    buffer.push_back('\0');
    Base64Decode(buffer.data());
    return std::string(buffer.data(), digits * 6 / 8);
}

// The decoded names and secrets, like every other command argument, may hold
// no control character.
bool HasControlCharacterInRemoteSocketAuth(const std::string& decoded) { return CStr(decoded).HasControlChars(); }

std::string EncodeBase64(const std::string& text) {
    std::vector<char> buffer(4 * ((text.size() + 2) / 3) + 1);
    std::memcpy(buffer.data(), text.data(), text.size());
    Base64Encode(int(text.size()), buffer.data());
    return buffer.data();
}

// "user$example.com" is a way to type an address where "@" is awkward.
std::string DollarToAt(std::string name) {
    size_t dollar = name.find('$');
    if (dollar != std::string::npos) name[dollar] = '@';
    return name;
}

std::string SessionHeloName() {
    std::string name = GlobalSettings("Domain").GetString("HeloDomainName");
    return name.empty() ? "localhost" : name;
}

bool PlainAuthAllowed(bool tlsOn) {
    return tlsOn || GlobalSettings("Special").GetBool("AllowPlainTextPasswords", false);
}

// What a name that reaches no account is compared with: its answer then
// costs what a wrong password's does.
constexpr const char* kStandInPassword = "no account has this password";

} // namespace

// What an AUTH name logs on to, found once for the count of failures and for
// the password check, so that the two never disagree and no spelling of the
// name ("user", " user ", an alias) starts a count of its own: the name is
// read in LogonNameForm before any look-up. A name that is
// a domain's own has the domain's password tried first and counts against
// the domain, its id negated. Otherwise the user the name reaches in its
// local domain (ReadUserPassword); a name that reaches neither counts as its
// address, the default domain added to a bare name. Every name takes the
// same look-ups.
struct SmtpLogonAccount {
    LogonTarget target;
    DomainRecord ownDomain; // the name is this domain's own (id 0: it is not)
    DomainRecord domain;    // the name's local domain (id 0: none)
    std::string address;
    int64_t userId = 0;
    std::string storedPassword;
};

namespace {

SmtpLogonAccount ResolveSmtpLogon(CSmtpDB& db, const std::string& typed) {
    SmtpLogonAccount found;
    const std::string user = LogonNameForm(typed);
    if (user.find('@') == std::string::npos && !FindDomain(db, found.ownDomain, user)) found.ownDomain = DomainRecord();
    std::string mailbox, domainName;
    bool local = false;
    DomainRecord domain;
    found.address = user;
    ResolveAddressDomain(mailbox, found.address, db, GlobalSettings("Domain").GetInt("DefaultDomainID", 0), domainName,
                         local, domain);
    if (local && domain.id != 0) {
        found.domain = domain;
        if (!ReadUserPassword(db, found.storedPassword, mailbox, domain.id, &found.userId)) found.userId = 0;
    }
    if (found.ownDomain.id != 0)
        found.target = LogonTarget(-found.ownDomain.id);
    else if (found.userId != 0)
        found.target = LogonTarget(found.userId);
    else
        found.target = LogonTarget::UnknownName(found.address);
    return found;
}

} // namespace

void CRemoteSocket::ResetAuthSession() {
    authState_ = AuthNone;
    authText_.clear();
    authenticated_ = false;
    failedAuthCount_ = 0;
    // A connection that ended mid-handshake must not leave TLS on for the next.
    ResetTls();
}

std::string CRemoteSocket::LoggedCommandLine(const std::string& line) const {
    if (authState_ != AuthNone) return line == "*" ? line : "******";
    if (line.size() > 5 && strncasecmp(line.c_str(), "AUTH ", 5) == 0) {
        // The mechanism stays readable; an initial response carries secrets.
        size_t blank = line.find(' ', 5);
        if (blank != std::string::npos) return line.substr(0, blank + 1) + "******";
    }
    return line;
}

std::string CRemoteSocket::MakeCramChallenge(const std::string& host) {
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) {
        std::random_device device;
        for (unsigned char& byte : random) byte = static_cast<unsigned char>(device());
    }
    char name[3 + 2 * sizeof random] = "MD";
    for (size_t i = 0; i < sizeof random; ++i) std::snprintf(name + 2 + 2 * i, 3, "%02x", random[i]);
    return qm::MakeMessageID(name, host);
}

bool CRemoteSocket::CheckPassword(const std::string& stored, const std::string& given, bool cram,
                                  const std::string& challenge) {
    if (stored.empty() || given.empty()) return false;
    if (!cram) return SamePassword(given, stored);
    size_t blank = given.find(' ');
    if (blank == std::string::npos) return false;
    std::string digest = given.substr(blank + 1, kMaxCramDigest);
    for (char& c : digest) c = char(std::tolower(static_cast<unsigned char>(c)));
    char expected[kHmacMd5HexSize];
    HmacMd5Hex(stored.c_str(), challenge.c_str(), expected);
    if (digest.size() != kHmacMd5HexSize - 1) return false;
    return CRYPTO_memcmp(digest.data(), expected, digest.size()) == 0;
}

void CRemoteSocket::DoAuth(const std::string& argument) {
    if (authenticated_) {
        Reply(503, 760);
        return;
    }
    // No mechanism is offered before TLS unless plain-text passwords are allowed.
    if (!PlainAuthAllowed(TlsActive() && HandshakeDone())) {
        SendText("530 An SSL connection is required\r\n", 4);
        return;
    }
    size_t blank = argument.find(' ');
    std::string mechanism = argument.substr(0, blank);
    if (StringEquals(argument, "CRAM-MD5") && GlobalSettings("Special").GetBool("UseCramMD5", true)) {
        authText_ = MakeCramChallenge(SessionHeloName());
        authState_ = AuthCramResponse;
        SendText("334 " + EncodeBase64(authText_) + "\r\n");
        return;
    }
    if (!StringEquals(mechanism, "LOGIN")) {
        Reply(504, 762);
        return;
    }
    if (blank != std::string::npos) {
        const std::string user = DecodeAuthLine(argument.substr(blank + 1));
        if (HasControlCharacterInRemoteSocketAuth(user)) {
            Reply(501, 753);
            return;
        }
        authText_ = DollarToAt(user).substr(0, kMaxUserName);
        authState_ = AuthLoginPassword;
        Reply(334, 757);
        return;
    }
    authText_.clear();
    authState_ = AuthLoginUser;
    Reply(334, 766);
}

void CRemoteSocket::ContinueAuth(const std::string& line) {
    const int state = authState_;
    authState_ = AuthNone;
    if (line == "*") {
        Reply(501, 756);
        return;
    }
    const std::string decoded = DecodeAuthLine(line);
    if (HasControlCharacterInRemoteSocketAuth(decoded)) {
        Reply(501, 753);
        return;
    }
    switch (state) {
        case AuthLoginUser:
            authText_ = DollarToAt(decoded).substr(0, kMaxUserName);
            authState_ = AuthLoginPassword;
            Reply(334, 757);
            return;
        case AuthLoginPassword:
            state_.envelope.AuthenticatedUser = authText_;
            FinishAuth(false, decoded);
            return;
        case AuthCramResponse:
            state_.envelope.AuthenticatedUser = DollarToAt(decoded.substr(0, decoded.find(' ')));
            FinishAuth(true, decoded);
            return;
        default:
            return;
    }
}

void CRemoteSocket::FinishAuth(bool cram, const std::string& secret) {
    // Counted with the web's and XML-RPC's failures, across sessions. The
    // session has a thread of its own: a try that must wait waits here,
    // and is refused unchecked when it is still held back after that.
    CLogonBackoff* backoff = services_ && services_->sessions ? &services_->sessions->LogonBackoff() : nullptr;
    const std::string who = state_.envelope.AuthenticatedUser;
    const std::string client = record_.ip;
    const SmtpLogonAccount found = db_ ? ResolveSmtpLogon(*db_, who) : SmtpLogonAccount();
    const LogonTarget& account = found.target;
    bool held = false;
    if (backoff) {
        if (const int64_t wait = backoff->WaitBeforeTry(account, client); wait > 0) {
            const int64_t seconds = std::min((wait + 999) / 1000, kMaxDelaySeconds);
            CStr text;
            text.FormatResource(kTextAuthDelayed, who.c_str(), client.c_str(), int(seconds));
            Note(text.c_str(), 2);
            if (DelayFor(seconds)) {
                Close();
                return;
            }
            if (const int64_t left = backoff->WaitBeforeTry(account, client); left > 0) {
                held = true;
                text.FormatResource(kTextAuthHeld, who.c_str(), client.c_str(), int((left + 999) / 1000));
                Note(text.c_str(), 2);
            }
        }
    }
    if (held) {
        authenticated_ = false;
        state_.ResultBits.Clear(Finding::Authenticated);
    } else {
        Authenticate(found, cram, secret);
        if (backoff && authenticated_) backoff->Succeeded(account, client);
        if (backoff && !authenticated_) backoff->Failed(account, client);
    }
    if (!AuthStage()) return;
    if (!authenticated_) {
        Reply(535, 759);
        return;
    }
    Reply(235, 758);
    CStr text;
    text.FormatResource(1159, state_.envelope.AuthenticatedUser.c_str());
    Note(text.c_str(), 2);
    if (GlobalSettings("Tarpit").GetBool("Enable", false) &&
        GlobalSettings("Tarpit").GetBool("EHLODelayExemptAuth", false)) {
        EhloDelayExemptionSet& exempt = EhloDelayExemptions();
        std::lock_guard<std::mutex> hold(exempt.lock);
        exempt.addresses.insert(state_.envelope.clientAddress);
    }
}

bool CRemoteSocket::Authenticate(const SmtpLogonAccount& account, bool cram, const std::string& secret) {
    authenticated_ = false;
    state_.ResultBits.Clear(Finding::Authenticated);
    // An empty password never logs on; a directory would take it as an
    // anonymous bind.
    if (!db_ || secret.empty()) return false;
    const std::string user = state_.envelope.AuthenticatedUser;
    std::string domainName;
    if (account.ownDomain.id != 0 && CheckPassword(account.ownDomain.AuthPwd, secret, cram, authText_)) {
        authenticated_ = true;
        domainName = account.ownDomain.Name;
    }
    if (!authenticated_) {
        if (account.domain.id == 0) return false;
        domainName = account.domain.Name;
        const bool known = account.userId != 0;
        const bool match = CheckPassword(known ? account.storedPassword : kStandInPassword, secret, cram, authText_);
        authenticated_ = known && match;
        // The sources need the clear-text password. A global administrator
        // logs on with his stored password only, a switched-off account not
        // at all.
        if (!authenticated_ && !cram && SourcesMayAnswerFor(*db_, account.address))
            authenticated_ = AuthenticateAtSources(account.domain, account.address, secret);
    }
    if (authenticated_ && !domainName.empty() && user.find('@') == std::string::npos)
        state_.envelope.AuthenticatedUser = user + "@" + domainName;
    return authenticated_;
}

bool CRemoteSocket::AuthenticateAtSources(const DomainRecord& domain, const std::string& address,
                                          const std::string& password) {
    std::vector<AuthServerRecord> sources;
    GetAuthServerCache().Lookup(*db_, domain.id, sources, true);
    for (const AuthServerRecord& source : sources) {
        bool accepted = false;
        switch (source.type) {
            case SourceVetto: {
                CStr text;
                text.FormatResource(1368, source.Host.c_str(), SourcePort(source), address.c_str());
                Note(text.c_str(), 2);
                accepted = CheckVettoLogon(source, address, password, SessionLog());
                break;
            }
            case SourceSmtp:
                accepted = AskSmtpSource(source, domain.Name, address, password);
                break;
            case SourceActiveDirectory: {
                CUserVerify check(&SessionLog());
                accepted = check.GetDistinguishedName(address, *db_, source, password);
                break;
            }
            default: // an LDAP source answers for addresses, not passwords
                break;
        }
        if (accepted) return true;
    }
    return false;
}

bool CRemoteSocket::AskSmtpSource(const AuthServerRecord& source, const std::string& domainName,
                                  const std::string& user, const std::string& password) {
    return thread_ &&
           thread_->RunLogonCheck(vrfySocket_, MailServerOfSource(source), user, password, source.id, domainName);
}

bool CRemoteSocket::AuthStage() {
    if (!authenticated_) {
        CStr text;
        text.FormatResource(1119, state_.envelope.AuthenticatedUser.c_str());
        Note(text.c_str(), 2);
        CountFailedAuth();
        if (State() != Connected) return false;
    } else {
        state_.ResultBits.Set(Finding::Authenticated);
    }
    const bool goOn = RunStage(SmtpStage::Auth);
    if (State() == Connected) authStageDone_ = true;
    return goOn && State() == Connected;
}

// Failed log-ons count towards blocking the client address, as bad
// recipients do.
void CRemoteSocket::CountFailedAuth() {
    if (!state_.requests.flags.Has(SessionRequest::DynamicScreen) || !dynamicScreenOn_) return;
    CGlobalSettingsMap& screen = GlobalSettings("DynamicScreen");
    const int threshold = screen.GetInt("BadAuthThreshold", 0);
    if (!screen.GetBool("ScreenFailedAuth", true) || threshold <= 0 || ++failedAuthCount_ < threshold) return;
    BlockClientAddress();
    WriteRejectionRow(MessageReason::DynamicScreening, RuleThatRequested(SessionRequest::DynamicScreen));
    if (closeOnRcptError_)
        CloseWithRowsForEntries(MessageReason::DynamicScreening, RuleThatRequested(SessionRequest::DynamicScreen));
}

void CRemoteSocket::BlockClientAddress() {
    if (screeningRow_.ip.empty()) screeningRow_.ip = record_.ip;
    screeningRow_.blocked = int32_t(NowSeconds());
    if (screeningRow_.first == 0) screeningRow_.first = screeningRow_.blocked;
    if (db_) WriteDynamicScreen(screeningRow_, *db_);
    CStr text;
    text.FormatResource(1646, record_.ip.c_str(), int(screeningInterval_));
    Note(text.c_str(), 2);
}
