// The action recorder: which record a stage works on, what each message
// command records and logs, the recipient sections it writes, and the SMTP
// session's control file as a whole.
#include "foundation/log/SessionLog.h"
#include "screening/ctl/ActionRecorder.h"
#include "screening/ctl/CtlFile.h"
#include "screening/sieve/SieveInterpreter.h"
#include "screening/sieve/SieveParser.h"
#include "screening/ctl/tests/CtlTestFiles.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Strings = std::vector<std::string>;

// gtest builds a new fixture for each test, so recorder and log start empty there, but the rows of
// a table inside one test share them and need Reset() first. The helpers drive the recorder in the
// order it expects: SetPhase chooses the record, BeginRule admits a rule, Execute records its
// commands, and NoteDecidingRule ties a rejection to the rule.
class ActionRecorderTest : public ::testing::Test {
protected:
    // Static because gtest calls it once, before the suite's first fixture exists, and calls its
    // counterpart after the last test. The texts are therefore shared, and no test may change
    // them.
    static void SetUpTestSuite() { qmtest::UseProjectLanguageTexts(); }
    static void TearDownTestSuite() { qmtest::ForgetProjectLanguageTexts(); }

    // Builds the command by hand instead of parsing a script, so a test can pass argument shapes
    // freely, empty lists included. The error command takes its code in arg1 and its text in arg2;
    // the header commands take the name in arg1 and the value in arg2.
    void Run(int id, Strings arg1 = {}, Strings arg2 = {}, bool copy = false) {
        SieveCommand command;
        command.id = id;
        command.arg1 = std::move(arg1);
        command.arg2 = std::move(arg2);
        command.copy = copy;
        recorder_.Execute(command, log_);
    }
    // One rule: its identity, its commands, the deciding-rule check. False
    // when the recorder skipped it.
    bool Rule(int64_t id, int16_t reason, const std::function<void()>& commands) {
        // Returning before commands() means that a skipped rule's body never runs, so a reject
        // inside it cannot reach the record.
        if (!recorder_.BeginRule(id, 0, FromStoredNumber<MessageReason>(reason))) return false;
        commands();
        // Must follow the commands, because the rule id is kept for the rule after which the
        // record is found rejected. It is called after rules that reject nothing as well, and
        // those must not claim the id.
        recorder_.NoteDecidingRule(id);
        return true;
    }
    // A recipient screened at RCPT.
    void Recipient(const std::string& address, const std::string& dest) {
        // SetPhase comes first because phase 5 starts the RCPT record again as a copy of the
        // session record. An address or dest stored before it would be lost.
        recorder_.SetPhase(5);
        recorder_.RcptRecord().rcpt = address;
        recorder_.RcptRecord().dest = dest;
    }
    // The last line's text, without its time stamp and line feed.
    std::string LastLogLine() const {
        if (log_.Lines().empty()) return "";
        const std::string& line = log_.Lines().back().second;
        // The first ": " ends the stamp, and the count leaves out the final line feed. For "T:
        // abc\n" the size is 7 and the text starts at 3, so 7 - 1 - 3 = 3 characters remain:
        // "abc".
        const size_t text = line.find(": ") + 2;
        return line.substr(text, line.size() - 1 - text);
    }

    CActionRecorder recorder_;
    CSessionLog log_;
};

// Rule 11 records nothing and so does not become the deciding rule. Rule 12 rejects with reason 9,
// and from then on BeginRule refuses further rules of this stage, so neither the id nor the reason
// can change.
TEST_F(ActionRecorderTest, ARejectAtMailSkipsLaterRulesAndNamesTheFirst) {
    recorder_.SetPhase(4);
    EXPECT_TRUE(Rule(11, 0, [] {}));
    EXPECT_TRUE(Rule(12, 9, [&] { Run(SieveCmdReject, {"go away"}); }));
    EXPECT_FALSE(Rule(13, 4, [&] { Run(SieveCmdReject); }));
    // Rule(13) returned before its own NoteDecidingRule call, so the call is made here directly: a
    // later id must not replace 12 once the rejection has its rule.
    recorder_.NoteDecidingRule(13);
    EXPECT_TRUE(recorder_.GetReject());
    EXPECT_EQ(recorder_.GetFilterId(), 12);
    EXPECT_EQ(StoredNumber(recorder_.GetReason()), 9);
    // A reject carries only a text; the recorder puts 550 in front and CR LF behind it. The log
    // line names the code alone and ends in a blank.
    EXPECT_EQ(recorder_.GetErrorText(), "550 go away\r\n");
    EXPECT_EQ(recorder_.GetReplyCode(), 550);
    EXPECT_EQ(LastLogLine(), "Rule action: reject with reply 550 ");

    // A held record skips the rules too; the next stage starts unrejected.
    recorder_.SetPhase(4);
    // Setting the same phase number again is enough to clear the rejection; the number need not
    // change.
    EXPECT_FALSE(recorder_.GetReject());
    EXPECT_TRUE(Rule(14, 0, [&] { Run(SieveCmdFileinto, {"hold"}); }));
    EXPECT_FALSE(Rule(15, 0, [] {}));
}

