// The session's DomainKeys, DKIM and VBR checks and their tests, with keys
// and policies served by the loopback DNS server and signatures made by
// Mail::DKIM, dkimpy and the gateway's own libraries.
#include <gtest/gtest.h>

#include "database/connection/GlobalSettings.h"
#include "foundation/files/Utils.h"
#include "platform/Dns.h"
#include "screening/DkimContract.h"
#include "screening/SignatureLibraries.h"
#include "screening/sieve/SieveKeywords.h"
#include "screening/tests/DispatchSession.h"
#include "testsupport/ProjectTexts.h"
#include "screening/tests/dkim/DkimTestTools.h"

#include <stdlib.h>

#include <filesystem>
#include <sstream>

namespace {

using namespace qmtest;

// A session that is fed one whole message and then questioned. Load replaces the message file, the
// parsed headers and the sender domain; Ask runs one test on that state. State and log lines stay
// between calls, so a second Ask sees what the first one stored, and a case that must start clean
// needs a new object.
class SigSession : public DispatchSession {
public:
    explicit SigSession(const std::string& dir) : dir_(dir) {}
    // The message as the session's file, its headers parsed into the state,
    // which starts from `state` (by default the session's own).
    void Load(const std::string& text) { Load(text, state_); }
    // The state comes by value and is moved into the session at the end, so a caller can prepare
    // one state and load it for many messages without it picking up headers or results from an
    // earlier one.
    void Load(const std::string& text, ScreeningState state) {
        const std::string path = dir_ + "session.eml";
        WriteAll(path, text);
        Record().messageFile = path;
        state.message.headers.Clear();
        // Adding 2 to the position of the blank line keeps the CRLF that ends the last header and
        // drops the rest. The text must contain a blank line: without one, npos + 2 wraps round to
        // 1 and a single character is left to parse.
        std::istringstream in(text.substr(0, text.find("\r\n\r\n") + 2));
        std::string line;
        while (std::getline(in, line)) {
            // getline splits at the line feed and leaves the carriage return, which is taken off
            // here so that it does not become part of the header's value.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            state.message.headers.AddLine(line.c_str());
        }
        // Flush comes after the last AddLine and before the first Find, so that the last header is
        // complete when From is looked up.
        state.message.headers.Flush();
        state_ = std::move(state);
        CStr from;
        std::string address;
        if (state_.message.headers.Find("from:", from)) qm::ExtractAddress(address, from.c_str());
        // The domain is what follows the last @. With no @ in the address, rfind gives npos, npos
        // + 1 wraps to 0 and the whole address is kept; without a From header the address, and so
        // the domain, is empty.
        Record().fromdomain = address.substr(address.rfind('@') + 1);
    }
    // Builds the parsed form of a test directly, so no script is compiled. Leaving both lists
    // empty asks the bare test; a word such as "fail" goes into arg1, while the vbr test takes its
    // trusted vouchers there and the word in arg2.
    bool Ask(int id, std::vector<std::string> arg1 = {}, std::vector<std::string> arg2 = {}) {
        SieveTest test;
        test.id = id;
        test.arg1 = std::move(arg1);
        test.arg2 = std::move(arg2);
        return EvaluateTest(test);
    }
    // Looks for the text within single log lines, so a text that runs over two of them is not
    // found.
    bool Logged(const std::string& text) const {
        for (const Line& line : lines)
            if (line.text.find(text) != std::string::npos) return true;
        return false;
    }
    // Joins the log for failure messages and for searches over the whole of it. The line feed
    // keeps the end of one line and the start of the next from forming a match.
    std::string AllLines() const {
        std::string all;
        for (const Line& line : lines) all += line.text + "\n";
        return all;
    }

private:
    // Must end in a slash, because file names are appended to it directly.
    std::string dir_;
};

// Each extra header must bring its own CRLF, or it runs into Message-ID. The default body matters
// too: tests replace its "Hello" after signing to make a signature bad.
std::string Message(const std::string& from, const std::string& extraHeaders = "",
                    const std::string& body = "Hello there.\r\n") {
    return "From: " + from + "\r\nTo: someone@quillmere.test\r\nSubject: Lunch\r\n" + extraHeaders +
           "Message-ID: <1@example.com>\r\n\r\n" + body;
}

// One key pair and one DNS server serve the whole suite. Every signature is made with own.pem, so
// the domain and selector put in it decide which published record, if any, the verifier finds. The
// resolver is pointed at the server for each test and reset after it.
class SieveQMDkimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        UseProjectLanguageTexts();
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/qm-dkims-XXXXXX";
        dir_ = std::string(::mkdtemp(pattern)) + "/";
        dns_ = new TestDnsServer();
        // The returned text is published as p= in the records below, while the signing helpers
        // read the private half from own.pem in the same directory.
        const std::string own = MakeRsaKey(dir_, "own", 1024);
        // DomainKeys keys (no v=), one of them testing.
        AddTxt(*dns_, "dk._domainkey.example.com", "k=rsa; p=" + own);
        // soft.example has the same key under two selectors, plain under dk and with t=y under
        // dkt. Two broken messages from this domain therefore differ just in the key's testing
        // flag.
        AddTxt(*dns_, "dk._domainkey.soft.example", "k=rsa; p=" + own);
        AddTxt(*dns_, "dkt._domainkey.soft.example", "k=rsa; t=y; p=" + own);
        // DomainKeys policies.
        AddTxt(*dns_, "_domainkey.strict.example", "o=-");
        AddTxt(*dns_, "_domainkey.testing.example", "o=-; t=y");
        AddTxt(*dns_, "_domainkey.soft.example", "o=~");
        AddTxt(*dns_, "_domainkey.spf.example", "v=spf1 -all");
        TestDnsServer::Reply fail;
        // Response code 2 is SERVFAIL. The same reply is used for a policy, a DKIM key and a
        // voucher, so each check meets a failed lookup, as opposed to a name without records.
        fail.rcode = 2;
        dns_->Add("_domainkey.broken.example", qm::kDnsTypeTxt, fail);
        // DKIM keys.
        AddTxt(*dns_, "own._domainkey.example.com", "v=DKIM1; k=rsa; p=" + own);
        // The key that example.com uses is published here as well. If xd=victim.example were taken
        // for the d= tag, the signature would still verify, and the mistake would show in the
        // recorded identity.
        AddTxt(*dns_, "own._domainkey.victim.example", "v=DKIM1; k=rsa; p=" + own);
        dns_->Add("own._domainkey.broken.example", qm::kDnsTypeTxt, fail);
        // Vouchers.
        AddTxt(*dns_, "example.com._vouch.certifier.test", "all");
        // One TXT record made of two strings, which join without a space to "transaction list". A
        // reader that stopped after the first string would see "transac" and miss the class
        // "list".
        dns_->Add("example.com._vouch.classes.test", qm::kDnsTypeTxt,
                  {0, {TestDnsServer::Txt({"transac", "tion list"})}, {}});
        AddTxt(*dns_, "example.com._vouch.other.test", "list");
        dns_->Add("example.com._vouch.broken.test", qm::kDnsTypeTxt, fail);
        // The server starts after the last record has been added, so no query can meet a
        // half-filled table.
        dns_->Start();
        // The result is stored and asserted in SetUp, so a library that does not load fails each
        // test at its start. The second library is not tried when the first one fails.
        loaded_ = LoadDkimLibraryFrom(QM_SEALMARK) && LoadDomainKeysLibraryFrom(QM_DOMAINKEYS);
    }
    static void TearDownTestSuite() {
        ReleaseDkimLibrary();
        ReleaseDomainKeysLibrary();
        delete dns_;
        std::filesystem::remove_all(dir_);
        ForgetProjectLanguageTexts();
    }
    // Runs before each test because TearDown undoes the resolver settings. DKIMHonorADSP is set to
    // NO here too, so the DKIM results do not depend on a value that another test left in the
    // settings.
    void SetUp() override {
        ASSERT_TRUE(loaded_);
        qm::SetDnsServer("127.0.0.1", dns_->Port());
        qm::SetDnsTimeouts(300, 1);
        GlobalSettings("DKDKIM").SetString("DKIMHonorADSP", "NO");
        GlobalSettings("DKDKIM").MergeChanges();
    }
    // Resolver address and timeouts are global to the process; left as they were, later tests
    // would go on asking this suite's port after its server is gone.
    void TearDown() override {
        qm::SetDnsServer("", 0);
        qm::SetDnsTimeouts(2000, 2);
    }

    // Puts the signature header on top of the message, since a DomainKeys signature covers the
    // headers that follow it. The signer's header comes without a line end, which is added here.
    static std::string DkSigned(const std::string& message, const std::string& selector, const std::string& domain,
                                const std::string& method = "nofws") {
        return MailDkimSignDomainKeys(dir_, message, dir_ + "own.pem", selector, domain, method) + "\r\n" + message;
    }
    // Signs with selector own, so a key can be found just for domains that have an own._domainkey
    // record. The default header list names vbr-info even if the message has no such header; a
    // test that wants it left uncovered passes a shorter list.
    static std::string DkimSigned(const std::string& message, const std::string& domain = "example.com",
                                  const std::string& headers = "from:subject:vbr-info",
                                  const std::string& extraTag = "") {
        DkimpySignRequest r;
        r.key = dir_ + "own.pem";
        r.selector = "own";
        r.domain = domain;
        r.headers = headers;
        r.extraTag = extraTag;
        return DkimpySign(dir_, message, r) + "\r\n" + message;
    }

    static inline std::string dir_;
    // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and shared by
    // the tests in between. Counts taken from it must therefore be differences.
    static inline TestDnsServer* dns_ = nullptr;
    static inline bool loaded_ = false;
};

