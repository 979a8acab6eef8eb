// Storing the system rules: each generator builds its row and writes it.
#include "screening/rules/SystemRules.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbException.h"

namespace {

// Returns the connection the rules are written through. A null handle or a closed connection
// throws fb::LogicException here, so no write is attempted on it. The reference is borrowed from
// db and must not outlive it.
fb::Database& Open(CSmtpDB& db) {
    fb::Database* handle = db.Handle();
    if (!handle || !handle->Connected()) throw fb::LogicException("system rule not stored: the database is not open");
    return *handle;
}

// Final step shared by the generators. The caller's stage is set before the connection is checked,
// so it already holds the rule's stage if Open or the write throws.
void Store(const ScriptRecord& rule, int16_t& stage, CSmtpDB& db) {
    stage = rule.event;
    WriteSystemScript(Open(db), rule);
}

} // namespace

void GeneratePtrLookupRule(const CSettings* s, int16_t& stage, CSmtpDB& db) { Store(BuildPtrLookupRule(s), stage, db); }

// The reported stage is 1, 2 or 3, depending on which exclusions are set, so callers must use the
// value returned here and not assume a fixed one.
void WriteDynamicScreeningScript(const CSettings* s, int16_t& stage, CSmtpDB& db) {
    Store(BuildDynamicScreeningRule(s), stage, db);
}

void GenerateHeloLookupRule(const CSettings* s, int16_t& stage, CSmtpDB& db) {
    Store(BuildHeloLookupRule(s), stage, db);
}

void GenerateMailLookupRule(const CSettings* s, int16_t& stage, CSmtpDB& db) {
    Store(BuildMailLookupRule(s), stage, db);
}

void GenerateIPShieldRule(const CSettings* s, int16_t& stage, CSmtpDB& db) { Store(BuildIPShieldRule(s), stage, db); }

void GeneratePortRulesRule(const CSettings* s, int16_t& stage, CSmtpDB& db) { Store(BuildPortRulesRule(s), stage, db); }

void GenerateInvalidSenderRule(const CSettings* s, int16_t& stage, CSmtpDB& db) {
    Store(BuildInvalidSenderRule(s), stage, db);
}

void GenerateRelayingDeniedRule(const CSettings* s, int16_t& stage, CSmtpDB& db) {
    Store(BuildRelayingDeniedRule(s), stage, db);
}

// Takes no settings: the script is constant and the row is enabled on each call, so storing it
// again restores the same text.
void GenerateInvalidRecipientRule(int16_t& stage, CSmtpDB& db) { Store(BuildInvalidRecipientRule(), stage, db); }

void GenerateValidateLocalSenderRule(const CSettings* s, int16_t& stage, CSmtpDB& db) {
    Store(BuildValidateLocalSenderRule(s), stage, db);
}

void GenerateAuthRequiredRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildAuthRequiredRule(s, owner), stage, db);
}

void GenerateAuthMismatchRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildAuthMismatchRule(s, owner), stage, db);
}

// One settings section yields two rows, editor 29 for stage 5 and editor 34 for stage 6, while the
// caller has a single stage output.
void GenerateBlacklistRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    auto [envelope, content] = BuildBlacklistRules(s, owner);
    // Takes the content row's stage 6, which is not passed on; the caller sees 5, the envelope's.
    // As the content row is stored first, an exception from that write leaves the envelope row
    // unwritten and stage unchanged.
    int16_t contentStage = 0;
    Store(content, contentStage, db);
    Store(envelope, stage, db);
}

void GenerateTarpittingRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildTarpittingRule(s, owner), stage, db);
}

void GenerateBandwidthThrottlingRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildBandwidthThrottlingRule(s, owner), stage, db);
}

void GenerateGreylistingRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildGreylistingRule(s, owner), stage, db);
}

// The settings arrive as hard fail, soft fail, main, but the builder wants main first. The three
// share one pointer type, so the compiler accepts a swapped call; keep the order in step on both
// sides.
void GenerateSPFRule(const CSettings* hardFail, const CSettings* softFail, const CSettings* spf, int onError,
                     int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildSPFRule(spf, hardFail, softFail, onError, owner), stage, db);
}

