/*
 * Runs one outbound SMTP session for a destination key. StartDelivery chooses the hosts, reserves
 * a first message and connects; from the greeting on, HandleReply drives the dialogue by the
 * client's current step. After an accepted message DeliveredThenNext records it and goes on with
 * the next on the same connection, while a further one is taken ahead. message_ is the current
 * message, and finalised_ tells that its outcome is settled, so that the paths which defer, fail
 * or give it back leave it alone. EndSession closes the session's accounts once.
 */
#include "SMTPEngine/delivery/SmtpSocket.h"

#include "SMTPEngine/delivery/DueMessages.h"
#include "SMTPEngine/delivery/SendRetry.h"
#include "SMTPEngine/delivery/SendThread.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/MailServers.h"
#include "database/messages/Attachments.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Messages.h"
#include "database/messages/TrafficStatistics.h"
#include "database/messages/Transcripts.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/files/Utils.h"
#include "foundation/text/Str.h"
#include "platform/Socket.h"
#include "platform/SystemError.h"
#include "platform/ThreadMessages.h"
#include "services/EngineMessages.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

namespace {

// Tries of the delivered state's commit before the connection is given up.
constexpr int kDeliveredCommitTries = 3;

// The recipient as RCPT takes it: every "(...)" comment removed, innermost
// first, and the blanks, tabs and line ends around it trimmed.
std::string RcptAddress(std::string address) {
    // The first ')' is paired with the nearest '(' before it, so nesting unwinds from inside:
    // "a(b(c)d)@x" becomes "a(bd)@x" and then "a@x". A bracket without a partner ends the loop and
    // stays in the text.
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

// Cuts the time down to the full hour, so the traffic of one hour shares a stamp: 7265 becomes
// 7200.
fb::Timestamp CurrentHourUtc() {
    std::time_t now = std::time(nullptr);
    return fb::Timestamp::FromUnixTime(int64_t(now) - int64_t(now) % 3600);
}

} // namespace

CSmtpSocket::CSmtpSocket() { SetLogType(kLogTypeOutbound); }

CSmtpSocket::~CSmtpSocket() {
    CloseMessageFile();
    RemoveSessionFile();
}

void CSmtpSocket::Bind(CSendThread* owner) { owner_ = owner; }

// The string behind `result` is written during the session and has to outlive it; with null the
// outcome is dropped.
void CSmtpSocket::SetConnectionTest(const MailServerRecord& server, std::string* result) {
    server_ = server;
    testResult_ = result;
}

// The connection belongs to the owning thread object, so Bind has to come before anything that
// reaches the database.
CSmtpDB& CSmtpSocket::Db() { return owner_->Db(); }

void CSmtpSocket::CloseSocket() {
    // A stop: the sent message is stored, the one taken ahead given back,
    // and so is the current one while none of it has gone out.
    SettleTakeAhead();
    GiveBackUnsentMessage();
    // sessionCounted_ pairs StartSession with a single EndSession on the handout, whether the
    // session ends here, in EndSession, or passes through both.
    if (sessionCounted_) dueMessages_->EndSession(key_);
    sessionCounted_ = false;
    CloseHandle();
}

// ---- the session ---------------------------------------------------------

void CSmtpSocket::ClearSessionFields() {
    delivered_ = false;
    client_.Reset();
    transcriptMessageId_ = 0;
    dnsError_ = false;
    nullMx_ = false;
    sessionEnded_ = false;
}

void CSmtpSocket::StartDelivery() {
    ClearSessionFields();
    SessionLog().BeginSession(0, int(OwnerThread()));
    client_.SetHeloName(GlobalSettings("Domain").GetString("HeloDomainName"));
    SetConnectTimeout(unsigned(GlobalSettings("Timeouts").GetInt("Connect", 30)));
    SetIdleTimeout(unsigned(GlobalSettings("Timeouts").GetInt("Protocol", 180)));

    if (IsConnectionTest()) {
        // "TN<host>:<port>"; the record, when given, adds the log-on. The
        // host comes from the key: the record's carries the page's "TN".
        const std::string target = key_.substr(2);
        // "TNhost:587" gives host "host" and port 587. Without a colon the whole rest is the host
        // and the record's port stands.
        const size_t colon = target.rfind(':');
        server_.Server = target.substr(0, colon);
        if (colon != std::string::npos) server_.smtpport = int16_t(std::atoi(target.c_str() + colon + 1));
        peerName_ = server_.Server;
        SetTargetName(peerName_);
        ConnectToServer(server_);
        return;
    }

    // Counted before the first take, because starting a session is what makes the due rows be read
    // anew.
    dueMessages_->StartSession(key_);
    sessionCounted_ = true;
    if (IsLocalKey()) {
        // On false the session has already been ended in there.
        if (!ChooseLocalServers()) return;
    } else if (GlobalSettings("RemoteDelivery").GetBool("UseSmartHost", false)) {
        ChooseSmartHost();
    } else {
        QueryMxHosts(key_.size() > 2 ? key_.substr(2) : std::string());
    }

    // The host is chosen first, so the wait for the resolver uses up none of the reservation. A
    // DNS failure is acted on in ConnectFirst, where there is a message to defer or fail.
    if (!ReserveNextMessage()) {
        EndSession();
        return;
    }
    ConnectFirst();
}

// The domain's id follows the key's two leading characters; a key shorter than that reads as id 0.
// A domain without servers of its own uses those stored under id 0. The first server is used now
// and the others wait in remainingServers_ for TryNextHost.
bool CSmtpSocket::ChooseLocalServers() {
    const int64_t domainId = std::atoll(key_.c_str() + std::min<size_t>(2, key_.size()));
    remainingServers_.clear();
    GetMailServersByDomainID(Db(), domainId, remainingServers_);
    if (remainingServers_.empty()) GetMailServersByDomainID(Db(), 0, remainingServers_);
    if (remainingServers_.empty()) {
        LogStr(CStr().FormatResource(1669, key_.c_str()), CSessionLog::Note, 4);
        // With no server to dial, a message is taken just to be deferred, which moves its retry
        // time and sends the delay or failure notice when one is due.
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
    server_.AuthPassword = DecodeStoredPassword(settings.GetString("AuthPassword"));
    peerName_ = server_.Server;
}

// QueryDns returns after OnDnsResult has run, so mxHosts_, foundAddresses_ and the two flags can
// be read right after each question. They are cleared first because OnDnsResult adds to them.
void CSmtpSocket::QueryMxHosts(const std::string& domain) {
    server_ = MailServerRecord{};
    server_.smtpport = 25;
    peerName_ = domain;
    LogStr(CStr().FormatResource(1333, domain.c_str()), CSessionLog::Note, 1);
    dnsError_ = false;
    mxHosts_.clear();
    foundAddresses_.clear();
    useAddresses_ = false;
    owner_->QueryDns(kDnsRequestMx, qm::kDnsTypeMx, domain, SocketHandle());
    // A failed MX question must not fall back to A records: the domain's
    // mail would go to a host that never was its exchanger.
    if (dnsError_ || nullMx_) return;
    // Of hosts with preferences 10 and 20, the one with 10 is dialled first and the other stays
    // for TryNextHost.
    if (!mxHosts_.empty()) {
        auto lowest = mxHosts_.begin();
        server_.Server = lowest->second;
        mxHosts_.erase(lowest);
        return;
    }
    LogStr(CStr().FormatResource(1152, domain.c_str()), CSessionLog::Note, 1);
    // Without MX records the domain name itself is the mail host. useAddresses_ makes ConnectFirst
    // dial the addresses found here rather than look the name up again.
    owner_->QueryDns(kDnsRequestA, qm::kDnsTypeA, domain, SocketHandle());
    server_.Server = domain;
    useAddresses_ = true;
}

// Settles what the DNS questions left open. Found addresses are dialled directly; a null MX or a
// domain without any address fails the message for good; a DNS error defers it. A local key, a
// smart host and a named MX host go to ConnectToServer.
void CSmtpSocket::ConnectFirst() {
    SetTargetName(server_.Server);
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
        EndWithoutConnection(dnsError_);
        return;
    }
    ConnectToServer(server_);
}

void CSmtpSocket::ConnectToServer(const MailServerRecord& server) {
    SetTargetName(server.Server);
    Connect(server.Server.c_str(), server.smtpport);
}

// Gives the reserved message its outcome when there is no host to dial: retried later with
// `deferred`, otherwise failed with a notice to the sender.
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
    // Several paths can arrive here for one session; the flag keeps the key from being given back
    // and MsgSessionDone from being posted twice. It also turns a later OnClose into nothing.
    if (sessionEnded_) return;
    sessionEnded_ = true;
    if (sessionCounted_) dueMessages_->EndSession(key_);
    sessionCounted_ = false;
    RemoveSessionFile();
    if (owner_) owner_->ReleaseKey();
    qm::PostThreadMessage(OwnerThread(), MsgSessionDone);
}

