// Turning settings sections into the Sieve text of the system rules.
#include "screening/rules/SystemRules.h"

#include "database/connection/MessageCodes.h"

#include <vector>

#include "foundation/log/Log.h"

namespace {

// The fixed part of each rule's row, copied by the Rule constructor. An editor needs an entry here
// before a Rule can be built for it, since the constructor uses the result of the search
// unchecked. Editors 29 and 34 share a name, ordinal and reason because they are the envelope and
// content halves of one blacklist rule. Message Signing has 32767, the top of int16_t, so no
// ordinal can be higher.
const SystemRuleInfo kRules[] = {
    {RulePtrLookup, "PTR DNS lookup", 30, MessageReason::PtrLookup, true},
    {RuleDynamicScreening, "Dynamic Screening", 20, MessageReason::DynamicScreening, true},
    {RuleHeloLookup, "HELO DNS lookup", 40, MessageReason::HeloLookup, true},
    {RuleMailLookup, "MAIL DNS Lookup", 10, MessageReason::MailLookup, true},
    {RuleIPShield, "IP Shield", 80, MessageReason::IpShield, true},
    {RulePortRules, "Secure and authenticated port rules", 10, MessageReason::PortRules, true},
    {RuleTarpitting, "Tarpitting", 20, MessageReason::None, false},
    {RuleBandwidthThrottling, "Bandwidth Throttling", 110, MessageReason::None, false},
    {RuleSPF, "SPF", 130, MessageReason::Spf, false},
    {RuleDNSBLClientIP, "DNS Blacklists (client IP)", 120, MessageReason::DnsBlacklist, false},
    {RuleCallbackVerification, "Callback Verification", 140, MessageReason::CallbackVerification, false},
    {RuleInvalidSender, "Invalid Sender", 40, MessageReason::InvalidSender, true},
    {RuleRelayingDenied, "Relaying Denied", 30, MessageReason::RelayingDenied, true},
    {RuleInvalidRecipient, "Invalid Recipient", 50, MessageReason::InvalidRecipient, true},
    {RuleOutbreakSpam, "Outbreak Protection (Spam)", 40, MessageReason::OutbreakSpam, false},
    {RuleDomainKeys, "DomainKeys and DKIM", 60, MessageReason::DomainKeys, false},
    {RuleSenderId, "Sender ID", 50, MessageReason::SenderId, false},
    {RuleAntiVirus, "Anti-Virus", 20, MessageReason::Virus, false},
    {RuleURIBL, "URI Blacklists (URIBL)", 70, MessageReason::UriBlacklist, false},
    {RuleMessageSigning, "Message Signing", 32767, MessageReason::None, false},
    {RuleGreylisting, "Greylisting", 1000, MessageReason::Greylisting, false},
    {RuleSpamAssassin, "SpamAssassin", 90, MessageReason::SpamAssassin, false},
    {RuleMessageScore, "Message Score", 32766, MessageReason::MessageScore, false},
    {RuleOutbreakVirus, "Outbreak Protection (Anti-Virus)", 30, MessageReason::Virus, false},
    {RuleCertification, "Message Certification", 60, MessageReason::Certification, false},
    {RuleAuthMismatch, "SMTP Authentication Mismatch", 80, MessageReason::AuthMismatch, false},
    {RuleAuthRequired, "SMTP Authentication Required", 70, MessageReason::AuthRequired, false},
    {RuleBlacklistEnvelope, "Blacklist", 10, MessageReason::Blacklist, false},
    {RuleValidateLocalSender, "Validate Local Sender", 60, MessageReason::InvalidSender, true},
    {RuleDNSBLHeader, "DNS Blacklists (received headers)", 80, MessageReason::DnsBlacklist, false},
    {RuleBayesianLearning, "Bayesian Auto Learning", 32765, MessageReason::None, true},
    {RuleAttachmentFiltering, "Attachment Filtering", 150, MessageReason::AttachmentFiltering, false},
    {RuleBlacklistContent, "Blacklist", 10, MessageReason::Blacklist, false},
};

// Require lines.
constexpr const char* R1 = "require [\"quillmere\",\"reject\",\"fileinto\",\"envelope\"];\n";
// For Bayesian learning, whose script compares scores and learns but neither rejects nor files, so
// those two actions are not declared. Sieve requires a script to declare the extensions it uses
// before its first other command.
constexpr const char* R2 = "require [\"quillmere\",\"relational\",\"comparator-i;ascii-numeric\"];\n";
// For the message score rule: the numeric comparison of R2 plus the reject and fileinto actions
// that its thresholds can trigger.
constexpr const char* R3 =
    "require [\"quillmere\",\"reject\",\"fileinto\",\"relational\",\"comparator-i;ascii-numeric\"];\n";
// For SpamAssassin. It differs from R3 by "spamtest", the test that the rule's thresholds and
// error wrapper use.
constexpr const char* R4 =
    "require [\"quillmere\",\"reject\",\"fileinto\",\"spamtest\",\"relational\","
    "\"comparator-i;ascii-numeric\"];\n";
// For the virus scanner rule: R4 with "virustest" in place of "spamtest".
constexpr const char* R5 =
    "require [\"quillmere\",\"reject\",\"fileinto\",\"virustest\",\"relational\","
    "\"comparator-i;ascii-numeric\"];\n";

// Exclusion terms.
constexpr const char* NotWhitelisted = "not whitelisted";
// The quoted kinds limit which whitelist entries can exempt a message. The rules that run at the
// connection, HELO and MAIL stages name their kinds, as the host and the sender address are not
// known from the start of a session.
constexpr const char* NotWhitelistedIp = "not whitelisted \"ip\"";
constexpr const char* NotWhitelistedIpHost = "not whitelisted \"ip,host\"";
constexpr const char* NotWhitelistedIpHostMail = "not whitelisted \"ip,host,mail\"";
constexpr const char* NotAuth = "not auth \"succeeded\"";
constexpr const char* NotOutbound = "not verify \"from\"";
// Tests the recipient, so a script that uses it cannot run before the RCPT stage.
// BuildIPShieldRule moves its rule from stage 4 to 5 for this reason.
constexpr const char* NotToLocal = "not verify \"to\"";
constexpr const char* NotDES = "not ip \"des\"";

constexpr const char* SpamMessage = "Sorry, this message looks like spam";

// The certifier list goes in as one quoted string, escaped so that a quote in the setting cannot
// end it early. The trailing space is harmless, as a comma or the closing parenthesis follows.
std::string NotCertifiedTerm(std::string_view certifiers) { return "not vbr \"" + SieveEscape(certifiers) + "\" "; }

// Collects the terms of an exclusion clause in the rule's order.
class Exclusion {
public:
    // The term is built by the caller even when applies is false; it is then dropped. Order of
    // calls is order in the script.
    void Add(bool applies, std::string term) {
        if (applies) terms_.push_back(std::move(term));
    }
    // Joins the terms so that the body runs only if they all hold. Two terms give: if allof(not
    // whitelisted,not auth "succeeded") { and a newline. Without terms the text is empty and the
    // body stands unconditionally.
    std::string Opening() const {
        if (terms_.empty()) return {};
        std::string text = "if allof(";
        for (size_t i = 0; i < terms_.size(); ++i) {
            if (i) text += ",";
            text += terms_[i];
        }
        // BuildSpamAssassinRule inserts a further term by counting back over these last four
        // characters: parenthesis, space, brace, newline. Changing this ending means changing that
        // offset too.
        return text + ") {\n";
    }
    // Must be empty exactly when Opening is, or the script's braces would not balance.
    std::string Closing() const { return terms_.empty() ? std::string() : std::string("}"); }

private:
    std::vector<std::string> terms_;
};

// Fills the row of one rule and keeps what its settings got wrong.
class Rule {
public:
    // The editor must be listed in kRules, since the entry is used without a null check. The stage
    // given here is a starting value that SetStage may replace once the settings have been read.
    Rule(int16_t editor, int64_t owner, int16_t stage) {
        const SystemRuleInfo* info = FindSystemRule(editor);
        record_.editor = editor;
        record_.name = info->name;
        record_.ordinal = info->ordinal;
        record_.reason = info->reason;
        // A rule marked globalOnly is stored for owner 0 even if a domain id is passed. The scope
        // on the next line follows from the resulting owner, so the two cannot disagree.
        record_.ownerId = info->globalOnly ? 0 : owner;
        record_.scope = record_.ownerId != 0 ? ScriptScope::Domain : ScriptScope::Global;
        record_.event = stage;
    }

