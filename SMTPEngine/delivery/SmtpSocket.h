#pragma once
// CSmtpSocket: the SMTP client of one send thread. It delivers the due
// messages of one destination key over one connection: chooses the hosts
// (the domain's own mail servers for "L:", the smart host or the MX hosts
// for "D:"), connects with fail-over from address to address and host to
// host, takes the due messages one at a time, runs the command dialogue for
// each and records every outcome: delivered (3), deferred (10) or failed (4).
// A key "TN<host>:<port>" is a connection test: greeting, EHLO (STARTTLS and
// AUTH when the server record asks) and QUIT, no message.
#include "SMTPEngine/delivery/DueMessages.h"
#include "SMTPEngine/delivery/SmtpDotStuffer.h"
#include "SMTPEngine/delivery/TakeAhead.h"
#include "database/connection/Records.h"
#include "database/messages/MessageRecord.h"
#include "database/messages/Messages.h"
#include "foundation/log/SessionLog.h"
#include "foundation/net/SmtpClient.h"
#include "foundation/tls/SSLSocket.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DueMessageHandout;
class CSmtpDB;
class CSendThread;

// What a DNS request is for.
inline constexpr int kDnsRequestMx = 17;
inline constexpr int kDnsRequestA = 21;

class CSmtpSocket : public CSSLSocket {
public:
    static constexpr size_t kFileChunk = 4000;
    // A body held in memory goes out in pieces of this size.
    static constexpr size_t kMemoryChunk = 65536;
    static constexpr int kLogTypeOutbound = 2;

    CSmtpSocket();
    ~CSmtpSocket() override;

    void SetDestinationKey(const std::string& key) { key_ = key; }
    // Where the session takes its key's due messages: one handout shared by
    // every session of the program. Set before the session starts.
    void SetDueMessages(DueMessageHandout& handout) { dueMessages_ = &handout; }
    // Called once the key and the handout are set, before the thread starts:
    // an "L:" key may run several sessions at once, and their shared taker
    // then opens its connection beside theirs rather than after them.
    void JoinKeyTakes();
    const std::string& DestinationKey() const { return key_; }
    // The thread whose database connection, resolver and session end the
    // socket uses; set before StartDelivery.
    void Bind(CSendThread* owner);
    // A connection test: the server record's host, port and log-on, and
    // where the outcome text goes (read once the thread has ended).
    void SetConnectionTest(const MailServerRecord& server, std::string* result);

    // Chooses the hosts, reserves the first message and connects, or ends
    // the session.
    void StartDelivery();

    void CloseSocket() override;
    void OnConnect(bool ok, int error) override;
    void OnReceive(int fill) override;
    void OnWritable() override;
    void OnClose(int error) override;
    void OnDnsResult(DnsCompletion& completion) override;
    bool AcceptAddress(uint32_t address) override;
    void Log(const char* text, int direction, int level) override;
    void OnTlsEstablished() override;

    // With `delivered`, that sent message's state goes with the take (see
    // DueMessageHandout::TakeNext).
    bool ReserveNextMessage(DeliveredMsg* delivered = nullptr);
    void NextMessage();
    void DeliverySucceeded();
    // The reply to the data: the message delivered and the next one taken,
    // in one commit where the database allows.
    void DeliveredThenNext();
    void DeliveryDeferred();
    void DeliveryFailed(bool badRecipient);
    void StoreTranscript();
    void HandleReply(const char* line);
    void ParseCapability(const char* line);

    // The last command sent (CSmtpClient::Step).
    int DialogueState() const { return client_.CurrentStep(); }
    bool SessionEnded() const { return sessionEnded_; }

private:
    CSmtpDB& Db();
    bool IsLocalKey() const { return !key_.empty() && (key_[0] == 'L' || key_[0] == 'l'); }
    bool IsConnectionTest() const { return key_.rfind("TN", 0) == 0; }
    void ClearSessionFields();
    bool ChooseLocalServers();
    void ChooseSmartHost();
    void QueryMxHosts(const std::string& domain);
    void ConnectFirst();
    // Fail-over after a failed connect; false when nothing is left.
    bool TryNextHost();
    void ConnectToServer(const MailServerRecord& server);
    bool PrepareMessage(TakenBody& body);
    void ReleaseMessageFile();
    void CloseMessageFile();
    // The session's one temporary file name, made on first use: the name a
    // body held in memory goes by, written only when a notice needs it.
    const std::string& SessionFile();
    void RemoveSessionFile();
    // Before a notice: the body held in memory written to its file, which
    // the notice then owns (it deletes it).
    void HandBodyToNotice();
    // The next DATA bytes of the body (memory or file); false when none is
    // left to read.
    bool ReadBodyPiece(std::string& out);
    void EndSession();
    void EndWithoutConnection(bool deferred);
    void RecordBandwidth();
    std::string NoticeTranscript() const;
    // The session's lines, then the message's, closed by a separator: what
    // the message's outbound transcript gets.
    void CopyTranscript(CSessionLog& transcript) const;
    // A connection test's outcome, the first one only: the server's whole
    // reply, or why the connection failed.
    void NoteTestResult(const std::string& text);

