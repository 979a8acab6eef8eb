/*
 * Turns the commands of the screening rules into one action record per recipient and writes such a
 * record out as a CTL section. Actions taken before RCPT gather in the session record; SetPhase
 * hands them to the RCPT record, the recipient's rules add to it, and EndRecipient queues it if it
 * was not refused. In DATA, NextRecipient moves a cursor over the queue, and commands then act on
 * the record under it. Every command therefore depends on the phase and cursor set before it.
 * BeginRule notes the running rule, to which a filing or a refusal is later put down, and the last
 * reply code is shared by all records until Reset.
 */
#include "screening/ctl/ActionRecorder.h"

#include "database/screendata/RuleData.h"
#include "database/screendata/SmtpStage.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"
#include "screening/ctl/CtlParameters.h"
#include "screening/sieve/SieveTree.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kStageRcpt = StageNumber(SmtpStage::Rcpt);
constexpr int kStageData = StageNumber(SmtpStage::Data);
constexpr int kDefaultReplyCode = 550;
const char kCrLf[] = "\r\n";

// Null stands for a missing argument, which Execute uses to skip a command. The pointer leads into
// the list and holds only as long as the list is unchanged.
const std::string* First(const std::vector<std::string>& list) { return list.empty() ? nullptr : &list.front(); }

// The fallback replaces only a missing argument; an empty string given by the rule is returned as
// it is.
std::string FirstOr(const std::vector<std::string>& list, const char* fallback) {
    return list.empty() ? std::string(fallback) : list.front();
}

// A reply code the client may hear for a refusal: three digits, 4xx or 5xx.
bool IsRefusalCode(const std::string& code) {
    // The length is tested first, so the three positions exist. "451" and "550" pass; "250", "55"
    // and "5.7" do not. The casts matter because isdigit is undefined for negative values.
    return code.size() == 3 && (code[0] == '4' || code[0] == '5') &&
           std::isdigit(static_cast<unsigned char>(code[1])) && std::isdigit(static_cast<unsigned char>(code[2]));
}

// A header name as the rules give it, without its colons; script values may
// hold line breaks ("${hex:0D0A}"), which must not reach a header line.
std::string HeaderName(const std::string& text) {
    // The modification lines have the form "ADDHDR:name:value", so a colon left in the name would
    // move the point where the value starts. "X-Note:" becomes "X-Note".
    std::string name;
    for (char c : text)
        if (c != ':') name += c;
    return BlankLineBreaks(name);
}

// The language text is itself the printf-style format, so the arguments must match its
// placeholders in number and type, and strings have to be passed as c_str().
void Log(CSessionLog& log, int level, int textId, ...) {
    CStr text;
    text.LoadStringId(textId);
    va_list args;
    va_start(args, textId);
    CStr line;
    line.FormatV(text.c_str(), args);
    va_end(args);
    log.Write(line, CSessionLog::Note, level);
}

// The transcript names a folder by what it is to a reader, the kind of
// quarantine or the holding queue; the stored folder stays the keyword.
CStr FolderInWords(const std::string& folder) {
    CStr words;
    // Anything but "admin" and "spam" gets the words of the holding queue, so a new folder keyword
    // needs its own case here.
    words.LoadStringId(folder == "admin" ? 7100 : folder == "spam" ? 7101 : 7102);
    return words;
}

std::string LowerAscii(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The lines of a "text:" disclaimer after its first line, up to a line "."
// or the end.
std::vector<std::string> DisclaimerLines(const std::string& reference) {
    std::vector<std::string> lines;
    // "text:\nHello\r\n.\nrest" gives just "Hello": the first break is at 5, the line from 6 loses
    // its CR, and the "." ends the list. A line break at the very end starts no further, empty
    // line.
    for (size_t lineBreak = reference.find('\n'); lineBreak != std::string::npos && lineBreak + 1 < reference.size();) {
        const size_t start = lineBreak + 1;
        lineBreak = reference.find('\n', start);
        std::string line =
            reference.substr(start, lineBreak == std::string::npos ? std::string::npos : lineBreak - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == ".") break;
        lines.push_back(line);
    }
    return lines;
}

void WriteDisclaimers(const std::vector<std::string>& disclaimers, CCtlParameters& section) {
    section.Set(ctl::DisclaimerCount, int64_t(disclaimers.size()));
    for (size_t i = 0; i < disclaimers.size(); ++i) {
        const std::string& reference = disclaimers[i];
        // Disclaimers and their lines are numbered from 1, whereas the text modifications count
        // from 0. A reference of neither kind writes no entry but still uses up its number and is
        // included in the count.
        const size_t number = i + 1;
        size_t id = reference.find("id:");
        if (id != std::string::npos) {
            // Reads the digits right after "id:", so "id:42" stores 42; without digits the result
            // is 0.
            section.Set(ctl::DisclaimerId(number), std::strtoll(reference.c_str() + id + 3, nullptr, 10));
        } else if (reference.find("text:") != std::string::npos) {
            const std::vector<std::string> lines = DisclaimerLines(reference);
            for (size_t j = 0; j < lines.size(); ++j) section.Set(ctl::DisclaimerLine(number, j + 1), lines[j]);
            section.Set(ctl::DisclaimerLines(number), int64_t(lines.size()));
        }
    }
}

} // namespace