TEST_F(ActionRecorderTest, FolderRulesByPrecedence) {
    struct Case {
        Strings folders; // one rule each, ids 1, 2, ...
        std::string fileinto;
        int64_t fileintoRule;
        std::string lastLog;
    };
    // Hold and admin each outrank spam in either order, and between equals the later rule wins, so
    // two spam rules leave id 2. Names are compared in lower case, as "SPAM" and "Archive" show.
    // An unknown folder leaves the folder empty and the rule id 0, but it is still logged.
    const Case cases[] = {
        {{"spam", "hold"}, "hold", 2, "Rule action: move to the holding queue"},
        {{"hold", "spam"}, "hold", 1, "Rule action: move to the holding queue"},
        {{"admin", "spam"}, "admin", 1, "Rule action: move to the administrators' quarantine"},
        {{"spam", "admin"}, "admin", 2, "Rule action: move to the administrators' quarantine"},
        {{"spam", "spam"}, "spam", 2, "Rule action: move to the user's quarantine"},
        {{"SPAM"}, "spam", 1, "Rule action: move to the user's quarantine"},
        {{"Archive"}, "", 0, "Rule action: unknown folder archive ignored"},
    };
    for (const Case& c : cases) {
        // Both are needed for each row: Reset drops the folder of the row before, which could
        // outrank this one, and Clear keeps an old line from passing for this row's last log line.
        recorder_.Reset();
        log_.Clear();
        recorder_.SetPhase(4);
        int64_t id = 0;
        for (const std::string& folder : c.folders) {
            ++id;
            // BeginRule's result is not looked at here. After "hold" it would be false, and going
            // on regardless sends the second folder to Execute, so the row tests precedence among
            // folders and not the skipping of rules. The reason is 10 + id, which lets the check
            // below tell whose reason was kept.
            recorder_.BeginRule(id, 0, FromStoredNumber<MessageReason>(int16_t(10 + id)));
            Run(SieveCmdFileinto, {folder});
        }
        const CActionRecord& record = recorder_.Current();
        EXPECT_EQ(record.fileinto, c.fileinto) << c.folders[0];
        EXPECT_EQ(record.fileintoFilterId, c.fileintoRule) << c.folders[0];
        // Folder, rule id and reason must come from the same rule: with rule 2 deciding, the
        // reason is 12. Without a known folder it stays 0.
        EXPECT_EQ(StoredNumber(record.fileintoReason), c.fileintoRule ? 10 + c.fileintoRule : 0) << c.folders[0];
        // A folder that loses writes no line of its own, so for hold followed by spam the last
        // line is still the one from rule 1.
        EXPECT_EQ(LastLogLine(), c.lastLog);
    }
}

