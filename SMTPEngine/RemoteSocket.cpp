/*
 * Speaks the server side of SMTP for one client at a time. OnReceive splits the incoming bytes by
 * mode: command lines go through ProcessCommand to their handlers, message text goes through
 * TakeDataBytes into a file. The flags heloSeen_, mailGiven_ and rcptAccepted_ keep HELO, MAIL,
 * RCPT and DATA in order. EndOfData judges the finished file and either unlocks it for the router
 * or refuses it. record_ gathers the values for the database rows, while cleanEnd_, rowWritten_
 * and cutOff_ tell OnClose what is left to write.
 */
#include "SMTPEngine/RemoteSocket.h"

#include "SMTPEngine/Engine.h"
#include "SMTPEngine/EngineMessages.h"
#include "SMTPEngine/EngineSettings.h"
#include "database/connection/DbUtilities.h"
#include "database/connection/SmtpDB.h"
#include "database/messages/Messages.h"
#include "database/messages/TrafficStatistics.h"
#include "database/messages/Transcripts.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/DateTime.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/files/Utils.h"
#include "foundation/text/Charset.h"
#include "foundation/text/Str.h"
#include "foundation/text/StringTable.h"
#include "platform/ThreadMessages.h"
#include "platform/WinsockErrors.h"
#include "screening/CtlFile.h"

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool HasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 32) return true;
    return false;
}

// Spans in parentheses go, innermost first.
std::string RemoveComments(std::string text) {
    // Takes the first closing bracket and the nearest opening one before it, so "a(b(c)d)e"
    // becomes "a(bd)e" and then "ae". A closing bracket with no partner ends the loop and the text
    // stays as it is.
    for (;;) {
        size_t close = text.find(')');
        if (close == std::string::npos) return text;
        size_t open = text.rfind('(', close);
        if (open == std::string::npos) return text;
        text.erase(open, close - open + 1);
    }
}

std::string DropSingleQuotes(std::string text) {
    // The size test keeps a lone quote from counting as both the front and the back one.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    return text;
}

std::string AfterFirstColon(const std::string& text) {
    size_t colon = text.find(':');
    return colon == std::string::npos ? text : text.substr(colon + 1);
}

std::string StripAngles(std::string text) {
    // The first loop cuts through the last '<', the second cuts from the first '>' on. "FROM:<a@b>
    // SIZE=1" becomes "a@b> SIZE=1" and then "a@b", so parameters after the bracket go too.
    for (size_t lt; (lt = text.find('<')) != std::string::npos;) text.erase(0, lt + 1);
    for (size_t gt; (gt = text.rfind('>')) != std::string::npos;) text.erase(gt);
    return text;
}

int CountOf(const std::string& text, char c) {
    int n = 0;
    for (char x : text) n += x == c;
    return n;
}

// The address of a MAIL argument. ESMTP parameters follow the address after
// a blank, so the address is what comes before it ("a@b SIZE=1" is a@b).
std::string MailAddress(std::string argument) {
    // StripAngles cuts through the last '<', which must be the address's own. In "FROM:<a@b>
    // AUTH=<>" the parameter's bracket would win and leave nothing; with "AUTH=<" taken out, the
    // text is "FROM:<a@b> >" and gives a@b. The search runs on a lower-case copy of equal length,
    // so the position fits the original.
    for (size_t at; (at = [&] {
                        std::string lower = argument;
                        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
                        return lower.find("auth=<");
                    }()) != std::string::npos;)
        argument.erase(at, 6);
    bool bracketed = argument.find('<') != std::string::npos;
    std::string text = StripAngles(argument);
    text = RemoveComments(text);
    text = DropSingleQuotes(text);
    if (!bracketed)
        text = AfterFirstColon(text);
    else
        text = AfterFirstColon(text);
    text = Trim(text);
    size_t blank = text.find(' ');
    if (blank != std::string::npos) text = text.substr(0, blank);
    return text;
}

std::string RcptAddress(const std::string& argument) {
    std::string text = StripAngles(argument);
    text = DropSingleQuotes(text);
    text = AfterFirstColon(text);
    text = RemoveComments(text);
    text = Trim(text);
    size_t blank = text.find(' ');
    // An address with a quoted local part keeps its blanks: "a b"@c stays whole and DoRcpt then
    // refuses it for the blank, instead of taking a cut-off piece as the recipient.
    if (blank != std::string::npos && text.find("\"@") == std::string::npos) text = text.substr(0, blank);
    return text;
}

int64_t DeclaredSize(const std::string& argument) {
    std::string lower = argument;
    for (char& c : lower) c = char(std::toupper(static_cast<unsigned char>(c)));
    size_t at = lower.find("SIZE=");
    if (at == std::string::npos) return 0;
    // Reading stops at the first character that is no digit, so "SIZE=1200 BODY=8BITMIME" gives
    // 1200. A missing or negative size gives 0, which DoMail takes as no size declared.
    long long size = std::atoll(argument.c_str() + at + 5);
    return size < 0 ? 0 : size;
}

