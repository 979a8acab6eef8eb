// Every system rule the builders write parses at its own stage: from the
// default settings, for a domain, and with the settings varied (on-error
// forms, fail actions, exclusions, values with quotes and backslashes); so do
// the filters rows of a new database.
#include "screening/rules/SystemRules.h"
#include "screening/sieve/SieveParser.h"

#include "database/schema/tests/DefaultRowsTestDb.h"
#include "screening/rules/tests/SystemRulesTestData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using rulestest::kCertifier;
using rulestest::NewDatabaseRows;

// Every builder, with the on-error form and owner given.
std::vector<ScriptRecord> AllRules(const SettingsSectionMap& sections, int onError, int64_t owner) {
    auto S = [&](const char* name) -> const CSettings* { return FindSettingsSection(sections, name); };
    // The global set comes first and the single builders are then called again, which adds domain
    // copies and rules that the global set may leave out. Rules appear more than once in the list;
    // that does no harm, since each is parsed by itself.
    std::vector<ScriptRecord> rules = BuildGlobalSystemRules(sections);
    rules.push_back(BuildPtrLookupRule(S("ReverseLookup")));
    rules.push_back(BuildDynamicScreeningRule(S("DynamicScreen")));
    rules.push_back(BuildHeloLookupRule(S("ReverseLookup")));
    rules.push_back(BuildMailLookupRule(S("ReverseLookup")));
    rules.push_back(BuildIPShieldRule(S("IpShield")));
    rules.push_back(BuildPortRulesRule(S("Domain")));
    rules.push_back(BuildInvalidSenderRule(S("RelayControl")));
    rules.push_back(BuildRelayingDeniedRule(S("RelayControl")));
    rules.push_back(BuildInvalidRecipientRule());
    rules.push_back(BuildValidateLocalSenderRule(S("RelayControl")));
    // From here on, most builders take the owner. Those without that argument give the same global
    // record whichever owner is asked for.
    rules.push_back(BuildAuthRequiredRule(S("SMTPAuthentication"), owner));
    rules.push_back(BuildAuthMismatchRule(S("SMTPAuthentication"), owner));
    const auto blacklist = BuildBlacklistRules(S("BlocklistActions"), owner);
    rules.push_back(blacklist.first);
    rules.push_back(blacklist.second);
    rules.push_back(BuildTarpittingRule(S("Tarpit"), owner));
    rules.push_back(BuildBandwidthThrottlingRule(S("BandwidthThrottling"), owner));
    rules.push_back(BuildGreylistingRule(S("GreyListing"), owner));
    rules.push_back(BuildSPFRule(S("SPF"), S("SPFHardFail"), S("SPFSoftFail"), onError, owner));
    rules.push_back(BuildSenderIdRule(S("SenderID"), S("SenderIDHardFail"), S("SenderIDSoftFail"), onError, owner));
    rules.push_back(BuildDomainKeysRule(S("DomainKeys"), onError, owner));
    rules.push_back(BuildCallbackVerificationRule(S("CBV"), owner));
    rules.push_back(BuildDNSBLClientIPRule(S("DNSBlacklist"), onError, owner));
    // Both values of the flag are built, so each form of the header and URIBL rules is parsed
    // whatever the sections say.
    rules.push_back(BuildDNSBLHeaderRule(S("DNSBlacklist"), onError, true, owner));
    rules.push_back(BuildDNSBLHeaderRule(S("DNSBlacklist"), onError, false, owner));
    rules.push_back(BuildURIBLRule(S("URIBL"), kCertifier, true, owner));
    rules.push_back(BuildURIBLRule(S("URIBL"), kCertifier, false, owner));
    // The certification builder returns no value for some actions, and the variants below do set
    // such an action, so the result has to be tested before it is added.
    if (auto vbr = BuildCertificationRule(S("VBR"), owner)) rules.push_back(*vbr);
    rules.push_back(BuildSpamAssassinRule(S("SpamD"), kCertifier, true, onError, owner));
    rules.push_back(BuildMessageScoreRule(S("SpamScoring"), kCertifier, true, owner));
    rules.push_back(BuildBayesianLearningRule(S("SpamDConfig"), S("SpamD")));
    rules.push_back(BuildAntiVirusRule(S("VirusScanning"), owner));
    rules.push_back(BuildOutbreakVirusRule(S("OutbreakProtectionVirus"), onError, owner));
    rules.push_back(BuildOutbreakSpamRule(S("OutbreakProtectionExclusions"), S("OutbreakProtectionPotentialSpam"),
                                          S("OutbreakProtectionSpam"), S("OutbreakProtectionBulk"), kCertifier, true,
                                          onError, owner));
    rules.push_back(BuildAttachmentFilteringRule(S("AttachmentFilter"), owner));
    rules.push_back(BuildMessageSigningRule(S("Signing"), owner));
    return rules;
}

