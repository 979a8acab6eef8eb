#pragma once
// CRemoteSocket: the server side of one inbound SMTP connection. Each receive
// thread owns one and reuses it for every connection the engine hands it. It
// reads command lines, answers them, receives the message into the Inbound
// queue and leaves a messages row for every refused command and for a
// connection that ended without a message.
#include "foundation/mail/DataLines.h"
#include "platform/UniqueFd.h"
#include "screening/SieveQM.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

class CSmtpDB;
struct AuthServerRecord;
struct DomainRecord;
struct SmtpLogonAccount;
class CReceiveThread;
struct Services;

class CRemoteSocket : public CSieveQM {
public:
    // The longest single EHLO delay or tarpit wait: a growing tarpit would
    // otherwise hold a receive thread for ever.
    static constexpr int64_t kMaxDelaySeconds = 180;
    // A command line longer than this (line end included) is refused whole.
    static constexpr size_t kMaxCommandLine = 512;
    // Data lines are written in pieces of at most this many bytes.
    static constexpr size_t kDataPiece = DataLineReader::kDataPiece;

    // The steps of an accepted message's end, in order (the states of its
    // files: foundation/files/QueueFiles.h). A test makes the process end
    // hard at one of them by naming its number in QM_END_AT_QUEUE_STEP,
    // which each session reads when it is made.
    enum class QueueStep {
        DataEnded = 1,  // the "." line read; the message file still open
        MessageClosed,  // written out and closed; the DATA rules come next
        RulesDone,      // the message accepted; the control file comes next
        MessageSynced,  // the message file on disk, the control file under its temporary name
        ControlWritten, // the control file on disk: the message is committed
        Unlocked,       // the lock gone: the router may take it
        Acknowledged,   // the client told 250
    };

    CRemoteSocket();
    ~CRemoteSocket() override;

    // Once, on the owning thread: its database connection, thread id and
    // the program's parts (null for a session tested alone: no IP shield).
    void Bind(CSmtpDB* db, unsigned int threadId, Services* services);
    // A new connection (message 1026): the socket and the listener's port word.
    void StartSession(qm::UniqueFd socket, unsigned int portWord);

    void OnReceive(int fill) override;
    void OnClose(int error) override;

    int SessionNumber() const { return sessionNumber_; }
    CSmtpDB* Db() const { return db_; }

    // The owning thread runs the helpers and the waits; without one (tests
    // of the session alone) helpers answer "no result" and waits are skipped.
    void SetReceiveThread(CReceiveThread* thread) { thread_ = thread; }
    // A close that came while rules ran, to be handled when they end.
    bool ClosePending() const { return closePending_; }
    void SetHelperRunning(bool running) { helperRunning_ = running; }
    bool HelperRunning() const { return helperRunning_; }
    void RestartIdleClock() { NoteActivity(); }