void GenerateSenderIdRule(const CSettings* hardFail, const CSettings* softFail, const CSettings* senderId, int onError,
                          int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildSenderIdRule(senderId, hardFail, softFail, onError, owner), stage, db);
}

void GenerateDomainKeysRule(const CSettings* s, int onError, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildDomainKeysRule(s, onError, owner), stage, db);
}

// There is no onError argument because the builder reads OnError from the same section that holds
// the rule's other settings.
void GenerateCallbackVerificationRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildCallbackVerificationRule(s, owner), stage, db);
}

void GenerateDNSBLClientIPRule(const CSettings* s, int onError, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildDNSBLClientIPRule(s, onError, owner), stage, db);
}

// With checkReceived false the row is still written with its full script, but disabled, whatever
// the section's own Enable says.
void GenerateDNSBLHeaderRule(const CSettings* s, int onError, bool checkReceived, int16_t& stage, CSmtpDB& db,
                             int64_t owner) {
    Store(BuildDNSBLHeaderRule(s, onError, checkReceived, owner), stage, db);
}

void GenerateURIBLRule(const CSettings* s, std::string_view certifiers, bool exemptCertified, int16_t& stage,
                       CSmtpDB& db, int64_t owner) {
    Store(BuildURIBLRule(s, certifiers, exemptCertified, owner), stage, db);
}

void GenerateCertificationRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    // Set here because the builder may return no row. Store is then skipped, and without this line
    // stage would keep whatever the caller had in it.
    stage = 6;
    // Another certified-mail action leaves the stored row as it is.
    if (auto rule = BuildCertificationRule(s, owner)) Store(*rule, stage, db);
}

void GenerateSpamAssassinRule(const CSettings* s, std::string_view certifiers, bool exemptCertified, int onError,
                              int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildSpamAssassinRule(s, certifiers, exemptCertified, onError, owner), stage, db);
}

void GenerateMessageScoreRule(const CSettings* s, std::string_view certifiers, bool exemptCertified, int16_t& stage,
                              CSmtpDB& db, int64_t owner) {
    Store(BuildMessageScoreRule(s, certifiers, exemptCertified, owner), stage, db);
}

void GenerateBayesianLearningRule(const CSettings* spamDConfig, const CSettings* spamD, int16_t& stage, CSmtpDB& db) {
    Store(BuildBayesianLearningRule(spamDConfig, spamD), stage, db);
}

void GenerateAntiVirusRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildAntiVirusRule(s, owner), stage, db);
}

void GenerateOutbreakVirusRule(const CSettings* s, int onError, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildOutbreakVirusRule(s, onError, owner), stage, db);
}

// A null pointer for any of the four sections still writes a row, disabled and empty, and the
// builder logs the section's name.
void GenerateOutbreakSpamRule(const CSettings* exclusions, const CSettings* potentialSpam, const CSettings* spam,
                              const CSettings* bulk, std::string_view certifiers, bool exemptCertified, int onError,
                              int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildOutbreakSpamRule(exclusions, potentialSpam, spam, bulk, certifiers, exemptCertified, onError, owner),
          stage, db);
}

void GenerateAttachmentFilteringRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildAttachmentFilteringRule(s, owner), stage, db);
}

void GenerateMessageSigningRule(const CSettings* s, int16_t& stage, CSmtpDB& db, int64_t owner) {
    Store(BuildMessageSigningRule(s, owner), stage, db);
}

// The rows are built in memory before the first write. They are then written in list order, and an
// exception stops the loop with the later rules not yet written. Stages are not reported back.
void RegenerateSystemRules(const SettingsSectionMap& sections, fb::Database& db) {
    for (const ScriptRecord& rule : BuildGlobalSystemRules(sections)) WriteSystemScript(db, rule);
}

// The connection is checked before any rule is built, so a closed database throws without the
// settings being read.
void RegenerateSystemRules(const SettingsSectionMap& sections, CSmtpDB& db) {
    RegenerateSystemRules(sections, Open(db));
}
