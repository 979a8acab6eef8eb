/*
 * Asks a remote SMTP server whether an address exists or whether a user name and password are
 * accepted, without delivering mail. Prepare loads the settings, then one of the Start methods
 * resets the state and connects. From there the socket events drive everything: received lines go
 * to ParseReply, which uses step_, the last command sent, to interpret each reply code and choose
 * the next command. A connection that closes without an answer moves on through GoOn to the next
 * address or host. Each check finishes in End, which clears the caller's busy flag once the
 * results are in place.
 */
#include "screening/VrfySocket.h"

#include "database/connection/SettingsMap.h"
#include "foundation/text/Md5.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/ConfigFile.h"
#include "platform/Socket.h"
#include "screening/BatvTag.h"

#include <arpa/inet.h>
#include <strings.h>
#include <cstdlib>

namespace {

// Upper limit on the characters of an encoded CRAM-MD5 challenge that AnswerChallenge takes from a
// reply line.
constexpr size_t kMaxChallenge = 511;

// Encodes in place, so the buffer is sized for the result and not the input: 5 bytes need 4 * ((5
// + 2) / 3) = 8 characters, plus one for the terminator.
std::string Base64(const std::string& text) {
    std::vector<char> buffer(4 * ((text.size() + 2) / 3) + 1);
    std::copy(text.begin(), text.end(), buffer.begin());
    const int n = Base64Encode(int(text.size()), buffer.data());
    return std::string(buffer.data(), size_t(n));
}

// Decodes in place in a writable copy. The added zero byte ends the text for the decoder, which is
// given no length.
std::string FromBase64(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    return Base64Decode(buffer.data());
}

bool StartsWithNoCase(const std::string& line, const char* prefix) {
    return strncasecmp(line.c_str(), prefix, std::char_traits<char>::length(prefix)) == 0;
}

// "250-AUTH" or "250 AUTH" followed by "=" or a blank: where the list starts.
bool AuthLineStart(const std::string& line, size_t& at) {
    // At least nine characters are required so that line[8], the separator after AUTH, can be
    // read. In "250-AUTH LOGIN" it is the blank, and the list starts at 9.
    if (line.size() < 9 || strncasecmp(line.c_str() + 4, "AUTH", 4) != 0) return false;
    if (line[8] != '=' && line[8] != ' ') return false;
    at = 9;
    return true;
}

// The record's port is a 16-bit column: ports above 32767 come back
// negative and are read as the unsigned number they were.
int ServerPort(const MailServerRecord& server) {
    // A stored -25536 becomes 40000 again. Zero means no port was set and gives 25.
    const int port = uint16_t(server.smtpport);
    return port != 0 ? port : 25;
}

} // namespace

int CallbackPort() { return int(qm::ConfigFile().GetDword("CallbackPort", 25)); }

bool CallbackMayUsePrivateAddresses() { return qm::ConfigFile().GetDword("CallbackAllowPrivateAddresses", 0) != 0; }

bool IsSpecialPurposeAddress(uint32_t networkOrder) {
    const uint32_t a = ntohl(networkOrder);
    struct Range {
        uint32_t base;
        int bits;
    };
    static constexpr Range ranges[] = {
        {0x00000000, 8},  // unspecified ("this network")
        {0x0A000000, 8},  // RFC 1918
        {0x64400000, 10}, // CGNAT
        {0x7F000000, 8},  // loopback
        {0xA9FE0000, 16}, // link-local
        {0xAC100000, 12}, // RFC 1918
        {0xC0A80000, 16}, // RFC 1918
        {0xE0000000, 4},  // multicast
        {0xFFFFFFFF, 32}, // broadcast
    };
    for (const Range& r : ranges) {
        // A shift by 32 is undefined in C++, so a row of 0 bits needs its own mask.
        const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t(0) << (32 - r.bits);
        if ((a & mask) == r.base) return true;
    }
    return false;
}

CVrfySocket::CVrfySocket() { SetIdleTimeout(kIdleTimeout); }

