#pragma once
// CRouterThread: the single worker between reception and delivery. Each
// pass takes every complete message of the Inbound folder, decides every
// recipient from its control file, stores one messages row per recipient
// with that recipient's rewritten copy, and then asks for deliveries.
// Nothing accepted is lost or stored twice: the recipients are marked pending
// in the control file before their rows, which are stored in one transaction
// per message, and the queue files go only when all is done.
#include "SMTPEngine/router/ControlFileGroup.h"
#include "SMTPEngine/router/CopyWriter.h"
#include "SMTPEngine/router/FileRemover.h"
#include "SMTPEngine/router/FreedMemoryReturn.h"
#include "SMTPEngine/router/RouteControl.h"
#include "SMTPEngine/router/RouteRewrite.h"
#include "database/messages/MessageRecord.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"
#include "foundation/threads/Thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CEventSocket;
class CMimeMessage;
class CSmtpDB;
struct DisclaimerItem;
struct PopSourceRecord;
struct Services;

// What the router asks of the engine's pools; null until they exist.
class DeliverySpawner {
public:
    virtual ~DeliverySpawner() = default;
    virtual void SpawnSendThreads(const std::string& destinationKey, int dueCount) = 0;
    virtual void SpawnPopThread(const PopSourceRecord& account) = 0;
};

// The redirect copy's file: the header, then the message's lines, each
// whole and ending in CR LF. False when a file cannot be opened or written.
bool WriteRedirectCopy(const std::string& messageFile, const std::string& outFile, const std::string& header);

// One alert file read: its header lines' values and its body lines.
struct AlertMessage {
    std::string recipientDomain;
    std::string recipientMailbox;
    std::string body;
    std::string subject;
    std::string from;
    std::string to;
    std::string rcpt;
    std::string fileName;
    bool attachMessage = false; // "x-attach-msg: yes", exactly
};

// Replaces the macros of one alert line (names without regard to case, in
// one pass): in the body the values are HTML-escaped, in a header line they
// lose their line breaks.
std::string ExpandAlertMacros(const std::string& line, const std::vector<std::pair<std::string, std::string>>& macros,
                              bool body);

class CRouterThread : public CThread {
public:
    // Handle 0 ends the thread; `queued` (may be null) asks for a pass now;
    // `services` gives the texts of the notices the router writes itself.
    CRouterThread(qm::Waitable* shutdown, qm::Waitable* queued, Services& services);
    ~CRouterThread() override;

    // One routing pass over the folder; answers how many messages were
    // finished (their queue files removed).
    int RoutingPass(const std::string& inbound);

    bool ReadControlFile(const std::string& path);
    bool RouteMessage(MessageRecord& message);
    // A fetched message: each recipient is screened on its own (header list,
    // own log id and transcript) and gets its row without notices.
    bool RoutePopMessage(MessageRecord& message);
    // 6 or 2 for a recipient filed into "admin" or "spam"; may add text
    // modifications to the section.
    void DecideQuarantine(const std::string& fileinto, CCtlParameters& rcpt, int& state);
    // True when the recipient is done (its row stored, or none due); false
    // when it must be tried again in a later pass.
    bool DeliverRecipient(CCtlParameters& rcpt, const MessageRecord& message, int state, bool notify);
    // Starts send threads for the destinations with due messages, and POP
    // threads for the accounts due; true when some message was due.
    bool ScheduleDeliveries();
    // Runs a helper socket of the batch filter to its end in this thread's
    // wait; false when the stop event or WM_QUIT ended it (the router's own
    // loop then ends after this pass).
    // The socket is prepared with HelperRunningFlag and clears it when done.
    bool RunHelperSocket(CEventSocket& socket, bool spamDaemon);
    char& HelperRunningFlag(bool spamDaemon) { return spamDaemon ? spamRunning_ : verifyRunning_; }
    void ClearDisclaimerCache();
    // Inserts the recipient's disclaimers into its rewritten copy; answers
    // the ids of the stored disclaimers that went in.
    std::vector<int64_t> ApplyDisclaimers(const CCtlParameters& rcpt, const std::string& messageFile);
    // Disclaimer `index` (from 1); the stored disclaimer's id when it went
    // in, else 0. `changed` is set when the message changed.
    int64_t ApplyDisclaimer(CMimeMessage& message, const CCtlParameters& rcpt, int index, bool& changed);

    // Set by the disclaimer pages when a disclaimer changes.
    std::atomic<bool> disclaimerReload{false};

    // Seams: the connection (else the thread's own), the clock, the pools.
    void UseDatabase(CSmtpDB* db) { db_ = db; }
    void SetTickSource(std::function<uint32_t()> tick) { tick_ = std::move(tick); }
    void SetSpawner(DeliverySpawner* spawner) { spawner_ = spawner; }
    void SetMemoryRelease(std::function<void()> release) { freedMemory_ = FreedMemoryReturn(std::move(release)); }
    const RouteControl& Control() const { return control_; }

protected:
    bool OnStartup() override;
    bool OnHandleSignalled(int index) override;
    void OnTimer() override;
    void OnShutdown() override;

