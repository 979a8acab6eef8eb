// What becomes of a fetched message whose end is confirmed: a header section
// past the header list's bounds is never searched in part, and such a
// message, like one that names no recipient of the account's domain, is
// neither stored nor deleted but left on the server and skipped, with a line
// in the session log and the System log. A message is deleted on the server
// only once delivered, and the duplicate key never takes one message for
// another that nothing tells it from.
#include "SMTPEngine/pop/tests/ScriptedPop.h"
#include "database/directory/PopSources.h"
#include "foundation/text/tests/HeaderPadding.h"

#include <algorithm>
#include <set>

namespace {

using poptest::Deleted;
using poptest::Occurrences;
using poptest::ScriptedPop;
using poptest::ServerMailbox;

using PopIntakeTest = poptest::ScriptedPopTest;

// Short fields "X-P00000: pppppppppp", numbered from first.
// A message with this header section and a body that names it.
std::string HeaderAndBody(const std::string& header, const std::string& body) {
    // The header passed in ends with CR LF, so the one added here makes the empty line before the
    // body; the last one puts the end mark of the reply on its own line.
    return header + "\r\n" + body + "\r\n";
}

// No dots are doubled, so a message given here must have no line that begins with a dot.
std::string ReplyCarrying(const std::string& message) { return "+OK\r\n" + message + ".\r\n"; }

// One header field of kilobyte values too many for the bytes kept.
std::string KilobyteFields() {
    std::string text;
    // 600 fields are well below the 1,000 a header list takes, so it is their more than 600,000
    // bytes that pass the bound and not their number.
    for (int i = 0; i < 600; ++i) text += "X-K: " + std::string(1000, 'k') + "\r\n";
    return text;
}

// Fields that fill the bytes a header list keeps to 5 bytes short: each
// counts its lower-case name with the colon ("x-k:") and its value.
std::string FieldsNearlyFillingTheBytes() {
    std::string text;
    size_t kept = 0;
    // The 200 held back keep the last value from going below zero length. The loop ends with kept
    // at most kMostHeaderBytes - 205, so the field after it has at least 196 characters and brings
    // the total to exactly 5 bytes short. The To field that follows counts 3 for "to:" and 12 for
    // its address, 15 in all, and no longer fits.
    while (kept + 4 + 1000 <= kMostHeaderBytes - 5 - 200) {
        text += "X-K: " + std::string(1000, 'k') + "\r\n";
        kept += 4 + 1000;
    }
    text += "X-K: " + std::string(kMostHeaderBytes - 5 - kept - 4, 'k') + "\r\n";
    return text;
}

std::string FieldFoldedPastItsBound() {
    std::string text = "X-Fold: start\r\n";
    // Each line is short, but unfolded they make one field of about 300 times 1,023 bytes, far
    // past the 65,536 kept of a field.
    for (int i = 0; i < 300; ++i) text += " " + std::string(1022, 'f') + "\r\n";
    return text;
}

// Most cases hide something that matters, a recipient or what tells two messages apart, behind the
// part of the header that is kept. Searching just that part could miss it, so such a message has
// to stay on the server whole. The last case sits exactly on the bound and must go through.
TEST_F(PopIntakeTest, AHeaderSectionPastItsBoundsIsLeftOnTheServerAndSkipped) {
    const std::string to = "To: bob@pop.test\r\n";
    // Four fields, which the counts in the log lines rest on: 1,200 of padding, one To or Received
    // and these four make 1,205, or 205 more than the 1,000 kept. In the last case 995 + 4 + 1
    // gives exactly 1,000.
    const std::string identity = "Message-ID: <m@far.test>\r\nFrom: a@far.test\r\nSubject: s\r\nDate: d\r\n";
    const std::string received = "Received: from out.test by in.test for <bob@pop.test>; Mon, 1 Jan 2024\r\n";
    // One unfolded line three times as long as the gatherer takes, so the bound is met inside a
    // line and not, as with the folded field, across many.
    const std::string longLine = "X-Big: " + std::string(3 * HeaderLineGatherer::kLongestHeaderLine, 'x') + "\r\n";
    // Where the account looks for its recipients. The bounds have to hold for each way, as each
    // reads the same header list.
    enum class Recipients { FromToAndCc, FromTheDefaultFields, FromReceived };
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        bool pipelining;
        Recipients recipients;
        // Numbers from 1; the messages not named here are expected to stay on the server.
        std::set<int> whole; // the messages stored and deleted
        const char* logged;
    } cases[] = {
        {"1,200 short fields before To, recipients from TO and CC",
         {HeaderAndBody(PaddingFields(1200) + to + identity, "one")},
         false,
         Recipients::FromToAndCc,
         {},
         "0 field(s) cut to 65536 bytes, 205 field(s) left out"},
        {"1,200 short fields before To, recipients from the default fields",
         {HeaderAndBody(PaddingFields(1200) + to + identity, "one")},
         true,
         Recipients::FromTheDefaultFields,
         {},
         "205 field(s) left out"},
        {"1,200 short fields before the Received naming the recipient",
         {HeaderAndBody(PaddingFields(1200) + received + identity, "one")},
         false,
         Recipients::FromReceived,
         {},
         "205 field(s) left out"},
        {"To as the 1,001st field",
         {HeaderAndBody(PaddingFields(1000) + to, "one")},
         false,
         Recipients::FromToAndCc,
         {},
         ""},
        {"To after fields filling the bytes kept to 5 bytes short",
         {HeaderAndBody(FieldsNearlyFillingTheBytes() + to, "one")},
         false,
         Recipients::FromToAndCc,
         {},
         "1 field(s) left out"},
        {"one field folded far past its bound",
         {HeaderAndBody(to + FieldFoldedPastItsBound() + identity, "one")},
         false,
         Recipients::FromTheDefaultFields,
         {},
         "1 field(s) cut to 65536 bytes, 0 field(s) left out"},
        {"a header line several times the bound",
         {HeaderAndBody(identity + longLine + to, "one")},
         false,
         Recipients::FromTheDefaultFields,
         {},
         "1 field(s) cut to 65536 bytes, 0 field(s) left out"},
        {"two messages to one address, To first and what tells them apart after 1,200 fields",
         {HeaderAndBody(to + PaddingFields(1200) + identity, "one"),
          HeaderAndBody(to + PaddingFields(1200, 7) + identity, "two")},
         true,
         Recipients::FromTheDefaultFields,
         {},
         ""},
        {"three messages with more header bytes than kept between two whole ones, pipelined",
         {HeaderAndBody(to + identity, "one"), HeaderAndBody(to + KilobyteFields(), "two"),
          HeaderAndBody(to + KilobyteFields(), "three"), HeaderAndBody(to + KilobyteFields(), "four"),
          HeaderAndBody(to + "Message-ID: <five@far.test>\r\n", "five")},
         true,
         Recipients::FromTheDefaultFields,
         {1, 5},
         ""},
        {"To as the 1,000th field is read",
         {HeaderAndBody(PaddingFields(995) + identity + to, "one")},
         false,
         Recipients::FromToAndCc,
         {1},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFresh();
        ServerMailbox mailbox;
        for (const std::string& message : c.messages)
            mailbox.messages.push_back({"u" + std::to_string(mailbox.messages.size() + 1), ReplyCarrying(message)});
        PopSourceRecord account = Deleting(0);
        // The three ways exclude each other: Received is switched on for one, the field list is
        // set for another, and the default leaves both alone.
        account.use_rcpt_received = c.recipients == Recipients::FromReceived;
        if (c.recipients == Recipients::FromToAndCc) account.RCPTHeaders = {"TO", "CC"};
        const auto session = [&] { return MailboxSession(mailbox, account, c.pipelining); };

        const auto [commands, log] = session();
        std::vector<std::string> stored = Queued(), want;
        for (const int n : c.whole) want.push_back(c.messages[n - 1]);
        std::sort(stored.begin(), stored.end());
        std::sort(want.begin(), want.end());
        // Compared inside EXPECT_TRUE, so a failure prints two counts and not header sections of
        // several hundred kilobytes.
        EXPECT_TRUE(stored == want) << "stored " << stored.size() << " of " << want.size();
        EXPECT_EQ(Deleted(commands), c.whole) << commands;
        EXPECT_TRUE(commands.ends_with("QUIT\n")) << commands;
        // Each whole message names bob alone, so it leaves one UIDL row and one recipient row. A
        // message left on the server must leave neither, or a later look at those tables would
        // take it for collected.
        EXPECT_EQ(Count("select count(*) from externalmailUIDLs"), int64_t(c.whole.size()));
        EXPECT_EQ(Count("select count(*) from externalmailrcpts"), int64_t(c.whole.size()));
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
        std::vector<std::string> left;
        for (size_t n = 1; n <= c.messages.size(); ++n) {
            if (c.whole.count(int(n))) continue;
            const std::string number = std::to_string(n), uidl = "u" + number;
            left.push_back(uidl);
            EXPECT_NE(log.find("The header section of message " + number + " is past the header list's bounds"),
                      std::string::npos)
                << n;
            EXPECT_EQ(Occurrences(systemLog_, "message " + number + " (UIDL " + uidl +
                                                  ") is left on the server and skipped from now on: its header "
                                                  "section is past the header list's bounds"),
                      1u)
                << systemLog_;
        }
        // The recipient must not be accepted even where To stands first and was kept: the bounds
        // are judged before any recipient is looked for.
        EXPECT_EQ(log.find("Recipient bob@pop.test accepted") != std::string::npos, !c.whole.empty());
        EXPECT_EQ(mailbox.Uidls(), left);

        // From now on they are not fetched, and nothing more is said of them
        // in the System log.
        const auto [again, laterLog] = session();
        EXPECT_EQ(again.find("RETR"), std::string::npos) << again;
        // The session log names each skipped message again in each session, while the System log
        // stays empty the second time.
        EXPECT_EQ(Occurrences(laterLog, "is left on the server: its header section is past the header list's bounds"),
                  left.size())
            << laterLog.substr(0, 4000);
        EXPECT_EQ(systemLog_, "");
        EXPECT_EQ(mailbox.Uidls(), left);
        EXPECT_EQ(Files(".LCK"), 0u);
    }
}

// Follows messages with complete headers to their end: delivered and deleted, discarded as
// collected before and deleted, or left on the server for want of a recipient. The second session
// then proves that none of them is fetched again.
TEST_F(PopIntakeTest, AMessageIsDeletedOnTheServerOnlyOnceDelivered) {
    const auto message = [](const std::string& header, const std::string& body) {
        // Each message begins with the same Received line, which names no recipient, so the cases
        // differ only in the fields given and the body.
        return "Received: from out.test by in.test; Mon, 1 Jan 2024\r\n" + header + "\r\n" + body + "\r\n";
    };
    struct Case {
        const char* name;
        std::vector<std::string> messages;
        const char* collectedBefore; // a duplicate key bob had, or ""
        std::set<int> delivered;
        // Not the same as delivered: the message collected before is deleted although nothing new
        // goes into the queue.
        std::set<int> deleted;
        std::set<int> left; // on the server and skipped
    } cases[] = {
        {"only another domain's recipient",
         {message("To: x@elsewhere.test\r\nMessage-ID: <far@far.test>\r\n", "other")},
         "",
         {},
         {},
         {1}},
        {"collected for each recipient before: discarded and deleted",
         {message("To: bob@pop.test\r\nMessage-ID: <seen@far.test>\r\n", "seen")},
         "seen@far.test",
         {},
         {1},
         {}},
        {"nothing tells two messages apart but their bodies: both delivered",
         {message("To: bob@pop.test\r\n", "first"), message("To: bob@pop.test\r\n", "second")},
         "d41d8cd98f00b204e9800998ecf8427e",
         {1, 2},
         {1, 2},
         {}},
        {"an empty Message-ID: From, Subject and Date tell them apart",
         {message("To: bob@pop.test\r\nMessage-ID: <>\r\nSubject: one\r\n", "first"),
          message("To: bob@pop.test\r\nMessage-ID: <>\r\nSubject: two\r\n", "second")},
         "",
         {1, 2},
         {1, 2},
         {}},
        {"a mailbox named twice in a message that nothing tells apart gets it once",
         {message("To: bob@pop.test, Bob <bob@pop.test>\r\nCc: carol@pop.test\r\n", "twice")},
         "",
         {1},
         {1},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartFresh();
        if (*c.collectedBefore) {
            PopRcptRecord bob;
            // The row ties the key to one mailbox of the domain. Bob is the one recipient of that
            // message, so nobody is left to deliver it to.
            bob.domainid = domainId_;
            bob.msgid = c.collectedBefore;
            bob.rcptid = "bob";
            ASSERT_TRUE(InsertPopRcpt(bob, *db_)) << db_->LastError();
        }
        ServerMailbox mailbox;
        for (const std::string& text : c.messages)
            mailbox.messages.push_back({"u" + std::to_string(mailbox.messages.size() + 1), ReplyCarrying(text)});
        PopSourceRecord account = Deleting(0);
        const auto session = [&] { return MailboxSession(mailbox, account, true); };

        const auto [commands, log] = session();
        std::vector<std::string> stored = Queued(), want;
        for (const int n : c.delivered) want.push_back(c.messages[n - 1]);
        std::sort(stored.begin(), stored.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(stored, want) << log;
        EXPECT_EQ(Deleted(commands), c.deleted) << commands;
        // A discarded message gets its UIDL recorded just like a delivered one; those left on the
        // server do not.
        EXPECT_EQ(Count("select count(*) from externalmailUIDLs"), int64_t(c.messages.size() - c.left.size()));
        for (const int n : c.left) {
            const std::string number = std::to_string(n);
            EXPECT_NE(
                log.find("No recipient of the account's domain: message " + number + " is neither stored nor deleted"),
                std::string::npos)
                << log;
            EXPECT_EQ(Occurrences(systemLog_, "message " + number + " (UIDL u" + number +
                                                  ") is left on the server and skipped from now on: it names no "
                                                  "recipient of the account's domain"),
                      1u)
                << systemLog_;
        }
        // One case alone has a single message that is delivered: the one that names bob twice.
        if (c.messages.size() == 1 && c.delivered.size() == 1) {
            EXPECT_NE(stored.front().find("twice"), std::string::npos);
            const std::string control = [&] {
                // Takes the first .ctl file found. If there is none the text stays empty and the
                // check below fails.
                for (const auto& entry : std::filesystem::recursive_directory_iterator(inbound_))
                    if (entry.path().extension() == ".ctl") {
                        std::ifstream file(entry.path(), std::ios::binary);
                        return std::string(std::istreambuf_iterator<char>(file), {});
                    }
                return std::string();
            }();
            // Two and not three: both mentions of bob in To count once, and carol is the second.
            EXPECT_NE(control.find("RecipientCount=2\r\n"), std::string::npos) << control;
        }

        // What was left stays left, and is not fetched again.
        const auto [again, laterLog] = session();
        EXPECT_EQ(again.find("RETR"), std::string::npos) << again;
        EXPECT_EQ(Occurrences(laterLog, "is left on the server: it names no recipient of the account's domain"),
                  c.left.size())
            << laterLog;
        // With the UIDLs of the left messages still there, an equal count means that all the
        // others were removed from the server.
        EXPECT_EQ(mailbox.messages.size(), c.left.size());
        EXPECT_EQ(Files(".LCK"), 0u);
    }
}

} // namespace
