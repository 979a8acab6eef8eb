// A recipient's rewritten copy, compared with golden files
// (QM_UPDATE_GOLDEN=1 writes them anew), and the header writers' cases.
#include "SMTPEngine/router/RouteRewrite.h"
#include "foundation/mail/HeaderFolding.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Drives the message rewriter and the header writers with control text as a queue file would hold
// it, and checks the output in three ways: against golden files, against exact strings, and
// through Python's mail parser. Section turns the key lines into parameters and Settings fixes the
// host name and date, so the output can be compared byte for byte. The fixture's Rewrite runs the
// file and the in-memory variant on the same input and returns the file's text, which the tests
// then pass to ExpectGolden and ExpectWellFormed.
const fs::path kGolden = fs::path(QM_SOURCE_DIR) / "SMTPEngine/tests/golden";

// Adds the section heading, so callers give only key lines, each ended by CR LF.
CCtlParameters Section(const std::string& lines) {
    CtlRecord contents;
    ParseCtlText("[Parameters]\r\n" + lines, contents);
    return contents.parameters;
}

// The date is fixed because it ends up in the Received header; the current time would make each
// comparison fail.
RewriteSettings Settings() {
    RewriteSettings settings;
    settings.heloDomainName = "gw.example.test";
    settings.insertSpfHeader = true;
    settings.date = "Mon, 14 Dec 2026 05:00:00 +0000";
    return settings;
}

// In update mode the file is written first and then read back, so the comparison passes with
// whatever was produced and the new file has to be read by a person. Binary mode keeps the CR LF
// pairs as they are.
void ExpectGolden(const std::string& name, const std::string& actual) {
    const fs::path path = kGolden / name;
    if (std::getenv("QM_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << actual;
    EXPECT_EQ(actual, qmtest::ReadFile(path)) << name;
}

// Every line the gateway wrote stays within the mail line limit, and
// Python's parser unfolds every header to a single-line value.
void ExpectWellFormed(const std::string& text, size_t exceptLongerThan = std::string::npos) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // The assertion leaves this helper only; the calling test goes on. It has to stop here,
        // since npos + 2 wraps round to 1 and the loop would start over without end.
        ASSERT_NE(end, std::string::npos) << "bare line end at " << start;
        // The excused length is matched exactly, not as a limit: with 6000 given, a line of 6001
        // still fails. The default npos equals no line length.
        if (end - start != exceptLongerThan) {
            EXPECT_LE(end - start, kMaxHeaderLine);
        }
        start = end + 2;
    }
    qmtest::TempDir dir("qmpy");
    auto file = dir.WriteFile("m.eml", text);
    auto script = dir.WriteFile("c.py",
                                "import sys, email\nfrom email import policy\n"
                                "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=policy.default)\n"
                                "bad = [n for n, v in m.items() if '\\n' in str(v) or '\\r' in str(v)]\n"
                                "print('ok' if not bad and not m.defects else 'bad %s %s' % (bad, m.defects))\n");
    std::string command = "python3 " + script.string() + " " + file.string();
    // The script prints ok only if no header value holds a line break and the parser noted no
    // defects in the message, so a Python error fails the check too.
    EXPECT_EQ(qmtest::ShellOutput(command), "ok\n");
}

class RouteRewriteTest : public ::testing::Test {
protected:
    // Returns the file's text. Failures inside are recorded but do not stop the caller, and result
    // may be left null when the subject is of no interest.
    std::string Rewrite(const std::string& message, const CCtlParameters& params, const CCtlParameters& rcpt, int state,
                        RewriteResult* result = nullptr) {
        auto in = dir_.WriteFile("QM000000042.msg", message);
        std::string out = dir_.Str() + "/out.tmp";
        RewriteResult local;
        EXPECT_TRUE(RewriteMessage(in.string(), out, params, rcpt, state, Settings(), result ? *result : local));
        // The copy kept in memory is the file's, byte for byte.
        std::string text;
        RewriteResult inMemory;
        // Reads the same input a second time, so the first rewrite must leave the source message
        // in place.
        EXPECT_TRUE(RewriteMessageText(in.string(), text, params, rcpt, state, Settings(), inMemory));
        EXPECT_EQ(text, qmtest::ReadFile(out));
        EXPECT_EQ(inMemory.subjectTagged, (result ? *result : local).subjectTagged);
        EXPECT_EQ(inMemory.subject, (result ? *result : local).subject);
        return qmtest::ReadFile(out);
    }
    qmtest::TempDir dir_{"qmrewrite"};
};