    void SendMail();
    void ReplyError(int code);
    void StartSending();

    // A sent message whose delivered state is still to be stored: the state
    // with its transcript text, the transcript itself and the message's
    // lines, for storing it alone.
    struct SentMessage {
        DeliveredMsg msg;
        std::int64_t bodyId = 0; // its body stored in the database, 0 for none
        CSessionLog transcript;
        CSessionLog lines;
    };
    // The current message, answered 250, as a sent one; its file released.
    SentMessage FinishSentMessage();
    // Stores the sent message's state unless its take's commit did: false
    // when that cannot be done.
    bool RecordSent(SentMessage& sent);
    // A sent message whose state could not be stored: nothing more goes out
    // on this connection (the caller closes it); the row stays reserved and
    // is sent again later, which beats losing it; its transcript goes at the
    // close.
    void GiveUpAfter(SentMessage& sent);
    // From the second message of a session on, the next one is taken ahead
    // while the peer answers the current one, by the key's shared taker:
    // the takes of sessions that finish together share its commit.
    // With `sent`, its state goes in the take's commit.
    void StartTakeAhead(SentMessage* sent);
    // A take the session waits for, done by the key's shared taker when the
    // session has joined it and its connection is open: it has its
    // statements ready and shares its commit with the other sessions'
    // takes. NotTaken as well when the taker did not run it; the session
    // then takes on its own connection (a sent message whose state went
    // with the take is `stored`).
    DueMessageHandout::Take TakeThroughKeyTakes(int64_t retryAt, MessageRecord& record, TakenBody& body,
                                                DeliveredMsg* delivered);
    // Waits for the take ahead and stores the sent message that went with
    // it; false, after GiveUpAfter, when that cannot be done (nothing is
    // taken then).
    bool CollectTakeAhead(TakeAhead::Result& taken);
    // A message taken ahead waited out the transfer before it. With less
    // than half its reservation left it is reserved afresh, so that its own
    // transfer runs inside one; false when its row changed meanwhile (its
    // reservation ran out and another session of the key took it) or the
    // renewal failed: it is not sent here then.
    bool KeepReservation(TakeAhead::Result& taken);
    // The message the take ahead took made current; false when none was
    // taken, it is no longer this session's, or it cannot go out (its
    // outcome recorded).
    bool UseTakenAhead(TakeAhead::Result& taken);
    // A take ahead that runs while the session goes another way: collected,
    // its sent message stored and what it took given back. False as
    // CollectTakeAhead.
    bool SettleTakeAhead();
    // A stop's give-back of the current message, taken and not finished,
    // while none of it has gone to the peer.
    void GiveBackUnsentMessage();

    std::string key_;
    DueMessageHandout* dueMessages_ = nullptr;
    CSendThread* owner_ = nullptr;
    MailServerRecord server_;
    std::vector<MailServerRecord> remainingServers_;
    std::multimap<int, std::string> mxHosts_;
    std::vector<uint32_t> foundAddresses_; // A records of a domain without MX
    bool useAddresses_ = false;            // connect to foundAddresses_ (no MX)
    bool dnsError_ = false;                // a look-up failed temporarily
    bool nullMx_ = false;                  // the domain accepts no mail
    std::string peerName_;
    std::string peerAddress_;

    MessageRecord message_; // as read before its take
    int64_t takenRetryAt_ = 0; // the reservation its take set
    std::string tempFile_;
    std::string sessionFile_;
    // The body streamed from memory (the usual case); otherwise from tempFile_.
    bool bodyInMemory_ = false;
    bool bodyOpen_ = false; // the body is being sent
    std::string body_;
    size_t bodySent_ = 0;
    std::string sender_;
    std::string recipient_;
    bool delivered_ = false;
    bool finalised_ = true;
    int64_t transcriptMessageId_ = 0;
    bool sessionEnded_ = false;
    bool sessionCounted_ = false; // the handout counts this session

    // A reply line longer than the reader takes is cut, and its rest is
    // never read as a reply of its own.
    CSmtpClient client_{*this, 2, CReplyLineAssembler::Overflow::RestDropped};
    std::ifstream file_;
    SmtpDotStuffer stuffer_;

    CSessionLog sessionTranscript_;
    CSessionLog messageTranscript_;

    std::string* testResult_ = nullptr;

    std::unique_ptr<TakeAhead> ahead_;
    std::optional<SentMessage> sentAhead_; // goes with the running take ahead
};
