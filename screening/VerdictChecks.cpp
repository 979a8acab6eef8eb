/*
 * Turns the answers of the spam daemon, the outbreak classifier and the virus plug-ins into
 * results for sieve tests. Each Test calls Run while the check's bit in EvaluatedBits is missing;
 * Run stores the raw answer in state_.verdicts and logs it. The daemon and virus checks also set a
 * clean bit in ResultBits, and their tests without a key look for its absence, not for a positive
 * finding. Failures go to LookupErrorBits, which the test word "error" reads. The daemon gets a
 * rewritten copy of the message, while the other two are given the path of the stored file.
 */
#include "screening/VerdictChecks.h"

#include "database/connection/GlobalSettings.h"
#include "database/directory/Domains.h"
#include "database/messages/MessageRecord.h"
#include "foundation/files/DateTime.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"
#include "foundation/text/TextFunctions.h"
#include "screening/av/AVPlugin.h"
#include "screening/av/TScanner.h"
#include "screening/ctl/ActionRecorder.h"
#include "screening/sieve/SieveInterpreter.h"

#include <strings.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Plug-in results.
constexpr int kScanFailed = 8;

// Only the first key is compared, and front() needs arg1 to be non-empty, so callers deal with the
// empty list first. A test without a match type compares with "is".
bool MatchFirstKey(const SieveTest& test, const std::string& value) {
    const int matchType = test.args.matchType != 0 ? test.args.matchType : SieveTagIs;
    return SieveMatchString(value.c_str(), test.arg1.front().c_str(), test.args.comparator, matchType,
                            test.args.relation);
}

bool IsVirusClass(int virusClass) { return virusClass >= 1 && virusClass <= 3; }

const char* SpamVerdict(int spamClass) {
    switch (spamClass) {
        case 4:
            return "Spam (confirmed)";
        case 3:
            return "Spam (bulk)";
        case 2:
            return "Suspect";
        default:
            return "Clean";
    }
}

// The gateway's own result headers, and those of a held message: a message
// sent in with them must not pass them to the spam daemon as its own.
constexpr const char* kOwnHeaders[] = {
    "X-QMDK-Result:",         "X-QMDNSBL-Result:",   "X-QMSPF-Result:",       "X-QMDKIM-Result:",
    "X-QMVBR-Result:",        "X-QMOP-RefID:",       "X-QMPtrLookup-Result:", "X-QMHeloLookup-Result:",
    "X-QMMailLookup-Result:", "X-QM-HoldQ-Helo:",    "X-QM-HoldQ-LocalPort:", "X-QM-HoldQ-SSL:",
    "X-QM-HoldQ-AuthUser:",   "X-QM-HoldQ-FromDES:",
};

// Removes every line of the header block [0, headerEnd) that starts with
// `name` (any case), through its line end; continuation lines stay.
void RemoveHeaderLines(std::string& text, size_t& headerEnd, const char* name) {
    const size_t nameLength = std::strlen(name);
    size_t lineStart = 0;
    while (lineStart < headerEnd) {
        size_t lineEnd = text.find('\n', lineStart);
        // The end is one past the line feed but capped at headerEnd, so an erase cannot reach into
        // the body.
        lineEnd = lineEnd == std::string::npos || lineEnd >= headerEnd ? headerEnd : lineEnd + 1;
        if (lineStart + nameLength <= headerEnd && ::strncasecmp(text.c_str() + lineStart, name, nameLength) == 0) {
            text.erase(lineStart, lineEnd - lineStart);
            // The block shrinks with the text, and lineStart stays put because the next line has
            // moved up to it. Without both, the loop would skip a line or run into the body.
            headerEnd -= lineEnd - lineStart;
            continue;
        }
        lineStart = lineEnd;
    }
}

} // namespace

void SpamDaemonCheck::Run() {
    SpamdVerdict& verdict = state_.verdicts.spamd;
    if (context_.Actions().IsSpamFilterDisabled()) {
        // Not marked done: a later recipient may want the daemon.
        verdict = SpamdVerdict();
        return;
    }
    CStr text;
    text.FormatResource(1357);
    Note(text, 2);
    state_.EvaluatedBits.Set(ScreenCheck::SpamDaemon);

    // The setting counts in units of 1024 bytes: "256" gives a limit of 262144. If it stays empty
    // the limit is 0, which PrepareMessage finds too small for every message, so the daemon is not
    // asked.
    std::string setting;
    if (CSmtpDB* db = context_.Database()) ReadSetting(*db, 0, "SpamD", "MessageSizeLimit", setting);
    const int64_t limit = int64_t(std::strtoll(setting.c_str(), nullptr, 10)) * 1024;
    size_t length = 0;
    const std::optional<std::string> message = PrepareMessage(record_, state_, limit, length);
    // A message that was not prepared counts as clean, whether it was too large or its file could
    // not be read. No error bit is set for it.
    if (!message) {
        verdict = SpamdVerdict();
        state_.ResultBits.Set(Finding::SpamDaemonClean);
        text.FormatResource(1128, int64_t(length), limit);
        Note(text, 2);
        return;
    }
    verdict = SpamdVerdict();
    context_.CheckWithSpamd(*message, verdict);
    if (verdict.error) state_.LookupErrorBits.Set(ScreenCheck::SpamDaemon);
    // The clean bit depends on the spam flag alone, so an answer can carry both the error bit and
    // the clean bit.
    if (!verdict.spam) state_.ResultBits.Set(Finding::SpamDaemonClean);
    // The daemon's report: the folded lines of its X-Spam-Report header.
    bool inReport = false;
    for (const std::string& line : verdict.headers) {
        if (!inReport) {
            inReport = ::strncasecmp(line.c_str(), "X-Spam-Report:", 14) == 0;
            continue;
        }
        // The first line that does not start with a space or tab belongs to the next header and
        // ends the report. The log gets each folded line without that one leading character.
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
        Note(line.substr(1), 2);
    }
    if (!verdict.errorText.empty()) Note(verdict.errorText, 2);
}