// The connection values shared by the tests. Each line ends in CR LF, so a test can append further
// keys directly.
const char kParams[] =
    "EnvelopeSender=a@remote.test\r\nHelo=mx.remote.test\r\nRemoteIP=203.0.113.5\r\n"
    "PTRHostName=mx.remote.test\r\nFromDomain=remote.test\r\nSPFResult=3\r\nLocalPort=25\r\n"
    "SSL=1\r\nFromDES=0\r\nLogID=9\r\n";

TEST_F(RouteRewriteTest, TextModificationsAndForgedHeaders) {
    // Mixes headers to be changed with forged ones in differing case and with folded
    // continuations, because removing a header has to take its continuation lines along. The
    // foreign Authentication-Results line stands beside one that claims this gateway's own name,
    // gw.example.test.
    const std::string message =
        "Received: from relay\r\n\tby relay.test; Mon, 14 Dec 2026\r\n"
        "X-Mailer: Old\r\n\tcontinued by tab\r\n blank continuation stays\r\n"
        "Subject: =?UTF-8?B?SGVsbG8gV8O2cmxk?=\r\n"
        "X-QMSPF-Result: pass (forged)\r\n\tforged continuation\r\n"
        "x-qm-holdq-helo: forged\r\n"
        "Authentication-Results: gw.example.test; spf=pass (forged)\r\n"
        "Authentication-Results: other.example; spf=fail\r\n"
        "To: b@local.test\r\n\r\nBody\nbare LF line\r\nlast\r\n";
    // Names in the modifications differ in case from those in the message: x-mailer is to match
    // X-Mailer. Subject is tagged twice on purpose, and the result expected below carries SPAM but
    // not SECOND. The score list is long enough to need folding and holds non-ASCII letters.
    CCtlParameters rcpt = Section(
        "rcpt=b@local.test\r\nuserid=5\r\nscore=5\r\n"
        "scoreheader=(BAYES_99 3.5, URIBL_BLACK 1.5, RCVD_IN_XBL 3.0, HTML_MESSAGE 0.001,"
        " MIME_QP_LONG_LINE 1.2, LONG_RULE_NAME_FOR_FOLDING 0.3, Grüße 0.1)\r\n"
        "text_mod_count=4\r\ntext_mod_0=DELHDR:x-mailer\r\n"
        "text_mod_1=TAGHDR:Subject:SPAM\r\ntext_mod_2=TAGHDR:subject:SECOND\r\n"
        "text_mod_3=ADDHDR:X-Note: kept\r\n");
    RewriteResult result;
    std::string out = Rewrite(message, Section(kParams), rcpt, 2, &result);
    ExpectGolden("modifications.eml", out);
    ExpectWellFormed(out);
    EXPECT_TRUE(result.subjectTagged);
    // The reported subject is the decoded text with the tag in front, not the encoded word from
    // the message.
    EXPECT_EQ(result.subject, "[SPAM] Hello Wörld");
}

TEST_F(RouteRewriteTest, HeldCopyCarriesOnlyTheNewHeldSet) {
    const std::string message =
        "From: a@remote.test\r\nX-QM-HoldQ-Helo: old\r\n\tfolded old\r\n"
        "x-qm-holdq-ssl: 0\r\nSubject: Hi\r\n\r\nBody\r\n";
    // Adds a log-on to the shared values; the second rewrite below leaves it out, to show that the
    // user header depends on it.
    CCtlParameters params = Section(std::string(kParams) + "Authenticated=1\r\nAuthenticatedUser=ann\r\n");
    std::string out = Rewrite(message, params,
                              Section("rcpt=b@local.test\r\ntext_mod_count=1\r\n"
                                      "text_mod_0=ADDHDR:X-Not:applied\r\n"),
                              11);
    ExpectGolden("held.eml", out);
    ExpectWellFormed(out);
    out = Rewrite(message, Section(kParams), Section("rcpt=b@local.test\r\n"), 11);
    EXPECT_EQ(out.find("X-QM-HoldQ-AuthUser"), std::string::npos);
    // The values are those of kParams, so SSL is 1 although the message brought a 0 of its own.
    // The closing empty line in the pattern proves that FromDES is the last header.
    EXPECT_NE(out.find("X-QM-HoldQ-LocalPort: 25\r\nX-QM-HoldQ-SSL: 1\r\nX-QM-HoldQ-FromDES: 0\r\n\r\n"),
              std::string::npos);
}