void CSmtpSocket::OnDnsResult(DnsCompletion& completion) {
    DnsQueryRequest& request = *completion.request;
    if (request.status != qm::kDnsSuccess) {
        // No flag is set for a clear "no such record": after the MX question the A question
        // follows, and after that one ConnectFirst fails the message for want of an address.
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
        // The answer may carry records of other types beside the one asked for; those are passed
        // over.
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
    // A null MX outweighs other exchangers in the same answer, so none of them is dialled.
    if (nullMx_) mxHosts_.clear();
}

bool CSmtpSocket::AcceptAddress(uint32_t address) {
    peerAddress_ = qm::DottedAddress(address);
    if (IsLocalKey() || IsConnectionTest()) return true;
    int16_t result = 0;
    // The values are those OnConnect writes: 1 for an address that could not be reached, 2 for one
    // that was connected. An address with either is passed over; one without a result may be
    // dialled.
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
        // The body's last piece and the final dot must not wait for the
        // acknowledgement of the piece before (which the next hop delays).
        qm::SetNoDelay(SocketHandle());
        // A second host starts again at the greeting, whatever step the dialogue had reached
        // before.
        client_.Reset();
        if (!IsLocalKey() && !IsConnectionTest()) InsertDestIP(Db(), key_, peerAddress_, 2);
        return; // the greeting starts the dialogue
    }
    // ErrorNoAddress means that no address was dialled, so there is none to mark as failed.
    if (error != ErrorNoAddress && !IsLocalKey() && !IsConnectionTest() && !peerAddress_.empty())
        InsertDestIP(Db(), key_, peerAddress_, 1);
    if (TryNextHost()) return;

    if (IsConnectionTest()) NoteTestResult(DescribeSocketError(error == ErrorNoAddress ? LastError() : error));
    LogStr(CStr().FormatResource(1645, BytesReceived(), BytesSent()), CSessionLog::Note, 4);
    // No host is left. The transcript is stored while transcriptMessageId_ still names the
    // message, and the deferral then sets its next retry time.
    StoreTranscript();
    SessionLog().WriteSeparator(2);
    FlushLog();
    DeliveryDeferred();
    ClearTriedDestIP(Db(), key_);
    EndSession();
}