TEST_F(ActionRecorderTest, ErrorAndDisconnectCodes) {
    struct Case {
        int command;
        Strings arg1, arg2;
        std::string error;
        int replyCode;
        std::string log;
    };
    // The codes 451, 554 and 421 are kept, while 250, "abc", "5501" and a missing code give 550; a
    // missing text gives "Rejected". Every CR, LF and NUL in a text becomes one blank, so
    // "a\r\n250 ok" turns into "a  250 ok" and the reply stays a single line. For disconnect the
    // reply text keeps 421 while GetReplyCode() gives 550. The length 3 in the last row keeps the
    // NUL, at which a plain literal would end.
    const Case cases[] = {
        {SieveCmdError, {"451"}, {"try later"}, "451 try later\r\n", 451, "Rule action: error 451 try later"},
        {SieveCmdError, {"250"}, {"ok"}, "550 ok\r\n", 550, "Rule action: error 550 ok"},
        {SieveCmdError, {"abc"}, {"x"}, "550 x\r\n", 550, "Rule action: error 550 x"},
        {SieveCmdError, {}, {}, "550 Rejected\r\n", 550, "Rule action: error 550 Rejected"},
        {SieveCmdError, {"5501"}, {}, "550 Rejected\r\n", 550, "Rule action: error 550 Rejected"},
        {SieveCmdError, {"554"}, {"a\r\n250 ok"}, "554 a  250 ok\r\n", 554, "Rule action: error 554 a  250 ok"},
        {SieveCmdDisconnect, {"421"}, {"bye"}, "421 bye\r\n", 550, "Rule action: disconnect with reply 421 "},
        {SieveCmdDisconnect, {"250"}, {}, "550 Rejected\r\n", 550, "Rule action: disconnect with reply 550 "},
        {SieveCmdReject, {}, {}, "550 Rejected\r\n", 550, "Rule action: reject with reply 550 "},
        {SieveCmdReject,
         {std::string("no\0", 3) + "\n"},
         {},
         "550 no  \r\n",
         550,
         "Rule action: reject with reply 550 "},
    };
    for (const Case& c : cases) {
        recorder_.Reset();
        // Has to come after Reset, which puts the phase back to 0, so that the command works on a
        // stage's record.
        recorder_.SetPhase(2);
        Run(c.command, c.arg1, c.arg2);
        // All three commands reject; only disconnect sets the disconnect flag in addition.
        EXPECT_TRUE(recorder_.GetReject()) << c.error;
        EXPECT_EQ(recorder_.GetDisconnect(), c.command == SieveCmdDisconnect) << c.error;
        EXPECT_EQ(recorder_.GetErrorText(), c.error);
        EXPECT_EQ(recorder_.GetReplyCode(), c.replyCode) << c.error;
        EXPECT_EQ(LastLogLine(), c.log);
    }
}

// The error command as the parser hands it over: code first, text second.
TEST_F(ActionRecorderTest, ParsedErrorScriptsGiveTheirReplies) {
    // Passes the interpreter's commands on to the recorder under test. It holds references, so
    // recorder and log must outlive it; here both are fixture members.
    class Forward : public CSieveApp {
    public:
        Forward(CActionRecorder& recorder, CSessionLog& log) : recorder_(recorder), log_(log) {}
        bool ExecuteCommand(const SieveCommand& command) override {
            recorder_.Execute(command, log_);
            return true;
        }

    private:
        CActionRecorder& recorder_;
        CSessionLog& log_;
    };
    const std::pair<const char*, const char*> cases[] = {
        {"error \"451\" \"try later\";", "451 try later\r\n"},
        {"error \"250\" \"ok\";", "550 ok\r\n"},
        {"error \"abc\" \"x\";", "550 x\r\n"},
        {"error;", "550 Rejected\r\n"},
    };
    for (const auto& [body, reply] : cases) {
        SieveBlock root;
        CSieveParser parser;
        // The require line goes first because Sieve wants extensions named before other commands.
        // A script that fails to parse ends the test here, since running its block would say
        // nothing about the recorder.
        ASSERT_EQ(parser.Parse(6, std::string("require \"quillmere\";\r\n") + body, root), 0)
            << body << ": " << parser.ErrorText();
        recorder_.Reset();
        recorder_.SetPhase(4);
        Forward app(recorder_, log_);
        RunSieveBlock(root, app);
        // The replies equal those of the same codes and texts in the hand-built table above, which
        // ties the parser's argument order to the one Execute expects. A bare "error;" must get
        // through with neither code nor text.
        EXPECT_EQ(recorder_.GetErrorText(), reply) << body;
    }
}