std::string ProgramText(int id, va_list args) {
    // An unknown id gives an empty text, so Reply still sends its code. The arguments must match
    // the placeholders of the stored format; text beyond 1023 characters is cut.
    const char* format = FindProgramString(id);
    if (!format) return "";
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, format, args);
    return buffer;
}

std::string SmtpDate() {
    // Day and month names are spelled out here because strftime would take them from the process
    // locale, while mail dates need the English ones.
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s", days[local.tm_wday], local.tm_mday,
                  months[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, zone);
    return text;
}

std::string HeloDomainName() {
    std::string name = GlobalSettings("Domain").GetString("HeloDomainName");
    return name.empty() ? "localhost" : name;
}

} // namespace

CRemoteSocket::CRemoteSocket() { ResetSession(); }

CRemoteSocket::~CRemoteSocket() {
    // A handle still open means the message never reached its end, so its files are removed with
    // it.
    if (messageHandle_) {
        std::fclose(messageHandle_);
        messageHandle_ = nullptr;
        DiscardMessageFiles();
    }
}

void CRemoteSocket::Bind(CSmtpDB* db, unsigned int threadId) {
    db_ = db;
    threadId_ = threadId;
    // The event must exist before Bind returns: the receive thread adds SocketEventHandle to its
    // wait list straight afterwards.
    CreateSocketEvent();
    SetOwnerThread(threadId);
    SetLogType(1);
}

void CRemoteSocket::ResetSession() {
    line_.clear();
    lineTooLong_ = false;
    mode_ = CommandMode;
    heloSeen_ = extended_ = mailGiven_ = rcptAccepted_ = false;
    cleanEnd_ = rowWritten_ = transcriptStored_ = false;
    errorCount_ = 0;
    messageFile_.clear();
    // The handle is only forgotten here, not closed. Whoever resets a session must have closed the
    // file before, as OnClose does.
    messageHandle_ = nullptr;
    writeFailed_ = false;
    cutOff_ = false;
    emergencyCutoff_ = 0;
    dataLine_.clear();
    heloName_.clear();
    connectionRefused_ = false;
    ResetAuthSession();
}

void CRemoteSocket::StartSession(qm::UniqueFd socket, unsigned int portWord) {
    ++sessionNumber_;
    // State of the previous client goes before the new socket is attached, since the same object
    // serves one session after the other. OnConnected comes last because it needs the peer address
    // and may already reply.
    ResetSession();
    ResetScreening();
    portWord_ = portWord;
    SessionLog().Clear();
    AttachAccepted(std::move(socket));
    if (GlobalSettings("Logs").GetBool("LogChildInfo", false))
        SessionLog().BeginSession(sessionNumber_, int(threadId_));
    OnConnected();
}

void CRemoteSocket::OnConnected() {
    if (HoldForImplicitTls()) return;
    record_.ip = qm::DottedAddress(RemoteAddress().address);
    CStr text;
    char port[16];
    // The low 20 bits of the port word are the port shown in the log; WriteCtlFile takes LocalPort
    // with the same mask.
    std::snprintf(port, sizeof port, "%u", portWord_ & 0xFFFFF);
    text.FormatResource(1140, "SMTP", record_.ip.c_str(), unsigned(qm::NetworkToHostPort(RemoteAddress().port)), port);
    Note(text.c_str(), 2);
    // A refusal here leaves the client without a greeting: every command
    // but QUIT gets 503, so no transaction can start.
    if (!RunStage(1, "IP")) {
        // A stage that refuses without disconnecting leaves the socket open, and only then is the
        // flag needed to hold off further commands.
        connectionRefused_ = State() == Connected;
        return;
    }
    Reply(220, 700, HeloDomainName().c_str(), kProgramVersion, SmtpDate().c_str());
}

StageOutcome CRemoteSocket::RunLoggedStageRules(int stage, const char* name, const std::string* recipient) {
    CStr text;
    if (recipient)
        text.FormatResource(1138, name, recipient->c_str());
    else
        text.FormatResource(1137, name);
    Note(text.c_str(), 2);
    // Without a database no rules run and the outcome is a default StageOutcome. The log lines
    // before and after are written either way.
    StageOutcome outcome = db_ ? RunStageRules(*db_, stage) : StageOutcome{};
    text.FormatResource(1136, name);
    Note(text.c_str(), 1);
    return outcome;
}

bool CRemoteSocket::RunStage(int stage, const char* name, const std::string* recipient) {
    StageOutcome outcome = RunLoggedStageRules(stage, name, recipient);
    // Rejecting and disconnecting are separate: a stage may refuse and keep the client, or drop it
    // without a reply. The refusal text is queued and its row written before Close, and the caller
    // goes on only when neither flag is set.
    if (outcome.rejected) {
        SendReplyLine(outcome.errorText, 4);
        WriteRejectionRow(outcome.reason, outcome.scriptId);
    }
    if (outcome.disconnect) Close();
    return !outcome.rejected && !outcome.disconnect;
}