TEST_F(SieveQMDkimTest, DomainKeysSenderAndPolicyRules) {
    const std::string good = DkSigned(Message("joe@example.com"), "dk", "example.com");
    // A signing domain above the sender's domain is accepted: d=example.com covers
    // mail.example.com. The sibling below, example.org signed by example.com, is not, although its
    // signature is genuine.
    const std::string parent = DkSigned(Message("joe@mail.example.com"), "dk", "example.com");
    std::string upperQ = good;
    // Changing the tag after signing leaves the signature good, because DomainKeys does not sign
    // its own header. The case shows that the value of q= is compared without regard to case.
    upperQ.replace(upperQ.find("q=dns"), 5, "q=DNS");
    const std::string sibling = DkSigned(Message("joe@example.org"), "dk", "example.com");
    // The first signature fails the sender check, the second is verified.
    const std::string foreign = DkSigned(Message("joe@example.com"), "dk", "example.org");
    // Takes the signature header alone from the first message, with + 2 keeping its CRLF, and sets
    // it on top of the whole second message. The result has two signatures, d=example.org first
    // and d=example.com second.
    const std::string twoSigs = foreign.substr(0, foreign.find("\r\nFrom:") + 2) + good;
    std::string badSoft = DkSigned(Message("joe@soft.example"), "dk", "soft.example");
    // The body is changed after signing, so the signature no longer fits. What the session then
    // reports depends on the policy and the key's flags: soft.example has o=~, which gives "bad
    // but not signing all mail".
    badSoft.replace(badSoft.find("Hello"), 5, "Howdy");
    std::string badTesting = DkSigned(Message("joe@soft.example"), "dkt", "soft.example");
    badTesting.replace(badTesting.find("Hello"), 5, "Howdy");
    // example.com publishes no DomainKeys policy, so nothing says that its mail must be signed,
    // and a broken signature ends as neutral with the plain detail "bad".
    std::string badStrict = DkSigned(Message("joe@example.com"), "dk", "example.com");
    badStrict.replace(badStrict.find("Hello"), 5, "Howdy");
    // verified, failed and error are the expected answers to the bare test, "fail" and "error".
    // They can all be false, as for a neutral result, and an error can go with neutral too, as for
    // the policy that gets SERVFAIL. Empty details mean that the text is not compared.
    struct {
        const char* label;
        std::string message;
        bool verified, failed, error;
        const char* result;
        const char* details;
    } cases[] = {
        {"good", good, true, false, false, "pass", "good"},
        {"parent d=", parent, true, false, false, "pass", "good"},
        {"q=DNS", upperQ, true, false, false, "pass", "good"},
        {"sibling d=", sibling, false, false, false, "neutral", "sender domain doesn't match signature"},
        {"first of two fails", twoSigs, true, false, false, "pass", "good"},
        {"unsigned, o=-", Message("joe@strict.example"), false, true, false, "fail", "missing required signature"},
        {"unsigned, o=- t=y", Message("joe@testing.example"), false, false, false, "neutral",
         "missing required signature but testing"},
        {"unsigned, no policy", Message("joe@nopolicy.example"), false, false, false, "neutral", "not signed"},
        {"bad, o=~", badSoft, false, false, false, "neutral", "bad but not signing all mail"},
        {"bad, key t=y", badTesting, false, false, false, "neutral", "bad but testing"},
        {"bad, no policy", badStrict, false, false, false, "neutral", "bad"},
        {"policy is SPF", Message("joe@spf.example"), false, false, false, "neutral", ""},
        {"policy SERVFAIL", Message("joe@broken.example"), false, false, true, "neutral", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SigSession s(dir_);
        s.Load(c.message);
        EXPECT_EQ(s.Ask(SieveTestDomainKeys), c.verified) << s.AllLines();
        EXPECT_EQ(s.Ask(SieveTestDomainKeys, {"fail"}), c.failed);
        EXPECT_EQ(s.Ask(SieveTestDomainKeys, {"error"}), c.error);
        EXPECT_EQ(s.state_.signatures.dk.result, c.result);
        if (*c.details) {
            EXPECT_EQ(s.state_.signatures.dk.details, c.details);
        }
        EXPECT_EQ(s.state_.signatures.DKApproved, c.verified);
        // A verified signature must also leave an identity for the later vbr test, and a result
        // that is not verified must leave none.
        EXPECT_EQ(!s.state_.signatures.verifiedIdentities.empty(), c.verified);
        // An unsigned message has an empty b=, and searching for an empty string would match at
        // position 0. The character \x01, which the log is not expected to hold, takes its place
        // so that the search fails as it should.
        EXPECT_EQ(
            s.AllLines().find(s.state_.signatures.dk.signature.b.empty() ? "\x01" : s.state_.signatures.dk.signature.b),
            std::string::npos)
            << "b= is never logged";
    }
    SigSession spf(dir_);
    spf.Load(Message("joe@spf.example"));
    spf.Ask(SieveTestDomainKeys);
    EXPECT_EQ(spf.CountLines(1003), 1);
}

// The signature itself is good for example.com in each case. The sender has no domain, one that
// ends in a dot, or one with a single label, so there is nothing the signing domain could match
// and the message must not count as verified.
TEST_F(SieveQMDkimTest, DomainKeysSenderWithoutUsableDomain) {
    for (const char* from : {"joe", "joe@example.", "joe@localhost"}) {
        SCOPED_TRACE(from);
        SigSession s(dir_);
        s.Load(DkSigned(Message(from), "dk", "example.com"));
        EXPECT_FALSE(s.Ask(SieveTestDomainKeys));
        EXPECT_FALSE(s.state_.ResultBits.Has(Finding::DomainKeysVerified));
    }
}

TEST_F(SieveQMDkimTest, SignatureValueEndingInSIsReadAsATagList) {
    // Our own DomainKeys signature with b= before s=, until its value ends
    // in "s=": a search for the first "s=" would read an empty selector.
    const std::string message = Message("joe@example.com");
    WriteAll(dir_ + "plain.eml", message);
    std::string b;
    // The 1024-bit key gives 128 signature bytes, or 172 base64 characters ending in one "=". The
    // character before it carries four data bits, so it is one of 16 and is "s" about once in 16
    // tries; 2000 tries leave ample room.
    for (int i = 0; i < 2000 && !(b.size() > 2 && b.substr(b.size() - 2) == "s="); ++i) {
        // The same text would give the same signature each time, so the counter in X-Try changes
        // what is signed.
        const std::string m = Message("joe@example.com", "X-Try: " + std::to_string(i) + "\r\n");
        WriteAll(dir_ + "plain.eml", m);
        b = DomainKeysSign(dir_ + "plain.eml", ReadAll(dir_ + "own.pem"), false, "");
        if (b.size() > 2 && b.substr(b.size() - 2) == "s=") {
            SigSession s(dir_);
            // The header is written by hand to get b= in front of s=. Its other tags must agree
            // with how the text was signed, and m must follow unchanged.
            s.Load("DomainKey-Signature: a=rsa-sha1; b=" + b + "; c=nofws; d=example.com; q=dns; s=dk\r\n" + m);
            EXPECT_TRUE(s.Ask(SieveTestDomainKeys)) << s.AllLines();
            // The stored selector carries a trailing dot, so s=dk is expected as "dk.".
            EXPECT_EQ(s.state_.signatures.dk.signature.s, "dk.");
            return;
        }
    }
    FAIL() << "no signature ending in s= in 2000 tries";
}

TEST_F(SieveQMDkimTest, DkimResultsAndWords) {
    const std::string good = DkimSigned(Message("joe@example.com"));
    std::string bad = good;
    bad.replace(bad.find("Hello"), 5, "Howdy");
    // A signature whose selector has no key record. It is put above a good one, and the good one
    // alone is enough for the overall result to be pass.
    DkimpySignRequest noKey;
    noKey.key = dir_ + "own.pem";
    noKey.selector = "missing";
    const std::string mixed = DkimpySign(dir_, Message("joe@example.com"), noKey) + "\r\n" + good;
    // The bare test is true for all results here but fail: an unsigned message and a failed key
    // lookup hold as well. Only a good signature sets approved, so bare and approved must not be
    // confused.
    struct {
        const char* label;
        std::string message;
        const char* result;
        const char* details;
        bool approved;
        bool bare, pass, fail, error;
    } cases[] = {
        {"good", good, "pass", "", true, true, true, false, false},
        {"bad", bad, "fail", "", false, false, false, true, false},
        {"one of two good", mixed, "pass", "", true, true, true, false, false},
        {"unsigned", Message("joe@example.com"), "neutral", "not signed", false, true, false, false, false},
        {"key SERVFAIL", DkimSigned(Message("joe@broken.example"), "broken.example"), "dns error", "", false, true,
         false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SigSession s(dir_);
        s.Load(c.message);
        EXPECT_EQ(s.Ask(SieveTestDkim), c.bare) << s.AllLines();
        EXPECT_EQ(s.Ask(SieveTestDkim, {"pass"}), c.pass);
        // Written in capitals to show that the word is matched without regard to case.
        EXPECT_EQ(s.Ask(SieveTestDkim, {"FAIL"}), c.fail);
        EXPECT_EQ(s.Ask(SieveTestDkim, {"error"}), c.error);
        EXPECT_EQ(s.state_.signatures.DKIMResult, c.result);
        EXPECT_EQ(s.state_.signatures.DKIMDetails, c.details);
        EXPECT_EQ(s.state_.signatures.DKIMApproved, c.approved);
        EXPECT_TRUE(s.Logged("*  Result: " + std::string(c.result)));
        // The first 20 characters of the value are enough to recognize it, even if a log line were
        // to show it cut short.
        EXPECT_FALSE(s.Logged(" b=" + Tag(c.message, "b").substr(0, 20))) << "b= is never logged";
    }
    // The run is once per transaction: the file may go, the answer stays.
    SigSession s(dir_);
    s.Load(good);
    EXPECT_TRUE(s.Ask(SieveTestDkim, {"pass"}));
    std::filesystem::remove(s.Record().messageFile);
    EXPECT_TRUE(s.Ask(SieveTestDkim, {"pass"}));
}

TEST_F(SieveQMDkimTest, UnreadableMessageIsNeutralWithTheErrorBit) {
    SigSession s(dir_);
    s.Load(Message("joe@example.com"));
    // The path is changed after Load, so the headers and sender domain are present and just the
    // file that the verifier opens is gone. The result is neutral, where a failed key lookup gives
    // "dns error", but both answer the "error" word.
    s.Record().messageFile = dir_ + "gone.eml";
    EXPECT_TRUE(s.Ask(SieveTestDkim));
    EXPECT_EQ(s.state_.signatures.dkim.overallCode, kDkimNoSignature);
    EXPECT_TRUE(s.Ask(SieveTestDkim, {"error"}));
    EXPECT_EQ(s.state_.signatures.DKIMResult, "neutral");
    // Level and file name must be found in the same line; a level 4 line about something else does
    // not count.
    bool level4 = false;
    for (const auto& line : s.lines) level4 |= line.level == 4 && line.text.find("gone.eml") != std::string::npos;
    EXPECT_TRUE(level4) << s.AllLines();
}

// All three signatures pass, so the pass alone does not make an identity. The signature must cover
// VBR-Info, since otherwise that header could have been added after signing, and the domain must
// come from d= and not from a tag that merely ends in the same letter.
TEST_F(SieveQMDkimTest, DkimIdentitiesComeFromTheDTagOfSignaturesCoveringVbrInfo) {
    const std::string vbr = "VBR-Info: md=example.com; mc=list; mv=certifier.test\r\n";
    struct {
        const char* label;
        std::string message;
        std::vector<std::pair<std::string, std::string>> identities;
    } cases[] = {
        {"covers VBR-Info", DkimSigned(Message("joe@example.com", vbr)), {{"DKIM", "example.com"}}},
        {"does not cover it", DkimSigned(Message("joe@example.com", vbr), "example.com", "from:subject"), {}},
        {"xd= before d=",
         DkimSigned(Message("joe@example.com", vbr), "example.com", "from:subject:vbr-info", "xd=victim.example"),
         {{"DKIM", "example.com"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SigSession s(dir_);
        s.Load(c.message);
        EXPECT_TRUE(s.Ask(SieveTestDkim, {"pass"})) << s.AllLines();
        // Compares the whole list, so a surplus identity fails the test just as a missing one
        // does.
        EXPECT_EQ(s.state_.signatures.verifiedIdentities, c.identities);
    }
}

TEST_F(SieveQMDkimTest, PartialBodySignatureIsAnIdentityButNotApproved) {
    DkimpySignRequest r;
    r.key = dir_ + "own.pem";
    r.selector = "own";
    r.headers = "from:subject:vbr-info";
    // Asks for the l= tag, which limits the signature to the original body. The line appended
    // below lies beyond that length, so the signature is still good but covers part of the body.
    r.length = true;
    const std::string message = Message("joe@example.com", "VBR-Info: md=example.com; mc=list; mv=certifier.test\r\n");
    GlobalSettings("DKDKIM").SetString("DKIMVerifyHonorBodyLengthTag", "YES");
    GlobalSettings("DKDKIM").MergeChanges();
    SigSession s(dir_);
    s.Load(DkimpySign(dir_, message, r) + "\r\n" + message + "Appended later.\r\n");
    EXPECT_TRUE(s.Ask(SieveTestDkim, {"pass"})) << s.AllLines();
    // Put back right after the one question that needs it. The check above does not end the test
    // when it fails, so this line is reached in that case as well.
    GlobalSettings("DKDKIM").SetString("DKIMVerifyHonorBodyLengthTag", "NO");
    GlobalSettings("DKDKIM").MergeChanges();
    EXPECT_EQ(s.state_.signatures.dkim.resultCodes, std::vector<int>{kDkimGoodPartialBody});
    // The "pass" word holds while approval is withheld, so code that relies on the whole body
    // being signed has to look at DKIMApproved.
    EXPECT_FALSE(s.state_.signatures.DKIMApproved);
    EXPECT_EQ(s.state_.signatures.verifiedIdentities,
              (std::vector<std::pair<std::string, std::string>>{{"DKIM", "example.com"}}));
}

TEST_F(SieveQMDkimTest, VbrVouchesOnlyForVerifiedDomains) {
    // trusted is the voucher list given to the rule, and queries is how many DNS questions the
    // first evaluation may cause. It is 0 if md= is no verified domain and 2 if the first trusted
    // voucher fails and the next is asked; that case is certified and has the error set at once.
    struct {
        const char* label;
        std::string headers;
        std::string trusted;
        bool certified, error;
        int queries;
        const char* result;
    } cases[] = {
        {"all", "VBR-Info: md=example.com; mc=list; mv=certifier.test\r\n", "certifier.test", true, false, 1,
         "certified"},
        {"class list in two strings", "VBR-Info: md=example.com; mc=list; mv=classes.test\r\n", "classes.test", true,
         false, 1, "certified"},
        {"other class", "VBR-Info: md=example.com; mc=transaction; mv=other.test\r\n", "other.test", false, false, 1,
         "Message class transaction is not vouched for by other.test: not certified"},
        {"untrusted voucher not asked", "VBR-Info: md=example.com; mc=list; mv=evil.test:certifier.test\r\n",
         "certifier.test", true, false, 1, "certified"},
        {"md not verified", "VBR-Info: md=elsewhere.example; mc=list; mv=certifier.test\r\n", "certifier.test", false,
         false, 0, ""},
        {"two headers",
         "VBR-Info: md=elsewhere.example; mc=list; mv=certifier.test\r\n"
         "VBR-Info: md=example.com; mc=list; mv=certifier.test\r\n",
         "certifier.test", true, false, 1, "certified"},
        {"voucher SERVFAIL", "VBR-Info: md=example.com; mc=list; mv=broken.test:certifier.test\r\n",
         "broken.test:certifier.test", true, true, 2, "certified"},
    };
    // The identity is written in by hand, so the cases need neither a signature nor an SPF lookup,
    // and the query counts contain voucher questions alone.
    ScreeningState spfVerified;
    spfVerified.signatures.verifiedIdentities = {{"SPF", "example.com"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SigSession s(dir_);
        s.Load(Message("joe@example.com", c.headers), spfVerified);
        // Read after Load and compared right after the first Ask, so the second Ask below is
        // outside the count.
        const int before = dns_->Queries();
        EXPECT_EQ(s.Ask(SieveTestVbr, {c.trusted}), c.certified) << s.AllLines();
        EXPECT_EQ(dns_->Queries() - before, c.queries);
        EXPECT_EQ(s.Ask(SieveTestVbr, {c.trusted}, {"error"}), c.error);
        EXPECT_EQ(s.state_.signatures.VBRResult, c.result);
    }
    // The headers and the voucher are those of the "all" case. The missing identity is the sole
    // difference, and it is enough to refuse.
    SigSession none(dir_);
    none.Load(Message("joe@example.com", "VBR-Info: md=example.com; mc=list; mv=certifier.test\r\n"));
    EXPECT_FALSE(none.Ask(SieveTestVbr, {"certifier.test"}));
    EXPECT_EQ(none.CountLines(1167), 1) << "a vbr rule before SPF, DomainKeys or DKIM finds no identity";
    ScreeningState localSender = spfVerified;
    localSender.envelope.FromIsLocal = true;
    SigSession local(dir_);
    local.Load(Message("joe@example.com", "VBR-Info: md=example.com; mc=list; mv=certifier.test\r\n"), localSender);
    EXPECT_FALSE(local.Ask(SieveTestVbr, {"certifier.test"}));
    EXPECT_EQ(local.CountLines(1064), 1);
}

// Here the identity comes from a real DKIM run and is not planted. The order of the two questions
// matters: the DKIM test fills the list of identities that the vbr test compares with md=.
TEST_F(SieveQMDkimTest, VbrAfterDkimOnTheSameMessage) {
    SigSession s(dir_);
    s.Load(DkimSigned(Message("joe@example.com", "VBR-Info: md=example.com; mc=list; mv=certifier.test\r\n")));
    EXPECT_TRUE(s.Ask(SieveTestDkim, {"pass"}));
    EXPECT_TRUE(s.Ask(SieveTestVbr, {"certifier.test"})) << s.AllLines();
    EXPECT_TRUE(s.Logged("example.com"));
}

} // namespace
