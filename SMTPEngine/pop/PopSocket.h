#pragma once
// CPopSocket: one POP3 session for one external account. It connects (with
// STLS or implicit TLS as the account asks), logs on with APOP or USER/PASS,
// lists the mailbox, deletes what was fetched before and is due, fetches the
// new messages into the Inbound queue (PopIntake.cpp) and quits. Which
// messages are new is remembered by their UIDL.
//
// Where the server offers PIPELINING, several RETR and DELE commands are on
// their way at once. Messages that finish together are stored as one group:
// their files are synced in one pass, and their recipients and UIDLs are
// recorded in one commit. A message is deleted on the server only after its
// group was stored and recorded.
//
// A message ends only at CR LF "." CR LF (foundation/mail/DataLines.h); a
// bare LF or CR is its own. Every RETR, DELE and NOOP is answered by "+OK"
// or "-ERR" in the order sent, and a message is stored only once the reply
// after it has shown that it ended where the server ended it (NOOP asks for
// one when no other command is due), and only when it arrived with about
// the size the listing gave. A line that is neither where a reply is due, or
// a reply after a message far from its listed size, means the server's lines
// and the commands are out of step: the message whose end is in doubt is
// neither stored nor deleted, the ones received before it are stored, no
// DELE sent at or after the lost step takes effect (RSET undoes them) and
// the session ends with QUIT, reading nothing more; the stored ones are
// deleted by the next session, which finds their UIDLs. A close before a reply
// confirmed the last message's end keeps it only when its size agrees with
// the listing. The doubtful message is fetched again alone, after the
// others, in a later session; in doubt again, it is left on the server and
// skipped (DoubtfulMessages.h).
//
// A message whose header section the header list cannot hold whole, or
// that names no recipient of the account's domain, is neither stored nor
// deleted: it is left on the server and skipped from now on.
#include "SMTPEngine/pop/DoubtfulMessages.h"
#include "database/connection/Records.h"
#include "foundation/mail/DataLines.h"
#include "foundation/text/HeaderList.h"
#include "foundation/text/Str.h"
#include "foundation/tls/SSLSocket.h"
#include "platform/UniqueFd.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

class CSmtpDB;
class DbCall;

class CPopSocket : public CSSLSocket {
    // RETR, DELE and NOOP commands awaiting their reply, in the order sent.
    struct SentCommand {
        int state;
        int number;
        int64_t size; // listed
    };

public:
    enum SessionState {
        StateGreeting = 0,
        StateCapa = 1,
        StateUser = 2,
        StatePass = 3,
        StateApop = 4,
        StateStls = 6,
        StateStat = 7,
        StateList = 8,
        StateRetr = 9,
        StateDele = 10,
        StateUidl = 11,
        StateQuit = 12,
        StateNoop = 13,
        StateRset = 14,
    };
    enum TlsMode { TlsNever = 0, TlsIfOffered = 1, TlsRequired = 2, TlsImplicit = 3 };
    static constexpr int kLogTypePop = 8;
    // The longest reply line, and the longest piece of a message line.
    static constexpr size_t kMaxLine = DataLineReader::kDataPiece;
    // Commands on their way at once when the server offers PIPELINING.
    static constexpr size_t kPipelineWindow = 16;
    // Fetched messages stored and recorded together at most.
    static constexpr size_t kGroupSize = 32;

    explicit CPopSocket(const PopSourceRecord& account);
    ~CPopSocket() override;

    // Set before Start: the thread's database connection, who takes the
    // account's host back, and in test mode where the outcome text goes.
    void SetDatabase(std::function<CSmtpDB&()> db) { db_ = std::move(db); }
    void SetHostRelease(std::function<void()> release) { release_ = std::move(release); }
    void SetTestResult(std::string* result) { testResult_ = result; }
    bool IsTest() const { return testResult_ != nullptr; }

    void Start();

