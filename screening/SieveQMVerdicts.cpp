// The slow verdicts: the spam daemon, the outbreak classification and the
// antivirus plug-ins. Each runs once per transaction, when a rule first asks.
#include "database/directory/Domains.h"
#include "screening/AVPlugin.h"
#include "screening/SieveQM.h"
#include "screening/TScanner.h"

#include <strings.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// EvaluatedBits and LookupErrorBits of the virus scan.
constexpr uint32_t kVirusScan = 0x800000;
// ResultBits: the scan found the message clean (plug-in result 0 or 2).
constexpr uint64_t kVirusClean = 0x400000;
// Plug-in results.
constexpr int kScanFailed = 8;

bool FirstWordIs(const SieveStringList& list, const char* word) {
    return !list.empty() && ::strcasecmp(list.front().c_str(), word) == 0;
}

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

} // namespace

void CSieveQM::RunSpamCheck() {
    using namespace session_bits;
    if (recorder_.IsSpamFilterDisabled()) {
        // Not marked done: a later recipient may want the daemon.
        spamdResult_ = SpamdResult();
        return;
    }
    CStr text;
    text.FormatResource(1357);
    Log(text.c_str(), CSessionLog::Note, 2);
    EvaluatedBits |= kSpamDaemon;

    std::string setting;
    if (screeningDb_) ReadSetting(*screeningDb_, 0, "SpamD", "MessageSizeLimit", setting);
    const int64_t limit = int64_t(std::strtoll(setting.c_str(), nullptr, 10)) * 1024;
    size_t length = 0;
    const std::optional<std::string> message = PrepareSpamdMessage(limit, length);
    if (!message) {
        spamdResult_ = SpamdResult();
        ResultBits |= kSpamDaemonClean;
        text.FormatResource(1128, int64_t(length), limit);
        Log(text.c_str(), CSessionLog::Note, 2);
        return;
    }
    spamdResult_ = SpamdResult();
    CheckWithSpamd(*message, spamdResult_);
    if (spamdResult_.error) LookupErrorBits |= kSpamDaemon;
    if (!spamdResult_.spam) ResultBits |= kSpamDaemonClean;
    // The daemon's report: the folded lines of its X-Spam-Report header.
    bool inReport = false;
    for (const std::string& line : spamdResult_.headers) {
        if (!inReport) {
            inReport = ::strncasecmp(line.c_str(), "X-Spam-Report:", 14) == 0;
            continue;
        }
        if (line.empty() || (line[0] != ' ' && line[0] != '\t')) break;
        Log(line.c_str() + 1, CSessionLog::Note, 2);
    }
    if (!spamdResult_.errorText.empty()) Log(spamdResult_.errorText.c_str(), CSessionLog::Note, 2);
}

bool CSieveQM::TestSpam(const SieveTest& test) {
    using namespace session_bits;
    if (!(EvaluatedBits & kSpamDaemon)) RunSpamCheck();
    if (test.arg1.empty()) {
        // A recipient who switched spam filtering off gets no spam verdict.
        if (recorder_.IsSpamFilterDisabled()) return false;
        return (ResultBits & kSpamDaemonClean) == 0;
    }
    if (FirstWordIs(test.arg1, "error")) return (LookupErrorBits & kSpamDaemon) != 0;
    char score[64];
    std::snprintf(score, sizeof score, "%f", double(spamdResult_.score));
    return MatchFirstKey(test, score);
}

