#include "SMTPEngine/inbound/RemoteSocket.h"

#include "SMTPEngine/inbound/ReceiveThread.h"
#include "SMTPEngine/maintenance/EhloDelayExemptions.h"
#include "database/connection/DbUtilities.h"
#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "database/directory/AddressResolution.h"
#include "database/messages/Messages.h"
#include "database/messages/TrafficStatistics.h"
#include "database/messages/Transcripts.h"
#include "database/screendata/DynamicScreen.h"
#include "database/screendata/GreyList.h"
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
#include "screening/ctl/CtlFile.h"
#include "screening/rules/RulesMgr.h"
#include "screening/verify/BatvTag.h"
#include "services/EngineMessages.h"
#include "services/Services.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// A header section the header list cannot hold whole.
const char kHeaderSectionTooLarge[] = "552 Message header section too large\r\n";

// Minutes the engine timer assumes for missing screening rows.
constexpr int kDefaultScreeningMinutes = 10;
constexpr int kDefaultConnectionMinutes = 5;

bool IsPublic(uint32_t networkOrder) {
    const uint32_t host = ntohl(networkOrder);
    const uint32_t first = host >> 24;
    if (first == 127 || first == 10) return false;
    if ((host & 0xFFF00000u) == 0xAC100000u) return false; // 172.16.0.0/12
    if ((host & 0xFFFF0000u) == 0xC0A80000u) return false; // 192.168.0.0/16
    if ((host & 0xFFFF0000u) == 0xA9FE0000u) return false; // 169.254.0.0/16
    return true;
}

// Runs one rule test for the session, as a rule naming it would.
bool RunTest(CSieveQM& session, int id, const char* argument) {
    SieveTest test;
    test.id = id;
    test.arg1.push_back(argument);
    return id == SieveTestIp ? session.TestIp(test) : session.TestWhitelisted(test);
}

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

// A refused argument as the reply and the row show it: a control character
// as "?", so that neither cuts the text short.
std::string Shown(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 32) c = '?';
    return text;
}

// NUL and Ctrl-Z read as blanks in a command line; only the argument checks
// of HELO, MAIL, RCPT and AUTH see the bytes as sent.
std::string NulAsBlank(std::string text) {
    for (char& c : text)
        if (c == '\0' || c == 26) c = ' ';
    return text;
}

// Spans in parentheses go, innermost first.
std::string RemoveComments(std::string text) {
    for (;;) {
        size_t close = text.find(')');
        if (close == std::string::npos) return text;
        size_t open = text.rfind('(', close);
        if (open == std::string::npos) return text;
        text.erase(open, close - open + 1);
    }
}

std::string DropSingleQuotes(std::string text) {
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    return text;
}

std::string AfterFirstColon(const std::string& text) {
    size_t colon = text.find(':');
    return colon == std::string::npos ? text : text.substr(colon + 1);
}

std::string StripAngles(std::string text) {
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
    if (blank != std::string::npos && text.find("\"@") == std::string::npos) text = text.substr(0, blank);
    return text;
}

int64_t DeclaredSize(const std::string& argument) {
    std::string lower = argument;
    for (char& c : lower) c = char(std::toupper(static_cast<unsigned char>(c)));
    size_t at = lower.find("SIZE=");
    if (at == std::string::npos) return 0;
    long long size = std::atoll(argument.c_str() + at + 5);
    return size < 0 ? 0 : size;
}

std::string SmtpDate() {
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
    if (messageHandle_) {
        std::fclose(messageHandle_);
        messageHandle_ = nullptr;
        DiscardMessageFiles();
    }
}

void CRemoteSocket::Bind(CSmtpDB* db, unsigned int threadId, Services* services) {
    db_ = db;
    services_ = services;
    SetWelcomeSender(services ? services->WelcomeSender() : WelcomeMessageSender());
    threadId_ = threadId;
    CreateSocketEvent();
    SetOwnerThread(threadId);
    SetLogType(1);
}

void CRemoteSocket::ResetSession() {
    line_.clear();
    lineTooLong_ = false;
    mode_ = CommandMode;
    heloSeen_ = extended_ = mailGiven_ = rcptAccepted_ = false;
    cleanEnd_ = rowWritten_ = transcriptStored_ = transcriptInParts_ = false;
    errorCount_ = 0;
    messageFile_.clear();
    messageHandle_ = nullptr;
    messageSync_.reset();
    writeFailed_ = false;
    cutOff_ = false;
    emergencyCutoff_ = 0;
    dataLines_.Start();
    heloName_.clear();
    connectionRefused_ = false;
    ResetAuthSession();
    rulesRunning_ = closePending_ = helperRunning_ = false;
    pendingCloseError_ = 0;
    tarpitActive_ = false;
    tarpitCount_ = tarpitThreshold_ = 0;
    tarpitDelay_ = 0;
    tarpitScale_ = 0.0;
    authStageDone_ = connectionScreened_ = ehloDelayDone_ = false;
    dynamicScreenOn_ = closeOnRcptError_ = screenConnections_ = false;
    badRcptCount_ = badRcptThreshold_ = connectionThreshold_ = 0;
    connectionInterval_ = screeningInterval_ = 0;
    greylistMinutes_ = 0;
}

int64_t CRemoteSocket::NowSeconds() const { return clock_ ? clock_() : int64_t(std::time(nullptr)); }

bool CRemoteSocket::DelayFor(int64_t seconds) {
    if (seconds <= 0) return false;
    const uint32_t ms = uint32_t(std::min(seconds, kMaxDelaySeconds) * 1000);
    if (wait_) return wait_(ms);
    return thread_ ? thread_->WaitStop(ms) : false;
}

void CRemoteSocket::StartSession(qm::UniqueFd socket, unsigned int portWord) {
    ++sessionNumber_;
    ResetSession();
    ResetScreening();
    portWord_ = portWord;
    // The rules' port test asks for it from the connection stage on.
    state_.envelope.LocalPort = int(portWord & 0xFFFFF);
    SessionLog().Clear();
    AttachAccepted(std::move(socket));
    if (GlobalSettings("Logs").GetBool("LogChildInfo", false))
        SessionLog().BeginSession(sessionNumber_, int(threadId_));
    OnConnected();
}