// Goes from near to far: the current host's other addresses, then the next MX host, then the
// domain's next server. Hosts are removed from their list when dialled, so the search ends; false
// means nothing is left.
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
    // First of all, because it can still change the outcome: when the earlier sent message cannot
    // be recorded, delivered_ turns false and the log below says so.
    SettleTakeAhead();
    if (IsConnectionTest()) NoteTestResult(error ? DescribeSocketError(error) : "221");
    CloseMessageFile();
    if (delivered_) {
        LogStr(CStr().FormatResource(1644, BytesReceived(), BytesSent()), CSessionLog::Note, 2);
    } else {
        LogStr(CStr().FormatResource(1645, BytesReceived(), BytesSent()), CSessionLog::Note, 3);
        // Does nothing when the message already has its outcome, for instance after a refusal that
        // was answered with QUIT.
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
    // Both directions are added up into one figure, which is booked as local or as remote traffic
    // depending on the key.
    const int64_t bytes = int64_t(BytesReceived()) + BytesSent();
    if (IsLocalKey())
        LogBandwidth(Db(), 0, 0, 0, bytes, CurrentHourUtc());
    else
        LogBandwidth(Db(), 0, 0, bytes, 0, CurrentHourUtc());
}

// ---- messages ------------------------------------------------------------

bool CSmtpSocket::ReserveNextMessage(DeliveredMsg* delivered) {
    if (IsConnectionTest()) return false;
    // A message that cannot be prepared gets its outcome recorded in PrepareMessage, so the loop
    // goes on to the next one until a message is ready or none is due.
    for (;;) {
        MessageRecord record;
        TakenBody body;
        // The reservation lasts one first-hour period, 300 seconds with the default of 5 minutes.
        // It is worked out anew for each message.
        const int64_t retryAt = int64_t(std::time(nullptr)) + int64_t(FirstHourPeriodMinutes()) * 60;
        // One committed transaction takes the row, for every thread and
        // process, and reads its body: a crash from here on leaves it due
        // after the reservation.
        using Take = DueMessageHandout::Take;
        const Take viaTaker = TakeThroughKeyTakes(retryAt, record, body, delivered);
        // NoneDue is taken at its word and spares a read of the session's own. NotTaken covers a
        // helper that was not ready or failed, so the take is done here on this session's
        // connection.
        if (viaTaker == Take::NoneDue ||
            (viaTaker == Take::NotTaken && !dueMessages_->TakeNext(Db(), key_, retryAt, record, body, delivered))) {
            // An empty, finalised message makes later calls that defer, fail or give back do
            // nothing.
            message_ = MessageRecord{};
            tempFile_.clear();
            transcriptMessageId_ = 0;
            finalised_ = true;
            return false;
        }
        message_ = record;
        // Kept because ReturnTakenMsg is handed the retry time that this take wrote.
        takenRetryAt_ = retryAt;
        finalised_ = false;
        if (PrepareMessage(body)) return true;
    }
}

DueMessageHandout::Take CSmtpSocket::TakeThroughKeyTakes(int64_t retryAt, MessageRecord& record, TakenBody& body,
                                                         DeliveredMsg* delivered) {
    using Take = DueMessageHandout::Take;
    // There is one outstanding take per session: while one runs, or before the session has joined,
    // the caller takes the message itself.
    if (!ahead_ || ahead_->Busy()) return Take::NotTaken;
    // A state that an earlier take has committed is not sent along again.
    ahead_->Start(retryAt, delivered && !delivered->stored ? delivered : nullptr);
    TakeAhead::Result taken = ahead_->Collect();
    if (delivered && taken.deliveredStored) delivered->stored = true;
    if (!taken.taken) return taken.noneDue ? Take::NoneDue : Take::NotTaken;
    record = taken.record;
    body = std::move(taken.body);
    return Take::Taken;
}

