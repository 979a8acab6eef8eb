// The session commands of the rules: they request measures of the SMTP
// session, signatures and learning, and add to the spam score. Every other
// command is recorded by the action recorder. After each command the macros
// of a rejection's reply text are filled in.
#include "database/connection/MessageCodes.h"
#include "database/schema/DefaultSettings.h"
#include "foundation/text/TextFunctions.h"
#include "screening/SieveQM.h"

#include <strings.h>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

constexpr int kLogCommand = 2;

const std::string* First(const SieveStringList& list) { return list.empty() ? nullptr : &list.front(); }

bool FirstIs(const SieveStringList& list, const char* word) { return !list.empty() && list.front() == word; }

bool FirstIsNoCase(const SieveStringList& list, const char* word) {
    return !list.empty() && ::strcasecmp(list.front().c_str(), word) == 0;
}

// A value put into a reply: outside text must not end the reply line or
// start another one.
std::string ReplyValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

// A non-negative decimal number of bytes per second.
bool ReadBandwidth(const std::string& text, unsigned int& limit) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || errno != 0 || value > UINT_MAX) return false;
    limit = unsigned(value);
    return true;
}

} // namespace

void CSieveQM::LogCommandText(int textId, ...) {
    CStr format;
    format.LoadStringId(textId);
    va_list args;
    va_start(args, textId);
    CStr text;
    text.FormatV(format.c_str(), args);
    va_end(args);
    Log(text.c_str(), CSessionLog::Note, kLogCommand);
}

bool CSieveQM::ExecuteCommand(const SieveCommand& command) {
    switch (command.id) {
        case SieveCmdGreylist:
            if (EvaluatedBits & kGreylistRequested) break;
            EvaluatedBits |= kGreylistRequested;
            greylistRuleId_ = recorder_.RuleFilterId();
            LogCommandText(1043);
            break;
        case SieveCmdDynamicScreen:
            if (FirstIs(command.arg1, "disable")) {
                // Cancels a request; without one there is nothing to cancel.
                EvaluatedBits &= ~kDynamicScreenRequested;
                dynamicScreenRuleId_ = 0;
                LogCommandText(1041);
            } else if (!(EvaluatedBits & kDynamicScreenRequested)) {
                EvaluatedBits |= kDynamicScreenRequested;
                dynamicScreenRuleId_ = recorder_.RuleFilterId();
                LogCommandText(1042);
            }
            break;
        case SieveCmdTarpit:
            if (EvaluatedBits & kTarpitRequested) break;
            EvaluatedBits |= kTarpitRequested;
            LogCommandText(1044);
            break;
        case SieveCmdIpShield:
            if (EvaluatedBits & kIpShieldRequested) break;
            EvaluatedBits |= kIpShieldRequested;
            ipShieldRuleId_ = recorder_.RuleFilterId();
            LogCommandText(1054);
            break;
        case SieveCmdSign: {
            const std::string* selector = First(command.arg2);
            for (const std::string& kind : command.arg1) {
                if (::strcasecmp(kind.c_str(), "dkim") == 0) {
                    if (selector) DKIMSignSelector = *selector;
                    if (!dkimSign_) LogCommandText(1040);
                    dkimSign_ = true;
                } else if (::strcasecmp(kind.c_str(), "dk") == 0) {
                    if (selector) DKSignSelector = *selector;
                    if (!dkSign_) LogCommandText(1039);
                    dkSign_ = true;
                } else if (::strcasecmp(kind.c_str(), "vbr") == 0) {
                    VBRHosts = selector ? *selector : std::string(kDefaultVbrCertifier);
                    LogCommandText(1070);
                    vbrSign_ = true;
                }
            }
            break;
        }
        case SieveCmdThrottle: {
            unsigned int limit = 0;
            if (command.arg1.empty() || !ReadBandwidth(command.arg1.front(), limit)) break;
            SetBandwidthLimit(limit);
            if (limit == 0)
                LogCommandText(1038);
            else
                LogCommandText(1121, int(limit / 1024));
            break;
        }
        case SieveCmdSpamScore:
            if (!command.arg1.empty()) AddToSpamScore(command.arg1.front());
            break;
        case SieveCmdBayesLearn:
            if (FirstIs(command.arg1, "ham") && recorder_.FileIntoRef().empty()) {
                LogCommandText(1073);
                recorder_.SetBayes(4);
            } else if (FirstIs(command.arg1, "spam")) {
                LogCommandText(1122);
                recorder_.SetBayes(3);
            }
            break;
        default:
            recorder_.Execute(command, SessionLog());
            break;
    }
    if (recorder_.GetReject()) FillReplyMacros();
    return false;
}

void CSieveQM::AddToSpamScore(const std::string& argument) {
    float value = 0.0f;
    const SieveStringList word{argument};
    if (FirstIsNoCase(word, "spamtest")) {
        if (!(EvaluatedBits & session_bits::kSpamDaemon)) RunSpamCheck();
        value = spamdResult_.score;
    } else if (FirstIsNoCase(word, "uribl")) {
        if (!(EvaluatedBits & kUriblBit)) CheckUriBlocklists();
        value = blocklists_.uriScore;
    } else {
        value = std::strtof(argument.c_str(), nullptr);
        // "nan" and "inf" read as numbers, but would spoil the score for good.
        if (!std::isfinite(value)) value = 0.0f;
    }
    if (value == 0.0f) return;
    // A blocklist rule's score counts once per listing of the connection.
    if (recorder_.RuleReason() == kReasonDnsBlacklist) value *= float(blocklists_.hits);
    LogCommandText(1117, double(value));
    recorder_.SetScore(recorder_.GetScore() + value);
    char amount[64];
    std::snprintf(amount, sizeof amount, "%.2f", double(value));
    recorder_.AppendScoreHeader("[" + runningScript_ + ":" + amount + "]");
}

void CSieveQM::FillReplyMacros() {
    std::string& text = recorder_.ErrorTextRef();
    // Outside values are inserted as plain text, never read as formats.
    const auto fill = [&text](std::string_view macro, const std::string& value) {
        if (text.find(macro) != std::string::npos) ReplaceAll(text, macro, ReplyValue(value), true);
    };
    const std::string& rblReason = !rblHeaderWarning_.empty() ? rblHeaderWarning_ : rblIpWarning_;
    if (!rblReason.empty()) fill("$RBLREASON$", rblReason);
    if (!uriWarning_.empty()) fill("$URIBLREASON$", uriWarning_);
    fill("$SENDER$", record_.mailfrom);
    fill("$RECIPIENT$", record_.rcptto);
    fill("$VIRUS$", record_.virusname);
    fill("$SENDERIP$", record_.ip);
    fill("$SENDERDOMAIN$", record_.fromdomain);
    fill("$PRA$", praValue_);
}