    // Stores a copy for a redirect address: the Received header and the
    // message unchanged. False (logged) when the copy could not be made.
    virtual bool SendRedirectCopy(const std::string& address, const MessageRecord& message);
    // Queues every alert the rules composed for the message and deletes
    // its file; an alert without a to-address is not sent.
    virtual void SendAlerts(const MessageRecord& message);
    void ReadAlertTemplate(AlertMessage& alert);
    // A recipient that is a learning address: a delivered row, and the
    // attached messages saved for Bayesian learning (a notice to the sender
    // when there is none). False only for an unknown learning kind, or when
    // the row could not be stored.
    virtual bool LearnFromForward(CCtlParameters& rcpt, MessageRecord& row);
    virtual void SendPermFailureDSN(const MessageRecord& row, const std::string& transcript,
                                    const std::string& messageFile);
    // The BATV return path of a local sender; unchanged while BATV is off
    // or without a key.
    virtual std::string SignReturnPath(const std::string& address);

private:
    // A recipient's row, made and ready to be stored, and what its commit
    // brings with it.
    struct ReadyRow {
        MessageRecord row;
        CCtlParameters* rcpt = nullptr;
        std::vector<int64_t> disclaimerIds;
        // The copy's number with copies_ while its file is still being
        // written; the row's messageFile is empty until then.
        size_t copy = kNoCopy;
    };
    static constexpr size_t kNoCopy = size_t(-1);
    enum class Prepared { Row, Done, Failed };
    // Everything of DeliverRecipient before the store: Row with the row
    // ready, else Done or Failed (a learning recipient stores its own row).
    Prepared PrepareRow(CCtlParameters& rcpt, const MessageRecord& message, int state, bool notify, ReadyRow& ready);
    // What follows a row's commit: disclaimer use and automatic exemption.
    void AfterStored(const ReadyRow& ready);
    // Stores the rows of the recipients whose pending marks are on disk in
    // one transaction and marks them done; when that transaction fails, each
    // on its own, so that one row that cannot be stored holds back no other.
    // False when a row is left for a later pass.
    bool StoreTogether(std::vector<ReadyRow>& ready);
    // The used copies of committed rows go.
    void RemoveCopies(const std::vector<ReadyRow>& ready);
    // Marks the stored rows' recipients done; false when one is left.
    bool MarkStored(std::vector<ReadyRow>& ready, const std::vector<bool>& stored);

    // A plain message (no redirect, alert, learning address, fetched mail,
    // address listed twice, nothing stored by an earlier pass) is held:
    // its rows are made and its pending marks written, and the marks of
    // the held messages are synced together and their rows committed in one
    // transaction. A message's rows wait for at most this many others.
    static constexpr size_t kHeldMessages = 32;
    // A held recipient's small copy stays in memory until its row is stored,
    // when storing keeps it whole and the held copies' bytes stay within a
    // bound: no file is then made, written, read back and removed for it.
    bool KeepInMemory(const std::string& copy);
    struct HeldMessage {
        std::string path;
        RouteControl control;
        std::vector<ReadyRow> rows;
        bool allDone = true;
    };
    // Whether the message just read may be held.
    bool Holdable() const;
    // Whether the recipient's copy is the rewrite alone, with no disclaimer
    // or signature that works on its file.
    bool PlainCopy(const CCtlParameters& rcpt, int state) const;
    // Gives the held rows the files of their copies; a row whose copy could
    // not be written is dropped, its message left for a later pass.
    void TakeCopies();
    void HoldMessage(MessageRecord& message);
    // Stores the held messages' rows and finishes them in their order;
    // answers how many were finished.
    int ReleaseHeld();
    // After a message's routing: its marks written when it is not done, its
    // queue files removed when it is. True when it is done.
    bool FinishMessage(const std::string& path, bool done);
    // What RouteMessage and HoldMessage do first: loop check, time, sender.
    void StartMessage(MessageRecord& message);
    // The recipient's state from its discard, loop and fileinto marks.
    int StateOf(CCtlParameters& rcpt);
    CSmtpDB& Db();
    uint32_t Tick() const;
    // A language text, formatted, to the Routing log.
    template <typename... Args>
    void LogText(int id, Args... args) {
        CStr text;
        text.FormatResource(id, args...);
        LogLine(text, LogRouting);
    }
    // Stores the row; the body file is deleted after the commit when `temporary`.
    bool StoreRow(MessageRecord& row, bool temporary);
    // The message's time, kept in the control file so that every pass gives
    // its rows the same one.
    void TakenAt(MessageRecord& message);
    // Whether the recipient's row is in the database (after a crash).
    bool RowCommitted(const CCtlParameters& rcpt, const MessageRecord& message);
    void AutoExempt(const MessageRecord& row);
    bool MarkDone(CCtlParameters& rcpt);
    // One write of the control file marks the recipients still to be stored
    // as pending; `markedNow` tells which it marked. False when it failed.
    bool MarkPendingTogether(std::vector<bool>& markedNow);
    std::string CopyToTemp(const std::string& file);
    // The DomainKeys and DKIM signatures the message parameters ask for.
    void SignCopy(const std::string& file);

    Services& services_;
    RouteControl control_;
    std::string controlPath_;
    std::string messagePath_;
    bool messageLogged_ = false;
    // Routed marks set since the control file was last written.
    bool marksUnsaved_ = false;
    bool looping_ = false;
    RewriteSettings rewrite_;
    std::string tempFolder_;
    CSmtpDB* db_ = nullptr;
    std::function<uint32_t()> tick_;
    DeliverySpawner* spawner_ = nullptr;
    FreedMemoryReturn freedMemory_;
    // Used copies and finished control files; emptied by the end of a pass.
    FileRemover remover_;
    std::vector<HeldMessage> held_;
    ControlFileGroup heldControls_;
    // The plain copies of held messages, written while the next are decided.
    CopyWriter copies_;
    // The bytes of held copies kept in memory instead (KeepInMemory).
    size_t heldCopyBytes_ = 0;
    bool holding_ = false;
    // Prepared stored disclaimers by id; emptied when disclaimerReload is set.
    std::map<int64_t, std::shared_ptr<const DisclaimerItem>> disclaimerCache_;
    char verifyRunning_ = 0;
    char spamRunning_ = 0;
};
