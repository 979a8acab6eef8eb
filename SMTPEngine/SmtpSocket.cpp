/*
 * Delivers queued messages to one destination over SMTP, as a state machine driven by socket
 * events. key_ selects the route: a local domain's servers, the smart host, or the hosts DNS names
 * for a domain; a connection test takes its target from the key as well. StartDelivery picks the
 * route, reserves a message and connects. OnReceive cuts the input into lines for HandleReply,
 * which sends the next command according to state_. finalised_ keeps a message from being settled
 * twice, and further messages under the key go over the same connection until EndSession releases
 * the key and tells the thread.
 */
#include "SMTPEngine/SmtpSocket.h"

#include "SMTPEngine/EngineSettings.h"
#include "SMTPEngine/SendRetry.h"
#include "SMTPEngine/SendThread.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/MailServers.h"
#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"
#include "database/messages/TrafficStatistics.h"
#include "database/messages/Transcripts.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/files/Utils.h"
#include "foundation/text/Md5.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/Socket.h"
#include "platform/SystemError.h"
#include "platform/ThreadMessages.h"
#include "services/EngineMessages.h"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace {

// Tries of the delivered state's commit before the connection is given up.
constexpr int kDeliveredCommitTries = 3;

// A numbered text (program string table or language file) filled in.
std::string TextV(int id, va_list args) {
    CStr format;
    format.LoadStringId(id);
    const std::string pattern = format;
    CStr text;
    text.FormatV(pattern.c_str(), args);
    return text;
}

std::string Text(int id, ...) {
    va_list args;
    va_start(args, id);
    std::string text = TextV(id, args);
    va_end(args);
    return text;
}

