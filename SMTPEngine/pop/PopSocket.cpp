/*
 * Runs one POP3 session with a mail server as a state machine over socket events. Start clears the
 * state and connects; OnReceive cuts the bytes into reply lines or message pieces; HandleReply and
 * HandleError act on each reply by state_ and send the next command. From the end of LIST on,
 * NextCommand chooses what to send, and each command waits in sent_ until AnswerFor pairs it with
 * its reply, so several can be on their way at once. When a reply does not fit, LoseStep keeps
 * what is confirmed and ends the session. OnClose stores what remains, updates the account and
 * reports the end through EndSession.
 */
#include "SMTPEngine/pop/PopSocket.h"

#include "SMTPEngine/pop/DoubtfulMessages.h"
#include "SMTPEngine/pop/PopIntake.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/PopSources.h"
#include "database/messages/TrafficStatistics.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Md5.h"
#include "foundation/text/Str.h"
#include "platform/SystemError.h"
#include "platform/ThreadMessages.h"
#include "services/EngineMessages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

std::string TrimInPopSocket(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A listing's terminator: "." alone on its line.
bool IsEndLine(const std::string& line) { return TrimInPopSocket(line) == "." && line[0] == '.'; }

// The command a reply was due for, as the log names it.
std::string CommandText(int state, int number) {
    // Meant for the states that go into sent_: whatever is neither NOOP nor RETR is named as DELE.
    if (state == CPopSocket::StateNoop) return "NOOP";
    return (state == CPopSocket::StateRetr ? "RETR " : "DELE ") + std::to_string(number);
}

fb::Timestamp CurrentHourUtc() {
    std::time_t now = std::time(nullptr);
    // Rounds down to the full hour: 7325 seconds become 7325 - 125 = 7200. OnClose books the
    // session's traffic under this time.
    return fb::Timestamp::FromUnixTime(int64_t(now) - int64_t(now) % 3600);
}

} // namespace

CPopSocket::CPopSocket(const PopSourceRecord& account) : account_(account) { SetLogType(kLogTypePop); }

CPopSocket::~CPopSocket() {
    // What was not stored is fetched again next time.
    DiscardMessageFile();
    DropFetched();
}

void CPopSocket::CloseSocket() { CloseHandle(); }

// The first result stays. A precise cause noted early is not replaced by the general one OnClose
// adds at the end.
void CPopSocket::NoteTestResult(const std::string& text) {
    if (testResult_ && testResult_->empty()) *testResult_ = text;
}

// Brings every per-session member back to its start value before connecting, so nothing of an
// earlier session, its cached lookups included, reaches this one.
void CPopSocket::Start() {
    state_ = StateGreeting;
    receivedLevel_ = 2;
    stlsOffered_ = respCodes_ = stlsSent_ = uidlComplete_ = succeeded_ = hasTimestamp_ = pipelining_ = false;
    messageCount_ = 0;
    uidls_.clear();
    listedUidls_.clear();
    retrieveQueue_.clear();
    aloneQueue_.clear();
    alone_ = 0;
    draining_ = false;
    deleteQueue_.clear();
    requeued_.clear();
    sent_.clear();
    unconfirmedEnd_ = 0;
    DropFetched();
    knownUidls_.clear();
    knownUidlsRead_ = false;
    addressDomains_.clear();
    sessionEnded_ = false;
    // The setting is multiplied by 1000 to compare with sizes in bytes: 500 allows 500000. At 0
    // there is no limit.
    emergencyCutoff_ = int64_t(GlobalSettings("Special").GetInt("EmergencyCutoff", 0)) * 1000;
    inbound_ = GlobalSettings("Directories").GetString("Inbound");
    SessionLog().BeginSession(0, int(OwnerThread()));

    // Without a connection no close event follows, so the session has to be ended here.
    if (account_.id == 0 && !IsTest()) {
        LogStr(CStr().FormatResource(1700), CSessionLog::Note, 4);
        if (!SessionLog().Lines().empty()) {
            SessionLog().WriteSeparator(2);
            FlushLog();
        }
        EndSession();
        return;
    }
    SetConnectTimeout(unsigned(account_.timeout));
    SetIdleTimeout(unsigned(account_.timeout));
    SetTargetName(account_.Host);
    LogStr(CStr().FormatResource(1701, account_.Name.c_str()), CSessionLog::Note, 4);
    Connect(account_.Host.c_str(), account_.port);
}