    void CloseSocket() override;
    void OnConnect(bool ok, int error) override;
    void OnReceive(int fill) override;
    void OnWritable() override {}
    void OnClose(int error) override;
    bool AcceptAddress(uint32_t) override { return true; }
    void OnTlsEstablished() override;
    virtual void SendCommand(const std::string& line);

    void HandleReply(const std::string& line);
    // The next commands of the retrieval: deletions first, then retrievals,
    // as many as the server takes at once; the fetched messages are stored
    // when their group is full or no other message is on its way; QUIT once
    // nothing is left.
    void NextCommand();

    // Intake (PopIntake.cpp).
    void ResetMessage();
    // One piece of a message line: the whole line, or a part of one longer
    // than kMaxLine; lineStart tells whether it begins the line (after any
    // line end, LF alone included).
    void WriteMessageLine(const std::string& piece, bool lineStart);
    void FinishMessage();
    void AddRecipient(const std::string& address, DbCall& call);
    void AddRecipientsFromReceived(DbCall& call);
    void AddRecipientsFromHeaders(DbCall& call);
    void AddRecipientsFromHeader(const char* name, DbCall& call);
    // The control file's text of the current message.
    std::string ControlFileText() const;

    int SessionState() const { return state_; }
    bool SessionEnded() const { return sessionEnded_; }
    const PopSourceRecord& Account() const { return account_; }

private:
    CSmtpDB& Db() { return db_(); }
    void HandleError(const std::string& line);
    void EndCapabilities();
    void Authenticate();
    void SendUser();
    void SendQuit();
    void Refuse(int textId, int level = 4);
    void ListingLine(const std::string& line);
    const PopUidlRecord* KnownUidl(const std::string& uidl);
    // The reply answers the oldest command still waiting and confirms the
    // end of the message before it; false when that message's size is far
    // from the listed one, so that the reply may be part of it: the session
    // is then out of step.
    bool AnswerFor();
    // The first message of the queue.
    void SendRetr(std::deque<std::pair<int, int64_t>>& queue);
    void SendDele(int number);
    void SendNoop();
    bool RetrievalOnItsWay() const;
    // A reply line's bytes; the rest of a reply longer than kMaxLine is
    // dropped, never read as a reply.
    void ReadReplyBytes(ByteBuffer& buffer);
    // NUL and Ctrl-Z (0x1A) read from the server become blanks, in replies
    // and messages alike.
    static void BlankNulAndEof(std::string& text);
    void StartMessage();
    // afterCrLf: the piece begins a line that follows CR LF.
    void ReceiveLine(const std::string& piece, bool afterCrLf);
    void GatherHeaderPiece(const std::string& piece);
    // A line that is no reply came where the reply to a command was due.
    void OutOfStep(const SentCommand& due);
    // The server's lines and the commands are out of step from the oldest
    // command awaiting its reply on: the message whose end no reply has
    // confirmed yet is dropped, those before it are stored, a deletion
    // awaiting its reply is undone, and the session ends with QUIT.
    void LoseStep();
    void DropUnconfirmedMessage();
    // The message whose end no reply has confirmed yet arrived far from its
    // listed size.
    bool UnconfirmedSizeIsOff() const;
    // Remembers the doubt about the message's end by its UIDL.
    void NoteDoubt(int number);
    // The message is left on the server and skipped from now on; the
    // administrators learn of it once.
    void LeaveOnServer(int number, DoubtfulMessages::Cause cause);
    void AnnounceSkip(int number, const std::string& uidl, DoubtfulMessages::Cause cause);
    bool FlushMessageFile();
    void DiscardMessageFile();
    // A line logged about a message once its group's outcome is known.
    struct HeldLine {
        CStr text;
        int direction;
        int level;
    };
    // What becomes of a fetched message.
    enum class Intake {
        Queued,      // it has recipients and went into the Inbound group
        Discarded,   // each of its recipients had it already
        LeftOnServer // neither recorded nor deleted, and skipped from now on
    };
    // A message received whole, waiting for the others of its group.
    struct FetchedMessage {
        int number = 0;
        std::string file;
        qm::UniqueFd fd;
        CMsgHeaders headers;
        Intake intake = Intake::Discarded;
        DoubtfulMessages::Cause leftBecause = DoubtfulMessages::Cause::EndInDoubt;
        std::vector<HeldLine> lines;
    };
    // Stores the fetched messages but the one whose end no reply has
    // confirmed yet.
    void StoreFetched();
    // Recipients, client address and UIDL of one message, on the group's
    // call, and what becomes of it. A header section that is not whole is
    // not searched: the message is left on the server. What it has to say is
    // held in the message's lines.
    void TakeFetched(FetchedMessage& message, DbCall& call);
    // The message is left on the server for that cause, with its lines.
    void LeaveFetched(FetchedMessage& message, DoubtfulMessages::Cause cause);
    // Holds a line of the message being taken, so that each message's lines
    // stay together with its outcome in the log.
    void LogForMessage(const CStr& text, int direction, int level);
    void LogHeldLines(const FetchedMessage& message);
    void DropFetched();
    int64_t AddressDomain(const std::string& address);
    void EndSession();
    void NoteTestResult(const std::string& text);
    std::string DomainName();