std::string Base64(const std::string& bytes) {
    // Encoding is done in place, so the buffer is sized for the result first: 5 bytes need 4 * ((5
    // + 2) / 3) + 1 = 9, eight characters and a terminator. The returned length then cuts off the
    // rest.
    std::string buffer(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    int length = Base64Encode(int(bytes.size()), buffer.data());
    buffer.resize(size_t(length));
    return buffer;
}

// The recipient as RCPT takes it: every "(...)" comment removed, innermost
// first, and the blanks, tabs and line ends around it trimmed.
std::string RcptAddress(std::string address) {
    for (;;) {
        size_t close = address.find(')');
        if (close == std::string::npos) break;
        size_t open = address.rfind('(', close);
        if (open == std::string::npos) break;
        address.erase(open, close - open + 1);
    }
    const char* blanks = " \t\r\n";
    size_t first = address.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    size_t last = address.find_last_not_of(blanks);
    return address.substr(first, last - first + 1);
}

bool StartsWithNoCase(const char* text, const char* prefix) {
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

fb::Timestamp CurrentHourUtc() {
    std::time_t now = std::time(nullptr);
    return fb::Timestamp::FromUnixTime(int64_t(now) - int64_t(now) % 3600);
}

} // namespace

// Builds the CRAM-MD5 answer: Base64 of the user name, a blank and the hex HMAC-MD5 of the decoded
// challenge, keyed with the password. The challenge is decoded in place, so a copy of at most 511
// characters is made and terminated first.
std::string CramMd5Answer(const std::string& user, const std::string& password, const std::string& challengeBase64) {
    std::string challenge = challengeBase64.substr(0, 511);
    challenge.push_back('\0');
    Base64Decode(challenge.data());
    char digest[kHmacMd5HexSize];
    HmacMd5Hex(password.c_str(), challenge.c_str(), digest);
    return Base64(user + " " + digest);
}

CSmtpSocket::CSmtpSocket() { SetLogType(kLogTypeOutbound); }

CSmtpSocket::~CSmtpSocket() { CloseMessageFile(); }

void CSmtpSocket::Bind(CSendThread* owner) { owner_ = owner; }

// `server` is copied but `result` is only pointed to, so the caller's string must live until the
// session has ended.
void CSmtpSocket::SetConnectionTest(const MailServerRecord& server, std::string* result) {
    server_ = server;
    testResult_ = result;
}

CSmtpDB& CSmtpSocket::Db() { return owner_->Db(); }

void CSmtpSocket::CloseSocket() { CloseHandle(); }

// ---- the session ---------------------------------------------------------

void CSmtpSocket::ClearSessionFields() {
    delivered_ = false;
    state_ = StateGreeting;
    ClearCapabilities();
    ehloSent_ = false;
    transcriptMessageId_ = 0;
    dnsError_ = false;
    nullMx_ = false;
    sessionEnded_ = false;
}

void CSmtpSocket::ClearCapabilities() {
    sizeOffered_ = false;
    startTlsOffered_ = false;
    cramOffered_ = false;
    loginOffered_ = false;
    loginChosen_ = false;
}

// The route is settled before a message is reserved, and the connection is opened only once there
// is one to send. DNS trouble does not stop the delivery here, because ConnectFirst needs the
// reserved message to settle it. Connection tests reserve nothing.
void CSmtpSocket::StartDelivery() {
    ClearSessionFields();
    SessionLog().BeginSession(0, int(OwnerThread()));
    heloName_ = GlobalSettings("Domain").GetString("HeloDomainName");
    SetConnectTimeout(unsigned(GlobalSettings("Timeouts").GetInt("Connect", 30)));
    SetIdleTimeout(unsigned(GlobalSettings("Timeouts").GetInt("Protocol", 180)));

    if (IsConnectionTest()) {
        // "TN<host>:<port>"; the record, when given, adds the log-on. The
        // host comes from the key: the record's carries the page's "TN".
        const std::string target = key_.substr(2);
        // "TNmail.example.org:587" gives server "mail.example.org" and port 587. Without a colon
        // the whole target is the host and the record keeps its port.
        const size_t colon = target.rfind(':');
        server_.Server = target.substr(0, colon);
        if (colon != std::string::npos) server_.smtpport = int16_t(std::atoi(target.c_str() + colon + 1));
        peerName_ = server_.Server;
        SetTargetName(peerName_);
        ConnectToServer(server_);
        return;
    }

    if (IsLocalKey()) {
        if (!ChooseLocalServers()) return;
    } else if (GlobalSettings("RemoteDelivery").GetBool("UseSmartHost", false)) {
        ChooseSmartHost();
    } else {
        QueryMxHosts(key_.size() > 2 ? key_.substr(2) : std::string());
    }

    if (!ReserveNextMessage()) {
        EndSession();
        return;
    }
    ConnectFirst();
}

// The number after the key's two-character prefix is the domain id; a key with nothing after it
// reads as 0. A domain without servers of its own uses those filed under domain 0. The first
// server becomes server_, and the others wait in remainingServers_ for TryNextHost.
bool CSmtpSocket::ChooseLocalServers() {
    const int64_t domainId = std::atoll(key_.c_str() + std::min<size_t>(2, key_.size()));
    remainingServers_.clear();
    GetMailServersByDomainID(Db(), domainId, remainingServers_);
    if (remainingServers_.empty()) GetMailServersByDomainID(Db(), 0, remainingServers_);
    if (remainingServers_.empty()) {
        LogStr(CStr().FormatResource(1669, key_.c_str()), CSessionLog::Note, 4);
        // A message is reserved just so that the note above reaches its transcript and its retry
        // is planned; without servers there is nothing to connect to.
        if (ReserveNextMessage()) {
            StoreTranscript();
            DeliveryDeferred();
        }
        if (!SessionLog().Lines().empty()) {
            SessionLog().WriteSeparator(2);
            FlushLog();
        }
        EndSession();
        return false;
    }
    server_ = remainingServers_.front();
    remainingServers_.erase(remainingServers_.begin());
    peerName_ = server_.Server;
    return true;
}

void CSmtpSocket::ChooseSmartHost() {
    auto& settings = GlobalSettings("RemoteDelivery");
    server_ = MailServerRecord{};
    server_.Server = settings.GetString("SmartHostServer");
    server_.smtpport = int16_t(settings.GetInt("SmartHostPort", 0));
    server_.requireauth = settings.GetBool("RequireAuth", false) ? 1 : 0;
    server_.AuthLogon = settings.GetString("AuthLogon");
    server_.AuthPassword = settings.GetString("AuthPassword");
    peerName_ = server_.Server;
}

void CSmtpSocket::QueryMxHosts(const std::string& domain) {
    server_ = MailServerRecord{};
    server_.smtpport = 25;
    peerName_ = domain;
    LogStr(CStr().FormatResource(1333, domain.c_str()), CSessionLog::Note, 1);
    dnsError_ = false;
    mxHosts_.clear();
    foundAddresses_.clear();
    useAddresses_ = false;
    // The lines below read dnsError_, nullMx_ and mxHosts_ straight away, so OnDnsResult must have
    // run by the time QueryDns returns.
    owner_->QueryDns(kDnsRequestMx, qm::kDnsTypeMx, domain, SocketHandle());
    // A failed MX question must not fall back to A records: the domain's
    // mail would go to a host that never was its exchanger.
    if (dnsError_ || nullMx_) return;
    if (!mxHosts_.empty()) {
        // mxHosts_ is ordered by preference: with 10 and 20, the host at 10 is taken out and the
        // one at 20 is left for TryNextHost.
        auto lowest = mxHosts_.begin();
        server_.Server = lowest->second;
        mxHosts_.erase(lowest);
        return;
    }
    LogStr(CStr().FormatResource(1152, domain.c_str()), CSessionLog::Note, 1);
    owner_->QueryDns(kDnsRequestA, qm::kDnsTypeA, domain, SocketHandle());
    server_.Server = domain;
    useAddresses_ = true;
}

void CSmtpSocket::ConnectFirst() {
    SetTargetName(server_.Server);
    // useAddresses_ is set by QueryMxHosts, which local keys and the smart host don't go through,
    // so an old value must not steer them into this branch.
    if (!IsLocalKey() && !GlobalSettings("RemoteDelivery").GetBool("UseSmartHost", false) &&
        (useAddresses_ || dnsError_ || nullMx_)) {
        if (!dnsError_ && !nullMx_ && !foundAddresses_.empty()) {
            ConnectAddresses(25, foundAddresses_);
            return;
        }
        if (nullMx_)
            LogStr(CStr().FormatResource(1779, peerName_.c_str()), CSessionLog::Note, 3);
        else if (!dnsError_)
            LogStr(CStr().FormatResource(1213, peerName_.c_str()), CSessionLog::Note, 3);
        // A DNS fault may pass, so it defers the message; a domain that refuses mail or has no
        // address fails it for good.
        EndWithoutConnection(dnsError_);
        return;
    }
    ConnectToServer(server_);
}

void CSmtpSocket::ConnectToServer(const MailServerRecord& server) {
    SetTargetName(server.Server);
    Connect(server.Server.c_str(), server.smtpport);
}

void CSmtpSocket::EndWithoutConnection(bool deferred) {
    StoreTranscript();
    if (!SessionLog().Lines().empty()) {
        SessionLog().WriteSeparator(2);
        FlushLog();
    }
    if (deferred)
        DeliveryDeferred();
    else
        DeliveryFailed(false);
    EndSession();
}

void CSmtpSocket::EndSession() {
    // The flag lets the key be released and the thread told just once per session, and makes a
    // later OnClose return without touching the message again.
    if (sessionEnded_) return;
    sessionEnded_ = true;
    if (owner_) owner_->ReleaseKey();
    qm::PostThreadMessage(OwnerThread(), MsgSessionDone);
}

void CSmtpSocket::OnDnsResult(DnsCompletion& completion) {
    DnsQueryRequest& request = *completion.request;
    if (request.status != qm::kDnsSuccess) {
        // No such name or no such records is an answer, not a fault: the lists stay empty, and
        // after an MX question QueryMxHosts goes on to ask for A records.
        if (request.status == qm::kDnsNameError || request.status == qm::kDnsNoRecords) return;
        // Server failure and time-out included: the answer may come later.
        dnsError_ = true;
        std::string text = qm::FormatSystemError(request.status);
        if (text.empty()) text = "DNS (" + std::to_string(request.status) + ")";
        Log(text.c_str(), CSessionLog::Note, 2);
        return;
    }
    for (const qm::DnsRecord& record : request.answer) {
        const char* owner = record.owner.empty() ? "NULL" : record.owner.c_str();
        if (request.kind == kDnsRequestMx && record.type == qm::kDnsTypeMx) {
            CStr text;
            text.Format("*  P=%03d D=%s TTL=(%d) MX=[%s]", int(record.preference), owner, int(record.ttl / 60),
                        record.target.empty() ? "NULL" : record.target.c_str());
            LogStr(text, CSessionLog::Note, 1);
            // "0 ." is the domain's word that it takes no mail at all.
            if (record.target.empty() || record.target == ".") {
                nullMx_ = true;
                continue;
            }
            mxHosts_.emplace(int(record.preference), record.target);
        } else if (request.kind == kDnsRequestA && record.type == qm::kDnsTypeA) {
            CStr text;
            text.Format("*  D=%s TTL=(%d) A=[%s]", owner, int(record.ttl / 60),
                        qm::DottedAddress(record.address).c_str());
            LogStr(text, CSessionLog::Note, 1);
            foundAddresses_.push_back(record.address);
        }
    }
    if (nullMx_) mxHosts_.clear();
}

// Uses the results OnConnect files for this key: 2 after a connection, 1 after a failed attempt.
// Either one turns the address down. Local servers and connection tests are exempt, as OnConnect
// files nothing for them. peerAddress_ is set in each case, since OnConnect files its result under
// it.
bool CSmtpSocket::AcceptAddress(uint32_t address) {
    peerAddress_ = qm::DottedAddress(address);
    if (IsLocalKey() || IsConnectionTest()) return true;
    int16_t result = 0;
    if (ReadDestIPResult(key_, Db(), peerAddress_, result) || result == 0) return true;
    if (result == 1) {
        LogStr(CStr().FormatResource(1301, peerAddress_.c_str()), CSessionLog::Note, 3);
        return false;
    }
    LogStr(CStr().FormatResource(1302, peerAddress_.c_str()), CSessionLog::Note, 1);
    return false;
}

void CSmtpSocket::OnConnect(bool ok, int error) {
    if (ok) {
        // A part line left from the previous host must not run into this one's greeting.
        replyLine_.clear();
        skipToLineEnd_ = false;
        if (!IsLocalKey() && !IsConnectionTest()) InsertDestIP(Db(), key_, peerAddress_, 2);
        return; // the greeting starts the dialogue
    }
    if (error != ErrorNoAddress && !IsLocalKey() && !IsConnectionTest() && !peerAddress_.empty())
        InsertDestIP(Db(), key_, peerAddress_, 1);
    if (TryNextHost()) return;

    if (IsConnectionTest()) NoteTestResult(DescribeSocketError(error == ErrorNoAddress ? LastError() : error));
    LogStr(CStr().FormatResource(1645, BytesReceived(), BytesSent()), CSessionLog::Note, 4);
    StoreTranscript();
    SessionLog().WriteSeparator(2);
    FlushLog();
    DeliveryDeferred();
    ClearTriedDestIP(Db(), key_);
    EndSession();
}

// Tries in this order: further addresses of the current host, the next exchanger by preference,
// the next local server. True tells OnConnect to leave the message and the session alone, as
// another attempt has been started.
bool CSmtpSocket::TryNextHost() {
    if (!PendingAddresses().empty()) return RetryNextAddress();
    if (!mxHosts_.empty()) {
        auto lowest = mxHosts_.begin();
        server_.Server = lowest->second;
        mxHosts_.erase(lowest);
        SetTargetName(server_.Server);
        Connect(server_.Server.c_str(), 25);
        return true;
    }
    if (!remainingServers_.empty()) {
        server_ = remainingServers_.front();
        remainingServers_.erase(remainingServers_.begin());
        peerName_ = server_.Server;
        ConnectToServer(server_);
        return true;
    }
    return false;
}

void CSmtpSocket::OnClose(int error) {
    if (sessionEnded_) return;
    if (IsConnectionTest()) NoteTestResult(error ? DescribeSocketError(error) : "221");
    CloseMessageFile();
    // delivered_ is true here only if the last message taken was delivered and no other has been
    // reserved since. Otherwise DeliveryDeferred plans a retry, unless the message was settled
    // before.
    if (delivered_) {
        LogStr(CStr().FormatResource(1644, BytesReceived(), BytesSent()), CSessionLog::Note, 2);
    } else {
        LogStr(CStr().FormatResource(1645, BytesReceived(), BytesSent()), CSessionLog::Note, 3);
        DeliveryDeferred();
    }
    StoreTranscript();
    RecordBandwidth();
    SessionLog().WriteSeparator(2);
    FlushLog();
    if (delivered_) ClearTriedDestIP(Db(), key_);
    EndSession();
}

void CSmtpSocket::RecordBandwidth() {
    if (IsConnectionTest()) return;
    const int64_t bytes = int64_t(BytesReceived()) + BytesSent();
    if (IsLocalKey())
        LogBandwidth(Db(), 0, 0, 0, bytes, CurrentHourUtc());
    else
        LogBandwidth(Db(), 0, 0, bytes, 0, CurrentHourUtc());
}

// ---- messages ------------------------------------------------------------

bool CSmtpSocket::ReserveNextMessage() {
    if (IsConnectionTest()) return false;
    // Loops because a message that PrepareMessage can't make ready is settled there, and the next
    // one is then taken. finalised_ is cleared before that call, as the settling methods do
    // nothing while it is set. On an empty queue the blank message_ and finalised_ turn later
    // settling calls into no-ops.
    for (;;) {
        MessageRecord record;
        // With a period of 5 minutes the row becomes due again 5 * 60 = 300 seconds from now, if
        // nothing settles it before.
        const int64_t retryAt = int64_t(std::time(nullptr)) + int64_t(FirstHourPeriodMinutes()) * 60;
        // One committed transaction takes the row, for every thread and
        // process: a crash from here on leaves it due after the reservation.
        if (!TakeNextMsg(record, Db(), key_, retryAt)) {
            message_ = MessageRecord{};
            tempFile_.clear();
            transcriptMessageId_ = 0;
            finalised_ = true;
            return false;
        }
        message_ = record;
        finalised_ = false;
        if (PrepareMessage()) return true;
    }
}

bool CSmtpSocket::PrepareMessage() {
    tempFile_.clear();
    sender_ = message_.mailfrom;
    recipient_ = message_.rcptto;
    // A row with no body or no recipient can't be sent at any time, so it fails for good below,
    // while a body that can't be put into a file is deferred.
    if (message_.msgbodyid != 0 && !recipient_.empty()) {
        tempFile_ = qm::MakeTempFileName();
        if (tempFile_.empty() || !ReadMsgBodyToFile(Db(), message_.msgbodyid, tempFile_)) {
            // A local fault, not the message's: try again later.
            messageTranscript_.Write(Text(1780, tempFile_.c_str()), CSessionLog::Note, 4);
            SessionLog().Write(Text(1780, tempFile_.c_str()), CSessionLog::Note, 4);
            DeliveryDeferred();
            ReleaseMessageFile();
            messageTranscript_.Clear();
            return false;
        }
        transcriptMessageId_ = message_.id;
        return true;
    }
    const std::string line = Text(1324, tempFile_.c_str());
    // Written directly, because Log picks the transcript by state_: during the greeting this note
    // would land in the session part, which is copied to each message of the connection.
    messageTranscript_.Write(line, CSessionLog::Note, 4);
    SessionLog().Write(line, CSessionLog::Note, 4);
    DeliveryFailed(false);
    ReleaseMessageFile();
    messageTranscript_.Clear();
    return false;
}

void CSmtpSocket::ReleaseMessageFile() {
    CloseMessageFile();
    if (tempFile_.empty()) return;
    std::error_code error;
    std::filesystem::remove(tempFile_, error);
}

void CSmtpSocket::CloseMessageFile() {
    if (file_.is_open()) file_.close();
}

void CSmtpSocket::DeliverySucceeded() {
    // Set before the commit is tried, so that a close from here on can't plan a retry for a
    // message the server has already taken. If the state can't be stored, Close makes the
    // connection check in HandleReply stop the dialogue.
    finalised_ = true;
    bool stored = false;
    for (int i = 0; i < kDeliveredCommitTries && !stored; ++i) stored = SetMsgState(Db(), message_.id, kMsgDelivered);
    if (!stored) {
        // Nothing more goes out on this connection: the row stays reserved
        // and the next attempt may send it again, which beats losing it.
        LogStr(CStr().FormatResource(1781, (long long)message_.id), CSessionLog::Note, 4);
        delivered_ = false;
        Close();
        return;
    }
    ReleaseMessageFile();
    if (GlobalSettings("Archiving").GetBool("DeleteMsgAfterDelivery", false)) RemoveMsgBody(Db(), message_.id);
}

void CSmtpSocket::DeliveryDeferred() {
    // A message that was settled before, or none reserved (id 0), is left alone, so error paths
    // may call this more than once.
    if (finalised_ || message_.id == 0) return;
    CloseMessageFile();
    DeferDelivery(Db(), owner_->SystemMessages(), message_, tempFile_, NoticeTranscript());
    finalised_ = true;
}

void CSmtpSocket::DeliveryFailed(bool badRecipient) {
    if (finalised_ || message_.id == 0) return;
    CloseMessageFile();
    SendPermFailureDSN(NoticeTranscript(), tempFile_, Db(), owner_->SystemMessages(), message_, badRecipient, true,
                       true);
    finalised_ = true;
}

std::string CSmtpSocket::NoticeTranscript() const {
    std::string text = sessionTranscript_.GetText();
    std::string message = messageTranscript_.GetText();
    // The message part can carry the temporary file's path, which StartSending and PrepareMessage
    // put into their notes, so paths are masked before the text goes into a notice.
    qm::MaskLogFilePaths(message);
    return text + message;
}

void CSmtpSocket::StoreTranscript() {
    // Clearing the id at the end makes a second call for the same message do nothing. The session
    // part is not cleared here, so each message on the connection gets the opening dialogue
    // followed by its own lines.
    if (transcriptMessageId_ == 0) return;
    CSessionLog transcript;
    sessionTranscript_.CopyTo(transcript);
    messageTranscript_.CopyTo(transcript);
    if (!transcript.Lines().empty()) {
        transcript.WriteSeparator(0);
        int64_t outLogId = 0;
        AppendMessageTranscript(Db(), transcript, transcriptMessageId_, outLogId);
    }
    transcriptMessageId_ = 0;
}

void CSmtpSocket::Log(const char* text, int direction, int level) {
    // The state at the time of the call picks the transcript, so senders set state_ before they
    // send. Lines logged in other states, such as StateRset and StateQuit, go into neither
    // transcript and only to the base class.
    switch (state_) {
        case StateGreeting:
        case StateAuth:
        case StateAuthUser:
        case StateStartTls:
        case StateHelo:
            sessionTranscript_.Write(text ? text : "", direction, level);
            break;
        case StateMail:
        case StateRcpt:
        case StateData:
        case StateSending:
            messageTranscript_.Write(text ? text : "", direction, level);
            break;
        default:
            break;
    }
    CSSLSocket::Log(text, direction, level);
}

void CSmtpSocket::NoteTestResult(const std::string& text) {
    // The first result wins: the "221" that OnClose offers does not replace a reply noted earlier.
    if (testResult_ && testResult_->empty()) *testResult_ = text;
}

// ---- the dialogue --------------------------------------------------------

void CSmtpSocket::SendCommand(const std::string& line) {
    Log(line.c_str(), CSessionLog::Sent, 2);
    SendLine(line.c_str());
}

void CSmtpSocket::SendCommandId(int id, ...) {
    va_list args;
    va_start(args, id);
    const std::string line = TextV(id, args);
    va_end(args);
    SendCommand(line);
}

void CSmtpSocket::SendHelo(bool ehlo) {
    // ehloSent_ has two uses: ParseCapability ignores replies to HELO, and ReplyError falls back
    // from EHLO to HELO just once.
    ehloSent_ = ehlo;
    state_ = StateHelo;
    SendCommandId(ehlo ? 715 : 706, heloName_.c_str());
}

void CSmtpSocket::SendMail() {
    if (IsConnectionTest()) {
        state_ = StateQuit;
        SendCommandId(710);
        return;
    }
    state_ = StateMail;
    if (sizeOffered_) {
        std::error_code error;
        const auto size = std::filesystem::file_size(tempFile_, error);
        SendCommandId(752, sender_.c_str(), long(error ? 0 : size));
    } else {
        SendCommandId(707, sender_.c_str());
    }
}

void CSmtpSocket::SendAuthStart() {
    state_ = StateAuth;
    // CRAM-MD5 is preferred, as it doesn't send the password itself; LOGIN is the second choice,
    // which ReplyError can switch to.
    if (cramOffered_) {
        loginChosen_ = false;
        SendCommand("AUTH CRAM-MD5");
    } else {
        SendCommand("AUTH LOGIN");
    }
}

void CSmtpSocket::OnReceive(int) {
    ByteBuffer& buffer = ReceiveBuffer();
    // State() is tested for each byte, because HandleReply may close the connection while more
    // replies are waiting.
    while (buffer.Size() > 0 && State() == Connected) {
        char byte = buffer.Data()[0];
        buffer.Consume(1);
        // A NUL would end the text early, as HandleReply takes a C string.
        if (byte == '\0' || byte == 0x1A) byte = ' ';
        // The rest of a line cut at its limit is not a reply of its own.
        if (skipToLineEnd_) {
            if (byte == '\n') skipToLineEnd_ = false;
            continue;
        }
        replyLine_ += byte;
        if (byte != '\n' && replyLine_.size() < kMaxReplyLine) continue;
        if (byte != '\n') skipToLineEnd_ = true;
        std::string line;
        line.swap(replyLine_);
        const size_t end = line.find_first_of("\r\n");
        if (end != std::string::npos) line.erase(end);
        HandleReply(line.c_str());
    }
    if (State() != Connected) buffer.Clear();
}

void CSmtpSocket::HandleReply(const char* line) {
    Log(line, CSessionLog::Received, 2);
    std::string head(line, strnlen(line, 4));
    // "250-SIZE" is a continuation line and is only searched for capabilities; the dialogue moves
    // on with the last line. "250 OK" gives the head "250 ", trimmed to 250. Text without a
    // number, such as "hello", gives code 0, which ReplyError counts as below 500.
    if (head.size() == 4 && head[3] == '-') {
        ParseCapability(line);
        return;
    }
    while (!head.empty() && head.back() == ' ') head.pop_back();
    int code = 0;
    if (!head.empty() && std::all_of(head.begin(), head.end(), [](char c) { return std::isdigit((unsigned char)c); }))
        code = std::atoi(head.c_str());

    if (code == 220) {
        if (state_ == StateGreeting) {
            const std::string esmtp = GlobalSettings("Special").GetString("ESMTPAllowed");
            SendHelo(esmtp.empty() || esmtp[0] == 'Y' || esmtp[0] == 'y');
        } else if (state_ == StateStartTls) {
            StartTls(false);
            Handshake();
            if (!TlsActive()) Close();
        } else {
            state_ = StateQuit;
            SendCommandId(710);
            Close();
        }
        return;
    }
    if (code == 221) {
        Close();
        return;
    }
    if (code == 235 || code == 250 || code == 251) {
        switch (state_) {
            case StateHelo:
                ParseCapability(line);
                // AcquireCredentials comes last in the test, so it is called only when TLS is
                // wanted, offered and not yet active. After the handshake TlsActive() is true, and
                // the second EHLO answer goes on to the log-on or MAIL.
                if (GlobalSettings("SSLTLS").GetBool("SendWithSTARTTLS", false) && !TlsActive() && startTlsOffered_ &&
                    AcquireCredentials(false)) {
                    state_ = StateStartTls;
                    SendCommand("STARTTLS");
                } else if (server_.requireauth && (cramOffered_ || loginChosen_)) {
                    SendAuthStart();
                } else {
                    if (IsConnectionTest()) NoteTestResult(line);
                    SendMail();
                }
                return;
            case StateAuth:
            case StateAuthUser:
                if (IsConnectionTest()) NoteTestResult(line);
                SendMail();
                return;
            case StateMail:
                state_ = StateRcpt;
                SendCommandId(708, RcptAddress(recipient_).c_str());
                return;
            case StateRcpt:
                state_ = StateData;
                SendCommandId(709);
                return;
            case StateSending:
                // The delivered state is committed before anything else happens.
                delivered_ = true;
                DeliverySucceeded();
                // DeliverySucceeded closes the connection if the state could not be stored, and
                // then no further message may be taken.
                if (State() != Connected) return;
                // Stored before NextMessage, which puts the next message's id in
                // transcriptMessageId_.
                StoreTranscript();
                messageTranscript_.Clear();
                NextMessage();
                return;
            case StateRset:
                delivered_ = false;
                StoreTranscript();
                messageTranscript_.Clear();
                NextMessage();
                return;
            default:
                LogStr(CStr().FormatResource(712), CSessionLog::Note, 4);
                state_ = StateQuit;
                SendCommandId(710);
                return;
        }
    }
    if (code == 334) {
        AnswerAuthChallenge(line);
        return;
    }
    if (code == 354) {
        StartSending();
        return;
    }
    if (IsConnectionTest()) NoteTestResult(line);
    ReplyError(code);
}

void CSmtpSocket::ParseCapability(const char* line) {
    if (!ehloSent_ || std::strncmp(line, "250", 3) != 0 || (line[3] != ' ' && line[3] != '-')) return;
    const char* keyword = line + 4;
    if (StartsWithNoCase(keyword, "SIZE")) {
        sizeOffered_ = true;
    } else if (StartsWithNoCase(keyword, "AUTH") && (keyword[4] == ' ' || keyword[4] == '=')) {
        std::string token;
        // The added blank closes the last word: "AUTH LOGIN CRAM-MD5" gives the words "LOGIN" and
        // "CRAM-MD5", which set loginOffered_, loginChosen_ and cramOffered_. SendAuthStart then
        // clears loginChosen_ in favour of CRAM-MD5.
        std::string words = std::string(keyword + 5) + ' ';
        for (char c : words) {
            if (c != ' ') {
                token += c;
                continue;
            }
            if (strcasecmp(token.c_str(), "CRAM-MD5") == 0) cramOffered_ = true;
            if (strcasecmp(token.c_str(), "LOGIN") == 0) loginOffered_ = loginChosen_ = true;
            token.clear();
        }
    } else if (StartsWithNoCase(keyword, "STARTTLS")) {
        startTlsOffered_ = true;
    }
}

void CSmtpSocket::AnswerAuthChallenge(const char* line) {
    // In LOGIN the state tells the two challenges apart: the first, in StateAuth, gets the user
    // name, and the next gets the password. For CRAM-MD5 the four characters of "334 " are
    // skipped, or fewer if the line is shorter.
    if (cramOffered_) {
        SendCommand(
            CramMd5Answer(server_.AuthLogon, server_.AuthPassword, line + std::min<size_t>(4, std::strlen(line))));
    } else if (loginChosen_) {
        if (state_ == StateAuth) {
            state_ = StateAuthUser;
            SendCommand(Base64(server_.AuthLogon));
        } else {
            SendCommand(Base64(server_.AuthPassword));
        }
    }
}

// Falls back to HELO after a refused EHLO and to LOGIN after a refused CRAM-MD5, each just once,
// since SendHelo clears ehloSent_ and cramOffered_ is cleared here. Where no fallback applies, the
// message is settled: 451 is retried, while 550 at RCPT fails and marks the recipient as bad.
void CSmtpSocket::ReplyError(int code) {
    if (state_ == StateHelo && ehloSent_) {
        SendHelo(false);
        return;
    }
    if (state_ == StateStartTls) {
        SendMail();
        return;
    }
    if (state_ == StateAuth && cramOffered_ && loginOffered_) {
        loginChosen_ = true;
        cramOffered_ = false;
        SendCommand("AUTH LOGIN");
        return;
    }
    StoreTranscript();
    // A refused log-on is the sending side's fault (a wrong smart-host
    // password), never the message's: it waits for the fix.
    const bool authRefused = state_ == StateAuth || state_ == StateAuthUser;
    if (code < 500 || authRefused)
        DeliveryDeferred();
    else
        DeliveryFailed(state_ == StateRcpt && (code == 550 || code == 551 || code == 553));
    // Cleared only now, because the two methods above read it for the notice.
    messageTranscript_.Clear();
    // A refusal of a single message in these states leaves the session usable, so it is reset and
    // the next message taken; in other states the session quits.
    if (state_ == StateMail || state_ == StateRcpt || state_ == StateData) {
        state_ = StateRset;
        SendCommandId(724);
    } else {
        state_ = StateQuit;
        SendCommandId(710);
    }
}

void CSmtpSocket::StartSending() {
    LogStr(CStr().FormatResource(726, tempFile_.c_str(), peerAddress_.c_str()), CSessionLog::Note, 1);
    state_ = StateSending;
    file_.open(tempFile_, std::ios::binary);
    // Each message needs a fresh stuffer, so that nothing of the one before carries over.
    // OnWritable is then called directly to send the first piece.
    stuffer_ = SmtpDotStuffer{};
    OnWritable();
}

void CSmtpSocket::OnWritable() {
    // QueueSend sends at once: go on reading while the socket takes it all,
    // and leave the rest to the next write event.
    while (state_ == StateSending && file_.is_open() && !HasDataToSend() && State() == Connected) {
        char chunk[kFileChunk];
        file_.read(chunk, sizeof chunk);
        const std::streamsize got = file_.gcount();
        std::string out;
        out.reserve(size_t(got) * 2 + 8);
        stuffer_.Feed(chunk, size_t(got), out);
        // The peek finds the end of a file whose length is an exact multiple of kFileChunk, so
        // Finish runs with the last piece. Closing the file ends the loop and keeps later write
        // events from sending more.
        if (got < std::streamsize(sizeof chunk) || file_.peek() == std::char_traits<char>::eof()) {
            stuffer_.Finish(out);
            file_.close();
        }
        QueueSend(out.data(), int(out.size()));
    }
}

void CSmtpSocket::OnTlsEstablished() {
    LogCipher();
    // What the server offered in the clear may have been altered on the way.
    ClearCapabilities();
    SendHelo(true);
}

void CSmtpSocket::NextMessage() {
    if (ReserveNextMessage()) {
        // Cleared only when another message is on its way, so that a close during it defers that
        // message. With the queue empty it keeps its value, and OnClose logs the session
        // accordingly.
        delivered_ = false;
        SendMail();
        return;
    }
    state_ = StateQuit;
    SendCommandId(710);
}
