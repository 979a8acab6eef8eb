// A header section is screened whole or not taken: the DATA rules see every
// field of a section within the header list's bounds, and a section past
// them is refused at the end of the data, whatever field comes after the
// bound and whatever it says.
#include "SMTPEngine/inbound/tests/SessionTestSupport.h"

#include "database/connection/MessageCodes.h"
#include "database/screendata/FilterScripts.h"
#include "foundation/text/HeaderList.h"
#include "foundation/text/tests/HeaderPadding.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using sessiontest::SessionTest;

// Runs whole SMTP dialogues against an inbound session over a socket pair and checks how a
// message's header section ends up: saved, refused by a DATA rule, or refused as too large. One
// rule, written once for the suite, looks for three marked fields. Send carries a header section
// from HELO to the final dot and returns the last reply, and TakeQueued then tells whether a
// message reached the Inbound directory. The cases place a marked field inside or past the bounds
// on field count, total bytes and field length.
const std::string kSaved = "250 Ok, message saved\r\n";
const std::string kRefusedByRule = "554 Refused by its header\r\n";
const std::string kTooLarge = "552 Message header section too large\r\n";

class HeaderBoundTest : public SessionTest {
protected:
    static void SetUpTestSuite() {
        SessionTest::SetUpTestSuite();
        if (!opened_) return;
        rule_.event = 6;
        rule_.ordinal = 1;
        rule_.reason = MessageReason::ContentFilter;
        rule_.name = "refuses by its header";
        // The anyof needs a single match, so a case can put X-Tail, Subject or From alone at the
        // bound and the reply still shows whether that field was screened.
        rule_.script =
            "require [\"quillmere\"];\n"
            "if anyof (header :contains \"x-tail\" \"refuse-me\", header :contains \"subject\" \"BUY-NOW\",\n"
            "          address :all :is \"from\" \"spoof@bank.test\")\n"
            "{ error \"554\" \"Refused by its header\"; }";
        EXPECT_TRUE(WriteScript(*db_, rule_)) << db_->LastError();
    }
    // Deletes the rule by the id held in rule_ before the base class's teardown, because the
    // deletion still needs db_.
    static void TearDownTestSuite() {
        if (opened_) EXPECT_TRUE(DeleteScript(*db_, rule_.id)) << db_->LastError();
        SessionTest::TearDownTestSuite();
    }
    void SetUp() override {
        SessionTest::SetUp();
        if (!Ready()) return;
        // A directory under the test's own install root, so that TakeQueued can count and delete
        // what it finds there without touching another queue.
        inbound_ = install_->Root() + "Inbound/";
        fs::create_directories(inbound_);
        CGlobalSettingsMap& directories = GlobalSettings("Directories");
        directories.SetString("Inbound", inbound_);
        directories.MergeChanges();
    }

    // Sends the bytes a piece at a time, each taken by the session before
    // the next: a large section never waits on a full socket buffer.
    static bool Feed(CRemoteSocket& session, int client, const std::string& bytes) {
        constexpr size_t kPiece = 16 * 1024;
        // The last piece may be shorter than 16 KiB: 40,000 bytes go as 16,384, 16,384 and 7,232.
        // Empty input sends nothing and counts as success.
        for (size_t at = 0; at < bytes.size(); at += kPiece) {
            const size_t length = std::min(kPiece, bytes.size() - at);
            const int before = session.BytesReceived();
            if (::send(client, bytes.data() + at, length, 0) != ssize_t(length)) return false;
            // One send may reach the session in several reads, so its own byte count decides when
            // the piece is in. A wait of ten seconds without an event gives up and returns false.
            while (session.BytesReceived() < before + int(length)) {
                qm::Waitable* handles[] = {session.SocketEventHandle()};
                if (qm::WaitForAny(handles, false, 10000) != 0u) return false;
                session.HandleNetworkEvents();
            }
        }
        return true;
    }

    // One message with the header section given; the reply to its data.
    std::string Send(const std::string& headers) {
        CRemoteSocket session;
        session.Bind(db_, 0, nullptr);
        int server = -1, client = -1;
        sessiontest::ConnectedPair(server, client);
        session.StartSession(qm::UniqueFd(server), 2525);
        std::string reply = sessiontest::ReadReply(client);
        const auto say = [&](const std::string& line) {
            return sessiontest::SayTo(session, client, line, sessiontest::ReadReply);
        };
        // A command goes out only while the last reply was a 2xx. After a refusal the remaining
        // ones are skipped and that refusal is what Send returns, so a broken envelope shows up as
        // a wrong reply in the test.
        for (const char* command :
             {"HELO client.example", "MAIL FROM:<s@example.org>", "RCPT TO:<r@example.com>", "DATA"})
            if (reply.rfind("2", 0) == 0) reply = say(command);
        // The header section must end with its own line end, since the "\r\n" added here is the
        // blank line that closes it. The dot is said separately, after Feed, so that its reply is
        // the verdict on the whole message.
        if (reply.rfind("354 ", 0) == 0)
            reply = Feed(session, client, headers + "\r\nbody\r\n") ? say(".") : "(data not taken)";
        session.Close();
        ::close(client);
        return reply;
    }