// Makes message_ ready to send, from memory or from a file. On false the message has already been
// deferred or failed and its transcript cleared, so the caller moves on to another.
bool CSmtpSocket::PrepareMessage(TakenBody& body) {
    tempFile_.clear();
    body_.clear();
    bodyInMemory_ = false;
    sender_ = message_.mailfrom;
    recipient_ = message_.rcptto;
    if (message_.msgbodyid != 0 && !recipient_.empty()) {
        // Read with the take and whole (no stripped parts to join back): it
        // goes out from memory, and no file is written unless a notice
        // needs one.
        if (body.read && !SessionFile().empty()) {
            // This is a name and not yet a file; HandBodyToNotice writes the body there if the
            // message is deferred or fails.
            tempFile_ = SessionFile();
            body_ = std::move(body.text);
            bodyInMemory_ = true;
            transcriptMessageId_ = message_.id;
            return true;
        }
        tempFile_ = qm::MakeTempFileName();
        if (tempFile_.empty() || !ReadMsgBodyToFile(Db(), message_.msgbodyid, tempFile_)) {
            // A local fault, not the message's: try again later.
            messageTranscript_.Write(CStr().FormatResource(1780, tempFile_.c_str()), CSessionLog::Note, 4);
            SessionLog().Write(CStr().FormatResource(1780, tempFile_.c_str()), CSessionLog::Note, 4);
            // The order matters: the notice is built from messageTranscript_, so that is cleared
            // last.
            DeliveryDeferred();
            ReleaseMessageFile();
            messageTranscript_.Clear();
            return false;
        }
        transcriptMessageId_ = message_.id;
        return true;
    }
    // Without a stored body or a recipient no retry can help, so the message fails for good.
    const std::string line = CStr().FormatResource(1324, tempFile_.c_str());
    messageTranscript_.Write(line, CSessionLog::Note, 4);
    SessionLog().Write(line, CSessionLog::Note, 4);
    DeliveryFailed(false);
    ReleaseMessageFile();
    messageTranscript_.Clear();
    return false;
}

void CSmtpSocket::ReleaseMessageFile() {
    CloseMessageFile();
    if (bodyInMemory_) {
        // The session's file stays for the next message.
        body_.clear();
        bodyInMemory_ = false;
        return;
    }
    if (tempFile_.empty()) return;
    std::error_code error;
    std::filesystem::remove(tempFile_, error);
}

void CSmtpSocket::CloseMessageFile() {
    if (file_.is_open()) file_.close();
    bodyOpen_ = false;
}

// The name is made on first use and shared by the messages that go out from memory, until a notice
// takes the file over.
const std::string& CSmtpSocket::SessionFile() {
    if (sessionFile_.empty()) sessionFile_ = qm::MakeTempFileName();
    return sessionFile_;
}

void CSmtpSocket::RemoveSessionFile() {
    if (sessionFile_.empty()) return;
    std::error_code error;
    std::filesystem::remove(sessionFile_, error);
    sessionFile_.clear();
}

// The notices read the message from a file, so a body held in memory is written out before the
// outcome is handled. A message that already lies in a file is left as it is.
void CSmtpSocket::HandBodyToNotice() {
    if (!bodyInMemory_) return;
    {
        std::ofstream out(tempFile_, std::ios::binary | std::ios::trunc);
        out.write(body_.data(), std::streamsize(body_.size()));
    }
    // The notice deletes the file: the next message gets a name of its own.
    sessionFile_.clear();
    body_.clear();
    bodyInMemory_ = false;
}

void CSmtpSocket::DeliverySucceeded() {
    finalised_ = true;
    // The state and the transcript of the sending share one commit; should
    // that fail, the state goes alone and the transcript after it.
    CSessionLog transcript;
    if (transcriptMessageId_ == message_.id) CopyTranscript(transcript);
    bool stored = RecordDelivered(Db(), message_.id, transcript);
    if (stored) transcriptMessageId_ = 0;
    for (int i = 1; i < kDeliveredCommitTries && !stored; ++i) stored = SetMsgState(Db(), message_.id, kMsgDelivered);
    if (!stored) {
        // Nothing more goes out on this connection: the row stays reserved
        // and the next attempt may send it again, which beats losing it.
        LogStr(CStr().FormatResource(1781, (long long)message_.id), CSessionLog::Note, 4);
        delivered_ = false;
        Close();
        return;
    }
    ReleaseMessageFile();
    RemoveMsgBodyWhenArchivingAsks(Db(), "DeleteMsgAfterDelivery", message_.id, message_.msgbodyid);
}