// Everything but the recipient's address returns to its default. Starting from a new record means
// that a field added later is reset too.
void CActionRecord::Clear() {
    CActionRecord empty;
    empty.rcpt = std::move(rcpt);
    *this = std::move(empty);
}

std::string RemoteDestinationKey(const std::string& address) {
    // The last "@" is the one that counts, since a quoted local part may hold another. An address
    // without one is used whole. Lower case gives all spellings of a domain the same key.
    size_t at = address.rfind('@');
    return "D:" + LowerAscii(at == std::string::npos ? address : address.substr(at + 1));
}

void CActionRecorder::Reset() {
    ruleFilterId_ = 0;
    ruleOwnerId_ = 0;
    ruleReason_ = MessageReason::None;
    phase_ = 0;
    replyCode_ = 0;
    session_ = CActionRecord();
    rcpt_ = CActionRecord(); // nothing of one transaction's RCPT reaches the next
    entries_.clear();
    // Before the first entry: until NextRecipient is called, commands in DATA go to the session
    // record.
    cursor_ = -1;
    alerts_.clear();
}

// In DATA the reference leads into the vector of entries, so it must not be kept across a call
// that adds a recipient. With the cursor before the first or past the last entry, the session
// record is used instead.
CActionRecord& CActionRecorder::Current() {
    if (phase_ == kStageRcpt) return rcpt_;
    if (phase_ == kStageData && cursor_ >= 0 && size_t(cursor_) < entries_.size()) return entries_[size_t(cursor_)];
    return session_;
}

// The other overload changes nothing itself; going through it keeps the choice of record in one
// place.
const CActionRecord& CActionRecorder::Current() const { return const_cast<CActionRecorder*>(this)->Current(); }

void CActionRecorder::SetPhase(int stage) {
    // Set first, because Current() below already has to pick the record of the new phase. In DATA,
    // that is only the entry under the cursor.
    phase_ = stage;
    if (stage == kStageRcpt)
        session_.CopyTo(rcpt_);
    else if ((stage >= 1 && stage <= 4) || stage == kStageData)
        Current().reject = false;
    Current().reason = MessageReason::None;
}

bool CActionRecorder::BeginRule(const SieveScriptEntry& entry) {
    return BeginRule(entry.record.id, entry.record.ownerId, entry.record.reason);
}

bool CActionRecorder::BeginRule(int64_t filterId, int64_t ownerId, MessageReason reason) {
    ruleFilterId_ = filterId;
    ruleOwnerId_ = ownerId;
    ruleReason_ = reason;
    // False once the record is refused or on hold, when no further rule should act on it. The
    // rule's id, owner and reason are stored either way.
    const CActionRecord& record = Current();
    return !record.reject && record.fileinto != "hold";
}

void CActionRecorder::NoteDecidingRule(int64_t filterId) {
    CActionRecord& record = Current();
    // The first rule to refuse keeps the credit; later calls change nothing while an id is set.
    // The call has to come after the rule's commands, which set the refusal and its reply code.
    if (!record.reject || record.filterId != 0) return;
    record.filterId = filterId;
    // A virus rule that answers 451 could not finish its scan, so the reason becomes
    // VirusScanFailed; with 550 it stays Virus.
    const bool temporary = replyCode_ < 500;
    record.reason = ruleReason_ == MessageReason::Virus && temporary ? MessageReason::VirusScanFailed : ruleReason_;
}

void CActionRecorder::MarkLookupFailure() {
    CActionRecord& record = Current();
    // Replaces the reason that NoteDecidingRule stored, so it must run after it. Permanent
    // refusals and failed virus scans keep theirs.
    if (record.reject && replyCode_ < 500 && record.reason != MessageReason::VirusScanFailed)
        record.reason = MessageReason::LookupFailed;
}