TEST_F(ActionRecorderTest, LookupFailureReasonOnlyForATemporaryRejection) {
    struct Case {
        Strings code;
        bool flag;
        int16_t reason;
    };
    // Reason 40 replaces the rule's own reason 7 only when both conditions hold: the flag given to
    // EndRecipient is true and the reply is a 4xx. With 550 the rejection is permanent, and
    // without the flag there was no lookup failure, so 7 stays.
    for (const Case& c : {Case{{"451"}, true, 40}, Case{{"550"}, true, 7}, Case{{"451"}, false, 7}}) {
        recorder_.Reset();
        Recipient("a@example.org", "L:1");
        Rule(5, 7, [&] { Run(SieveCmdError, c.code, {"no"}); });
        // EndRecipient must follow the rule, because its choice of reason depends on the reply
        // code the rule recorded. The RCPT record is still the current one afterwards, so
        // GetReason() reads the outcome from it.
        recorder_.EndRecipient(5, c.flag);
        EXPECT_EQ(StoredNumber(recorder_.GetReason()), c.reason) << c.code[0] << c.flag;
        // A rejected recipient gets no entry, whether the rejection is temporary or permanent.
        EXPECT_TRUE(recorder_.Entries().empty());
    }
}

TEST_F(ActionRecorderTest, EntriesAreCopiesOfTheRcptRecord) {
    recorder_.SetPhase(4);
    // Goes into the session record, which phase 4 works on. It has to be set before the first
    // recipient, since each RCPT record copies what the session record holds at that moment.
    recorder_.Current().score = 2.5f;
    Recipient("a@example.org", "L:1");
    EXPECT_FLOAT_EQ(recorder_.GetScore(), 2.5f); // the session record's copy
    Run(SieveCmdTagHeader, {"X-Rcpt"}, {"1"});
    recorder_.EndRecipient(5, false);
    Recipient("b@example.org", "L:1");
    // The rejection keeps b out of the entries, which is why index 1 below belongs to c.
    Run(SieveCmdReject);
    recorder_.EndRecipient(5, false);
    Recipient("c@example.org", "D:example.net");
    recorder_.EndRecipient(5, false);

    std::vector<std::string> recipients;
    recorder_.GetRecipients(recipients);
    EXPECT_EQ(recipients, (Strings{"a@example.org", "c@example.org"}));
    EXPECT_EQ(recorder_.Entries()[0].textMods, Strings{"TAGHDR:X-Rcpt:1"});
    // The header tag recorded for a must not show up here: c's record began again from the session
    // record, which has no text modifications.
    EXPECT_TRUE(recorder_.Entries()[1].textMods.empty());

    // DATA works on each entry in turn; the RCPT record stays as it was.
    recorder_.RewindRecipients();
    // After the rewind no entry is chosen yet; the first NextRecipient selects a, and SetPhase(6)
    // then makes the chosen entry the current record. Each further recipient needs the same two
    // calls in this order.
    ASSERT_TRUE(recorder_.NextRecipient());
    recorder_.SetPhase(6);
    EXPECT_EQ(recorder_.GetRecipient(), "a@example.org");
    Run(SieveCmdDiscard);
    Run(SieveCmdAlert, {"look"});
    ASSERT_TRUE(recorder_.NextRecipient());
    recorder_.SetPhase(6);
    Run(SieveCmdRedirect, {"x@example.com", "", "y@example.com"});
    // A second redirect adds to the list instead of replacing it, and the empty address in the
    // first one is left out. The copy flag belongs to the whole entry, so this one command sets it
    // for all three addresses.
    Run(SieveCmdRedirect, {"z@example.com"}, {}, true);
    EXPECT_EQ(LastLogLine(), "Rule action: redirect to z@example.com (Copy)");
    EXPECT_FALSE(recorder_.NextRecipient());

    EXPECT_TRUE(recorder_.Entries()[0].discard);
    EXPECT_EQ(recorder_.Entries()[1].redirect, "x@example.com,y@example.com,z@example.com");
    EXPECT_TRUE(recorder_.Entries()[1].redirectCopy);
    EXPECT_FALSE(recorder_.RcptRecord().discard);
    EXPECT_TRUE(recorder_.RcptRecord().redirect.empty());
    // The recorder puts the current entry's address in front of the alert text. Alerts are kept in
    // one list for the session, not in the entries.
    EXPECT_EQ(recorder_.Alerts(), Strings{"RCPT: a@example.org\r\nlook"});

    recorder_.Reset();
    EXPECT_TRUE(recorder_.Entries().empty());
    EXPECT_TRUE(recorder_.Alerts().empty());
    EXPECT_EQ(recorder_.Phase(), 0);
    EXPECT_FLOAT_EQ(recorder_.GetScore(), 0.0f);
    EXPECT_TRUE(recorder_.RcptRecord().rcpt.empty());

    // The session's shortcut for a recipient accepted without rules.
    recorder_.AddRecipient("Who@Example.ORG");
    ASSERT_EQ(recorder_.Entries().size(), 1u);
    EXPECT_EQ(recorder_.Entries()[0].rcpt, "Who@Example.ORG");
    // The dest is made from the part after the @, in lower case with "D:" in front, while rcpt
    // keeps the spelling it was given.
    EXPECT_EQ(recorder_.Entries()[0].dest, "D:example.org");
}

