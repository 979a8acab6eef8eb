// Control files kept from earlier writers: the writers of today reproduce
// them byte for byte from the same inputs, and both read the same.
#include "screening/ctl/ActionRecorder.h"
#include "screening/ctl/CtlFile.h"
#include "screening/tests/SieveQMTestSession.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace {

using qmtest::TestSession;

// Builds control files from fixed inputs and compares them byte for byte with kept fixtures, then
// parses both and compares the records. A filled test session supplies the parameters and a list
// of action records the recipient sections; the routed case reads such a file back and rewrites it
// with the router's marks. Other tests read the fixtures through typed keys, check that unknown
// keys survive a rewrite, and pin the text form of several kinds of key. Inputs and fixtures
// belong together: changing a value in the builders changes the expected bytes.
fs::path Fixture(const std::string& name) { return fs::path(QM_SOURCE_DIR) / "screening/tests/ctl" / name; }

// What a session learns when every check ran and every signature was asked for.
ScreeningState EveryCheckRan() {
    ScreeningState state = qmtest::ScreenedMessageState();
    state.ResultBits = Finding::OwnMailServer | Finding::Authenticated | Finding::Tls;
    state.envelope.AuthenticatedUser = "alice@sender.test";
    state.envelope.LocalPort = 587;
    state.EvaluatedBits = ScreenCheck::Spf | ScreenCheck::SenderId | ScreenCheck::DomainKeys | ScreenCheck::Dkim;
    state.spf.spfState.result = 3;
    state.spf.spfState.mechanism = "-all";
    state.spf.spfState.error = "none";
    state.spf.senderIdState.mechanism = "ip4:192.0.2.0/24";
    state.signatures.DKIMApproved = false;
    state.signatures.DKIMResult = "fail";
    return state;
}

// A session that ran every check and asked for every signature.
void FillSession(TestSession& s) {
    MessageRecord& r = s.Record();
    qmtest::FillScreenedRecord(r);
    // The equals sign in the value checks that a line is split at the first one; the reading test
    // below expects the subject whole.
    r.subject = "Report = final";
    s.state_ = EveryCheckRan();
}

std::vector<CActionRecord> Recipients() {
    CActionRecord rejected;
    rejected.rcpt = "first@example.org";
    rejected.dest = "L:1";
    rejected.reject = true;
    rejected.filterId = 101;
    rejected.reason = MessageReason::HeloLookup;
    // The value ends in a line break, which is also what separates the file's lines. It is
    // expected back as "550 No such user=here", without the break.
    rejected.error = "550 No such user=here\r\n";
    rejected.domainId = 2147483648LL;
    // 2^40 + 1 would come back as 1 if a step on the way kept 32 bits; the domain id, 2^31, would
    // turn negative as a signed 32-bit number.
    rejected.userId = 1099511627777LL;
    CActionRecord filed;
    filed.rcpt = "second@example.org";
    filed.dest = "L:1";
    filed.fileinto = "spam";
    // Filing has its own filter id and reason fields, yet they are read back under the shared
    // keys: FilterId gives 102 here and 101, from filterId, in the rejected section.
    filed.fileintoFilterId = 102;
    filed.fileintoReason = MessageReason::Spf;
    filed.redirect = "copy@example.net,other@example.net";
    filed.redirectCopy = true;
    filed.learnSpam = true;
    filed.bayes = 3;
    filed.score = 7.5f;
    filed.scoreHeader = "7.5 (threshold 5.0)";
    filed.domainId = 2;
    filed.userId = 3;
    filed.textMods = {"TAGHDR:Subject:[SPAM]", "ADDHDR:X-Note:a=b", "DELHDR:X-Old"};
    // One disclaimer by id, one by text. In the text form the opening word and the closing dot are
    // not lines of the disclaimer, so two lines are read back.
    filed.disclaimers = {"id: 12", "text:\r\nFirst line\r\nSecond line\r\n.\r\n"};
    return {rejected, filed};
}

// What the SMTP session writes at the end of DATA.
void WriteSessionFile(const std::string& messageFile, const std::function<void(TestSession&)>& fill,
                      const std::vector<CActionRecord>& entries) {
    TestSession session;
    fill(session);
    CCtlParameters message;
    session.WriteParameters(message);
    message.Set(ctl::RecipientCount, int64_t(entries.size()));
    message.Set(ctl::EhloSent, true);
    message.Set(ctl::AlertCount, 1);
    std::vector<CCtlParameters> sections(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) CActionRecorder::WriteRecipientSection(entries[i], sections[i]);
    // A failed assertion leaves this function but not its caller, which goes on and fails later
    // when it reads or compares the file.
    ASSERT_TRUE(WriteCtlFile(messageFile, message, sections, 0));
}

