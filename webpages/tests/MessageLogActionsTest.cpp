// The actions of the message row pages: what each does to the rows for each
// caller, the token, the rights and the bulk forms' batches.
#include "webpages/tests/MessageLogTestSupport.h"

#include "database/connection/SmtpDB.h"
#include "database/messages/MessageBodies.h"
#include "database/messages/Quarantine.h"
#include "foundation/files/QueueFiles.h"
#include "services/Services.h"
#include "services/SystemMessage.h"

#include <filesystem>

namespace msglogtest {
namespace {

// Helpers over the shared fixture. The tests pick rows by property, run one action through the
// page and compare the stored row before and after. State numbers as the tests use them: 2 queued,
// 3 delivered, 4 failed, 5 bad, 6 held, 7 deleted, 10 deferred, 11 in the holding queue.
class MessageActions : public MessageLogTest {
protected:
    // Builds the query for an action on chosen rows and runs it as the caller. `more` is put in as
    // it stands before the token, so it must start with "&". The token is always added, so a test
    // of a missing or wrong one has to call Run itself.
    std::string Act(const std::string& view, const std::string& action, const std::vector<int64_t>& ids,
                    const Caller& caller, std::string* error = nullptr, const std::string& more = {}) {
        std::string selected;
        // Ids are joined by commas with none leading: {7, 9} gives "7,9", and no ids give an empty
        // Selected.
        for (int64_t id : ids) selected += (selected.empty() ? "" : ",") + std::to_string(id);
        return Run("view=" + view + "&Action=" + action + "&Selected=" + selected + more + Token(), caller, error);
    }
    // Picks a held row by quarantine and recipient: quarant 1 is the user's own quarantine, 2 the
    // administrative one.
    const Row& Quarantined(int quarant, int64_t touser) {
        return Find([&](const Row& r) { return r.state == 6 && r.quarant == quarant && r.touser == touser; });
    }
};

TEST_F(MessageActions, EachActionChangesItsRowsForItsCaller) {
    const Row& annHeld = Quarantined(1, ann_);
    const Row& annAdminHeld = Quarantined(2, ann_);
    const Row& cyHeld = Quarantined(1, cy_);
    const Row& cyAdminHeld = Quarantined(2, cy_);
    const Row& annDelivered = Find([&](const Row& r) { return r.state == 3 && r.quarant == 0 && r.touser == ann_; });
    const Row& deferred = Find([&](const Row& r) { return r.state == 10 && r.fromuser == ann_; });
    // State 6 is left out so that the redelivery cases work on an ordinary message and not on a
    // held one, which has rules of its own.
    const Row& withBody = Find([&](const Row& r) { return r.body && r.state != 6 && r.touser == ann_; });
    // One action by one caller on one row. Minus one stands for "as stored" because 0 is a real
    // expected value: a retry sets retryat to 0.
    struct Case {
        const char* name;
        std::string view;
        std::string action;
        Caller caller;
        int64_t id;
        int refusal;         // the refusal's text, 0 for none
        int state, quarant;  // -1: as stored
        int64_t retryat;     // -1: as stored (99)
        int attempts;        // -1: as stored (3)
        std::string element; // a result element the answer holds
        bool listed;         // whether rows follow
    };
    // The answer says what was done: messages released or deleted, and those left as they were.
    const std::string released = "<Release><Success>1</Success><Failed>0</Failed></Release>";
    // A row the caller may see but not release is counted as failed and is no error; a row out of
    // the caller's reach is refused with a text instead.
    const std::string notReleased = "<Release><Success>0</Success><Failed>1</Failed></Release>";
    // Release moves a held row from state 6 to 2 and marks quarant 1 as 3, or 2 as 4; a user's
    // delete gives state 7 and quarant 5. Retry sets retryat to 0 and takes attempts from 3 to 4,
    // while Reprocess clears the time without counting an attempt. The last case has "release" in
    // lower case: action names are matched by case, and an unknown one still lists the rows
    // without an error.
    const std::vector<Case> cases = {
        {"release by the user", "quarantine_ajax", "Release", Ann(), annHeld.id, 0, 2, 3, -1, -1, released, true},
        {"delete by the user", "quarantine_ajax", "Delete", Ann(), annHeld.id, 0, 7, 5, -1, -1,
         "<Delete><Success>1</Success><Failed>0</Failed></Delete>", true},
        {"release of another's message", "quarantine_ajax", "Release", Ann(), cyHeld.id, 7654, -1, -1, -1, -1, "",
         false},
        {"the user does not release from the administrative quarantine", "quarantine_ajax", "Release", Ann(),
         annAdminHeld.id, 0, -1, -1, -1, -1, notReleased, true},
        {"nor retry it", "message_log_ajax", "Retry", Ann(), annAdminHeld.id, 0, -1, -1, -1, -1, "", true},
        {"nor redeliver it", "message_log_ajax", "Redeliver", Ann(), annAdminHeld.id, 0, -1, -1, -1, -1,
         "<Redeliver><Success>0</Success><Failed>1</Failed></Redeliver>", true},
        {"admin of alpha releases alpha's inbound held mail", "admin_quarantine_ajax", "Release", AdminOfAlpha(),
         annAdminHeld.id, 0, 2, 4, -1, -1, released, true},
        {"admin of alpha, beta's held mail", "admin_quarantine_ajax", "Release", AdminOfAlpha(), cyAdminHeld.id, 7650,
         -1, -1, -1, -1, "", false},
        {"a user on the administrative page", "admin_quarantine_ajax", "Delete", Ann(), annAdminHeld.id, 7651, -1, -1,
         -1, -1, "", false},
        {"release of a delivered message changes nothing", "quarantine_ajax", "Release", Ann(), annDelivered.id, 0, -1,
         -1, -1, -1, notReleased, true},
        {"retry", "remote_message_queue_ajax", "Retry", Ann(), deferred.id, 0, 2, -1, 0, 4, "", true},
        {"retry of a bad message", "bad_message_queue_ajax", "RetryBad", Global(), deferred.id, 0, 2, -1, 0, 4, "",
         true},
        {"reprocess", "holding_queue_ajax", "Reprocess", Ann(), deferred.id, 0, -1, -1, 0, -1, "", true},
        {"fail silently", "remote_message_queue_ajax", "FailSilent", Ann(), deferred.id, 0, 4, -1, -1, -1, "", true},
        {"redeliver with a body", "message_log_ajax", "Redeliver", Ann(), withBody.id, 0, 2, -1, 0, 4,
         "<Redeliver><Success>1</Success><Failed>0</Failed></Redeliver>", true},
        {"redeliver of another's message: neither done nor left, no error", "message_log_ajax", "Redeliver", Cy(),
         withBody.id, 0, -1, -1, -1, -1, "<Redeliver><Success>0</Success><Failed>0</Failed></Redeliver>", true},
        {"an unknown action does nothing", "message_log_ajax", "release", Ann(), annHeld.id, 0, -1, -1, -1, -1, "",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases act on the same row, so the fixture is set up again for each; otherwise a
        // row released by one case would no longer be held for the next. The table keeps ids by
        // value, taken before this.
        SetUp();
        // The stored values are read after the set-up and before the action, as they are what -1
        // is compared with.
        const Stored before = Read(c.id);
        std::string error;
        const std::string xml =
            Act(c.view, c.action, {c.id}, c.caller, &error, "&user=" + std::to_string(c.caller.userId));
        // The whole error string is compared, with the "|" that ends each text, so a second
        // message after the expected one would also fail the case.
        EXPECT_EQ(error, c.refusal == 0 ? "" : Text(c.refusal) + "|");
        const Stored after = Read(c.id);
        EXPECT_EQ(after.state, c.state < 0 ? before.state : c.state);
        EXPECT_EQ(after.quarant, c.quarant < 0 ? before.quarant : c.quarant);
        EXPECT_EQ(after.retryat, c.retryat < 0 ? before.retryat : c.retryat);
        EXPECT_EQ(after.attempts, c.attempts < 0 ? before.attempts : c.attempts);
        if (!c.element.empty()) {
            EXPECT_NE(xml.find(c.element), std::string::npos) << xml;
        }
        // After a refusal nothing is asked about the rows, so `listed` has no effect in those
        // cases.
        if (c.refusal == 0) {
            EXPECT_EQ(xml.find("<Page>") != std::string::npos, c.listed) << xml;
        }
    }
}

// A message held in beta's user quarantine, sent by bob of alpha: neither
// bob nor alpha's administrator releases, re-sends or withdraws it, on any
// page; cy's side does.
TEST_F(MessageActions, AHeldMessageIsItsRecipientsSides) {
    // The row is required to have a body, so that a redelivery that does nothing cannot be put
    // down to a missing one.
    const Row& held = Find([&](const Row& r) {
        return r.state == 6 && r.quarant == 1 && r.fromuser == bob_ && r.touser == cy_ && r.body;
    });
    const Caller bob{"bob", false, false, bob_};
    struct Case {
        const char* view;
        const char* action;
        Caller caller;
        // True when the action must alter at least one of the stored fields compared at the end of
        // the loop.
        bool changes;
        std::string element; // what the answer holds; "" when refused
        int refusal = 0;     // the refusal's text
    };
    // Not theirs: neither done nor left.
    const std::string noRedelivery = "<Redeliver><Success>0</Success><Failed>0</Failed></Redeliver>";
    // There are two ways of being turned away. Retry, Fail, Release and Delete end in an error,
    // 7654 for the user and 7650 for the administrator. Redeliver gives no error but an answer
    // with both counts at 0, so the row is not even reported as left.
    const std::vector<Case> cases = {
        {"message_log_ajax", "Retry", bob, false, "", 7654},
        {"remote_message_queue_ajax", "Retry", AdminOfAlpha(), false, "", 7650},
        {"bad_message_queue_ajax", "RetryBad", AdminOfAlpha(), false, "", 7650},
        {"message_log_ajax", "Redeliver", bob, false, noRedelivery},
        {"message_log_ajax", "Redeliver", AdminOfAlpha(), false, noRedelivery},
        {"message_log_ajax", "Fail", bob, false, "", 7654},
        {"remote_message_queue_ajax", "FailSilent", AdminOfAlpha(), false, "", 7650},
        {"admin_quarantine_ajax", "Release", AdminOfAlpha(), false, "", 7650},
        {"admin_quarantine_ajax", "Delete", AdminOfAlpha(), false, "", 7650},
        // The recipient's side, as before.
        {"message_log_ajax", "Retry", Cy(), true, "<Page>"},
        {"message_log_ajax", "Redeliver", AdminOfBoth(), true,
         "<Redeliver><Success>1</Success><Failed>0</Failed></Redeliver>"},
        {"remote_message_queue_ajax", "FailSilent", AdminOfBoth(), true, "<Page>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.view) + " " + c.action + " by " + c.caller.name);
        SetUp();
        const Stored before = Read(held.id);
        std::string error;
        const std::string xml =
            Act(c.view, c.action, {held.id}, c.caller, &error, "&user=" + std::to_string(c.caller.userId));
        const Stored after = Read(held.id);
        // An empty element marks a refused case: the error must then be exactly the refusal's
        // text. In the other cases there must be no error, and the element must be in the answer.
        if (c.element.empty()) {
            EXPECT_EQ(error, Text(c.refusal) + "|") << xml;
        } else {
            EXPECT_EQ(error, "");
            EXPECT_NE(xml.find(c.element), std::string::npos) << xml;
        }
        // The body id is compared too, so a re-send that only gave the row another body would
        // count as a change.
        const bool same = after.state == before.state && after.quarant == before.quarant &&
                          after.retryat == before.retryat && after.attempts == before.attempts &&
                          after.msgbodyid == before.msgbodyid;
        EXPECT_EQ(!same, c.changes);
    }
}

// Sends the same release without a token and with a wrong one. It goes through Run because Act
// would add the valid token.
TEST_F(MessageActions, ActionsNeedTheToken) {
    const Row& annHeld = Quarantined(1, ann_);
    for (const std::string& token : {std::string(), std::string("&QMToken=wrong")}) {
        std::string error;
        Run("view=quarantine_ajax&user=" + std::to_string(ann_) +
                "&Action=Release&Selected=" + std::to_string(annHeld.id) + token,
            Ann(), &error);
        // This refusal is an HTTP status and not one of the page's texts, so it has no "|" after
        // it.
        EXPECT_EQ(error, "HTTP 403");
        // The caller owns the message and could release it with the token, so the row still being
        // held is due to the token alone.
        EXPECT_EQ(Read(annHeld.id).state, 6);
    }
}

// Listing a sender also moves the held message: white-listing releases it and black-listing
// deletes it. The two results are counted apart, so a listing that fails does not stop the
// release.
TEST_F(MessageActions, ListingSendersNeedsTheUsersOwnMessage) {
    const Row& annHeld = Quarantined(1, ann_);
    const Row& cyHeld = Quarantined(1, cy_);
    struct Case {
        const char* name;
        std::string view;
        std::string action;
        Caller caller;
        // The user whose list the sender is to go on, which need not be the caller.
        int64_t user;
        int64_t id;
        std::string counts;
        bool listed;
        int state;  // afterwards
        int reason; // why the row was left, 0 when listed
    };
    // In the last two cases the message is released (state 2) although no entry is added: once
    // because the list's user is 0, once because the message went to someone else. Both give
    // reason 7576.
    const std::vector<Case> cases = {
        {"white-list on the quarantine", "quarantine_ajax", "Whitelist", Ann(), ann_, annHeld.id,
         "<WhiteList><Added>1</Added><Failed>0</Failed></WhiteList>", true, 2, 0},
        {"white-list on the log: counts, no rows", "message_log_ajax", "Whitelist", Ann(), ann_, annHeld.id,
         "<WhiteList><Added>1</Added><Failed>0</Failed></WhiteList>", false, 2, 0},
        {"black-list deletes", "quarantine_ajax", "Blacklist", Ann(), ann_, annHeld.id,
         "<BlackList><Added>1</Added><Failed>0</Failed></BlackList>", true, 7, 0},
        {"user 0 lists nothing", "quarantine_ajax", "Whitelist", Global(), 0, annHeld.id,
         "<WhiteList><Added>0</Added><Failed>1</Failed></WhiteList>", true, 2, 7576},
        {"another recipient's message counts as failed", "message_log_ajax", "Whitelist", Global(), ann_, cyHeld.id,
         "<WhiteList><Added>0</Added><Failed>1</Failed></WhiteList>", false, 2, 7576},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Clears both list types first, so the count at the end of the loop is what this case
        // added and nothing else.
        Exec("delete from lists where listtype in (20, 21)");
        std::string error;
        // The two parameters differ only in case: User is the owner of the list, user is the
        // caller's own id. Swapping them would test another right.
        const std::string xml = Act(c.view, c.action, {c.id}, c.caller, &error,
                                    "&User=" + std::to_string(c.user) + "&user=" + std::to_string(c.caller.userId));
        EXPECT_TRUE(error.empty()) << error;
        EXPECT_NE(xml.find(c.counts), std::string::npos) << xml;
        EXPECT_EQ(xml.find("<Page>") != std::string::npos, c.listed);
        EXPECT_EQ(Read(c.id).state, c.state);
        // The held message goes with the listing, and the answer counts it.
        const std::string moved = c.state == 2 ? "Release" : "Delete";
        EXPECT_NE(xml.find("<" + moved + "><Success>1</Success><Failed>0</Failed></" + moved + ">"), std::string::npos)
            << xml;
        // With a reason the exact element is searched for. Without one only the opening "<NotDone"
        // is, and the next check then demands that it is absent, so a NotDone with some other text
        // is caught as well.
        const std::string why = c.reason ? "<NotDone count=\"1\">" + Text(c.reason) + "</NotDone>" : "<NotDone";
        EXPECT_EQ(xml.find(why) != std::string::npos, c.reason != 0) << xml;
        // Derived from the answer's own count, so that what the page reports is held against the
        // rows in the lists table.
        const int64_t expectedEntries = c.counts.find("<Added>1") != std::string::npos ? 1 : 0;
        EXPECT_EQ(Int("select count(*) from lists where listtype in (20, 21)"), expectedEntries);
    }
    // Listing for a user the caller may not reach is refused, with the
    // release of that user's held message.
    SetUp();
    std::string error;
    Act("quarantine_ajax", "Whitelist", {cyHeld.id}, Ann(), &error,
        "&User=" + std::to_string(cy_) + "&user=" + std::to_string(ann_));
    EXPECT_EQ(error, Text(7654) + "|");
}

// Works through the "All" forms, which take their rows from the page's filter and not from
// Selected. Expected numbers come from counts taken before the action or from Oracle over the
// fixture's rows, never from the answer itself.
TEST_F(MessageActions, BulkActionsTakeTheWholeFilterOnly) {
    // Counted before the action. The remote queue page covers states 10 and 2, so these two are
    // the rows taken and the rows left.
    const int64_t inState10 = Int("select count(*) from messages where state=10");
    const int64_t inState2 = Int("select count(*) from messages where state=2");
    // RetryAll: only the deferred rows lose their retry time; the queued
    // ones of the queue are left, and said to be.
    // Each "All" form says how many rows it took and how many it left.
    const auto counts = [](const char* element, int64_t done, int64_t notDone) {
        return "<" + std::string(element) + "><Success>" + std::to_string(done) + "</Success><Failed>" +
               std::to_string(notDone) + "</Failed></" + element + ">";
    };
    std::string xml = Run("view=remote_message_queue_ajax&Action=RetryAll" + Token(), Global());
    EXPECT_NE(xml.find(counts("RetryAll", inState10, inState2)), std::string::npos) << xml;
    EXPECT_NE(xml.find("<NotDone count=\"" + std::to_string(inState2) + "\">" + Text(7572) + "</NotDone>"),
              std::string::npos)
        << xml;
    // The fixture stores 99 as the retry time, so a zero marks a row the action has touched.
    EXPECT_EQ(Int("select count(*) from messages where retryat=0"), inState10);
    // The rows stay in state 10: RetryAll only clears the time, where Retry on a single row also
    // moves it to state 2.
    EXPECT_EQ(Int("select count(*) from messages where retryat=0 and state<>10"), 0);

    // DeleteAll on the quarantine within a day range deletes only that day's held rows.
    SetUp();
    const Row& held = Quarantined(1, ann_);
    const fb::Timestamp day = fb::Timestamp::FromUnixTime(held.utc);
    // The day is sent as a calendar date, while dayStart below is reckoned in UTC. With another
    // time zone the two could mean different days. The call to tzset makes the new TZ take effect.
    setenv("TZ", "UTC", 1);
    tzset();
    char range[160];
    // Start and end are the same date, so this also shows that the end day belongs to the range.
    std::snprintf(range, sizeof range,
                  "&custom_date=1&start_year=%d&start_month=%d&start_day=%d&end_year=%d&end_month=%d&end_day=%d",
                  day.Year(), day.Month(), day.Day(), day.Year(), day.Month(), day.Day());
    // Cuts the time down to midnight UTC: 200000 % 86400 is 27200, which gives 172800, the start
    // of the third day since the epoch.
    const int64_t dayStart = held.utc - held.utc % 86400;
    const auto expected = Oracle(
        [&](const Row& r) { return r.state == 6 && r.quarant == 1 && r.utc >= dayStart && r.utc < dayStart + 86400; });
    // The fixture may already hold rows deleted from the user quarantine, so the check below is on
    // the increase.
    const int64_t deletedBefore = Int("select count(*) from messages where state=7 and quarant=5");
    Run("view=quarantine_ajax&Action=DeleteAll" + std::string(range) + Token(), Global());
    EXPECT_EQ(Int("select count(*) from messages where state=7 and quarant=5"),
              deletedBefore + int64_t(expected.size()));
    for (int64_t id : expected) EXPECT_EQ(Read(id).state, 7);

    // RetryBadAll returns the bad messages to the queue, those whose body is kept.
    SetUp();
    const auto badKept = Oracle([](const Row& r) { return r.state == 5 && r.body; });
    const auto badBare = Oracle([](const Row& r) { return r.state == 5 && !r.body; });
    // Both groups must have rows, or the counts of done and left, and the loops below, would prove
    // nothing.
    ASSERT_FALSE(badKept.empty());
    ASSERT_FALSE(badBare.empty());
    xml = Run("view=bad_message_queue_ajax&Action=RetryBadAll" + Token(), Global());
    // The answer's element is RetryAll although the action is RetryBadAll.
    EXPECT_NE(xml.find(counts("RetryAll", int64_t(badKept.size()), int64_t(badBare.size()))), std::string::npos) << xml;
    EXPECT_NE(xml.find("<NotDone count=\"" + std::to_string(badBare.size()) + "\">" + Text(7560) + "</NotDone>"),
              std::string::npos)
        << xml;
    for (int64_t id : badKept) EXPECT_EQ(Read(id).state, 2) << id;
    for (int64_t id : badBare) EXPECT_EQ(Read(id).state, 5) << id;
    // No other queued row has a zero retry time, so the action reached only the bad messages with
    // a body.
    EXPECT_EQ(Int("select count(*) from messages where state=2 and retryat=0"), int64_t(badKept.size()));

    // A bulk action without a state condition is refused and changes nothing.
    // Every "All" form reads each row of its filter to count what it leaves.
    for (const char* action : {"ReprocessAll", "RetryBadAll", "FailAll", "RetryAll", "DeleteAll"}) {
        SetUp();
        std::string error;
        Run("view=message_log_ajax&Action=" + std::string(action) + Token(), Global(), &error);
        EXPECT_NE(error.find("filter on the message state"), std::string::npos) << action << " " << error;
        // Looks for the traces of a retry (time 0) and of a failure (state 4). Only the rows the
        // fixture itself has in state 4 may turn up.
        EXPECT_EQ(Int("select count(*) from messages where retryat=0 or state=4"),
                  int64_t(Oracle([](const Row& r) { return r.state == 4; }).size()))
            << action;
        EXPECT_EQ(Int("select count(*) from messages where state=7"),
                  int64_t(Oracle([](const Row& r) { return r.state == 7; }).size()))
            << action;
    }
    // With one, ReprocessAll clears the retry time of the filter's rows.
    SetUp();
    xml = Run("view=holding_queue_ajax&Action=ReprocessAll" + Token(), Global());
    // The holding queue is state 11. All of its rows are taken, so the count of rows left is 0.
    EXPECT_NE(xml.find(counts("ReprocessAll", int64_t(Oracle([](const Row& r) { return r.state == 11; }).size()), 0)),
              std::string::npos)
        << xml;
    EXPECT_EQ(Int("select count(*) from messages where retryat=0"),
              int64_t(Oracle([](const Row& r) { return r.state == 11; }).size()));
    // An administrator's user view of the administrative quarantine deletes nothing.
    SetUp();
    Run("view=admin_quarantine_ajax&Action=DeleteAll&user=" + std::to_string(ann_) + Token(), AdminOfAlpha());
    // Rows deleted from the administrative quarantine are looked for by quarant 6. A count of 0
    // also relies on the fixture having no such row to begin with.
    EXPECT_EQ(Int("select count(*) from messages where state=7 and quarant=6"), 0);
}

// Another writer changes a row between the page's read of a batch and its update. The page must
// leave that row as the other writer set it and still carry on with the rest.
TEST_F(MessageActions, FailAllSkipsARowAnotherWriterChangedAndFailsTheRest) {
    const auto queued = Oracle([](const Row& r) { return r.state == 2 || r.state == 10; });
    // One row is taken by the other writer, and at least one more is needed to show that the batch
    // goes on.
    ASSERT_GE(queued.size(), 2u);
    const int64_t taken = *queued.begin();
    // A second connection changes one row of the batch after the batch was read.
    CSmtpDB other;
    ASSERT_TRUE(OpenDatabase(other));
    const std::string xml =
        Run("view=remote_message_queue_ajax&Action=FailAll" + Token(), Global(), nullptr, [&](CMessageLog& page) {
            // The page runs this hook once it has read a batch, which puts the other change at the
            // critical moment without threads or waiting.
            page.m_afterBatchRead = [&] {
                DbCall call(other);
                call.St().Prepare("update messages set state=3 where id=?");
                call.St().Set(1, taken);
                call.St().Execute();
                // Committed within the hook, so the page meets a finished change and not an open
                // transaction on the row.
                call.Commit();
            };
        });
    CloseDatabase(other);
    EXPECT_NE(xml.find("<Page>"), std::string::npos);
    // State 3 must survive; a 4 here would mean that the page wrote over a change it had not seen.
    EXPECT_EQ(Read(taken).state, 3);
    for (int64_t id : queued)
        if (id != taken) {
            EXPECT_EQ(Read(id).state, 4) << id;
        }
}

// The selection holds a row the caller may fail, followed by one he may not. The action is all or
// nothing: the permitted row comes first and must still be unchanged after the refusal.
TEST_F(MessageActions, FailSilentStoppedByARightsFailureChangesNoRow) {
    const Row& own = Find([&](const Row& r) { return r.state == 10 && r.fromuser == ann_; });
    // State 4 is left out, since a row that had already failed would look unchanged even if the
    // action had reached it.
    const Row& foreign = Find([&](const Row& r) { return r.touser == cy_ && r.fromuser != ann_ && r.state != 4; });
    std::string error;
    Act("remote_message_queue_ajax", "FailSilent", {own.id, foreign.id}, Ann(), &error,
        "&user=" + std::to_string(ann_));
    EXPECT_EQ(error, Text(7654) + "|");
    EXPECT_EQ(Read(own.id).state, own.state);
    EXPECT_EQ(Read(foreign.id).state, foreign.state);
}

// The failure notice as the engine would send it, recorded.
struct NoticeRecord {
    int calls = 0;
    std::string transcript;
    std::string file;
    std::string fileContent;
    bool fileExisted = false;
    const CSystemMessageQueue* messages = nullptr;
};
NoticeRecord g_notice;

// Stands in for the engine's notice. The file is checked and read during the call because the page
// removes it afterwards. It also sets the failed state itself, so the state the test reads at the
// end comes from here and not from the page.
bool RecordNotice(const std::string& transcript, const std::string& file, CSmtpDB& db,
                  const CSystemMessageQueue& messages, const MessageRecord& message) {
    ++g_notice.calls;
    g_notice.messages = &messages;
    g_notice.transcript = transcript;
    g_notice.file = file;
    g_notice.fileExisted = std::filesystem::exists(file);
    g_notice.fileContent = qmtest::ReadFile(file);
    return SetMsgState(db, message.id, kMsgFailed);
}

TEST_F(MessageActions, FailHandsTheMessageToTheNoticeAndLeavesNoFile) {
    // A folder of its own, so that finding it empty at the end proves that the page left no
    // temporary file behind.
    qmtest::TempDir temp("qmfailtmp");
    qm::SetTempFolder(temp.Str() + "/");
    const Row& first = rows_[0]; // with a body and the transcript
    ASSERT_TRUE(first.body);
    const CSystemMessageQueue messages(nullptr);
    Services services;
    services.failureNotice = &RecordNotice;
    services.systemMessages = &messages;
    webtest::TestRequest r("GET", "view=message_log_ajax&Action=Fail&Selected=" + std::to_string(first.id) + Token(),
                           {}, {}, &Db());
    // The request is put together by hand and not through Run, because the page has to get this
    // test's services, with the recording notice and the queue.
    r.data.Init(&r.response, &r.log, &r.file, &r.http, &Db(), &services);
    r.data.User().isAdmin = r.data.User().isGlobalAdmin = true;
    // Must be the token that Token() put in the query, or the action would be refused before the
    // notice is reached.
    r.data.Browser().token = kToken;
    CMessageLog page(r.data);
    PageDescriptor descriptor;
    EXPECT_EQ(page.HandleRequest(descriptor), 0);
    EXPECT_EQ(g_notice.calls, 1);
    // The notice is built through the program's queue.
    EXPECT_EQ(g_notice.messages, &messages);
    EXPECT_TRUE(g_notice.fileExisted);
    // The file handed over holds the stored message unaltered, byte for byte as in the fixture's
    // body file.
    EXPECT_EQ(g_notice.fileContent, qmtest::ReadFile(body_));
    // The transcript with its file paths hidden.
    EXPECT_NE(g_notice.transcript.find("550 no such user"), std::string::npos) << g_notice.transcript;
    EXPECT_EQ(g_notice.transcript.find("/var/spool/qm/"), std::string::npos) << g_notice.transcript;
    EXPECT_FALSE(std::filesystem::exists(g_notice.file));
    EXPECT_TRUE(std::filesystem::is_empty(temp.Path()));
    EXPECT_EQ(Read(first.id).state, 4);
    qm::SetTempFolder("");
}

// Marking as junk writes the stored message to the spam folder and sets the row's bayes mark. The
// mark keeps a repeat from writing a second file.
TEST_F(MessageActions, MarkAsJunkCopiesTheStoredMessageOnce) {
    qmtest::TempDir spam("qmbayes");
    GlobalSettings("Directories").SetString("BayesSpam", spam.Str());
    // The ham folder lies inside the spam folder. The loops below do not descend into it and pick
    // by the .msg extension, so it does not upset the count.
    GlobalSettings("Directories").SetString("BayesHam", spam.Str() + "/ham");
    GlobalSettings("Directories").MergeChanges();
    std::filesystem::create_directories(spam.Path() / "ham");
    const Row& kept = Find([&](const Row& r) { return r.body && r.touser == ann_; });
    // A message without a stored body has nothing to copy and is counted as failed, while the
    // other one in the same request is still learned.
    const Row& bare = Find([&](const Row& r) { return !r.body && r.touser == ann_; });
    std::string xml =
        Act("quarantine_ajax", "MarkAsJunk", {kept.id, bare.id}, Ann(), nullptr, "&user=" + std::to_string(ann_));
    EXPECT_NE(xml.find("<BayesLearning><Spam>1</Spam><Failed>1</Failed></BayesLearning>"), std::string::npos) << xml;
    // The answer has only the counts; this action is not followed by the rows.
    EXPECT_EQ(xml.find("<Page>"), std::string::npos);
    EXPECT_EQ(Read(kept.id).bayes, 1);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(spam.Path()))
        if (entry.is_regular_file() && entry.path().extension() == ".msg") files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex("qm[0-9]{9}\\.msg")));
    std::string stored;
    ASSERT_TRUE(ReadMsgBody(stored, Db(), Read(kept.id).msgbodyid));
    EXPECT_EQ(qmtest::ReadFile(files[0]), stored);
    // SpamAssassin's learner takes it (a scratch Bayes database).
    qmtest::TempDir bayes("qmsalearn");
    std::string learned;
    // Runs the real sa-learn, which must be installed and on the path. Its database goes to a
    // scratch folder, so the machine's own Bayes data is left alone.
    EXPECT_EQ(qmtest::RunShell("sa-learn --dbpath " + bayes.Str() + "/bayes --spam " + files[0].string(), &learned), 0);
    EXPECT_NE(learned.find("Learned tokens from 1 message"), std::string::npos) << learned;
    // Again: counted as learned, no second file.
    xml = Act("quarantine_ajax", "MarkAsJunk", {kept.id}, Ann(), nullptr, "&user=" + std::to_string(ann_));
    EXPECT_NE(xml.find("<Spam>1</Spam><Failed>0</Failed>"), std::string::npos) << xml;
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(spam.Path()))
        if (entry.path().extension() == ".msg") ++count;
    EXPECT_EQ(count, 1u);
    // Not junk: another user's message is neither learned nor counted as his.
    xml = Act("quarantine_ajax", "MarkAsNotJunk", {kept.id}, Cy(), nullptr, "&user=" + std::to_string(cy_));
    EXPECT_NE(xml.find("<NonSpam>0</NonSpam><Failed>0</Failed>"), std::string::npos) << xml;
    EXPECT_EQ(Read(kept.id).bayes, 1);
    // These settings are global to the program, so they are changed back from the scratch folder
    // before other tests run.
    GlobalSettings("Directories").SetString("BayesSpam", "");
    GlobalSettings("Directories").SetString("BayesHam", "");
    GlobalSettings("Directories").MergeChanges();
}

} // namespace
} // namespace msglogtest
