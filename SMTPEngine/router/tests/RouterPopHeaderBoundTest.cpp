// A queued fetched message is screened by the router only when its header
// list is whole: one past the list's bounds runs no rule and goes to the
// bad-message queue, kept, instead of being decided by part of its fields.
#include "SMTPEngine/pop/tests/PopDbTest.h"
#include "SMTPEngine/router/RouterThread.h"
#include "SMTPEngine/router/tests/RouterTestSupport.h"
#include "database/connection/MessageCodes.h"
#include "database/connection/MessagesSettings.h"
#include "database/messages/Transcripts.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/text/HeaderList.h"
#include "screening/rules/RulesMgr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace routerheaderbound {
namespace {

namespace fs = std::filesystem;

// The zeros are what Route answers when the pass left no row.
struct StoredRow {
    int state = 0;
    int64_t scriptId = 0;
    int64_t logId = 0;
};

// SetUp stores the one rule that every case is measured against. Route then queues a message,
// routes it and empties the table again, so the cases can share a router and a database without
// seeing each other's rows.
class RouterPopHeaderBoundTest : public poptest::PopDbTest {
protected:
    void SetUp() override {
        PopDbTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::create_directories(temp_ / "routertemp");
        Setting("Directories", "Temp", (temp_ / "routertemp").string() + "/");
        Setting("Directories", "Attachments", (temp_ / "att").string() + "/");
        Setting("Special", "MaxHopCount", "0");
        RefreshMessageStoreSettings();
        router_.UseDatabase(db_);
        // Rules left in the table would also run and could decide a message before the one under
        // test.
        Execute("delete from filters");
        ScriptRecord rule;
        rule.event = 6;
        rule.ordinal = 1;
        rule.name = "refuses by its header";
        rule.script =
            "require \"reject\"; require \"quillmere\";\r\n"
            "if header :contains \"x-tail\" \"refuse-me\" { reject \"refused by its header\"; }";
        // WriteScript fills in the id, so it is copied only afterwards. A failed write ends SetUp
        // fatally, and the test body does not run.
        ASSERT_TRUE(WriteScript(*db_, rule)) << db_->LastError();
        ruleId_ = rule.id;
        // The manager is told after the write, so that the next pass loads the new rule and not a
        // set it already holds.
        GetRulesMgr().MarkAllStagesDirty();
    }
    void TearDown() override {
        Execute("delete from filters");
        // The manager outlives this fixture, so it has to learn that the rule is gone before the
        // next test routes anything.
        GetRulesMgr().MarkAllStagesDirty();
        PopDbTest::TearDown();
    }

    // A fetched message for bob@pop.test, queued as the intake leaves it,
    // and routed; the one row it left.
    StoredRow Route(const std::string& headers) {
        // The serial number gives each case its own pair of files, starting with QM00000021.
        const std::string name = "QM0000002" + std::to_string(++serial_);
        // The headers already end in CRLF, so the CRLF in front of the text forms the empty line
        // that closes the header section.
        std::ofstream((inbound_ / (name + ".msg")).string(), std::ios::binary) << headers << "\r\nHello there\r\n";
        std::ofstream((inbound_ / (name + ".ctl")).string(), std::ios::binary)
            << "[Parameters]\r\nPOP3=1\r\nRecipientCount=1\r\nRemoteIP=5.6.7.8\r\n[RCPT1]\r\nrcpt=bob@pop.test\r\n";
        EXPECT_EQ(router_.RoutingPass(inbound_.string() + "/"), 1);
        StoredRow row;
        fb::Transaction tr(*db_->Handle());
        tr.Start();
        fb::Statement st(*db_->Handle(), tr);
        st.Execute("select state, scriptid, logid from messages");
        // Rows are counted instead of stopping at the first, so a duplicate fails the test. The
        // values returned are then those of the last row fetched.
        int rows = 0;
        while (st.Fetch()) {
            ++rows;
            row = {int(st.GetInt64(1)), st.GetInt64(2), st.GetInt64(3)};
        }
        tr.Commit();
        EXPECT_EQ(rows, 1);
        // Without this the next call would count this case's row too.
        Execute("delete from messages");
        return row;
    }
    static std::string TranscriptOf(int64_t logId) {
        MessageLogText text;
        EXPECT_TRUE(ReadMessageLog(*db_, logId, text)) << logId;
        return text.text;
    }

    CRouterThread router_{nullptr, nullptr, routertest::RouterServices()};
    int64_t ruleId_ = 0;
    int serial_ = 0;
};

// Builds count distinct, complete fields, from X-P00000 upwards. Each takes 22 characters with its
// CRLF, which fits well into the buffer, and stays far below the length bound, so padding tests
// the number of fields alone.
std::string Padding(size_t count) {
    std::string text;
    char line[48];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(line, sizeof line, "X-P%05zu: pppppppppp\r\n", i);
        text += line;
    }
    return text;
}

TEST_F(RouterPopHeaderBoundTest, OnlyAWholeHeaderListIsScreened) {
    const std::string tail = "X-Tail: refuse-me\r\n";
    const std::string rest = "From: sender@far.test\r\nTo: bob@pop.test\r\nSubject: fetched\r\n";
    struct Case {
        const char* name;
        std::string headers;
        int state;
        bool screened;
    };
    // X-Tail and the three fields of rest add four to the padding. 996 gives exactly 1000, which
    // is still whole, so the rule refuses the message. 1000 gives 1004, and 1200 with rest alone
    // gives 1203, both too many. The last case has only four fields, but one of them exceeds
    // kLongestHeaderField.
    const Case cases[] = {
        {"a clean section", "X-Tail: fine\r\n" + rest, kMsgQueued, true},
        {"the refused field as the last one kept", Padding(996) + tail + rest, kMsgRefused, true},
        {"the refused field past the most fields", Padding(1000) + tail + rest, kMsgBad, false},
        {"a clean section past the most fields", Padding(1200) + rest, kMsgBad, false},
        {"the refused field longer than a field is kept",
         "X-Tail: " + std::string(kLongestHeaderField, 'v') + " refuse-me\r\n" + rest, kMsgBad, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StoredRow row = Route(c.headers);
        const std::string transcript = TranscriptOf(row.logId);
        EXPECT_EQ(row.state, c.state) << transcript;
        // A message past the bounds keeps script id 0 even where it holds the refused text, which
        // shows that the rule did not decide it.
        EXPECT_EQ(row.scriptId, c.state == kMsgRefused ? ruleId_ : 0);
        // Both sides are true for a screened case and false for the others, so a bounds message
        // that is missing or out of place fails alike.
        EXPECT_EQ(transcript.find("The header section is past its bounds") == std::string::npos, c.screened)
            << transcript;
        // Not one stage ran for a section that is not whole.
        CStr started;
        started.FormatResource(1137, "IP");
        EXPECT_EQ(transcript.find(started.c_str()) != std::string::npos, c.screened) << transcript;
    }
}

} // namespace
} // namespace routerheaderbound
