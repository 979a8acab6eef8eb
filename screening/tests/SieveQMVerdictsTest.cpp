// spamtest, OutbreakProtection and virustest: a scripted spam daemon with
// the size limit read from the real database, the fake outbreak classifier
// and the fake antivirus plug-in.
#include <gtest/gtest.h>

#include "screening/av/TScanner.h"
#include "screening/av/tests/AVPluginFolder.h"
#include "screening/tests/DispatchSession.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/TempInstallRoot.h"
#include "testsupport/TextsDatabaseTest.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using qmtest::DispatchSession;

// A session whose spam daemon answers from the test and is counted.
class SpamdSession : public DispatchSession {
public:
    // Stands in for the query to the daemon. It returns true in each case, so a failing daemon is
    // expressed through answer.error and not through the return value. The counter and the kept
    // text let a test check whether the session asked and what it sent.
    bool CheckWithSpamd(const std::string& text, SpamdResult& result) override {
        ++asked;
        seenText = text;
        result = answer;
        return true;
    }
    SpamdResult answer;
    int asked = 0;
    std::string seenText;
};

// Keeps a MessageSizeLimit of 1 in the settings table for the length of each test. The cases put
// the boundary at 1024 bytes, so the setting counts units of 1024: a message of 1023 bytes is
// still checked, one of 1024 is not.
class SieveQMSpamTest : public qmtest::TextsDatabaseTest {
protected:
    void SetUp() override {
        SharedDatabaseTest::SetUp();
        // A fatal failure or skip in the base SetUp returns only from that function, so it has to
        // be looked for here before the database is used.
        if (HasFatalFailure() || IsSkipped()) return;
        // Deleting first leaves exactly one row for this setting after the insert, even if an
        // earlier run ended before its TearDown.
        Exec("delete from settings where domainid=0 and section='SpamD' and name='MessageSizeLimit'");
        Exec("insert into settings (domainid,section,name,val) values (0,'SpamD','MessageSizeLimit','1')");
        dir_ = std::make_unique<qmtest::TempInstallRoot>("qm-spamtest");
    }
    void TearDown() override {
        Exec("delete from settings where domainid=0 and section='SpamD' and name='MessageSizeLimit'");
        dir_.reset();
    }
    // Writes a message of exactly size bytes and points the session's record at it. The headers
    // take 39 bytes and resize fills the rest, so 200 gives 161 letters x; a size below 39 would
    // cut into the headers.
    void Prepare(SpamdSession& s, size_t size) {
        const std::string path = dir_->Path() + "/m" + std::to_string(++files_) + ".eml";
        std::string text = "From: a@sender.test\r\nSubject: offer\r\n\r\n";
        text.resize(size, 'x');
        // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
        // closed before the session opens it.
        std::ofstream(path, std::ios::binary) << text;
        s.Record().messageFile = path;
        s.Record().filesize = int64_t(size);
        s.Record().ip = "192.0.2.7";
        s.SetScreeningDatabase(&Db());
        s.Recorder().SetPhase(6);
    }
    std::unique_ptr<qmtest::TempInstallRoot> dir_;
    int files_ = 0;
};

TEST_F(SieveQMSpamTest, VerdictScoreAndErrors) {
    struct Case {
        const char* label;
        bool spam, error;
        float score;
        size_t size;
        bool filterOff;
        const char* test;
        bool expected;
        int asked;
    } cases[] = {
        {"spam", true, false, 1000.0f, 200, false, "spamtest", true, 1},
        {"not spam", false, false, 1.0f, 200, false, "spamtest", false, 1},
        {"daemon failed", false, true, 0.0f, 200, false, "spamtest", false, 1},
        {"daemon failed, error", false, true, 0.0f, 200, false, R"(spamtest "error")", true, 1},
        {"score 5", true, false, 5.0f, 200, false, R"(spamtest :value "ge" :comparator "i;ascii-numeric" "5")", true,
         1},
        {"score 4.999999", false, false, 4.999999f, 200, false,
         R"(spamtest :value "ge" :comparator "i;ascii-numeric" "5")", false, 1},
        {"over the size limit", true, false, 1000.0f, 1024, false, "spamtest", false, 0},
        {"just below it", true, false, 1000.0f, 1023, false, "spamtest", true, 1},
        {"filtering off", true, false, 1000.0f, 200, true, "spamtest", false, 0},
    };
    for (const Case& c : cases) {
        // A new session for each case starts the counter at 0 and carries no verdict over from the
        // case before.
        SpamdSession s;
        Prepare(s, c.size);
        s.answer.spam = c.spam;
        s.answer.error = c.error;
        s.answer.score = c.score;
        // The report header is followed by two continuation lines, one starting with a tab and one
        // with a space. The loop over the log below depends on these exact texts.
        s.answer.headers = {"X-Spam-Flag: YES", "X-Spam-Report: ", "\t* 1000 GTUBE BODY: Generic Test",
                            " *  0.1 OTHER: another", "X-Spam-Status: Yes"};
        s.Recorder().Current().spamFilterOff = c.filterOff;
        // The two score cases pin the comparison: 5.0 satisfies "ge" 5, while 4.999999 does not,
        // so the score must not be rounded up before it is compared.
        EXPECT_EQ(s.Holds(R"("spamtest", "relational", "comparator-i;ascii-numeric")", c.test), c.expected) << c.label;
        EXPECT_EQ(s.asked, c.asked) << c.label;
        // Runs a second script in the same session. The daemon must not be asked again, so the
        // counter keeps the value it had after the first script.
        s.Holds(R"("spamtest")", "spamtest");
        if (!c.filterOff) EXPECT_EQ(s.asked, c.asked) << c.label << ": once per transaction";
        if (c.asked) {
            // The file itself starts with From:, so the Return-Path line at position 0 was put in
            // front by the session before it passed the text on.
            EXPECT_EQ(s.seenText.find("Return-Path: <"), 0u);
            EXPECT_EQ(s.CountLines(1357), 1);
            bool report = false, other = false;
            for (const auto& line : s.lines) {
                // The logged report line has lost its leading tab, and the X-Spam-Status header
                // after the report must not reach the log.
                report |= line.text == "* 1000 GTUBE BODY: Generic Test";
                other |= line.text.find("X-Spam-Status") != std::string::npos;
            }
            EXPECT_TRUE(report) << c.label;
            EXPECT_FALSE(other) << c.label;
        }
        // Two scripts have run by now, yet the text about the size may appear only once.
        if (c.size >= 1024) EXPECT_EQ(s.CountLines(1128), 1) << c.label;
    }
}