// Moves what is still needed to record the sent message out of the session's fields, which the
// next message then takes over. From here on the returned value is what stands for the delivery:
// it has to reach RecordSent, on its own or by way of a take ahead.
CSmtpSocket::SentMessage CSmtpSocket::FinishSentMessage() {
    finalised_ = true;
    SentMessage sent;
    // Copied before messageTranscript_ is cleared below; sent.lines keeps the message's own lines
    // for GiveUpAfter.
    if (transcriptMessageId_ == message_.id) CopyTranscript(sent.transcript);
    sent.msg.messageId = message_.id;
    sent.bodyId = message_.msgbodyid;
    sent.msg.transcript = DeliveredTranscriptText(Db(), sent.transcript);
    ReleaseMessageFile();
    transcriptMessageId_ = 0;
    messageTranscript_.CopyTo(sent.lines);
    messageTranscript_.Clear();
    return sent;
}

// Makes sure that the delivered state is committed. If a take has stored it, just the body's
// removal is left to do; false means that the tries failed and the session must not send more.
bool CSmtpSocket::RecordSent(SentMessage& sent) {
    bool stored = sent.msg.stored;
    if (!stored) stored = RecordDelivered(Db(), sent.msg.messageId, sent.transcript);
    bool stateAlone = false;
    // The first try stored state and transcript together; with kDeliveredCommitTries at 3, two
    // more follow with the state alone.
    for (int i = 1; i < kDeliveredCommitTries && !stored; ++i)
        stored = stateAlone = SetMsgState(Db(), sent.msg.messageId, kMsgDelivered);
    if (!stored) return false;
    // The state went in without the transcript, which is therefore added separately.
    if (stateAlone && !sent.transcript.Lines().empty()) {
        int64_t outLogId = 0;
        AppendMessageTranscript(Db(), sent.transcript, sent.msg.messageId, outLogId);
    }
    // Comes after the commit: a message not recorded as delivered goes out again and still needs
    // its body.
    RemoveMsgBodyWhenArchivingAsks(Db(), "DeleteMsgAfterDelivery", sent.msg.messageId, sent.bodyId);
    return true;
}

// Puts the sent message's lines and id back, so that StoreTranscript at the close files them under
// that message and not under a later one. The callers close the connection afterwards.
void CSmtpSocket::GiveUpAfter(SentMessage& sent) {
    messageTranscript_.Clear();
    sent.lines.CopyTo(messageTranscript_);
    transcriptMessageId_ = sent.msg.messageId;
    LogStr(CStr().FormatResource(1781, (long long)sent.msg.messageId), CSessionLog::Note, 4);
    delivered_ = false;
}

// Local keys share the helpers from the start; other keys join at their first StartTakeAhead. The
// key and the handout have to be set before this call.
void CSmtpSocket::JoinKeyTakes() {
    if (IsLocalKey() && !ahead_) ahead_ = std::make_unique<TakeAhead>(*dueMessages_, key_);
}

// Asks for the next message while the current one is being sent. The earlier take has to be
// collected first, because sentAhead_ is overwritten here. It keeps the sent message until
// CollectTakeAhead knows whether the take stored its state.
void CSmtpSocket::StartTakeAhead(SentMessage* sent) {
    if (!ahead_) ahead_ = std::make_unique<TakeAhead>(*dueMessages_, key_);
    const int64_t retryAt = int64_t(std::time(nullptr)) + int64_t(FirstHourPeriodMinutes()) * 60;
    sentAhead_.reset();
    if (sent) sentAhead_ = std::move(*sent);
    ahead_->Start(retryAt, sentAhead_ ? &sentAhead_->msg : nullptr);
}

// Waits for the take and then settles the sent message that went with it. On false that message
// could not be recorded, nothing is left in `taken`, and the caller has to close the connection.
bool CSmtpSocket::CollectTakeAhead(TakeAhead::Result& taken) {
    taken = ahead_->Collect();
    if (!sentAhead_) return true;
    SentMessage earlier = std::move(*sentAhead_);
    sentAhead_.reset();
    earlier.msg.stored = taken.deliveredStored;
    if (RecordSent(earlier)) return true;
    // A take commits the sent state with it, so nothing was taken; should
    // it have been, the row goes back rather than wait out its reservation.
    if (taken.taken) ReturnTakenMsg(Db(), taken.record, taken.retryAt);
    taken.taken = false;
    GiveUpAfter(earlier);
    return false;
}

// Ends a take whose message will not be used. The row goes back and does not wait out its
// reservation; the answer tells whether the sent message was recorded.
bool CSmtpSocket::SettleTakeAhead() {
    if (!ahead_ || !ahead_->Busy()) return true;
    TakeAhead::Result taken;
    const bool stored = CollectTakeAhead(taken);
    if (taken.taken) ReturnTakenMsg(Db(), taken.record, taken.retryAt);
    return stored;
}

void CSmtpSocket::GiveBackUnsentMessage() {
    if (finalised_ || message_.id == 0) return;
    // From DATA on the peer may hold the message: it waits out its
    // reservation and goes again then, which beats losing it.
    const int step = client_.CurrentStep();
    if (step == CSmtpClient::kData || step == CSmtpClient::kSending) return;
    // Given back, it is due again at once for the next session, with its
    // retry time and attempts as before the take.
    if (!ReturnTakenMsg(Db(), message_, takenRetryAt_)) return;
    finalised_ = true;
    ReleaseMessageFile();
}