    // The messages the session committed to the queue (their control
    // files), which then go.
    int TakeQueued() {
        int queued = 0;
        for (const auto& entry : fs::directory_iterator(inbound_)) {
            if (entry.path().filename() == "HIWATER.MRK") continue;
            // Only control files are counted, but the message's other files are deleted as well,
            // so the next case starts with an empty queue. The HIWATER.MRK file stays.
            queued += entry.path().extension() == ".ctl";
            fs::remove(entry.path());
        }
        return queued;
    }

    static inline ScriptRecord rule_;
    std::string inbound_;
};

// `count` fields of 1,024 bytes of name and value as the list counts them
// ("x-k:" and 1,020 bytes), the last `shorter` bytes short.
std::string KilobyteFields(size_t count, size_t shorter) {
    std::string text;
    for (size_t i = 0; i < count; ++i)
        text += "X-K: " + std::string(1020 - (i + 1 == count ? shorter : 0), 'k') + "\r\n";
    return text;
}

TEST_F(HeaderBoundTest, ASectionPastItsBoundIsRefusedAndOneWithinItScreenedWhole) {
    const std::string tail = "X-Tail: refuse-me\r\n"; // "x-tail:" and its value: 16 bytes
    const std::string from = "From: spoof@bank.test\r\n";
    const std::string subject = "Subject: BUY-NOW\r\n";
    const std::string clean = "X-Tail: fine\r\nFrom: a@example.org\r\nTo: r@example.com\r\nSubject: hello\r\n";
    const std::string all = tail + "From: spoof@bank.test\r\nTo: r@example.com\r\nSubject: BUY-NOW\r\n";
    // As sent, without its line end, the field is 8 + (kLongestHeaderField - 18) + 10 bytes, which
    // is kLongestHeaderField exactly. The refused words stand at its very end, so a field cut
    // short would not match the rule.
    const std::string longest = "X-Tail: " + std::string(kLongestHeaderField - 18, 'v') + " refuse-me";
    struct Case {
        const char* name;
        std::string headers;
        std::string reply;
    };
    // The count bound lies between 996 + 4 = 1,000 fields, which are taken, and 997 + 4 = 1,001,
    // which are not. Cases past a bound expect the 552 even where the rule would have matched, so
    // the bound is seen to win over the rule.
    const Case cases[] = {
        {"no padding, the refused fields", all, kRefusedByRule},
        {"996 fields, then four clean ones: the most fields", PaddingFields(996) + clean, kSaved},
        {"996 fields, then the refused fields", PaddingFields(996) + all, kRefusedByRule},
        {"999 fields, then Subject as the last field kept", PaddingFields(999) + subject, kRefusedByRule},
        {"999 fields, then From as the last field kept", PaddingFields(999) + from, kRefusedByRule},
        {"997 fields, then four clean ones", PaddingFields(997) + clean, kTooLarge},
        {"1,000 fields, then the refused fields", PaddingFields(1000) + all, kTooLarge},
        {"1,000 fields, then Subject", PaddingFields(1000) + subject, kTooLarge},
        {"1,000 fields, then From", PaddingFields(1000) + from, kTooLarge},
        {"3,000 fields, then X-Tail", PaddingFields(3000) + tail, kTooLarge},
        {"fields filling the bytes kept, then X-Tail", KilobyteFields(kMostHeaderBytes / 1024, 16) + tail,
         kRefusedByRule},
        {"fields one byte past the bytes kept with X-Tail", KilobyteFields(kMostHeaderBytes / 1024, 15) + tail,
         kTooLarge},
        {"X-Tail as long as a field is kept", longest + "\r\n", kRefusedByRule},
        {"X-Tail one byte longer", longest + "!\r\n", kTooLarge},
        {"X-Tail longer than a line is kept", "X-Tail: " + std::string(2 * kLongestHeaderField, 'v') + " refuse-me\r\n",
         kTooLarge},
        {"X-Tail folded past the longest field",
         "X-Tail: start\r\n" +
             [] {
                 // Each line is a modest 1,001 bytes, but the 70 together make 70,070 bytes of a
                 // single field, so the length has to be counted across the folds.
                 std::string folds;
                 for (int i = 0; i < 70; ++i) folds += " " + std::string(1000, 'f') + "\r\n";
                 return folds;
             }() +
             " refuse-me\r\n",
         kTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // StatesAndReasons is compared as a whole below, so rows of an earlier case must be gone.
        Execute("delete from messages");
        EXPECT_EQ(Send(c.headers), c.reply);
        const bool saved = c.reply == kSaved;
        EXPECT_EQ(TakeQueued(), saved ? 1 : 0);
        if (c.reply == kTooLarge) {
            // Refused as a message past a limit, not as a rule's verdict.
            const std::vector<std::pair<int, int>> refused = {{kMsgRefused, int(MessageReason::LimitExceeded)}};
            EXPECT_EQ(StatesAndReasons(), refused);
        }
    }
}

} // namespace
