// The session commands of the rules, the hand-over of every other command
// to the action recorder, and the macros of a rejection's reply text.
#include "screening/tests/DispatchSession.h"
#include "testsupport/ProjectTexts.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using qmtest::DispatchSession;
using Strings = std::vector<std::string>;

// The rule id that the dynamicscreen case expects to find stored with its request.
constexpr int64_t kRuleId = 41;

// The texts are loaded once for the suite, since the cases read rendered log lines and count them
// by text id.
class SessionCommandsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { qmtest::UseProjectLanguageTexts(); }
    static void TearDownTestSuite() { qmtest::ForgetProjectLanguageTexts(); }
};

// The screening session's own handling, past the test session's counter.
void Command(DispatchSession& s, int id, Strings arg1 = {}, Strings arg2 = {}) {
    // The qualified call below switches off virtual dispatch, so the override in the test session
    // is passed by and the base class handles the command directly.
    SieveCommand command;
    command.id = id;
    command.arg1 = std::move(arg1);
    command.arg2 = std::move(arg2);
    s.CSieveQM::ExecuteCommand(command);
}

// A session in the RCPT stage running rule "rule" (id 41) with the reason.
void StartRule(DispatchSession& s, MessageReason reason = MessageReason::None, int64_t id = kRuleId) {
    // The name set last is what the score header prints, so a case that wants another name has to
    // change runningScript_ after this call.
    s.Recorder().SetPhase(5);
    s.Recorder().BeginRule(id, 0, reason);
    s.runningScript_ = "rule";
}