// A message taken ahead has waited while another was sent. With a period of 300 seconds at least
// 150 must be left: at 200 it goes as it is, at 100 it is renewed to 300 from now. Otherwise the
// reservation could run out during the sending and another session could take the row. False means
// that the row could not be renewed and must not be sent.
bool CSmtpSocket::KeepReservation(TakeAhead::Result& taken) {
    const int64_t period = int64_t(FirstHourPeriodMinutes()) * 60;
    const int64_t now = int64_t(std::time(nullptr));
    if (taken.retryAt - now >= period / 2) return true;
    const int64_t renewed = now + period;
    if (RenewTakenMsg(Db(), taken.record, taken.retryAt, renewed) != DueMsgTake::Taken) return false;
    taken.retryAt = renewed;
    return true;
}

// On false there is nothing to send, and DeliveredThenNext turns to ReserveNextMessage.
bool CSmtpSocket::UseTakenAhead(TakeAhead::Result& taken) {
    if (!taken.taken || !KeepReservation(taken)) return false;
    message_ = taken.record;
    takenRetryAt_ = taken.retryAt;
    finalised_ = false;
    // One that cannot go out has its outcome recorded there.
    return PrepareMessage(taken.body);
}

void CSmtpSocket::DeliveredThenNext() {
    // The delivered state is committed before the session goes on with
    // anything but the next message's dialogue: in the commit of the take
    // ahead that runs meanwhile, else with the next message's take here, or
    // on its own when no take committed.
    SentMessage sent = FinishSentMessage();
    if (ahead_ && ahead_->Busy()) {
        TakeAhead::Result taken;
        if (!CollectTakeAhead(taken)) {
            // This message is recorded alone; the earlier one waits for the close.
            RecordSent(sent);
            Close();
            return;
        }
        // The usual course on a busy key: with B just sent and C taken ahead, the take for D
        // starts now and carries B's state, so that commit runs during C's dialogue.
        if (UseTakenAhead(taken)) {
            StartTakeAhead(&sent);
            delivered_ = false;
            SendMail();
            return;
        }
    }
    // Without a usable message taken ahead, the sent state rides with this take; RecordSent below
    // writes it only if that did not happen.
    const bool next = ReserveNextMessage(&sent.msg);
    if (!RecordSent(sent)) {
        // Only reached with nothing taken.
        GiveUpAfter(sent);
        Close();
        return;
    }
    if (next) {
        StartTakeAhead(nullptr);
        // The flag now speaks for the new message: if the connection drops, OnClose defers it.
        delivered_ = false;
        SendMail();
        return;
    }
    // delivered_ stays true here, so OnClose logs the session as a success.
    client_.SendQuit();
}

void CSmtpSocket::DeliveryDeferred() {
    if (finalised_ || message_.id == 0) return;
    CloseMessageFile();
    // Before DeferDelivery, which works on tempFile_ and may delete it.
    HandBodyToNotice();
    DeferDelivery(Db(), owner_->SystemMessages(), message_, tempFile_, NoticeTranscript());
    finalised_ = true;
}

void CSmtpSocket::DeliveryFailed(bool badRecipient) {
    if (finalised_ || message_.id == 0) return;
    CloseMessageFile();
    HandBodyToNotice();
    SendPermFailureDSN(NoticeTranscript(), tempFile_, Db(), owner_->SystemMessages(), message_, badRecipient, true,
                       true);
    finalised_ = true;
}

std::string CSmtpSocket::NoticeTranscript() const {
    std::string text = sessionTranscript_.GetText();
    std::string message = messageTranscript_.GetText();
    // The message's lines name the local file it was sent from, which has no place in a text that
    // is mailed out.
    qm::MaskLogFilePaths(message);
    return text + message;
}

// The lines of the connection's opening come first and the message's own follow, so the transcript
// of a later message on the connection reads as a complete session too.
void CSmtpSocket::CopyTranscript(CSessionLog& transcript) const {
    sessionTranscript_.CopyTo(transcript);
    messageTranscript_.CopyTo(transcript);
    if (!transcript.Lines().empty()) transcript.WriteSeparator(0);
}

// Stores the transcript once: the id is cleared afterwards, and further calls do nothing until the
// next message is prepared.
void CSmtpSocket::StoreTranscript() {
    if (transcriptMessageId_ == 0) return;
    CSessionLog transcript;
    CopyTranscript(transcript);
    if (!transcript.Lines().empty()) {
        int64_t outLogId = 0;
        AppendMessageTranscript(Db(), transcript, transcriptMessageId_, outLogId);
    }
    transcriptMessageId_ = 0;
}