// Reached from a refused start, a failed connect and a close; the flag lets release_ and the
// message to the owner thread happen once per session.
void CPopSocket::EndSession() {
    if (sessionEnded_) return;
    sessionEnded_ = true;
    if (release_) release_();
    qm::PostThreadMessage(OwnerThread(), MsgSessionDone);
}

void CPopSocket::OnConnect(bool ok, int error) {
    if (ok) {
        line_.clear();
        skippingReply_ = false;
        LogStr(CStr().FormatResource(1565), CSessionLog::Note, 1);
        // With implicit TLS the handshake comes before the server's greeting. Its success is read
        // from TlsActive, which also covers missing credentials.
        if (account_.ssl == TlsImplicit && !TlsActive()) {
            if (AcquireCredentials(false)) {
                StartTls(false);
                Handshake();
            }
            if (!TlsActive()) {
                Refuse(1703);
                Close();
            }
        }
        return;
    }
    // This path does its own closing work: log, test result, time of the last check and
    // EndSession.
    LogStr(CStr().FormatResource(1699, BytesReceived(), BytesSent()), CSessionLog::Note, 4);
    if (IsTest()) NoteTestResult(CStr().FormatResource(1431, DescribeSocketError(error)));
    SessionLog().WriteSeparator(2);
    FlushLog();
    if (!IsTest()) {
        account_.lastcheck = fb::Timestamp::NowUtc();
        WritePopSource(Db(), account_, account_.id);
    }
    EndSession();
}

void CPopSocket::OnReceive(int) {
    ByteBuffer& buffer = ReceiveBuffer();
    const DataLineReader::PieceHandler toMessage = [this](const std::string& piece, bool afterCrLf) {
        ReceiveLine(piece, afterCrLf);
    };
    // One buffer may hold several replies and messages, so the loop goes on until it is empty. The
    // state is tested each round, because handling a line can close the connection or start
    // draining.
    while (buffer.Size() > 0 && State() == Connected && !draining_) {
        // The message begins after its status line, all of it.
        if (!receiving_ || skippingReply_) {
            // receiving_ is already set while the rest of an over-long status line is still being
            // skipped; that rest must not get into the message.
            ReadReplyBytes(buffer);
            continue;
        }
        // Feed returns how many bytes it used. What follows the message's end stays in the buffer
        // and is read as the next reply.
        buffer.Consume(messageLines_.Feed(buffer.Data(), buffer.Size(), toMessage));
        if (messageLines_.Ended() && State() == Connected) FinishMessage();
    }
    // After a lost step nothing more is interpreted, so the bytes are thrown away.
    if (State() != Connected || draining_) buffer.Clear();
}

// Collects bytes in line_ until a line feed comes or kMaxLine is reached, then hands over one
// line. An over-long reply is judged by its first kMaxLine bytes; the rest is skipped up to its
// line feed, so it is not taken for another reply.
void CPopSocket::ReadReplyBytes(ByteBuffer& buffer) {
    const char* data = buffer.Data();
    if (skippingReply_) {
        const void* end = std::memchr(data, '\n', buffer.Size());
        buffer.Consume(end ? size_t(static_cast<const char*>(end) - data) + 1 : buffer.Size());
        skippingReply_ = end == nullptr;
        return;
    }
    // Up to the line's end, or as much as fills the line.
    const size_t available = std::min(buffer.Size(), kMaxLine - line_.size());
    const void* end = std::memchr(data, '\n', available);
    const size_t take = end ? size_t(static_cast<const char*>(end) - data) + 1 : available;
    line_.append(data, take);
    buffer.Consume(take);
    if (!end && line_.size() < kMaxLine) return;
    std::string line;
    line.swap(line_);
    BlankNulAndEof(line);
    // Set before the reply is handled, though HandleReply may already switch to receiving a
    // message.
    skippingReply_ = end == nullptr;
    HandleReply(line);
}

void CPopSocket::BlankNulAndEof(std::string& text) {
    // Each byte is replaced, not removed, so the length stays the same and a NUL cannot cut the
    // line short where it is passed on as a C string.
    for (char& c : text)
        if (c == '\0' || c == 0x1A) c = ' ';
}