// In each row, run issues commands and check reads what they left in the recorder, the session
// state and the log. The counted numbers are text ids, so a count of 1 after two commands shows
// that the second one was silent.
TEST_F(SessionCommandsTest, EdgeCases) {
    struct Case {
        const char* label;
        std::function<void(DispatchSession&)> run;
        std::function<void(DispatchSession&)> check;
    } cases[] = {
        {"spamscore with reason 8 counts each listing of the connection",
         [](DispatchSession& s) {
             // Reason 8 multiplies the score by the number of listings: 2.5 times 3 hits gives
             // 7.5. The header shows the product with two decimals, and the log gets one line, not
             // three.
             StartRule(s, MessageReason::DnsBlacklist);
             ScreeningState listed;
             listed.blocklists.hits = 3;
             s.state_ = listed;
             Command(s, SieveCmdSpamScore, {"2.5"});
         },
         [](DispatchSession& s) {
             EXPECT_FLOAT_EQ(s.Recorder().GetScore(), 7.5f);
             EXPECT_EQ(s.Recorder().Current().scoreHeader, "[rule:7.50]");
             EXPECT_EQ(s.CountLines(1117), 1);
         }},
        {"spamscore adds up and appends",
         [](DispatchSession& s) {
             // The total is 1.25 - 0.5 = 0.75, while the header keeps both steps apart, so a
             // reader can see how the score came about.
             StartRule(s);
             Command(s, SieveCmdSpamScore, {"1.25"});
             Command(s, SieveCmdSpamScore, {"-0.5"});
         },
         [](DispatchSession& s) {
             EXPECT_FLOAT_EQ(s.Recorder().GetScore(), 0.75f);
             EXPECT_EQ(s.Recorder().Current().scoreHeader, "[rule:1.25][rule:-0.50]");
         }},
        {"spamscore 0, no number, nan or nothing changes nothing",
         [](DispatchSession& s) {
             StartRule(s);
             // The usual C number parsing accepts "nan" and "inf", so they need a refusal of their
             // own: once added, either would spoil the total for all later rules.
             for (const char* value : {"0", "words", "nan", "inf"}) Command(s, SieveCmdSpamScore, {value});
             Command(s, SieveCmdSpamScore);
         },
         [](DispatchSession& s) {
             EXPECT_FLOAT_EQ(s.Recorder().GetScore(), 0.0f);
             EXPECT_EQ(s.Recorder().Current().scoreHeader, "");
             EXPECT_EQ(s.CountLines(1117), 0);
         }},
        {"a rule name is text, never a format",
         [](DispatchSession& s) {
             StartRule(s);
             // If the name were used as a printf format, %s and %n would read and write through
             // arguments that do not exist. The header must show the name unchanged.
             s.runningScript_ = "%s%n%d";
             Command(s, SieveCmdSpamScore, {"1"});
         },
         [](DispatchSession& s) { EXPECT_EQ(s.Recorder().Current().scoreHeader, "[%s%n%d:1.00]"); }},
        {"throttle 2048 then 0",
         [](DispatchSession& s) {
             // 2048 bytes appear in the log as 2 KB. The later 0 lifts the limit and is logged
             // under a text of its own, so each of the two ids is counted once.
             Command(s, SieveCmdThrottle, {"2048"});
             EXPECT_EQ(s.BandwidthLimit(), 2048u);
             EXPECT_NE(s.LastLine().find(" 2 KB"), std::string::npos) << s.LastLine();
             Command(s, SieveCmdThrottle, {"0"});
         },
         [](DispatchSession& s) {
             EXPECT_EQ(s.BandwidthLimit(), 0u);
             EXPECT_EQ(s.CountLines(1121), 1);
             EXPECT_EQ(s.CountLines(1038), 1);
         }},
        {"throttle without a number changes nothing",
         [](DispatchSession& s) {
             Command(s, SieveCmdThrottle, {"4096"});
             // Zero has a meaning here, to lift the limit, so text that is no number must not be
             // read as 0. The limit of 4096 stays, and the one log line is from the first command.
             for (const char* value : {"-1", "fast", ""}) Command(s, SieveCmdThrottle, {value});
             Command(s, SieveCmdThrottle);
         },
         [](DispatchSession& s) {
             EXPECT_EQ(s.BandwidthLimit(), 4096u);
             EXPECT_EQ(s.CountLines(1121) + s.CountLines(1038), 1);
         }},
        {"sign dkim twice: the last selector, one line",
         [](DispatchSession& s) {
             // The kind is compared without regard to case. A repeated request replaces the
             // selector, but the log line belongs to the first one.
             Command(s, SieveCmdSign, {"dkim"}, {"sel1"});
             Command(s, SieveCmdSign, {"DKIM"}, {"sel2"});
         },
         [](DispatchSession& s) {
             EXPECT_TRUE(s.state_.signing.dkimSign);
             EXPECT_EQ(s.state_.signing.DKIMSignSelector, "sel2");
             EXPECT_EQ(s.CountLines(1040), 1);
         }},
        {"sign several kinds; vbr logs each time; an unknown kind is ignored",
         [](DispatchSession& s) {
             // One command may name several kinds, and the unknown one does not spoil those beside
             // it. The selector goes to dk; vbr takes its host from elsewhere, and asking twice
             // must not list the host twice.
             Command(s, SieveCmdSign, {"dk", "vbr", "smime"}, {"s1"});
             Command(s, SieveCmdSign, {"vbr"});
         },
         [](DispatchSession& s) {
             EXPECT_TRUE(s.state_.signing.dkSign);
             EXPECT_EQ(s.state_.signing.DKSignSelector, "s1");
             EXPECT_FALSE(s.state_.signing.dkimSign);
             EXPECT_TRUE(s.state_.signing.vbrSign);
             EXPECT_EQ(s.state_.signing.VBRHosts, "dnswl.org");
             EXPECT_EQ(s.CountLines(1039), 1);
             EXPECT_EQ(s.CountLines(1070), 2);
         }},
        {"dynamicscreen, then \"disable\" cancels it",
         [](DispatchSession& s) {
             // The request and its cancellation each write their own line, and afterwards the flag
             // is off again.
             StartRule(s);
             Command(s, SieveCmdDynamicScreen);
             Command(s, SieveCmdDynamicScreen, {"disable"});
         },
         [](DispatchSession& s) {
             EXPECT_FALSE(s.state_.requests.flags.Has(SessionRequest::DynamicScreen));
             EXPECT_EQ(s.CountLines(1042), 1);
             EXPECT_EQ(s.CountLines(1041), 1);
         }},
        {"\"Disable\" requests like the plain command",
         [](DispatchSession& s) {
             // Only the lower-case word cancels. "Disable" is not recognised as such, so the
             // command acts as a plain request and records the rule that made it.
             StartRule(s);
             Command(s, SieveCmdDynamicScreen, {"Disable"});
         },
         [](DispatchSession& s) {
             EXPECT_TRUE(s.state_.requests.flags.Has(SessionRequest::DynamicScreen));
             EXPECT_EQ(s.state_.requests.dynamicScreenRuleId, kRuleId);
         }},
        {"\"disable\" with nothing requested only logs",
         [](DispatchSession& s) { Command(s, SieveCmdDynamicScreen, {"disable"}); },
         [](DispatchSession& s) {
             EXPECT_FALSE(s.state_.requests.flags.Has(SessionRequest::DynamicScreen));
             EXPECT_EQ(s.CountLines(1041), 1);
         }},
        {"a second request keeps the first rule and logs nothing",
         [](DispatchSession& s) {
             // Rule 7 asks for all three, then rule 8 asks again. The stored ids stay at 7 and
             // each text is logged once, so the log and the state name the same rule.
             StartRule(s, MessageReason::None, 7);
             for (int id : {SieveCmdGreylist, SieveCmdIpShield, SieveCmdTarpit}) Command(s, id);
             StartRule(s, MessageReason::None, 8);
             for (int id : {SieveCmdGreylist, SieveCmdIpShield, SieveCmdTarpit}) Command(s, id);
         },
         [](DispatchSession& s) {
             EXPECT_EQ(s.state_.requests.greylistRuleId, 7);
             EXPECT_EQ(s.state_.requests.ipShieldRuleId, 7);
             const RequestSet requests = SessionRequest::Greylist | SessionRequest::IpShield | SessionRequest::Tarpit;
             EXPECT_EQ(s.state_.requests.flags & requests, requests);
             for (int text : {1043, 1054, 1044}) EXPECT_EQ(s.CountLines(text), 1) << text;
         }},
        {"bayes-learn ham after fileinto, and SPAM, do nothing",
         [](DispatchSession& s) {
             // Two refusals in one row: a message already filed by fileinto is not learned as ham,
             // and the upper-case "SPAM" is not taken for the word "spam". The value stays 0 and
             // nothing is logged.
             StartRule(s);
             Command(s, SieveCmdFileinto, {"spam"});
             Command(s, SieveCmdBayesLearn, {"ham"});
             Command(s, SieveCmdBayesLearn, {"SPAM"});
         },
         [](DispatchSession& s) {
             EXPECT_EQ(s.Recorder().Current().bayes, 0);
             EXPECT_EQ(s.CountLines(1073) + s.CountLines(1122), 0);
         }},
        {"bayes-learn spam and ham",
         [](DispatchSession& s) {
             StartRule(s);
             Command(s, SieveCmdBayesLearn, {"ham"});
             // The recorder holds 4 for ham and 3 for spam. Checking between the commands shows
             // that the later one replaces the earlier, while both leave a log line.
             EXPECT_EQ(s.Recorder().Current().bayes, 4);
             Command(s, SieveCmdBayesLearn, {"spam"});
         },
         [](DispatchSession& s) {
             EXPECT_EQ(s.Recorder().Current().bayes, 3);
             EXPECT_EQ(s.CountLines(1073), 1);
             EXPECT_EQ(s.CountLines(1122), 1);
         }},
        {"other commands reach the recorder",
         [](DispatchSession& s) {
             StartRule(s);
             Command(s, SieveCmdTagHeader, {"X-Test"}, {"yes"});
             Command(s, SieveCmdReject, {"go away"});
         },
         [](DispatchSession& s) {
             // The recorder stores a header change as one string with colons between its parts,
             // and gives the reject text its 550 code and line end.
             EXPECT_EQ(s.Recorder().Current().textMods, Strings{"TAGHDR:X-Test:yes"});
             EXPECT_TRUE(s.Recorder().GetReject());
             EXPECT_EQ(s.Recorder().GetErrorText(), "550 go away\r\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A new session for each row, so that log counts and scores start from nothing.
        DispatchSession s;
        c.run(s);
        c.check(s);
    }
}

// Two resets are compared. The one between transactions drops what belongs to a single message;
// the full one also drops what belongs to the connection.
TEST_F(SessionCommandsTest, ConnectionRequestsOutliveTheTransaction) {
    ScreeningState listed;
    listed.blocklists.hits = 2;
    DispatchSession s;
    s.state_ = listed;
    StartRule(s);
    Command(s, SieveCmdTarpit);
    Command(s, SieveCmdSign, {"dkim"}, {"sel"});
    Command(s, SieveCmdThrottle, {"1024"});
    Command(s, SieveCmdGreylist);
    Command(s, SieveCmdIpShield);
    Command(s, SieveCmdDynamicScreen);

    s.ResetTransactionScreening();
    // Comparing against the whole mask demands that all three flags survive; a plain non-zero test
    // would be content with one. Greylist is left out because it must be gone.
    const RequestSet connection = SessionRequest::Tarpit | SessionRequest::IpShield | SessionRequest::DynamicScreen;
    EXPECT_EQ(s.state_.requests.flags & connection, connection);
    EXPECT_FALSE(s.state_.requests.flags.Has(SessionRequest::Greylist));
    EXPECT_TRUE(s.state_.signing.dkimSign);
    EXPECT_EQ(s.state_.signing.DKIMSignSelector, "sel");
    EXPECT_EQ(s.BandwidthLimit(), 1024u);
    // The listing belongs to the client's address, which is the same for the next message, so it
    // outlives the transaction too.
    EXPECT_EQ(s.state_.blocklists.hits, 2);

    // After the full reset nothing may leak into another connection: no request or rule id, no
    // signing, no listing and no bandwidth limit.
    s.ResetScreening();
    EXPECT_TRUE(s.state_.EvaluatedBits.Empty());
    EXPECT_TRUE(s.state_.requests.flags.Empty());
    EXPECT_FALSE(s.state_.signing.dkimSign);
    EXPECT_EQ(s.BandwidthLimit(), 0u);
    EXPECT_EQ(s.state_.blocklists.hits, 0);
    EXPECT_EQ(s.state_.requests.ipShieldRuleId, 0);
}

// The macros are filled one after another over the whole text, so a value may itself contain a
// macro that is handled later. The rows fix that order, the choice between sources and the
// cleaning of the values.
TEST_F(SessionCommandsTest, ReplyMacrosAreFilledInOrderWithPlainValues) {
    struct Case {
        const char* label;
        const char* reply;
        std::function<void(DispatchSession&)> fill;
        const char* expected;
    } cases[] = {
        {"every macro", "$SENDER$ $RECIPIENT$ $VIRUS$ $SENDERIP$ $SENDERDOMAIN$ $PRA$",
         [](DispatchSession& s) {
             s.Record().mailfrom = "a@b.example";
             s.Record().rcptto = "c@d.example";
             s.Record().virusname = "Eicar";
             s.Record().ip = "192.0.2.3";
             s.Record().fromdomain = "b.example";
             ScreeningState state;
             state.spf.praValue = "p@b.example";
             s.state_ = state;
         },
         "550 a@b.example c@d.example Eicar 192.0.2.3 b.example p@b.example\r\n"},
        {"the header warning before the client's", "$RBLREASON$",
         [](DispatchSession& s) {
             ScreeningState state;
             // Both warnings are set, so the row shows which of them wins.
             state.blocklists.rblHeaderWarning = "header";
             state.blocklists.rblIpWarning = "client";
             s.state_ = state;
         },
         "550 header\r\n"},
        {"the client's warning, with the recipient it names", "$RBLREASON$",
         [](DispatchSession& s) {
             ScreeningState state;
             // This works because $RBLREASON$ is replaced before $RECIPIENT$: the warning goes in
             // first, and the recipient inside it is filled by the later step.
             state.blocklists.rblIpWarning = "<$RECIPIENT$>, Recipient unknown";
             s.state_ = state;
             s.Record().rcptto = "c@d.example";
         },
         "550 <c@d.example>, Recipient unknown\r\n"},
        {"empty reasons leave their macros", "$RBLREASON$ $URIBLREASON$", nullptr, "550 $RBLREASON$ $URIBLREASON$\r\n"},
        {"a sender naming a later macro is expanded by it", "$SENDER$",
         [](DispatchSession& s) {
             s.Record().mailfrom = "$SENDERIP$@x.example";
             s.Record().ip = "192.0.2.3";
         },
         "550 192.0.2.3@x.example\r\n"},
        {"line breaks and control characters of outside values go", "$SENDER$ $VIRUS$ $URIBLREASON$",
         [](DispatchSession& s) {
             // A line break kept here would end the reply early and send "250 ok" to the client as
             // a reply of its own. The characters are removed, not replaced, which is why
             // "example" and "250" touch in the expected text.
             s.Record().mailfrom = "a@b.example\r\n250 ok";
             s.Record().virusname = "Eicar\n\tX\x01";
             ScreeningState state;
             state.blocklists.uriWarning = "URIBL listing: evil.example\r\n354 go - uri.test";
             s.state_ = state;
         },
         "550 a@b.example250 ok EicarX URIBL listing: evil.example354 go - uri.test\r\n"},
        {"a value is never a format", "$SENDER$", [](DispatchSession& s) { s.Record().mailfrom = "%s%n@x.example"; },
         "550 %s%n@x.example\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DispatchSession s;
        StartRule(s);
        // The row with empty reasons has no fill function, and calling an empty std::function
        // would throw.
        if (c.fill) c.fill(s);
        // The macros are filled while the reject command runs, so the values have to be in place
        // before it.
        Command(s, SieveCmdReject, {c.reply});
        EXPECT_EQ(s.Recorder().GetErrorText(), c.expected);
    }
    // Not rejected: the text stays as recorded.
    DispatchSession s;
    StartRule(s);
    s.Record().mailfrom = "a@b.example";
    // The text is put in directly, without a rejection. A keep command must not expand it, since
    // no reply will be sent from it.
    s.Recorder().Current().error = "$SENDER$";
    Command(s, SieveCmdKeep);
    EXPECT_EQ(s.Recorder().GetErrorText(), "$SENDER$");
}

} // namespace