TEST_F(ActionRecorderTest, NamedReadersAndWritersWorkOnTheStagesRecord) {
    recorder_.SetPhase(4);
    // Phase 4 works on the session record, so values set directly and values set through the named
    // writers end up in the same place.
    recorder_.SessionRecord().learnHam = true;
    recorder_.SessionRecord().spamFilterOff = true;
    recorder_.SetScore(1.5f);
    recorder_.AppendScoreHeader("[a:1.50]");
    EXPECT_TRUE(recorder_.GetLearnHam());
    EXPECT_FALSE(recorder_.GetLearnSpam());
    EXPECT_TRUE(recorder_.IsSpamFilterDisabled());

    // RCPT reads its copy of the session record and writes only to it.
    Recipient("a@example.org", "L:1");
    EXPECT_TRUE(recorder_.GetLearnHam());
    EXPECT_TRUE(recorder_.IsSpamFilterDisabled());
    // The copy begins with 1.5, so adding 2.0 gives 3.5 in the RCPT record, and the header text
    // grows from the copied "[a:1.50]" in the same way.
    recorder_.SetScore(recorder_.GetScore() + 2.0f);
    recorder_.AppendScoreHeader("[b:2.00]");
    recorder_.SetBayes(3);
    // The reference belongs to the record of the stage set at the time of the call, so it should
    // be taken anew after a change of phase.
    recorder_.FileIntoRef() = "spam";
    recorder_.ErrorTextRef() = "550 no\r\n";
    EXPECT_EQ(recorder_.GetErrorText(), "550 no\r\n");

    const CActionRecord& rcpt = recorder_.RcptRecord();
    EXPECT_FLOAT_EQ(rcpt.score, 3.5f);
    EXPECT_EQ(rcpt.scoreHeader, "[a:1.50][b:2.00]");
    EXPECT_EQ(rcpt.bayes, 3);
    EXPECT_EQ(rcpt.fileinto, "spam");
    // Nothing done for one recipient may flow back here, because the next recipient starts from
    // this record and would inherit the score or the folder.
    const CActionRecord& session = recorder_.SessionRecord();
    EXPECT_FLOAT_EQ(session.score, 1.5f);
    EXPECT_EQ(session.scoreHeader, "[a:1.50]");
    EXPECT_EQ(session.bayes, 0);
    EXPECT_TRUE(session.fileinto.empty());
    EXPECT_TRUE(session.error.empty());
}

TEST_F(ActionRecorderTest, SetPhaseClearsRejectAndReason) {
    recorder_.SetPhase(1);
    Rule(3, 17, [&] { Run(SieveCmdReject); });
    EXPECT_EQ(StoredNumber(recorder_.GetReason()), 17);
    // RCPT starts from the session record, rejection included.
    recorder_.SetPhase(5);
    // Phase 5 differs from the others: it copies the rejection and the rule id, and clears only
    // the reason. Whoever needs the reason must read it before the next SetPhase.
    EXPECT_TRUE(recorder_.GetReject());
    EXPECT_EQ(StoredNumber(recorder_.GetReason()), 0);
    EXPECT_EQ(recorder_.GetFilterId(), 3);
    // Back on the session record that was rejected in phase 1; a stage other than RCPT clears the
    // rejection as well.
    recorder_.SetPhase(2);
    EXPECT_FALSE(recorder_.GetReject());
    EXPECT_EQ(StoredNumber(recorder_.GetReason()), 0);
}