void CPopSocket::SendCommand(const std::string& line) {
    // The session log masks PASS and the APOP digest.
    Log(line.c_str(), CSessionLog::Sent, 2);
    SendLine(line.c_str());
}

// In this state HandleReply and HandleError do nothing more; the session finishes in OnClose.
void CPopSocket::SendQuit() {
    state_ = StateQuit;
    SendCommand("QUIT");
}

void CPopSocket::Refuse(int textId, int level) {
    CStr text;
    text.FormatResource(textId, account_.Name.c_str());
    LogStr(text, CSessionLog::Note, level);
    NoteTestResult(text);
    SendQuit();
}

void CPopSocket::SendUser() {
    state_ = StateUser;
    SendCommand("USER " + account_.AuthLogon);
}

void CPopSocket::Authenticate() {
    // A timestamp in the greeting leads to APOP even when the account does not ask for it; if the
    // server then refuses, HandleError falls back to USER. An account that insists on APOP is
    // refused when there was no timestamp, so its password is not sent.
    if (hasTimestamp_) {
        state_ = StateApop;
        SendCommand("APOP " + account_.AuthLogon + " " + Md5Hex(apopInput_));
    } else if (!account_.apop) {
        SendUser();
    } else {
        Refuse(1713);
    }
}

// Decides between TLS and login once the capabilities are known. It is reached a second time after
// STLS, when TLS is active and the login follows at once. Without an offer of STLS, the login goes
// on in the clear unless the account requires TLS.
void CPopSocket::EndCapabilities() {
    if (!TlsActive() && account_.ssl != TlsNever) {
        if (account_.ssl == TlsImplicit) return Refuse(1703);
        if (stlsOffered_) {
            state_ = StateStls;
            stlsSent_ = true;
            SendCommand("STLS");
            return;
        }
        // Never a credential in the clear when TLS is required.
        if (account_.ssl == TlsRequired) return Refuse(1702);
    }
    Authenticate();
}

void CPopSocket::HandleReply(const std::string& raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("-ERR")) {
        HandleError(line);
        return;
    }
    Log(line.c_str(), CSessionLog::Received, receivedLevel_);
    // Once commands are waiting in sent_, each reply must begin with "+OK" or "-ERR"; anything
    // else shows that replies and commands no longer match.
    if (!sent_.empty() && !line.starts_with("+OK")) return OutOfStep(sent_.front());
    // Must come before the switch, as it sets state_ and current_ to those of the command being
    // answered, not of the one sent last.
    if (!AnswerFor()) return;
    switch (state_) {
        case StateGreeting: {
            // The APOP input is the timestamp with its angle brackets, directly followed by the
            // password: "<1.2@host>" and "pw" give "<1.2@host>pw".
            const size_t open = line.find('<');
            const size_t close = open == std::string::npos ? open : line.find('>', open);
            if (line.starts_with("+OK") && close != std::string::npos) {
                apopInput_ = line.substr(open, close - open + 1) + account_.AuthPassword;
                hasTimestamp_ = true;
            }
            state_ = StateCapa;
            SendCommand("CAPA");
            return;
        }
        case StateCapa:
            if (IsEndLine(line)) return EndCapabilities();
            if (line.starts_with("STLS")) stlsOffered_ = true;
            if (line.starts_with("RESP-CODES")) respCodes_ = true;
            if (line.starts_with("PIPELINING")) pipelining_ = true;
            return;
        case StateUser:
            state_ = StatePass;
            SendCommand("PASS " + account_.AuthPassword);
            return;
        case StatePass:
        case StateApop:
            state_ = StateStat;
            SendCommand("STAT");
            return;
        case StateStls:
            if (!TlsActive()) {
                if (AcquireCredentials(false)) {
                    StartTls(false);
                    Handshake();
                }
                // When TLS is demanded and did not come about, the connection is closed without a
                // further command. On success OnTlsEstablished carries the session on.
                if (!TlsActive() && account_.ssl >= TlsRequired) {
                    LogStr(CStr().FormatResource(1702, account_.Name.c_str()), CSessionLog::Note, 3);
                    NoteTestResult(CStr().FormatResource(1702, account_.Name.c_str()));
                    Close();
                }
            }
            return;
        case StateStat:
            // The number starts at offset 4: "+OK 3 4500" gives 3. A shorter reply counts as an
            // empty mailbox.
            messageCount_ = line.size() > 4 ? std::atoi(line.c_str() + 4) : 0;
            if (messageCount_ != 0 && !IsTest()) {
                state_ = StateUidl;
                SendCommand("UIDL");
                return;
            }
            // An empty mailbox is a complete listing too: OnClose then prunes with an empty set of
            // UIDLs.
            if (!IsTest()) uidlComplete_ = true;
            succeeded_ = true;
            SendQuit();
            return;
        case StateUidl:
            if (line.starts_with("+OK")) {
                // The listing's lines are logged at level 1, and the end line sets the level back
                // to 2.
                receivedLevel_ = 1;
            } else if (IsEndLine(line)) {
                receivedLevel_ = 2;
                uidlComplete_ = true;
                state_ = StateList;
                SendCommand("LIST");
            } else {
                const std::string item = TrimInPopSocket(line);
                // "3 abc" records "abc" for message 3. A line without a blank has no UIDL and is
                // passed over.
                const size_t blank = item.find(' ');
                if (blank == std::string::npos) return;
                const std::string uidl = TrimInPopSocket(item.substr(blank + 1));
                uidls_[std::atoi(item.c_str())] = uidl;
                listedUidls_.insert(uidl);
            }
            return;
        case StateList:
            if (line.starts_with("+OK")) {
                receivedLevel_ = 1;
            } else if (IsEndLine(line)) {
                receivedLevel_ = 2;
                // The retrieval begins; from here on the commands go through sent_.
                NextCommand();
            } else {
                ListingLine(line);
            }
            return;
        case StateRetr:
            if (line.starts_with("+OK")) StartMessage();
            return;
        case StateDele:
        case StateNoop:
            NextCommand();
            return;
        default:
            return;
    }
}