void CRemoteSocket::OnConnected() {
    if (HoldForImplicitTls()) return;
    state_.envelope.clientAddress = RemoteAddress().address;
    record_.ip = qm::DottedAddress(RemoteAddress().address);
    CStr text;
    char port[16];
    std::snprintf(port, sizeof port, "%u", portWord_ & 0xFFFFF);
    text.FormatResource(1140, "SMTP", record_.ip.c_str(), unsigned(qm::NetworkToHostPort(RemoteAddress().port)), port);
    Note(text.c_str(), 2);
    if (RemoteAddress().address == LocalAddress().address) state_.ResultBits.Set(Finding::LocalClient);
    if (IsPublic(state_.envelope.clientAddress)) state_.ResultBits.Set(Finding::PublicClient);
    RunTest(*this, SieveTestIp, "des");
    CGlobalSettingsMap& reverse = GlobalSettings("ReverseLookup");
    if (reverse.GetBool("IPLookup", true) &&
        (!reverse.GetBool("PTRExcludeDES", true) || !state_.ResultBits.Has(Finding::OwnMailServer)))
        LookupPtr();
    // A refusal here leaves the client without a greeting: every command
    // but QUIT gets 503, so no transaction can start.
    const bool goesOn = RunStage(SmtpStage::Ip);
    if (State() != Connected) return;
    ReadDynamicScreenSettings();
    if (ClosedByScreening()) return;
    if (!goesOn) {
        connectionRefused_ = true;
        return;
    }
    Reply(220, 700, HeloDomainName().c_str(), kProgramVersion, SmtpDate().c_str());
}

StageOutcome CRemoteSocket::RunLoggedStageRules(SmtpStage stage, const std::string* recipient) {
    rulesRunning_ = true;
    const char* name = StageName(stage);
    CStr text;
    if (recipient)
        text.FormatResource(1138, name, recipient->c_str());
    else
        text.FormatResource(1137, name);
    Note(text.c_str(), 2);
    state_.requests.flags.Set(requestsForTesting_[size_t(StageNumber(stage))]);
    StageOutcome outcome = db_ ? RunStageRules(*db_, stage) : StageOutcome{};
    state_.requests.flags.Set(requestsForTesting_[size_t(StageNumber(stage))]);
    // A temporary refusal after a failed look-up or an unanswered
    // verification says so in its reason, on the recorder's record too: at
    // DATA the entry's own reason goes into its row and its control section.
    bool lookupFailed = !state_.LookupErrorBits.Empty() ||
                        (stage == SmtpStage::Mail && state_.verification.senderFailed) ||
                        (stage == SmtpStage::Rcpt && state_.verification.recipientFailed);
    if (stage == SmtpStage::Rcpt)
        recorder_.EndRecipient(StageNumber(stage), lookupFailed);
    else if (lookupFailed)
        recorder_.MarkLookupFailure();
    if (outcome.rejected && recorder_.GetReject())
        outcome.reason = recorder_.GetReason();
    else if (lookupFailed && outcome.rejected && std::atoi(outcome.errorText.c_str()) < 500)
        outcome.reason = MessageReason::LookupFailed;
    text.FormatResource(1136, name);
    Note(text.c_str(), 1);
    rulesRunning_ = false;
    return outcome;
}

bool CRemoteSocket::RunPendingClose() {
    if (!closePending_) return false;
    closePending_ = false;
    OnClose(pendingCloseError_);
    return true;
}

bool CRemoteSocket::RunStage(SmtpStage stage, const std::string* recipient) {
    StageOutcome outcome = RunLoggedStageRules(stage, recipient);
    if (RunPendingClose()) return false;
    if (outcome.rejected) {
        SendText(outcome.errorText, 4);
        WriteRejectionRow(outcome.reason, outcome.scriptId);
    }
    if (outcome.disconnect) Close();
    return !outcome.rejected && !outcome.disconnect;
}

// ---- reading ------------------------------------------------------------

void CRemoteSocket::OnReceive(int) {
    ByteBuffer& buffer = ReceiveBuffer();
    while (buffer.Size() > 0 && State() == Connected) {
        const char* bytes = reinterpret_cast<const char*>(buffer.Data());
        size_t count = buffer.Size();
        if (mode_ == DataMode) {
            // Up to the end of the data: the rest may be commands.
            buffer.Consume(dataLines_.Feed(
                bytes, count, [this](const std::string& piece, bool lineStart) { TakeDataPiece(piece, lineStart); }));
            if (cutOff_) break;
            if (dataLines_.Ended()) EndOfData();
            continue;
        }
        char byte = bytes[0];
        buffer.Consume(1);
        TakeCommandByte(byte);
    }
    if (State() != Connected) buffer.Clear();
}

void CRemoteSocket::TakeCommandByte(char byte) {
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
        SendText("500 Line too long.\r\n", 4);
        // It ends a log-on exchange, as "*" does: the next line is a
        // command, never a name or a password.
        authState_ = AuthNone;
        authText_.clear();
        return;
    }
    if (tarpitActive_ && strncasecmp(line.c_str(), "QUIT", 4) != 0) {
        if (DelayFor(tarpitDelay_)) {
            Close();
            return;
        }
        tarpitDelay_ = int64_t(tarpitScale_ * double(tarpitDelay_));
        // The next wait is capped anyway; keep the number from overflowing.
        tarpitDelay_ = std::min(tarpitDelay_, kMaxDelaySeconds);
    }
    size_t cut = line.find_first_of("\r\n");
    if (cut != std::string::npos) line.erase(cut);
    if (!ProcessCommand(line)) ReceiveBuffer().Clear();
}

void CRemoteSocket::TakeDataPiece(const std::string& piece, bool lineStart) {
    if (piece.back() != '\n' || (piece.size() >= 2 && piece[piece.size() - 2] == '\r'))
        return WriteDataLine(piece, lineStart);
    // A bare LF ends the line as CR LF would, but never the message.
    // Built by appending: GCC 12 at -O3 warns on an insert before the end.
    std::string line;
    line.reserve(piece.size() + 1);
    line.append(piece, 0, piece.size() - 1).append("\r\n");
    WriteDataLine(line, lineStart);
}

// ---- commands -----------------------------------------------------------