void ExpectAllParse(const std::vector<ScriptRecord>& rules, const std::string& variant) {
    for (const ScriptRecord& rule : rules) {
        // Each rule gets a new tree and a new parser, so an error in one script cannot affect the
        // next.
        SieveBlock root;
        CSieveParser parser;
        parser.InitKeywords();
        // Parsing at the rule's own event also catches a test that is not allowed at that stage. A
        // result of 0 means success, and because this is an expectation and not an assertion, one
        // run reports each failing rule with its script.
        EXPECT_EQ(parser.Parse(rule.event, rule.script, root), 0)
            << variant << ": " << rule.name << " at stage " << rule.event << ": " << parser.ErrorNumber() << " "
            << parser.ErrorArgument() << "\n"
            << rule.script;
    }
}

// Sets one key in every section that has it.
void SetEverywhere(SettingsSectionMap& sections, const char* key, const char* value) {
    // Goes through the default rows to find the sections that have the key, so no section gains a
    // setting that a new database would not give it.
    for (const auto& row : NewDatabaseRows())
        if (std::strcmp(row.name, key) == 0) SetSectionValue(sections, row.section, row.name, value);
}

// Matches a part of the name, which is how one call with "Exclude" reaches ExcludeTrusted as well
// as PTRExcludeAUTH.
void SetMatching(SettingsSectionMap& sections, const char* part, const char* value) {
    for (const auto& row : NewDatabaseRows())
        if (std::strstr(row.name, part)) SetSectionValue(sections, row.section, row.name, value);
}

TEST(SystemRulesParseTest, DefaultRulesAndDomainCopiesParseAtTheirStage) {
    const SettingsSectionMap sections = rulestest::NewDatabaseSections();
    const std::vector<ScriptRecord> defaults = BuildGlobalSystemRules(sections);
    // An empty list would pass the parse loop without checking anything.
    ASSERT_FALSE(defaults.empty());
    ExpectAllParse(defaults, "defaults");
    ExpectAllParse(AllRules(sections, 0, 0), "global");
    ExpectAllParse(AllRules(sections, 0, 7), "domain 7");
}

