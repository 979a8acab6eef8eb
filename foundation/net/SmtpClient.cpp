/*
 * Runs the command side of an SMTP dialogue. Received bytes become lines in Feed, ReadReply turns
 * a line into a code, and the owner then calls the method that sends the next command. Commands go
 * out through Send, which sets step_, and the fall-backs and log-on answers read that step to
 * decide what may follow.
 */
#include "foundation/net/SmtpClient.h"

#include "foundation/text/Str.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>

CSmtpClient::CSmtpClient(CEventSocket& socket, int logLevel, CReplyLineAssembler::Overflow overflow)
    : socket_(socket), logLevel_(logLevel), lines_(overflow) {}

void CSmtpClient::Reset() {
    lines_.Clear();
    step_ = kGreeting;
    ehloSent_ = false;
    offers_.Clear();
    auth_.Reset();
    reply_.clear();
    replyEnded_ = true;
}

int CSmtpClient::ReplyCode(const std::string& line) {
    std::string head = line.substr(0, 4);
    // Tested before blanks are dropped: "250-SIZE" is a continuation, while "250 OK" is cut to
    // "250 " and gives 250.
    if (head.size() == 4 && head[3] == '-') return kContinuation;
    while (!head.empty() && head.back() == ' ') head.pop_back();
    // A reply whose code is not a number is no acceptance of anything.
    if (head.empty() || !std::all_of(head.begin(), head.end(), [](char c) { return std::isdigit((unsigned char)c); }))
        return 0;
    return std::atoi(head.c_str());
}

int CSmtpClient::ReadReply(const std::string& line) {
    socket_.Log(line.c_str(), CSessionLog::Received, logLevel_);
    const int code = ReplyCode(line);
    // The flag still describes the previous line here: after "250-A" the line "250 B" is joined to
    // it, after "250 A" it replaces it.
    if (replyEnded_) reply_.clear();
    replyEnded_ = code != kContinuation;
    // A server that never ends its reply does not grow the text without end.
    const size_t joined = line.size() + (reply_.empty() ? 0 : 1);
    // A line that would pass the limit is left out whole; a shorter one after it may still fit.
    if (reply_.size() + joined <= kMaxReplyText) {
        if (!reply_.empty()) reply_ += '\n';
        reply_ += line;
    }
    return code;
}

void CSmtpClient::Send(const std::string& line, int step) {
    step_ = step;
    socket_.Log(line.c_str(), CSessionLog::Sent, logLevel_);
    socket_.SendLine(line.c_str());
}

void CSmtpClient::SendText(int step, int textId, ...) {
    CStr format;
    format.LoadStringId(textId);
    const std::string pattern = format;
    va_list args;
    va_start(args, textId);
    CStr line;
    line.FormatV(pattern.c_str(), args);
    va_end(args);
    Send(line, step);
}

void CSmtpClient::SendHelo(bool ehlo) {
    ehloSent_ = ehlo;
    SendText(kHelo, ehlo ? 715 : 706, heloName_.c_str());
}

void CSmtpClient::SendQuit() { SendText(kQuit, 710); }

bool CSmtpClient::FallBackToHelo() {
    // SendHelo(false) clears ehloSent_, so a refused HELO is not followed by another.
    if (step_ != kHelo || !ehloSent_) return false;
    SendHelo(false);
    return true;
}

bool CSmtpClient::HandleClosingReply(int code) {
    if (code == 220) {
        SendQuit();
        socket_.Close();
        return true;
    }
    if (code == 221) {
        socket_.Close();
        return true;
    }
    return false;
}

bool CSmtpClient::BeginAuth() {
    const std::string command = auth_.Begin(offers_);
    if (command.empty()) return false;
    Send(command, kAuth);
    return true;
}

bool CSmtpClient::FallBackAuth() {
    // Once the LOGIN name went, the step is kAuthName and a refusal has no fall-back.
    if (step_ != kAuth) return false;
    const std::string command = auth_.FallBack(offers_);
    if (command.empty()) return false;
    Send(command, kAuth);
    return true;
}

void CSmtpClient::AnswerChallenge(CSmtpAuth::Mechanism mechanism, const std::string& line, const std::string& user,
                                  const std::string& password) {
    if (mechanism == CSmtpAuth::Mechanism::None) return;
    // The step tells the two LOGIN challenges apart: at kAuth the name goes out and the step
    // becomes kAuthName, so the next challenge gets the password.
    const bool nameSent = step_ != kAuth;
    const int next = mechanism == CSmtpAuth::Mechanism::Login && !nameSent ? kAuthName : step_;
    Send(CSmtpAuth::Answer(mechanism, line, user, password, nameSent), next);
}