bool CRemoteSocket::ProcessCommand(std::string line) {
    if (State() != Connected) return false;
    Note(LoggedCommandLine(NulAsBlank(line)), 2);
    if (authState_ != AuthNone) {
        ContinueAuth(line);
        return State() == Connected;
    }
    size_t blank = line.find_first_of(std::string(" \0\x1a", 3));
    std::string verb = line.substr(0, std::min(blank, size_t(9)));
    if (blank != std::string::npos && blank > 9) verb = line.substr(0, 10); // ten letters or more never match
    const std::string sent = blank == std::string::npos ? "" : line.substr(blank + 1, 255);
    const std::string argument = NulAsBlank(sent);
    auto is = [&verb](const char* name) { return strcasecmp(verb.c_str(), name) == 0; };

    if (connectionRefused_ && !is("QUIT")) {
        Reply(503, 712);
        return true;
    }

    if (is("HELO") || is("EHLO")) {
        DoHelo(sent, is("EHLO"));
    } else if (is("AUTH")) {
        if (!heloSeen_)
            Reply(503, 712);
        else
            DoAuth(sent);
    } else if (is("MAIL")) {
        if (!heloSeen_ || mailGiven_)
            Reply(503, 712);
        else
            DoMail(sent);
    } else if (is("RCPT")) {
        if (!heloSeen_ || !mailGiven_)
            Reply(503, 712);
        else
            DoRcpt(sent);
    } else if (is("STARTTLS")) {
        return DoStartTls();
    } else if (is("VRFY")) {
        DoVrfy(argument);
    } else if (is("EXPN")) {
        Reply(502, 721);
    } else if (is("ETRN") || is("QSND")) {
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
        cleanEnd_ = true;
        Close();
        return false;
    } else {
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
    heloSeen_ = false;
    extended_ = extended;
    if (extended && !GlobalSettings("Special").GetBool("ESMTPAllowed", true)) {
        Reply(502, 713);
        WriteRejectionRow(MessageReason::EhloRefused);
        return;
    }
    const std::string name = Trim(argument);
    if (name.empty() || HasControlCharacter(name)) {
        Reply(501, 753);
        WriteRejectionRow(MessageReason::InvalidCharacters);
        return;
    }
    heloName_ = name;
    HeloStage();
}

void CRemoteSocket::HeloStage() {
    // The results of an earlier greeting go.
    state_.EvaluatedBits.Clear(kHeloChecks);
    state_.LookupErrorBits.Clear(kHeloChecks);
    state_.ResultBits.Clear({Finding::HeloExists, Finding::HeloMatchesClient});
    state_.lookups.heloAddress.clear();
    state_.lookups.HeloLookupResult.clear();
    state_.envelope.Helo = heloName_;
    CGlobalSettingsMap& reverse = GlobalSettings("ReverseLookup");
    if (reverse.GetBool("HeloLookup", true)) {
        bool exclude = false;
        if (reverse.GetBool("ExcludeDES", true)) exclude = RunTest(*this, SieveTestIp, "des");
        if (!exclude) LookupHelo();
    }
    StageOutcome outcome = RunLoggedStageRules(SmtpStage::Helo, nullptr);
    if (RunPendingClose()) return;
    EhloDelay();
    if (State() != Connected) return;
    if (outcome.rejected) {
        SendText(outcome.errorText, 4);
        WriteRejectionRow(outcome.reason, outcome.scriptId);
    }
    if (outcome.disconnect) Close();
    if (outcome.rejected || outcome.disconnect) return;
    const bool extended = extended_;
    std::string client = !state_.lookups.PTRHostName.empty() ? state_.lookups.PTRHostName
                         : !heloName_.empty()                ? heloName_
                                                             : record_.ip;
    const int textId = !state_.lookups.heloAddress.empty() && state_.lookups.heloAddress == record_.ip ? 702 : 711;
    char first[512];
    std::snprintf(first, sizeof first, FindProgramString(textId), HeloDomainName().c_str(), client.c_str());
    if (!extended) {
        SendText(std::string("250 ") + first + "\r\n");
    } else {
        SendText(std::string("250-") + first + "\r\n");
        SendText("250-8BITMIME\r\n");
        SendEhloAuthLine();
        if (GlobalSettings("Special").GetBool("AllowVRFY", false)) SendText("250-VRFY\r\n");
        SendEhloStartTlsLine();
        int64_t limit = int64_t(GlobalSettings("Special").GetInt("MaxSMTPMessageSize", 0)) * 1000;
        char size[64];
        std::snprintf(size, sizeof size, FindProgramString(716), int(limit));
        std::string last = std::string("250 ") + size;
        if (GlobalSettings("Special").GetBool("HideSizeParms", false)) last.erase(last.rfind(' '));
        SendText(last + "\r\n");
    }
    heloSeen_ = true;
}

void CRemoteSocket::DoMail(const std::string& argument) {
    int64_t declared = DeclaredSize(argument);
    std::string address = MailAddress(argument);
    if (!address.empty()) {
        if (address.find('|') != std::string::npos || HasControlCharacter(address)) {
            Reply(501, 753);
            WriteRejectionRow(MessageReason::InvalidAddress);
            return;
        }
        if (address[0] == '@' || CountOf(address, '@') > 1) {
            Reply(553, 718);
            WriteRejectionRow(MessageReason::RoutedAddress);
            return;
        }
        if (address.back() == '@') {
            record_.mailfrom = address;
            Reply(513, 720, address.c_str());
            WriteRejectionRow(MessageReason::InvalidAddress);
            return;
        }
    }
    record_.mailfrom = address;
    MailStage(declared);
}

void CRemoteSocket::MailStage(int64_t declared) {
    // The sender's results are evaluated anew.
    state_.EvaluatedBits.Clear({ScreenCheck::MailLookup, ScreenCheck::Spf, ScreenCheck::SenderVerify});
    state_.LookupErrorBits.Clear({ScreenCheck::MailLookup, ScreenCheck::Spf, ScreenCheck::SenderVerify});
    rulesRunning_ = true;
    if (db_) SetScreeningDatabase(db_);
    ResolveSender();
    rulesRunning_ = false;
    if (RunPendingClose()) return;
    int64_t limit = int64_t(GlobalSettings("Special").GetInt("MaxSMTPMessageSize", 0)) * 1000;
    if (declared > 0 && limit > 0 && declared > limit) {
        Reply(552, 770);
        WriteRejectionRow(MessageReason::LimitExceeded);
        return;
    }
    if (!authStageDone_) {
        authStageDone_ = true;
        if (!RunStage(SmtpStage::Auth)) return;
    }
    if (ClosedByScreening()) return;
    if (!RunStage(SmtpStage::Mail)) return;
    if (state_.requests.flags.Has(SessionRequest::IpShield) && db_ && services_ &&
        !services_->rules->CheckIPShield(record_.ip, state_.envelope.senderDomain, *db_)) {
        Reply(553, 743, record_.mailfrom.c_str());
        WriteRejectionRow(MessageReason::IpShield, RuleThatRequested(SessionRequest::IpShield));
        return;
    }
    mailGiven_ = true;
    rcptAccepted_ = false;
    Reply(250, 728, record_.mailfrom.c_str());
}

void CRemoteSocket::DoRcpt(const std::string& argument) {
    int maxRecipients = GlobalSettings("Special").GetInt("MaxRCPTCount", 100);
    if (int(recorder_.Entries().size()) >= maxRecipients) {
        Reply(452, 761);
        WriteRejectionRow(MessageReason::LimitExceeded);
        return;
    }
    std::string address = RcptAddress(argument);
    record_.rcptto = Shown(address);
    if (address.empty() || address.find('|') != std::string::npos || address.find(' ') != std::string::npos ||
        address.find("@.") != std::string::npos || address.back() == '.' || address.back() == '@' ||
        address[0] == '*' || address[0] == '?') {
        Reply(513, 720, record_.rcptto.c_str());
        WriteRejectionRow(MessageReason::InvalidAddress);
        return;
    }
    if (HasControlCharacter(address)) {
        Reply(501, 753);
        WriteRejectionRow(MessageReason::InvalidCharacters);
        return;
    }
    if (address[0] == '@' || CountOf(address, '@') > 1) {
        Reply(553, 718);
        WriteRejectionRow(MessageReason::RoutedAddress);
        return;
    }
    if (!CheckBounceAddress(address)) {
        Reply(550, 768);
        WriteRejectionRow(MessageReason::InvalidBounceAddress);
        return;
    }
    CountForTarpit();
    RcptStage();
}

void CRemoteSocket::CountForTarpit() {
    if (!state_.requests.flags.Has(SessionRequest::Tarpit)) return;
    if (tarpitCount_++ == 0) {
        CGlobalSettingsMap& tarpit = GlobalSettings("Tarpit");
        tarpitThreshold_ = tarpit.GetInt("Threshold", 5);
        tarpitDelay_ = tarpit.GetInt("Interval", 10);
        tarpitScale_ = std::atof(tarpit.GetString("Scale").c_str());
    }
    if (tarpitCount_ >= tarpitThreshold_ && !tarpitActive_) {
        CStr text;
        text.FormatResource(1648, tarpitThreshold_, int(tarpitDelay_), tarpitScale_);
        Note(text.c_str(), 3);
        tarpitActive_ = true;
    }
}

void CRemoteSocket::RcptStage() {
    // The previous recipient's results go.
    state_.EvaluatedBits.Clear(ScreenCheck::RecipientVerify);
    state_.requests.flags.Clear(SessionRequest::Greylist);
    state_.ResultBits.Clear({Finding::RecipientVerified, Finding::RecipientIsLocal});
    state_.ListCheckedBits.white.Clear(kMailFromSteps | kFromHeaderSteps);
    rulesRunning_ = true;
    if (db_) SetScreeningDatabase(db_);
    ResolveRecipient();
    rulesRunning_ = false;
    if (RunPendingClose()) return;
    const std::string address = record_.rcptto;
    const CActionRecord& session = recorder_.SessionRecord();
    if ((session.learnSpam || session.learnHam) && state_.ResultBits.Has(Finding::RecipientVerified)) {
        // A learning address takes the message without any rule.
        recorder_.SetPhase(5);
        recorder_.AddRecipient();
        learningAccepted_ = true;
        Reply(250, 729, address.c_str());
        rcptAccepted_ = true;
        return;
    }
    StageOutcome outcome = RunLoggedStageRules(SmtpStage::Rcpt, &address);
    if (RunPendingClose()) return;
    if (CountBadRecipient()) return;
    if (!outcome.rejected && state_.requests.flags.Has(SessionRequest::Greylist) && CheckGreylist()) {
        // The greylisted recipient is no entry of the message: it must come back.
        recorder_.DropLastRecipient();
        Reply(451, 751, greylistMinutes_);
        WriteRejectionRow(MessageReason::Greylisting, RuleThatRequested(SessionRequest::Greylist));
        return;
    }
    if (outcome.rejected) {
        SendText(outcome.errorText, 4);
        WriteRejectionRow(outcome.reason, outcome.scriptId);
        if (outcome.disconnect) {
            CloseWithRowsForEntries(outcome.reason, outcome.scriptId);
        }
        return;
    }
    if (outcome.disconnect) {
        Close();
        return;
    }
    Reply(250, 729, address.c_str());
    rcptAccepted_ = true;
}

void CRemoteSocket::DoVrfy(const std::string& argument) {
    if (!GlobalSettings("Special").GetBool("AllowVRFY", false)) {
        Reply(502, 721);
        return;
    }
    std::string given = StripAngles(argument);
    if (given.empty()) {
        Reply(550, 735);
        return;
    }
    record_.rcptto = given;
    bool local = false;
    bool verified = false;
    if (db_) {
        SetScreeningDatabase(db_);
        ResolveAddressDomain(state_.envelope.recipientLocal, record_.rcptto, *db_,
                             GlobalSettings("Domain").GetInt("DefaultDomainID", 0), state_.envelope.recipientDomain,
                             local, state_.envelope.recipientDomainRecord);
        state_.envelope.recipientIsLocal = local;
        if (local) {
            StripBatvTag(given);
            StripBatvTag(record_.rcptto);
            StripBatvTag(state_.envelope.recipientLocal);
            // The verification may run a helper: a close meanwhile waits for it.
            rulesRunning_ = true;
            verified = VerifyRecipient(true);
            rulesRunning_ = false;
            if (RunPendingClose()) return;
        }
    }
    if (verified)
        Reply(250, 741, record_.rcptto.c_str(), given.c_str());
    else
        Reply(550, 742, given.c_str());
}

void CRemoteSocket::DoRset() {
    ResetTransaction();
    Reply(250, 739);
}

void CRemoteSocket::ResetTransaction() {
    ResetTransactionScreening();
    learningAccepted_ = false;
    state_.verdicts.BATVResult.clear();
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
    messageSync_.reset();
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
    mode_ = DataMode;
    line_.clear();
    dataLines_.Start();
    writeFailed_ = false;
    cutOff_ = false;
    ResetHeaders();
    Reply(354, 733);
    emergencyCutoff_ = int64_t(GlobalSettings("Special").GetInt("EmergencyCutoff", 0)) * 1000;
}

void CRemoteSocket::ResetHeaders() {
    headersEnded_ = false;
    record_.filesize = 0;
    dateHeaders_ = fromHeaders_ = senderHeaders_ = subjectHeaders_ = 0;
    fromHeader_.clear();
    senderHeader_.clear();
    subjectHeader_.clear();
    state_.message.MessageID.clear();
    state_.envelope.ActualFrom.clear();
    headerLine_ = HeaderLineGatherer();
    state_.message.headers.Clear();
    state_.message.hopCount = 0;
}

void CRemoteSocket::WriteDataLine(const std::string& line, bool lineStart) {
    if (!messageHandle_) return;
    std::string text = line;
    if (!headersEnded_) {
        for (char& c : text)
            if (c == '\0' || c == 26) c = ' ';
        if (lineStart && text.size() <= 2)
            EndHeaders();
        else
            GatherHeaderPiece(text);
    }
    size_t skip = HasAddedDot(text, lineStart) ? 1 : 0;
    size_t length = text.size() - skip;
    if (std::fwrite(text.data() + skip, 1, length, messageHandle_) != length) writeFailed_ = true;
    record_.filesize += int64_t(length);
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
        if (fromHeaders_++ == 0) fromHeader_ = value;
    } else if (is("sender")) {
        if (senderHeaders_++ == 0) senderHeader_ = value;
    } else if (is("subject")) {
        if (subjectHeaders_++ == 0) subjectHeader_ = value;
    } else if (is("message-id")) {
        if (state_.message.MessageID.empty()) state_.message.MessageID = value;
    }
}

