// The test dispatch and the tests that read the session alone: scripts
// parsed by the project's parser and run against a fixture session.
#include <gtest/gtest.h>

#include "foundation/files/MimeLookup.h"
#include "screening/tests/DispatchSession.h"
#include "testsupport/ProjectTexts.h"

#include <arpa/inet.h>

namespace {

using qmtest::DispatchSession;

// Checks how a session answers single Sieve tests, mostly through tables whose rows pair an input
// with the expected result. A row's state goes into a session's state_ and Record(), then Holds()
// runs the test from script text, or EvaluateTest() takes a hand-built SieveTest where a script
// would not parse. Some checks call static functions of CSieveQM directly, and the last two tests
// watch the lines that running a script or switching the scope logs. Sessions are local to a test
// or a row, while the language texts and the MIME table are shared by the whole process.
class SieveQMDispatchTest : public ::testing::Test {
protected:
    // Loaded once for the suite, not per test. Later checks look for names and domains inside
    // logged text, so they need real texts.
    static void SetUpTestSuite() { qmtest::UseProjectLanguageTexts(); }
    static void TearDownTestSuite() { qmtest::ForgetProjectLanguageTexts(); }
};

// The screening state of one message of each kind of data the tests read.
ScreeningState FixtureState() {
    ScreeningState state;
    for (const char* line : {"From: \"Alice Example\" <alice@Example.org>\r\n", "To: bob@one.test  \r\n",
                             "To: Carol <carol@two.test>\r\n", "Subject: Hello world\r\n", "X-Count: 7\r\n"})
        state.message.headers.AddLine(line);
    state.message.headers.Flush();
    state.envelope.LocalPort = 2525;
    // A bare domain, equal to the domain of the sender set in FillFixture; that equality is what
    // makes auth "match" hold.
    state.envelope.AuthenticatedUser = "quillmere.test";
    // Without this bit auth "match" fails whatever the user is, as the first auth row of
    // SizeAndAuthEdges shows.
    state.ResultBits.Set(Finding::Authenticated);
    return state;
}

// A session holding that message.
void FillFixture(DispatchSession& s) {
    // Replaces the whole state, so anything a test wants to change in it has to be set after this
    // call.
    s.state_ = FixtureState();
    MessageRecord& r = s.Record();
    r.mailfrom = "sender@quillmere.test";
    // Mixed case on purpose: the envelope row asks for "local.test" and still expects a match.
    r.rcptto = "Rcpt@Local.test";
    // One byte over 100K (100 * 1024 = 102400), so :over 100K holds, while :over 102401 does not
    // because the comparison is strict.
    r.filesize = 102401;
    // Sits exactly on the limit the rows use: "ge" 5 holds and "gt" 5 does not. As text the score
    // has six decimals, "5.000000".
    s.Recorder().Current().score = 5.0f;
}

TEST_F(SieveQMDispatchTest, MessageTestsAnswerFromTheSession) {
    struct Case {
        const char* test;
        bool expected;
        // Defaults to no extension, so rows using only base tests can leave it out; the others
        // give the quoted names for the script's require list.
        const char* require = "";
    } cases[] = {
        {R"(address :domain "from" "example.org")", true},
        {R"(address :localpart "from" "alice")", true},
        {R"(address :localpart "from" "Alice Example")", false},
        {R"(address :all "to" "bob@one.test")", true},
        {R"(address :all "to" "carol@two.test")", true}, // the second To header
        {R"(address :all :comparator "i;octet" "to" "Carol@two.test")", false},
        {R"(address :domain :matches "to" "*.test")", true},
        {R"(address :all "cc" "bob@one.test")", false},
        {R"(header :contains "subject" "WORLD")", true},
        {R"(header :is ["x-missing", "Subject"] "Hello world")", true},
        {R"(header :regex "subject" "^hel+o w")", true, R"("regex")"},
        {R"(header :value "ge" :comparator "i;ascii-numeric" "x-count" "5")", true,
         R"("relational", "comparator-i;ascii-numeric")"},
        {R"(envelope :all "from" "sender@quillmere.test")", true, R"("envelope")"},
        {R"(envelope :domain "to" "local.test")", true, R"("envelope")"},
        {R"(envelope :localpart "to" "sender")", false, R"("envelope")"},
        {R"(envelope "cc" "sender@quillmere.test")", false, R"("envelope")"},
        {R"(exists ["Subject", "X-Foo"])", false},
        {R"(exists ["subject", "TO"])", true},
        {R"(size :over 100K)", true},
        {R"(size :under 100K)", false},
        {R"(size :over 102401)", false},
        {R"(size :under 1M)", true},
        {R"(size :over 99999999999999999999K)", false}, // no number: no size
        {R"(size :over 18014398509481984K)", false},    // wraps when multiplied
        {R"(port "2525")", true, R"("quillmere")"},
        {R"(port "25")", false, R"("quillmere")"},
        {R"(port "2525x")", false, R"("quillmere")"},
        {R"(auth "succeeded")", true, R"("quillmere")"},
        {R"(auth "match")", true, R"("quillmere")"}, // the user is the sender's domain
        {R"(auth "other")", false, R"("quillmere")"},
        {R"(spamtotal :value "ge" "5")", true, R"("relational")"},
        {R"(spamtotal :value "gt" "5")", false, R"("relational")"},
        {R"(spamtotal :contains "5.000000")", true},
    };
    for (const Case& c : cases) {
        // A new session for each row, so nothing one test stores can answer the next.
        DispatchSession s;
        FillFixture(s);
        EXPECT_EQ(s.Holds(c.require, c.test), c.expected) << c.test;
    }
}

TEST_F(SieveQMDispatchTest, SizeAndAuthEdges) {
    // Pairs on both sides of a limit: 100K is 102400, 1M is 1048576 and 1G is 1073741824. A size
    // equal to the limit is neither over nor under it.
    struct Case {
        int64_t size;
        const char* test;
        bool expected;
    } sizes[] = {
        {102400, "size :over 100K", false}, {102401, "size :over 100K", true},   {1048575, "size :under 1M", true},
        {1048576, "size :under 1M", false}, {1073741825, "size :over 1G", true},
    };
    for (const Case& c : sizes) {
        DispatchSession s;
        s.Record().filesize = c.size;
        EXPECT_EQ(s.Holds("", c.test), c.expected) << c.size << " " << c.test;
    }
    // Keys the parser lets through only as strings.
    for (const char* key : {"1X", "12KB", "K", "", "-5", "99999999999999999999"}) {
        DispatchSession s;
        // With a size of 1, a key read only in part would show up: "12KB" taken as 12K gives 1 <
        // 12288 and would hold. False means the key as a whole is not accepted as a number.
        s.Record().filesize = 1;
        SieveTest test;
        test.id = SieveTestSize;
        test.args.tags = {SieveTagUnder};
        test.arg1 = {key};
        EXPECT_FALSE(s.EvaluateTest(test)) << key;
    }
    // An authenticated user matches an empty sender, the same address in any case, or, when the
    // user is a bare domain, a sender in that domain. A different local part in the same domain
    // does not match.
    struct Auth {
        bool authenticated;
        const char* user;
        const char* sender;
        bool expected;
    } auths[] = {
        {false, "bob@quillmere.test", "bob@quillmere.test", false},
        {true, "bob@quillmere.test", "", true},
        {true, "BOB@quillmere.test", "bob@Quillmere.test", true},
        {true, "alice@quillmere.test", "bob@quillmere.test", false},
        {true, "QUILLMERE.test", "bob@quillmere.test", true},
        {true, "bob", "bob", true},
    };
    for (const Auth& c : auths) {
        ScreeningState state;
        if (c.authenticated) state.ResultBits.Set(Finding::Authenticated);
        state.envelope.AuthenticatedUser = c.user;
        DispatchSession s;
        s.state_ = state;
        s.Record().mailfrom = c.sender;
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(auth "match")"), c.expected) << c.user << " / " << c.sender;
    }
}

TEST_F(SieveQMDispatchTest, IdsTheApplicationDoesNotAnswer) {
    DispatchSession s;
    FillFixture(s);
    // The arguments set below would hold for a header test, so a false result here comes from the
    // id alone.
    for (const int id : {0, 2, 3, 5, 7, 8, 31, -1}) {
        SieveTest test;
        test.id = id;
        test.arg1 = {"subject"};
        test.arg2 = {"Hello world"};
        EXPECT_FALSE(s.EvaluateTest(test)) << id;
    }
    // The same arguments as a header test do hold.
    SieveTest header;
    header.id = SieveTestHeader;
    header.arg1 = {"subject"};
    header.arg2 = {"Hello world"};
    EXPECT_TRUE(s.EvaluateTest(header));
}

TEST_F(SieveQMDispatchTest, ContentTypesAndAttachmentCandidates) {
    // A pattern without a slash must equal the whole main type, so "text" matches "text" but not
    // "texts/plain"; with a slash the full type must agree. Case is ignored, and an empty pattern
    // or type matches nothing.
    struct Match {
        const char* pattern;
        const char* type;
        bool expected;
    } matches[] = {
        {"image", "image/png", true},
        {"IMAGE", "Image/PNG", true},
        {"image/png", "image/gif", false},
        {"image/png", "IMAGE/PNG", true},
        {"text", "text", true},
        {"text", "texts/plain", false},
        {"image", "", false},
        {"", "image/png", false},
    };
    for (const Match& m : matches)
        EXPECT_EQ(CSieveQM::MatchContentType(m.pattern, m.type), m.expected) << m.pattern << " / " << m.type;

    // The lookup is one shared instance, so it is emptied first to keep the results independent of
    // what an earlier test loaded.
    CMimeLookup::Instance().Clear();
    // Stops the test on failure, since the rows declared as application/octet-stream but expected
    // to match "image" or "application/pdf" depend on the extension's type from this table.
    ASSERT_TRUE(CMimeLookup::Instance().Load(std::string(QM_SOURCE_DIR) + "/app/mimetypes.cfg"));
    SieveTest plainBody, imageBody, pdfBody;
    imageBody.args.tags = {SieveTagContent};
    imageBody.args.contentTypes = {"image"};
    pdfBody.args.tags = {SieveTagContent};
    pdfBody.args.contentTypes = {"application/pdf"};
    // The chains are built from the addresses of the three local tests, which must therefore live
    // as long as the chains are used.
    const BodyTestChain plain{&plainBody}, images{&imageBody}, pdfs{&pdfBody}, imagesThenPlain{&imageBody, &plainBody};
    // One matching test in the chain is enough. With imagesThenPlain, "txt" fails the image test
    // but passes the plain one, which goes by extractable extensions; "exe" passes neither. For a
    // content test either the declared type or the extension's type may match, as "zzz" with
    // image/png and "png" with application/octet-stream show.
    struct Candidate {
        const char* extension;
        const char* declared;
        // Null stands for the empty chain, under which even a text file is no candidate.
        const BodyTestChain* chain;
        bool expected;
    } candidates[] = {
        {"pdf", "application/octet-stream", &plain, true}, // extractable extension
        {"PDF", "application/octet-stream", &plain, true},
        {"exe", "application/octet-stream", &plain, false},
        {"png", "image/png", &images, true},
        {"png", "application/octet-stream", &images, true}, // the extension's type
        {"zzz", "image/png", &images, true},
        {"pdf", "application/octet-stream", &images, false},
        {"pdf", "application/octet-stream", &pdfs, true},
        {"exe", "application/octet-stream", &imagesThenPlain, false},
        {"txt", "application/octet-stream", &imagesThenPlain, true},
        {"txt", "text/plain", nullptr, false},
    };
    const BodyTestChain empty;
    for (const Candidate& c : candidates)
        EXPECT_EQ(CSieveQM::IsAttachmentCandidate(c.extension, c.declared, c.chain ? *c.chain : empty), c.expected)
            << c.extension << " / " << c.declared;
}

TEST_F(SieveQMDispatchTest, IpKindsAndPatterns) {
    struct Case {
        const char* address;
        bool tls;
        const char* test;
        bool expected;
    } cases[] = {
        {"172.20.1.1", false, R"(ip "private")", true},
        {"172.32.0.1", false, R"(ip "private")", false},
        {"172.32.0.1", false, R"(ip "PUBLIC")", true},
        {"127.0.0.1", false, R"(ip "public")", false},
        {"10.1.2.3", false, R"(ip "private")", true},
        {"192.168.7.7", false, R"(ip "private")", true},
        {"169.254.0.9", false, R"(ip "private")", true},
        {"192.0.2.7", false, R"(ip "public")", true},
        {"192.0.2.7", true, R"(ip "ssl")", true},
        {"192.0.2.7", false, R"(ip "ssl")", false},
        {"192.0.2.7", false, R"(ip "192.0.2.7")", true},
        {"192.0.2.7", false, R"(ip :is ["10.0.0.1", "192.0.2.7"])", true},
        {"192.0.2.7", false, R"(ip :matches "192.0.2.*")", true},
        {"192.0.2.7", false, R"(ip :matches "192.0.3.*")", false},
        {"192.0.2.7", false, R"(ip :cidr "192.0.2.0/24")", true},
        {"192.0.2.7", false, R"(ip :cidr "192.0.3.0/24")", false},
    };
    for (const Case& c : cases) {
        ScreeningState state;
        // inet_addr gives the address in network byte order, the form that IsPublicAddress is
        // handed on the next line.
        state.envelope.clientAddress = ::inet_addr(c.address);
        // The bit is derived here with the project's own classifier, so the "public" and "private"
        // rows check that function together with the dispatch.
        if (CSieveQM::IsPublicAddress(state.envelope.clientAddress)) state.ResultBits.Set(Finding::PublicClient);
        if (c.tls) state.ResultBits.Set(Finding::Tls);
        DispatchSession s;
        // The address is also stored as text, so the record and the numeric state describe the
        // same client.
        s.Record().ip = c.address;
        s.state_ = state;
        EXPECT_EQ(s.Holds(R"("quillmere")", c.test, 1), c.expected) << c.address << " " << c.test;
    }
}

// A session whose call-back verification answers as told and counts calls.
class CallbackSession : public DispatchSession {
public:
    // Accept and Refuse are real answers from the remote side; LeaveError stands for a call that
    // could not be completed.
    enum Answer { Accept, Refuse, LeaveError };
    explicit CallbackSession(Answer answer) : answer_(answer) {}
    bool VerifyByCallback(const std::string& domain, const std::multimap<uint16_t, std::string>& mxHosts, int64_t,
                          const DomainRecord&, const std::string& sender, int mode, bool& error,
                          std::string& errorText) override {
        ++calls;
        seenDomain = domain;
        seenSender = sender;
        seenMode = mode;
        seenHosts = mxHosts;
        // Returns without touching error, so the caller's own starting value stands. The "not
        // made" row expects an error, which means the caller has to begin with error set and rely
        // on a finished call to clear it.
        if (answer_ == LeaveError) {
            errorText = "connection refused";
            return false;
        }
        // Marks the call as completed; only then does the return value count as acceptance or
        // refusal.
        error = false;
        return answer_ == Accept;
    }
    int calls = 0;
    std::string seenDomain, seenSender;
    int seenMode = 0;
    std::multimap<uint16_t, std::string> seenHosts;

private:
    Answer answer_;
};

// Only a refusal makes cbv fail. A call that could not be made passes but also answers to "error",
// and a null or local sender passes without any call. Each outcome logs its own text id.
TEST_F(SieveQMDispatchTest, CallbackOutcomes) {
    struct Case {
        const char* label;
        CallbackSession::Answer answer;
        const char* sender; // empty: the null sender
        bool local;
        bool passes;
        bool error;
        int calls;
        int textId;
    } cases[] = {
        {"accepted", CallbackSession::Accept, "bob@remote.test", false, true, false, 1, 1059},
        {"refused", CallbackSession::Refuse, "bob@remote.test", false, false, false, 1, 1057},
        {"not made", CallbackSession::LeaveError, "bob@remote.test", false, true, true, 1, 1058},
        {"null sender", CallbackSession::Refuse, "", false, true, false, 0, 1062},
        {"local sender", CallbackSession::Refuse, "bob@local.test", true, true, false, 0, 1061},
    };
    for (const Case& c : cases) {
        ScreeningState state;
        const std::string sender = c.sender;
        const size_t at = sender.find('@');
        // The null sender has no '@', so its local part and domain both stay empty.
        if (at != std::string::npos) {
            state.envelope.senderLocal = sender.substr(0, at);
            state.envelope.senderDomain = sender.substr(at + 1);
        }
        state.envelope.FromIsLocal = c.local;
        // The MAIL lookup ran already and found an address, no MX.
        state.EvaluatedBits.Set(ScreenCheck::MailLookup);
        // With no MX the address itself becomes the only host, at preference 0, which is the map
        // expected in seenHosts below.
        state.lookups.mailDomainAddress = "192.0.2.25";
        CallbackSession s(c.answer);
        s.Record().mailfrom = c.sender;
        s.state_ = state;
        EXPECT_EQ(s.Holds(R"("quillmere")", "cbv", 4), c.passes) << c.label;
        // Second question to the same session: it must be answered from the stored result, so the
        // call count and the log line count checked next do not grow.
        EXPECT_EQ(s.Holds(R"("quillmere")", R"(cbv "ERROR")", 4), c.error) << c.label;
        EXPECT_EQ(s.calls, c.calls) << c.label; // once per transaction
        EXPECT_EQ(s.CountLines(c.textId), 1) << c.label;
        // Without a call the seen fields were never filled, so there is nothing to compare.
        if (c.calls == 0) continue;
        EXPECT_EQ(s.seenDomain, "remote.test");
        EXPECT_EQ(s.seenSender, c.sender);
        EXPECT_EQ(s.seenMode, 1);
        EXPECT_EQ(s.seenHosts, (std::multimap<uint16_t, std::string>{{0, "192.0.2.25"}})) << c.label;
        if (c.answer == CallbackSession::LeaveError) {
            EXPECT_NE(s.LastLine().find("connection refused"), std::string::npos);
        }
    }
    // The base session cannot call back: an error, which passes.
    ScreeningState remoteSender;
    remoteSender.envelope.senderLocal = "bob";
    remoteSender.envelope.senderDomain = "remote.test";
    // Marked as looked up but with no address stored, so this sender has no host at all.
    remoteSender.EvaluatedBits.Set(ScreenCheck::MailLookup);
    DispatchSession plain;
    plain.state_ = remoteSender;
    EXPECT_TRUE(plain.Holds(R"("quillmere")", "cbv", 4));
    // The key is lower case here and upper case in the loop above; both spellings are accepted.
    EXPECT_TRUE(plain.Holds(R"("quillmere")", R"(cbv "error")", 4));
}

TEST_F(SieveQMDispatchTest, ScriptHooksLogAndTime) {
    SieveScriptEntry entry;
    entry.record.id = 77;
    // Contains printf conversions on purpose: the name must come out of the log unchanged, which
    // it would not if it were used as a format string.
    entry.record.name = "Hook %s %n rule";
    auto block = std::make_shared<SieveBlock>();
    InitSieveBlock(*block);
    CSieveParser parser;
    // Parse returns 0 on success; anything else ends the test here, before the block is put into
    // the entry and run.
    ASSERT_EQ(parser.Parse(1, "keep;", *block), 0);
    entry.block = block;

    DispatchSession s;
    s.Recorder().SetPhase(1);
    RunSieveScript(entry, s);
    // The single command counted is the script's "keep;".
    EXPECT_EQ(s.commands, 1);
    EXPECT_EQ(s.CountLines(1048), 1);
    EXPECT_EQ(s.CountLines(1046), 1);
    // The name is still set after the script has finished.
    EXPECT_EQ(s.runningScript_, "Hook %s %n rule");
    // Ends the test if the count is wrong, because the next checks index both lines.
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_NE(s.lines[0].text.find("Hook %s %n rule"), std::string::npos); // a name, never a format
    EXPECT_EQ(s.lines[0].level, 2);
    EXPECT_NE(s.lines[1].text.find("Hook %s %n rule"), std::string::npos);
    EXPECT_EQ(s.lines[1].level, 1);

    // A rejected record refuses the next script: nothing runs, nothing is logged.
    DispatchSession refused;
    refused.Recorder().SetPhase(1);
    // Set before the run. The entry is the same one that ran above, so the reject flag is what
    // makes the difference.
    refused.Recorder().SetReject(true);
    RunSieveScript(entry, refused);
    EXPECT_EQ(refused.commands, 0);
    EXPECT_EQ(refused.CountLines(1048), 0);
    EXPECT_EQ(refused.CountLines(1046), 0);
}

TEST_F(SieveQMDispatchTest, RecipientScopeLogsItsChanges) {
    ScreeningState state;
    state.envelope.senderDomain = "quillmere.test";
    DispatchSession s;
    s.state_ = state;
    // Switching on logs 1078 each time, even when already on; switching off logs 1077 only if the
    // scope was on. The first and last steps go from off to off and log nothing.
    struct Step {
        bool flag;
        int textId; // 0: nothing logged
    } steps[] = {{false, 0}, {true, 1078}, {true, 1078}, {false, 1077}, {false, 0}};
    // All steps share one session, because the expected line depends on the flag left by the step
    // before.
    for (const Step& step : steps) {
        const size_t before = s.lines.size();
        s.SetRecipientScope(step.flag);
        EXPECT_EQ(s.SenderScope(), step.flag);
        if (step.textId == 0) {
            EXPECT_EQ(s.lines.size(), before);
            continue;
        }
        // Must hold before lines.back() is read, and shows that the step added exactly one line.
        ASSERT_EQ(s.lines.size(), before + 1);
        EXPECT_EQ(s.lines.back().level, 2);
        // Counts over the whole session, so 1078 is already at 2 on the third step; hence the test
        // for more than zero.
        EXPECT_EQ(s.CountLines(step.textId) > 0, true);
        // Only the line for switching on is expected to name the sender's domain.
        if (step.textId == 1078) {
            EXPECT_NE(s.lines.back().text.find("quillmere.test"), std::string::npos);
        }
    }
}

} // namespace
