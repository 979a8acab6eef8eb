/*
 * Drives an SMTP conversation from connect to quit to learn whether a server takes an address or a
 * log-on, moving to further addresses and hosts until one answers. Prepare comes first, then one
 * of the Start methods, which clears the last check's state and connects. From there the socket's
 * events do the work: OnReceive feeds the input on as lines, ParseReply picks the next command
 * from the reply code and the current step, and OnClose or a failed connect may move on through
 * GoOn. The check finishes in End, which sets the owner's busy flag to 0.
 */
#include "screening/verify/VrfySocket.h"

#include "database/connection/SettingsMap.h"
#include "foundation/text/Str.h"
#include "platform/ConfigFile.h"
#include "platform/Socket.h"
#include "screening/verify/BatvTag.h"

#include <arpa/inet.h>
#include <cstdlib>

namespace {

// The record's port is a 16-bit column: ports above 32767 come back
// negative and are read as the unsigned number they were.
int ServerPort(const MailServerRecord& server) {
    // A stored -30000 becomes 35536; 0 counts as not set and gives 25.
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
        const uint32_t mask = r.bits == 0 ? 0 : ~uint32_t(0) << (32 - r.bits);
        if ((a & mask) == r.base) return true;
    }
    return false;
}

CVrfySocket::CVrfySocket() { SetIdleTimeout(kIdleTimeout); }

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
    if (from.find('@') == std::string::npos) from += "@" + domainPart;
    fromAddress_ = from;
    SessionLog().SetTag(callForward ? "CFV> " : "CBV> ");
    callbackMode_ = !callForward;
    busyFlag_ = busyFlag;
    // A failed load is only reported. Sender, mode and busy flag are set by now, so End can still
    // release the owner.
    return loaded;
}

// Must run before a start sets its mode, since it clears logonMode_. It leaves unverifiable_
// alone; the two address starts set that themselves.
void CVrfySocket::ResetForStart() {
    // Counters count per check, the way the closing line reports them.
    CountReceived(-BytesReceived());
    CountSent(-BytesSent());
    client_.Reset();
    accepted_ = false;
    exists_ = false;
    rcptSent_ = false;
    logonMode_ = false;
    answered_ = false;
    ended_ = false;
    hosts_.clear();
}

bool CVrfySocket::RefuseUnsendable(const std::string& text) {
    // CR or LF would end the command early and turn the rest into another one. The explicit length
    // 3 keeps the zero byte in the search set, which a plain literal would lose. A text of 254
    // characters passes, one of 255 is refused.
    if (text.size() <= kMaxAddress && text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) return false;
    Log("Address cannot be sent in an SMTP command; not verified.", CSessionLog::Note, 2);
    End();
    return true;
}

bool CVrfySocket::StartAddressCheck(const std::string& address, const MailServerRecord& server) {
    ResetForStart();
    unverifiable_ = true;
    callbackMode_ = false;
    address_ = address;
    server_ = server;
    port_ = ServerPort(server);
    if (RefuseUnsendable(address_) || RefuseUnsendable(fromAddress_) || RefuseUnsendable(client_.HeloName()))
        return false;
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
    // A blank record drops the log-on name and password an earlier call-forward may have left, so
    // they cannot reach a callback host.
    server_ = MailServerRecord{};
    if (RefuseUnsendable(address_) || RefuseUnsendable(fromAddress_) || RefuseUnsendable(client_.HeloName()))
        return false;
    // Nobody to ask is not a refusal: the check ends at once, still unverifiable, and the start
    // answers true.
    if (hosts.empty()) {
        End();
        return true;
    }
    server_.Server = hosts.front();
    hosts_.assign(hosts.begin() + 1, hosts.end());
    Connect(server_.Server.c_str(), port_);
    return true;
}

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
    if (RefuseUnsendable(client_.HeloName())) return false;
    Connect(server_.Server.c_str(), port_);
    return true;
}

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
    // This may be the second or third server tried, so nothing of the previous dialogue may
    // remain. The address counts as existing until a reply denies it.
    accepted_ = false;
    exists_ = true;
    client_.Reset();
    CStr text;
    text.LoadStringId(1565);
    Log(text.c_str(), CSessionLog::Note, 2);
}

void CVrfySocket::OnReceive(int) {
    ByteBuffer& received = ReceiveBuffer();
    client_.Feed(received.Data(), received.Size(), [this](const std::string& line) { ParseReply(line); });
    received.Clear();
}