// Must run before a Start method, since it supplies the sender address, the VRFY and null sender
// choices and the busy flag. The return value only tells whether the settings loaded; the socket
// is set up either way.
bool CVrfySocket::Prepare(unsigned int ownerThread, CSmtpDB* db, bool callForward, char* busyFlag, int64_t id,
                          const std::string& domainPart) {
    CreateSocketEvent();
    SetOwnerThread(ownerThread);
    SetLogType(1);
    bool loaded;
    std::string from;
    if (callForward) {
        CAuthServerSettingMap settings(db, id);
        loaded = settings.Load();
        from = settings.GetString("FromAddress");
        useVrfy_ = settings.GetBool("UseVrfy", true);
        tryNullFromFirst_ = settings.GetBool("TryNullFromFirst", true);
    } else {
        CSettingsMap settings(db, id);
        loaded = settings.Load("CBV", id, true);
        from = settings.GetString("FromAddress");
        useVrfy_ = settings.GetBool("UseVrfy", true);
        tryNullFromFirst_ = settings.GetBool("TryNullFromFirst", true);
    }
    // Without a configured sender the domain's postmaster asks, rather than
    // a bare "@domain".
    if (from.empty()) from = "postmaster";
    // A configured sender with no "@" is taken as a local part: "postmaster" becomes "postmaster@"
    // plus domainPart.
    if (from.find('@') == std::string::npos) from += "@" + domainPart;
    fromAddress_ = from;
    SessionLog().SetTag(callForward ? "CFV> " : "CBV> ");
    callbackMode_ = !callForward;
    busyFlag_ = busyFlag;
    return loaded;
}

// Clears what an earlier check left behind, so that one socket can serve several checks. The
// values from Prepare stay. unverifiable_ is not touched here; the address checks set it
// themselves.
void CVrfySocket::ResetForStart() {
    // Counters count per check, the way the closing line reports them.
    CountReceived(-BytesReceived());
    CountSent(-BytesSent());
    lines_.Clear();
    accepted_ = false;
    exists_ = false;
    rcptSent_ = false;
    vrfyOffered_ = false;
    logonMode_ = false;
    answered_ = false;
    ended_ = false;
    step_ = kNothingSent;
    hosts_.clear();
}

// Returns true when the text must not be sent. A CR or LF would end the command early and turn the
// rest into a second one. The check is then already over, because End has run and the busy flag is
// clear.
bool CVrfySocket::RefuseUnsendable(const std::string& text) {
    // The explicit length 3 keeps the zero byte in the search set; without it the string would
    // stop after the line feed.
    if (text.size() <= kMaxAddress && text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) return false;
    Log("Address cannot be sent in an SMTP command; not verified.", CSessionLog::Note, 2);
    End();
    return true;
}

// Checks an address against one known server. unverifiable_ starts true and is cleared only by a
// usable reply to RCPT or VRFY, so a failed connection leaves the address undecided and not
// refused. False means nothing was sent.
bool CVrfySocket::StartAddressCheck(const std::string& address, const MailServerRecord& server) {
    ResetForStart();
    unverifiable_ = true;
    callbackMode_ = false;
    address_ = address;
    server_ = server;
    port_ = ServerPort(server);
    if (RefuseUnsendable(address_) || RefuseUnsendable(fromAddress_) || RefuseUnsendable(heloName_)) return false;
    Connect(server_.Server.c_str(), port_);
    return true;
}

bool CVrfySocket::StartWithHosts(const std::string& address, const std::vector<std::string>& hosts) {
    ResetForStart();
    unverifiable_ = true;
    callbackMode_ = true;
    address_ = address;
    // Callbacks always go to the SMTP port, whatever an earlier
    // call-forward on this socket used.
    port_ = CallbackPort();
    server_ = MailServerRecord{};
    if (RefuseUnsendable(address_) || RefuseUnsendable(fromAddress_) || RefuseUnsendable(heloName_)) return false;
    // With no host to ask, the check ends at once, yet the start counts as successful;
    // unverifiable_ stays true.
    if (hosts.empty()) {
        End();
        return true;
    }
    server_.Server = hosts.front();
    // The hosts after the first wait in hosts_, and GoOn takes them in order.
    hosts_.assign(hosts.begin() + 1, hosts.end());
    Connect(server_.Server.c_str(), port_);
    return true;
}

