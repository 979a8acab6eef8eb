/*
 * Runs one check as a small state machine driven by the socket's callbacks. OnConnect queues the
 * request header, OnWritable feeds the message in pieces and then shuts the sending side, and
 * OnReceive cuts the reply into lines for ParseLine. The flags statusRead_, responseOk_ and
 * inMessage_ choose which parser gets a line: status line, reply headers or returned message.
 * Prepare must come before Connect, since it sets the done flag through which Finish reports the
 * end. Failures and a normal close both end in Finish, so the owner must look at the error and at
 * noResult_.
 */
#include "screening/spamd/SpamSocket.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "platform/ConfigFile.h"
#include "platform/SystemError.h"
#include "platform/WinsockErrors.h"

#include <strings.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr size_t kMaxErrorText = 255;

std::string Cut(std::string text) {
    if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
    return text;
}

// Decimal numbers with a point, whatever the process locale says.
float ParseDecimal(const char* text) {
    // Created once and kept for the life of the process. Under a locale with a decimal comma,
    // plain strtof would read "5.3" as 5.
    static locale_t c = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    return strtof_l(text, nullptr, c);
}

} // namespace

int LocalSpamDPort() { return int(qm::ConfigFile().GetDword("LocalSpamDPort", CSpamSocket::kDefaultLocalPort)); }

CSpamSocket::CSpamSocket() { SessionLog().SetTag("SPAM> "); }

void CSpamSocket::Prepare(unsigned int ownerThread, void* owner, char* doneFlag) {
    CreateSocketEvent();
    SetOwnerThread(ownerThread);
    owner_ = owner;
    doneFlag_ = doneFlag;
    Reset();
}

void CSpamSocket::Reset() {
    noResult_ = true;
    SetLogType(1);
    lines_.Clear();
    message_ = nullptr;
    length_ = 0;
    queued_ = 0;
    sendingShut_ = false;
    error_ = false;
    isSpam_ = 0;
    score_ = 0;
    threshold_ = 0;
    errorText_.clear();
    spamHeaders_.clear();
    SessionLog().Clear();
}

bool CSpamSocket::Connect(const char* message, int length) {
    noResult_ = true;
    host_ = "127.0.0.1";
    port_ = LocalSpamDPort();
    message_ = message;
    length_ = length;
    queued_ = 0;
    sendingShut_ = false;
    statusRead_ = false;
    responseOk_ = false;
    inMessage_ = false;
    inSpamHeader_ = false;
    messageHeadersEnded_ = false;
    lastError_ = 0;
    lines_.Clear();
    // Bytes left from an earlier connection would otherwise be parsed as this reply or sent ahead
    // of this request.
    ReceiveBuffer().Clear();
    SendBuffer().Clear();
    const CGlobalSettingsMap& settings = GlobalSettings("SpamDConfig");
    if (!settings.GetBool("LocalSpamD", false)) {
        host_ = settings.GetString("Host");
        port_ = settings.GetInt("Port", 0);
    }
    SessionLog().Clear();
    CEventSocket::Connect(host_.c_str(), port_);
    return noResult_;
}

void CSpamSocket::OnConnect(bool ok, int error) {
    if (!ok) {
        CStr text;
        text.FormatResource(1178, host_.c_str(), port_, DescribeSocketError(error));
        errorText_ = text.c_str();
        error_ = true;
        Finish();
        return;
    }
    char request[96];
    std::snprintf(request, sizeof request, "PROCESS SPAMC/1.3\r\nContent-length: %d\r\n\r\n", length_);
    QueueSend(request, int(std::char_traits<char>::length(request)));
    // Called directly so that the body starts right behind the header, without waiting for the
    // next writable event.
    OnWritable();
    statusRead_ = false;
}

void CSpamSocket::QueueBodyChunk(const char* bytes, int count) { QueueSend(bytes, count); }