    // For rules whose exclusions need facts that a later stage supplies. Call it before Finish,
    // Disabled or Missing, which return a copy of the row.
    void SetStage(int16_t stage) { record_.event = stage; }

    // A value compared as a number: anything else would change the test.
    std::string Number(const CSettings& settings, const char* name) {
        // The text is returned even when it is not a number, and the setting's name is noted
        // instead. The builder can go on assembling its script; Finish then discards it. A setting
        // that is never passed through here is not checked, so a bad threshold of a switched-off
        // action does no harm.
        std::string value = settings.GetString(name);
        if (!IsSieveNumber(value)) invalid_.push_back(name);
        return value;
    }

    // A port written as a bare number.
    std::string Port(const std::string& value, const char* name) {
        // At most five digits are accepted, which keeps the conversion on the next check small
        // enough for stol. "587" passes; "", "58x" and "100000" fail here.
        bool digits = !value.empty() && value.size() <= 5;
        for (char c : value) digits = digits && c >= '0' && c <= '9';
        // stol runs only on text already known to be digits, because the first condition
        // short-circuits; it would throw on an empty string or on letters. This catches five-digit
        // values that are out of range, such as "70000".
        if (!digits || std::stol(value) > 65535) invalid_.push_back(name);
        return value;
    }

    // Last step of a builder. Any name noted by Number or Port overrides the enabled argument: the
    // settings at fault are logged together in one line and the script is thrown away, so a
    // half-valid test is never stored.
    ScriptRecord Finish(bool enabled, std::string script) {
        if (!invalid_.empty()) {
            std::string names;
            for (const auto& n : invalid_) names += (names.empty() ? "" : ", ") + n;
            LogFormat(LogSystem, "System rule \"%s\" stored disabled: setting %s is not a valid number",
                      record_.name.c_str(), names.c_str());
            return Disabled();
        }
        record_.enabled = enabled ? 1 : 0;
        record_.script = std::move(script);
        return record_;
    }

    // No settings given: the row is kept, switched off and empty.
    ScriptRecord Disabled() {
        // Also the way out for invalid numbers. Clearing both fields matters because a stored row
        // replaces its predecessor's script as well as its switch. Name, ordinal, reason and stage
        // stay filled, so the row remains a complete one.
        record_.enabled = 0;
        record_.script.clear();
        return record_;
    }

    // A section the rule cannot be built without.
    ScriptRecord Missing(const char* section) {
        // Unlike Disabled alone, this leaves a line in the log, which tells a rule that lacks its
        // section from one that is simply switched off.
        LogFormat(LogSystem, "System rule \"%s\" stored disabled: settings section %s missing", record_.name.c_str(),
                  section);
        return Disabled();
    }

private:
    ScriptRecord record_;
    // Names of settings that failed Number or Port. Empty means that Finish may store the script.
    std::vector<std::string> invalid_;
};

// Fixes the nesting: require first, then the exclusion, then the error wrapper, then the body. An
// exempted message therefore skips the error test too and gets no 421 or hold for a failed
// look-up. Both optional pairs may be empty strings.
std::string Assemble(const char* require, const std::string& exclusionOpen, const std::string& wrapperOpen,
                     const std::string& body, const std::string& wrapperClose, const std::string& exclusionClose) {
    return require + exclusionOpen + wrapperOpen + body + wrapperClose + exclusionClose;
}

// Wraps a body in its exclusion and error handling. errorTest must be a complete Sieve test, for
// example: lookup "ptr" "error". It is used only when onError is 1 or 2.
std::string StandardText(const char* require, const Exclusion& exclusion, int onError, std::string_view errorTest,
                         const std::string& body) {
    std::string open, close;
    BuildOnErrorWrapper(onError, errorTest, open, close);
    return Assemble(require, exclusion.Opening(), open, body, close, exclusion.Closing());
}

// BuildFailActionBlock returns true on each of its paths, so its result is not looked at here.
std::string FailBlock(const CSettings& section, std::string_view message, std::string_view test) {
    std::string block;
    BuildFailActionBlock(section, message, test, block);
    return block;
}

// The action of a refusal; unknown values get the default action, so that a
// bad value never leaves a test without a block.
std::string BlocklistActionText(const CSettings& s) {
    // Filing takes precedence: with BlocklistAction 1 the Disconnect setting is not read. The
    // result is a block with its own braces, ready to follow a test.
    if (s.GetInt("BlocklistAction", 0) == 1) return "{ fileinto \"spam\"; }\n";
    return s.GetBool("Disconnect", false) ? "{ disconnect \"530\" \"Access Denied\"; }\n"
                                          : "{ reject \"Access Denied\"; }\n";
}

std::string VirusActionText(const CSettings& s) {
    // Shared by the virus scanner rule and the outbreak virus rule. A value other than 1 rejects.
    // $VIRUS$ is written into the script as it stands; nothing here replaces it.
    if (s.GetInt("OnVirusAction", 0) == 1) return "{ fileinto \"admin\"; }\n";
    return "{ reject \"Sorry, this message contains $VIRUS$ virus\"; }\n";
}

// The action of the HELO and MAIL look-ups when the name does not resolve.
std::string LookupFailAction(const CSettings& s, const char* prefix, const char* what) {
    // The prefix selects one look-up's settings within the shared section: "Helo" reads Helo501,
    // HeloShutdown and HeloRefuse. The code defaults to 451, a temporary failure in SMTP that
    // invites a retry, and becomes the permanent 501 on request.
    std::string p = prefix;
    const char* code = s.GetBool(p + "501", false) ? "501" : "451";
    // Shutdown is tested before Refuse, so with both set the client is disconnected. With neither,
    // the empty block below still completes the caller's "if".
    if (s.GetBool(p + "Shutdown", false))
        return std::string("{ disconnect \"") + code + "\" \"" + what + " lookup failed\"; }";
    if (s.GetBool(p + "Refuse", false))
        return std::string("{ error \"") + code + "\" \"" + what + " lookup failed\"; }";
    return " { } ";
}

// Builds one link of a score chain. "if", "spamtotal", score 5 and an action give: if spamtotal
// :value "ge" :comparator "i;ascii-numeric" "5" followed by the action. "ge" means that a score
// equal to the threshold already triggers it.
std::string SpamTestLine(const char* keyword, const char* test, const std::string& score, const std::string& action) {
    return std::string(keyword) + " " + test + " :value \"ge\" :comparator \"i;ascii-numeric\" \"" +
           SieveEscape(score) + "\" " + action + "\n";
}

} // namespace

// A linear search of the table. Editor 12, or any other number without an entry, ends in null,
// which callers outside this file must expect.
const SystemRuleInfo* FindSystemRule(int editor) {
    for (const auto& rule : kRules)
        if (rule.editor == editor) return &rule;
    return nullptr;
}

std::string SieveEscape(std::string_view value) {
    std::string text;
    text.reserve(value.size());
    for (char c : value) {
        // The backslash is put in front of the character, which is then added as usual. The text
        // a"b\c becomes a\"b\\c. Escaping the backslash itself matters, since one at the end of a
        // value would otherwise swallow the closing quote.
        if (c == '\\' || c == '"') text += '\\';
        text += c;
    }
    return text;
}