// Loads the fake classifier into the one scanner instance of the process. Because that instance
// outlives a test, each test initialises it in SetUp and shuts it down in TearDown.
class SieveQMOutbreakTest : public testing::Test {
protected:
    static void SetUpTestSuite() { qmtest::UseProjectLanguageTexts(); }
    static void TearDownTestSuite() { qmtest::ForgetProjectLanguageTexts(); }
    void SetUp() override {
        installRoot_ = std::make_unique<qmtest::TempInstallRoot>("qm-outbreaktest");
        root_ = installRoot_->Path();
        std::filesystem::create_directories(root_ + "/App");
        // The modes are set outright, since those of a created folder depend on the umask and
        // those of a copied file on its source.
        chmod((root_ + "/App").c_str(), 0755);
        std::filesystem::copy_file(QM_FAKE_CLASSIFIER, root_ + "/App/classifier.so");
        chmod((root_ + "/App/classifier.so").c_str(), 0755);
        CTScanConfig config;
        // The path is relative while the copy lies under the temporary root, so the root must be
        // in place before Init.
        config.classifierLibrary = "App/classifier.so";
        CTScanner::Instance().SetLogSink([](const std::string&) {});
        ASSERT_TRUE(CTScanner::Instance().Init(config));
    }
    void TearDown() override {
        // The scanner is shut down before its library's folder goes away, and the sink is removed
        // afterwards so that it also takes what Shutdown logs.
        CTScanner::Instance().Shutdown();
        CTScanner::Instance().SetLogSink(nullptr);
        installRoot_.reset();
    }
    // The body carries the verdict words the fake classifier answers to, so "bulk virus" yields a
    // match for "virus" as well. The file size counts the headers and the closing line break too.
    void Prepare(DispatchSession& s, const std::string& body, const char* ip = "192.0.2.7") {
        const std::string path = root_ + "/m" + std::to_string(++files_) + ".eml";
        const std::string text = "Subject: t\r\n\r\n" + body + "\r\n";
        std::ofstream(path, std::ios::binary) << text;
        s.Record().messageFile = path;
        s.Record().filesize = int64_t(text.size());
        s.Record().ip = ip;
        s.Record().mailfrom = "a@sender.test";
        s.Recorder().SetPhase(6);
        s.Recorder().AddRecipient("b@quillmere.test");
    }
    std::unique_ptr<qmtest::TempInstallRoot> installRoot_;
    std::string root_;
    int files_ = 0;
};

