// The control file: the section map and its getters, the writer's safe
// form, the router's reader, the POP form and whole-or-nothing writing.
#include "foundation/text/HeaderList.h"
#include "screening/ctl/CtlFile.h"
#include "screening/ctl/tests/CtlTestFiles.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using qmtest::FileNames;
using qmtest::ReadFile;
using qmtest::TempDir;

namespace {

CtlRecord Parse(const std::string& text) {
    CtlRecord contents;
    ParseCtlText(text, contents);
    return contents;
}

// Values are std::string so that a test can pass one with an embedded NUL, which a C string would
// cut short.
CCtlParameters Section(std::initializer_list<std::pair<const char*, std::string>> values) {
    CCtlParameters section;
    for (const auto& [name, value] : values) section.Set(name, value);
    return section;
}

TEST(CtlParametersTest, GettersReadTheValueOrTakeTheDefault) {
    CCtlParameters p = Section({{"n", "42"},
                                {"neg", "-7"},
                                {"text", "abc"},
                                {"lead", "12abc"},
                                {"big", "99999999999"},
                                {"id", "1099511627777"},
                                {"score", "7.25"},
                                {"zero", "0"},
                                {"empty", ""}});
    EXPECT_EQ(p.GetString("text", "d"), "abc");
    EXPECT_EQ(p.GetString("missing", "d"), "d");
    // Only a missing name takes the default; a name that is present with an empty value gives the
    // empty string.
    EXPECT_EQ(p.GetString("empty", "d"), "");

    struct IntCase {
        const char* name;
        int def;
        int expected;
    };
    // The default is for missing names alone. Text without a leading number and an empty value
    // both read as 0, "12abc" reads as 12, and 99999999999 is held at INT32_MAX instead of
    // wrapping round.
    for (const IntCase& c : {IntCase{"n", 5, 42}, IntCase{"neg", 5, -7}, IntCase{"text", 5, 0}, IntCase{"lead", 5, 12},
                             IntCase{"big", 5, INT32_MAX}, IntCase{"missing", 5, 5}, IntCase{"empty", 5, 0}})
        EXPECT_EQ(p.GetInt(c.name, c.def), c.expected) << c.name;

    EXPECT_EQ(p.GetInt64("id"), (int64_t(1) << 40) + 1);
    EXPECT_EQ(p.GetInt64("missing"), 0);
    EXPECT_TRUE(p.GetBool("n"));
    // True only for a number above zero: 42 is true, while -7, 0 and a missing name are false.
    EXPECT_FALSE(p.GetBool("neg"));
    EXPECT_FALSE(p.GetBool("zero"));
    EXPECT_FALSE(p.GetBool("missing"));
    EXPECT_FLOAT_EQ(p.GetScore(-1.0f), 7.25f);
    EXPECT_FLOAT_EQ(CCtlParameters().GetScore(-1.0f), -1.0f);
}

TEST(CtlParametersTest, LinesComeInByteOrderOfTheNames) {
    CCtlParameters p = Section({{"alert_count", "0"}, {"Subject", "s"}, {"ActualFrom", "a"}, {"Authenticated", "1"}});
    std::string text;
    p.WriteTo(text);
    // Capitals sort before small letters, so "Subject" precedes "alert_count", and the order in
    // which the values were set plays no part. A fixed order is what makes comparing whole files
    // with a golden file possible.
    EXPECT_EQ(text, "ActualFrom=a\r\nAuthenticated=1\r\nSubject=s\r\nalert_count=0\r\n");
    std::ostringstream stream;
    EXPECT_TRUE(p.WriteTo(stream));
    // The string and the stream form must give the same bytes.
    EXPECT_EQ(stream.str(), text);
}

TEST(CtlParametersTest, LineBreaksInsideValuesBecomeBlanks) {
    struct Case {
        const char* what;
        const char* name;
        std::string value;
        std::string line;
    };
    // Each CR, LF or NUL becomes one blank, so CR LF leaves two and no value can start a new line.
    // The one exception is a CR LF at the very end of "error": it is kept, and with the line's own
    // ending an empty line follows. A CR LF further inside an error is blanked like any other. "="
    // and "[" need no change, as they matter only at the first "=" and at the start of a line.
    const Case cases[] = {
        {"CR LF forging a section", "Subject", "x\r\n[RCPT9]\r\ndest=L:1", "Subject=x  [RCPT9]  dest=L:1\r\n"},
        {"bare LF", "Helo", "a\nAuthenticated=1", "Helo=a Authenticated=1\r\n"},
        {"NUL", "MessageID", std::string("a\0b", 3), "MessageID=a b\r\n"},
        {"error keeps its final CR LF", "error", "550 Rejected\r\n", "error=550 Rejected\r\n\r\n"},
        {"error: only the final CR LF", "error", "451 a\r\nb\r\n", "error=451 a  b\r\n\r\n"},
        {"error without CR LF", "error", "550 x", "error=550 x\r\n"},
        {"other keys lose a final CR LF", "scoreheader", "5.0\r\n", "scoreheader=5.0  \r\n"},
        {"= and [ stay", "text_mod_0", "TAGHDR:X:a=b [x]", "text_mod_0=TAGHDR:X:a=b [x]\r\n"},
    };
    for (const Case& c : cases) {
        std::string text;
        Section({{c.name, c.value}}).WriteTo(text);
        EXPECT_EQ(text, c.line) << c.what;
    }
}

TEST(CtlReaderTest, SectionsAndLinesByTheReadingRules) {
    // Long enough to go past a fixed line buffer. If the reader split the line, "Authenticated=1"
    // could turn up as a setting of its own.
    const std::string longValue(20000, 'v');
    struct Case {
        const char* what;
        std::string text;
        CCtlParameters parameters;
        std::vector<CCtlParameters> recipients;
    };
    // A line ends at LF and is then cut at its last CR. So "A=1\r2\r" keeps "1\r2", while
    // "B=3\rC=4" loses everything from the CR on and C never appears. Lines under an unknown
    // section are dropped, so the reject=1 after [Other] does not reach the first recipient. With
    // "=x" the name is empty, which is allowed.
    const Case cases[] = {
        {"numbers are not looked at",
         "[Parameters]\r\nRemoteIP=1.2.3.4\r\n[RCPT0]\r\nrcpt=a@x\r\n[RCPT7]\r\nrcpt=b@x\r\n[RCPTzz]\r\nrcpt=c@x\r\n",
         Section({{"RemoteIP", "1.2.3.4"}}),
         {Section({{"rcpt", "a@x"}}), Section({{"rcpt", "b@x"}}), Section({{"rcpt", "c@x"}})}},
        {"another bracketed section ends the recipient",
         "[RCPT0]\r\nrcpt=a@x\r\n[Other]\r\nreject=1\r\n[RCPT1]\r\nrcpt=b@x\r\n",
         {},
         {Section({{"rcpt", "a@x"}}), Section({{"rcpt", "b@x"}})}},
        {"lines before the first section and without = are ignored",
         "junk=1\r\n[Parameters]\r\nno equals\r\n\r\nHelo=h\r\n",
         Section({{"Helo", "h"}}),
         {}},
        {"split at the first =",
         "[RCPT0]\r\nerror=550 a=b\r\n\r\n=x\r\n",
         {},
         {Section({{"error", "550 a=b"}, {"", "x"}})}},
        {"cut at the last CR, LF alone, no final line break",
         "[Parameters]\nA=1\r2\r\nB=3\rC=4",
         Section({{"A", "1\r2"}, {"B", "3"}}),
         {}},
        {"a later value replaces", "[Parameters]\r\nA=1\r\nA=2\r\n", Section({{"A", "2"}}), {}},
        {"[Parameters] again continues the message section",
         "[Parameters]\r\nA=1\r\n[RCPT0]\r\nrcpt=r\r\n[Parameters]\r\nB=2\r\n",
         Section({{"A", "1"}, {"B", "2"}}),
         {Section({{"rcpt", "r"}})}},
        {"a long line stays one line",
         "[Parameters]\r\nSubject=" + longValue + "Authenticated=1\r\n",
         Section({{"Subject", longValue + "Authenticated=1"}}),
         {}},
    };
    for (const Case& c : cases) {
        CtlRecord got = Parse(c.text);
        EXPECT_EQ(got.parameters.Values(), c.parameters.Values()) << c.what;
        // Stops the test on a wrong count, since the loop below indexes both lists.
        ASSERT_EQ(got.recipients.size(), c.recipients.size()) << c.what;
        for (size_t i = 0; i < c.recipients.size(); ++i)
            EXPECT_EQ(got.recipients[i].Values(), c.recipients[i].Values()) << c.what << " #" << i;
    }
}

TEST(CtlReaderTest, IdsKeepTheir64Bits) {
    // 2^31 is the first value too large for a signed 32-bit number, -1 checks the sign, and
    // INT64_MAX would be rounded on a way through double.
    const int64_t ids[] = {int64_t(1) << 31, (int64_t(1) << 40) + 1, -1, INT64_MAX};
    const char* keys[] = {"LogID", "FromDomainID", "FromUserID", "filterid", "domainid", "userid", "DisclaimerID1"};
    for (int64_t id : ids) {
        CCtlParameters section;
        for (const char* key : keys) section.SetInt(key, id);
        // The same section serves as message and as recipient, so one round trip tests the keys in
        // both places.
        CtlRecord back = Parse(CtlFileText(section, {section}, 0));
        for (const char* key : keys) {
            EXPECT_EQ(back.parameters.GetInt64(key), id) << key;
            EXPECT_EQ(back.recipients.at(0).GetInt64(key), id) << key;
        }
    }
}

TEST(CtlReaderTest, ADecodedSubjectAddsNoSection) {
    const std::string subject = DecodeHeaderValue("=?utf-8?Q?x=0D=0A[RCPT9]=0D=0Adest=L:1?=");
    ASSERT_NE(subject.find("\r\n[RCPT9]\r\n"), std::string::npos); // the decoder does make the line breaks
    CCtlParameters message = Section({{"Subject", subject}, {"Authenticated", "0"}});
    // The subject goes in with its real line breaks; making them harmless is left to the writer,
    // which is the step under test.
    CtlRecord back = Parse(CtlFileText(message, {Section({{"rcpt", "a@x"}, {"dest", "D:x"}})}, 0));
    ASSERT_EQ(back.recipients.size(), 1u);
    EXPECT_EQ(back.recipients[0].GetString("dest"), "D:x");
    // Each of the two CR LF pairs has become two blanks, and "dest=L:1" remains part of the
    // subject instead of overriding the recipient's dest.
    EXPECT_EQ(back.parameters.GetString("Subject"), "x  [RCPT9]  dest=L:1");
    EXPECT_EQ(back.parameters.Values().size(), 2u);
}

// Random values made of the characters that could confuse the format.
std::string RandomValue(std::mt19937& rng) {
    // The NUL needs a string built by length, because a literal "\0" would give an empty piece.
    // "\xFF" can never be part of valid UTF-8, so the values must pass as plain bytes.
    static const std::vector<std::string> pieces = {
        "=", "[RCPT", "[Parameters]", "\r", "\n", std::string(1, '\0'), "\xC3\xA9", "\xFF", "a", "Z", " ",
        "[", "]",     "\r\n"};
    std::uniform_int_distribution<int> kind(0, 9);
    // The distribution includes both ends, hence the - 1.
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
    // Kind runs from 0 to 9, so about one value in ten is long. The length is a lower bound: the
    // last piece may go past it, and a length of 0 gives an empty value.
    size_t length = kind(rng) == 0 ? std::uniform_int_distribution<size_t>(5000, 20000)(rng)
                                   : std::uniform_int_distribution<size_t>(0, 40)(rng);
    std::string value;
    while (value.size() < length) value += pieces[pick(rng)];
    return value;
}

TEST(CtlReaderTest, RandomValuesComeBackInTheSectionsWritten) {
    // The fixed seed gives the same values on every run, so the round named in a failure can be
    // repeated.
    std::mt19937 rng(20261214);
    const char* names[] = {"Subject", "Helo", "EnvelopeSender", "MessageID", "rcpt", "dest", "error", "text_mod_0"};
    for (int round = 0; round < 200; ++round) {
        CCtlParameters message;
        std::vector<CCtlParameters> recipients(std::uniform_int_distribution<size_t>(0, 3)(rng));
        for (const char* name : names) message.Set(name, RandomValue(rng));
        for (auto& recipient : recipients)
            for (const char* name : names) recipient.Set(name, RandomValue(rng));

        // The last argument alternates between 0 and 1, and the same expectations hold for both.
        CtlRecord back = Parse(CtlFileText(message, recipients, round % 2));
        // An ASSERT inside this lambda leaves only the lambda, not the test. The HasFailure()
        // check at the end of each round is what stops the loop.
        auto expect = [](const CCtlParameters& written, const CCtlParameters& read) {
            ASSERT_EQ(read.Values().size(), written.Values().size());
            for (const auto& [name, value] : written.Values()) {
                // The final CR LF of an error has to go before blanking: "a\r\n" comes back as "a"
                // under error, but as "a" with two blanks under any other name. Only one pair is
                // removed; earlier ones are blanked.
                std::string cleaned = value;
                // error keeps a final CR LF in the file, and the reader drops it.
                if (name == "error" && cleaned.size() >= 2 && cleaned.compare(cleaned.size() - 2, 2, "\r\n") == 0)
                    cleaned.resize(cleaned.size() - 2);
                EXPECT_EQ(read.GetString(name, "<absent>"), BlankLineBreaks(cleaned)) << name;
            }
        };
        expect(message, back.parameters);
        ASSERT_EQ(back.recipients.size(), recipients.size()) << "round " << round;
        for (size_t i = 0; i < recipients.size(); ++i) expect(recipients[i], back.recipients[i]);
        if (HasFailure()) FAIL() << "round " << round;
    }
}

TEST(CtlFileNamesTest, ControlAndAlertNames) {
    EXPECT_EQ(CtlFileName("/q/Inbound/QM000000001.MSG"), "/q/Inbound/QM000000001.ctl");
    // Only a dot in the last part of the path counts as an extension. The one in "in.d" is left
    // alone, and ".ctl" is simply added.
    EXPECT_EQ(CtlFileName("/q/in.d/QM000000001"), "/q/in.d/QM000000001.ctl");
    EXPECT_EQ(AlertFileName("/q/QM000000001.MSG", 0), "/q/QM000000001.MSG.alert.0");
    // A name that ends in a dot does not get a second one before "alert".
    EXPECT_EQ(AlertFileName("/q/QM000000001.", 12), "/q/QM000000001.alert.12");
}

TEST(CtlFileTest, PopFormMatchesTheGoldenFile) {
    TempDir folder;
    const std::string message = (folder.Path() / "QM000000042.MSG").string();
    ASSERT_TRUE(WritePopCtlFile(message, "192.0.2.7", {"first@example.org", "second@example.org"}));
    // Compares whole files, so key order and line endings count as well as the values.
    EXPECT_EQ(ReadFile(folder.Path() / "QM000000042.ctl"), ReadFile(qmtest::GoldenFile("pop.ctl")));

    CtlRecord back;
    ASSERT_TRUE(ReadCtlFile((folder.Path() / "QM000000042.ctl").string(), back));
    // The recipient count comes from the length of the list. Unlike the SMTP form, a recipient's
    // section holds nothing but the address.
    EXPECT_EQ(back.parameters, Section({{"POP3", "1"}, {"RecipientCount", "2"}, {"RemoteIP", "192.0.2.7"}}));
    ASSERT_EQ(back.recipients.size(), 2u);
    EXPECT_EQ(back.recipients[0], Section({{"rcpt", "first@example.org"}}));
    EXPECT_EQ(back.recipients[1], Section({{"rcpt", "second@example.org"}}));
    EXPECT_FALSE(ReadCtlFile((folder.Path() / "missing.ctl").string(), back));
}

// The writer in a child whose file size limit is below the control file's
// size; its exit status says what it reported.
int WriteInChildWithSizeLimit(const std::string& message, const CCtlParameters& section, rlim_t limit) {
    pid_t pid = ::fork();
    // The limit is lowered in a child so that the test process itself can go on writing. With
    // SIGXFSZ ignored, a write past the limit returns an error instead of killing the child, and
    // the writer gets the chance to report it.
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Sets the soft and the hard limit together. It applies to each file by itself, so the
        // short alert fits and only the control file runs into it.
        rlimit small{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // _exit then ends the child without running exit handlers or flushing output buffers
        // inherited from the parent, which would otherwise be written twice.
        bool ok = WriteCtlFile(message, section, {section}, 0, {"RCPT: a@x\r\nalert"});
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which matches neither of the expected results 0 and 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CtlFileTest, AFailedWriteReportsAndLeavesNoPartOfAFile) {
    TempDir folder;
    const std::string message = (folder.Path() / "QM000000001.MSG").string();
    const fs::path ctl = folder.Path() / "QM000000001.ctl";
    const std::string older = "[Parameters]\r\nolder=1\r\n[RCPT0]\r\nrcpt=old@x\r\n";
    folder.WriteFile("QM000000001.ctl", older);
    // The section is written twice, as message and as recipient, so the file needs over 16000
    // bytes against a limit of 4096.
    CCtlParameters big = Section({{"Subject", std::string(8000, 's')}});

    EXPECT_EQ(WriteInChildWithSizeLimit(message, big, 4096), 1);
    // The older file must still be whole, which rules out writing over it in place.
    EXPECT_EQ(ReadFile(ctl), older);
    EXPECT_EQ(FileNames(folder.Path()), std::vector<std::string>{"QM000000001.ctl"}); // no alert, no temporary file

    fs::remove(ctl);
    // The same failure with no older file: the folder has to end up empty, without a cut-off
    // control file.
    EXPECT_EQ(WriteInChildWithSizeLimit(message, big, 4096), 1);
    EXPECT_TRUE(FileNames(folder.Path()).empty());

    int error = 0;
    EXPECT_FALSE(WriteCtlFile((folder.Path() / "no/such/folder/QM1.MSG").string(), big, {big}, 0, {}, &error));
    // The caller gets the system's error number through an optional pointer; here the folder does
    // not exist.
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(WritePopCtlFile((folder.Path() / "no/such/folder/QM1.MSG").string(), "1.2.3.4", {"a@x"}));

    // The same write within the limit succeeds.
    EXPECT_EQ(WriteInChildWithSizeLimit(message, big, 1 << 20), 0);
    EXPECT_EQ(FileNames(folder.Path()), (std::vector<std::string>{"QM000000001.MSG.alert.0", "QM000000001.ctl"}));
}

// Staged files reach their names only when committed: a session that ends
// before leaves nothing, an older control file stays; a failed commit leaves
// no alert file behind.
TEST(CtlFileTest, StagedFilesAppearOnlyWhenCommitted) {
    TempDir folder;
    const std::string message = (folder.Path() / "QM000000007.MSG").string();
    const std::string older = "[Parameters]\r\nolder=1\r\n";
    const CCtlParameters section = Section({{"Subject", "staged"}});
    const std::string text = CtlFileText(section, {section}, 0);
    folder.WriteFile("QM000000007.ctl", older);
    {
        // The block ends this object's life before any Commit, and its destructor has to remove
        // what Stage wrote.
        StagedCtlFiles files;
        ASSERT_TRUE(files.Stage(message, section, {section}, 0, {"first alert", "second alert"}));
        // Staging alone must not touch the file under its final name.
        EXPECT_EQ(ReadFile(folder.Path() / "QM000000007.ctl"), older);
    }
    EXPECT_EQ(FileNames(folder.Path()), std::vector<std::string>{"QM000000007.ctl"});

    StagedCtlFiles files;
    ASSERT_TRUE(files.Stage(message, section, {section}, 0, {"first alert", "second alert"}));
    // Commit gives the files their names and replaces the older control file; SyncFolder comes
    // after it, once the names are there.
    ASSERT_TRUE(files.Commit());
    ASSERT_TRUE(files.SyncFolder());
    EXPECT_EQ(FileNames(folder.Path()), (std::vector<std::string>{"QM000000007.MSG.alert.0", "QM000000007.MSG.alert.1",
                                                                   "QM000000007.ctl"}));
    EXPECT_EQ(ReadFile(folder.Path() / "QM000000007.ctl"), text);
    EXPECT_EQ(ReadFile(folder.Path() / "QM000000007.MSG.alert.1"), "second alert");

    // The control file's name held by a folder: its rename fails.
    const std::string blocked = (folder.Path() / "QM000000008.MSG").string();
    // Renaming a file onto a folder fails with EISDIR. Stage does not notice this, so the failure
    // comes in Commit, when the alert is staged as well.
    fs::create_directory(folder.Path() / "QM000000008.ctl");
    StagedCtlFiles failing;
    ASSERT_TRUE(failing.Stage(blocked, section, {section}, 0, {"alert"}));
    int error = 0;
    EXPECT_FALSE(failing.Commit(&error));
    EXPECT_EQ(error, EISDIR);
    // The only new name is the blocking folder itself; the alert of the failed message is gone,
    // and the files committed earlier are untouched.
    EXPECT_EQ(FileNames(folder.Path()), (std::vector<std::string>{"QM000000007.MSG.alert.0", "QM000000007.MSG.alert.1",
                                                                   "QM000000007.ctl", "QM000000008.ctl"}));
}

// The lock file written into becomes the control file: committing the
// message unlocks it, and no other file is left.
TEST(CtlFileTest, StagedIntoTheLockFileTheControlFileTakesItsPlace) {
    TempDir folder;
    const std::string message = (folder.Path() / "QM000000009.MSG").string();
    folder.WriteFile("QM000000009.MSG", "body");
    folder.WriteFile("QM000000009.LCK", "");
    const CCtlParameters section = Section({{"Subject", "locked"}});
    StagedCtlFiles files;
    // The last argument names the existing lock file, which is written into instead of a new
    // temporary file. The error pointer may be null.
    ASSERT_TRUE(files.Stage(message, section, {section}, 0, {}, nullptr, (folder.Path() / "QM000000009.LCK").string()));
    // Until Commit the lock keeps its name, so the message still counts as locked, and the folder
    // shows no additional file.
    EXPECT_EQ(FileNames(folder.Path()), (std::vector<std::string>{"QM000000009.LCK", "QM000000009.MSG"}));
    ASSERT_TRUE(files.Commit());
    ASSERT_TRUE(files.SyncFolder());
    // One rename both removes the lock and brings in the control file, so at no moment is the
    // message unlocked without its control file.
    EXPECT_EQ(FileNames(folder.Path()), (std::vector<std::string>{"QM000000009.MSG", "QM000000009.ctl"}));
    EXPECT_EQ(ReadFile(folder.Path() / "QM000000009.ctl"), CtlFileText(section, {section}, 0));
}

} // namespace