// A small hand-written scan over sign, digits and optional fraction. "5", "-3" and "+2.5" pass;
// "", "+", ".5", "5." and "5 " do not.
bool IsSieveNumber(std::string_view value) {
    size_t pos = 0;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) ++pos;
    size_t digits = 0;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') ++pos, ++digits;
    if (!digits) return false;
    if (pos < value.size() && value[pos] == '.') {
        ++pos;
        size_t fraction = 0;
        while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') ++pos, ++fraction;
        if (!fraction) return false;
    }
    // The whole text must be used up, so trailing characters such as those in "5abc" or "1.2.3"
    // make it invalid.
    return pos == value.size();
}

// A term needs both its bit in keys and its setting, so a rule ignores exclusions it does not
// offer even if the section contains them. The certified term comes last and depends on the
// argument alone. Both output strings are overwritten.
void BuildExclusionClause(const CSettings& s, unsigned keys, bool exemptCertified, std::string_view certifiers,
                          std::string& opening, std::string& closing) {
    Exclusion exclusion;
    exclusion.Add((keys & ExcludeTrustedKey) && s.GetBool("ExcludeTrusted", false), NotWhitelisted);
    exclusion.Add((keys & ExcludeAuthKey) && s.GetBool("ExcludeAuth", false), NotAuth);
    exclusion.Add((keys & ExcludeOutboundKey) && s.GetBool("ExcludeOutbound", false), NotOutbound);
    exclusion.Add((keys & ExcludeDESKey) && s.GetBool("ExcludeDES", false), NotDES);
    exclusion.Add(exemptCertified, NotCertifiedTerm(certifiers));
    opening = exclusion.Opening();
    closing = exclusion.Closing();
}

// With onError 1 and a test T the pair reads: if T { error "421" "Please try again later"; } else
// { and later a closing brace. The body thus runs only if the check itself worked, and a failed
// look-up is not mistaken for a negative answer.
void BuildOnErrorWrapper(int onError, std::string_view errorTest, std::string& opening, std::string& closing) {
    // Cleared first, because any value other than 1 and 2 returns without setting them and the
    // caller's strings might hold older text.
    opening.clear();
    closing.clear();
    if (onError == 1)
        opening = "if " + std::string(errorTest) + " { error \"421\" \"Please try again later\"; } else { ";
    else if (onError == 2)
        opening = "if " + std::string(errorTest) + " { fileinto \"hold\"; } else { ";
    else
        return;
    closing = " } ";
}

// Writes: if TEST { actions }. The actions come from the section, and test and rejectionMessage
// are inserted as given, so the message must already be valid inside a quoted string. Calls in
// this file pass literals.
bool BuildFailActionBlock(const CSettings& s, std::string_view rejectionMessage, std::string_view test,
                          std::string& block) {
    block = "if " + std::string(test) + " {\n";
    // 3 discards and 2 rejects, and both end the block at once, so tag and score settings have no
    // effect with them. 1 files the message and goes on to tagging and scoring. Any other value, 0
    // included, tags and scores without filing.
    int action = s.GetInt("FailAction", 0);
    if (action == 3) {
        block += "discard; }\n";
        return true;
    }
    if (action == 2) {
        block += "reject \"" + std::string(rejectionMessage) + "\"; }\n";
        return true;
    }
    if (action == 1) block += "fileinto \"spam\";\n";
    if (s.GetBool("TagSubject", false))
        block += "tagheader \"subject\" \"" + SieveEscape(s.GetString("SubjectTag")) + "\";\n";
    if (s.GetBool("AddFailScore", false)) block += "spamscore \"" + SieveEscape(s.GetString("FailScore")) + "\";\n";
    // With action 0 and both options off the block is empty but still closed, which keeps the
    // script parseable when further blocks follow.
    block += "}\n";
    return true;
}

// ---- Connection and envelope rules ----------------------------------------

ScriptRecord BuildPtrLookupRule(const CSettings* s) {
    // Checks the connecting address through its PTR record. Two independent switches choose which
    // failures disconnect: no resolvable name, or a name that does not lead back to the client.
    Rule rule(RulePtrLookup, 0, 1);
    if (!s) return rule.Missing("ReverseLookup");
    bool excludeAuth = s->GetBool("PTRExcludeAUTH", false);
    // Authentication has not happened when the client connects, so a script that contains the auth
    // exclusion waits until stage 3. Without that exclusion the check runs at stage 1.
    rule.SetStage(excludeAuth ? 3 : 1);

    Exclusion exclusion;
    exclusion.Add(s->GetBool("PTRExcludeTrusted", false), NotWhitelistedIp);
    exclusion.Add(excludeAuth, NotAuth);
    exclusion.Add(s->GetBool("PTRExcludeDES", false), NotDES);

    std::string body;
    bool noneFound = s->GetBool("PTRCloseOnNoneFound", false);
    // The second test requires a name that resolves before it complains of a mismatch. A client
    // without any PTR name is therefore left to the first test, and if only this switch is on,
    // such a client passes.
    bool noMatch = s->GetBool("PTRCloseOnNoMatch", false);
    if (noneFound)
        body +=
            "if not lookup \"ptr\" \"resolves\" "
            "{ disconnect \"501\" \"Connecting IP must have valid PTR record\"; }\n";
    if (noMatch)
        body +=
            "if allof(lookup \"ptr\" \"resolves\", not lookup \"ptr\" \"resolvestoclient\") "
            "{ disconnect \"501\" \"PTR hostname must resolve to IP\"; }\n";
    // With neither switch set, the look-up is still performed but its empty block does nothing, so
    // the client is not refused for its result.
    if (!noneFound && !noMatch) body = "if not lookup \"ptr\" \"found\" {}";

    return rule.Finish(s->GetBool("IPLookup", false),
                       StandardText(R1, exclusion, s->GetInt("OnError", 0), "lookup \"ptr\" \"error\"", body));
}

ScriptRecord BuildDynamicScreeningRule(const CSettings* s) {
    Rule rule(RuleDynamicScreening, 0, 1);
    if (!s) return rule.Missing("DynamicScreen");
    bool trusted = s->GetBool("ExcludeTrusted", false);
    bool auth = s->GetBool("ExcludeAuth", false);
    // The latest requirement wins: the auth term needs stage 3, the host whitelist stage 2, and
    // without either the rule can act at stage 1. With both trusted and auth excluded the stage is
    // 3.
    rule.SetStage(auth ? 3 : trusted ? 2 : 1);

    Exclusion exclusion;
    exclusion.Add(trusted, NotWhitelistedIpHost);
    exclusion.Add(auth, NotAuth);
    exclusion.Add(s->GetBool("ExcludeDES", false), NotDES);
    return rule.Finish(s->GetBool("Enable", false),
                       R1 + exclusion.Opening() + "dynamicscreen;\n" + exclusion.Closing());
}

// The HELO name is known from stage 2, where the rule runs unless the auth exclusion postpones it
// to 3. The optional forgery test comes before the plain look-up, whose action LookupFailAction
// chooses.
ScriptRecord BuildHeloLookupRule(const CSettings* s) {
    Rule rule(RuleHeloLookup, 0, 2);
    if (!s) return rule.Missing("ReverseLookup");
    bool excludeAuth = s->GetBool("HeloExcludeAUTH", false);
    rule.SetStage(excludeAuth ? 3 : 2);

    Exclusion exclusion;
    exclusion.Add(s->GetBool("HeloExcludeTrusted", false), NotWhitelistedIpHost);
    exclusion.Add(excludeAuth, NotAuth);
    exclusion.Add(s->GetBool("HeloExcludeDES", false), NotDES);

    std::string body;
    if (s->GetBool("HeloCloseIfForged", false))
        body +=
            "if not lookup \"helo\" \"resolvestoclient\" "
            "{ disconnect \"501\" \"HELO lookup failed\"; }\n";
    body += "if not lookup \"helo\" \"resolves\" " + LookupFailAction(*s, "Helo", "HELO");

    return rule.Finish(s->GetBool("HeloLookup", false),
                       StandardText(R1, exclusion, s->GetInt("OnError", 0), "lookup \"helo\" \"error\"", body));
}