// The same file after a router pass stored the first recipient, was
// between the second one's row and its mark, and sent one redirect copy.
void WriteRoutedFile(const std::string& messageFile) {
    WriteSessionFile(messageFile, FillSession, Recipients());
    // The router's changes are made on a file read back, not on the session's values, so the keys
    // it does not touch also pass through a read and a second write.
    CtlRecord control;
    ASSERT_TRUE(ReadCtlFile(CtlFileName(messageFile), control));
    control.parameters.Set(ctl::TakenAt, "61234 123456789");
    // One of the two addresses in the second recipient's redirect list, so the redirect is half
    // done.
    control.parameters.Set(ctl::RedirectsDone, "copy@example.net");
    control.recipients[0].Set(ctl::Routed, true);
    control.recipients[1].Set(ctl::Pending, true);
    ASSERT_TRUE(WriteCtlFile(messageFile, control.parameters, control.recipients, 0));
}

struct FixtureCase {
    const char* file;
    std::function<void(const std::string& messageFile)> write;
};

const FixtureCase kFixtures[] = {
    {"session.ctl", [](const std::string& m) { WriteSessionFile(m, FillSession, Recipients()); }},
    {"session-bare.ctl",
     [](const std::string& m) {
         CActionRecord plain;
         plain.rcpt = "bob@quillmere.test";
         plain.dest = "L:7";
         WriteSessionFile(m, [](TestSession&) {}, {plain});
     }},
    {"routed.ctl", WriteRoutedFile},
    {"pop.ctl",
     [](const std::string& m) {
         ASSERT_TRUE(WritePopCtlFile(m, "198.51.100.4", {"a@example.org", "b@example.org"}));
     }},
};

CtlRecord Read(const fs::path& file) {
    CtlRecord record;
    EXPECT_TRUE(ReadCtlFile(file, record)) << file;
    return record;
}

TEST(CtlRecordTest, WritersReproduceTheKeptFilesAndBothReadTheSame) {
    for (const FixtureCase& c : kFixtures) {
        SCOPED_TRACE(c.file);
        qmtest::TempDir folder;
        // Just the name matters: the control file's path is derived from it, and no message file
        // is created here.
        const std::string messageFile = (folder.Path() / "QM000000001.MSG").string();
        c.write(messageFile);
        // The byte comparison catches changes in order or format that equal parsed records would
        // hide.
        EXPECT_EQ(qmtest::ReadFile(CtlFileName(messageFile)), qmtest::ReadFile(Fixture(c.file)));
        const CtlRecord kept = Read(Fixture(c.file));
        const CtlRecord written = Read(CtlFileName(messageFile));
        EXPECT_EQ(written.parameters, kept.parameters);
        EXPECT_EQ(written.recipients, kept.recipients);
    }
}

// What the router takes from a kept file through the keys.
TEST(CtlRecordTest, KeptFilesReadThroughTheKeys) {
    const CtlRecord session = Read(Fixture("session.ctl"));
    const CCtlParameters& p = session.parameters;
    EXPECT_EQ(p.Get(ctl::EnvelopeSender), "alice@sender.test");
    EXPECT_EQ(p.Get(ctl::Subject), "Report = final");
    // 2^32 + 1: cut to 32 bits it would read as 1.
    EXPECT_EQ(p.Get(ctl::FromDomainID), 4294967297LL);
    EXPECT_EQ(p.Get(ctl::LogID), 5000000001LL);
    EXPECT_EQ(p.Get(ctl::HopCount), 2);
    EXPECT_EQ(p.Get(ctl::LocalPort), 587);
    EXPECT_EQ(p.Get(ctl::SPFResult), 3);
    EXPECT_EQ(p.Get(ctl::SenderIDResult), 2);
    EXPECT_EQ(p.Get(ctl::AlertCount), 1);
    EXPECT_EQ(p.Get(ctl::OPHeader), "ref-77 (_st=3 _vt=-1 _iwf=1)");
    EXPECT_EQ(p.Get(ctl::RBLHeaderWarning), "listed on^^bl.test");
    for (const CtlFlag* flag : {&ctl::FromDES, &ctl::Authenticated, &ctl::FromIsLocal, &ctl::SSL, &ctl::EhloSent,
                                &ctl::DKApproved, &ctl::DKSign, &ctl::DKIMSign, &ctl::VBRSign})
        EXPECT_TRUE(p.Get(*flag)) << flag->name;
    EXPECT_FALSE(p.Get(ctl::DKIMApproved));
    EXPECT_FALSE(p.Get(ctl::Pop3));

    ASSERT_EQ(session.recipients.size(), 2u);
    const CCtlParameters& rejected = session.recipients[0];
    EXPECT_TRUE(rejected.Get(ctl::Reject));
    EXPECT_EQ(rejected.Get(ctl::Error), "550 No such user=here");
    EXPECT_EQ(rejected.Get(ctl::FilterId), 101);
    EXPECT_EQ(rejected.Get(ctl::UserId), 1099511627777LL);
    const CCtlParameters& filed = session.recipients[1];
    EXPECT_EQ(filed.Get(ctl::FileInto), "spam");
    EXPECT_EQ(filed.Get(ctl::FilterId), 102);
    EXPECT_EQ(filed.Get(ctl::Reason), 7);
    EXPECT_EQ(filed.Get(ctl::Bayes), 3);
    EXPECT_FLOAT_EQ(filed.Get(ctl::Score), 7.5f);
    EXPECT_TRUE(filed.Get(ctl::LearnSpam));
    EXPECT_TRUE(filed.Get(ctl::RedirectCopy));
    EXPECT_EQ(filed.Get(ctl::TextModCount), 3);
    // Text modifications count from 0, so 1 is the second; disclaimers and their lines count from
    // 1.
    EXPECT_EQ(filed.Get(ctl::TextMod(1)), "ADDHDR:X-Note:a=b");
    EXPECT_EQ(filed.Get(ctl::DisclaimerCount), 2);
    EXPECT_EQ(filed.Get(ctl::DisclaimerId(1)), 12);
    EXPECT_EQ(filed.Get(ctl::DisclaimerLines(2)), 2);
    EXPECT_EQ(filed.Get(ctl::DisclaimerLine(2, 2)), "Second line");

    // A check that did not run leaves its keys out; readers take the
    // absent values.
    const CCtlParameters bare = Read(Fixture("session-bare.ctl")).parameters;
    EXPECT_FALSE(bare.Has(ctl::SPFResult));
    EXPECT_FALSE(bare.Has(ctl::DKSign));
    EXPECT_FALSE(bare.Has(ctl::VBRSign));
    EXPECT_FALSE(bare.Has(ctl::BATVResult));
    // The absent value is 1, not 0, so Get alone cannot tell a missing result from a stored 1; Has
    // can.
    EXPECT_EQ(bare.Get(ctl::SPFResult), 1);
    EXPECT_EQ(bare.Get(ctl::SenderIDResult), 1);
    EXPECT_FALSE(bare.Get(ctl::DKSign));

    const CtlRecord routed = Read(Fixture("routed.ctl"));
    EXPECT_EQ(routed.parameters.Get(ctl::TakenAt), "61234 123456789");
    EXPECT_EQ(routed.parameters.Get(ctl::RedirectsDone), "copy@example.net");
    EXPECT_TRUE(routed.recipients[0].Get(ctl::Routed));
    EXPECT_FALSE(routed.recipients[0].Get(ctl::Pending));
    EXPECT_TRUE(routed.recipients[1].Get(ctl::Pending));

    const CtlRecord pop = Read(Fixture("pop.ctl"));
    EXPECT_TRUE(pop.parameters.Get(ctl::Pop3));
    EXPECT_EQ(pop.parameters.Get(ctl::RecipientCount), 2);
    EXPECT_EQ(pop.recipients[1].Get(ctl::Rcpt), "b@example.org");
}

