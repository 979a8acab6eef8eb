#pragma once
// CActionRecorder: what the rules decided during one SMTP transaction. It
// keeps one record for the connection stages (1 to 4), one for the RCPT
// command being screened (5), and one per accepted recipient for DATA (6);
// the session reads the current record after each stage to choose its
// reply, and each recipient's record becomes a section of the control file.
// A recorder belongs to one session and its thread: it takes no lock.
#include "database/connection/MessageCodes.h"

#include <cstdint>
#include <string>
#include <vector>

class CCtlParameters;
class CSessionLog;
struct SieveCommand;
struct SieveScriptEntry;

// One decision set.
struct CActionRecord {
    std::string rcpt;
    std::string dest; // destination key, e.g. "D:example.com"
    bool discard = false;
    std::string fileinto; // "hold", "admin", "spam" or empty
    std::string redirect; // comma-separated addresses
    bool redirectCopy = false;
    int64_t filterId = 0; // the rule that rejected
    int64_t fileintoFilterId = 0;
    MessageReason fileintoReason = MessageReason::None;
    int64_t domainId = 0;
    int64_t userId = 0;
    MessageReason reason = MessageReason::None;
    int16_t bayes = 0;  // 0 none, 3 learn as spam, 4 learn as ham
    float score = 0.0f;
    std::vector<std::string> textMods;    // "TAGHDR:", "ADDHDR:", "DELHDR:" entries
    std::vector<std::string> disclaimers; // "id: n" or "text:" references
    bool reject = false;
    bool disconnect = false;
    std::string error; // the whole reply line, ending in CR LF
    std::string scoreHeader;
    bool learnSpam = false;
    bool learnHam = false;
    bool spamFilterOff = false;

    // Empties every field but rcpt.
    void Clear();
    void CopyTo(CActionRecord& other) const { other = *this; }
};

class CActionRecorder {
public:
    using Entry = CActionRecord;

    CActionRecorder() { Reset(); }

    // Forgets the transaction: rule identity, phase, reply code, session and
    // RCPT records, recipient entries and alert texts.
    void Reset();
    // Starts a stage (SmtpStage 1 to 6); at DATA once per recipient.
    void SetPhase(int stage);
    int Phase() const { return phase_; }

    // A script is about to run: it becomes the rule identity. False (skip the
    // script) when the current record is rejected or already held.
    bool BeginRule(const SieveScriptEntry& entry);
    bool BeginRule(int64_t filterId, int64_t ownerId, MessageReason reason);
    // A script ended: a rejection it made is put down to it. A virus rule's
    // temporary rejection is its scan that could not run (VirusScanFailed).
    void NoteDecidingRule(int64_t filterId);
    // A temporary rejection after a failed lookup or verification gets
    // reason LookupFailed, unless a virus scan that could not run made it.
    void MarkLookupFailure();
    // After the RCPT rules: MarkLookupFailure when a lookup failed; an
    // accepted recipient becomes an entry.
    void EndRecipient(int stage, bool lookupFailed);
    // Appends a copy of the RCPT record without any check.
    void AddRecipient();
    // The RCPT record for an address (remote destination key) as an entry.
    void AddRecipient(const std::string& address);
    // Forgets the last entry (a recipient refused after the rules kept it).
    void DropLastRecipient() {
        if (!entries_.empty()) entries_.pop_back();
    }
    // Moves to the next entry; false at the end. Rewind puts it back before
    // the first.
    bool NextRecipient();
    void RewindRecipients() { cursor_ = -1; }

    // The current record: the session record up to stage 4, the RCPT record
    // at 5, at 6 the entry under the iterator (the session record when the
    // iterator is on none).
    CActionRecord& Current();
    const CActionRecord& Current() const;
    CActionRecord& RcptRecord() { return rcpt_; }
    CActionRecord& SessionRecord() { return session_; }
    // The owner of the script running now (0: a global rule).
    int64_t RuleOwnerId() const { return ruleOwnerId_; }
    // The running script's id and reason.
    int64_t RuleFilterId() const { return ruleFilterId_; }
    MessageReason RuleReason() const { return ruleReason_; }

    bool GetReject() const { return Current().reject; }
    bool GetDisconnect() const { return Current().disconnect; }
    const std::string& GetErrorText() const { return Current().error; }
    int64_t GetFilterId() const { return Current().filterId; }
    MessageReason GetReason() const { return Current().reason; }
    int64_t GetUserId() const { return Current().userId; }
    int64_t GetDomainId() const { return Current().domainId; }
    float GetScore() const { return Current().score; }
    float Score() const { return GetScore(); }
    const std::string& GetRecipient() const { return Current().rcpt; }
    // The learning addresses' marks, and the recipient's own switch that
    // keeps the spam tests from matching.
    bool GetLearnSpam() const { return Current().learnSpam; }
    bool GetLearnHam() const { return Current().learnHam; }
    bool IsSpamFilterDisabled() const { return Current().spamFilterOff; }
    void SetReject(bool reject) { Current().reject = reject; }
    void SetDisconnect(bool disconnect) { Current().disconnect = disconnect; }
    void SetErrorText(const std::string& text) { Current().error = text; }
    void SetScore(float score) { Current().score = score; }
    // 3 learn as spam, 4 learn as non-spam.
    void SetBayes(int16_t bayes) { Current().bayes = bayes; }
    void AppendScoreHeader(const std::string& text) { Current().scoreHeader += text; }
    // The texts themselves, for the commands that change or test them in place.
    std::string& ErrorTextRef() { return Current().error; }
    std::string& FileIntoRef() { return Current().fileinto; }
    // The code of the last reject, error or disconnect.
    int GetReplyCode() const { return replyCode_; }

    void GetRecipients(std::vector<std::string>& recipients) const;
    const std::vector<CActionRecord>& Entries() const { return entries_; }
    const std::vector<std::string>& Alerts() const { return alerts_; }

    // Records one message command of a rule (reject, error, disconnect,
    // fileinto, redirect, keep, discard, tagheader, addheader, removeheader,
    // alert, disclaimer) and logs it; other commands change nothing.
    void Execute(const SieveCommand& command, CSessionLog& log);

    // The entry under the iterator as a recipient section (emptied first).
    void WriteCtl(CCtlParameters& section) const;
    static void WriteRecipientSection(const CActionRecord& record, CCtlParameters& section);
    // The recipient section of an entry as text, lines "name=value" CR LF.
    static std::string WriteCtl(const Entry& entry);

private:
    void RecordRejection(const std::vector<std::string>& codeArg, const std::vector<std::string>& textArg);

    CActionRecord session_;
    CActionRecord rcpt_;
    std::vector<CActionRecord> entries_;
    long cursor_ = -1;
    int64_t ruleFilterId_ = 0;
    int64_t ruleOwnerId_ = 0;
    MessageReason ruleReason_ = MessageReason::None;
    int phase_ = 0;
    int replyCode_ = 0;
    std::vector<std::string> alerts_;
};

// "D:" and the recipient's domain (lower case); the whole address when it has no "@".
std::string RemoteDestinationKey(const std::string& address);