void CActionRecorder::EndRecipient(int stage, bool lookupFailed) {
    if (lookupFailed) MarkLookupFailure();
    // A refused recipient is not queued here, so the DATA rules do not meet it again.
    if (stage == kStageRcpt && !Current().reject) AddRecipient();
}

// Queues a copy, so the next recipient can reuse the RCPT record without touching this one.
void CActionRecorder::AddRecipient() { entries_.push_back(rcpt_); }

// Only the address and destination are set; the entry takes over whatever other actions the RCPT
// record holds at that moment.
void CActionRecorder::AddRecipient(const std::string& address) {
    rcpt_.rcpt = address;
    rcpt_.dest = RemoteDestinationKey(address);
    AddRecipient();
}

bool CActionRecorder::NextRecipient() {
    // With two entries the cursor goes from -1 to 0 and 1, then to 2 with false. It stays past the
    // end on further calls, so WriteCtl gives an empty section.
    if (size_t(cursor_ + 1) >= entries_.size()) {
        cursor_ = long(entries_.size());
        return false;
    }
    ++cursor_;
    return true;
}

void CActionRecorder::GetRecipients(std::vector<std::string>& recipients) const {
    recipients.clear();
    for (const CActionRecord& entry : entries_) recipients.push_back(entry.rcpt);
}

// error and disconnect: the code the rule gives when it is one a refusal may
// carry (else 550: a 250 would tell the client "accepted" while the
// recipient is refused), a blank, the rule's text or "Rejected", CR LF.
void CActionRecorder::RecordRejection(const std::vector<std::string>& codeArg,
                                      const std::vector<std::string>& textArg) {
    CActionRecord& record = Current();
    const std::string* code = First(codeArg);
    const bool ruleCode = code && IsRefusalCode(*code);
    record.reject = true;
    replyCode_ = ruleCode ? std::atoi(code->c_str()) : kDefaultReplyCode;
    // CR LF is added after the rule's text has been through BlankLineBreaks, so the reply stays a
    // single line with its only break at the end.
    record.error = (ruleCode ? *code : std::to_string(kDefaultReplyCode)) + " " +
                   BlankLineBreaks(FirstOr(textArg, "Rejected")) + kCrLf;
}

void CActionRecorder::Execute(const SieveCommand& command, CSessionLog& log) {
    CActionRecord& record = Current();
    const std::string* arg1 = First(command.arg1);
    const std::string* arg2 = First(command.arg2);
    switch (command.id) {
        case SieveCmdReject:
            record.reject = true;
            replyCode_ = kDefaultReplyCode;
            record.error = "550 " + BlankLineBreaks(FirstOr(command.arg1, "Rejected")) + kCrLf;
            Log(log, 2, 1130, "550 ");
            break;
        case SieveCmdError:
            RecordRejection(command.arg1, command.arg2);
            // Takes off the CR LF that RecordRejection puts at the end.
            Log(log, 2, 1125, record.error.substr(0, record.error.size() - 2).c_str());
            break;
        case SieveCmdDisconnect: {
            RecordRejection(command.arg1, command.arg2);
            // From here on a disconnect counts as permanent whatever code the rule gave: with
            // "421" the client's line still starts with 421, but NoteDecidingRule and
            // MarkLookupFailure see 550.
            replyCode_ = kDefaultReplyCode;
            record.disconnect = true;
            const std::string codePart = record.error.substr(0, 4);
            Log(log, 2, 1124, codePart.c_str());
            break;
        }
        case SieveCmdFileinto: {
            if (!arg1) break;
            const std::string folder = LowerAscii(*arg1);
            // Folders rank hold, admin, spam, and a lower one does not replace a higher one.
            // "spam", then "admin", then "spam" again ends as "admin", credited to the second
            // rule. A repeated "spam" is taken again and credits the later rule.
            bool taken = false;
            if (folder == "hold")
                taken = record.fileinto != "hold";
            else if (folder == "admin" || folder == "spam")
                taken = record.fileinto != "hold" && record.fileinto != "admin";
            else {
                Log(log, 3, 1127, folder.c_str());
                break;
            }
            if (!taken) break;
            record.fileinto = folder;
            record.fileintoFilterId = ruleFilterId_;
            record.fileintoReason = ruleReason_;
            Log(log, 3, 1126, FolderInWords(folder).c_str());
            break;
        }
        case SieveCmdRedirect: {
            if (!arg1) break;
            std::string addresses;
            for (const std::string& address : command.arg1) {
                // Empty addresses are passed over so that no stray commas arise. With "c" already
                // recorded, the arguments "a", "" and "b" give "c,a,b".
                if (address.empty()) continue;
                if (!addresses.empty()) addresses += ',';
                addresses += BlankLineBreaks(address);
            }
            if (!record.redirect.empty() && !addresses.empty()) record.redirect += ',';
            record.redirect += addresses;
            std::string logged = addresses;
            if (command.copy) {
                // Holds for the whole record: a later redirect without the copy option does not
                // take it back.
                record.redirectCopy = true;
                logged += " (Copy)";
            }
            Log(log, 3, 1129, logged.c_str());
            break;
        }
        case SieveCmdKeep:
            // Undoes an earlier discard, so whichever of the two commands runs last decides.
            record.discard = false;
            Log(log, 2, 1055);
            break;
        case SieveCmdDiscard:
            record.discard = true;
            Log(log, 2, 1123);
            break;
        case SieveCmdTagHeader:
        case SieveCmdAddHeader: {
            if (!arg1 || !arg2) break;
            const std::string name = HeaderName(*arg1);
            const std::string value = BlankLineBreaks(*arg2);
            const bool tag = command.id == SieveCmdTagHeader;
            // Changes are appended in the order the rules ask for them, and WriteRecipientSection
            // numbers them in that order.
            record.textMods.push_back((tag ? "TAGHDR:" : "ADDHDR:") + name + ":" + value);
            if (tag) Log(log, 3, 1133, name.c_str(), value.c_str());
            break;
        }
        case SieveCmdRemoveHeader:
            if (arg1) record.textMods.push_back("DELHDR:" + HeaderName(*arg1));
            break;
        case SieveCmdAlert:
            if (!arg1) break;
            // Alerts gather in the recorder and not in the record, so each one opens with the
            // recipient it concerns. They stay until Reset.
            alerts_.push_back("RCPT: " + record.rcpt + kCrLf + *arg1);
            Log(log, 3, 1132);
            break;
        case SieveCmdDisclaimer:
            if (!arg1) break;
            record.disclaimers.push_back(*arg1);
            Log(log, 2, 1721);
            break;
        default:
            break;
    }
}