void CSpamSocket::OnWritable() {
    if (State() != Connected || QueuedSendBytes() >= kBodyChunk) return;
    // Tops the queue up to at least one piece and leaves the rest for later calls. A body of
    // 10,000 bytes goes out as 4096, 4096 and 1808.
    while (queued_ < length_ && QueuedSendBytes() < kBodyChunk && State() == Connected) {
        const int chunk = std::min(kBodyChunk, length_ - queued_);
        const int at = queued_;
        // Moved on before the piece is queued, so that a call of OnWritable from within the send
        // would go on with the next piece instead of repeating this one.
        queued_ += chunk;
        QueueBodyChunk(message_ + at, chunk);
    }
    // Only once every byte has left: a send may go out in part, and the
    // rest would be lost behind the shutdown.
    if (queued_ == length_ && QueuedSendBytes() == 0 && !sendingShut_ && State() == Connected) {
        sendingShut_ = true;
        ShutdownSending();
    }
}

void CSpamSocket::OnReceive(int) {
    ByteBuffer& received = ReceiveBuffer();
    lines_.Feed(received.Data(), received.Size(), [this](const std::string& line) { ParseLine(line); });
    received.Clear();
}

void CSpamSocket::ParseLine(const std::string& line) {
    // Lines that are still in the buffer once the socket is closing are dropped.
    if (State() == Closing) return;
    if (!statusRead_) {
        statusRead_ = true;
        ParseStatusLine(line);
        return;
    }
    if (!responseOk_) return;
    if (!inMessage_)
        ParseReplyHeader(line);
    else
        ParseMessageLine(line);
}

void CSpamSocket::ParseStatusLine(const std::string& line) {
    char version[19] = {};
    int code = 1;
    // "SPAMD/1.1 0 EX_OK" fills version and code. The last word is skipped and not counted, so a
    // good line gives 2.
    if (std::sscanf(line.c_str(), "SPAMD/%18s %d %*s", version, &code) != 2) {
        responseOk_ = false;
        Fail(Cut("Unexpected response: " + line));
        return;
    }
    if (code != 0) {
        responseOk_ = false;
        Fail(Cut("Error: " + line));
        return;
    }
    responseOk_ = true;
    inMessage_ = false;
}

void CSpamSocket::ParseReplyHeader(const std::string& line) {
    if (line.empty()) {
        inMessage_ = true;
        inSpamHeader_ = false;
        messageHeadersEnded_ = false;
        return;
    }
    if (!StringStartsWith(line, "Spam:")) return;
    char verdict[6] = {};
    char score[21] = {};
    char threshold[21] = {};
    // "Spam: True ; 15.0 / 5.0" gives "True", 15 and 5. The widths keep each text one character
    // below its array for the closing zero.
    if (std::sscanf(line.c_str() + 5, " %5s ; %20s / %20s", verdict, score, threshold) == 3) {
        isSpam_ = strcasecmp(verdict, "true") == 0 ? 1 : 0;
        score_ = ParseDecimal(score);
        threshold_ = ParseDecimal(threshold);
        // The only place that records a verdict. A malformed line sets the error text alone, so
        // the owner sees noResult_ without error_.
        noResult_ = false;
    } else {
        CStr text;
        text.FormatResource(1250, line.c_str());
        errorText_ = text.c_str();
    }
}

void CSpamSocket::ParseMessageLine(const std::string& line) {
    if (messageHeadersEnded_) return;
    if (line.empty()) {
        messageHeadersEnded_ = true;
        return;
    }
    // A header may be folded over several lines; those that start with a blank or a tab belong to
    // the X-Spam- header before them.
    if (inSpamHeader_) {
        if (line[0] == ' ' || line[0] == '\t') {
            spamHeaders_.push_back(line);
            return;
        }
        inSpamHeader_ = false;
    }
    if (StringStartsWith(line, "X-Spam-") && line.find(':') != std::string::npos) {
        spamHeaders_.push_back(line);
        inSpamHeader_ = true;
    }
}

void CSpamSocket::Fail(const std::string& text) {
    errorText_ = text;
    error_ = true;
    Finish();
}

// Results must be stored before this call, since the owner may read them as soon as the flag is 0.
void CSpamSocket::Finish() {
    if (doneFlag_) *doneFlag_ = 0;
}

void CSpamSocket::OnClose(int error) {
    // A daemon that goes away before its reply (a close or a reset before
    // the status line) is a dropped connection, which the owner retries.
    if (!statusRead_ && (error == 0 || error == qm::WSAECONNRESET) && !error_) error = qm::WSAECONNABORTED;
    // An error of 0 after the status line is the normal end of a reply.
    lastError_ = error;
    if (error != 0) {
        errorText_ = qm::FormatSystemError(error);
        error_ = true;
    }
    Finish();
}