// ---- reading ------------------------------------------------------------

void CRemoteSocket::OnReceive(int) {
    ByteBuffer& buffer = ReceiveBuffer();
    // Mode and state are read anew on each turn, because any completed line can change them. When
    // "DATA" and the first message lines arrive together, the LF of the command switches to
    // DataMode and the next turn hands the rest to TakeDataBytes.
    while (buffer.Size() > 0 && State() == Connected) {
        const char* bytes = reinterpret_cast<const char*>(buffer.Data());
        size_t count = buffer.Size();
        if (mode_ == DataMode) {
            // Up to and including the first LF: the rest may be commands.
            const void* lf = std::memchr(bytes, '\n', count);
            size_t take = lf ? size_t(static_cast<const char*>(lf) - bytes) + 1 : count;
            TakeDataBytes(bytes, take);
            buffer.Consume(take);
            if (cutOff_) break;
            continue;
        }
        // Copied out and consumed before it is handled, since the line it completes may clear the
        // whole buffer.
        char byte = bytes[0];
        buffer.Consume(1);
        TakeCommandByte(byte);
    }
    if (State() != Connected) buffer.Clear();
}

void CRemoteSocket::TakeCommandByte(char byte) {
    if (byte == '\0' || byte == 26) byte = ' ';
    // Once the limit is passed, further bytes are dropped up to the LF, so line_ holds at most one
    // byte more than kMaxCommandLine. The whole line then gets a single 500 and is never run as a
    // command.
    if (!lineTooLong_) {
        line_ += byte;
        if (line_.size() > kMaxCommandLine) lineTooLong_ = true;
    }
    if (byte != '\n') return;
    std::string line;
    line.swap(line_);
    if (lineTooLong_) {
        lineTooLong_ = false;
        Note("(command line too long)", 2);
        SendReplyLine("500 Line too long.\r\n", 4);
        return;
    }
    // The command ends at the first CR, even one in the middle: "NOOP\rabc" is handled as "NOOP".
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.erase(cut);
    // A false result means that nothing still buffered may be read as a command, for example after
    // QUIT.
    if (!ProcessCommand(line)) ReceiveBuffer().Clear();
}

void CRemoteSocket::TakeDataBytes(const char* bytes, size_t count) {
    // Bytes collect until a LF arrives or kDataPiece is reached, so a line split over several
    // packets is judged whole and an endless one cannot grow in memory.
    dataLine_.append(bytes, count);
    bool complete = !dataLine_.empty() && dataLine_.back() == '\n';
    if (!complete && dataLine_.size() < kDataPiece) return;
    if (complete) {
        bool crlf = dataLine_.size() >= 2 && dataLine_[dataLine_.size() - 2] == '\r';
        // Only a dot alone between two CR LF ends the message. atLineStart_ is true at the start
        // of DATA and after a line that ended in CR LF.
        if (atLineStart_ && crlf && dataLine_ == ".\r\n") {
            dataLine_.clear();
            EndOfData();
            return;
        }
        if (!crlf) {
            // A bare LF ends the line as CR LF would, but never the message.
            dataLine_.insert(dataLine_.size() - 1, "\r");
        }
        WriteDataLine(dataLine_, atLineStart_);
        // After a bare LF this is false, so in "abc\n" followed by ".\r\n" the dot is written as
        // message text and the message goes on.
        atLineStart_ = crlf;
        dataLine_.clear();
        return;
    }
    // An over-long line: write this piece, the line goes on.
    WriteDataLine(dataLine_, atLineStart_);
    atLineStart_ = false;
    dataLine_.clear();
}

// ---- commands -----------------------------------------------------------

