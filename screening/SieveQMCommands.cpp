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

// The pointer refers into the list and holds only while the list is unchanged. Null tells a
// missing argument from an empty string, which the sign command depends on for its selector.
const std::string* First(const SieveStringList& list) { return list.empty() ? nullptr : &list.front(); }

// The comparison is case-sensitive, unlike the strcasecmp used for the sign kinds, so "Disable"
// does not match "disable".
bool FirstIs(const SieveStringList& list, const char* word) { return !list.empty() && list.front() == word; }

// A value put into a reply: outside text must not end the reply line or
// start another one.
std::string ReplyValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    // The cast keeps bytes from 0x80 up, such as UTF-8 text, which would compare as negative where
    // char is signed. CR, LF, tab and DEL are dropped, so "a\r\nb" becomes "ab".
    for (const char c : value)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return out;
}

// A non-negative decimal number of bytes per second.
bool ReadBandwidth(const std::string& text, unsigned int& limit) {
    // strtoull accepts a minus sign and wraps the value around instead of failing, so a leading
    // sign is refused before the conversion.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    // An unmoved end pointer means no digits were read. The range test comes before the narrowing
    // cast, and limit keeps its old value on failure.
    if (end == text.c_str() || errno != 0 || value > UINT_MAX) return false;
    limit = unsigned(value);
    return true;
}

} // namespace

// The format is loaded at run time by its id, so the compiler cannot check the arguments: callers
// must pass just the types the text expects, hence the casts to int and double at the calls.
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