// Tests a user name and password by logging on, with no MAIL or RCPT. They are not checked by
// RefuseUnsendable because they are sent only in Base64, which cannot hold a line break.
bool CVrfySocket::StartLogonCheck(const MailServerRecord& server, const std::string& user,
                                  const std::string& password) {
    ResetForStart();
    logonMode_ = true;
    callbackMode_ = false;
    server_ = server;
    server_.requireauth = 1;
    port_ = ServerPort(server);
    user_ = user;
    password_ = password;
    if (RefuseUnsendable(heloName_)) return false;
    Connect(server_.Server.c_str(), port_);
    return true;
}

// Decides whether a resolved address may be contacted. Only callbacks are restricted, since their
// hosts come from the address being checked; call-forward and logon servers may be on a private
// network.
bool CVrfySocket::AcceptAddress(uint32_t address) {
    if (!callbackMode_ || !IsSpecialPurposeAddress(address) || CallbackMayUsePrivateAddresses()) return true;
    CStr text;
    text.Format("Address %s of a callback host is not public; not asked.", qm::DottedAddress(address).c_str());
    Log(text.c_str(), CSessionLog::Note, 2);
    return false;
}

void CVrfySocket::OnConnect(bool ok, int) {
    if (!ok) {
        GoOn();
        return;
    }
    // The state of one connection starts afresh here, as another server may offer other
    // mechanisms. exists_ starts true and only a 5xx reply to RCPT or VRFY turns it false.
    accepted_ = false;
    exists_ = true;
    step_ = kNothingSent;
    ehloSent_ = false;
    cramOffered_ = loginOffered_ = false;
    cramInUse_ = loginInUse_ = false;
    cramUsable_ = true;
    lines_.Clear();
    CStr text;
    text.LoadStringId(1565);
    Log(text.c_str(), CSessionLog::Note, 2);
}

void CVrfySocket::OnReceive(int) {
    ByteBuffer& received = ReceiveBuffer();
    lines_.Feed(received.Data(), received.Size(), [this](const std::string& line) { ParseReply(line); });
    received.Clear();
}

// A step of -1 sends the line but leaves step_ alone, so the reply is judged as part of the
// command before it.
void CVrfySocket::SendCommand(const std::string& command, int step) {
    Log(command.c_str(), CSessionLog::Sent, 1);
    SendLine(command.c_str());
    if (step >= 0) step_ = step;
}

void CVrfySocket::SendQuit() { SendCommand("QUIT", kQuitSent); }

// Splits the list at single blanks. For "250-AUTH LOGIN CRAM-MD5" it starts at 9, reads LOGIN,
// then continues at 15 with CRAM-MD5. Two blanks in a row give an empty word that matches nothing.
void CVrfySocket::ReadMechanisms(const std::string& line, size_t at) {
    size_t pos = at;
    while (pos < line.size()) {
        const size_t end = line.find(' ', pos);
        const std::string word = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (strcasecmp(word.c_str(), "CRAM-MD5") == 0) cramOffered_ = true;
        if (strcasecmp(word.c_str(), "LOGIN") == 0) loginOffered_ = true;
        if (end == std::string::npos) break;
        pos = end + 1;
    }
}