bool CRemoteSocket::ProcessCommand(std::string line) {
    if (State() != Connected) return false;
    Note(LoggedCommandLine(line), 2);
    // While a log-on is under way the line is an answer to it and not a command, so it must not
    // reach the verb comparison below.
    if (authState_ != AuthNone) {
        ContinueAuth(line);
        return State() == Connected;
    }
    size_t blank = line.find(' ');
    // The longest verb, STARTTLS, has eight letters, so nine characters are enough to tell it from
    // a longer word: "STARTTLSXY" is cut to "STARTTLSX" and matches nothing.
    std::string verb = line.substr(0, std::min(blank, size_t(9)));
    if (blank != std::string::npos && blank > 9) verb = line.substr(0, 10); // ten letters or more never match
    std::string argument = blank == std::string::npos ? "" : line.substr(blank + 1, 255);
    auto is = [&verb](const char* name) { return strcasecmp(verb.c_str(), name) == 0; };

    if (connectionRefused_ && !is("QUIT")) {
        Reply(503, 712);
        return true;
    }

    if (is("HELO") || is("EHLO")) {
        DoHelo(argument, is("EHLO"));
    } else if (is("AUTH")) {
        if (!heloSeen_)
            Reply(503, 712);
        else
            DoAuth(argument);
    } else if (is("MAIL")) {
        if (!heloSeen_ || mailGiven_)
            Reply(503, 712);
        else
            DoMail(argument);
    } else if (is("RCPT")) {
        if (!heloSeen_ || !mailGiven_)
            Reply(503, 712);
        else
            DoRcpt(argument);
    } else if (is("STARTTLS")) {
        return DoStartTls();
    } else if (is("VRFY") || is("EXPN")) {
        Reply(502, 721);
    } else if (is("ETRN") || is("QSND")) {
        // Reduces an argument such as "<@example.com>" to "example.com". The name serves only for
        // the reply; no queue is started here.
        std::string node = argument;
        size_t lt = node.find('<');
        if (lt != std::string::npos) node.erase(0, lt + 1);
        size_t gt = node.rfind('>');
        if (gt != std::string::npos) node.erase(gt);
        if (!node.empty() && node[0] == '@') node.erase(0, 1);
        Reply(251, 769, node.c_str());
    } else if (is("ATRN")) {
        Reply(450, 722);
    } else if (is("RSET")) {
        DoRset();
    } else if (is("HELP")) {
        Reply(214, 705);
    } else if (is("NOOP")) {
        Reply(250, 740);
    } else if (is("DATA")) {
        if (!heloSeen_ || !mailGiven_ || !rcptAccepted_)
            Reply(503, 712);
        else
            DoData();
    } else if (is("TURN")) {
        Reply(502, 704);
    } else if (is("QUIT")) {
        Reply(221, 734);
        // Set before Close so that OnClose finds a clean end and does not treat the session as
        // broken off.
        cleanEnd_ = true;
        Close();
        return false;
    } else {
        // Three unknown commands get a 500 each; the fourth closes the connection with a log note
        // and no reply. Valid commands in between do not set the count back.
        if (++errorCount_ >= 4) {
            Note(FindProgramString(717) ? FindProgramString(717) : "", 4);
            Close();
            return false;
        }
        Reply(500, 735);
    }
    return State() == Connected;
}

void CRemoteSocket::DoHelo(const std::string& argument, bool extended) {
    // Cleared first, so a repeated HELO that fails shuts MAIL, RCPT and DATA until one succeeds.
    // It is set again only at the end, after the reply.
    heloSeen_ = false;
    extended_ = extended;
    if (extended && !GlobalSettings("Special").GetBool("ESMTPAllowed", true)) {
        Reply(502, 713);
        WriteRejectionRow(24);
        return;
    }
    heloName_ = Trim(argument);
    if (heloName_.empty() || HasControlCharacter(heloName_)) {
        Reply(501, 753);
        WriteRejectionRow(20);
        return;
    }
    if (!RunStage(2, "HELO")) return;
    // No HELO lookup has landed: the name never resolved to the client.
    std::string client = heloName_;
    char first[512];
    std::snprintf(first, sizeof first, FindProgramString(711), HeloDomainName().c_str(), client.c_str());
    if (!extended) {
        SendReplyLine(std::string("250 ") + first + "\r\n");
    } else {
        // Each line but the last carries "250-", which tells the client that more follow. The size
        // line closes the list with "250 ", so an added extension belongs before it.
        SendReplyLine(std::string("250-") + first + "\r\n");
        SendReplyLine("250-8BITMIME\r\n");
        SendEhloAuthLine();
        SendEhloStartTlsLine();
        // The setting counts thousands of bytes: 20000 means 20,000,000. DoMail and EndOfData
        // compute the same limit, and there 0 means that no limit applies.
        int64_t limit = int64_t(GlobalSettings("Special").GetInt("MaxSMTPMessageSize", 0)) * 1000;
        char size[64];
        std::snprintf(size, sizeof size, FindProgramString(716), int(limit));
        std::string last = std::string("250 ") + size;
        if (GlobalSettings("Special").GetBool("HideSizeParms", false)) last.erase(last.rfind(' '));
        SendReplyLine(last + "\r\n");
    }
    heloSeen_ = true;
}

void CRemoteSocket::DoMail(const std::string& argument) {
    int64_t declared = DeclaredSize(argument);
    std::string address = MailAddress(argument);
    // An empty address is the null sender "<>" that bounce messages use, so it skips the address
    // checks and is accepted.
    if (!address.empty()) {
        if (address.find('|') != std::string::npos || HasControlCharacter(address)) {
            Reply(501, 753);
            WriteRejectionRow(21);
            return;
        }
        if (address[0] == '@' || CountOf(address, '@') > 1) {
            Reply(553, 718);
            WriteRejectionRow(18);
            return;
        }
        if (address.back() == '@') {
            record_.mailfrom = address;
            Reply(513, 720, address.c_str());
            WriteRejectionRow(21);
            return;
        }
    }
    record_.mailfrom = address;
    int64_t limit = int64_t(GlobalSettings("Special").GetInt("MaxSMTPMessageSize", 0)) * 1000;
    // Refuses early on the client's own figure: with a setting of 10 the limit is 10000, and
    // SIZE=12000 gets 552. A client that declares nothing, or too little, is measured in
    // EndOfData.
    if (declared > 0 && limit > 0 && declared > limit) {
        Reply(552, 770);
        WriteRejectionRow(19);
        return;
    }
    // The sender is in record_ before the stage runs, but mailGiven_ follows only when it passes.
    // After a refusal the client may therefore send MAIL again.
    if (!RunStage(4, "MAIL")) return;
    mailGiven_ = true;
    rcptAccepted_ = false;
    Reply(250, 728, address.c_str());
}