// Stays at stage 4 whatever is excluded, since the MAIL address it tests arrives then and the auth
// test is usable from stage 3. A null section is not logged here.
ScriptRecord BuildMailLookupRule(const CSettings* s) {
    Rule rule(RuleMailLookup, 0, 4);
    if (!s) return rule.Disabled();

    Exclusion exclusion;
    exclusion.Add(s->GetBool("MailExcludeTrusted", false), NotWhitelistedIpHostMail);
    exclusion.Add(s->GetBool("MailExcludeAUTH", false), NotAuth);
    exclusion.Add(s->GetBool("MailExcludeDES", false), NotDES);

    std::string body;
    if (s->GetBool("MailCloseIfForged", false))
        body +=
            "if not lookup \"mail\" \"resolvestoclient\" "
            "{ disconnect \"501\" \"MAIL lookup failed\"; }\n";
    body += "if not lookup \"mail\" \"resolves\" " + LookupFailAction(*s, "Mail", "MAIL");

    return rule.Finish(s->GetBool("MailLookup", false),
                       StandardText(R1, exclusion, s->GetInt("OnError", 0), "lookup \"mail\" \"error\"", body));
}

ScriptRecord BuildIPShieldRule(const CSettings* s) {
    Rule rule(RuleIPShield, 0, 4);
    if (!s) return rule.Disabled();
    bool excludeLocal = s->GetBool("ExcludeLocal", false);
    // Whether mail goes to a local recipient is known only after RCPT, so this exclusion moves the
    // check from stage 4 to 5. The rule has no switch of its own: any given section enables it.
    rule.SetStage(excludeLocal ? 5 : 4);

    Exclusion exclusion;
    exclusion.Add(excludeLocal, NotToLocal);
    exclusion.Add(s->GetBool("ExcludeTrusted", false), NotWhitelistedIpHostMail);
    exclusion.Add(s->GetBool("ExcludeAuth", false), NotAuth);
    return rule.Finish(true, R1 + exclusion.Opening() + "ipshield;\n" + exclusion.Closing());
}

// Writes up to two tests, one forcing SSL on its port and one forcing authentication on its port.
// The standard ports for these uses are set in the variables before the settings are looked up.
ScriptRecord BuildPortRulesRule(const CSettings* s) {
    Rule rule(RulePortRules, 0, 3);
    if (!s) return rule.Disabled();
    std::string sslPort = "465";
    std::string authPort = "587";
    s->Lookup("SmtpInSSL", sslPort);
    s->Lookup("SmtpInAuth", authPort);

    // Becomes true as soon as one port is present. With both ports empty the script is just the
    // require line and the row is stored disabled.
    bool enabled = false;
    std::string text = R1;
    if (!sslPort.empty()) {
        // The port is inserted without quotes, as the grammar wants a number here. That is why it
        // goes through Port: a value such as "465x" makes Finish store the whole rule disabled,
        // including the test for the other port.
        text += "if allof(port :is " + rule.Port(sslPort, "SmtpInSSL") +
                ",not ip \"ssl\") { disconnect \"501\" \"Must use SSL on this port\"; }\n";
        enabled = true;
    }
    if (!authPort.empty()) {
        text += "if allof(port :is " + rule.Port(authPort, "SmtpInAuth") +
                ",not auth \"succeeded\") { disconnect \"501\" \"Must authenticate on this port\"; } ";
        enabled = true;
    }
    return rule.Finish(enabled, text);
}

ScriptRecord BuildInvalidSenderRule(const CSettings* s) {
    Rule rule(RuleInvalidSender, 0, 4);
    if (!s) return rule.Disabled();
    Exclusion exclusion;
    exclusion.Add(s->GetBool("VSUnlessTrusted", false), NotWhitelistedIpHost);
    exclusion.Add(s->GetBool("VSUnlessAuth", false), NotAuth);
    exclusion.Add(s->GetBool("VSUnlessDES", false), NotDES);
    // The order of the tests counts. If the sender could not be checked, the client gets 450, a
    // temporary code it may retry on; only when the check did work is an unknown sender rejected.
    // Senders outside the verified domains skip both tests.
    const char* body =
        "if verify \"fromdomain\" {\n"
        "if verify \"fail_from\" { error \"450\" \"<$SENDER$>, Unable to verify sender\" }\n"
        "elsif not verify \"from\" { reject \"<$SENDER$>, Sender unknown\" }\n"
        "}";
    return rule.Finish(s->GetBool("ValidateSender", false), R1 + exclusion.Opening() + body + exclusion.Closing());
}

// Refuses when neither the sender's nor the recipient's domain is verified; one of them is enough
// to let the message on. The rule is enabled whenever its section exists, and RelayIfDES is its
// single exemption.
ScriptRecord BuildRelayingDeniedRule(const CSettings* s) {
    Rule rule(RuleRelayingDenied, 0, 5);
    if (!s) return rule.Missing("RelayControl");
    Exclusion exclusion;
    exclusion.Add(s->GetBool("RelayIfDES", false), NotDES);
    return rule.Finish(true, R1 + exclusion.Opening() +
                                 "if allof(not verify \"fromdomain\",not verify \"todomain\") "
                                 "{ reject \"This server will not relay mail for foreign domains\" }" +
                                 exclusion.Closing());
}

ScriptRecord BuildInvalidRecipientRule() {
    // The recipient counterpart of BuildInvalidSenderRule, with the same order of temporary
    // failure before rejection. It has no exclusions and no switch, so trusted and authenticated
    // clients are checked as well.
    Rule rule(RuleInvalidRecipient, 0, 5);
    return rule.Finish(true,
                       std::string(R1) +
                           "if verify \"todomain\" {\n"
                           "if verify \"fail_to\" { error \"450\" \"<$RECIPIENT$>, Unable to verify recipient\" }\n"
                           "elsif not verify \"to\" { reject \"<$RECIPIENT$>, Recipient unknown\" }\n"
                           "}");
}

ScriptRecord BuildValidateLocalSenderRule(const CSettings* s) {
    Rule rule(RuleValidateLocalSender, 0, 5);
    if (!s) return rule.Disabled();
    Exclusion exclusion;
    exclusion.Add(s->GetBool("VLSUnlessToLocal", false), NotToLocal);
    exclusion.Add(s->GetBool("VLSUnlessTrusted", false), NotWhitelistedIpHost);
    exclusion.Add(s->GetBool("VLSUnlessAuth", false), NotAuth);
    // Refuses a verified sender that comes from an address failing the "des" test. That condition
    // is part of the body, so it holds whichever of the three exemptions are chosen.
    return rule.Finish(s->GetBool("ValidateLocalSender", false),
                       R1 + exclusion.Opening() +
                           "if allof(verify \"from\",not ip \"des\") "
                           "{ reject \"Sorry, <$SENDER$> is not allowed access from your location\"; }\n" +
                           exclusion.Closing());
}

ScriptRecord BuildAuthRequiredRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleAuthRequired, owner, 5);
    if (!s) return rule.Disabled();
    bool forceAuth = s->GetBool("ForceAUTH", false);
    bool enabled = forceAuth || s->GetBool("ForceAUTHReserved", false);

    std::string text = R1;
    if (forceAuth) {
        // These exemptions wrap the general test alone. The test for reserved names is appended
        // after the closing brace and is not covered by them.
        Exclusion exclusion;
        exclusion.Add(s->GetBool("ForceAUTHExemptLocal", false), NotToLocal);
        exclusion.Add(s->GetBool("ForceAUTHExemptDES", false), NotDES);
        text += exclusion.Opening() +
                "if allof(verify \"from\",not auth \"succeeded\") "
                "{ error \"530\" \"Authentication required\"; } " +
                exclusion.Closing();
    }
    if (s->GetBool("ForceAUTHReserved", true)) {
        // An empty setting falls back to three common role accounts, so the list in the script
        // always has at least one name.
        std::string names = s->GetString("Reserved");
        if (names.empty()) names = "postmaster,webmaster,abuse";
        std::string list = "[\"";
        // Turns the comma list into a Sieve string list by replacing each comma with quote, comma,
        // quote. "abuse,sales" becomes ["abuse","sales"]. Escaping comes first; doing it
        // afterwards would also escape the quotes added here. Spaces around a comma stay part of
        // the name.
        for (char c : SieveEscape(names)) list += c == ',' ? std::string("\",\"") : std::string(1, c);
        list += "\"]";
        text += "\nif allof(verify \"fromdomain\",envelope :localpart :is \"from\" " + list +
                ", not auth \"succeeded\") { error \"530\" \"Authentication required\" }";
    }
    return rule.Finish(enabled, text);
}