void CPopSocket::HandleError(const std::string& line) {
    Log(line.c_str(), CSessionLog::Received, 4);
    if (!AnswerFor()) return;
    // Looks for a code such as "[IN-USE]" in the error text when the server announced RESP-CODES;
    // it is logged and changes nothing else.
    if (respCodes_) {
        const size_t open = line.find('[');
        const size_t close = open == std::string::npos ? open : line.find(']', open);
        if (close != std::string::npos) {
            const std::string code = line.substr(open + 1, close - open - 1);
            Log(code.c_str(), CSessionLog::Note, 4);
        }
    }
    switch (state_) {
        case StateCapa:
            // A server without CAPA may still know STLS, so where TLS is required it is tried
            // unannounced. In the other cases the login follows directly.
            if (!TlsActive() && account_.ssl == TlsRequired) {
                state_ = StateStls;
                stlsSent_ = true;
                SendCommand("STLS");
            } else {
                Authenticate();
            }
            return;
        case StateUser:
            return Refuse(1705);
        case StatePass:
            return Refuse(1706);
        case StateApop:
            // The account did not insist on APOP, so the plain login gets its turn.
            if (!account_.apop) return SendUser();
            return Refuse(1706);
        case StateStls:
            if (account_.ssl >= TlsRequired) return Refuse(1702);
            // With TLS merely preferred, the session goes on in the clear.
            return Authenticate();
        case StateStat:
            // Nothing can be done without the mailbox: end at once.
            return Refuse(1707);
        case StateList:
            return Refuse(1708);
        case StateRetr: {
            LogStr(CStr().FormatResource(1709, current_), CSessionLog::Note, 4);
            NoteTestResult(CStr().FormatResource(1709, current_));
            const bool alone = current_ == alone_;
            // Has to be cleared, or NextCommand would send nothing more.
            if (alone) alone_ = 0;
            // Put back once; a message refused twice waits for the next session.
            if (!requeued_.count(current_)) {
                // The message goes to the end of the queue it came from, so a lone one is fetched
                // alone again.
                requeued_.insert(current_);
                (alone ? aloneQueue_ : retrieveQueue_).emplace_back(current_, currentSize_);
            }
            return NextCommand();
        }
        case StateDele:
            LogStr(CStr().FormatResource(1710, current_), CSessionLog::Note, 3);
            return NextCommand();
        case StateNoop:
            return NextCommand();
        case StateUidl:
            // Without UIDLs a message left on the server would be fetched anew in each session, so
            // it is deleted after storing. uidlComplete_ stays false, which keeps OnClose from
            // pruning.
            account_.leave_messages = 0;
            LogStr(CStr().FormatResource(1752), CSessionLog::Note, 3);
            state_ = StateList;
            SendCommand("LIST");
            return;
        default:
            return;
    }
}