void CSmtpSocket::Log(const char* text, int direction, int level) {
    // Lines up to the log-on concern the whole connection and go into the part shared by its
    // messages; those from MAIL to the end of the body belong to the current message. In other
    // steps a line goes to the session log alone.
    switch (client_.CurrentStep()) {
        case CSmtpClient::kGreeting:
        case CSmtpClient::kAuth:
        case CSmtpClient::kAuthName:
        case CSmtpClient::kStartTls:
        case CSmtpClient::kHelo:
            sessionTranscript_.Write(text ? text : "", direction, level);
            break;
        case CSmtpClient::kMail:
        case CSmtpClient::kRcpt:
        case CSmtpClient::kData:
        case CSmtpClient::kSending:
            messageTranscript_.Write(text ? text : "", direction, level);
            break;
        default:
            break;
    }
    CSSLSocket::Log(text, direction, level);
}

void CSmtpSocket::NoteTestResult(const std::string& text) {
    // The first text stands, so the "221" noted at the close does not cover an earlier failure.
    if (testResult_ && testResult_->empty()) *testResult_ = text;
}

// ---- the dialogue --------------------------------------------------------

void CSmtpSocket::SendMail() {
    // A connection test has what it wants once greeting, HELO and log-on are through.
    if (IsConnectionTest()) {
        client_.SendQuit();
        return;
    }
    if (client_.Offers().Size()) {
        std::error_code error;
        // This is the stored size, before line ends are completed and dots doubled. A file whose
        // size cannot be read is announced as 0.
        const auto size = bodyInMemory_ ? std::uintmax_t(body_.size()) : std::filesystem::file_size(tempFile_, error);
        client_.SendText(CSmtpClient::kMail, 752, sender_.c_str(), long(error ? 0 : size));
    } else {
        client_.SendText(CSmtpClient::kMail, 707, sender_.c_str());
    }
}

void CSmtpSocket::OnReceive(int) {
    // Taken out first: a reply may start TLS, which uses the buffer itself.
    ByteBuffer& buffer = ReceiveBuffer();
    if (buffer.Size() == 0) return;
    const std::string bytes(buffer.Data(), buffer.Size());
    buffer.Clear();
    client_.Feed(bytes.data(), bytes.size(), [this](const std::string& line) {
        // Reading stops with the connection.
        if (State() == Connected) HandleReply(line.c_str());
    });
}

void CSmtpSocket::HandleReply(const char* line) {
    const int code = client_.ReadReply(line);
    // The earlier lines of a multi-line reply can name a capability; the dialogue moves on with
    // the last line.
    if (code == CSmtpClient::kContinuation) {
        ParseCapability(line);
        return;
    }
    const int step = client_.CurrentStep();
    if (code == 220 && step == CSmtpClient::kGreeting) {
        // An empty setting counts as allowed.
        const std::string esmtp = GlobalSettings("Special").GetString("ESMTPAllowed");
        client_.SendHelo(esmtp.empty() || esmtp[0] == 'Y' || esmtp[0] == 'y');
        return;
    }
    if (code == 220 && step == CSmtpClient::kStartTls) {
        StartTls(false);
        Handshake();
        // Without an active TLS layer the connection is closed rather than continued in the clear.
        if (!TlsActive()) Close();
        return;
    }
    if (client_.HandleClosingReply(code)) return;
    if (code == 235 || code == 250 || code == 251) {
        switch (step) {
            case CSmtpClient::kHelo:
                // The last line of the reply, such as "250 STARTTLS", can name a capability as
                // well.
                ParseCapability(line);
                // STARTTLS goes before the log-on. After the handshake a new EHLO brings the
                // dialogue back here with TlsActive() true, and the log-on or the mail follows.
                if (GlobalSettings("SSLTLS").GetBool("SendWithSTARTTLS", false) && !TlsActive() &&
                    client_.Offers().StartTls() && AcquireCredentials(false)) {
                    client_.Send("STARTTLS", CSmtpClient::kStartTls);
                } else if (!server_.requireauth || !client_.BeginAuth()) {
                    if (IsConnectionTest()) NoteTestResult(client_.ReplyText());
                    SendMail();
                }
                return;
            case CSmtpClient::kAuth:
            case CSmtpClient::kAuthName:
                if (IsConnectionTest()) NoteTestResult(client_.ReplyText());
                SendMail();
                return;
            case CSmtpClient::kMail:
                client_.SendText(CSmtpClient::kRcpt, 708, RcptAddress(recipient_).c_str());
                return;
            case CSmtpClient::kRcpt:
                client_.SendText(CSmtpClient::kData, 709);
                return;
            case CSmtpClient::kSending:
                // The reply to the final dot is what makes a message delivered; earlier 250s just
                // move the dialogue on.
                delivered_ = true;
                DeliveredThenNext();
                return;
            case CSmtpClient::kRset:
                delivered_ = false;
                StoreTranscript();
                messageTranscript_.Clear();
                NextMessage();
                return;
            default:
                LogStr(CStr().FormatResource(712), CSessionLog::Note, 4);
                client_.SendQuit();
                return;
        }
    }
    if (code == 334) {
        // Any 334 gets the answer of the mechanism the offers allow.
        client_.AnswerChallenge(client_.Auth().Preferred(client_.Offers()), line, server_.AuthLogon,
                                server_.AuthPassword);
        return;
    }
    if (code == 354) {
        StartSending();
        return;
    }
    if (IsConnectionTest()) NoteTestResult(client_.ReplyText());
    ReplyError(code);
}

