/*
 * Compares what the system rule builders return with complete expected script text, field by
 * field. One test builds the whole rule set from the settings of a new database and walks it next
 * to a hand-written list in the same order; the fragment tests call the helpers that produce
 * wrappers, action blocks and exclusion clauses. The fixture tests change a few settings in their
 * own copy of the sections and build single rules from them, so changes pile up within a test. The
 * last tests hand the builders empty or null sections and check the disabled records that come
 * back. Because the comparisons are exact, a changed blank or newline in a builder fails here even
 * where the script would still mean the same.
 */
#include "screening/rules/SystemRules.h"

#include <gtest/gtest.h>

#include <map>

#include "screening/rules/tests/SystemRulesTestData.h"

namespace {

using rulestest::kCertifier;

// The require lines differ only in the extensions a script may use, and each ends in a newline so
// that the first command starts on a line of its own. In the expected texts R2 opens the Bayes
// rule, R3 the total-score rule, R4 the spamtest rule and R5 the virustest rule, while R1 serves
// the other rules that have a full prefix.
const std::string R1 = "require [\"quillmere\",\"reject\",\"fileinto\",\"envelope\"];\n";
const std::string R2 = "require [\"quillmere\",\"relational\",\"comparator-i;ascii-numeric\"];\n";
const std::string R3 =
    "require [\"quillmere\",\"reject\",\"fileinto\",\"relational\",\"comparator-i;ascii-numeric\"];\n";
const std::string R4 =
    "require [\"quillmere\",\"reject\",\"fileinto\",\"spamtest\",\"relational\","
    "\"comparator-i;ascii-numeric\"];\n";
const std::string R5 =
    "require [\"quillmere\",\"reject\",\"fileinto\",\"virustest\",\"relational\","
    "\"comparator-i;ascii-numeric\"];\n";
// The trailing blank belongs to the expected text. It shows up before whatever follows the clause,
// as in a blank before the closing parenthesis or before ",size :under".
const std::string Vbr = std::string("not vbr \"") + kCertifier + "\" ";

struct Expected {
    int editor;
    // Compared with the event field of the built record, which is also the stage the script is
    // parsed for.
    int stage;
    int enabled;
    // Holds the full script, require line included. A disabled rule may still carry a complete
    // script (22), just the require line (8, 26) or nothing at all (33), so enabled and script
    // have to be checked separately.
    std::string script;
};

// What every rule of a new database holds, written out fragment by fragment.
std::vector<Expected> NewDatabaseRules() {
    // The rows stand in the order BuildGlobalSystemRules returns them, not by editor number,
    // because the test pairs both lists by index. A new rule must be inserted at the matching
    // position. Numbers 12 and 21 have no row: 12 is not in the rule table at all, while 21 is in
    // the table but is not built from these settings.
    return {
        {16, 6, 1,
         R1 + "if allof(not whitelisted,not auth \"succeeded\",not ip \"des\"," + Vbr + ") {\n" +
             "if OutbreakProtection \"spam\" {\nspamscore \"5.5\";\n}\n" +
             "if OutbreakProtection \"suspect\" {\nspamscore \"2.0\";\n}\n" +
             "if OutbreakProtection \"bulk\" {\nspamscore \"3.0\";\n}\n" + "}"},
        {22, 5, 0,
         R1 + "if allof(not whitelisted \"ip,host,mail\",not auth \"succeeded\",not ip \"des\") {\n" + "greylist;\n" +
             "}"},
        {10, 5, 1,
         R1 + "if allof(not whitelisted \"ip,host,mail\",not auth \"succeeded\",not ip \"des\") {\n" +
             "if not lookup \"rblip\" \"all\" {\nspamscore \"5.0\";\n}\n" + "}"},
        {31, 6, 0,
         R1 + "if allof(not whitelisted,not auth \"succeeded\",not ip \"des\") {\n" +
             "if not lookup \"rblhdr\" \"all\" {\nspamscore \"5.0\";\n}\n" + "}"},
        {1, 1, 1, R1 + "if allof(not ip \"des\") {\n" + "if not lookup \"ptr\" \"found\" {}" + "}"},
        {3, 2, 1, R1 + "if allof(not ip \"des\") {\n" + "if not lookup \"helo\" \"resolves\"  { } " + "}"},
        {4, 4, 1,
         R1 + "if allof(not ip \"des\") {\n" +
             "if not lookup \"mail\" \"resolves\" { error \"451\" \"MAIL lookup failed\"; }" + "}"},
        {2, 3, 1,
         R1 + "if allof(not whitelisted \"ip,host\",not auth \"succeeded\",not ip \"des\") {\n" + "dynamicscreen;\n" +
             "}"},
        {7, 5, 1,
         R1 + "if allof(not whitelisted \"ip,host,mail\",not auth \"succeeded\",not ip \"des\") {\n" + "tarpit;\n" +
             "}"},
        {5, 4, 1, R1 + "ipshield;\n"},
        {6, 3, 1,
         R1 + "if allof(port :is 465,not ip \"ssl\") { disconnect \"501\" \"Must use SSL on this port\"; }\n" +
             "if allof(port :is 587,not auth \"succeeded\") { disconnect \"501\" \"Must authenticate on this port\"; "
             "} "},
        {8, 5, 0, R1},
        {9, 5, 1,
         R1 + "if allof(not whitelisted,not auth \"succeeded\",not ip \"des\") {\n" +
             "if lookup \"spf\" \"fail\" {\nreject \"$SENDERIP$ is not allowed to send mail as $SENDERDOMAIN$\"; }\n" +
             "if lookup \"spf\" \"softfail\" {\nspamscore \"2.0\";\n}\n" + "}"},
        {11, 5, 0,
         R1 + "if allof(not whitelisted \"ip,host,mail\",not auth \"succeeded\") {\n" +
             "if not cbv \"pass\" {\nfileinto \"spam\";\nspamscore \"1.0\";\n}\n" + "}"},
        {13, 4, 1,
         R1 + "if allof(not auth \"succeeded\",not ip \"des\") {\n" +
             "if verify \"fromdomain\" {\nif verify \"fail_from\" { error \"450\" \"<$SENDER$>, Unable to verify "
             "sender\" }\n"
             "elsif not verify \"from\" { reject \"<$SENDER$>, Sender unknown\" }\n}" +
             "}"},
        {14, 5, 1,
         R1 + "if allof(not ip \"des\") {\n" +
             "if allof(not verify \"fromdomain\",not verify \"todomain\") { reject \"This server will not relay mail "
             "for foreign domains\" }" +
             "}"},
        {15, 5, 1,
         R1 + "if verify \"todomain\" {\nif verify \"fail_to\" { error \"450\" \"<$RECIPIENT$>, Unable to verify "
              "recipient\" }\n"
              "elsif not verify \"to\" { reject \"<$RECIPIENT$>, Recipient unknown\" }\n}"},
        {17, 6, 1,
         R1 + "if allof(not whitelisted,not auth \"succeeded\",not ip \"des\") {\n" +
             "if anyof(domainkeys \"pass\",dkim \"pass\") { spamscore \"0.0\"; }\n" +
             "if anyof(domainkeys \"fail\",dkim \"fail\") {\nreject \"Sorry, this message fails DomainKeys\"; }\n" +
             "}"},
        {18, 6, 1,
         R1 + "if allof(not whitelisted,not auth \"succeeded\",not ip \"des\") {\n" +
             "if senderid \"fail\" {\nreject \"$SENDERIP$ is not allowed to send mail as $PRA$\"; }\n" +
             "if senderid \"softfail\" {\nspamscore \"2.0\";\n}\n" + "}"},
        {19, 6, 1,
         R5 + "if virustest \"error\" { error \"421\" \"Please try again later\"; } else { " +
             "if virustest :value \"eq\" :comparator \"i;ascii-numeric\" \"0\" { fileinto \"admin\"; }\n" +
             "if virustest :value \"ge\" :comparator \"i;ascii-numeric\" \"4\" { reject \"Sorry, this message contains "
             "$VIRUS$ virus\"; }\n" +
             " } "},
        {23, 6, 1,
         R4 + "if allof(not whitelisted,not auth \"succeeded\",not ip \"des\"," + Vbr + ",size :under \"100K\") {\n" +
             "spamscore \"spamtest\";\n" + "}"},
        {24, 6, 1,
         R3 + "if allof(not whitelisted,not auth \"succeeded\",not ip \"des\"," + Vbr + ") {\n" +
             "if spamtotal :value \"ge\" :comparator \"i;ascii-numeric\" \"12.0\" { reject \"Sorry, this message looks "
             "like spam\"; }\n" +
             "elsif spamtotal :value \"ge\" :comparator \"i;ascii-numeric\" \"5.0\" { fileinto \"spam\"; }\n" + "}"},
        {25, 6, 1, R1 + "if OutbreakProtection \"virus\" { reject \"Sorry, this message contains $VIRUS$ virus\"; }\n"},
        {26, 6, 0, R1},
        {27, 5, 0,
         "require [\"quillmere\"];\nif allof(verify \"from\",not auth \"match\") "
         "{ error \"530\" \"<$SENDER$>, Authentication does not match this account\"; } "},
        {28, 5, 1,
         R1 + "\nif allof(verify \"fromdomain\",envelope :localpart :is \"from\" "
              "[\"postmaster\",\"webmaster\",\"abuse\"], not auth \"succeeded\") "
              "{ error \"530\" \"Authentication required\" }"},
        {29, 5, 1, R1 + "if blacklisted \"ip,host,mail\" { reject \"Access Denied\"; }\n"},
        {34, 6, 1, R1 + "if blacklisted \"from\" { reject \"Access Denied\"; }\n"},
        {30, 5, 1,
         R1 + "if allof(not verify \"to\",not auth \"succeeded\") {\n" +
             "if allof(verify \"from\",not ip \"des\") { reject \"Sorry, <$SENDER$> is not allowed access from your "
             "location\"; }\n" +
             "}"},
        {20, 6, 1,
         R1 + "if allof(not whitelisted,not auth \"succeeded\",not ip \"des\"," + Vbr + ") {\n" +
             "if not lookup \"URIBL\" {\nspamscore \"uribl\";\n}\n" + "}"},
        {32, 6, 0,
         R2 + "if spamtotal :value \"lt\" :comparator \"i;ascii-numeric\" \"0.1\" {bayes-learn \"ham\"}" + "\n" +
             "if spamtotal :value \"gt\" :comparator \"i;ascii-numeric\" \"12.0\" {bayes-learn \"spam\"}"},
        {33, 6, 0, ""},
    };
}

// Uses the built rule's own editor number to find its table entry, then checks the record twice:
// against the expected row for stage, state and script, and against the table for name, ordinal
// and reason.
TEST(SystemRulesBuildTest, NewDatabaseSettingsGiveTheSpecifiedRules) {
    SettingsSectionMap sections = rulestest::NewDatabaseSections();
    std::vector<ScriptRecord> rules = BuildGlobalSystemRules(sections);
    std::vector<Expected> expected = NewDatabaseRules();
    // Has to stop the test on a mismatch, since the loop indexes expected with the positions of
    // rules and would read past its end if more rules were built than listed.
    ASSERT_EQ(rules.size(), expected.size());
    for (size_t i = 0; i < rules.size(); ++i) {
        const ScriptRecord& rule = rules[i];
        const SystemRuleInfo* info = FindSystemRule(rule.editor);
        // Guards the use of info in the lines below. An unknown editor number ends the test here
        // instead of dereferencing null.
        ASSERT_NE(info, nullptr);
        SCOPED_TRACE(info->name);
        EXPECT_EQ(rule.editor, expected[i].editor);
        EXPECT_EQ(rule.event, expected[i].stage);
        EXPECT_EQ(rule.enabled, expected[i].enabled);
        EXPECT_EQ(rule.script, expected[i].script);
        EXPECT_EQ(rule.name, info->name);
        EXPECT_EQ(rule.ordinal, info->ordinal);
        EXPECT_EQ(rule.reason, info->reason);
        // Owner 0 together with scope 1 marks a global row. Rules built for a domain carry the
        // domain's number and scope 2, as the owner test further down shows.
        EXPECT_EQ(rule.ownerId, 0);
        EXPECT_EQ(StoredNumber(rule.scope), 1);
    }
}

TEST(SystemRulesBuildTest, RuleTableMatchesEditorNumbers) {
    // 12 is a gap inside the range and 35 is the first number past its end; both must give null
    // rather than a neighbouring entry.
    EXPECT_EQ(FindSystemRule(12), nullptr);
    EXPECT_EQ(FindSystemRule(35), nullptr);
    for (int editor = 1; editor <= 34; ++editor) {
        if (editor == 12) continue;
        // Asserted rather than expected because the next line dereferences the result of the same
        // lookup.
        ASSERT_NE(FindSystemRule(editor), nullptr) << editor;
        EXPECT_EQ(FindSystemRule(editor)->editor, editor);
    }
    // Two entries share one name, so a name does not identify a rule and lookups have to go by
    // editor number. 29 and 34 are the envelope and content halves that BuildBlacklistRules
    // returns as a pair.
    EXPECT_STREQ(FindSystemRule(29)->name, FindSystemRule(34)->name);
}

// ---- Fragment builders ----------------------------------------------------

CSettings Section(std::initializer_list<std::pair<const char*, const char*>> rows) {
    // Names that are not listed stay absent from the result, so a test states just the settings
    // its builder should find.
    CSettings s;
    for (const auto& [name, value] : rows) s.SetString(name, value);
    return s;
}

TEST(SystemRulesFragmentsTest, SieveEscapeAndNumbers) {
    EXPECT_EQ(SieveEscape("plain"), "plain");
    // Both the quote and the backslash get a backslash in front: a"b\c becomes a\"b\\c. Escaping
    // the quote alone would let a backslash in the value cancel the escape that follows it.
    EXPECT_EQ(SieveEscape("a\"b\\c"), "a\\\"b\\\\c");
    // Accepted are an optional sign, digits, and a fraction that has digits on both sides of the
    // point.
    for (const char* good : {"0", "12.0", "-3.0", "+5", "0.25"}) EXPECT_TRUE(IsSieveNumber(good)) << good;
    // The whole value has to be a number, not just its start: "5 " and "1e3" fail although they
    // begin with digits, and the last value would close the quoted string and add a command of its
    // own.
    for (const char* bad : {"", "-", "1.", ".5", "5\"", "5 ", "1e3", "12.0\"; discard; \""})
        EXPECT_FALSE(IsSieveNumber(bad)) << bad;
}

TEST(SystemRulesFragmentsTest, OnErrorWrapper) {
    struct Case {
        int value;
        const char* opening;
        const char* closing;
    };
    // Value 1 answers with a temporary error and value 2 files the message in hold. Other values,
    // negative ones included, mean no wrapper. The opening text ends inside an else block that the
    // closing text ends, so a builder must write both or neither around its tests.
    const Case cases[] = {
        {1, "if spamtest \"error\" { error \"421\" \"Please try again later\"; } else { ", " } "},
        {2, "if spamtest \"error\" { fileinto \"hold\"; } else { ", " } "},
        {0, "", ""},
        {3, "", ""},
        {-1, "", ""},
    };
    for (const auto& c : cases) {
        // Starting from "x" proves that the helper overwrites both strings, also in the cases
        // where the result is empty. A helper that merely returned early would leave the "x"
        // behind.
        std::string opening = "x", closing = "x";
        BuildOnErrorWrapper(c.value, "spamtest \"error\"", opening, closing);
        EXPECT_EQ(opening, c.opening) << c.value;
        EXPECT_EQ(closing, c.closing) << c.value;
    }
}

TEST(SystemRulesFragmentsTest, FailActionBlock) {
    struct Case {
        const char* action;
        const char* tag;
        const char* score;
        const char* block;
    };
    // Action 0 lets the message pass, so the tag and the score are written, in that order, when
    // their switches are on. Action 1 files the message and still adds the score. Actions 2 and 3
    // reject or discard, and the block then leaves out tag and score even though both switches are
    // on. With action 0 and both switches off an empty block remains, which keeps the test in the
    // script.
    const Case cases[] = {
        {"0", "No", "No", "if T {\n}\n"},
        {"0", "Yes", "Yes", "if T {\ntagheader \"subject\" \"*** X ***\";\nspamscore \"2.5\";\n}\n"},
        {"1", "No", "Yes", "if T {\nfileinto \"spam\";\nspamscore \"2.5\";\n}\n"},
        {"2", "Yes", "Yes", "if T {\nreject \"Go away\"; }\n"},
        {"3", "Yes", "Yes", "if T {\ndiscard; }\n"},
    };
    for (const auto& c : cases) {
        // SubjectTag and FailScore are present in each case, so their absence from a block comes
        // from the action and the switches and not from a missing value.
        CSettings s = Section({{"FailAction", c.action},
                               {"TagSubject", c.tag},
                               {"AddFailScore", c.score},
                               {"SubjectTag", "*** X ***"},
                               {"FailScore", "2.5"}});
        std::string block;
        EXPECT_TRUE(BuildFailActionBlock(s, "Go away", "T", block));
        EXPECT_EQ(block, c.block) << c.action << c.tag << c.score;
    }
}

TEST(SystemRulesFragmentsTest, ExclusionClause) {
    std::string opening, closing;
    CSettings none;
    // With no exclusion switched on and the flag false, neither the mask 15 nor the certifier name
    // produces a clause. Both strings are then empty, so the rule body stands without an enclosing
    // if.
    BuildExclusionClause(none, 15, false, kCertifier, opening, closing);
    EXPECT_EQ(opening, "");
    EXPECT_EQ(closing, "");

    // The certifier clause does not depend on the settings: the flag alone is enough to open a
    // block, even when the section is empty.
    BuildExclusionClause(none, 15, true, "cert.example", opening, closing);
    EXPECT_EQ(opening, "if allof(not vbr \"cert.example\" ) {\n");
    EXPECT_EQ(closing, "}");

    CSettings all =
        Section({{"ExcludeTrusted", "Y"}, {"ExcludeAuth", "Y"}, {"ExcludeOutbound", "Y"}, {"ExcludeDES", "Y"}});
    // A clause needs both its setting and its bit in the mask. All four settings are on here, but
    // the mask admits two, so the whitelist and outbound clauses are left out.
    BuildExclusionClause(all, ExcludeAuthKey | ExcludeDESKey, false, "", opening, closing);
    EXPECT_EQ(opening, "if allof(not auth \"succeeded\",not ip \"des\") {\n");
    // The mask 15 admits all four. The clauses come in a fixed order, and the exact match also
    // shows that the text from the previous call was replaced, not extended.
    BuildExclusionClause(all, 15, false, "", opening, closing);
    EXPECT_EQ(opening, "if allof(not whitelisted,not auth \"succeeded\",not verify \"from\",not ip \"des\") {\n");
}

// ---- Setting changes -------------------------------------------------------

// Builds one rule from the new-database sections after applying changes.
class SettingChanges : public ::testing::Test {
protected:
    // GoogleTest creates a new fixture object for each test, so one test's changes do not reach
    // the next. Within a test they stay in force until they are set again.
    SettingsSectionMap sections = rulestest::NewDatabaseSections();
    void Set(const char* section, const char* name, const char* value) {
        SetSectionValue(sections, section, name, value);
    }
    // Looks the section up anew on each call, so a builder called after Set works on the changed
    // values.
    const CSettings* S(const char* name) { return FindSettingsSection(sections, name); }
};

// The stage of a rule is derived from the tests its script contains. With the defaults the PTR
// rule sits at stage 1 and the HELO rule at stage 2; excluding authenticated senders moves both to
// stage 3.
TEST_F(SettingChanges, StagesFollowTheExclusions) {
    Set("ReverseLookup", "PTRExcludeAUTH", "YES");
    Set("ReverseLookup", "HeloExcludeAUTH", "YES");
    EXPECT_EQ(BuildPtrLookupRule(S("ReverseLookup")).event, 3);
    EXPECT_EQ(BuildHeloLookupRule(S("ReverseLookup")).event, 3);

    struct Case {
        const char* trusted;
        const char* auth;
        int stage;
    };
    // Without exclusions the rule can run at stage 1, with the whitelist test it runs at 2 and
    // with the auth test at 3. The default settings use both exclusions and give 3, so the later
    // stage wins.
    for (const Case& c : {Case{"NO", "NO", 1}, Case{"YES", "NO", 2}, Case{"NO", "YES", 3}}) {
        Set("DynamicScreen", "ExcludeTrusted", c.trusted);
        Set("DynamicScreen", "ExcludeAuth", c.auth);
        EXPECT_EQ(BuildDynamicScreeningRule(S("DynamicScreen")).event, c.stage);
    }
    // The recipient test moves the rule from its default stage 4 to 5. It also puts the plain
    // ipshield command inside a block, which is why a newline and a closing brace follow it.
    Set("IpShield", "ExcludeLocal", "YES");
    ScriptRecord shield = BuildIPShieldRule(S("IpShield"));
    EXPECT_EQ(shield.event, 5);
    EXPECT_EQ(shield.script, R1 + "if allof(not verify \"to\") {\nipshield;\n}");
}

TEST_F(SettingChanges, LookupActions) {
    Set("ReverseLookup", "PTRCloseOnNoneFound", "YES");
    Set("ReverseLookup", "PTRCloseOnNoMatch", "YES");
    Set("ReverseLookup", "OnError", "2");
    // The exclusion block encloses the on-error wrapper, which encloses the checks. The second
    // check also asks that the PTR name resolves, so a client without a PTR record meets the first
    // message and not the one about a mismatch.
    EXPECT_EQ(BuildPtrLookupRule(S("ReverseLookup")).script,
              R1 + "if allof(not ip \"des\") {\n" + "if lookup \"ptr\" \"error\" { fileinto \"hold\"; } else { " +
                  "if not lookup \"ptr\" \"resolves\" { disconnect \"501\" \"Connecting IP must have valid PTR "
                  "record\"; }\n" +
                  "if allof(lookup \"ptr\" \"resolves\", not lookup \"ptr\" \"resolvestoclient\") "
                  "{ disconnect \"501\" \"PTR hostname must resolve to IP\"; }\n" +
                  " } " + "}");

    // PTR and HELO rules read the same section, so the on-error value set for the first must be
    // cleared before the HELO text is compared.
    Set("ReverseLookup", "OnError", "0");
    // The DES exclusion was the only one in the default HELO rule; without it the enclosing if
    // disappears along with its closing brace.
    Set("ReverseLookup", "HeloExcludeDES", "NO");
    Set("ReverseLookup", "HeloCloseIfForged", "YES");
    Set("ReverseLookup", "HeloShutdown", "YES");
    Set("ReverseLookup", "Helo501", "YES");
    EXPECT_EQ(BuildHeloLookupRule(S("ReverseLookup")).script,
              R1 + "if not lookup \"helo\" \"resolvestoclient\" { disconnect \"501\" \"HELO lookup failed\"; }\n" +
                  "if not lookup \"helo\" \"resolves\" { disconnect \"501\" \"HELO lookup failed\"; }");
    // With shutdown off and refusal on, the same failed lookup gives a temporary error 451 instead
    // of disconnecting with 501. The forged check leaves the script with its own switch.
    Set("ReverseLookup", "HeloShutdown", "NO");
    Set("ReverseLookup", "HeloRefuse", "YES");
    Set("ReverseLookup", "HeloCloseIfForged", "NO");
    Set("ReverseLookup", "Helo501", "NO");
    EXPECT_EQ(BuildHeloLookupRule(S("ReverseLookup")).script,
              R1 + "if not lookup \"helo\" \"resolves\" { error \"451\" \"HELO lookup failed\"; }");
}

TEST_F(SettingChanges, PortRules) {
    // An empty port removes just its own line; the line for the other port stays and the rule
    // remains in use.
    Set("Domain", "SmtpInSSL", "");
    EXPECT_EQ(BuildPortRulesRule(S("Domain")).script, R1 + "if allof(port :is 587,not auth \"succeeded\") { disconnect "
                                                           "\"501\" \"Must authenticate on this port\"; } ");
    Set("Domain", "SmtpInAuth", "");
    ScriptRecord none = BuildPortRulesRule(S("Domain"));
    // Two empty ports are a valid setting: the rule is disabled but keeps its require line. A port
    // that is not valid gives an empty script instead, as the next case shows.
    EXPECT_EQ(none.enabled, 0);
    EXPECT_EQ(none.script, R1);

    // Only a port number may stand where the grammar wants a number.
    Set("Domain", "SmtpInAuth", "587,not false) { discard; } if true");
    // The port stands unquoted in the script, so escaping cannot protect it. Copied as it is, this
    // value would end the allof test and add commands of its own; the builder therefore drops the
    // whole script.
    ScriptRecord injected = BuildPortRulesRule(S("Domain"));
    EXPECT_EQ(injected.enabled, 0);
    EXPECT_EQ(injected.script, "");
    // All digits, but above 65535, the highest TCP port, so the range is checked as well as the
    // form.
    Set("Domain", "SmtpInAuth", "70000");
    EXPECT_EQ(BuildPortRulesRule(S("Domain")).enabled, 0);
}

TEST_F(SettingChanges, QuotedValuesAreEscaped) {
    const char* nasty = "*** \"SPAM\" \\ ***\"; discard; \"";
    // The value above after escaping: each quote and backslash gains a backslash, and "; discard;"
    // stays plain text inside the subject tag instead of becoming a command.
    const std::string escaped = "*** \\\"SPAM\\\" \\\\ ***\\\"; discard; \\\"";

    Set("SpamScoring", "TagOnScore", "YES");
    Set("SpamScoring", "SubjectTag", nasty);
    std::string score = BuildMessageScoreRule(S("SpamScoring"), "c\"d", true, 0).script;
    EXPECT_NE(score.find("elsif spamtotal :value \"ge\" :comparator \"i;ascii-numeric\" \"5.0\" "
                         "{ tagheader \"subject\" \"" +
                         escaped + "\"; }\n"),
              std::string::npos)
        << score;
    // The certifier name arrives as an argument and not from a section, yet it goes through the
    // same escaping: c"d is written as c\"d.
    EXPECT_NE(score.find("not vbr \"c\\\"d\" ) {\n"), std::string::npos) << score;

    Set("DNSBlacklist", "TagSubject", "YES");
    Set("DNSBlacklist", "SubjectTag", nasty);
    // FailScore is written between quotes and escaped like text. The value 5\" becomes 5\\\" in
    // the script, one added backslash for each of its last two characters.
    Set("DNSBlacklist", "FailScore", "5\\\"");
    EXPECT_NE(BuildDNSBLClientIPRule(S("DNSBlacklist"), 0, 0)
                  .script.find("tagheader \"subject\" \"" + escaped + "\";\nspamscore \"5\\\\\\\"\";\n"),
              std::string::npos);

    Set("AttachmentFilter", "Block", "*.exe\"");
    EXPECT_EQ(
        BuildAttachmentFilteringRule(S("AttachmentFilter"), 0).script,
        R1 + "if attach \"*.exe\\\"\" { reject \"Message rejected due to the attachment filtering policy.\"; }\n");

    // The comma-separated setting turns into a Sieve string list in which each name is quoted and
    // escaped separately: root,a\b becomes ["root","a\\b"].
    Set("SMTPAuthentication", "Reserved", "root,a\\b");
    EXPECT_NE(BuildAuthRequiredRule(S("SMTPAuthentication"), 0).script.find("[\"root\",\"a\\\\b\"]"),
              std::string::npos);
}

TEST_F(SettingChanges, ANonNumericThresholdDisablesTheRule) {
    // A single bad threshold empties the whole rule, although the quarantine threshold beside it
    // is still valid. Dropping just the bad part would leave a rule that acts differently from its
    // settings.
    Set("SpamScoring", "RejectionScore", "12\" { discard; } if true { keep; } if \"");
    ScriptRecord score = BuildMessageScoreRule(S("SpamScoring"), kCertifier, true, 0);
    EXPECT_EQ(score.enabled, 0);
    EXPECT_EQ(score.script, "");
    // A switched-off part is not judged.
    Set("SpamScoring", "RejectMessageOnScore", "NO");
    // The unusable RejectionScore is still in the section; with its switch off it does not reach
    // the script, so the rule is enabled again.
    EXPECT_EQ(BuildMessageScoreRule(S("SpamScoring"), kCertifier, true, 0).enabled, 1);

    Set("SpamDConfig", "AutoHamScore", "low");
    EXPECT_EQ(BuildBayesianLearningRule(S("SpamDConfig"), S("SpamD")).script, "");
}

TEST_F(SettingChanges, ScoringRules) {
    Set("SpamD", "RejectMessageOnScore", "YES");
    Set("SpamD", "QuarantineOnScore", "YES");
    Set("SpamD", "OnScoreAppendQMScore", "NO");
    // A limit of 0 means no limit, so the size test is left out instead of being written as "0K",
    // which no message could be under.
    Set("SpamD", "MessageSizeLimit", "0");
    Set("SpamD", "ExcludeTrusted", "NO");
    // The reject threshold 12.0 is tested before the quarantine threshold 5.0. In the other order
    // a message scoring 15 would match 5.0 first and the elsif branch would not be reached.
    EXPECT_EQ(BuildSpamAssassinRule(S("SpamD"), kCertifier, false, 1, 0).script,
              R4 + "if allof(not auth \"succeeded\",not ip \"des\") {\n" +
                  "if spamtest \"error\" { error \"421\" \"Please try again later\"; } else { " +
                  "if spamtest :value \"ge\" :comparator \"i;ascii-numeric\" \"12.0\" { reject \"Sorry, this message "
                  "looks like spam\"; }\n" +
                  "elsif spamtest :value \"ge\" :comparator \"i;ascii-numeric\" \"5.0\" { fileinto \"spam\"; }\n" +
                  " } " + "}");

    Set("SpamD", "RejectMessageOnScore", "NO");
    Set("SpamD", "QuarantineOnScore", "NO");
    Set("SpamD", "ExcludeAuth", "NO");
    Set("SpamD", "ExcludeDES", "NO");
    Set("SpamD", "MessageSizeLimit", "100");
    // With the exclusions off, the size limit is the only condition and stands without allof. No
    // action is switched on either, so the spamtest test is kept with an empty block.
    EXPECT_EQ(BuildSpamAssassinRule(S("SpamD"), kCertifier, false, 0, 0).script,
              R4 + "if size :under \"100K\" {\n" + "if spamtest {}\n" + "}");

    Set("SpamScoring", "RejectMessageOnScore", "NO");
    Set("SpamScoring", "QuarantineOnScore", "NO");
    Set("SpamScoring", "TagOnScore", "YES");
    Set("SpamScoring", "ExcludeTrusted", "NO");
    Set("SpamScoring", "ExcludeAuth", "NO");
    Set("SpamScoring", "ExcludeDES", "NO");
    // With rejection and quarantine off, tagging is the first action left and starts with if. It
    // starts with elsif when the reject branch comes before it.
    EXPECT_EQ(BuildMessageScoreRule(S("SpamScoring"), kCertifier, false, 0).script,
              R3 + "if spamtotal :value \"ge\" :comparator \"i;ascii-numeric\" \"5.0\" "
                   "{ tagheader \"subject\" \"*** SPAM ***\"; }\n");

    Set("SpamDConfig", "BayesAutoLearn", "YES");
    Set("SpamDConfig", "BayesLearnHamOutOnly", "YES");
    Set("SpamDConfig", "BayesLearnSpamInOnly", "YES");
    ScriptRecord bayes = BuildBayesianLearningRule(S("SpamDConfig"), S("SpamD"));
    EXPECT_EQ(bayes.enabled, 1);
    // Each half gets its own condition: ham is learned from authenticated or DES traffic, spam
    // from senders that are not local. The limits are strict, so a message scoring exactly 0.1 or
    // 12.0 is learned as neither.
    EXPECT_EQ(bayes.script,
              R2 + "if anyof(auth \"succeeded\",ip \"des\") {" +
                  "if spamtotal :value \"lt\" :comparator \"i;ascii-numeric\" \"0.1\" {bayes-learn \"ham\"}" + "}" +
                  "\n" + "if allof(not verify \"from\") {\n" +
                  "if spamtotal :value \"gt\" :comparator \"i;ascii-numeric\" \"12.0\" {bayes-learn \"spam\"}" + "}");
}

TEST_F(SettingChanges, TrafficRules) {
    Set("BandwidthThrottling", "EnableInbound", "YES");
    // With one direction enabled the script needs a single if. The setting is in thousands, so the
    // script holds the figure times 1000.
    EXPECT_EQ(BuildBandwidthThrottlingRule(S("BandwidthThrottling"), 0).script,
              R1 + "if not verify \"from\" { throttle \"10000\"; }\n");
    Set("BandwidthThrottling", "EnableOutbound", "YES");
    Set("BandwidthThrottling", "OutboundKBs", "20");
    ScriptRecord both = BuildBandwidthThrottlingRule(S("BandwidthThrottling"), 0);
    EXPECT_EQ(both.enabled, 1);
    // With both directions on, outbound takes the if and inbound becomes its else, so one test
    // decides between the two. The outbound setting 20 appears as 20000.
    EXPECT_EQ(both.script, R1 + "if verify \"from\" { throttle \"20000\"; }\n" + "else { throttle \"10000\"; }\n");

    Set("DNSBlacklistOptions", "CheckReceived", "YES");
    EXPECT_EQ(BuildDNSBLHeaderRule(S("DNSBlacklist"), 0, true, 0).enabled, 1);

    Set("DomainKeys", "EnableDKChecking", "NO");
    Set("DomainKeys", "EnableDKIMChecking", "NO");
    // With both checks off the rule is disabled, yet its script is still built and tests dkim
    // alone. The test looks for fragments, since only the on-error and pass lines matter here.
    ScriptRecord dkim = BuildDomainKeysRule(S("DomainKeys"), 1, 0);
    EXPECT_EQ(dkim.enabled, 0);
    EXPECT_NE(dkim.script.find("if dkim \"error\" { error \"421\""), std::string::npos);
    EXPECT_NE(dkim.script.find("if dkim \"pass\" { spamscore \"0.0\"; }\n"), std::string::npos);
    Set("DomainKeys", "EnableDKChecking", "YES");
    // With one method enabled the test names it directly; the default rule, where both are on,
    // joins the two with anyof.
    EXPECT_NE(BuildDomainKeysRule(S("DomainKeys"), 0, 0).script.find("if domainkeys \"fail\" {\n"), std::string::npos);

    Set("SPF", "AddPassScore", "YES");
    Set("SPF", "PassScore", "-1.0");
    Set("SPFHardFail", "FailAction", "3");
    // The hard and soft fail blocks come from their own sections, so discarding on a hard fail
    // leaves the soft fail score untouched. The pass score, which may be negative, follows as the
    // last line.
    EXPECT_EQ(BuildSPFRule(S("SPF"), S("SPFHardFail"), S("SPFSoftFail"), 0, 0).script,
              R1 + "if allof(not whitelisted,not auth \"succeeded\",not ip \"des\") {\n" +
                  "if lookup \"spf\" \"fail\" {\ndiscard; }\n" +
                  "if lookup \"spf\" \"softfail\" {\nspamscore \"2.0\";\n}\n" +
                  "if lookup \"spf\" \"pass\" { spamscore \"-1.0\"; }\n" + "}");
}

TEST_F(SettingChanges, CertificationActions) {
    Set("VBR", "OnCertifiedAction", "1");
    Set("VBR", "TrustedCertifiers", "a.example:b\"x");
    Set("VBR", "OnError", "2");
    ScriptRecord scored = *BuildCertificationRule(S("VBR"), 0);
    EXPECT_EQ(scored.enabled, 1);
    // Action 1 writes the score line for certified mail. The colon in TrustedCertifiers is kept
    // inside one string, and the quote in it is escaped. Two blocks are open at the end, and the
    // blanks around the closing braces differ from those for action 0 below, so the texts cannot
    // be shared.
    EXPECT_EQ(scored.script, R1 + "if allof(not verify \"from\") {\n" +
                                 "if vbr \"error\" { fileinto \"hold\"; } else { " +
                                 "if vbr \"a.example:b\\\"x\" { spamscore \"-3.0\"; }\n" + "}" + " } ");
    Set("VBR", "OnCertifiedAction", "0");
    EXPECT_EQ(
        BuildCertificationRule(S("VBR"), 0)->script,
        R1 + "if allof(not verify \"from\") {\n" + "if vbr \"error\" { fileinto \"hold\"; } else { " + " } " + "}");
    Set("VBR", "OnCertifiedAction", "2");
    // Action 2 yields no record at all, unlike a missing section, for which the builder returns a
    // disabled one. Callers must check the optional before they use it.
    EXPECT_FALSE(BuildCertificationRule(S("VBR"), 0).has_value());
}

TEST_F(SettingChanges, ContentRules) {
    Set("VirusScanning", "QuarantineUnscannableMessages", "NO");
    Set("VirusScanning", "AttemptClean", "NO");
    Set("VirusScanning", "OnVirusAction", "1");
    Set("VirusScanning", "OnError", "0");
    Set("VirusScanning", "ExcludeTrusted", "YES");
    // Compared with the default rule, the line for unscannable messages and the on-error wrapper
    // are gone and the threshold is 3 instead of 4. The whitelist exclusion is limited to "ip"
    // here.
    EXPECT_EQ(BuildAntiVirusRule(S("VirusScanning"), 0).script,
              R5 + "if allof(not whitelisted \"ip\") {\n" +
                  "if virustest :value \"ge\" :comparator \"i;ascii-numeric\" \"3\" { fileinto \"admin\"; }\n" + "}");

    Set("AttachmentFilter", "Quarantine", "*.zip");
    ScriptRecord attach = BuildAttachmentFilteringRule(S("AttachmentFilter"), 0);
    EXPECT_EQ(attach.enabled, 1);
    EXPECT_EQ(attach.script, R1 + "if attach \"*.zip\" { fileinto \"spam\"; }\n");

    Set("BlocklistActions", "BlocklistAction", "1");
    Set("BlocklistActions", "ExcludeTrusted", "YES");
    // The first record tests the envelope data ip, host and mail, the second the From address.
    // Both read the same section, so one action and one exclusion setting change both, each with
    // its own form of the whitelist test.
    auto [envelope, content] = BuildBlacklistRules(S("BlocklistActions"), 0);
    EXPECT_EQ(envelope.script, R1 + "if allof(not whitelisted \"ip,host,mail\") {\n" +
                                   "if blacklisted \"ip,host,mail\" { fileinto \"spam\"; }\n" + "}");
    EXPECT_EQ(content.script,
              R1 + "if allof(not whitelisted) {\n" + "if blacklisted \"from\" { fileinto \"spam\"; }\n" + "}");

    Set("SMTPAuthentication", "ForceAUTH", "YES");
    Set("SMTPAuthentication", "ForceAUTHReserved", "NO");
    Set("SMTPAuthentication", "ForceAUTHExemptLocal", "YES");
    // Forcing authentication in general replaces the list of reserved local parts with a test on
    // any local sender. The exemption for local recipients goes into the outer condition next to
    // the DES exclusion.
    EXPECT_EQ(BuildAuthRequiredRule(S("SMTPAuthentication"), 0).script,
              R1 + "if allof(not verify \"to\",not ip \"des\") {\n" +
                  "if allof(verify \"from\",not auth \"succeeded\") { error \"530\" \"Authentication required\"; } " +
                  "}");
}

TEST_F(SettingChanges, MessageSigning) {
    const std::string head = R1 + "if allof(verify \"from\",auth \"succeeded\",not verify \"to\") {\n";
    ScriptRecord off = BuildMessageSigningRule(S("Signing"), 0);
    EXPECT_EQ(off.enabled, 0);
    // With nothing to sign, the frame is still written with an empty body and the rule is
    // disabled. The signing lines further down are inserted between this same opening and closing.
    EXPECT_EQ(off.script, head + "}\n");
    Set("Signing", "SignDKIM", "YES");
    Set("Signing", "SignVBR", "YES");
    Set("Signing", "Selector", "sel\\1");
    ScriptRecord on = BuildMessageSigningRule(S("Signing"), 7);
    EXPECT_EQ(on.enabled, 1);
    // The non-zero owner makes this a domain row, so the scope turns from 1 to 2.
    EXPECT_EQ(on.ownerId, 7);
    EXPECT_EQ(StoredNumber(on.scope), 2);
    EXPECT_EQ(on.script, head + "sign \"dkim\" \"sel\\\\1\";\n" + "sign \"vbr\" \"" + kCertifier + "\";\n" + "}\n");
}

TEST(SystemRulesOwnerTest, DomainRowsOnlyForRulesThatMayDeviate) {
    // An empty section is not the same as a null one: the builder still writes the script, and
    // only the missing switch leaves the rule disabled.
    CSettings s;
    ScriptRecord domainRule = BuildTarpittingRule(&s, 5);
    EXPECT_EQ(domainRule.ownerId, 5);
    EXPECT_EQ(StoredNumber(domainRule.scope), 2);
    // This builder takes no owner, so its rule exists only as a global row.
    ScriptRecord globalRule = BuildInvalidSenderRule(&s);
    EXPECT_EQ(globalRule.ownerId, 0);
    EXPECT_EQ(StoredNumber(globalRule.scope), 1);
    // A domain section without rows reads every name as absent.
    EXPECT_EQ(domainRule.enabled, 0);
    EXPECT_EQ(domainRule.script, R1 + "tarpit;\n");
}

TEST(SystemRulesMissingTest, RulesWithoutSettingsAreStoredDisabledAndEmpty) {
    struct Case {
        ScriptRecord rule;
        int stage;
    };
    // A null section still gives a full record with a valid stage, so the row can be stored. The
    // stage is the one without exclusions: dynamic screening gives 1 here, against 3 with the
    // default settings.
    const Case cases[] = {
        {BuildPtrLookupRule(nullptr), 1},
        {BuildHeloLookupRule(nullptr), 2},
        {BuildDynamicScreeningRule(nullptr), 1},
        {BuildRelayingDeniedRule(nullptr), 5},
        {BuildMessageSigningRule(nullptr, 0), 6},
        {BuildMailLookupRule(nullptr), 4},
        {BuildIPShieldRule(nullptr), 4},
        {BuildAuthMismatchRule(nullptr, 0), 5},
        {BuildSPFRule(nullptr, nullptr, nullptr, 0, 0), 5},
        {BuildBayesianLearningRule(nullptr, nullptr), 6},
        {BuildOutbreakSpamRule(nullptr, nullptr, nullptr, nullptr, "", false, 0, 0), 6},
        {*BuildCertificationRule(nullptr, 0), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.name);
        EXPECT_EQ(c.rule.enabled, 0);
        EXPECT_EQ(c.rule.script, "");
        EXPECT_EQ(c.rule.event, c.stage);
    }
    auto [envelope, content] = BuildBlacklistRules(nullptr, 0);
    EXPECT_EQ(envelope.editor, 29);
    EXPECT_EQ(content.editor, 34);
    EXPECT_EQ(envelope.enabled + content.enabled, 0);

    // A fail-action section missing beside its main section.
    CSettings spf;
    spf.SetString("Enable", "YES");
    // The main section is enabled and also serves as the hard fail section, so the missing soft
    // fail section alone makes the rule disabled and empty.
    ScriptRecord partial = BuildSPFRule(&spf, &spf, nullptr, 0, 0);
    EXPECT_EQ(partial.enabled, 0);
    EXPECT_EQ(partial.script, "");

    SettingsSectionMap empty;
    for (const ScriptRecord& rule : BuildGlobalSystemRules(empty)) {
        SCOPED_TRACE(rule.name);
        // The invalid-recipient rule is built without any settings, so an empty map cannot switch
        // it off.
        if (rule.editor == RuleInvalidRecipient) continue;
        EXPECT_EQ(rule.enabled, 0);
    }
}

} // namespace