// Session commands leave their request in state_ or the recorder, or set the bandwidth limit at
// once; the rest go to the recorder. The result is false for every command, including one whose
// argument was refused.
bool CSieveQM::ExecuteCommand(const SieveCommand& command) {
    switch (command.id) {
        case SieveCmdGreylist:
            // The first request wins: a repeat neither logs again nor replaces the rule id stored
            // with the flag.
            if (state_.requests.flags.Has(SessionRequest::Greylist)) break;
            state_.requests.flags.Set(SessionRequest::Greylist);
            state_.requests.greylistRuleId = recorder_.RuleFilterId();
            LogCommandText(1043);
            break;
        case SieveCmdDynamicScreen:
            if (FirstIs(command.arg1, "disable")) {
                // Cancels a request; without one there is nothing to cancel.
                state_.requests.flags.Clear(SessionRequest::DynamicScreen);
                // The id goes together with the flag, so a later rule can make the request again
                // and is then recorded under its own id.
                state_.requests.dynamicScreenRuleId = 0;
                LogCommandText(1041);
            } else if (!state_.requests.flags.Has(SessionRequest::DynamicScreen)) {
                state_.requests.flags.Set(SessionRequest::DynamicScreen);
                state_.requests.dynamicScreenRuleId = recorder_.RuleFilterId();
                LogCommandText(1042);
            }
            break;
        case SieveCmdTarpit:
            if (state_.requests.flags.Has(SessionRequest::Tarpit)) break;
            state_.requests.flags.Set(SessionRequest::Tarpit);
            LogCommandText(1044);
            break;
        case SieveCmdIpShield:
            if (state_.requests.flags.Has(SessionRequest::IpShield)) break;
            state_.requests.flags.Set(SessionRequest::IpShield);
            state_.requests.ipShieldRuleId = recorder_.RuleFilterId();
            LogCommandText(1054);
            break;
        case SieveCmdSign: {
            // One selector serves all kinds named in the command. Without one, DKIM and DK keep
            // the selector already set, while VBR falls back to the default certifier.
            const std::string* selector = First(command.arg2);
            for (const std::string& kind : command.arg1) {
                if (::strcasecmp(kind.c_str(), "dkim") == 0) {
                    if (selector) state_.signing.DKIMSignSelector = *selector;
                    // The flag is tested before it is set, so the log gets one line however often
                    // rules ask for the signature. A repeat can still change the selector.
                    if (!state_.signing.dkimSign) LogCommandText(1040);
                    state_.signing.dkimSign = true;
                } else if (::strcasecmp(kind.c_str(), "dk") == 0) {
                    if (selector) state_.signing.DKSignSelector = *selector;
                    if (!state_.signing.dkSign) LogCommandText(1039);
                    state_.signing.dkSign = true;
                } else if (::strcasecmp(kind.c_str(), "vbr") == 0) {
                    state_.signing.VBRHosts = selector ? *selector : std::string(kDefaultVbrCertifier);
                    LogCommandText(1070);
                    state_.signing.vbrSign = true;
                }
            }
            break;
        }
        case SieveCmdThrottle: {
            unsigned int limit = 0;
            // An unreadable number leaves the current limit alone. Zero is a valid value and gets
            // its own log text.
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
            // Learning as ham is skipped once the recorder holds a file-into target; learning as
            // spam has no such condition.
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
    // Runs after each command while a rejection stands, not just after the one that set it, so the
    // reply text is filled from the values known by then.
    if (recorder_.GetReject()) FillReplyMacros();
    return false;
}

// The argument is either a number or the name of a check whose score is taken. A named check that
// has not run yet is run here first, so the command may wait for it. Text that is no number reads
// as 0 and adds nothing.
void CSieveQM::AddToSpamScore(const std::string& argument) {
    float value = 0.0f;
    const SieveStringList word{argument};
    if (FirstIsNoCase(word, "spamtest")) {
        if (!state_.EvaluatedBits.Has(ScreenCheck::SpamDaemon)) RunSpamCheck();
        value = state_.verdicts.spamd.score;
    } else if (FirstIsNoCase(word, "uribl")) {
        if (!state_.EvaluatedBits.Has(ScreenCheck::Uribl)) CheckUriBlocklists();
        value = state_.blocklists.uriScore;
    } else {
        value = std::strtof(argument.c_str(), nullptr);
        // "nan" and "inf" read as numbers, but would spoil the score for good.
        if (!std::isfinite(value)) value = 0.0f;
    }
    if (value == 0.0f) return;
    // A blocklist rule's score counts once per listing of the connection.
    if (recorder_.RuleReason() == MessageReason::DnsBlacklist) value *= float(state_.blocklists.hits);
    LogCommandText(1117, double(value));
    recorder_.SetScore(recorder_.GetScore() + value);
    char amount[64];
    std::snprintf(amount, sizeof amount, "%.2f", double(value));
    recorder_.AppendScoreHeader("[" + runningScript_ + ":" + amount + "]");
}

// Works in place on the recorder's reply text. A macro is replaced at its first filling, so
// running this again after a later command does not touch it twice.
void CSieveQM::FillReplyMacros() {
    std::string& text = recorder_.ErrorTextRef();
    // Outside values are inserted as plain text, never read as formats.
    const auto fill = [&text](std::string_view macro, const std::string& value) {
        if (text.find(macro) != std::string::npos) ReplaceAll(text, macro, ReplyValue(value), true);
    };
    const std::string& rblReason = !state_.blocklists.rblHeaderWarning.empty() ? state_.blocklists.rblHeaderWarning
                                                                               : state_.blocklists.rblIpWarning;
    // Both blocklist macros stay in the text while their warning is empty, so a later call can
    // still fill them. The macros below are replaced even by an empty value.
    if (!rblReason.empty()) fill("$RBLREASON$", rblReason);
    if (!state_.blocklists.uriWarning.empty()) fill("$URIBLREASON$", state_.blocklists.uriWarning);
    fill("$SENDER$", record_.mailfrom);
    fill("$RECIPIENT$", record_.rcptto);
    fill("$VIRUS$", record_.virusname);
    fill("$SENDERIP$", record_.ip);
    fill("$SENDERDOMAIN$", record_.fromdomain);
    fill("$PRA$", state_.spf.praValue);
}