// Refuses a verified sender when the "match" test of the login fails. That is also the case it
// covers beyond BuildAuthRequiredRule, which asks merely whether a login succeeded.
ScriptRecord BuildAuthMismatchRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleAuthMismatch, owner, 5);
    if (!s) return rule.Disabled();
    return rule.Finish(s->GetBool("AuthMustMatch", false),
                       "require [\"quillmere\"];\n"
                       "if allof(verify \"from\",not auth \"match\") "
                       "{ error \"530\" \"<$SENDER$>, Authentication does not match this account\"; } ");
}

// Both rows share one action and the same three switches, so the two halves cannot be configured
// apart. Without settings both are returned disabled, which lets the caller overwrite both stored
// rows.
std::pair<ScriptRecord, ScriptRecord> BuildBlacklistRules(const CSettings* s, int64_t owner) {
    Rule envelope(RuleBlacklistEnvelope, owner, 5);
    Rule content(RuleBlacklistContent, owner, 6);
    if (!s) return {envelope.Disabled(), content.Disabled()};

    std::string action = BlocklistActionText(*s);
    bool trusted = s->GetBool("ExcludeTrusted", false);
    bool auth = s->GetBool("ExcludeAuth", false);
    bool des = s->GetBool("ExcludeDES", false);

    Exclusion first;
    first.Add(trusted, NotWhitelistedIpHostMail);
    first.Add(auth, NotAuth);
    first.Add(des, NotDES);
    // The content half runs at stage 6 and uses the whitelist test without named kinds, where the
    // envelope half names ip, host and mail.
    Exclusion second;
    second.Add(trusted, NotWhitelisted);
    second.Add(auth, NotAuth);
    second.Add(des, NotDES);

    return {envelope.Finish(true, R1 + first.Opening() + "if blacklisted \"ip,host,mail\" " + action + first.Closing()),
            content.Finish(true, R1 + second.Opening() + "if blacklisted \"from\" " + action + second.Closing())};
}

// ---- Sender checks and traffic control ------------------------------------

namespace {

// The exclusion that most rules offer: trusted (with the whitelist kinds
// given), authenticated and domain-mail-server traffic.
Exclusion CommonExclusion(const CSettings& s, const char* trustedTerm) {
    // trustedTerm varies because rules differ in the whitelist kinds they accept; the two other
    // terms are the same for all callers. Returned by value, so a builder can add further terms.
    Exclusion exclusion;
    exclusion.Add(s.GetBool("ExcludeTrusted", false), trustedTerm);
    exclusion.Add(s.GetBool("ExcludeAuth", false), NotAuth);
    exclusion.Add(s.GetBool("ExcludeDES", false), NotDES);
    return exclusion;
}

} // namespace

ScriptRecord BuildTarpittingRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleTarpitting, owner, 5);
    if (!s) return rule.Disabled();
    Exclusion exclusion = CommonExclusion(*s, NotWhitelistedIpHostMail);
    return rule.Finish(s->GetBool("Enable", false), R1 + exclusion.Opening() + "tarpit;\n" + exclusion.Closing());
}

ScriptRecord BuildBandwidthThrottlingRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleBandwidthThrottling, owner, 5);
    if (!s) return rule.Disabled();
    bool outbound = s->GetBool("EnableOutbound", false);
    bool inbound = s->GetBool("EnableInbound", false);
    // The settings count in thousands of bytes and the script in bytes: 50 becomes "50000".
    // Widening before the multiplication keeps large values exact, since 3000000 times 1000 no
    // longer fits in 32 bits.
    std::string outboundRate = std::to_string(int64_t(s->GetInt("OutboundKBs", 0)) * 1000);
    std::string inboundRate = std::to_string(int64_t(s->GetInt("InboundKBs", 0)) * 1000);

    std::string body;
    // Outbound is recognised by a verified sender. With both directions on, one if/else covers
    // them, so a message gets a single throttle. Inbound alone needs the negated test, as there is
    // no "if" for an "else" to follow.
    if (outbound) {
        body = "if verify \"from\" { throttle \"" + outboundRate + "\"; }\n";
        if (inbound) body += "else { throttle \"" + inboundRate + "\"; }\n";
    } else if (inbound) {
        body = "if not verify \"from\" { throttle \"" + inboundRate + "\"; }\n";
    }
    Exclusion exclusion = CommonExclusion(*s, NotWhitelistedIpHostMail);
    return rule.Finish(outbound || inbound, R1 + exclusion.Opening() + body + exclusion.Closing());
}

ScriptRecord BuildGreylistingRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleGreylisting, owner, 5);
    if (!s) return rule.Disabled();
    // The wrapper for look-up errors is not used here: greylist is an action without an error test
    // in this script.
    Exclusion exclusion = CommonExclusion(*s, NotWhitelistedIpHostMail);
    return rule.Finish(s->GetBool("EnableGreylisting", false),
                       R1 + exclusion.Opening() + "greylist;\n" + exclusion.Closing());
}

namespace {

// SPF and Sender ID share their shape: hard and soft fail blocks and a pass score.
ScriptRecord BuildSenderAuthorityRule(Rule& rule, const CSettings* main, const CSettings* hardFail,
                                      const char* hardName, const CSettings* softFail, const char* softName,
                                      int onError, const char* message, const char* testPrefix, const char* errorTest) {
    // Order of checks: a null main section gives a disabled row without a log line, while a
    // missing fail section is logged under the name passed in. The fail sections are required
    // because the body is built from both of them.
    if (!main) return rule.Disabled();
    if (!hardFail) return rule.Missing(hardName);
    if (!softFail) return rule.Missing(softName);
    // The prefix ends in a space, so adding a quoted verdict gives a complete test, such as lookup
    // "spf" "fail" or senderid "softfail".
    std::string prefix = testPrefix;
    std::string body =
        FailBlock(*hardFail, message, prefix + "\"fail\"") + FailBlock(*softFail, message, prefix + "\"softfail\"");
    // Unlike the fail blocks, the pass line is optional. It is a separate "if" and does not depend
    // on what the fail sections choose to do.
    if (main->GetBool("AddPassScore", false))
        body += "if " + prefix + "\"pass\" { spamscore \"" + SieveEscape(main->GetString("PassScore")) + "\"; }\n";
    Exclusion exclusion = CommonExclusion(*main, NotWhitelisted);
    return rule.Finish(main->GetBool("Enable", false), StandardText(R1, exclusion, onError, errorTest, body));
}

} // namespace

ScriptRecord BuildSPFRule(const CSettings* spf, const CSettings* hardFail, const CSettings* softFail, int onError,
                          int64_t owner) {
    // Runs at stage 5, on the envelope, whereas Sender ID runs at stage 6. Its rejection text
    // names $PRA$, an address that RFC 4407 derives from the message headers, which are not there
    // before DATA.
    Rule rule(RuleSPF, owner, 5);
    return BuildSenderAuthorityRule(rule, spf, hardFail, "SPFHardFail", softFail, "SPFSoftFail", onError,
                                    "$SENDERIP$ is not allowed to send mail as $SENDERDOMAIN$", "lookup \"spf\" ",
                                    "lookup \"spf\" \"error\"");
}