// Handles one reply line. The order of the tests matters: continuation lines first, then the codes
// with a fixed meaning, then the remaining codes by mode and step.
void CVrfySocket::ParseReply(const std::string& line) {
    // Lines after a close (or of a connection given up) are not read.
    if (State() != Connected) return;
    Log(line.c_str(), CSessionLog::Received, 1);
    std::string codeText = line.substr(0, 4);
    while (!codeText.empty() && codeText.back() == ' ') codeText.pop_back();
    const int code = std::atoi(codeText.c_str());

    // A hyphen after the code marks a line with more to follow. Such lines only matter as the list
    // of features after EHLO; the last line of the reply moves the dialogue on.
    if (line.size() > 3 && line[3] == '-') {
        if (step_ == kHeloSent) {
            size_t at;
            if (StartsWithNoCase(line, "250-AUTH") && AuthLineStart(line, at))
                ReadMechanisms(line, at);
            else if (StartsWithNoCase(line, "250-VRFY"))
                vrfyOffered_ = true;
        }
        return;
    }

    if (code == 220) {
        if (step_ == kNothingSent) {
            SendCommand("EHLO " + heloName_, kHeloSent);
            // EHLO and HELO share kHeloSent; this flag tells them apart, so that a refused EHLO is
            // followed by HELO once and a refused HELO ends the dialogue.
            ehloSent_ = true;
        } else {
            SendQuit();
            Close();
        }
        return;
    }
    if (code == 221) {
        Close();
        return;
    }
    if (code == 235 || code == 250 || code == 251) {
        switch (step_) {
            case kRcptSent:
            case kVrfySent:
                unverifiable_ = false;
                accepted_ = true;
                answered_ = true;
                SendQuit();
                return;
            case kNullSenderSent:
            case kRealSenderSent:
                SendCommand("RCPT To:<" + address_ + ">", kRcptSent);
                rcptSent_ = true;
                return;
            case kHeloSent:
                NextAfterEhlo(line);
                return;
            case kAuthSent:
            case kLoginUserSent:
                NextAfterAuth();
                return;
            default:
                Log("Unexpected command or sequence of commands.", CSessionLog::Note, 1);
                SendQuit();
                return;
        }
    }
    if (code == 334) {
        if ((step_ == kAuthSent || step_ == kLoginUserSent) && (cramInUse_ || loginInUse_))
            AnswerChallenge(line);
        else
            SendQuit(); // a challenge nobody asked for
        return;
    }

    // Every other code.
    if (step_ == kHeloSent) {
        if (ehloSent_) {
            ehloSent_ = false;
            SendCommand("HELO " + heloName_, kHeloSent);
        } else {
            SendQuit();
        }
        return;
    }
    // In logon mode any other code after the greeting exchange counts as a refused logon, and
    // answered_ stops further servers from being tried.
    if (logonMode_) {
        accepted_ = false;
        answered_ = true;
        SendQuit();
        return;
    }
    // The CRAM-MD5 response leaves step_ at kAuthSent, so its refusal arrives here and LOGIN is
    // tried on the same connection. Clearing cramInUse_ prevents a second round.
    if (step_ == kAuthSent && cramInUse_ && loginOffered_) {
        cramInUse_ = false;
        cramUsable_ = false;
        loginInUse_ = true;
        SendCommand("AUTH LOGIN", kAuthSent);
        return;
    }
    if (step_ == kRcptSent) {
        unverifiable_ = false;
        answered_ = true;
        // Only a permanent refusal denies the address: 450 leaves it accepted and existing, 550
        // makes both false.
        accepted_ = exists_ = code < 500;
        SendQuit();
        return;
    }
    if (step_ == kVrfySent) {
        // Only a 5xx reply settles VRFY. A reply such as 252, where the server will not say, goes
        // on to MAIL and RCPT.
        if (code >= 500) {
            unverifiable_ = false;
            answered_ = true;
            accepted_ = exists_ = false;
            SendQuit();
        } else {
            MailStep();
        }
        return;
    }
    // Some servers refuse the empty sender, so the configured one gets a try before giving up.
    if (step_ == kNullSenderSent) {
        SendCommand("MAIL From:<" + fromAddress_ + ">", kRealSenderSent);
        return;
    }
    // No verdict was reached, so answered_ stays false and OnClose goes on to the next address or
    // host.
    SendQuit();
}