    // Seams for tests: the clock of greylisting and dynamic screening
    // (seconds since 1970 UTC) and the wait of the EHLO delay and the
    // tarpit (milliseconds; true when the listener stopped).
    void SetClockForTesting(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    void SetWaitForTesting(std::function<bool(uint32_t)> wait) { wait_ = std::move(wait); }
    // Session-command requests a stage's rules make, for tests that need
    // them without a rule that issues them.
    void SetRequestsForTesting(int stage, RequestSet requests) { requestsForTesting_.at(size_t(stage)) = requests; }

    // The Sieve side: nothing runs while a close is pending.
    bool BeginScript(const SieveScriptEntry& entry) override;
    bool EvaluateTest(const SieveTest& test) override;
    bool ExecuteCommand(const SieveCommand& command) override;
    // Helpers run to their end inside the receive thread's wait.
    bool VerifyAtServer(const std::string& address, const std::string& domain, const MailServerRecord& server) override;
    bool VerifyByCallback(const std::string& domain, const std::multimap<uint16_t, std::string>& mxHosts,
                          int64_t recipientDomainId, const DomainRecord& recipientDomain, const std::string& sender,
                          int mode, bool& error, std::string& errorText) override;
    bool CheckWithSpamd(const std::string& text, SpamdResult& result) override;

    // The screening steps of the stages.
    bool ScreenConnection();
    bool CountBadRecipient();
    bool CheckGreylist();
    bool CheckBounceAddress(const std::string& recipient);
    void EhloDelay();

private:
    enum Mode { CommandMode = 1, DataMode = 2 };

    void ResetSession();
    void ResetTransaction();
    bool RunDataStage();
    // Handles a close that came while rules or a helper ran; true when it did.
    bool RunPendingClose();
    void HeloStage();
    void MailStage(int64_t declared);
    void RcptStage();
    void CountForTarpit();
    void DoVrfy(const std::string& argument);
    // The connection stage: its rules, then the greeting.
    void OnConnected();
    // A stage's rules and what their outcome asks for: the refusal reply and
    // row, the disconnect. True when the stage goes on.
    bool RunStage(SmtpStage stage, const std::string* recipient = nullptr);
    // The rules of a stage between their two log lines.
    StageOutcome RunLoggedStageRules(SmtpStage stage, const std::string* recipient);

    void TakeCommandByte(char byte);
    void TakeDataPiece(const std::string& piece, bool lineStart);
    bool ProcessCommand(std::string line);

    void DoHelo(const std::string& argument, bool extended);
    void DoMail(const std::string& argument);
    void DoRcpt(const std::string& argument);
    void DoData();
    void DoRset();
    void DoUnknown();

    // Data lines and the end of the message.
    // Clears what the header block of the last message left, and its size.
    void ResetHeaders();
    void WriteDataLine(const std::string& line, bool lineStart);
    void NoteHeaderLine(const std::string& line);
    // The header block, line by line as the pieces of the data arrive, into
    // the header list the rules, the signature checks and the hop count read.
    void GatherHeaderPiece(const std::string& piece);
    void TakeHeaderLine();
    void EndHeaders();
    void EndOfData();
    bool IsCompliant() const;
    // The message file, the control file and their names on disk; false
    // when any could not be written or synced. `unlocked`: the lock file
    // became the control file.
    bool CommitMessageFiles(bool& unlocked);
    // The reply, the recipients' rows; the message's files go.
    void RefuseMessage(const std::string& reply, MessageReason reason);
    void ReleaseRefusedFile();
    void EmergencyCutOff();
    // Flushes and closes the message file, keeping a descriptor of it for
    // its sync; false when any failed.
    bool CloseMessageFile();
    void DiscardMessageFiles();
    // The test's hard end, when it names this step.
    void ReachedQueueStep(QueueStep step) const;
    static int QueueStepToEndAt();

    // Replies and the log.
    void Reply(int code, int textId, ...);
    void SendText(const std::string& line, int level = 2);
    void Note(const std::string& text, int level);

    // Rows.
    void WriteRejectionRow(MessageReason reason, int64_t scriptId = 0);
    // One row per recipient entry; entryDecides takes each entry's deciding
    // rule, and its own reason unless one is given.
    void WriteRecipientRows(int16_t state, MessageReason reason, bool deleteFile, int64_t scriptId = 0,
                            bool entryDecides = false);
    void StoreTranscript();
    void HandOnLongSessionLog();
    void RecordBandwidth();

    int64_t NowSeconds() const;
    // Waits on the listener's stop, capped at kMaxDelaySeconds; true when stopped.
    bool DelayFor(int64_t seconds);
    void ReadDynamicScreenSettings();
    // A blocked client address: the connection closes without a reply.
    bool ClosedByScreening();
    int64_t RuleThatRequested(SessionRequest request) const;
    void CloseWithRowsForEntries(MessageReason reason, int64_t scriptId);

    CSmtpDB* db_ = nullptr;
    Services* services_ = nullptr;
    CReceiveThread* thread_ = nullptr;
    std::function<int64_t()> clock_;
    std::function<bool(uint32_t)> wait_;
    unsigned int threadId_ = 0;
    int sessionNumber_ = 0;
    unsigned int portWord_ = 0;

    std::string line_;
    bool lineTooLong_ = false;
    int mode_ = CommandMode;
    bool heloSeen_ = false;
    bool extended_ = false;
    bool mailGiven_ = false;
    bool rcptAccepted_ = false;
    bool cleanEnd_ = false;
    bool rowWritten_ = false;
    bool transcriptStored_ = false;
    bool transcriptInParts_ = false; // a long connection's first parts are stored
    int errorCount_ = 0;

    // The message being received.
    std::string messageFile_;
    std::FILE* messageHandle_ = nullptr;
    qm::UniqueFd messageSync_; // from the message file's close to its sync
    bool writeFailed_ = false;
    bool headersEnded_ = false;
    DataLineReader dataLines_;
    int endAtQueueStep_ = QueueStepToEndAt(); // 0 none
    int64_t emergencyCutoff_ = 0; // bytes; 0 none
    bool cutOff_ = false;
    int dateHeaders_ = 0, fromHeaders_ = 0, senderHeaders_ = 0, subjectHeaders_ = 0;
    // The first From, Sender and Subject values; at the header block's end
    // the state's sender text is made of the first two.
    std::string fromHeader_, senderHeader_, subjectHeader_;
    HeaderLineGatherer headerLine_; // the header line whose pieces are arriving

    std::string heloName_;

    // A close during rules or a helper waits for them to end.
    bool rulesRunning_ = false;
    bool closePending_ = false;
    int pendingCloseError_ = 0;
    bool helperRunning_ = false;

    // Tarpit: once asked for, every command but QUIT waits, longer each time.
    bool tarpitActive_ = false;
    int tarpitCount_ = 0;
    int tarpitThreshold_ = 0;
    int64_t tarpitDelay_ = 0;
    double tarpitScale_ = 0.0;

    bool authStageDone_ = false;
    bool connectionScreened_ = false;
    bool ehloDelayDone_ = false;
    // Dynamic screening of the client address.
    bool dynamicScreenOn_ = false;
    bool closeOnRcptError_ = false;
    bool screenConnections_ = false;
    int badRcptCount_ = 0;
    int badRcptThreshold_ = 0;
    int64_t connectionInterval_ = 0; // seconds
    int connectionThreshold_ = 0;
    int64_t screeningInterval_ = 0; // seconds
    DynamicScreenRecord screeningRow_;
    int greylistMinutes_ = 0;
    // A learning address was accepted: the DATA rules do not run.
    bool learningAccepted_ = false;
    std::array<RequestSet, 7> requestsForTesting_{};
    // The connection stage refused the client: it gets 503 to everything but QUIT.
    bool connectionRefused_ = false;

    // ---- AUTH, STARTTLS and implicit TLS (RemoteSocketAuth.cpp, RemoteSocketTls.cpp)
public:
    // The listener's port word has this flag for the port that is TLS from the first byte.
    static constexpr unsigned int kImplicitTlsFlag = 0x100000;
    enum AuthState { AuthNone = 0, AuthCramResponse = 1, AuthLoginUser = 2, AuthLoginPassword = 3 };

    // Plain: the given password equals the stored one. CRAM-MD5: the digest
    // after the response's first blank is the HMAC-MD5 of the challenge keyed
    // with the stored password. An empty stored or given password never matches.
    static bool CheckPassword(const std::string& stored, const std::string& given, bool cram,
                              const std::string& challenge);
    // A fresh CRAM-MD5 challenge (a Message-ID) naming the host.
    static std::string MakeCramChallenge(const std::string& host);
    // The command line as the session log and the transcript keep it: AUTH
    // secrets masked.
    std::string LoggedCommandLine(const std::string& line) const;
    void OnTlsEstablished() override;
    bool IsAuthenticated() const { return authenticated_; }
    int CurrentAuthState() const { return authState_; }

private:
    void ResetAuthSession();
    void DoAuth(const std::string& argument);
    void ContinueAuth(const std::string& line);
    void FinishAuth(bool cram, const std::string& secret);
    bool Authenticate(const SmtpLogonAccount& account, bool cram, const std::string& secret);
    bool AuthenticateAtSources(const DomainRecord& domain, const std::string& address, const std::string& password);
    // An SMTP verification source asked, by the receive thread's helper,
    // whether it takes the log-on; false without a thread.
    bool AskSmtpSource(const AuthServerRecord& source, const std::string& domainName, const std::string& user,
                       const std::string& password);
    bool AuthStage();
    void CountFailedAuth();
    // Dynamic screening blocks the client address from now on (bad
    // recipients and failed log-ons).
    void BlockClientAddress();
    bool DoStartTls();
    // The implicit-TLS port: true while the handshake must come first (the
    // connection stage waits for it).
    bool HoldForImplicitTls();
    bool StartTlsOffered() const;
    void SendEhloAuthLine();
    void SendEhloStartTlsLine();

    int authState_ = AuthNone;
    std::string authText_; // the LOGIN user name, or the CRAM-MD5 challenge
    bool authenticated_ = false;
    int failedAuthCount_ = 0;
};