void CRemoteSocket::DoRcpt(const std::string& argument) {
    int maxRecipients = GlobalSettings("Special").GetInt("MaxRCPTCount", 100);
    // Counts the accepted recipients so far. With the default of 100 the hundredth is taken and
    // the next gets 452.
    if (int(recorder_.Entries().size()) >= maxRecipients) {
        Reply(452, 761);
        WriteRejectionRow(19);
        return;
    }
    std::string address = RcptAddress(argument);
    record_.rcptto = address;
    // The empty test must stay first, as back() and the index 0 tests need at least one character.
    if (address.empty() || address.find('|') != std::string::npos || address.find(' ') != std::string::npos ||
        address.find("@.") != std::string::npos || address.back() == '.' || address.back() == '@' ||
        address[0] == '*' || address[0] == '?') {
        Reply(513, 720, address.c_str());
        WriteRejectionRow(21);
        return;
    }
    if (HasControlCharacter(address)) {
        Reply(501, 753);
        WriteRejectionRow(20);
        return;
    }
    if (address[0] == '@' || CountOf(address, '@') > 1) {
        Reply(553, 718);
        WriteRejectionRow(18);
        return;
    }
    // The address enters the recorder only after its stage has passed, so refused recipients are
    // in no recipient row or control file. rcptAccepted_ then stays true when a later recipient is
    // refused.
    if (!RunStage(5, "RCPT", &address)) return;
    recorder_.AddRecipient(address);
    Reply(250, 729, address.c_str());
    rcptAccepted_ = true;
}

void CRemoteSocket::DoRset() {
    ResetTransaction();
    Reply(250, 739);
}

void CRemoteSocket::ResetTransaction() {
    // Ends the transaction but keeps heloSeen_, so the client can go on with MAIL. The places that
    // write recipient rows do so before calling this, while the recorder still has their entries.
    ResetTransactionScreening();
    mailGiven_ = false;
    rcptAccepted_ = false;
}

// ---- DATA ---------------------------------------------------------------

void CRemoteSocket::DoData() {
    std::string inbound = GlobalSettings("Directories").GetString("Inbound");
    if (!inbound.empty() && inbound.back() != '/') inbound += '/';
    if (messageHandle_) {
        std::fclose(messageHandle_);
        messageHandle_ = nullptr;
    }
    // Without an Inbound directory the name stays empty and no file is opened, which ends in the
    // same 451 as a failed open.
    messageFile_ = inbound.empty() ? "" : qm::CreateQueueFileName(inbound, "MSG", "QM", false, true);
    if (!messageFile_.empty()) messageHandle_ = std::fopen(messageFile_.c_str(), "wb");
    if (!messageHandle_) {
        CStr text;
        text.FormatResource(1168, messageFile_.c_str(), errno);
        Note(text.c_str(), 4);
        DiscardMessageFiles();
        Reply(451, 738);
        return;
    }
    record_.messageFile = messageFile_;
    TimestampNow(record_.datetime);
    record_.filesize = 0;
    // From here on OnReceive treats the bytes as message text. The header counts and values are
    // cleared too, since a second message in the session must not be judged by the first one's
    // headers.
    mode_ = DataMode;
    line_.clear();
    dataLine_.clear();
    atLineStart_ = true;
    headersEnded_ = false;
    writeFailed_ = false;
    cutOff_ = false;
    dateHeaders_ = fromHeaders_ = senderHeaders_ = subjectHeaders_ = 0;
    fromHeader_.clear();
    senderHeader_.clear();
    subjectHeader_.clear();
    messageId_.clear();
    lastHeader_.clear();
    Reply(354, 733);
    // Also set in thousands of bytes; 0 switches the cutoff off.
    emergencyCutoff_ = int64_t(GlobalSettings("Special").GetInt("EmergencyCutoff", 0)) * 1000;
}

void CRemoteSocket::WriteDataLine(const std::string& line, bool lineStart) {
    if (!messageHandle_) return;
    std::string text = line;
    if (!headersEnded_) {
        // NUL and character 26 become blanks in the headers only; body bytes are written as they
        // came.
        for (char& c : text)
            if (c == '\0' || c == 26) c = ' ';
        // An empty line is just CR LF, two bytes, and ends the headers. The lineStart test keeps
        // the short tail of an over-long header line from being taken for it.
        if (lineStart && text.size() <= 2)
            headersEnded_ = true;
        else
            NoteHeaderLine(text);
    }
    // Clients double a dot that starts a line, so "..x" is stored as ".x". A piece that continues
    // a line keeps its dots, and the removed dot does not count in filesize.
    size_t skip = lineStart && text.size() >= 2 && text[0] == '.' && text[1] == '.' ? 1 : 0;
    size_t length = text.size() - skip;
    if (std::fwrite(text.data() + skip, 1, length, messageHandle_) != length) writeFailed_ = true;
    record_.filesize += int64_t(length);
    // Tested after the write, so the file may pass the cutoff by up to one line or piece.
    if (emergencyCutoff_ > 0 && record_.filesize > emergencyCutoff_) EmergencyCutOff();
}

