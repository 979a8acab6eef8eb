// The quarantine report's links on the real database: a GET only shows what
// the link will do, a POST of the same link acts; each action's texts and
// lists; and a link acts on nothing but its own user's quarantine.
#include "database/connection/Records.h"
#include "database/connection/RecordsDb.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/fb/FbStatement.h"
#include "database/messages/MessageMarks.h"
#include "database/messages/Messages.h"
#include "database/messages/Quarantine.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "database/screendata/Lists.h"
#include "foundation/config/LanguageStrings.h"
#include "services/Services.h"
#include "testsupport/TestProgram.h"
#include "webpages/QuarantineManager.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageTestWorld.h"
#include "webpages/tests/PageXmlReader.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace quarantinemanagertest {
namespace {

// Drives the quarantine manager page through gtest, with rows written to the database and then
// read back. SetUp makes a domain, two users and one report key for each of them; a test then
// places held messages, builds a link from message id, user id, key and action, and sends it
// through Call as a GET or a POST. Checks run on two sides: the XML the page answers, and the
// message state and sender lists read afresh from the database. The expected wording comes from
// the English language strings by number, so the tests follow the texts when these are reworded.
std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }
// Fills the first "%s" of the text with the value. The text must contain one: without it find
// gives npos and replace throws std::out_of_range, which fails the test.
std::string Text(int id, const std::string& value) {
    std::string text = Text(id);
    text.replace(text.find("%s"), 2, value);
    return text;
}

using pagetest::Answer;
using pagetest::PageXml;

// gtest builds a new fixture for each test, so each starts with its own domain, users and report
// keys, and with empty sender lists. The unique tag in the domain's name keeps these rows apart
// from what other tests left in the shared database.
class QuarantineManagerTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be asked for here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        texts_ = std::make_unique<pagetest::ProjectLanguageTexts>();
        const std::string tag = Unique("q");
        alpha_ = DomainRecord();
        alpha_.Name = "alpha" + tag + ".test";
        ASSERT_TRUE(WriteDomain(Db(), alpha_, 0));
        ann_ = pagetest::AddUser(Db(), "ann", alpha_.id);
        bob_ = pagetest::AddUser(Db(), "bob", alpha_.id);
        // The call fills in the key that the links carry as guid. Both reports exist before a test
        // adds its messages, so a message's date alone decides whether it lies before or after the
        // report.
        ASSERT_TRUE(InsertQuarantineReport(Db(), annKey_, ann_));
        ASSERT_TRUE(InsertQuarantineReport(Db(), bobKey_, bob_));
    }
    void TearDown() override { texts_.reset(); }

    // A quarantined message for the user from the sender, an hour before
    // the reports (or, with a negative age, after them).
    int64_t Quarantined(int64_t userId, MessageQuarant quarant, const std::string& sender = "eve@evil.example",
                        int64_t ageSeconds = 3600, bool withBody = true) {
        MessageRecord m;
        m.touserid = userId;
        m.todomainid = alpha_.id;
        m.state = kMsgQuarantined;
        m.quarant = quarant;
        m.rcptto = "user@" + alpha_.Name;
        m.mailfrom = sender;
        m.fromuser = sender.substr(0, sender.find('@'));
        m.fromdomain = sender.substr(sender.find('@') + 1);
        // The markup is deliberate: the page must escape it to stay well formed, and the reader
        // must get the same characters back.
        m.subject = "Cheap <b>pills</b>";
        m.destination = "L:" + std::to_string(alpha_.id);
        // An age of 3600 dates the message an hour back, -3600 an hour ahead of now.
        m.datetime = fb::Timestamp::FromUnixTime(std::time(nullptr) - ageSeconds);
        // The counter gives each body its own file name, so a later message in the same test does
        // not overwrite an earlier one's body.
        if (withBody)
            m.messageFile =
                bodies_.WriteFile("m" + std::to_string(++bodyCount_) + ".eml", "Subject: pills\r\n\r\nBuy.\r\n")
                    .string();
        // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions
        // returning void. The id returned is the one the write put into the record.
        EXPECT_TRUE(WriteMessage(m, Db(), false, false)) << Db().LastError();
        return m.id;
    }

    struct Row {
        int state = 0, quarant = 0;
    };
    // Reads the row anew from the database, so a check sees what the page stored and not the
    // record the test wrote.
    Row Read(int64_t id) {
        MessageRecord m;
        EXPECT_TRUE(ReadMessageWithMarks(m, Db(), id));
        return {m.state, StoredNumber(m.quarant)};
    }
    std::vector<std::string> Listed(int64_t userId, ListType type) {
        std::vector<ListEntryRecord> list;
        EXPECT_TRUE(ReadList(Db(), userId, type, list));
        std::vector<std::string> values;
        for (const auto& entry : list) values.push_back(entry.Value);
        return values;
    }

    // The values go in as they are, without URL encoding, so a test can also pass a malformed key.
    std::string Link(int64_t msgId, int64_t userId, const std::string& key, const std::string& action) const {
        return "view=quarantine_manager&msgid=" + std::to_string(msgId) + "&userid=" + std::to_string(userId) +
               "&guid=" + key + "&action=" + action;
    }
    // No session: the link alone. A POST carries the same query.
    Answer Open(const std::string& query) { return Call(query, false); }
    Answer Confirm(const std::string& query) { return Call(query, true); }
    // GET and POST differ here only in the posted text: empty for the one, a bare root element for
    // the other.
    Answer Call(const std::string& query, bool post) {
        return pagetest::CallPage<CQuarantineManager>(Db(), program_.Get(), {}, "", query, post ? "<root/>" : "");
    }

    std::unique_ptr<pagetest::ProjectLanguageTexts> texts_;
    qmtest::TestProgram program_;
    qmtest::TempDir bodies_{"qmbodies"};
    int bodyCount_ = 0;
    DomainRecord alpha_;
    int64_t ann_ = 0, bob_ = 0;
    std::string annKey_, bobKey_;
};