TEST(SystemRulesParseTest, SettingVariantsParse) {
    for (int onError : {0, 1, 2}) {
        for (const char* action : {"0", "1", "2", "3"}) {
            for (const char* exclude : {"YES", "NO"}) {
                // Starts from the defaults for each of the 3 x 4 x 2 = 24 combinations, so no
                // value from an earlier round is left in the sections.
                SettingsSectionMap sections = rulestest::NewDatabaseSections();
                SetEverywhere(sections, "FailAction", action);
                SetEverywhere(sections, "OnVirusAction", action);
                SetEverywhere(sections, "OnCertifiedAction", action);
                SetEverywhere(sections, "TagSubject", "YES");
                SetMatching(sections, "Exclude", exclude);
                // The on-error form reaches the builders in two ways: the lookup, virus and
                // certification rules read it from their section, while SPF, Sender ID and others
                // take it as an argument. Both must be set to the same value for a variant to be
                // consistent.
                SetEverywhere(sections, "OnError", std::to_string(onError).c_str());
                const std::string variant =
                    "on-error " + std::to_string(onError) + ", action " + action + ", exclusions " + exclude;
                ExpectAllParse(AllRules(sections, onError, 0), variant);
                ExpectAllParse(AllRules(sections, onError, 7), variant + ", domain");
            }
        }
    }
    // Every switch of the lookups and the scoring at once.
    SettingsSectionMap switched = rulestest::NewDatabaseSections();
    // Turns on each setting whose default is exactly "NO"; those that are already on stay on.
    // Switches that exclude one another in practice then meet in one script, which still has to
    // parse.
    for (const auto& row : NewDatabaseRows())
        if (std::strcmp(row.value, "NO") == 0) SetSectionValue(switched, row.section, row.name, "YES");
    ExpectAllParse(AllRules(switched, 1, 7), "all switches on");
}

TEST(SystemRulesParseTest, QuotesAndBackslashesInValuesParse) {
    // The values cover paired quotes, a backslash right before the closing quote, a value that is
    // nothing but a backslash, a backslash followed by a quote, and text that would end the string
    // early if it were not escaped.
    for (const char* value : {"*** \"SPAM\" ***", "ends in \\", "\\", "a\\\"b", "\"; discard; \""}) {
        SettingsSectionMap sections = rulestest::NewDatabaseSections();
        // Without this switch the subject tag would not be written, and the values set for
        // SubjectTag would go untested.
        SetEverywhere(sections, "TagSubject", "YES");
        for (const char* key : {"SubjectTag", "Reserved", "Block", "Quarantine", "FromAddress"})
            SetEverywhere(sections, key, value);
        SetEverywhere(sections, "ForceAUTH", "YES");
        const std::vector<ScriptRecord> rules = AllRules(sections, 0, 7);
        ExpectAllParse(rules, std::string("value ") + value);
    }
    // A value ending in a backslash used to swallow the rest of its rule.
    SettingsSectionMap sections = rulestest::NewDatabaseSections();
    SetSectionValue(sections, "AttachmentFilter", "Block", "*.exe\\");
    const ScriptRecord attach = BuildAttachmentFilteringRule(FindSettingsSection(sections, "AttachmentFilter"), 0);
    SieveBlock root;
    CSieveParser parser;
    ASSERT_EQ(parser.Parse(attach.event, attach.script, root), 0) << attach.script;
    // Command 0 is the require line and command 1 the if, so two commands must exist before the
    // second is accessed.
    ASSERT_GE(root.commands.size(), 2u);
    EXPECT_EQ(root.commands[1]->test.arg1, (std::vector<std::string>{"*.exe\\"}));
}

TEST(SystemRulesParseTest, NewDatabaseFiltersRowsParse) {
    // This test needs a running Firebird server and is reported as skipped, not failed, on
    // machines without one.
    if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    dbtest::NewDatabase& ref = dbtest::ReferenceDatabase();
    fb::Transaction tr(*ref.Db().Handle());
    tr.Start();
    fb::Statement st(*ref.Db().Handle(), tr);
    st.Prepare("select name, event, script from filters");
    st.Execute();
    int rows = 0;
    while (st.Fetch()) {
        ++rows;
        const std::string name = st.GetString(1);
        const int event = st.GetInt16(2);
        const std::string script = st.GetString(3);
        SieveBlock root;
        CSieveParser parser;
        // Uses the event stored beside the script, so a row whose stage and script do not fit
        // together fails here even if the builders are right.
        EXPECT_EQ(parser.Parse(event, script, root), 0)
            << name << " at " << event << ": " << parser.ErrorNumber() << " " << parser.ErrorArgument() << "\n"
            << script;
    }
    // Without rows the loop would check nothing, so an empty filters table has to count as a
    // failure.
    EXPECT_GT(rows, 0);
}

} // namespace