TEST_F(RouteRewriteTest, ResultHeadersAndAuthenticationResults) {
    // Sets a result for many checks at once, so that one golden file fixes the wording and the
    // order of their headers. The long warning text with its link also puts the folding to the
    // test.
    CCtlParameters params =
        Section(std::string(kParams) +
                "Authenticated=1\r\nSenderIDResult=4\r\nSIDFDetails=header.from=remote.test\r\n"
                "PtrLookupResult=pass\r\nHeloLookupResult=fail\r\nMailLookupResult=pass\r\nVBRResult=Not Certified\r\n"
                "DKResult=fail\r\nDKDetails=bad signature\r\nDKIMResult=pass\r\nDKIMDetails=good\r\nBATVResult=pass\r\n"
                "VBRSign=1\r\nVBRHosts=cert.example\r\nOP-Header=ref1 (_st=1 _vt=2 _iwf=3)\r\n"
                "RBLHeaderWarning=Listed by bl.example^^see http://bl.example/lookup?ip=203.0.113.5 for the reason\r\n"
                "RBLIPWarning=Client listed\r\n");
    std::string out = Rewrite("Subject: x\r\n\r\nbody\r\n", params, Section("rcpt=b@local.test\r\nuserid=3\r\n"), 2);
    ExpectGolden("results.eml", out);
    ExpectWellFormed(out);
}

TEST_F(RouteRewriteTest, MessageWithoutEmptyLineAndOverlongLine) {
    // The input ends in the middle of a header line, with neither a line end nor the empty line
    // that closes the headers.
    std::string out = Rewrite("Subject: x\r\nX-A: y", Section(kParams), Section("rcpt=b@local.test\r\n"), 2);
    ExpectGolden("noemptyline.eml", out);
    // The name and blank take 8 characters, so the line is 8 + 5992 = 6000 long.
    const std::string longLine = "X-Long: " + std::string(5992, 'z');
    out = Rewrite(longLine + "\r\nSubject: x\r\n\r\nb\r\n", Section(kParams), Section("rcpt=b@local.test\r\n"), 2);
    // A received line beyond the limit is passed on unfolded and unshortened, with the next header
    // right after it; the limit binds only what the gateway writes.
    EXPECT_NE(out.find("\r\n" + longLine + "\r\nSubject: x\r\n"), std::string::npos);
    ExpectWellFormed(out, longLine.size());
}

TEST(CopyRemainingTextTest, BareLineFeedsBecomeCrLfAcrossBlocks) {
    // A CR at the end of one read block still pairs with the LF that opens the next.
    const std::string block(65535, 'a');
    // With 65535 letters, the CR is byte 65536 and the LF comes right after it; the pair must not
    // turn into CR CR LF. In the last case the LF itself is byte 65536 and does need a CR. A CR
    // without an LF stays as it is.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"a\nb\r\nc\n", "a\r\nb\r\nc\r\n"},
        {"\n\n", "\r\n\r\n"},
        {"a\rb", "a\rb"},
        {block + "\r\nz", block + "\r\nz"},
        {block + "\n", block + "\r\n"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.in);
        std::ostringstream out;
        EXPECT_TRUE(CopyRemainingText(in, out));
        EXPECT_EQ(out.str(), c.out) << c.in.substr(0, 20);
    }
}

TEST(CopyRemainingTextTest, FalseWhenEitherStreamHasFailed) {
    std::istringstream failedIn("text");
    // The stream fails before anything is read. The result must be false here, while an empty but
    // good input gives true, so the caller can tell a read error from an empty body.
    failedIn.setstate(std::ios::failbit);
    std::ostringstream out;
    EXPECT_FALSE(CopyRemainingText(failedIn, out));
    EXPECT_EQ(out.str(), "");
    std::istringstream in("text");
    std::ostringstream failedOut;
    failedOut.setstate(std::ios::badbit);
    EXPECT_FALSE(CopyRemainingText(in, failedOut));
}