TEST_F(QuarantineManagerTest, OpeningALinkShowsWhatItWillDoAndChangesNothing) {
    const int64_t m = Quarantined(ann_, MessageQuarant::User);
    // One message serves all five links, which works only because opening a link leaves it held.
    // The state is checked inside the loop, so the trace names the action that broke this.
    for (const char* action : {"release", "exempt", "block", "delete", "deleteall"}) {
        SCOPED_TRACE(action);
        const Answer answer = Open(Link(m, ann_, annKey_, action));
        ASSERT_EQ(answer.error, "");
        const PageXml page(answer.xml);
        ASSERT_TRUE(page.WellFormed()) << answer.xml;
        EXPECT_EQ(page.One("/root/Error"), "0");
        EXPECT_EQ(page.One("/root/Message"), "");
        EXPECT_EQ(page.One("/root/Domain"), std::to_string(alpha_.id));
        EXPECT_EQ(page.One("/root/Pending/@action"), action);
        EXPECT_EQ(page.One("/root/Pending/Guid"), annKey_);
        EXPECT_EQ(page.Count("/root/URLs"), 1u);
        // deleteall is not about a single message, so no sender or subject is expected for it.
        if (std::string(action) != "deleteall") {
            EXPECT_EQ(page.One("/root/Pending/Sender"), "eve@evil.example");
            EXPECT_EQ(page.One("/root/Pending/Subject"), "Cheap <b>pills</b>");
        }
        EXPECT_EQ(Read(m).state, kMsgQuarantined);
    }
    EXPECT_TRUE(Listed(ann_, ListType::UserWhite).empty());
    EXPECT_TRUE(Listed(ann_, ListType::UserBlack).empty());
}