TEST_F(ActionRecorderTest, HeaderCommandsAndTheirLineBreaks) {
    recorder_.SetPhase(6);
    // A colon at the end of the name is dropped, because the stored form "TAGHDR:name:value" uses
    // colons to separate its parts.
    Run(SieveCmdTagHeader, {"X-Test:"}, {"yes"});
    EXPECT_EQ(LastLogLine(), "Rule action: tag header X-Test with yes");
    // The line break turns into two blanks, so "Bcc:" stays inside the value of X-A and cannot
    // become a header of its own. Names are treated alike, as X-B shows.
    Run(SieveCmdAddHeader, {"X-A"}, {"v=1\r\nBcc: evil@example.org"});
    Run(SieveCmdRemoveHeader, {"Received:"});
    Run(SieveCmdTagHeader, {"X-B\r\nX-C"}, {"v"});
    // An added header without a value and a removal without a name record nothing, so only four of
    // the six header commands appear in the list below.
    Run(SieveCmdAddHeader, {"X-Only-Name"});
    Run(SieveCmdRemoveHeader);
    Run(SieveCmdKeep);
    EXPECT_EQ(LastLogLine(), "Rule action: keep");
    Run(SieveCmdDisclaimer, {"id: 3"});
    EXPECT_EQ(LastLogLine(), "Rule action: disclaimer");
    Run(SieveCmdGreylist, {"x"});
    EXPECT_EQ(recorder_.Current().textMods, (Strings{"TAGHDR:X-Test:yes", "ADDHDR:X-A:v=1  Bcc: evil@example.org",
                                                     "DELHDR:Received", "TAGHDR:X-B  X-C:v"}));
    EXPECT_EQ(recorder_.Current().disclaimers, Strings{"id: 3"});
}

// A record -> its recipient section.
TEST_F(ActionRecorderTest, RecipientSections) {
    // Each row fills only the fields it is about in a default record, and lists only the keys that
    // depend on them.
    struct Case {
        const char* what;
        std::function<void(CActionRecord&)> fill;
        std::map<std::string, std::string> expected; // keys to check
    };
    // The filterid and reason keys have two sources: the folder's rule (8 and 12) when there is
    // only a folder, the rejecting rule (9 and 3) once reject is set. Disclaimers are numbered
    // from 1 by their place in the list, and "other" still counts towards the 5. A text starts on
    // the line after "text:" and ends at a lone ".", so "after" is dropped and the second one has
    // 2 lines; the "x" behind the last "text:" is dropped too.
    const Case cases[] = {
        {"a folder alone names its rule",
         [](CActionRecord& r) {
             r.fileinto = "spam";
             r.fileintoFilterId = 8;
             r.fileintoReason = MessageReason::SpamAssassin;
         },
         {{"fileinto", "spam"}, {"filterid", "8"}, {"reason", "12"}}},
        {"a rejection names the rejecting rule",
         [](CActionRecord& r) {
             r.fileinto = "spam";
             r.fileintoFilterId = 8;
             r.fileintoReason = MessageReason::SpamAssassin;
             r.reject = true;
             r.filterId = 9;
             r.reason = MessageReason::HeloLookup;
             r.error = "550 Rejected\r\n";
         },
         {{"filterid", "9"}, {"reason", "3"}, {"reject", "1"}, {"error", "550 Rejected\r\n"}}},
        {"score with two decimals, flags as digits",
         [](CActionRecord& r) {
             r.score = 7.5f;
             r.learnSpam = true;
             r.redirectCopy = true;
             r.bayes = 3;
         },
         {{"score", "7.50"}, {"learnspam", "1"}, {"learnham", "0"}, {"redirectcopy", "1"}, {"bayes", "3"}}},
        {"disclaimers",
         [](CActionRecord& r) {
             r.disclaimers = {"id: 12", "text:\r\nFirst line\r\nSecond line\r\n.\r\nafter", "text:", "other",
                              "text: x\nonly\n"};
         },
         {{"disclaimer_count", "5"},
          {"DisclaimerID1", "12"},
          {"Disclaimer2.1", "First line"},
          {"Disclaimer2.2", "Second line"},
          {"DisclaimerLines2", "2"},
          {"DisclaimerLines3", "0"},
          {"Disclaimer5.1", "only"},
          {"DisclaimerLines5", "1"}}},
        {"text modifications in order",
         [](CActionRecord& r) {
             r.textMods = {"TAGHDR:a:1", "DELHDR:b"};
         },
         {{"text_mod_count", "2"}, {"text_mod_0", "TAGHDR:a:1"}, {"text_mod_1", "DELHDR:b"}}},
    };
    for (const Case& c : cases) {
        CActionRecord record;
        c.fill(record);
        CCtlParameters section;
        CActionRecorder::WriteRecipientSection(record, section);
        // The default "<absent>" tells a missing key from one with an empty value.
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(section.GetString(name, "<absent>"), value) << c.what << ": " << name;
    }
    CCtlParameters section;
    CActionRecorder::WriteRecipientSection(CActionRecord(), section);
    std::string keys;
    // A default record still writes all of its fixed keys, and counts of zero bring no numbered
    // keys with them. The map gives names in byte order, so a new key has to be added to the
    // expected text at its sorted place.
    for (const auto& entry : section.Values()) keys += entry.first + " ";
    EXPECT_EQ(keys,
              "bayes dest discard disclaimer_count disconnect domainid error fileinto filterid learnham learnspam "
              "rcpt reason redirect redirectcopy reject score scoreheader text_mod_count userid ");
}