TEST(RouteHeaderTest, ReceivedFormsByClient) {
    const std::pair<const char*, bool> cases[] = {
        {"10.1.2.3", true},    {"172.16.5.5", true},  {"172.31.255.1", true},
        {"172.32.0.1", false}, {"192.168.1.1", true}, {"169.254.1.1", true},
        {"127.0.0.1", true},   {"0.0.0.0", true},     {"203.0.113.5", false},
    };
    for (auto [ip, local] : cases) {
        CCtlParameters params =
            Section(std::string("Helo=mx.remote.test\r\nPTRHostName=ptr.remote.test\r\nRemoteIP=") + ip + "\r\n");
        std::string header = WriteReceivedHeader(params, "b@local.test", "/q/QM000000042.msg", Settings());
        std::string expectedStart = local ? "Received: from mx.remote.test\r\n\tby local.test (gw.example.test)"
                                          : std::string("Received: from mx.remote.test (ptr.remote.test [") + ip +
                                                "])\r\n\tby local.test (gw.example.test)";
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(header.rfind(expectedStart, 0), 0u) << ip << "\n" << header;
        EXPECT_NE(header.find("with SMTP id QM000000042.msg \r\n\tfor <b@local.test>; Mon, 14 Dec 2026"),
                  std::string::npos)
            << header;
    }
    CCtlParameters authenticated = Section(
        "Helo=h\r\nRemoteIP=203.0.113.5\r\nAuthenticated=1\r\nEhloSent=1\r\n"
        "FromDomainID=4\r\nFromDomain=local.test\r\n");
    EXPECT_EQ(
        WriteReceivedHeader(authenticated, "x@remote.test", "/q/QM1.msg", Settings())
            .rfind("Received: from h\r\n\tby local.test (gw.example.test)\r\n\t(Quillmere 1.0.0)\r\n\twith ESMTP", 0),
        0u);
}

// RFC 3848's words: the greeting gives SMTP or ESMTP, TLS adds "S" and a
// log-on "A".
TEST(RouteHeaderTest, ReceivedProtocolWord) {
    struct Case {
        const char* params;
        const char* word;
    };
    for (const Case& c : {Case{"", "SMTP"},
                          Case{"EhloSent=0\r\nSSL=1\r\nAuthenticated=1\r\n", "SMTP"},
                          Case{"EhloSent=1\r\n", "ESMTP"},
                          Case{"EhloSent=1\r\nSSL=1\r\n", "ESMTPS"},
                          Case{"EhloSent=1\r\nAuthenticated=1\r\n", "ESMTPA"},
                          Case{"EhloSent=1\r\nSSL=1\r\nAuthenticated=1\r\n", "ESMTPSA"}}) {
        const std::string header =
            WriteReceivedHeader(Section(std::string("Helo=h\r\nRemoteIP=203.0.113.5\r\n") + c.params), "b@local.test",
                                "/q/QM1.msg", Settings());
        // The text right after the word is part of the pattern, so ESMTP is not satisfied by
        // ESMTPS or ESMTPSA.
        EXPECT_NE(header.find(std::string("\twith ") + c.word + " id QM1.msg"), std::string::npos) << c.params << header;
    }
}

TEST(RouteHeaderTest, ReceivedSpfForEachResult) {
    std::string all;
    // All nine headers are joined in one text, so a result whose header disappears shows up as a
    // difference in the golden file.
    for (int result = 0; result <= 8; ++result)
        all += WriteReceivedSpfHeader(Section("SPFResult=" + std::to_string(result) +
                                              "\r\nEnvelopeSender=a@remote.test\r\nRemoteIP=203.0.113.5\r\n"
                                              "SPFError=timeout\r\nSPFMechanism=include:x.test\r\nHelo=mx remote\r\n"),
                                      Settings());
    ExpectGolden("received-spf.txt", all);
    RewriteSettings none = Settings();
    none.noReceivedHeaderOnNone = true;
    EXPECT_EQ(WriteReceivedSpfHeader(Section("SPFResult=1\r\n"), none), "");
    // Tried with result 3 rather than 1, so the empty answer comes from this switch and not from
    // the one set before.
    none.insertSpfHeader = false;
    EXPECT_EQ(WriteReceivedSpfHeader(Section("SPFResult=3\r\n"), none), "");
}

TEST(RouteHeaderTest, SpamScoreAndControlValues) {
    // A score of zero writes no header even when there is report text; other scores are written
    // with two decimals, 5 as 5.00.
    EXPECT_EQ(WriteSpamScoreHeader(Section("score=0\r\nscoreheader=x\r\n")), "");
    EXPECT_EQ(WriteSpamScoreHeader(Section("score=5\r\nscoreheader=report\r\n")), "X-Spam-Score: 5.00; report\r\n");
    // A value cannot start a header of its own.
    EXPECT_EQ(WriteResultHeaders(Section("SPFResult=0\r\nBATVResult=pass\tX-Injected: 1\r\n"), Settings()),
              "X-QMBP-Result: pass\tX-Injected: 1\r\n");
    // With an SPF result of 1 and no other check there is nothing to report, so the header is left
    // out altogether.
    EXPECT_EQ(WriteAuthenticationResults(Section("SPFResult=1\r\n"), Settings()), "");
}

} // namespace