TEST_F(QuarantineManagerTest, EachActionActsOnlyWhenConfirmed) {
    struct Case {
        const char* action;
        int state, quarant;
        int16_t listType; // 0: none
        std::vector<int> texts;
        bool withSender;
    };
    // The texts stand in the order the page joins them. For the two actions that also write a
    // sender list, the first text names the sender.
    const Case cases[] = {
        {"release", kMsgQueued, 3, 0, {1443}, false},
        {"exempt", kMsgQueued, 3, StoredNumber(ListType::UserWhite), {1444, 1443}, true},
        {"block", kMsgDeleted, 5, StoredNumber(ListType::UserBlack), {1441, 1442}, true},
        {"delete", kMsgDeleted, 5, 0, {1442}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        // Each action gets its own sender, so an entry made by one cannot influence the next, and
        // the list can be compared with exactly one value.
        const std::string sender = std::string(c.action) + "@senders.example";
        const int64_t m = Quarantined(ann_, MessageQuarant::User, sender);
        const Answer answer = Confirm(Link(m, ann_, annKey_, c.action));
        const PageXml page(answer.xml);
        ASSERT_TRUE(page.WellFormed()) << answer.xml;
        std::string expected;
        // For exempt this gives text 1444 with the sender filled in, a space, then text 1443; for
        // release just text 1443.
        for (size_t i = 0; i < c.texts.size(); ++i) {
            if (i) expected += " ";
            expected += c.withSender && i == 0 ? Text(c.texts[i], sender) : Text(c.texts[i]);
        }
        EXPECT_EQ(page.One("/root/Message"), expected);
        EXPECT_EQ(page.One("/root/Error"), "0");
        EXPECT_EQ(page.One("/root/Domain"), std::to_string(alpha_.id));
        EXPECT_EQ(Read(m).state, c.state);
        EXPECT_EQ(Read(m).quarant, c.quarant);
        if (c.listType)
            EXPECT_EQ(Listed(ann_, FromStoredNumber<ListType>(c.listType)), std::vector<std::string>{sender});
        // The same link again: the message is gone from the quarantine.
        const PageXml again(Confirm(Link(m, ann_, annKey_, c.action)).xml);
        EXPECT_EQ(again.One("/root/Error"), "1");
    }
    // Without its body a held message stays held: sent, it could only fail.
    // So too when the row names a body whose record is gone.
    for (const bool recordGone : {false, true}) {
        for (const char* action : {"release", "exempt"}) {
            SCOPED_TRACE(std::string(action) + (recordGone ? " with the body record gone" : " without the body"));
            // The flag doubles as withBody: false writes a message that never had a body, true
            // writes one with a body whose record is then deleted, leaving msgbodyid pointing at
            // nothing.
            const int64_t bodiless = Quarantined(ann_, MessageQuarant::User, "eve@evil.example", 3600, recordGone);
            if (recordGone)
                Exec("delete from messagebodies where id=(select msgbodyid from messages where id=" +
                     std::to_string(bodiless) + ")");
            const PageXml page(Confirm(Link(bodiless, ann_, annKey_, action)).xml);
            // Searched for and not compared whole, so the same check serves both actions whatever
            // else the answer says.
            EXPECT_NE(page.One("/root/Message").find(Text(7571)), std::string::npos) << page.One("/root/Message");
            EXPECT_EQ(Read(bodiless).state, kMsgQuarantined);
            EXPECT_EQ(Read(bodiless).quarant, 1);
        }
    }
    // The loop above checks only the error flag of a repeated link; this also pins the wording.
    const int64_t released = Quarantined(ann_, MessageQuarant::User);
    Confirm(Link(released, ann_, annKey_, "release"));
    const PageXml twice(Confirm(Link(released, ann_, annKey_, "release")).xml);
    EXPECT_EQ(twice.One("/root/Message"), Text(1519));
    EXPECT_EQ(twice.One("/root/Error"), "1");
}

TEST_F(QuarantineManagerTest, DeleteAllKeepsWhatCameAfterTheReport) {
    const int64_t older = Quarantined(ann_, MessageQuarant::User);
    // Dated an hour ahead, so it is later than the report made in SetUp.
    const int64_t newer = Quarantined(ann_, MessageQuarant::User, "late@evil.example", -3600);
    const int64_t virus = Quarantined(ann_, MessageQuarant::Admin);
    const int64_t bobs = Quarantined(bob_, MessageQuarant::User);
    // The message id is 0: user and key alone determine what is deleted.
    const PageXml page(Confirm(Link(0, ann_, annKey_, "deleteall")).xml);
    EXPECT_EQ(page.One("/root/Message"), Text(1695));
    EXPECT_EQ(page.One("/root/Error"), "0");
    EXPECT_EQ(Read(older).state, kMsgDeleted);
    EXPECT_EQ(Read(newer).state, kMsgQuarantined);
    EXPECT_EQ(Read(virus).state, kMsgQuarantined);
    EXPECT_EQ(Read(bobs).state, kMsgQuarantined);
}

TEST_F(QuarantineManagerTest, ALinkActsOnNothingButItsOwnUsersQuarantine) {
    const int64_t mine = Quarantined(ann_, MessageQuarant::User);
    const int64_t bobs = Quarantined(bob_, MessageQuarant::User);
    const int64_t virus = Quarantined(ann_, MessageQuarant::Admin);
    struct Refused {
        const char* what;
        int64_t msg;
    };
    const Refused messages[] = {{"another user's message", bobs}, {"a virus-quarantined message", virus}};
    struct Action {
        const char* action;
        std::string text;
    };
    // Exempt and block answer in two parts, one for the list and one for the message, and here
    // both parts are refusals. The same texts are expected for both messages, so the answer does
    // not tell which reason applied.
    const Action actions[] = {{"release", Text(1519)},
                              {"exempt", Text(1537) + " " + Text(1519)},
                              {"block", Text(1496) + " " + Text(1507)},
                              {"delete", Text(1507)}};
    for (const Refused& r : messages) {
        for (const Action& a : actions) {
            SCOPED_TRACE(std::string(r.what) + ", " + a.action);
            const PageXml page(Confirm(Link(r.msg, ann_, annKey_, a.action)).xml);
            EXPECT_EQ(page.One("/root/Message"), a.text);
            EXPECT_EQ(page.One("/root/Error"), "1");
            // The sender of a message outside the link's reach must not be shown.
            EXPECT_EQ(page.Count("/root/Pending/Sender"), 0u);
            EXPECT_EQ(Read(r.msg).state, kMsgQuarantined);
        }
    }
    // A refused exempt or block must not leave its list entry behind either.
    EXPECT_TRUE(Listed(ann_, ListType::UserWhite).empty());
    EXPECT_TRUE(Listed(ann_, ListType::UserBlack).empty());
    EXPECT_TRUE(Listed(bob_, ListType::UserWhite).empty());

    // Invalid links: nothing done, nothing said about the user.
    const std::string invalid[] = {
        Link(mine, bob_, annKey_, "release"),                                          // a changed user id
        "view=quarantine_manager&msgid=" + std::to_string(mine) + "&userid=" + std::to_string(ann_) + "&action=release",
        "view=quarantine_manager&msgid=" + std::to_string(mine) + "&guid=" + annKey_ + "&action=release",
        "view=quarantine_manager&msgid=" + std::to_string(mine) + "&userid=" + std::to_string(ann_) + "&guid=" + annKey_,
        Link(mine, ann_, std::string(32, 'F'), "release"),
        Link(mine, ann_, annKey_ + "' or '1'='1", "release"),
        "view=quarantine_manager&msgid=" + std::to_string(mine) + "&userid=99999999999999999999&guid=" + annKey_ +
            "&action=release",
    };
    // The cases are a key that belongs to another user, a missing guid, userid or action, an
    // unknown key, a key with SQL text appended, and a user id of twenty digits, too large for 64
    // bits. GET must refuse them as POST does.
    for (const std::string& query : invalid) {
        for (const bool post : {false, true}) {
            SCOPED_TRACE(query + (post ? " (POST)" : " (GET)"));
            const Answer answer = Call(query, post);
            // An invalid link is answered with an ordinary page carrying the error flag, not with
            // a thrown error.
            EXPECT_EQ(answer.error, "");
            const PageXml page(answer.xml);
            EXPECT_EQ(page.One("/root/Error"), "1");
            EXPECT_EQ(page.One("/root/Message"), Text(1516));
            EXPECT_EQ(page.One("/root/Domain"), "0");
            EXPECT_EQ(page.Count("/root/Pending"), 0u);
        }
    }
    EXPECT_EQ(Read(mine).state, kMsgQuarantined);

    // An expired report's links are invalid as well.
    {
        // The inner block ends the database call, with its deletion committed, before the page is
        // asked.
        DbCall call(Db());
        call.St().Prepare("delete from quarantine_reports where guid=?");
        call.St().Set(1, annKey_);
        call.St().Execute();
        call.Commit();
    }
    // Message, user and key still match, and the message is still held; only the report's row is
    // gone, so that alone makes the link invalid.
    const PageXml expired(Confirm(Link(mine, ann_, annKey_, "release")).xml);
    EXPECT_EQ(expired.One("/root/Message"), Text(1516));
    EXPECT_EQ(expired.One("/root/Domain"), "0");
    EXPECT_EQ(Read(mine).state, kMsgQuarantined);
}

// The two halves of exempt are independent: the white list entry is refused because the sender is
// already on the black list, yet the message is queued. The answer therefore joins a refusal
// (1537) with a success (1443), and the error flag is 1 although the message was released.
TEST_F(QuarantineManagerTest, ExemptOfABlockedSenderStillReleases) {
    ListEntryRecord blocked;
    blocked.ownerid = ann_;
    blocked.listtype = ListType::UserBlack;
    blocked.Value = "eve@evil.example";
    ASSERT_TRUE(WriteListEntry(Db(), blocked, ann_));
    const int64_t m = Quarantined(ann_, MessageQuarant::User);
    const PageXml page(Confirm(Link(m, ann_, annKey_, "exempt")).xml);
    EXPECT_EQ(page.One("/root/Message"), Text(1537) + " " + Text(1443));
    EXPECT_EQ(page.One("/root/Error"), "1");
    EXPECT_EQ(Read(m).state, kMsgQueued);
    EXPECT_TRUE(Listed(ann_, ListType::UserWhite).empty());
}

} // namespace
} // namespace quarantinemanagertest