ScriptRecord BuildSenderIdRule(const CSettings* senderId, const CSettings* hardFail, const CSettings* softFail,
                               int onError, int64_t owner) {
    Rule rule(RuleSenderId, owner, 6);
    return BuildSenderAuthorityRule(rule, senderId, hardFail, "SenderIDHardFail", softFail, "SenderIDSoftFail", onError,
                                    "$SENDERIP$ is not allowed to send mail as $PRA$", "senderid ",
                                    "senderid \"error\"");
}

ScriptRecord BuildDomainKeysRule(const CSettings* s, int onError, int64_t owner) {
    Rule rule(RuleDomainKeys, owner, 6);
    if (!s) return rule.Disabled();
    bool dk = s->GetBool("EnableDKChecking", false);
    bool dkim = s->GetBool("EnableDKIMChecking", false);
    // Builds the test for one verdict from the enabled methods. With both on, "fail" gives
    // anyof(domainkeys "fail",dkim "fail"), so one method is enough. With neither on it falls back
    // to dkim, which has no effect because the row is then disabled.
    auto test = [&](const char* verdict) {
        std::string v = std::string("\"") + verdict + "\"";
        if (dk && dkim) return "anyof(domainkeys " + v + ",dkim " + v + ")";
        return (dk ? "domainkeys " : "dkim ") + v;
    };
    // Pass and fail are separate "if" statements. A message that passes one method and fails the
    // other therefore gets the pass score and the fail action too.
    std::string body = "if " + test("pass") + " { spamscore \"" + SieveEscape(s->GetString("PassScore")) + "\"; }\n" +
                       FailBlock(*s, "Sorry, this message fails DomainKeys", test("fail"));
    Exclusion exclusion = CommonExclusion(*s, NotWhitelisted);
    return rule.Finish(dk || dkim, StandardText(R1, exclusion, onError, test("error"), body));
}

ScriptRecord BuildCallbackVerificationRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleCallbackVerification, owner, 5);
    if (!s) return rule.Disabled();
    // Not built with CommonExclusion, because this rule does not offer the ExcludeDES term.
    Exclusion exclusion;
    exclusion.Add(s->GetBool("ExcludeTrusted", false), NotWhitelistedIpHostMail);
    exclusion.Add(s->GetBool("ExcludeAuth", false), NotAuth);
    // The test is "not pass", so an error would count as a failure as well. The wrapper from
    // OnError keeps errors apart when it is 1 or 2; with other values they run into the fail
    // action.
    std::string body = FailBlock(*s, "Sorry, this message fails CBV", "not cbv \"pass\"");
    return rule.Finish(s->GetBool("Enable", false),
                       StandardText(R1, exclusion, s->GetInt("OnError", 0), "cbv \"error\"", body));
}

ScriptRecord BuildDNSBLClientIPRule(const CSettings* s, int onError, int64_t owner) {
    Rule rule(RuleDNSBLClientIP, owner, 5);
    if (!s) return rule.Disabled();
    Exclusion exclusion = CommonExclusion(*s, NotWhitelistedIpHostMail);
    // The fail block runs when the look-up over "all" lists does not succeed. $RBLREASON$ goes
    // into the script unexpanded.
    std::string body = FailBlock(*s, "$RBLREASON$", "not lookup \"rblip\" \"all\"");
    return rule.Finish(s->GetBool("Enable", false),
                       StandardText(R1, exclusion, onError, "lookup \"rblip\" \"error\"", body));
}

ScriptRecord BuildDNSBLHeaderRule(const CSettings* s, int onError, bool checkReceived, int64_t owner) {
    Rule rule(RuleDNSBLHeader, owner, 6);
    if (!s) return rule.Disabled();
    Exclusion exclusion = CommonExclusion(*s, NotWhitelisted);
    std::string body = FailBlock(*s, "$RBLREASON$", "not lookup \"rblhdr\" \"all\"");
    return rule.Finish(s->GetBool("Enable", false) && checkReceived,
                       StandardText(R1, exclusion, onError, "lookup \"rblip\" \"error\"", body));
}

ScriptRecord BuildURIBLRule(const CSettings* s, std::string_view certifiers, bool exemptCertified, int64_t owner) {
    Rule rule(RuleURIBL, owner, 6);
    if (!s) return rule.Disabled();
    std::string exclusionOpen, exclusionClose, wrapperOpen, wrapperClose;
    // Uses the shared clause and not CommonExclusion, because certified mail may also be exempted
    // here and that term comes from another settings section. The outbound key is left out, so an
    // ExcludeOutbound setting has no effect on this rule.
    BuildExclusionClause(*s, ExcludeTrustedKey | ExcludeAuthKey | ExcludeDESKey, exemptCertified, certifiers,
                         exclusionOpen, exclusionClose);
    BuildOnErrorWrapper(s->GetInt("OnError", 0), "lookup \"URIBL\" \"error\"", wrapperOpen, wrapperClose);
    std::string body = FailBlock(*s, "$URIBLREASON$", "not lookup \"URIBL\"");
    return rule.Finish(s->GetBool("Enable", false),
                       Assemble(R1, exclusionOpen, wrapperOpen, body, wrapperClose, exclusionClose));
}

std::optional<ScriptRecord> BuildCertificationRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleCertification, owner, 6);
    if (!s) return rule.Disabled();
    // Outbound mail is the one exemption. The trusted, auth and DES terms are not offered for
    // certification.
    Exclusion exclusion;
    exclusion.Add(s->GetBool("ExcludeOutbound", false), NotOutbound);
    std::string wrapperOpen, wrapperClose;
    BuildOnErrorWrapper(s->GetInt("OnError", 0), "vbr \"error\"", wrapperOpen, wrapperClose);
    bool enabled = s->GetBool("VBRVerify", false);

    switch (s->GetInt("OnCertifiedAction", 0)) {
        case 0:
            // Certified mail is exempted inside the spam rules; this rule only
            // handles a failed check.
            if (wrapperOpen.empty()) return rule.Finish(false, R1);
            // The else branch is empty on purpose: with OnError 1 or 2 the script answers or holds
            // a message whose certification check failed, and does nothing to the rest.
            return rule.Finish(enabled, R1 + exclusion.Opening() + wrapperOpen + wrapperClose + exclusion.Closing());
        case 1:
            // Here certification adds its own score when one of the trusted certifiers vouches for
            // the message. BuildGlobalSystemRules exempts certified mail from the spam rules for
            // action 0 only, so the score and the exemption are not combined.
            return rule.Finish(enabled, R1 + exclusion.Opening() + wrapperOpen + "if vbr \"" +
                                            SieveEscape(s->GetString("TrustedCertifiers")) + "\" { spamscore \"" +
                                            SieveEscape(s->GetString("CertifiedAppendScore")) + "\"; }\n" +
                                            exclusion.Closing() + wrapperClose);
        default:
            return std::nullopt;
    }
}

// ---- Content and scoring ---------------------------------------------------