void CVrfySocket::ParseReply(const std::string& line) {
    // Lines after a close (or of a connection given up) are not read.
    if (State() != Connected) return;
    const int code = client_.ReadReply(line);
    const int step = client_.CurrentStep();

    // Only the last line of a reply moves the dialogue on. A line like "250-AUTH LOGIN" is just
    // noted as an offer; acting on it would send a command in the middle of the reply.
    if (code == CSmtpClient::kContinuation) {
        if (step == CSmtpClient::kHelo) client_.Offers().Read(line, CSmtpCapabilities::kAuth | CSmtpCapabilities::kVrfy);
        return;
    }
    if (code == 220 && step == CSmtpClient::kGreeting) {
        client_.SendHelo(true);
        return;
    }
    if (client_.HandleClosingReply(code)) return;
    if (code == 235 || code == 250 || code == 251) {
        switch (step) {
            case CSmtpClient::kRcpt:
            case CSmtpClient::kVrfy:
                // exists_ needs no change here, as OnConnect has already set it.
                unverifiable_ = false;
                accepted_ = true;
                answered_ = true;
                client_.SendQuit();
                return;
            case CSmtpClient::kMail:
            case CSmtpClient::kRealSender:
                client_.SendText(CSmtpClient::kRcpt, 708, address_.c_str());
                // From now on OnClose ends the check instead of asking another host, even if the
                // connection drops before the reply.
                rcptSent_ = true;
                return;
            case CSmtpClient::kHelo:
                NextAfterEhlo(line);
                return;
            case CSmtpClient::kAuth:
            case CSmtpClient::kAuthName:
                NextAfterAuth();
                return;
            default:
                Log("Unexpected command or sequence of commands.", CSessionLog::Note, 1);
                client_.SendQuit();
                return;
        }
    }
    if (code == 334) {
        const CSmtpAuth::Mechanism inUse = client_.Auth().InUse();
        // In a log-on check the user's own name and password are put to the server; otherwise the
        // ones stored with the source log this client on.
        if ((step == CSmtpClient::kAuth || step == CSmtpClient::kAuthName) && inUse != CSmtpAuth::Mechanism::None)
            client_.AnswerChallenge(inUse, line, logonMode_ ? user_ : server_.AuthLogon,
                                    logonMode_ ? password_ : server_.AuthPassword);
        else
            client_.SendQuit(); // a challenge nobody asked for
        return;
    }

    // Every other code.
    if (step == CSmtpClient::kHelo) {
        if (!client_.FallBackToHelo()) client_.SendQuit();
        return;
    }
    // Any other code refuses the log-on, a temporary 454 as much as a 535. This stands before
    // FallBackAuth, so no second mechanism is tried, and answered_ keeps OnClose from asking
    // another address.
    if (logonMode_) {
        accepted_ = false;
        answered_ = true;
        client_.SendQuit();
        return;
    }
    if (client_.FallBackAuth()) return;
    if (step == CSmtpClient::kRcpt) {
        unverifiable_ = false;
        answered_ = true;
        // Only a permanent refusal denies the address: 550 clears both flags, while 450, as
        // greylisting servers send, counts as accepted.
        accepted_ = exists_ = code < 500;
        client_.SendQuit();
        return;
    }
    if (step == CSmtpClient::kVrfy) {
        // A 5xx settles the matter, but a code such as 252 (cannot verify) does not, so the
        // question is put again through MAIL and RCPT.
        if (code >= 500) {
            unverifiable_ = false;
            answered_ = true;
            accepted_ = exists_ = false;
            client_.SendQuit();
        } else {
            MailStep();
        }
        return;
    }
    // The empty sender was refused, so the configured one is tried. That command has its own step,
    // so a second refusal falls through to the quit below and cannot loop.
    if (step == CSmtpClient::kMail) {
        client_.SendText(CSmtpClient::kRealSender, 745, fromAddress_.c_str());
        return;
    }
    client_.SendQuit();
}

void CVrfySocket::NextAfterEhlo(const std::string& line) {
    if (client_.EhloSent()) client_.Offers().Read(line, CSmtpCapabilities::kAuth);
    if (logonMode_) {
        if (!client_.Offers().Login()) {
            accepted_ = false;
            answered_ = true;
            client_.SendQuit();
            return;
        }
        client_.Auth().ForbidCramMd5();
    }
    if ((logonMode_ || server_.requireauth) && client_.BeginAuth()) return;
    NextAfterAuth();
}

void CVrfySocket::NextAfterAuth() {
    if (logonMode_) {
        accepted_ = true;
        answered_ = true;
        client_.SendQuit();
        return;
    }
    if (client_.Offers().Vrfy() && useVrfy_) {
        // The tag is stripped from a copy: address_ must keep it for the RCPT that follows when
        // VRFY decides nothing.
        std::string plain = address_;
        StripBatvTag(plain);
        client_.SendText(CSmtpClient::kVrfy, 744, plain.c_str());
        return;
    }
    MailStep();
}

void CVrfySocket::MailStep() {
    if (tryNullFromFirst_)
        client_.SendText(CSmtpClient::kMail, 707, "");
    else
        client_.SendText(CSmtpClient::kRealSender, 745, fromAddress_.c_str());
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
        client_.Reset();
        GoOn();
        return;
    }
    End();
}

void CVrfySocket::GoOn() {
    // The current host's other addresses come before the next host. With two addresses for the
    // first host and one for the second, the order is first, first, second. Each host leaves
    // hosts_ before it is tried, so the walk runs out.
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

void CVrfySocket::End() {
    // Several paths can lead here for one check; the closing lines are written once until
    // ResetForStart clears the mark.
    if (ended_) return;
    ended_ = true;
    Log("----------", CSessionLog::Note, 2);
    FlushLog();
    // This comes last because the owner stops waiting once it reads 0, and by then the results and
    // the log must be complete.
    if (busyFlag_) *busyFlag_ = 0;
}