void CRemoteSocket::NoteHeaderLine(const std::string& line) {
    if (line.empty()) return;
    if (line[0] == ' ' || line[0] == '\t') return; // a folded continuation
    size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    std::string name = line.substr(0, colon);
    std::string value = Trim(line.substr(colon + 1));
    auto is = [&name](const char* header) { return strcasecmp(name.c_str(), header) == 0; };
    if (is("date")) {
        ++dateHeaders_;
    } else if (is("from")) {
        // The count goes on but only the first value is kept: two From lines leave the first as
        // sender and a count of 2, which IsCompliant rejects.
        if (fromHeaders_++ == 0) fromHeader_ = value;
    } else if (is("sender")) {
        if (senderHeaders_++ == 0) senderHeader_ = value;
    } else if (is("subject")) {
        if (subjectHeaders_++ == 0) subjectHeader_ = value;
    } else if (is("message-id")) {
        if (messageId_.empty()) messageId_ = value;
    }
}

bool CRemoteSocket::CloseMessageFile() {
    if (!messageHandle_) return true;
    // Buffered data can still fail to reach the disk at this point, so flush and close count as
    // much as the earlier writes. The file is closed whatever the result.
    bool ok = !writeFailed_ && std::fflush(messageHandle_) == 0 && !std::ferror(messageHandle_);
    if (std::fclose(messageHandle_) != 0) ok = false;
    messageHandle_ = nullptr;
    return ok;
}

void CRemoteSocket::DiscardMessageFiles() {
    if (messageFile_.empty()) return;
    std::remove(messageFile_.c_str());
    std::remove(CtlFileName(messageFile_).c_str());
    // Alert files are numbered from 0 without gaps, so the first failed removal marks the end. The
    // lock file goes after them, and the emptied name makes a second call do nothing.
    for (size_t n = 0;; ++n)
        if (std::remove(AlertFileName(messageFile_, n).c_str()) != 0) break;
    qm::DeleteLockFile(messageFile_);
    messageFile_.clear();
}

void CRemoteSocket::EndOfData() {
    bool written = CloseMessageFile();
    // The message text is over, so bytes already buffered behind the final dot are read as
    // commands again, whatever the checks below decide.
    mode_ = CommandMode;

    // The sender comes from the From header, then Sender, then the envelope address, which also
    // replaces a header value that is not valid UTF-8.
    std::string sender = !fromHeader_.empty() ? fromHeader_ : senderHeader_;
    if (sender.empty() || !IsValidUtf8(sender.c_str())) sender = record_.mailfrom;
    std::string bare;
    qm::ExtractAddress(bare, sender);
    if (bare.find('@') == std::string::npos) {
        record_.fromuser = bare;
        record_.fromdomain.clear();
    } else {
        qm::SplitAddress(record_.fromuser, record_.fromdomain, bare);
    }
    record_.subject = IsValidUtf8(subjectHeader_.c_str()) ? subjectHeader_ : "";
    CStr text;
    text.FormatResource(1325, (long long)record_.filesize);
    Note(text.c_str(), 2);
    text.FormatResource(1327, messageId_.c_str());
    Note(text.c_str(), 2);
    char created[600];
    std::snprintf(created, sizeof created, FindProgramString(723), messageFile_.c_str());
    Note(created, 1);

    if (!written) {
        // A message that is not wholly on disk is never acknowledged.
        Note("The message file could not be written", 4);
        DiscardMessageFiles();
        Reply(451, 738);
        ResetTransaction();
        return;
    }
    int64_t limit = int64_t(GlobalSettings("Special").GetInt("MaxSMTPMessageSize", 0)) * 1000;
    if (limit > 0 && record_.filesize > limit) {
        RefuseMessage(552, 770, 19);
        return;
    }
    if (!IsCompliant()) {
        RefuseMessage(554, 754, 20);
        return;
    }
    if (!RunDataStage()) return;
    // The id is fixed before the control file is written, and StoreTranscript later reuses it
    // because it is no longer 0.
    if (record_.logid == 0 && db_) record_.logid = NewMessageLogId(*db_);
    if (!WriteCtlFile()) {
        Note("The control file could not be written", 4);
        DiscardMessageFiles();
        Reply(451, 738);
        ResetTransaction();
        return;
    }
    // No row is written here; the flag keeps OnClose from adding one that calls this session
    // incomplete.
    rowWritten_ = true;
    cleanEnd_ = true;
    Reply(250, 736);
    // The lock goes last: the router takes the message only without it.
    qm::DeleteLockFile(messageFile_);
    // With the name gone, DiscardMessageFiles can no longer touch a message that now belongs to
    // the router.
    messageFile_.clear();
    ResetTransaction();
    if (CEngine* engine = CEngine::Instance()) engine->NotifyMessageQueued();
}