// Gets the last line of the EHLO or HELO reply, which may itself carry the AUTH list. A logon
// check needs LOGIN and counts as failed if it is not offered; otherwise CRAM-MD5 is preferred. If
// neither mechanism is offered, the dialogue goes on without a logon.
void CVrfySocket::NextAfterEhlo(const std::string& line) {
    size_t at;
    if (ehloSent_ && StartsWithNoCase(line, "250 AUTH") && AuthLineStart(line, at)) ReadMechanisms(line, at);
    if (logonMode_) {
        if (!loginOffered_) {
            accepted_ = false;
            answered_ = true;
            SendQuit();
            return;
        }
        cramUsable_ = false;
    }
    if (logonMode_ || server_.requireauth) {
        if (cramOffered_ && cramUsable_) {
            cramInUse_ = true;
            SendCommand("AUTH CRAM-MD5", kAuthSent);
            return;
        }
        if (loginOffered_) {
            loginInUse_ = true;
            SendCommand("AUTH LOGIN", kAuthSent);
            return;
        }
    }
    NextAfterAuth();
}

// Also reached when no logon was needed. In logon mode, getting here after a success reply is the
// result itself.
void CVrfySocket::NextAfterAuth() {
    if (logonMode_) {
        accepted_ = true;
        answered_ = true;
        SendQuit();
        return;
    }
    if (vrfyOffered_ && useVrfy_) {
        // VRFY asks about the mailbox, so the BATV tag is removed from a copy; RCPT still sends
        // address_ unchanged.
        std::string plain = address_;
        StripBatvTag(plain);
        SendCommand("VRFY " + plain, kVrfySent);
        return;
    }
    MailStep();
}

void CVrfySocket::MailStep() {
    if (tryNullFromFirst_)
        SendCommand("MAIL From:<>", kNullSenderSent);
    else
        SendCommand("MAIL From:<" + fromAddress_ + ">", kRealSenderSent);
}

// Answers a 334 with the credentials of the logon check or those of the server record. For
// CRAM-MD5 the response is the Base64 of the user, a blank and the HMAC-MD5 of the decoded
// challenge keyed with the password.
void CVrfySocket::AnswerChallenge(const std::string& line) {
    const std::string& user = logonMode_ ? user_ : server_.AuthLogon;
    const std::string& password = logonMode_ ? password_ : server_.AuthPassword;
    if (cramInUse_) {
        std::string challenge = line.size() > 4 ? line.substr(4, kMaxChallenge) : std::string();
        challenge = FromBase64(challenge);
        char digest[kHmacMd5HexSize];
        HmacMd5Hex(password.c_str(), challenge.c_str(), digest);
        SendCommand(Base64(user + " " + digest), -1);
        return;
    }
    // LOGIN takes two rounds: the first 334 gets the user name and moves step_ on, the second gets
    // the password. The text of the prompts is not read.
    if (step_ == kAuthSent) {
        SendCommand(Base64(user), kLoginUserSent);
    } else {
        SendCommand(Base64(password), -1);
    }
}

void CVrfySocket::OnClose(int) {
    CStr text;
    if (rcptSent_)
        text.FormatResource(1644, BytesReceived(), BytesSent());
    else
        text.FormatResource(1645, BytesReceived(), BytesSent());
    Log(text.c_str(), CSessionLog::Note, rcptSent_ ? 2 : 3);
    // Once a server has answered, other addresses and hosts are not asked.
    if (!rcptSent_ && !answered_) {
        // The next server must be greeted from the beginning, and its VRFY support must come from
        // its own EHLO reply. If the connection dropped after RCPT without a reply, this branch is
        // skipped and the address stays unverifiable.
        step_ = kNothingSent;
        vrfyOffered_ = false;
        GoOn();
        return;
    }
    End();
}

// The remaining addresses of the current host come first, then the next host, and End when both
// are used up.
void CVrfySocket::GoOn() {
    if (!PendingAddresses().empty()) {
        if (RetryNextAddress()) return;
    }
    if (!hosts_.empty()) {
        server_.Server = hosts_.front();
        hosts_.erase(hosts_.begin());
        Connect(server_.Server.c_str(), port_);
        return;
    }
    End();
}

// May be reached more than once in a check; ended_ lets only the first call through. The flag is
// cleared last, after the log is flushed, because its owner may take over as soon as it reads 0.
void CVrfySocket::End() {
    if (ended_) return;
    ended_ = true;
    Log("----------", CSessionLog::Note, 2);
    FlushLog();
    if (busyFlag_) *busyFlag_ = 0;
}