// The message section with every key the session writes.
CCtlParameters EveryMessageKey() {
    CCtlParameters p;
    // Some values test the format: Subject tries to open a recipient section, FromDomainID is 2^31
    // and LogID is 2^40 + 1, both too large for 32 bits. The tab in RBLHeaderWarning must survive,
    // since only CR, LF and NUL are blanked.
    const std::pair<const char*, const char*> values[] = {
        {"EnvelopeSender", "sender@example.com"},
        {"Helo", "mail.example.com"},
        {"RemoteIP", "192.0.2.10"},
        {"PTRHostName", "mail.example.com"},
        {"MailLookupResult", "MX found"},
        {"HeloLookupResult", "A found"},
        {"PtrLookupResult", "PTR found"},
        {"FromDES", "0"},
        {"Authenticated", "0"},
        {"AuthenticatedUser", ""},
        {"FromUser", "sender"},
        {"FromDomain", "example.com"},
        {"FromDomainID", "2147483648"},
        {"FromUserID", "-1"},
        {"FromIsLocal", "0"},
        {"MessageID", "<abc@example.com>"},
        {"Subject", "x\r\n[RCPT9]\r\ndest=L:1"},
        {"VirusName", ""},
        {"LogID", "1099511627777"},
        {"HopCount", "2"},
        {"ActualFrom", "Sender <sender@example.com>"},
        {"LocalPort", "25"},
        {"SSL", "1"},
        {"SPFResult", "1"},
        {"SPFMechanism", "ip4:192.0.2.0/24"},
        {"SPFError", ""},
        {"SenderIDResult", "1"},
        {"SenderIDMechanism", "ip4:192.0.2.0/24"},
        {"SenderIDError", ""},
        {"SIDFDetails", "spf2.0/pra"},
        {"DKResult", "0"},
        {"DKApproved", "0"},
        {"DKDetails", "no signature"},
        {"DKIMApproved", "1"},
        {"DKIMResult", "0"},
        {"DKIMDetails", "d=example.com"},
        {"DKSign", "1"},
        {"DKSignSelector", "qm1"},
        {"DKIMSign", "1"},
        {"DKIMSignSelector", "qm2"},
        {"VBRSign", "1"},
        {"VBRHosts", "vouch.example.org"},
        {"RBLHeaderWarning", "listed^^\tat bl.example.org"},
        {"RBLIPWarning", "192.0.2.10 listed"},
        {"OP-Header", "ref1 (_st=1 _vt=0 _iwf=0)"},
        {"VBRResult", "pass"},
        {"RecipientCount", "2"},
        {"BATVResult", "valid"},
        {"alert_count", "0"}, // the writer sets it
    };
    for (const auto& [name, value] : values) p.Set(name, value);
    return p;
}