// The rest of an over-long line is no header of its own: the pieces of a
// line are gathered, and the whole line goes to the header list.
void CRemoteSocket::GatherHeaderPiece(const std::string& piece) {
    // What the list keeps of one line is bounded: a client cannot grow it
    // without end.
    if (headerLine_.Add(piece)) TakeHeaderLine();
}

void CRemoteSocket::TakeHeaderLine() {
    const std::string line = headerLine_.Take();
    if (line.empty()) return;
    NoteHeaderLine(line);
    state_.message.headers.AddLine(line.c_str(), headerLine_.LastWasCut());
}

void CRemoteSocket::EndHeaders() {
    if (headersEnded_) return;
    headersEnded_ = true;
    TakeHeaderLine();
    state_.message.headers.Flush();
    state_.message.hopCount = state_.message.headers.ReceivedCount();
    // The DATA rules' From lists ask for it.
    state_.envelope.ActualFrom = !fromHeader_.empty() ? fromHeader_ : senderHeader_;
}

bool CRemoteSocket::CloseMessageFile() {
    if (!messageHandle_) return true;
    bool ok = !writeFailed_ && std::fflush(messageHandle_) == 0 && !std::ferror(messageHandle_);
    if (ok) {
        // Synced with the control file once the rules have passed the
        // message; its disk write starts now, while they run.
        messageSync_.reset(::fcntl(::fileno(messageHandle_), F_DUPFD_CLOEXEC, 0));
        ok = bool(messageSync_);
        if (ok) ::sync_file_range(messageSync_.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    if (std::fclose(messageHandle_) != 0) ok = false;
    messageHandle_ = nullptr;
    ReachedQueueStep(QueueStep::MessageClosed);
    return ok;
}

int CRemoteSocket::QueueStepToEndAt() {
    const char* text = std::getenv("QM_END_AT_QUEUE_STEP");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const long step = std::strtol(text, &end, 10);
    return *end == '\0' && step >= int(QueueStep::DataEnded) && step <= int(QueueStep::Acknowledged) ? int(step) : 0;
}

void CRemoteSocket::ReachedQueueStep(QueueStep step) const {
    // As a crash ends it: no clean-up, no buffers written out.
    if (endAtQueueStep_ == int(step)) ::kill(::getpid(), SIGKILL);
}

void CRemoteSocket::DiscardMessageFiles() {
    messageSync_.reset();
    if (messageFile_.empty()) return;
    std::remove(messageFile_.c_str());
    std::remove(CtlFileName(messageFile_).c_str());
    for (size_t n = 0;; ++n)
        if (std::remove(AlertFileName(messageFile_, n).c_str()) != 0) break;
    qm::DeleteLockFile(messageFile_);
    messageFile_.clear();
}

void CRemoteSocket::EndOfData() {
    ReachedQueueStep(QueueStep::DataEnded);
    EndHeaders(); // a message without a body ends its headers here
    bool written = CloseMessageFile();
    mode_ = CommandMode;

    std::string sender = state_.envelope.ActualFrom;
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
    text.FormatResource(1327, state_.message.MessageID.c_str());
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
        RefuseMessage(FormatReply(770, 552), MessageReason::LimitExceeded);
        return;
    }
    // The rules would see only part of it: trusted mail servers refuse such
    // a section too.
    if (!state_.message.headers.IsWhole()) {
        const HeaderCuts& cuts = state_.message.headers.Cuts();
        text.Format("The header section is past its bounds: %d field(s) cut, %d left out", int(cuts.cutFields),
                    int(cuts.droppedFields));
        Note(text.c_str(), 3);
        RefuseMessage(kHeaderSectionTooLarge, MessageReason::LimitExceeded);
        return;
    }
    if (!IsCompliant()) {
        RefuseMessage(FormatReply(754, 554), MessageReason::InvalidCharacters);
        return;
    }
    if (!RunDataStage()) return;
    if (record_.logid == 0 && db_) record_.logid = NewMessageLogId(*db_);
    ReachedQueueStep(QueueStep::RulesDone);
    // The control file commits the message: from here on a restart keeps it.
    // The lock goes with it or next, and only then is the client told: there
    // is no moment at which a 250 has gone out and the message could be
    // dropped.
    bool unlocked = false;
    const bool committed = CommitMessageFiles(unlocked);
    if (committed) ReachedQueueStep(QueueStep::ControlWritten);
    if (!committed || !(unlocked || qm::DeleteLockFile(messageFile_) || !qm::HasLockFile(messageFile_))) {
        Note(committed ? "The lock file could not be removed" : "The control file could not be written", 4);
        DiscardMessageFiles();
        Reply(451, 738);
        ResetTransaction();
        return;
    }
    ReachedQueueStep(QueueStep::Unlocked);
    rowWritten_ = true;
    cleanEnd_ = true;
    Reply(250, 736);
    ReachedQueueStep(QueueStep::Acknowledged);
    messageFile_.clear();
    ResetTransaction();
    HandOnLongSessionLog();
    if (thread_) thread_->NoteMessageQueued();
}

// The DATA rules, once per recipient. When none is left, or a rule
// greylisted one, the refusal is the reply, every recipient has its row and
// the client goes.
bool CRemoteSocket::RunDataStage() {
    bool accepted = false;
    bool greylisted = false;
    std::string refusal;
    recorder_.RewindRecipients();
    while (recorder_.NextRecipient()) {
        recorder_.SetPhase(6);
        CActionRecord& entry = recorder_.Current();
        state_.requests.flags.Clear(SessionRequest::Greylist);
        state_.envelope.recipientDomainRecord.id = entry.domainId;
        record_.todomainid = entry.domainId;
        record_.touserid = entry.userId;
        record_.rcptto = entry.rcpt;
        CActionRecord& current = recorder_.Current();
        if (!learningAccepted_) {
            const StageOutcome outcome = RunLoggedStageRules(SmtpStage::Data, &entry.rcpt);
            if (outcome.rejected && !current.reject) {
                current.reject = true;
                current.error = outcome.errorText;
                current.reason = outcome.reason;
                current.filterId = outcome.scriptId;
            }
        }
        if (!current.reject) {
            accepted = true;
            if (!learningAccepted_ && state_.requests.flags.Has(SessionRequest::Greylist) && CheckGreylist()) {
                refusal = FormatReply(751, 451, greylistMinutes_);
                greylisted = true;
            }
        } else if (refusal.empty()) {
            refusal = current.error;
        }
    }
    recorder_.RewindRecipients();
    ReleaseMessageObject();
    if (RunPendingClose()) return false;
    if (accepted && !greylisted) return true;
    SendText(refusal, 2);
    ReleaseRefusedFile();
    WriteRecipientRows(kMsgRefused, greylisted ? MessageReason::Greylisting : MessageReason::None, false, 0, true);
    rowWritten_ = true;
    DiscardMessageFiles();
    ResetTransaction();
    Close();
    return false;
}

bool CRemoteSocket::IsCompliant() const {
    if (!GlobalSettings("Special").GetBool("SMTPComplianceCheck", false)) return true;
    if (record_.filesize <= 31 || dateHeaders_ < 1 || subjectHeaders_ > 1) return false;
    return fromHeaders_ == 1 || (fromHeaders_ == 0 && senderHeaders_ >= 1);
}

void CRemoteSocket::RefuseMessage(const std::string& reply, MessageReason reason) {
    SendText(reply, 4);
    ReleaseRefusedFile();
    WriteRecipientRows(kMsgRefused, reason, false);
    rowWritten_ = true;
    DiscardMessageFiles();
    ResetTransaction();
    HandOnLongSessionLog();
}

// A refused message's rows carry its body, unless refused mail is not kept.
void CRemoteSocket::ReleaseRefusedFile() {
    if (GlobalSettings("Archiving").GetBool("DeleteMsgAfterReject", false)) {
        std::remove(messageFile_.c_str());
        record_.messageFile.clear();
    } else {
        record_.messageFile = messageFile_;
    }
}

void CRemoteSocket::EmergencyCutOff() {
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
// The control file is written before the message file is synced, so that
// the disk writes of both are under way before either is waited for; it
// takes its name once both are on disk, and the name is synced too (with
// the message file's, in the same folder): a power cut must not lose or
// empty an acknowledged message.
bool CRemoteSocket::CommitMessageFiles(bool& unlocked) {
    // The greeting as the client gave it: the HELO lookup strips an address
    // literal's brackets from the state's copy.
    state_.envelope.Helo = heloName_;
    CCtlParameters message;
    WriteParameters(message);
    message.Set(ctl::RecipientCount, int64_t(recorder_.Entries().size()));
    message.Set(ctl::EhloSent, extended_);
    StagedCtlFiles control;
    // Written into the lock file, which then takes the control file's name:
    // the message is unlocked as it is committed, and no file is made for
    // the control file (each new file makes the disk look for a free slot).
    // Without a lock file, under a name of its own.
    unlocked = StageSmtpCtlFiles(control, messageFile_, message, recorder_, nullptr, qm::LockFileName(messageFile_));
    if (!unlocked && !StageSmtpCtlFiles(control, messageFile_, message, recorder_)) return false;
    const qm::UniqueFd messageFile = std::move(messageSync_);
    if (messageFile && ::fsync(messageFile.get()) != 0) return false;
    ReachedQueueStep(QueueStep::MessageSynced);
    return control.Commit() && control.SyncFolder();
}

// ---- close --------------------------------------------------------------

void CRemoteSocket::OnClose(int error) {
    if (rulesRunning_ || helperRunning_) {
        // The running stage finishes first and then calls again.
        CStr text;
        text.FormatResource(1066);
        Note(text.c_str(), 3);
        closePending_ = true;
        pendingCloseError_ = error;
        return;
    }
    if (messageHandle_) {
        dataLines_.TakeRest([this](const std::string& piece, bool lineStart) { WriteDataLine(piece, lineStart); });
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
        WriteRecipientRows(kMsgRefused, MessageReason::LimitExceeded, false);
        rowWritten_ = true;
        DiscardMessageFiles();
        record_.messageFile.clear();
        ResetTransaction();
    }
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
    if (!rowWritten_ && archiving.GetBool("NoLogIncomplete", false))
        rowWritten_ = true;
    else
        StoreTranscript();
    SessionLog().Flush(1);

    if (!rowWritten_ && db_) {
        MessageReason reason = error == ErrorTimedOut ? MessageReason::TimedOut : MessageReason::ConnectionEnded;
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
    if (!record_.messageFile.empty()) {
        std::remove(record_.messageFile.c_str());
        record_.messageFile.clear();
    }
    RecordBandwidth();
    qm::PostThreadMessage(threadId_, MsgSessionDone, 0, 0);
}

void CRemoteSocket::StoreTranscript() {
    if (transcriptStored_ || !db_) return;
    if (record_.logid == 0) record_.logid = NewMessageLogId(*db_);
    if (transcriptInParts_)
        StoreMessageLogPart(SessionLog(), *db_, record_.logid, true);
    else
        InsertMessageLog(SessionLog(), *db_, record_.logid);
    transcriptStored_ = true;
}

// A connection that carries thousands of messages would hold all their lines
// until it ends. Past the bound, after a message's reply (its row written, so
// the transcript is kept), the lines so far go to the stored transcript and
// the log file, and the session goes on under the same prefix.
void CRemoteSocket::HandOnLongSessionLog() {
    if (!SessionLog().PastHandOnBound() || !rowWritten_) return;
    if (db_) {
        if (record_.logid == 0) record_.logid = NewMessageLogId(*db_);
        StoreMessageLogPart(SessionLog(), *db_, record_.logid, false);
        transcriptInParts_ = true;
    }
    SessionLog().Flush(1);
}

void CRemoteSocket::RecordBandwidth() {
    if (!db_) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    fb::Timestamp slot = fb::Timestamp::FromParts(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour);
    LogBandwidth(*db_, 0, int64_t(BytesReceived()) + BytesSent(), 0, 0, slot);
}

// ---- rows and replies ----------------------------------------------------

void CRemoteSocket::WriteRejectionRow(MessageReason reason, int64_t scriptId) {
    if (!db_) return;
    record_.state = kMsgRefused;
    record_.scriptid = scriptId;
    record_.reason = reason;
    record_.score = recorder_.Score();
    TimestampNow(record_.datetime);
    WriteMessage(record_, *db_, true, false);
    rowWritten_ = true;
}

void CRemoteSocket::WriteRecipientRows(int16_t state, MessageReason reason, bool deleteFile, int64_t scriptId,
                                       bool entryDecides) {
    if (!db_) return;
    for (const auto& entry : recorder_.Entries()) {
        record_.state = state;
        record_.reason = entryDecides && reason == MessageReason::None ? entry.reason : reason;
        record_.scriptid = entryDecides ? entry.filterId : scriptId;
        record_.todomainid = entry.domainId;
        record_.touserid = entry.userId;
        record_.rcptto = entry.rcpt;
        record_.score = entry.score;
        record_.bayes = FromStoredNumber<BayesMark>(int16_t(entry.bayes));
        TimestampNow(record_.datetime);
        WriteMessage(record_, *db_, deleteFile, false);
    }
}

void CRemoteSocket::Reply(int code, int textId, ...) {
    va_list args;
    va_start(args, textId);
    const std::string line = FormatReplyV(textId, code, args);
    va_end(args);
    SendText(line, code >= 500 ? 4 : 2);
}

void CRemoteSocket::SendText(const std::string& line, int level) {
    QueueSend(line.data(), int(line.size()));
    std::string logged = line;
    while (!logged.empty() && (logged.back() == '\n' || logged.back() == '\r')) logged.pop_back();
    SessionLog().Write(logged, CSessionLog::Sent, level);
}

void CRemoteSocket::Note(const std::string& text, int level) { SessionLog().Write(text, CSessionLog::Note, level); }

// ---- the Sieve side and its helpers --------------------------------------

bool CRemoteSocket::BeginScript(const SieveScriptEntry& entry) {
    return !closePending_ && CSieveQM::BeginScript(entry);
}

bool CRemoteSocket::EvaluateTest(const SieveTest& test) { return !closePending_ && CSieveQM::EvaluateTest(test); }

bool CRemoteSocket::ExecuteCommand(const SieveCommand& command) {
    return !closePending_ && CSieveQM::ExecuteCommand(command);
}

bool CRemoteSocket::VerifyAtServer(const std::string& address, const std::string& domain,
                                   const MailServerRecord& server) {
    if (!thread_) return false;
    bool undetermined = true;
    const bool exists = thread_->RunAddressCheck(vrfySocket_, server, address, server.id, domain, undetermined);
    return exists && !undetermined;
}

bool CRemoteSocket::VerifyByCallback(const std::string&, const std::multimap<uint16_t, std::string>& mxHosts,
                                     int64_t recipientDomainId, const DomainRecord& recipientDomain,
                                     const std::string& sender, int, bool& error, std::string& errorText) {
    error = true;
    if (!thread_) return false;
    std::vector<std::string> hosts;
    for (const auto& [preference, host] : mxHosts) hosts.push_back(host);
    bool undetermined = true;
    const bool accepted =
        thread_->RunHostsCheck(vrfySocket_, hosts, sender, recipientDomainId, recipientDomain.Name, undetermined);
    error = undetermined;
    if (error) errorText = hosts.empty() ? "no mail host" : DescribeSocketError(vrfySocket_.LastError());
    return accepted;
}

bool CRemoteSocket::CheckWithSpamd(const std::string& text, SpamdResult& result) {
    result = SpamdResult();
    if (!thread_) {
        result.error = true;
        return false;
    }
    thread_->RunSpamCheck(spamSocket_, text.data(), int(text.size()));
    result.error = spamSocket_.Error() || spamSocket_.NoResult();
    result.spam = !result.error && spamSocket_.IsSpam() != 0;
    result.score = spamSocket_.Score();
    result.headers = spamSocket_.SpamHeaders();
    result.errorText = spamSocket_.ErrorText();
    return !result.error;
}

// ---- screening steps of the stages ----------------------------------------

// The session commands remember which rule asked for a measure; its rows
// name that rule.
int64_t CRemoteSocket::RuleThatRequested(SessionRequest request) const {
    switch (request) {
        case SessionRequest::Greylist:
            return state_.requests.greylistRuleId;
        case SessionRequest::DynamicScreen:
            return state_.requests.dynamicScreenRuleId;
        case SessionRequest::IpShield:
            return state_.requests.ipShieldRuleId;
        default:
            return 0;
    }
}

bool CRemoteSocket::ClosedByScreening() {
    if (!state_.requests.flags.Has(SessionRequest::DynamicScreen) || ScreenConnection()) return false;
    CStr text;
    text.FormatResource(1646, record_.ip.c_str(), int(screeningRow_.blocked + screeningInterval_ - NowSeconds()));
    Note(text.c_str(), 3);
    // No reply: the row and the log are all that tell of it.
    WriteRejectionRow(MessageReason::DynamicScreening, RuleThatRequested(SessionRequest::DynamicScreen));
    Close();
    return true;
}

void CRemoteSocket::ReadDynamicScreenSettings() {
    CGlobalSettingsMap& screen = GlobalSettings("DynamicScreen");
    // Missing rows count as the engine timer counts them when it expires rows.
    screeningInterval_ = int64_t(screen.GetInt("ScreeningInterval", kDefaultScreeningMinutes)) * 60;
    connectionInterval_ = int64_t(screen.GetInt("ConnectionInterval", kDefaultConnectionMinutes)) * 60;
    dynamicScreenOn_ = screen.GetBool("Enable", false);
    if (!dynamicScreenOn_) return;
    badRcptThreshold_ = screen.GetInt("BadRcptThreshold", 0);
    closeOnRcptError_ = screen.GetBool("CloseOnRcptError", false);
    connectionThreshold_ = screen.GetInt("ConnectionThreshold", 0);
    screenConnections_ = screen.GetBool("ScreenConnections", false);
}

bool CRemoteSocket::ScreenConnection() {
    if (connectionScreened_) return true;
    connectionScreened_ = true;
    if (!dynamicScreenOn_ || !db_) return true;
    const int32_t now = int32_t(NowSeconds());
    DynamicScreenRecord row;
    if (ReadDynamicScreen(row, *db_, record_.ip)) {
        screeningRow_ = row;
        if (int64_t(row.blocked) + screeningInterval_ >= now) return false;
        if (int64_t(row.first) + connectionInterval_ < now) {
            screeningRow_.first = now;
            screeningRow_.cnt = 1;
            screeningRow_.blocked = 0;
            WriteDynamicScreen(screeningRow_, *db_);
            return true;
        }
        if (!screenConnections_) return true;
        ++screeningRow_.cnt;
        const bool blockedNow = screeningRow_.cnt > connectionThreshold_;
        if (blockedNow) screeningRow_.blocked = now;
        WriteDynamicScreen(screeningRow_, *db_);
        return !blockedNow;
    }
    screeningRow_ = DynamicScreenRecord();
    screeningRow_.ip = record_.ip;
    screeningRow_.first = now;
    screeningRow_.cnt = 1;
    screeningRow_.blocked = 0;
    if (screenConnections_) WriteDynamicScreen(screeningRow_, *db_);
    return true;
}

bool CRemoteSocket::CountBadRecipient() {
    if (state_.ResultBits.Has(Finding::RecipientVerified) ||
        !state_.requests.flags.Has(SessionRequest::DynamicScreen) || !dynamicScreenOn_ || badRcptThreshold_ <= 0)
        return false;
    if (++badRcptCount_ < badRcptThreshold_) return false;
    // The refused recipient is no entry of the message.
    if (!recorder_.GetReject()) recorder_.DropLastRecipient();
    BlockClientAddress();
    Reply(550, 755);
    WriteRejectionRow(MessageReason::DynamicScreening, RuleThatRequested(SessionRequest::DynamicScreen));
    if (closeOnRcptError_)
        CloseWithRowsForEntries(MessageReason::DynamicScreening, RuleThatRequested(SessionRequest::DynamicScreen));
    return true;
}

void CRemoteSocket::CloseWithRowsForEntries(MessageReason reason, int64_t scriptId) {
    WriteRecipientRows(kMsgRefused, reason, true, scriptId);
    rowWritten_ = true;
    Close();
}

bool CRemoteSocket::CheckGreylist() {
    if (!db_) return false;
    CSettingsMap settings(db_, state_.envelope.recipientDomainRecord.id);
    settings.Load("GreyListing", state_.envelope.recipientDomainRecord.id, true);
    const int32_t now = int32_t(NowSeconds() / 60);
    const int refuse = settings.GetInt("RefuseInterval", 15);
    const bool noIp = settings.GetBool("NoIP", false) || (settings.GetBool("NoIPSPF", true) && state_.spf.passed);
    std::string sender = record_.mailfrom;
    std::string recipient = record_.rcptto;
    GreyListRecord row;
    const bool found = noIp ? FindGreyListBySender(recipient, *db_, sender, row)
                            : FindGreyList(recipient, *db_, record_.ip, sender, row);
    if (found) {
        const int32_t elapsed = now - row.first;
        if (elapsed >= refuse) {
            if (elapsed > refuse + 60) {
                row.first = now - refuse;
                UpdateGreyListTime(row, *db_);
            }
            return false;
        }
        greylistMinutes_ = refuse - elapsed;
        return true;
    }
    GreyListRecord fresh;
    fresh.first = now;
    fresh.ip = record_.ip;
    fresh.sender = record_.mailfrom;
    fresh.recipient = record_.rcptto;
    InsertGreyList(fresh, *db_);
    greylistMinutes_ = refuse;
    return true;
}

bool CRemoteSocket::CheckBounceAddress(const std::string& recipient) {
    CGlobalSettingsMap& batv = GlobalSettings("BATV");
    if (!batv.GetBool("Enable", false)) return true;
    if (!record_.mailfrom.empty() && strncasecmp(record_.mailfrom.c_str(), "mailer-daemon@", 14) != 0) return true;
    if (batv.GetBool("ExcludeDES", false) && state_.ResultBits.Has(Finding::OwnMailServer)) return true;
    if (batv.GetBool("ExcludeAuth", false) && state_.ResultBits.Has(Finding::Authenticated)) return true;
    if (batv.GetBool("ExcludeTrusted", false)) {
        const ListKindSet kinds{ListKind::ClientAddress, ListKind::ClientHost};
        if (!state_.ListCheckedBits.white.HasAny(StepsOf(kinds))) RunTest(*this, SieveTestWhitelisted, "ip,host");
        if (IsWhitelisted(kinds)) return true;
    }
    std::vector<char> address(recipient.begin(), recipient.end());
    address.resize(recipient.size() + 1, '\0');
    const int result = GetBATV().Validate(address.data(), nullptr);
    if (result == CBATV::kNotApplicable) return true;
    CStr text;
    text.FormatResource(1362);
    Note(text.c_str(), 2);
    text.FormatResource(1027, recipient.c_str());
    Note(text.c_str(), 2);
    std::string plain = recipient;
    const bool tagged = StripBatvTag(plain);
    text.FormatResource(1032, tagged ? plain.c_str() : "<none>");
    Note(text.c_str(), 2);
    state_.verdicts.BATVResult = result == CBATV::kValid ? "pass" : "fail";
    if (result == CBATV::kExpired) state_.verdicts.BATVResult += " (expired)";
    text.FormatResource(1024, state_.verdicts.BATVResult.c_str());
    Note(text.c_str(), 2);
    text.FormatResource(1045);
    Note(text.c_str(), 2);
    return result == CBATV::kValid || !batv.GetBool("Reject", false);
}

void CRemoteSocket::EhloDelay() {
    if (ehloDelayDone_) return;
    ehloDelayDone_ = true;
    const int msaPort = GlobalSettings("Domain").GetInt("SmtpInAuth", 0);
    if (msaPort > 0 && int(portWord_ & 0xFFFFF) == msaPort) return;
    CGlobalSettingsMap& tarpit = GlobalSettings("Tarpit");
    if (!tarpit.GetBool("Enable", false)) return;
    if (tarpit.GetBool("EHLODelayExemptAuth", false)) {
        EhloDelayExemptionSet& exempt = EhloDelayExemptions();
        std::lock_guard<std::mutex> hold(exempt.lock);
        if (exempt.addresses.count(state_.envelope.clientAddress)) return;
    }
    const int delay = tarpit.GetInt("EHLODelay", 0);
    if (delay <= 0) return;
    if (tarpit.GetBool("ExcludeDES", true) && RunTest(*this, SieveTestIp, "des")) return;
    if (tarpit.GetBool("ExcludeTrusted", true)) {
        const ListKindSet kinds{ListKind::ClientAddress, ListKind::ClientHost};
        if (!state_.ListCheckedBits.white.HasAny(StepsOf(kinds))) RunTest(*this, SieveTestWhitelisted, "ip,host");
        if (IsWhitelisted(kinds)) return;
    }
    CStr text;
    text.FormatResource(1647, delay);
    Note(text.c_str(), 2);
    if (DelayFor(delay)) Close();
}