// Sorts one line of the LIST reply: the message is fetched, fetched alone, deleted or left where
// it is. "12 3400" is message 12 with 3400 bytes.
void CPopSocket::ListingLine(const std::string& line) {
    const std::string item = TrimInPopSocket(line);
    const int number = std::atoi(item.c_str());
    const size_t blank = item.find(' ');
    const int64_t size = blank == std::string::npos ? 0 : std::atoll(item.c_str() + blank + 1);
    // atoi gives 0 for text that is no number. Zero also means "none" in alone_ and
    // unconfirmedEnd_, so it must not get into a queue.
    if (number == 0) {
        LogStr(CStr().FormatResource(1704, item.c_str()), CSessionLog::Note, 3);
        return;
    }
    // A message over the limit is neither fetched nor deleted.
    if (emergencyCutoff_ > 0 && size > emergencyCutoff_) {
        LogStr(CStr().FormatResource(1714, number, (long long)size), CSessionLog::Note, 4);
        return;
    }
    auto uidl = uidls_.find(number);
    const PopUidlRecord* stored = uidl == uidls_.end() ? nullptr : KnownUidl(uidl->second);
    // A stored UIDL outweighs a doubt: the message has been recorded, so the doubts are not asked.
    const DoubtfulMessages::Standing doubt = uidl == uidls_.end() || stored
                                                 ? DoubtfulMessages::Standing::Clear
                                                 : DoubtfulMessages::Process().Of(account_.id, uidl->second);
    if (doubt == DoubtfulMessages::Standing::Skip) {
        const std::string because =
            DoubtfulMessages::Reason(DoubtfulMessages::Process().CauseOf(account_.id, uidl->second));
        LogStr(CStr().FormatResource(7506, number, uidl->second.c_str(), because.c_str()),
               CSessionLog::Note, 3);
        return;
    }
    if (doubt == DoubtfulMessages::Standing::FetchAlone) {
        LogStr(CStr().FormatResource(7505, number, uidl->second.c_str()), CSessionLog::Note, 3);
        aloneQueue_.emplace_back(number, size);
        return;
    }
    if (stored) {
        const PopUidlRecord& known = *stored;
        const char* name = uidl->second.c_str();
        LogStr(CStr().Format("Message has already been downloaded: UIDL = %s", name), CSessionLog::Note, 1);
        // Completes a deletion that an earlier session did not get to, as after a lost step.
        if (account_.leave_messages == 0) {
            LogStr(CStr().Format("Deleting message that was left on the server: UIDL = %s", name), CSessionLog::Note,
                   1);
            deleteQueue_.push_back(number);
            return;
        }
        const int64_t minutes = (int64_t(std::time(nullptr)) - known.received.ToUnixTime()) / 60;
        // Whole days, rounded down: 71 hours are 4260 minutes, and 4260 / 1440 is 2, so with
        // delete_days at 3 the message stays for now. A delete_days of 0 switches this off.
        const int days = int(minutes / 1440);
        if (account_.delete_days != 0 && days >= account_.delete_days) {
            LogStr(CStr().Format("Deleting message that was left on the server: Age=%d day(s), UIDL = %s", days, name),
                   CSessionLog::Note, 1);
            deleteQueue_.push_back(number);
        }
        return;
    }
    retrieveQueue_.emplace_back(number, size);
}

const PopUidlRecord* CPopSocket::KnownUidl(const std::string& uidl) {
    // One query for the whole listing instead of one per line.
    if (!knownUidlsRead_) {
        // Set before the result is known, so an account without stored UIDLs is not queried again
        // for each line.
        knownUidlsRead_ = true;
        std::map<std::string, fb::Timestamp> stored;
        ReadSourceUIDLs(Db(), account_.id, stored);
        for (const auto& [text, received] : stored) {
            PopUidlRecord& record = knownUidls_[text];
            record.source = account_.id;
            record.uidl = text;
            record.received = received;
        }
    }
    auto found = knownUidls_.find(uidl);
    // The pointer stays valid until the next Start, as the map is filled once and not changed in
    // between.
    return found == knownUidls_.end() ? nullptr : &found->second;
}

