#pragma once
// CSmtpClient: the command side of an SMTP client dialogue, shared by the
// delivery session and the address verification client. It reads reply
// lines and their codes, keeps the step (the last command sent, numbered as
// the program's text of that command), sends and logs the commands, holds
// what EHLO offered and the log-on state, and does the steps every dialogue
// takes alike: EHLO or HELO, the fall-back to HELO, QUIT after an
// out-of-place greeting, the close after 221, and the log-on answers. What
// a reply means for a message or an address stays with the socket that owns
// the client.
#include "foundation/net/EventSocket.h"
#include "foundation/net/ReplyLineAssembler.h"
#include "foundation/net/SmtpAuth.h"
#include "foundation/net/SmtpCapabilities.h"

#include <string>

class CSmtpClient {
public:
    enum Step {
        kGreeting = 0,  // connected, greeting awaited
        kAuth = 1,      // AUTH sent
        kAuthName = 2,  // AUTH LOGIN: the name went, the password follows
        kStartTls = 3,  // STARTTLS sent
        kSending = 354, // message data being sent
        kHelo = 706,    // EHLO or HELO sent
        kMail = 707,    // MAIL sent (the verification client's null sender)
        kRcpt = 708,
        kData = 709,
        kQuit = 710,
        kRset = 724,
        kVrfy = 744,
        kRealSender = 745, // MAIL with the verification client's own sender
    };
    // The code ReplyCode gives a continuation line ("250-...").
    static constexpr int kContinuation = -1;

    // The socket the commands go out on and whose log receives them; lines
    // are logged at logLevel. overflow: what becomes of the rest of a reply
    // line longer than the reader takes.
    CSmtpClient(CEventSocket& socket, int logLevel, CReplyLineAssembler::Overflow overflow);

    // A new connection: greeting awaited, no partial line, nothing offered.
    void Reset();
    void SetHeloName(const std::string& name) { heloName_ = name; }
    const std::string& HeloName() const { return heloName_; }

    // The received bytes as reply lines, each to the handler.
    void Feed(const char* bytes, size_t count, const CReplyLineAssembler::LineHandler& handler) {
        lines_.Feed(bytes, count, handler);
    }
    // Logs a reply line as received and answers its code: the number its
    // first four characters (trailing blanks dropped) make, 0 when they are
    // not one, kContinuation for a line whose fourth character is '-'.
    int ReadReply(const std::string& line);
    static int ReplyCode(const std::string& line);
    // The reply of the line ReadReply read last, whole: its lines so far,
    // joined by line feeds, up to kMaxReplyText characters. A server may say
    // the telling part before the last line, which can be a bare "250 ".
    const std::string& ReplyText() const { return reply_; }
    static constexpr size_t kMaxReplyText = 4096;

    int CurrentStep() const { return step_; }
    void SetStep(int step) { step_ = step; }
    bool EhloSent() const { return ehloSent_; }

    // Enters the step, then logs the line as sent and sends it with CR LF.
    void Send(const std::string& line, int step);
    // The same for the program's text `textId` filled with the arguments.
    void SendText(int step, int textId, ...);
    // "EHLO" or "HELO" with the HELO name; step kHelo.
    void SendHelo(bool ehlo);
    void SendQuit();
    // A refused EHLO is followed by HELO: true when it was sent.
    bool FallBackToHelo();
    // 221 closes; a 220 that is not awaited gets QUIT and closes. True when
    // the code was one of these (the owner reads the awaited 220s first).
    bool HandleClosingReply(int code);

    CSmtpCapabilities& Offers() { return offers_; }
    const CSmtpCapabilities& Offers() const { return offers_; }
    CSmtpAuth& Auth() { return auth_; }
    // Sends the AUTH command the offers allow (step kAuth); false when none.
    bool BeginAuth();
    // After a refused AUTH: "AUTH LOGIN" instead of CRAM-MD5 when that is
    // possible (step stays kAuth); false otherwise.
    bool FallBackAuth();
    // Answers a 334 challenge with the mechanism's answer for these
    // credentials; a LOGIN name moves the step to kAuthName.
    void AnswerChallenge(CSmtpAuth::Mechanism mechanism, const std::string& line, const std::string& user,
                         const std::string& password);

private:
    CEventSocket& socket_;
    int logLevel_;
    CReplyLineAssembler lines_;
    std::string heloName_;
    int step_ = kGreeting;
    bool ehloSent_ = false;
    CSmtpCapabilities offers_;
    CSmtpAuth auth_;
    std::string reply_;
    bool replyEnded_ = true; // the next line starts a new reply
};