void CSmtpSocket::ParseCapability(const char* line) {
    // After a plain HELO the reply is free text, in which a word like "SIZE" offers nothing.
    if (!client_.EhloSent()) return;
    client_.Offers().Read(line, CSmtpCapabilities::kSize | CSmtpCapabilities::kAuth | CSmtpCapabilities::kStartTls);
}

void CSmtpSocket::ReplyError(int code) {
    // The fallbacks are tried before the message is judged, since a server that refuses EHLO or
    // one way to log on has said nothing about the message.
    if (client_.FallBackToHelo()) return;
    const int step = client_.CurrentStep();
    if (step == CSmtpClient::kStartTls) {
        SendMail();
        return;
    }
    if (client_.FallBackAuth()) return;
    StoreTranscript();
    // A refused log-on is the sending side's fault (a wrong smart-host
    // password), never the message's: it waits for the fix.
    const bool authRefused = step == CSmtpClient::kAuth || step == CSmtpClient::kAuthName;
    // So 452 to RCPT defers, 550 to RCPT fails as a bad recipient, 554 to RCPT fails without that
    // mark, and 535 to the log-on defers.
    if (code < 500 || authRefused)
        DeliveryDeferred();
    else
        DeliveryFailed(step == CSmtpClient::kRcpt && (code == 550 || code == 551 || code == 553));
    messageTranscript_.Clear();
    // After a refused MAIL, RCPT or DATA the connection is still good: RSET clears it and its 250
    // leads to NextMessage. At other steps the session ends.
    if (step == CSmtpClient::kMail || step == CSmtpClient::kRcpt || step == CSmtpClient::kData)
        client_.SendText(CSmtpClient::kRset, 724);
    else
        client_.SendQuit();
}

void CSmtpSocket::StartSending() {
    LogStr(CStr().FormatResource(726, tempFile_.c_str(), peerAddress_.c_str()), CSessionLog::Note, 1);
    // Set before OnWritable, whose loop runs in this step alone.
    client_.SetStep(CSmtpClient::kSending);
    if (bodyInMemory_) {
        bodySent_ = 0;
        bodyOpen_ = true;
    } else {
        file_.open(tempFile_, std::ios::binary);
        bodyOpen_ = file_.is_open();
    }
    // A fresh one, since a body broken off earlier would leave its line state behind.
    stuffer_ = SmtpDotStuffer{};
    OnWritable();
}

bool CSmtpSocket::ReadBodyPiece(std::string& out) {
    if (bodyInMemory_) {
        const size_t count = std::min(kMemoryChunk, body_.size() - bodySent_);
        // A byte grows to two at most (LF to CR LF, a leading dot to two). The 8 covers a CR held
        // from the piece before and the ending that Finish adds.
        out.reserve(count * 2 + 8);
        stuffer_.Feed(body_.data() + bodySent_, count, out);
        bodySent_ += count;
        return bodySent_ < body_.size();
    }
    char chunk[kFileChunk];
    file_.read(chunk, sizeof chunk);
    const std::streamsize got = file_.gcount();
    out.reserve(size_t(got) * 2 + 8);
    stuffer_.Feed(chunk, size_t(got), out);
    // A short read is the end of the file. After a full chunk peek looks ahead, so a file of
    // exactly two chunks ends with the second and not with an empty third.
    return got == std::streamsize(sizeof chunk) && file_.peek() != std::char_traits<char>::eof();
}

void CSmtpSocket::OnWritable() {
    // QueueSend sends at once: go on reading while the socket takes it all,
    // and leave the rest to the next write event.
    while (client_.CurrentStep() == CSmtpClient::kSending && bodyOpen_ && !HasDataToSend() && State() == Connected) {
        std::string out;
        // The last piece and the closing dot go out together. CloseMessageFile clears bodyOpen_,
        // which ends the loop, so the ending is sent once; the step stays at kSending until the
        // server replies.
        if (!ReadBodyPiece(out)) {
            stuffer_.Finish(out);
            CloseMessageFile();
        }
        QueueSend(out.data(), int(out.size()));
    }
}

void CSmtpSocket::OnTlsEstablished() {
    LogCipher();
    // What the server offered in the clear may have been altered on the way.
    client_.Offers().Clear();
    client_.Auth().Reset();
    // The reply arrives in the HELO step again and fills the offers anew.
    client_.SendHelo(true);
}

// Continues after RSET. A message taken ahead for the refused one goes back first, so that the
// next take starts from the key's due rows; if the earlier sent message cannot be recorded, the
// session closes.
void CSmtpSocket::NextMessage() {
    if (!SettleTakeAhead()) {
        Close();
        return;
    }
    if (ReserveNextMessage()) {
        if (ahead_) StartTakeAhead(nullptr);
        delivered_ = false;
        SendMail();
        return;
    }
    client_.SendQuit();
}