bool CPopSocket::AnswerFor() {
    // In the retrieval, a reply ("+OK" or "-ERR") answers the oldest command
    // still waiting; it also shows the message before it ended where the
    // server ended it, unless that message is far from its listed size: a
    // message cut short at a line "." the server did not double runs on
    // where the reply is due, and its rest may well begin with "+OK".
    if (sent_.empty()) return true;
    // Checked before unconfirmedEnd_ is cleared, since this reply would otherwise confirm the
    // message. On false the caller must stop, because the session is already being ended.
    if (UnconfirmedSizeIsOff()) {
        const SentCommand& due = sent_.front();
        LogStr(CStr().FormatResource(7509, unconfirmedEnd_, (long long)unconfirmedBytes_, (long long)unconfirmedListed_,
                             CommandText(due.state, due.number).c_str()),
               CSessionLog::Note, 4);
        LoseStep();
        return false;
    }
    // The last message's end is confirmed, so StoreFetched may now take it along with the others.
    unconfirmedEnd_ = 0;
    state_ = sent_.front().state;
    current_ = sent_.front().number;
    currentSize_ = sent_.front().size;
    sent_.pop_front();
    return true;
}

void CPopSocket::OutOfStep(const SentCommand& due) {
    LogStr(CStr().FormatResource(7501, CommandText(due.state, due.number).c_str()), CSessionLog::Note, 4);
    LoseStep();
}

// Ends a session whose replies can no longer be matched. The message being received and the
// doubtful one are dropped first, so StoreFetched finds clean members and confirmed messages
// alone.
void CPopSocket::LoseStep() {
    DiscardMessageFile();
    ResetMessage();
    DropUnconfirmedMessage();
    // The messages received before the doubtful one ended where their
    // replies showed: they are stored, and deleted by the next session,
    // which finds their UIDLs. Which replies are the server's own from the
    // lost step on is not known, so no DELE sent at or after it may take
    // effect: the server takes the commands in the order sent, and RSET
    // unmarks every deletion before it, whatever it still sends; none of
    // that is read.
    const bool deletionAwaited =
        std::any_of(sent_.begin(), sent_.end(), [](const SentCommand& sent) { return sent.state == StateDele; });
    if (!fetched_.empty()) StoreFetched();
    draining_ = true;
    // Emptied after StoreFetched, which has just added the numbers of the messages it stored.
    deleteQueue_.clear();
    if (deletionAwaited) {
        state_ = StateRset;
        SendCommand("RSET");
    }
    SendQuit();
}

void CPopSocket::SendRetr(std::deque<std::pair<int, int64_t>>& queue) {
    // Copied, not referenced, as pop_front destroys the entry.
    const auto [number, size] = queue.front();
    queue.pop_front();
    sent_.push_back({StateRetr, number, size});
    state_ = StateRetr;
    SendCommand("RETR " + std::to_string(number));
}

// Has no effect on the mailbox; its reply serves to confirm the end of the last message. The entry
// has number 0, as it concerns no message.
void CPopSocket::SendNoop() {
    sent_.push_back({StateNoop, 0, 0});
    state_ = StateNoop;
    SendCommand("NOOP");
}

void CPopSocket::SendDele(int number) {
    sent_.push_back({StateDele, number, 0});
    state_ = StateDele;
    SendCommand("DELE " + std::to_string(number));
}

// Tells NextCommand whether a group should wait for more: a message is arriving, or a RETR is
// still unanswered.
bool CPopSocket::RetrievalOnItsWay() const {
    if (receiving_) return true;
    for (const SentCommand& command : sent_)
        if (command.state == StateRetr) return true;
    return false;
}