// The DATA rules, once per recipient. When none is left, the first
// refusal is the reply, every recipient has its row and the client goes.
bool CRemoteSocket::RunDataStage() {
    StageOutcome first;
    size_t refused = 0;
    for (const auto& entry : recorder_.Entries()) {
        StageOutcome outcome = RunLoggedStageRules(6, "DATA", &entry.rcpt);
        if (!outcome.rejected) continue;
        if (refused++ == 0) first = outcome;
    }
    // Only a refusal of every recipient stops the message: with two of three refused it goes on.
    // The rows have to be written before the files and the transaction are dropped.
    if (recorder_.Entries().empty() || refused < recorder_.Entries().size()) return true;
    SendReplyLine(first.errorText, 4);
    record_.messageFile = messageFile_;
    WriteRecipientRows(kMsgRefused, first.reason, false);
    rowWritten_ = true;
    DiscardMessageFiles();
    ResetTransaction();
    Close();
    return false;
}

bool CRemoteSocket::IsCompliant() const {
    if (!GlobalSettings("Special").GetBool("SMTPComplianceCheck", false)) return true;
    // Asks for more than 31 bytes, at least one Date and at most one Subject. The next line wants
    // exactly one From, or none with a Sender; two From lines fail even when a Sender is present.
    if (record_.filesize <= 31 || dateHeaders_ < 1 || subjectHeaders_ > 1) return false;
    return fromHeaders_ == 1 || (fromHeaders_ == 0 && senderHeaders_ >= 1);
}

void CRemoteSocket::RefuseMessage(int code, int textId, int16_t reason) {
    Reply(code, textId);
    // Decides whether the rows still name the file: WriteMessage either sees its path or an empty
    // one. DiscardMessageFiles removes the files in both cases, so it must come after the rows.
    bool deleteAfterReject = GlobalSettings("Archiving").GetBool("DeleteMsgAfterReject", false);
    if (deleteAfterReject) {
        std::remove(messageFile_.c_str());
        record_.messageFile.clear();
    } else {
        record_.messageFile = messageFile_;
    }
    WriteRecipientRows(kMsgRefused, reason, false);
    rowWritten_ = true;
    DiscardMessageFiles();
    ResetTransaction();
}

void CRemoteSocket::EmergencyCutOff() {
    // The handle is closed first, so OnClose finds no open file and writes no more text to it. The
    // client gets no reply; cutOff_ leaves the refusal rows and the removal of the files to
    // OnClose.
    if (messageHandle_) {
        std::fclose(messageHandle_);
        messageHandle_ = nullptr;
    }
    cutOff_ = true;
    CStr text;
    text.FormatResource(1165);
    Note(text.c_str(), 4);
    record_.messageFile = messageFile_;
    mode_ = CommandMode;
    Close();
}

// The message section of the control file is the session's, with what this
// socket read itself; the recipient sections and the alert files come from
// the recorder. Values from the client are the writer's to make safe.
bool CRemoteSocket::WriteCtlFile() {
    // These session fields must be filled before WriteParameters, which builds the message section
    // from the session.
    Helo = heloName_;
    MessageID = messageId_;
    ActualFrom = !fromHeader_.empty() ? fromHeader_ : senderHeader_;
    LocalPort = int(portWord_ & 0xFFFFF);
    CCtlParameters message;
    WriteParameters(message);
    message.SetInt("RecipientCount", int64_t(recorder_.Entries().size()));
    return WriteSmtpCtlFile(messageFile_, message, recorder_);
}

// ---- close --------------------------------------------------------------