bool SpamDaemonCheck::Test(const SieveTest& test) {
    // While the recipient has spam filtering off, Run leaves the bit unset, so each such test
    // comes through here again and resets the verdict.
    if (!state_.EvaluatedBits.Has(ScreenCheck::SpamDaemon)) Run();
    if (test.arg1.empty()) {
        // A recipient who switched spam filtering off gets no spam verdict.
        if (context_.Actions().IsSpamFilterDisabled()) return false;
        return !state_.ResultBits.Has(Finding::SpamDaemonClean);
    }
    if (FirstIsNoCase(test.arg1, "error")) return state_.LookupErrorBits.Has(ScreenCheck::SpamDaemon);
    char score[64];
    // The score reaches the matcher as text with six decimals: 5.5 becomes "5.500000".
    std::snprintf(score, sizeof score, "%f", double(state_.verdicts.spamd.score));
    return MatchFirstKey(test, score);
}

std::optional<std::string> SpamDaemonCheck::PrepareMessage(const MessageRecord& record, const ScreeningState& state,
                                                           int64_t sizeLimit, size_t& length) {
    struct stat info {};
    // A failed stat counts as size 0. That passes any positive limit, and the failed open below
    // then gives the empty result.
    const int64_t size = ::stat(record.messageFile.c_str(), &info) == 0 ? int64_t(info.st_size) : 0;
    length = size_t(size);
    if (size >= sizeLimit) return std::nullopt;
    std::ifstream in(record.messageFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    size_t headerEnd = text.find("\r\n\r\n");
    // Without a blank line the whole text counts as header, less its last two characters, so that
    // a closing line end survives the removal. A text of 6 characters gives headerEnd 4, and one
    // shorter than 2 gives 0.
    if (headerEnd == std::string::npos) headerEnd = text.size() >= 2 ? text.size() - 2 : 0;
    for (const char* name : kOwnHeaders) RemoveHeaderLines(text, headerEnd, name);

    // The name from the client's greeting comes first; the sender's domain stands in when no
    // greeting was kept.
    const std::string from = !state.envelope.Helo.empty() ? state.envelope.Helo : record.fromdomain;
    const std::string by = GlobalSettings("Domain").GetString("HeloDomainName");
    std::string front = "Return-Path: <" + record.mailfrom + ">\r\n";
    front += "Received: from " + from + " (" + state.lookups.PTRHostName;
    // The all-zero address means that the client is unknown, so no bracketed address is written
    // for it.
    if (record.ip == "0.0.0.0") {
        if (!state.lookups.PTRHostName.empty()) front += ' ';
    } else {
        front += "[" + record.ip + "]";
    }
    front += ") by " + by + " (--Quillmere Spam Filter--); " + qm::GetRFC822Date() + "\r\n";
    // The new lines go in only after the removal, because headerEnd is an offset from the start of
    // the original text and would be wrong once they shifted it.
    text.insert(0, front);
    length = text.size();
    return text;
}

// The three ways to fail leave different traces. An unknown client address is only logged, a
// classifier that is not ready sets the error bit, and a failed classification sets it only if the
// result itself is marked as an error.
bool OutbreakCheck::Classify() {
    if (record_.ip == "0.0.0.0") {
        CStr text;
        text.FormatResource(1734, "Outbreak Protection");
        Note(text, 2);
        return false;
    }
    CTScanMessage message;
    message.path = record_.messageFile;
    // The scanner takes a 32-bit size, so a larger file is reported as UINT32_MAX instead of
    // wrapping round, and a size that is not positive as 0.
    message.size = record_.filesize > 0 ? uint32_t(std::min<int64_t>(record_.filesize, UINT32_MAX)) : 0;
    message.clientAddress = record_.ip;
    message.sender = record_.mailfrom;
    context_.Actions().GetRecipients(message.recipients);
    CTScanner& scanner = context_.OutbreakClassifier();
    if (!scanner.IsReady()) {
        state_.LookupErrorBits.Set(ScreenCheck::Outbreak);
        return false;
    }
    if (scanner.Classify(message, state_.verdicts.outbreak)) return true;
    Note(scanner.LastError(), 4);
    if (state_.verdicts.outbreak.error) state_.LookupErrorBits.Set(ScreenCheck::Outbreak);
    return false;
}

void OutbreakCheck::Run() {
    // Set before the classifier is asked, so a failure is not tried again by the next test.
    state_.EvaluatedBits.Set(ScreenCheck::Outbreak);
    CStr text;
    text.FormatResource(1356, record_.filesize);
    Note(text, 2);
    if (!Classify()) return;
    const CTScanResult& outbreak = state_.verdicts.outbreak;
    text.FormatResource(1023, outbreak.reference.c_str());
    Note(text, 1);
    const bool spam = outbreak.spamClass == 3 || outbreak.spamClass == 4;
    text.FormatResource(1029, SpamVerdict(outbreak.spamClass));
    Note(text, spam ? 3 : 1);
    const bool infected = IsVirusClass(outbreak.virusClass);
    text.FormatResource(1033, infected ? "Infected" : "Clean");
    Note(text, infected ? 3 : 1);
    // Replaces any name already in the record. VirusCheck::Scan writes the same field, so the
    // later of the two findings stays.
    if (infected) record_.virusname = "Unknown - Outbreak Protection";
}

bool OutbreakCheck::Test(const SieveTest& test) {
    // Run is skipped while the classifier is not ready. The check then stays unevaluated, and a
    // later test can still run it.
    if (!context_.OutbreakClassifier().IsReady()) return false;
    if (!state_.EvaluatedBits.Has(ScreenCheck::Outbreak)) Run();
    const bool spamWanted = !context_.Actions().IsSpamFilterDisabled();
    const int spamClass = state_.verdicts.outbreak.spamClass;
    // One matching word is enough. With spam filtering off, a matching spam word does not end the
    // loop, so for the words "spam" and "virus" the second can still decide.
    for (const std::string& word : test.arg1) {
        const char* w = word.c_str();
        if ((::strcasecmp(w, "spam") == 0 && spamClass == 4) || (::strcasecmp(w, "bulk") == 0 && spamClass == 3) ||
            (::strcasecmp(w, "suspect") == 0 && spamClass == 2)) {
            if (spamWanted) return true;
        } else if (::strcasecmp(w, "virus") == 0 && IsVirusClass(state_.verdicts.outbreak.virusClass)) {
            return true;
        } else if (::strcasecmp(w, "error") == 0 && state_.LookupErrorBits.Has(ScreenCheck::Outbreak)) {
            return true;
        }
    }
    if (!test.arg1.empty()) return false;
    // A recipient who switched spam filtering off is asked about viruses only.
    return (spamWanted && (spamClass == 4 || spamClass == 3)) || IsVirusClass(state_.verdicts.outbreak.virusClass);
}

int VirusCheck::Scan() {
    std::string virusName;
    const int result = context_.VirusScanners().ScanFile(virusName, context_.Log(), record_.messageFile);
    // An empty name leaves the record as it was, so a scan that finds nothing does not wipe a name
    // set by OutbreakCheck.
    if (!virusName.empty()) record_.virusname = virusName;
    return result;
}

void VirusCheck::Run() {
    state_.EvaluatedBits.Set(ScreenCheck::VirusScan);
    CStr text;
    text.FormatResource(1355, record_.filesize);
    Note(text, 2);
    state_.verdicts.virusScanResult = Scan();
    // Results 0 and 2 count as clean. Any other result leaves the bit unset, so after a failed
    // scan the test without a key is true and so is the "error" test.
    if (state_.verdicts.virusScanResult == 0 || state_.verdicts.virusScanResult == 2)
        state_.ResultBits.Set(Finding::VirusClean);
    if (state_.verdicts.virusScanResult == kScanFailed) state_.LookupErrorBits.Set(ScreenCheck::VirusScan);
}

bool VirusCheck::Test(const SieveTest& test) {
    if (!state_.EvaluatedBits.Has(ScreenCheck::VirusScan)) Run();
    // No clean verdict, whatever the reason, counts as infected.
    if (test.arg1.empty()) return !state_.ResultBits.Has(Finding::VirusClean);
    if (FirstIsNoCase(test.arg1, "error")) return state_.LookupErrorBits.Has(ScreenCheck::VirusScan);
    // Maps the plug-in result to the number that keys are compared with. Result 1 becomes "5", and
    // 2, which Run counts as clean, becomes "3". Results without a case, kScanFailed among them,
    // stay "0".
    int value = 0;
    switch (state_.verdicts.virusScanResult) {
        case 0:
            value = 1;
            break;
        case 1:
            value = 5;
            break;
        case 2:
            value = 3;
            break;
        case 3:
            value = 4;
            break;
        default:
            break;
    }
    return MatchFirstKey(test, std::to_string(value));
}