// Chooses what to send after each answer or finished message. Confirmed messages are stored first,
// since that fills deleteQueue_. Then the window is filled: deletions, ordinary messages, and last
// the ones to be fetched alone.
void CPopSocket::NextCommand() {
    if (State() != Connected || draining_) return;
    if (!fetched_.empty() && (fetched_.size() >= kGroupSize || !RetrievalOnItsWay())) StoreFetched();
    // Without PIPELINING one command at a time is on its way.
    const size_t window = pipelining_ ? kPipelineWindow : 1;
    // Nothing goes with a message fetched alone, until it has ended.
    while (sent_.size() < window && !receiving_ && alone_ == 0) {
        if (!deleteQueue_.empty()) {
            const int number = deleteQueue_.front();
            deleteQueue_.pop_front();
            SendDele(number);
        } else if (!retrieveQueue_.empty()) {
            SendRetr(retrieveQueue_);
        } else if (!aloneQueue_.empty() && sent_.empty()) {
            alone_ = aloneQueue_.front().first;
            SendRetr(aloneQueue_);
        } else {
            break;
        }
    }
    // The last message's end is confirmed by a reply before it is stored.
    if (unconfirmedEnd_ != 0 && sent_.empty() && !receiving_) SendNoop();
    // Quits when nothing is awaited, arriving or unstored. The loop above leaves sent_ empty only
    // if it found no more work or was held back by a message on its way.
    if (sent_.empty() && !receiving_ && fetched_.empty()) SendQuit();
}

void CPopSocket::OnTlsEstablished() {
    LogCipher();
    // With implicit TLS the greeting is still to come and nothing may be sent yet. After STLS
    // there is no new greeting, so the session goes on with CAPA.
    if (!stlsSent_) return;
    // What the server offered in the clear may have been altered on the way.
    stlsOffered_ = respCodes_ = pipelining_ = false;
    state_ = StateCapa;
    SendCommand("CAPA");
}

// Closes the books in a fixed order: drop the unfinished message, judge the last one, store the
// rest, then log, save the account and prune. EndSession comes last, as it tells the owner thread
// that the session is done.
void CPopSocket::OnClose(int error) {
    if (sessionEnded_) return;
    if (receiving_ || file_) {
        DiscardMessageFile();
        if (error != ErrorTimedOut) LogStr(CStr().FormatResource(1429, error), CSessionLog::Note, 3);
    }
    // Messages received whole before the end are kept, the last one too
    // when it arrived with its listed size: no reply is to come that could
    // show its end. One far from it may have been cut short at a line "."
    // the server did not double: it stays in doubt. The deletion of those
    // kept waits for the next session, which finds their UIDLs.
    if (UnconfirmedSizeIsOff()) {
        LogStr(CStr().FormatResource(7510, unconfirmedEnd_, (long long)unconfirmedBytes_, (long long)unconfirmedListed_),
               CSessionLog::Note, 4);
        DropUnconfirmedMessage();
    }
    // Cleared so that StoreFetched also takes the last message instead of holding it back for a
    // reply.
    unconfirmedEnd_ = 0;
    if (!fetched_.empty()) StoreFetched();
    if (succeeded_)
        LogStr(CStr().FormatResource(1698, BytesReceived(), BytesSent()), CSessionLog::Note, 2);
    else
        LogStr(CStr().FormatResource(1699, BytesReceived(), BytesSent()), CSessionLog::Note, 3);
    if (!IsTest()) {
        account_.lastcheck = fb::Timestamp::NowUtc();
        if (!WritePopSource(Db(), account_, account_.id))
            LogStr(CStr().FormatResource(1699, BytesReceived(), BytesSent()), CSessionLog::Note, 3);
    }
    if (IsTest()) {
        if (error)
            NoteTestResult(CStr().FormatResource(1431, DescribeSocketError(error)));
        else if (succeeded_)
            NoteTestResult(CStr().FormatResource(1719, messageCount_));
        else
            NoteTestResult(CStr().FormatResource(1720));
    }
    // Pruning needs the complete listing: after a broken one, UIDLs of messages still on the
    // server could be dropped, and those messages would be fetched again.
    if (uidlComplete_ && !IsTest()) {
        PruneSourceUIDLs(Db(), listedUidls_, account_.id);
        DoubtfulMessages::Process().Prune(account_.id, listedUidls_);
    }
    if (!IsTest()) LogBandwidth(Db(), 0, int64_t(BytesReceived()) + BytesSent(), 0, 0, CurrentHourUtc());
    SessionLog().WriteSeparator(2);
    FlushLog();
    EndSession();
}
