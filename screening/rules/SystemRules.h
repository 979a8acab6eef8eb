#pragma once
// System rules: Sieve scripts generated from settings sections and stored in
// table filters beside the scripts administrators write.
//
// Every rule has a pure builder (Build...) that turns settings into the
// filters row, and a generator (Generate.../Write...) that builds and stores
// it. A settings argument may be null: the rule is then stored disabled and
// empty. Setting values enter the Sieve text only as escaped quoted strings,
// or, where the grammar wants a number, only when they are one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection/DbUtilities.h"
#include "foundation/config/Settings.h"

class CSmtpDB;
namespace fb {
class Database;
}

// Built-in rule numbers (filters.editor). 12 is not assigned.
enum SystemRuleEditor : int16_t {
    RulePtrLookup = 1,
    RuleDynamicScreening = 2,
    RuleHeloLookup = 3,
    RuleMailLookup = 4,
    RuleIPShield = 5,
    RulePortRules = 6,
    RuleTarpitting = 7,
    RuleBandwidthThrottling = 8,
    RuleSPF = 9,
    RuleDNSBLClientIP = 10,
    RuleCallbackVerification = 11,
    RuleInvalidSender = 13,
    RuleRelayingDenied = 14,
    RuleInvalidRecipient = 15,
    RuleOutbreakSpam = 16,
    RuleDomainKeys = 17,
    RuleSenderId = 18,
    RuleAntiVirus = 19,
    RuleURIBL = 20,
    RuleMessageSigning = 21,
    RuleGreylisting = 22,
    RuleSpamAssassin = 23,
    RuleMessageScore = 24,
    RuleOutbreakVirus = 25,
    RuleCertification = 26,
    RuleAuthMismatch = 27,
    RuleAuthRequired = 28,
    RuleBlacklistEnvelope = 29,
    RuleValidateLocalSender = 30,
    RuleDNSBLHeader = 31,
    RuleBayesianLearning = 32,
    RuleAttachmentFiltering = 33,
    RuleBlacklistContent = 34,
};

struct SystemRuleInfo {
    int16_t editor;
    const char* name;
    int16_t ordinal;
    MessageReason reason;
    bool globalOnly; // stages below 5 run only global scripts
};

// The rule table entry of an editor number, or null for an unknown one.
const SystemRuleInfo* FindSystemRule(int editor);

// ---- Fragment builders ----------------------------------------------------

// The body of an RFC 5228 quoted string: backslash and double quote escaped.
std::string SieveEscape(std::string_view value);
// A decimal number as the rules compare and score with: [+-]digits[.digits].
bool IsSieveNumber(std::string_view value);

enum ExclusionKey : unsigned {
    ExcludeTrustedKey = 1,
    ExcludeAuthKey = 2,
    ExcludeOutboundKey = 4,
    ExcludeDESKey = 8,
};

// "if allof(<terms>) {\n" and "}" around a rule's body; both empty when no
// term applies. keys: the ExclusionKey bits the rule offers.
void BuildExclusionClause(const CSettings& settings, unsigned keys, bool exemptCertified, std::string_view certifiers,
                          std::string& opening, std::string& closing);

// 1: a failed check answers 421; 2: files into the holding queue; else none.
void BuildOnErrorWrapper(int onError, std::string_view errorTest, std::string& opening, std::string& closing);

// The action block for a failed check, from a fail-action section.
bool BuildFailActionBlock(const CSettings& failAction, std::string_view rejectionMessage, std::string_view test,
                          std::string& block);

// ---- Builders (pure) -------------------------------------------------------
// Each returns the filters row with owner, scope, editor, reason, ordinal,
// stage (event), enabled and script filled.

ScriptRecord BuildPtrLookupRule(const CSettings* reverseLookup);
ScriptRecord BuildDynamicScreeningRule(const CSettings* dynamicScreen);
ScriptRecord BuildHeloLookupRule(const CSettings* reverseLookup);
ScriptRecord BuildMailLookupRule(const CSettings* reverseLookup);
ScriptRecord BuildIPShieldRule(const CSettings* ipShield);
ScriptRecord BuildPortRulesRule(const CSettings* domain);
ScriptRecord BuildInvalidSenderRule(const CSettings* relayControl);
ScriptRecord BuildRelayingDeniedRule(const CSettings* relayControl);
ScriptRecord BuildInvalidRecipientRule();
ScriptRecord BuildValidateLocalSenderRule(const CSettings* relayControl);
ScriptRecord BuildAuthRequiredRule(const CSettings* smtpAuth, int64_t owner);
ScriptRecord BuildAuthMismatchRule(const CSettings* smtpAuth, int64_t owner);
// Editor 29 (stage 5) and editor 34 (stage 6).
std::pair<ScriptRecord, ScriptRecord> BuildBlacklistRules(const CSettings* blocklistActions, int64_t owner);

ScriptRecord BuildTarpittingRule(const CSettings* tarpit, int64_t owner);
ScriptRecord BuildBandwidthThrottlingRule(const CSettings* throttling, int64_t owner);
ScriptRecord BuildGreylistingRule(const CSettings* greyListing, int64_t owner);
ScriptRecord BuildSPFRule(const CSettings* spf, const CSettings* hardFail, const CSettings* softFail, int onError,
                          int64_t owner);
ScriptRecord BuildSenderIdRule(const CSettings* senderId, const CSettings* hardFail, const CSettings* softFail,
                               int onError, int64_t owner);
