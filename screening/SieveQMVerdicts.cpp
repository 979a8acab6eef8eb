// The slow verdicts: the spam daemon, the outbreak classification and the
// antivirus plug-ins. Each runs once per transaction, when a rule first asks.
#include "database/directory/Domains.h"
#include "screening/av/AVPlugin.h"
#include "screening/SieveQM.h"
#include "screening/av/TScanner.h"

#include <strings.h>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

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
    if (recorder_.IsSpamFilterDisabled()) {
        // Not marked done: a later recipient may want the daemon.
        spamdResult_ = SpamdResult();
        return;
    }
    CStr text;
    text.FormatResource(1357);
    Log(text.c_str(), CSessionLog::Note, 2);
    state_.EvaluatedBits.Set(ScreenCheck::SpamDaemon);

    std::string setting;
    if (screeningDb_) ReadSetting(*screeningDb_, 0, "SpamD", "MessageSizeLimit", setting);
    const int64_t limit = int64_t(std::strtoll(setting.c_str(), nullptr, 10)) * 1024;
    size_t length = 0;
    const std::optional<std::string> message = PrepareSpamdMessage(limit, length);
    if (!message) {
        spamdResult_ = SpamdResult();
        state_.ResultBits.Set(Finding::SpamDaemonClean);
        text.FormatResource(1128, int64_t(length), limit);
        Log(text.c_str(), CSessionLog::Note, 2);
        return;
    }
    spamdResult_ = SpamdResult();
    CheckWithSpamd(*message, spamdResult_);
    if (spamdResult_.error) state_.LookupErrorBits.Set(ScreenCheck::SpamDaemon);
    if (!spamdResult_.spam) state_.ResultBits.Set(Finding::SpamDaemonClean);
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
    if (!state_.EvaluatedBits.Has(ScreenCheck::SpamDaemon)) RunSpamCheck();
    if (test.arg1.empty()) {
        // A recipient who switched spam filtering off gets no spam verdict.
        if (recorder_.IsSpamFilterDisabled()) return false;
        return !state_.ResultBits.Has(Finding::SpamDaemonClean);
    }
    if (FirstWordIs(test.arg1, "error")) return state_.LookupErrorBits.Has(ScreenCheck::SpamDaemon);
    char score[64];
    std::snprintf(score, sizeof score, "%f", double(spamdResult_.score));
    return MatchFirstKey(test, score);
}

bool CSieveQM::ClassifyForOutbreak() {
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
        state_.LookupErrorBits.Set(ScreenCheck::Outbreak);
        return false;
    }
    if (scanner.Classify(message, state_.verdicts.outbreak)) return true;
    Log(scanner.LastError().c_str(), CSessionLog::Note, 4);
    if (state_.verdicts.outbreak.error) state_.LookupErrorBits.Set(ScreenCheck::Outbreak);
    return false;
}

void CSieveQM::RunOutbreakClassification() {
    state_.EvaluatedBits.Set(ScreenCheck::Outbreak);
    CStr text;
    text.FormatResource(1356, record_.filesize);
    Log(text.c_str(), CSessionLog::Note, 2);
    if (!ClassifyForOutbreak()) return;
    text.FormatResource(1023, state_.verdicts.outbreak.reference.c_str());
    Log(text.c_str(), CSessionLog::Note, 1);
    const bool spam = state_.verdicts.outbreak.spamClass == 3 || state_.verdicts.outbreak.spamClass == 4;
    text.FormatResource(1029, SpamVerdict(state_.verdicts.outbreak.spamClass));
    Log(text.c_str(), CSessionLog::Note, spam ? 3 : 1);
    const bool infected = IsVirusClass(state_.verdicts.outbreak.virusClass);
    text.FormatResource(1033, infected ? "Infected" : "Clean");
    Log(text.c_str(), CSessionLog::Note, infected ? 3 : 1);
    if (infected) record_.virusname = "Unknown - Outbreak Protection";
}

bool CSieveQM::TestOutbreak(const SieveTest& test) {
    if (!CTScanner::Instance().IsReady()) return false;
    if (!state_.EvaluatedBits.Has(ScreenCheck::Outbreak)) RunOutbreakClassification();
    const bool spamWanted = !recorder_.IsSpamFilterDisabled();
    const int spamClass = state_.verdicts.outbreak.spamClass;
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

int CSieveQM::ScanMessageForViruses() {
    std::string virusName;
    const int result = CAVPluginList::Instance().ScanFile(virusName, SessionLog(), record_.messageFile);
    if (!virusName.empty()) record_.virusname = virusName;
    return result;
}

void CSieveQM::RunVirusScan() {
    state_.EvaluatedBits.Set(ScreenCheck::VirusScan);
    CStr text;
    text.FormatResource(1355, record_.filesize);
    Log(text.c_str(), CSessionLog::Note, 2);
    state_.verdicts.virusScanResult = ScanMessageForViruses();
    if (state_.verdicts.virusScanResult == 0 || state_.verdicts.virusScanResult == 2)
        state_.ResultBits.Set(Finding::VirusClean);
    if (state_.verdicts.virusScanResult == kScanFailed) state_.LookupErrorBits.Set(ScreenCheck::VirusScan);
}

bool CSieveQM::TestVirus(const SieveTest& test) {
    if (!state_.EvaluatedBits.Has(ScreenCheck::VirusScan)) RunVirusScan();
    // No clean verdict, whatever the reason, counts as infected.
    if (test.arg1.empty()) return !state_.ResultBits.Has(Finding::VirusClean);
    if (FirstWordIs(test.arg1, "error")) return state_.LookupErrorBits.Has(ScreenCheck::VirusScan);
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