bool CSieveQM::ClassifyForOutbreak() {
    using namespace session_bits;
    if (record_.ip == "0.0.0.0") {
        CStr text;
        text.FormatResource(1734, "Outbreak Protection");
        Log(text.c_str(), CSessionLog::Note, 2);
        return false;
    }
    CTScanMessage message;
    message.path = record_.messageFile;
    message.size = record_.filesize > 0 ? uint32_t(std::min<int64_t>(record_.filesize, UINT32_MAX)) : 0;
    message.clientAddress = record_.ip;
    message.sender = record_.mailfrom;
    recorder_.GetRecipients(message.recipients);
    CTScanner& scanner = CTScanner::Instance();
    if (!scanner.IsReady()) {
        LookupErrorBits |= kOutbreak;
        return false;
    }
    if (scanner.Classify(message, outbreak_)) return true;
    Log(scanner.LastError().c_str(), CSessionLog::Note, 4);
    if (outbreak_.error) LookupErrorBits |= kOutbreak;
    return false;
}

void CSieveQM::RunOutbreakClassification() {
    EvaluatedBits |= session_bits::kOutbreak;
    CStr text;
    text.FormatResource(1356, record_.filesize);
    Log(text.c_str(), CSessionLog::Note, 2);
    if (!ClassifyForOutbreak()) return;
    text.FormatResource(1023, outbreak_.reference.c_str());
    Log(text.c_str(), CSessionLog::Note, 1);
    const bool spam = outbreak_.spamClass == 3 || outbreak_.spamClass == 4;
    text.FormatResource(1029, SpamVerdict(outbreak_.spamClass));
    Log(text.c_str(), CSessionLog::Note, spam ? 3 : 1);
    const bool infected = IsVirusClass(outbreak_.virusClass);
    text.FormatResource(1033, infected ? "Infected" : "Clean");
    Log(text.c_str(), CSessionLog::Note, infected ? 3 : 1);
    if (infected) record_.virusname = "Unknown - Outbreak Protection";
}

bool CSieveQM::TestOutbreak(const SieveTest& test) {
    using namespace session_bits;
    if (!CTScanner::Instance().IsReady()) return false;
    if (!(EvaluatedBits & kOutbreak)) RunOutbreakClassification();
    const bool spamWanted = !recorder_.IsSpamFilterDisabled();
    const int spamClass = outbreak_.spamClass;
    for (const std::string& word : test.arg1) {
        const char* w = word.c_str();
        if ((::strcasecmp(w, "spam") == 0 && spamClass == 4) || (::strcasecmp(w, "bulk") == 0 && spamClass == 3) ||
            (::strcasecmp(w, "suspect") == 0 && spamClass == 2)) {
            if (spamWanted) return true;
        } else if (::strcasecmp(w, "virus") == 0 && IsVirusClass(outbreak_.virusClass)) {
            return true;
        } else if (::strcasecmp(w, "error") == 0 && (LookupErrorBits & kOutbreak)) {
            return true;
        }
    }
    if (!test.arg1.empty()) return false;
    // A recipient who switched spam filtering off is asked about viruses only.
    return (spamWanted && (spamClass == 4 || spamClass == 3)) || IsVirusClass(outbreak_.virusClass);
}

int CSieveQM::ScanMessageForViruses() {
    std::string virusName;
    const int result = CAVPluginList::Instance().ScanFile(virusName, SessionLog(), record_.messageFile);
    if (!virusName.empty()) record_.virusname = virusName;
    return result;
}

void CSieveQM::RunVirusScan() {
    EvaluatedBits |= kVirusScan;
    CStr text;
    text.FormatResource(1355, record_.filesize);
    Log(text.c_str(), CSessionLog::Note, 2);
    virusScanResult_ = ScanMessageForViruses();
    if (virusScanResult_ == 0 || virusScanResult_ == 2) ResultBits |= kVirusClean;
    if (virusScanResult_ == kScanFailed) LookupErrorBits |= kVirusScan;
}

bool CSieveQM::TestVirus(const SieveTest& test) {
    if (!(EvaluatedBits & kVirusScan)) RunVirusScan();
    // No clean verdict, whatever the reason, counts as infected.
    if (test.arg1.empty()) return (ResultBits & kVirusClean) == 0;
    if (FirstWordIs(test.arg1, "error")) return (LookupErrorBits & kVirusScan) != 0;
    int value = 0;
    switch (virusScanResult_) {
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