void CActionRecorder::WriteCtl(CCtlParameters& section) const {
    // Cleared even when the cursor is on no entry, so the values of the previous recipient cannot
    // remain.
    section.Clear();
    if (cursor_ >= 0 && size_t(cursor_) < entries_.size()) WriteRecipientSection(entries_[size_t(cursor_)], section);
}

void CActionRecorder::WriteRecipientSection(const CActionRecord& record, CCtlParameters& section) {
    // A message filed by one rule and rejected by none is put down to the
    // rule that filed it.
    const bool folderDecides = !record.fileinto.empty() && record.filterId == 0;
    section.Set(ctl::Rcpt, record.rcpt);
    section.Set(ctl::Dest, record.dest);
    section.Set(ctl::Discard, record.discard);
    section.Set(ctl::FileInto, record.fileinto);
    section.Set(ctl::Redirect, record.redirect);
    section.Set(ctl::RedirectCopy, record.redirectCopy);
    section.Set(ctl::LearnSpam, record.learnSpam);
    section.Set(ctl::LearnHam, record.learnHam);
    // Id and reason always come from the same rule. If rule 12 filed the message and none refused
    // it, 12 is written; if rule 30 refused it, 30 is written although the folder is still stored.
    section.Set(ctl::FilterId, folderDecides ? record.fileintoFilterId : record.filterId);
    section.Set(ctl::Reason, StoredNumber(folderDecides ? record.fileintoReason : record.reason));
    section.Set(ctl::DomainId, record.domainId);
    section.Set(ctl::UserId, record.userId);
    section.Set(ctl::Score, record.score);
    section.Set(ctl::Bayes, record.bayes);
    section.Set(ctl::Reject, record.reject);
    section.Set(ctl::Disconnect, record.disconnect);
    section.Set(ctl::Error, record.error);
    section.Set(ctl::ScoreHeader, record.scoreHeader);
    section.Set(ctl::TextModCount, int64_t(record.textMods.size()));
    for (size_t i = 0; i < record.textMods.size(); ++i) section.Set(ctl::TextMod(i), record.textMods[i]);
    WriteDisclaimers(record.disclaimers, section);
}

// Works on a section of its own and leaves the cursor alone, so any entry can be written out at
// any time.
std::string CActionRecorder::WriteCtl(const Entry& entry) {
    CCtlParameters section;
    WriteRecipientSection(entry, section);
    std::string text;
    section.WriteTo(text);
    return text;
}