ScriptRecord BuildDomainKeysRule(const CSettings* domainKeys, int onError, int64_t owner);
ScriptRecord BuildCallbackVerificationRule(const CSettings* cbv, int64_t owner);
ScriptRecord BuildDNSBLClientIPRule(const CSettings* dnsBlacklist, int onError, int64_t owner);
ScriptRecord BuildDNSBLHeaderRule(const CSettings* dnsBlacklist, int onError, bool checkReceived, int64_t owner);
ScriptRecord BuildURIBLRule(const CSettings* uribl, std::string_view certifiers, bool exemptCertified, int64_t owner);
// Empty when OnCertifiedAction is neither 0 nor 1: the stored row stays as it is.
std::optional<ScriptRecord> BuildCertificationRule(const CSettings* vbr, int64_t owner);

ScriptRecord BuildSpamAssassinRule(const CSettings* spamD, std::string_view certifiers, bool exemptCertified,
                                   int onError, int64_t owner);
ScriptRecord BuildMessageScoreRule(const CSettings* spamScoring, std::string_view certifiers, bool exemptCertified,
                                   int64_t owner);
ScriptRecord BuildBayesianLearningRule(const CSettings* spamDConfig, const CSettings* spamD);
ScriptRecord BuildAntiVirusRule(const CSettings* virusScanning, int64_t owner);
ScriptRecord BuildOutbreakVirusRule(const CSettings* outbreakVirus, int onError, int64_t owner);
ScriptRecord BuildOutbreakSpamRule(const CSettings* exclusions, const CSettings* potentialSpam, const CSettings* spam,
                                   const CSettings* bulk, std::string_view certifiers, bool exemptCertified,
                                   int onError, int64_t owner);
ScriptRecord BuildAttachmentFilteringRule(const CSettings* attachmentFilter, int64_t owner);
ScriptRecord BuildMessageSigningRule(const CSettings* signing, int64_t owner);

// Every global rule except "Message Signing", built from all global sections
// at once, in the order they are stored.
std::vector<ScriptRecord> BuildGlobalSystemRules(const SettingsSectionMap& sections);

// ---- Generators (build and store) -----------------------------------------
// stage receives the SMTP stage of the rule as written, also without settings.
// Database errors are not caught.

void GeneratePtrLookupRule(const CSettings* reverseLookup, int16_t& stage, CSmtpDB& db);
void WriteDynamicScreeningScript(const CSettings* dynamicScreen, int16_t& stage, CSmtpDB& db);
void GenerateHeloLookupRule(const CSettings* reverseLookup, int16_t& stage, CSmtpDB& db);
void GenerateMailLookupRule(const CSettings* reverseLookup, int16_t& stage, CSmtpDB& db);
void GenerateIPShieldRule(const CSettings* ipShield, int16_t& stage, CSmtpDB& db);
void GeneratePortRulesRule(const CSettings* domain, int16_t& stage, CSmtpDB& db);
void GenerateInvalidSenderRule(const CSettings* relayControl, int16_t& stage, CSmtpDB& db);
void GenerateRelayingDeniedRule(const CSettings* relayControl, int16_t& stage, CSmtpDB& db);
void GenerateInvalidRecipientRule(int16_t& stage, CSmtpDB& db);
void GenerateValidateLocalSenderRule(const CSettings* relayControl, int16_t& stage, CSmtpDB& db);
void GenerateAuthRequiredRule(const CSettings* smtpAuth, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateAuthMismatchRule(const CSettings* smtpAuth, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateBlacklistRule(const CSettings* blocklistActions, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateTarpittingRule(const CSettings* tarpit, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateBandwidthThrottlingRule(const CSettings* throttling, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateGreylistingRule(const CSettings* greyListing, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateSPFRule(const CSettings* hardFail, const CSettings* softFail, const CSettings* spf, int onError,
                     int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateSenderIdRule(const CSettings* hardFail, const CSettings* softFail, const CSettings* senderId, int onError,
                          int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateDomainKeysRule(const CSettings* domainKeys, int onError, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateCallbackVerificationRule(const CSettings* cbv, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateDNSBLClientIPRule(const CSettings* dnsBlacklist, int onError, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateDNSBLHeaderRule(const CSettings* dnsBlacklist, int onError, bool checkReceived, int16_t& stage,
                             CSmtpDB& db, int64_t owner);
void GenerateURIBLRule(const CSettings* uribl, std::string_view certifiers, bool exemptCertified, int16_t& stage,
                       CSmtpDB& db, int64_t owner);
void GenerateCertificationRule(const CSettings* vbr, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateSpamAssassinRule(const CSettings* spamD, std::string_view certifiers, bool exemptCertified, int onError,
                              int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateMessageScoreRule(const CSettings* spamScoring, std::string_view certifiers, bool exemptCertified,
                              int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateBayesianLearningRule(const CSettings* spamDConfig, const CSettings* spamD, int16_t& stage, CSmtpDB& db);
void GenerateAntiVirusRule(const CSettings* virusScanning, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateOutbreakVirusRule(const CSettings* outbreakVirus, int onError, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateOutbreakSpamRule(const CSettings* exclusions, const CSettings* potentialSpam, const CSettings* spam,
                              const CSettings* bulk, std::string_view certifiers, bool exemptCertified, int onError,
                              int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateAttachmentFilteringRule(const CSettings* attachmentFilter, int16_t& stage, CSmtpDB& db, int64_t owner);
void GenerateMessageSigningRule(const CSettings* signing, int16_t& stage, CSmtpDB& db, int64_t owner);

// Every global system rule except "Message Signing", from all global
// sections at once. Database errors are not caught. Schema creation passes
// the database it is building.
void RegenerateSystemRules(const SettingsSectionMap& sections, CSmtpDB& db);
void RegenerateSystemRules(const SettingsSectionMap& sections, fb::Database& db);