// A file from a writer that knew other keys: they are read, kept, and
// written back as they stood when the router marks a recipient.
TEST(CtlRecordTest, KeysNoOneNamesAreKeptAndWrittenBackUnchanged) {
    // The keys already stand in the order the writer uses, capitals before small letters;
    // otherwise the unchanged record would not give back the same text.
    const std::string text =
        "[Parameters]\r\nEnvelopeSender=a@example.org\r\nFutureFlag=yes\r\nLogID=77\r\n"
        "[RCPT0]\r\nlegacy_note=kept = as is\r\nrcpt=b@example.org\r\n";
    CtlRecord record;
    ParseCtlText(text, record);
    EXPECT_EQ(record.parameters.Text(CtlText("FutureFlag")), "yes");
    EXPECT_EQ(record.parameters.Get(ctl::LogID), 77);
    EXPECT_EQ(CtlFileText(record.parameters, record.recipients, 0), text);

    record.recipients[0].Set(ctl::Routed, true);
    // The new line is sorted in ahead of legacy_note, since a capital Q comes before small
    // letters. The other lines keep their text, including the equals sign inside a value.
    EXPECT_EQ(CtlFileText(record.parameters, record.recipients, 0),
              "[Parameters]\r\nEnvelopeSender=a@example.org\r\nFutureFlag=yes\r\nLogID=77\r\n"
              "[RCPT0]\r\nQMRouted=1\r\nlegacy_note=kept = as is\r\nrcpt=b@example.org\r\n");
}

// Each kind of key writes the form the readers have always taken.
TEST(CtlRecordTest, KeysWriteTheirKindsForm) {
    CCtlParameters p;
    p.Set(ctl::Helo, "mx.example.org");
    p.Set(ctl::HopCount, 3);
    // The cast comes before the shift, since shifting a 32-bit int by 40 is undefined.
    p.Set(ctl::LogID, (int64_t(1) << 40) + 1);
    p.Set(ctl::SSL, true);
    // False is written as 0 and not left out, so Has can tell it from a flag that was never set.
    p.Set(ctl::FromDES, false);
    p.Set(ctl::Score, 7.456f);
    std::string text;
    p.WriteTo(text);
    // The output is ordered by key name, not by the order of the calls: Helo was set first but
    // follows FromDES, and score comes last for its small letter. 7.456 is rounded to two
    // decimals.
    EXPECT_EQ(text,
              "FromDES=0\r\nHelo=mx.example.org\r\nHopCount=3\r\nLogID=1099511627777\r\nSSL=1\r\n"
              "score=7.46\r\n");
    EXPECT_EQ(p.Text(ctl::SSL), "1");
    EXPECT_FLOAT_EQ(CCtlParameters().Get(ctl::Score), 0.0f);
}

} // namespace