TEST_F(ActionRecorderTest, SmtpControlFileMatchesTheGoldenFile) {
    Recipient("first@example.org", "L:1");
    // Set after Recipient(), whose SetPhase(5) would overwrite it, and before EndRecipient, which
    // copies the record into the entries.
    recorder_.RcptRecord().domainId = int64_t(1) << 31;
    recorder_.RcptRecord().userId = (int64_t(1) << 40) + 1;
    recorder_.EndRecipient(5, false);
    Recipient("second@example.org", "L:1");
    recorder_.RcptRecord().domainId = 2;
    recorder_.RcptRecord().userId = 3;
    recorder_.RcptRecord().score = 7.5f;
    recorder_.RcptRecord().scoreHeader = "7.5 (threshold 5.0)";
    recorder_.EndRecipient(5, false);

    recorder_.RewindRecipients();
    ASSERT_TRUE(recorder_.NextRecipient());
    recorder_.SetPhase(6);
    // The error rejects this entry only at DATA, when it already exists, so it stays in the list
    // and its section carries the rejection with rule 101 and reason 3.
    Rule(101, 3, [&] {
        Run(SieveCmdAlert, {"first alert"});
        Run(SieveCmdError, {"451"}, {"try later"});
    });
    ASSERT_TRUE(recorder_.NextRecipient());
    recorder_.SetPhase(6);
    Rule(102, 7, [&] {
        Run(SieveCmdFileinto, {"spam"});
        Run(SieveCmdTagHeader, {"Subject"}, {"[SPAM]"});
        Run(SieveCmdAddHeader, {"X-Note:"}, {"a=b"});
        Run(SieveCmdRedirect, {"copy@example.net"}, {}, true);
        Run(SieveCmdDisclaimer, {"id: 12"});
        Run(SieveCmdDisclaimer, {"text:\r\nFirst line\r\nSecond line\r\n.\r\n"});
        Run(SieveCmdAlert, {"second alert"});
    });
    EXPECT_FALSE(recorder_.NextRecipient());

    qmtest::TempDir folder;
    const std::string message = (folder.Path() / "QM000000007.MSG").string();
    const CCtlParameters parameters = EveryMessageKey();
    ASSERT_TRUE(WriteSmtpCtlFile(message, parameters, recorder_));
    // Sorted by bytes, ".MSG" comes before ".ctl" because capitals precede small letters. The
    // exact list also shows that no temporary file is left.
    EXPECT_EQ(qmtest::FileNames(folder.Path()),
              (Strings{"QM000000007.MSG.alert.0", "QM000000007.MSG.alert.1", "QM000000007.ctl"}));
    EXPECT_EQ(qmtest::ReadFile(folder.Path() / "QM000000007.ctl"), qmtest::ReadFile(qmtest::GoldenFile("smtp.ctl")));
    EXPECT_EQ(qmtest::ReadFile(folder.Path() / "QM000000007.MSG.alert.0"), "RCPT: first@example.org\r\nfirst alert");
    EXPECT_EQ(qmtest::ReadFile(folder.Path() / "QM000000007.MSG.alert.1"), "RCPT: second@example.org\r\nsecond alert");

    CtlRecord back;
    ASSERT_TRUE(ReadCtlFile(folder.Path() / "QM000000007.ctl", back));
    // Writing may change only two values: each CR and LF in Subject becomes a blank, and
    // alert_count becomes the number of alerts recorded. Everything else has to come back as it
    // went in.
    CCtlParameters expected = parameters;
    expected.Set("Subject", "x  [RCPT9]  dest=L:1");
    expected.Set("alert_count", "2");
    EXPECT_EQ(back.parameters, expected);
    ASSERT_EQ(back.recipients.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        CCtlParameters written;
        CActionRecorder::WriteRecipientSection(recorder_.Entries()[i], written);
        if (i == 0) written.Set("error", "451 try later"); // the reader drops its CR LF
        EXPECT_EQ(back.recipients[i], written) << i;
    }
    EXPECT_EQ(back.recipients[0].GetInt64("userid"), (int64_t(1) << 40) + 1);
    EXPECT_EQ(back.recipients[0].GetInt("reason"), 3);
    // This entry was filed and not rejected, so filterid names the folder's rule.
    EXPECT_EQ(back.recipients[1].GetInt64("filterid"), 102);
}

} // namespace