ScriptRecord BuildSpamAssassinRule(const CSettings* s, std::string_view certifiers, bool exemptCertified, int onError,
                                   int64_t owner) {
    Rule rule(RuleSpamAssassin, owner, 6);
    if (!s) return rule.Disabled();
    std::string exclusionOpen, exclusionClose;
    BuildExclusionClause(*s, ExcludeTrustedKey | ExcludeAuthKey | ExcludeOutboundKey | ExcludeDESKey, exemptCertified,
                         certifiers, exclusionOpen, exclusionClose);
    int sizeLimit = s->GetInt("MessageSizeLimit", 0);
    if (sizeLimit > 0) {
        // Large messages are not passed to the spam daemon.
        std::string sizeTest = "size :under \"" + std::to_string(sizeLimit) + "K\"";
        if (!exclusionOpen.empty()) {
            // The opening ends in the four characters ) { and newline, so this offset puts the
            // term just inside the parenthesis. With a limit of 500, allof(not whitelisted)
            // becomes allof(not whitelisted,size :under "500K").
            exclusionOpen.insert(exclusionOpen.size() - 4, "," + sizeTest);
        } else {
            // Without other exclusions there is no allof to extend, so the size test forms its own
            // "if". The closing brace has to be set along with it.
            exclusionOpen = "if " + sizeTest + " {\n";
            exclusionClose = "}";
        }
    }

    bool reject = s->GetBool("RejectMessageOnScore", false);
    bool quarantine = s->GetBool("QuarantineOnScore", false);
    bool appendScore = s->GetBool("OnScoreAppendQMScore", false);
    std::string body;
    if (reject)
        body += SpamTestLine("if", "spamtest", rule.Number(*s, "RejectionScore"),
                             "{ reject \"" + std::string(SpamMessage) + "\"; }");
    // Becomes "elsif" only after a reject line, since a script cannot start a chain with it. As
    // reject is tested first, a message that reaches both scores is rejected and not filed.
    if (quarantine)
        body += SpamTestLine(reject ? "elsif" : "if", "spamtest", rule.Number(*s, "QuarantineScore"),
                             "{ fileinto \"spam\"; }");
    // A statement of its own after the chain, not a branch of it: it passes the daemon's result on
    // to the message's total, which BuildMessageScoreRule's script compares.
    if (appendScore) body += "spamscore \"spamtest\";\n";
    // With no action chosen, an empty block keeps the test in the script, so the message is still
    // checked although nothing is done about it.
    if (!reject && !quarantine && !appendScore) body = "if spamtest {}\n";

    std::string wrapperOpen, wrapperClose;
    BuildOnErrorWrapper(onError, "spamtest \"error\"", wrapperOpen, wrapperClose);
    return rule.Finish(s->GetBool("EnableSpamD", false),
                       Assemble(R4, exclusionOpen, wrapperOpen, body, wrapperClose, exclusionClose));
}

ScriptRecord BuildMessageScoreRule(const CSettings* s, std::string_view certifiers, bool exemptCertified,
                                   int64_t owner) {
    Rule rule(RuleMessageScore, owner, 6);
    if (!s) return rule.Disabled();
    std::string exclusionOpen, exclusionClose;
    BuildExclusionClause(*s, ExcludeTrustedKey | ExcludeAuthKey | ExcludeDESKey, exemptCertified, certifiers,
                         exclusionOpen, exclusionClose);
    std::string body;
    // Gives "if" to the first line written and "elsif" to later ones, whichever thresholds are
    // enabled. It is evaluated as an argument, before the new line is added to body.
    auto keyword = [&body] { return body.empty() ? "if" : "elsif"; };
    if (s->GetBool("RejectMessageOnScore", false))
        body += SpamTestLine(keyword(), "spamtotal", rule.Number(*s, "RejectionScore"),
                             "{ reject \"" + std::string(SpamMessage) + "\"; }");
    if (s->GetBool("QuarantineOnScore", false))
        body += SpamTestLine(keyword(), "spamtotal", rule.Number(*s, "QuarantineScore"), "{ fileinto \"spam\"; }");
    // Tagging comes last because the first match wins. With scores 10, 5 and 3 for reject,
    // quarantine and tag, a total of 7 is filed. If the tag line stood first, the same message
    // would only be tagged.
    if (s->GetBool("TagOnScore", false))
        body += SpamTestLine(keyword(), "spamtotal", rule.Number(*s, "TagScore"),
                             "{ tagheader \"subject\" \"" + SieveEscape(s->GetString("SubjectTag")) + "\"; }");
    return rule.Finish(s->GetBool("Enable", false), R3 + exclusionOpen + body + exclusionClose);
}

ScriptRecord BuildBayesianLearningRule(const CSettings* config, const CSettings* spamD) {
    Rule rule(RuleBayesianLearning, 0, 6);
    if (!config) return rule.Disabled();
    if (!spamD) return rule.Missing("SpamD");
    // Learning needs the daemon enabled, marked as local and set to learn. If one of the three is
    // missing, the script is still built and stored, but disabled.
    bool enabled = spamD->GetBool("EnableSpamD", false) && config->GetBool("LocalSpamD", false) &&
                   config->GetBool("BayesAutoLearn", false);
    bool hamOutOnly = config->GetBool("BayesLearnHamOutOnly", false);
    bool spamInOnly = config->GetBool("BayesLearnSpamInOnly", false);

    std::string text = R2;
    if (hamOutOnly) text += "if anyof(auth \"succeeded\",ip \"des\") {";
    // Strictly below the ham score is learned as ham, and strictly above the spam score as spam.
    // With 1 and 9, a total of 0 teaches ham, 10 teaches spam, and 1 to 9 teach nothing.
    text += "if spamtotal :value \"lt\" :comparator \"i;ascii-numeric\" \"" +
            SieveEscape(rule.Number(*config, "AutoHamScore")) + "\" {bayes-learn \"ham\"}";
    if (hamOutOnly) text += "}";
    text += "\n";
    if (spamInOnly) text += std::string("if allof(") + NotOutbound + ") {\n";
    // Both scores are checked on each build, even if learning is off. An empty or malformed one
    // makes Finish log it and store an empty script.
    text += "if spamtotal :value \"gt\" :comparator \"i;ascii-numeric\" \"" +
            SieveEscape(rule.Number(*config, "AutoSpamScore")) + "\" {bayes-learn \"spam\"}";
    if (spamInOnly) text += "}";
    return rule.Finish(enabled, text);
}

ScriptRecord BuildAntiVirusRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleAntiVirus, owner, 6);
    if (!s) return rule.Disabled();
    Exclusion exclusion = CommonExclusion(*s, NotWhitelistedIp);
    std::string body;
    if (s->GetBool("QuarantineUnscannableMessages", false))
        body +=
            "if virustest :value \"eq\" :comparator \"i;ascii-numeric\" \"0\" "
            "{ fileinto \"admin\"; }\n";
    // The threshold rises from 3 to 4 when cleaning is attempted, so a result of 3 triggers the
    // virus action without cleaning and is let through with it. The test for 0 above cannot match
    // together with this one.
    body += std::string("if virustest :value \"ge\" :comparator \"i;ascii-numeric\" ") +
            (s->GetBool("AttemptClean", false) ? "\"4\" " : "\"3\" ") + VirusActionText(*s);
    return rule.Finish(s->GetBool("Enable", false),
                       StandardText(R5, exclusion, s->GetInt("OnError", 0), "virustest \"error\"", body));
}

ScriptRecord BuildOutbreakVirusRule(const CSettings* s, int onError, int64_t owner) {
    Rule rule(RuleOutbreakVirus, owner, 6);
    if (!s) return rule.Disabled();
    // Offers trusted and DES exclusions but no auth term, so mail from authenticated clients is
    // checked for outbreaks as well.
    Exclusion exclusion;
    exclusion.Add(s->GetBool("ExcludeTrusted", false), NotWhitelistedIp);
    exclusion.Add(s->GetBool("ExcludeDES", false), NotDES);
    std::string body = "if OutbreakProtection \"virus\" " + VirusActionText(*s);
    return rule.Finish(s->GetBool("Enable", false),
                       StandardText(R1, exclusion, onError, "OutbreakProtection \"error\"", body));
}

ScriptRecord BuildOutbreakSpamRule(const CSettings* exclusions, const CSettings* potentialSpam, const CSettings* spam,
                                   const CSettings* bulk, std::string_view certifiers, bool exemptCertified,
                                   int onError, int64_t owner) {
    Rule rule(RuleOutbreakSpam, owner, 6);
    // All four sections are needed before any text is built: three supply fail actions and the
    // fourth the exclusions. The first one missing is logged by name and the row is stored
    // disabled.
    if (!spam) return rule.Missing("OutbreakProtectionSpam");
    if (!potentialSpam) return rule.Missing("OutbreakProtectionPotentialSpam");
    if (!bulk) return rule.Missing("OutbreakProtectionBulk");
    if (!exclusions) return rule.Missing("OutbreakProtectionExclusions");

    // Three separate tests, each with the action of its own section, so suspect or bulk mail can
    // be merely tagged while spam is rejected. The switch for the whole rule is read from the spam
    // section alone.
    std::string body = FailBlock(*spam, SpamMessage, "OutbreakProtection \"spam\"") +
                       FailBlock(*potentialSpam, SpamMessage, "OutbreakProtection \"suspect\"") +
                       FailBlock(*bulk, SpamMessage, "OutbreakProtection \"bulk\"");
    std::string exclusionOpen, exclusionClose, wrapperOpen, wrapperClose;
    BuildExclusionClause(*exclusions, ExcludeTrustedKey | ExcludeAuthKey | ExcludeDESKey, exemptCertified, certifiers,
                         exclusionOpen, exclusionClose);
    BuildOnErrorWrapper(onError, "OutbreakProtection \"error\"", wrapperOpen, wrapperClose);
    return rule.Finish(spam->GetBool("Enable", false),
                       Assemble(R1, exclusionOpen, wrapperOpen, body, wrapperClose, exclusionClose));
}

ScriptRecord BuildAttachmentFilteringRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleAttachmentFiltering, owner, 6);
    if (!s) return rule.Disabled();
    std::string block, quarantine;
    s->Lookup("Block", block);
    s->Lookup("Quarantine", quarantine);
    // Without any pattern there is nothing to test, so the row is stored disabled with an empty
    // script. One non-empty list is enough to enable the rule, which has no separate switch.
    if (block.empty() && quarantine.empty()) return rule.Finish(false, "");
    std::string text = R1;
    if (!block.empty())
        text += "if attach \"" + SieveEscape(block) +
                "\" { reject \"Message rejected due to the attachment filtering policy.\"; }\n";
    if (!quarantine.empty()) text += "if attach \"" + SieveEscape(quarantine) + "\" { fileinto \"spam\"; }\n";
    return rule.Finish(true, text);
}

ScriptRecord BuildMessageSigningRule(const CSettings* s, int64_t owner) {
    Rule rule(RuleMessageSigning, owner, 6);
    if (!s) return rule.Missing("Signing");
    bool dkim = s->GetBool("SignDKIM", false);
    bool dk = s->GetBool("SignDK", false);
    bool vbr = s->GetBool("SignVBR", false);
    // Only authenticated local senders writing to other servers get signed mail.
    std::string text = std::string(R1) + "if allof(verify \"from\",auth \"succeeded\",not verify \"to\") {\n";
    // One selector serves both the DKIM and the DomainKeys signature. The VBR line uses the
    // certifier list instead.
    std::string selector = SieveEscape(s->GetString("Selector"));
    if (dkim) text += "sign \"dkim\" \"" + selector + "\";\n";
    if (dk) text += "sign \"dk\" \"" + selector + "\";\n";
    if (vbr) text += "sign \"vbr\" \"" + SieveEscape(s->GetString("VBRCertifiers")) + "\";\n";
    text += "}\n";
    // Enabled as soon as one kind of signature is chosen. With none, the stored script has an
    // empty block and is disabled.
    return rule.Finish(dkim || dk || vbr, text);
}

std::vector<ScriptRecord> BuildGlobalSystemRules(const SettingsSectionMap& sections) {
    auto section = [&sections](const char* name) { return FindSettingsSection(sections, name); };
    // For rules whose OnError setting lives in a different section from their other settings. A
    // missing section counts as 0, which means no error wrapper.
    auto onError = [&section](const char* name) {
        const CSettings* s = section(name);
        return s ? s->GetInt("OnError", 0) : 0;
    };

    // Certified mail is exempted inside the spam rules when certification
    // adds no score of its own.
    std::string certifiers;
    // Stays false without a VBR section, as there is then no certifier list to test against. The
    // string above is passed on as a string_view, so it has to stay alive until the last builder
    // has run.
    bool exempt = false;
    if (const CSettings* vbr = section("VBR")) {
        certifiers = vbr->GetString("TrustedCertifiers");
        exempt = vbr->GetInt("OnCertifiedAction", 0) == 0;
    } else {
        LogLine("System rules: settings section VBR missing, certified mail is not exempted");
    }
    const CSettings* dnsblOptions = section("DNSBlacklistOptions");
    // Read from the options section, not from DNSBlacklist, which supplies the rest of the header
    // rule. If the options are missing, the header rule is stored disabled.
    bool checkReceived = dnsblOptions && dnsblOptions->GetBool("CheckReceived", false);

    std::vector<ScriptRecord> rules;
    // Owner 0 makes each row a global one. Builders without an owner parameter set it themselves.
    rules.push_back(BuildOutbreakSpamRule(section("OutbreakProtectionExclusions"),
                                          section("OutbreakProtectionPotentialSpam"), section("OutbreakProtectionSpam"),
                                          section("OutbreakProtectionBulk"), certifiers, exempt,
                                          onError("OutbreakProtection"), 0));
    rules.push_back(BuildGreylistingRule(section("GreyListing"), 0));
    rules.push_back(BuildDNSBLClientIPRule(section("DNSBlacklist"), onError("DNSBlacklistOptions"), 0));
    rules.push_back(BuildDNSBLHeaderRule(section("DNSBlacklist"), onError("DNSBlacklistOptions"), checkReceived, 0));
    rules.push_back(BuildPtrLookupRule(section("ReverseLookup")));
    rules.push_back(BuildHeloLookupRule(section("ReverseLookup")));
    rules.push_back(BuildMailLookupRule(section("ReverseLookup")));
    rules.push_back(BuildDynamicScreeningRule(section("DynamicScreen")));
    rules.push_back(BuildTarpittingRule(section("Tarpit"), 0));
    rules.push_back(BuildIPShieldRule(section("IpShield")));
    rules.push_back(BuildPortRulesRule(section("Domain")));
    rules.push_back(BuildBandwidthThrottlingRule(section("BandwidthThrottling"), 0));
    rules.push_back(BuildSPFRule(section("SPF"), section("SPFHardFail"), section("SPFSoftFail"), onError("SPF"), 0));
    rules.push_back(BuildCallbackVerificationRule(section("CBV"), 0));
    rules.push_back(BuildInvalidSenderRule(section("RelayControl")));
    rules.push_back(BuildRelayingDeniedRule(section("RelayControl")));
    rules.push_back(BuildInvalidRecipientRule());
    rules.push_back(BuildDomainKeysRule(section("DomainKeys"), onError("DKDKIM"), 0));
    rules.push_back(BuildSenderIdRule(section("SenderID"), section("SenderIDHardFail"), section("SenderIDSoftFail"),
                                      onError("SenderID"), 0));
    rules.push_back(BuildAntiVirusRule(section("VirusScanning"), 0));
    rules.push_back(BuildSpamAssassinRule(section("SpamD"), certifiers, exempt, onError("SpamDConfig"), 0));
    rules.push_back(BuildMessageScoreRule(section("SpamScoring"), certifiers, exempt, 0));
    rules.push_back(BuildOutbreakVirusRule(section("OutbreakProtectionVirus"), onError("OutbreakProtection"), 0));
    // No row is added when the certified-mail action is neither 0 nor 1, so the list has 31
    // entries in that case and 32 otherwise. RegenerateSystemRules then does not touch the stored
    // certification row.
    if (auto certification = BuildCertificationRule(section("VBR"), 0)) rules.push_back(std::move(*certification));
    rules.push_back(BuildAuthMismatchRule(section("SMTPAuthentication"), 0));
    rules.push_back(BuildAuthRequiredRule(section("SMTPAuthentication"), 0));
    auto [envelope, content] = BuildBlacklistRules(section("BlocklistActions"), 0);
    rules.push_back(std::move(envelope));
    rules.push_back(std::move(content));
    rules.push_back(BuildValidateLocalSenderRule(section("RelayControl")));
    rules.push_back(BuildURIBLRule(section("URIBL"), certifiers, exempt, 0));
    rules.push_back(BuildBayesianLearningRule(section("SpamDConfig"), section("SpamD")));
    rules.push_back(BuildAttachmentFilteringRule(section("AttachmentFilter"), 0));
    return rules;
}