void CRemoteSocket::OnClose(int error) {
    if (messageHandle_) {
        if (!dataLine_.empty()) WriteDataLine(dataLine_, atLineStart_);
        dataLine_.clear();
        std::fclose(messageHandle_);
        messageHandle_ = nullptr;
        if (!cutOff_ && error != ErrorTimedOut) {
            CStr text;
            text.FormatResource(1429, error);
            Note(text.c_str(), 3);
        }
    }
    CStr summary;
    if (cutOff_) {
        // The cut-off message's recipients get their refusal rows.
        WriteRecipientRows(kMsgRefused, 19, false);
        rowWritten_ = true;
        DiscardMessageFiles();
        record_.messageFile.clear();
        ResetTransaction();
    }
    // QUIT and an accepted message count as a clean end. Otherwise the error is noted and the
    // unfinished file is either removed or, if the setting keeps it, named in record_ for the rows
    // below.
    if (!cleanEnd_) {
        if (error != 0) Note(DescribeSocketError(error), 2);
        summary.FormatResource(1645, BytesReceived(), BytesSent());
        if (!messageFile_.empty()) {
            if (GlobalSettings("Archiving").GetBool("DeleteIncompleteMsg", true)) {
                std::remove(messageFile_.c_str());
                record_.messageFile.clear();
            } else {
                record_.messageFile = messageFile_;
            }
            qm::DeleteLockFile(messageFile_);
            messageFile_.clear();
        }
    } else {
        summary.FormatResource(1644, BytesReceived(), BytesSent());
    }
    Note(summary.c_str(), 2);
    Note("----------", 2);

    CGlobalSettingsMap& archiving = GlobalSettings("Archiving");
    // Setting the flag without a row suppresses both: the transcript is skipped here and the
    // incomplete row further down.
    if (!rowWritten_ && archiving.GetBool("NoLogIncomplete", false))
        rowWritten_ = true;
    else
        StoreTranscript();
    SessionLog().Flush(1);

    if (!rowWritten_ && db_) {
        // Reason 31 marks a timeout, 25 any other early end. Without recipients one row stands for
        // the session; otherwise each recipient gets its own.
        int16_t reason = error == ErrorTimedOut ? 31 : 25;
        if (recorder_.Entries().empty()) {
            record_.state = kMsgIncomplete;
            record_.reason = reason;
            record_.scriptid = 0;
            record_.score = recorder_.Score();
            TimestampNow(record_.datetime);
            WriteMessage(record_, *db_, true, false);
        } else {
            WriteRecipientRows(kMsgIncomplete, reason, true);
        }
        rowWritten_ = true;
    }
    // Comes after the rows, because WriteMessage is given a record that may still name this file.
    if (!record_.messageFile.empty()) {
        std::remove(record_.messageFile.c_str());
        record_.messageFile.clear();
    }
    RecordBandwidth();
    // Must stay last: the receive thread answers it by giving itself back to the engine, which may
    // then hand it the next connection.
    qm::PostThreadMessage(threadId_, MsgSessionDone, 0, 0);
}

void CRemoteSocket::StoreTranscript() {
    if (transcriptStored_ || !db_) return;
    // An accepted message already has an id, so the transcript is stored under the same one.
    // OnClose calls this before it writes rows, so their record carries the id too.
    if (record_.logid == 0) record_.logid = NewMessageLogId(*db_);
    InsertMessageLog(SessionLog(), *db_, record_.logid);
    transcriptStored_ = true;
}

void CRemoteSocket::RecordBandwidth() {
    if (!db_) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Built from the local date and hour alone, so sessions that end at 14:05 and 14:55 count in
    // the same slot.
    fb::Timestamp slot = fb::Timestamp::FromParts(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour);
    LogBandwidth(*db_, 0, int64_t(BytesReceived()) + BytesSent(), 0, 0, slot);
}

// ---- rows and replies ----------------------------------------------------

void CRemoteSocket::WriteRejectionRow(int16_t reason, int64_t scriptId) {
    if (!db_) return;
    record_.state = kMsgRefused;
    record_.scriptid = scriptId;
    record_.reason = reason;
    record_.score = recorder_.Score();
    TimestampNow(record_.datetime);
    WriteMessage(record_, *db_, true, false);
    // Tells OnClose that this session has its row, so a client that leaves after a refusal is not
    // entered again as incomplete.
    rowWritten_ = true;
}

void CRemoteSocket::WriteRecipientRows(int16_t state, int16_t reason, bool deleteFile) {
    if (!db_) return;
    for (const auto& entry : recorder_.Entries()) {
        // The shared record_ is overwritten for each recipient and keeps the last one's values
        // afterwards; sender, subject and file name are the same in all the rows.
        record_.state = state;
        record_.reason = reason;
        record_.scriptid = 0;
        record_.todomainid = entry.domainId;
        record_.touserid = entry.userId;
        record_.rcptto = entry.rcpt;
        record_.score = entry.score;
        record_.bayes = int16_t(entry.bayes);
        TimestampNow(record_.datetime);
        WriteMessage(record_, *db_, deleteFile, false);
    }
}

void CRemoteSocket::Reply(int code, int textId, ...) {
    va_list args;
    va_start(args, textId);
    std::string text = ProgramText(textId, args);
    va_end(args);
    char line[1200];
    std::snprintf(line, sizeof line, "%d %s\r\n", code, text.c_str());
    // Codes from 500 up are logged at level 4, the others at 2.
    SendReplyLine(line, code >= 500 ? 4 : 2);
}

void CRemoteSocket::SendReplyLine(const std::string& line, int level) {
    // The line is sent exactly as given, so callers must supply the CR LF; the log gets it
    // without.
    QueueSend(line.data(), int(line.size()));
    std::string logged = line;
    while (!logged.empty() && (logged.back() == '\n' || logged.back() == '\r')) logged.pop_back();
    SessionLog().Write(logged, CSessionLog::Sent, level);
}

void CRemoteSocket::Note(const std::string& text, int level) { SessionLog().Write(text, CSessionLog::Note, level); }