    PopSourceRecord account_;
    std::function<CSmtpDB&()> db_;
    std::function<void()> release_;
    std::string* testResult_ = nullptr;
    bool sessionEnded_ = false;

    int state_ = StateGreeting;
    int receivedLevel_ = 2;
    bool stlsOffered_ = false;
    bool respCodes_ = false;
    bool stlsSent_ = false;
    bool uidlComplete_ = false;
    bool succeeded_ = false;
    bool hasTimestamp_ = false;
    bool pipelining_ = false;
    std::string apopInput_;
    int messageCount_ = 0;
    int64_t emergencyCutoff_ = 0;

    std::map<int, std::string> uidls_;
    std::set<std::string> listedUidls_;
    std::deque<std::pair<int, int64_t>> retrieveQueue_;
    // Messages whose end was in doubt before: fetched after the others, each
    // alone, with no other command on its way until it has ended.
    std::deque<std::pair<int, int64_t>> aloneQueue_;
    int alone_ = 0;         // the message fetched alone now; 0 none
    bool draining_ = false; // out of step: nothing the server sends is read
    std::deque<int> deleteQueue_;
    std::set<int> requeued_; // refused RETRs already put back this session
    std::deque<SentCommand> sent_;
    std::vector<FetchedMessage> fetched_;
    // Read once per session: the account's stored UIDLs and the domain of
    // each address met.
    std::map<std::string, PopUidlRecord> knownUidls_;
    bool knownUidlsRead_ = false;
    std::map<std::string, int64_t> addressDomains_;
    std::string inbound_;

    // The message being received.
    int current_ = 0;
    int64_t currentSize_ = 0;
    bool receiving_ = false;
    std::string messageFile_;
    qm::UniqueFd file_;
    std::string fileBuffer_; // written out in large pieces
    bool fileFailed_ = false;
    int64_t messageBytes_ = 0; // received of the message, as stored
    CMsgHeaders headers_;
    bool headersComplete_ = false;
    HeaderLineGatherer headerLine_; // the pieces of the header line being read
    bool messageLineEnded_ = true; // the next piece begins a line
    DataLineReader messageLines_;
    // A message received whose end no reply has followed yet; 0 none. It is
    // not stored until one has. Its size as received and as listed.
    int unconfirmedEnd_ = 0;
    int64_t unconfirmedBytes_ = 0;
    int64_t unconfirmedListed_ = 0;
    std::string duplicateKey_;
    bool collectedBefore_ = false; // a recipient of the domain had it already
    std::vector<std::string> recipients_;
    std::string clientIp_;
    std::vector<HeldLine> heldLines_;
    std::string domainName_;

    // What is read of the current reply line, at most kMaxLine bytes.
    std::string line_;
    bool skippingReply_ = false; // dropping the rest of an over-long reply
};