TEST_F(SieveQMOutbreakTest, WordsAgainstTheClassification) {
    struct Case {
        const char* body;
        bool filterOff;
        const char* test;
        bool expected;
    } cases[] = {
        {"spam", false, R"(OutbreakProtection "spam")", true},
        {"bulk", false, R"(OutbreakProtection "spam")", false},
        {"bulk", false, R"(OutbreakProtection "BULK")", true},
        {"suspect", false, R"(OutbreakProtection "suspect")", true},
        {"bulk virus", false, R"(OutbreakProtection ["spam", "virus"])", true},
        {"clean", false, R"(OutbreakProtection ["spam", "bulk", "suspect", "virus", "error"])", false},
        {"error", false, R"(OutbreakProtection "error")", true},
        {"bulk", true, R"(OutbreakProtection "bulk")", false},
        {"bulk", false, "OutbreakProtection", true},
        {"bulk", true, "OutbreakProtection", false}, // only viruses count for an opted-out recipient
        {"virus", true, "OutbreakProtection", true},
        {"suspect", false, "OutbreakProtection", false},
    };
    for (const Case& c : cases) {
        DispatchSession s;
        Prepare(s, c.body);
        s.Recorder().Current().spamFilterOff = c.filterOff;
        EXPECT_EQ(s.Holds(R"("quillmere")", c.test), c.expected) << c.body << " " << c.test;
        // The classification is logged once in each case, including those where it failed or the
        // recipient has opted out.
        EXPECT_EQ(s.CountLines(1356), 1);
    }
    // A virus verdict names the message's virus.
    DispatchSession infected;
    Prepare(infected, "virus");
    EXPECT_TRUE(infected.Holds(R"("quillmere")", R"(OutbreakProtection "virus")"));
    EXPECT_EQ(infected.Record().virusname, "Unknown - Outbreak Protection");
    // A client of unknown address is never classified.
    DispatchSession unknown;
    // The same body counts as spam in the table above, so the address alone makes the difference
    // here.
    Prepare(unknown, "spam", "0.0.0.0");
    EXPECT_FALSE(unknown.Holds(R"("quillmere")", "OutbreakProtection"));
    EXPECT_EQ(unknown.CountLines(1734), 1);
    EXPECT_EQ(unknown.CountLines(1023), 0);
    // Without a ready scanner every word answers false.
    CTScanner::Instance().Shutdown();
    DispatchSession off;
    Prepare(off, "spam");
    // Even "error" answers false: a scanner that is not ready is told apart from a classification
    // that failed.
    EXPECT_FALSE(off.Holds(R"("quillmere")", R"(OutbreakProtection ["spam", "error"])"));
    EXPECT_EQ(off.CountLines(1356), 0);
}

class SieveQMVirusTest : public qmtest::AVPluginFolder {
protected:
    static void SetUpTestSuite() { qmtest::UseProjectLanguageTexts(); }
    static void TearDownTestSuite() { qmtest::ForgetProjectLanguageTexts(); }
    void Prepare(DispatchSession& s) {
        const std::string path = root_ + "/message.eml";
        WriteFile(path, "Subject: test\r\n\r\nbody\r\n");
        s.Record().messageFile = path;
        s.Record().filesize = 24;
    }
};

// The plug-in results map to test values as 0 to 1, 1 to 5, 2 to 3, 3 to 4 and 8 to 0. Without an
// argument the test holds for results 1 and 8 but not for 0 or 2, so it does not simply follow the
// size of the value.
TEST_F(SieveQMVirusTest, ValuesOfThePluginResults) {
    struct Case {
        const char* answers; // the fake plug-in's result and name; empty: no plug-in
        const char* test;
        bool expected;
    } cases[] = {
        {"0\n\n", R"(virustest :value "eq" "1")", true},
        {"1\nWorm.A\n", R"(virustest :value "eq" "5")", true},
        {"1\nWorm.A\n", R"(virustest :value "ge" "5")", true},
        {"2\nOdd.B\n", R"(virustest :value "eq" "3")", true},
        {"3\nCut.C\n", R"(virustest :value "eq" "4")", true},
        {"8\n\n", R"(virustest :value "eq" "0")", true},
        {"8\n\n", R"(virustest "error")", true},
        {"0\n\n", R"(virustest "error")", false},
        {"0\n\n", "virustest", false},
        {"2\nOdd.B\n", "virustest", false},
        {"1\nWorm.A\n", "virustest", true},
        {"8\n\n", "virustest", true}, // no clean verdict: infected
        {"", "virustest", true},      // no plug-in loaded
        {"", R"(virustest :value "eq" "0")", true},
    };
    for (const Case& c : cases) {
        // Unloading first keeps a plug-in of the previous case out of the cases that want none,
        // and it comes before the library file is removed and installed anew.
        CAVPluginList::Instance().UnloadAll(true);
        if (*c.answers) {
            std::filesystem::remove_all(root_ + "/Plugins");
            Install(QM_FAKE_AVPLUGIN, "fake", "QMAV_ClamAVPlugin.so");
            WriteFile(Folder("fake") + "/answers.txt", c.answers);
            ASSERT_TRUE(CAVPluginList::Instance().Reload(AVPluginSettings{})) << LogText();
        }
        DispatchSession s;
        Prepare(s);
        EXPECT_EQ(s.Holds(R"("virustest", "relational")", c.test), c.expected) << c.answers << " " << c.test;
        EXPECT_EQ(s.CountLines(1355), 1);
        // The second script asks about the same message, and the log count must stay at 1: the
        // scan result is kept.
        s.Holds(R"("virustest")", "virustest");
        EXPECT_EQ(s.CountLines(1355), 1) << "once per message";
    }
}

} // namespace
