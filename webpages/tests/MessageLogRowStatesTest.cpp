// What a row's state and stored body let the message pages do, on the real
// database: for delivered, failed, released-then-failed and deferred mail,
// with and without the body the archiving may drop, each action as the
// recipient and as his domain's administrator. A row offers exactly what
// is done; what is not done stays as stored, sends no failure notice and
// says why in words. What sends or releases asks for the body in every
// state; a held message sent out is released and shown so. Then the "All"
// forms and what they answer, the lists' actions on rows not held, and
// the state the pages show.
#include "database/connection/GlobalSettings.h"
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/messages/MessageRecord.h"
#include "database/messages/Messages.h"
#include "services/Services.h"
#include "services/SystemMessage.h"
#include "testsupport/TestSupport.h"
#include "webpages/MessageLog.h"
#include "webpages/tests/MessagePageFixture.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageXmlReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace rowstatestest {
namespace {

using pagetest::Answer;
using pagetest::Caller;
using pagetest::PageXml;

int g_notices = 0;

// The engine's failure notice, counted; it fails the row as the engine's does.
bool CountNotice(const std::string&, const std::string&, CSmtpDB& db, const CSystemMessageQueue&,
                 const MessageRecord& message) {
    ++g_notices;
    return SetMsgState(db, message.id, kMsgFailed);
}

struct RowKind {
    const char* name;
    int state, quarant;
    bool body;
};

enum class Who { User, DomainAdmin, Global };

const char* Name(Who who) {
    return who == Who::User ? "user@example" : who == Who::DomainAdmin ? "da@example" : "the global administrator";
}

class MessageLogRowStates : public pagetest::MessagePageTest {
protected:
    void SetUp() override {
        pagetest::MessagePageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (example_.id == 0) MakeWorld();
        Services& services = program_.Get();
        services.failureNotice = &CountNotice;
        services.systemMessages = &messages_;
        g_notices = 0;
        std::filesystem::create_directories(bayes_.Path() / "ham");
        SetBayesFolders(bayes_.Str(), bayes_.Str() + "/ham");
    }
    void TearDown() override {
        SetBayesFolders("", "");
        pagetest::MessagePageTest::TearDown();
    }

    static void SetBayesFolders(const std::string& spam, const std::string& ham) {
        GlobalSettings("Directories").SetString("BayesSpam", spam);
        GlobalSettings("Directories").SetString("BayesHam", ham);
        GlobalSettings("Directories").MergeChanges();
    }

    void MakeWorld() {
        example_.Name = Unique("example") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), example_, 0));
        user_ = pagetest::AddUser(Db(), "user", example_.id);
        da_ = pagetest::AddUser(Db(), "da", example_.id, {example_.id});
        CSettingsMap rights(&Db(), example_.id);
        rights.Load("UserRights", example_.id, false);
        rights.SetString("AllowViewMsgLog", "YES");
        rights.SetString("AllowManageQuarantine", "YES");
        ASSERT_TRUE(rights.Save(false));
    }

    // A new message for user@example in the row's state; its id.
    int64_t Store(const RowKind& row) {
        MessageRecord m;
        m.state = int16_t(row.state);
        m.quarant = FromStoredNumber<MessageQuarant>(int16_t(row.quarant));
        m.touserid = user_;
        m.todomainid = example_.id;
        m.rcptto = "user@" + example_.Name;
        m.fromuser = "ann";
        m.fromdomain = "far.example";
        m.mailfrom = "ann@far.example";
        m.subject = row.name;
        m.destination = "L:" + std::to_string(example_.id);
        m.datetime = fb::Timestamp::FromUnixTime(std::time(nullptr) - 60);
        if (row.body) m.messageFile = files_.WriteFile(Unique("m") + ".eml", "Subject: kept\r\n\r\nbody\r\n").string();
        EXPECT_TRUE(WriteMessage(m, Db(), false, false)) << Db().LastError();
        Exec("update messages set retryat=99, attempts=3 where id=" + std::to_string(m.id));
        return m.id;
    }

    Caller As(Who who) const {
        return who == Who::User          ? Caller{user_, false, false}
               : who == Who::DomainAdmin ? Caller{da_, true, false}
                                         : Caller{0, true, true};
    }
    std::string Scope(Who who) const {
        return who == Who::User ? "&user=" + std::to_string(user_) : "&domain=" + std::to_string(example_.id);
    }
    Answer Call(Who who, const std::string& query) {
        return pagetest::CallPage<CMessageLog>(Db(), program_.Get(), As(who), kToken, query);
    }
    // state|quarant|retryat|bayes
    std::string Stored(int64_t id) {
        return pagetest::RowsText(Db(), "select state, quarant, retryat, bayes from messages where id=?", id);
    }
    static std::string StoredText(int state, int quarant, int retryat, int bayes) {
        return std::to_string(state) + "|" + std::to_string(quarant) + "|" + std::to_string(retryat) + "|" +
               std::to_string(bayes) + "|\n--\n";
    }
    // state/quarant/retryat/attempts
    std::string Sent(int64_t id) {
        return pagetest::RowsText(
            Db(), "select state || '/' || quarant || '/' || retryat || '/' || attempts from messages where id=?", id);
    }
    static std::string SentText(int state, int quarant, int retryat, int attempts) {
        return std::to_string(state) + "/" + std::to_string(quarant) + "/" + std::to_string(retryat) + "/" +
               std::to_string(attempts) + "|\n--\n";
    }
    // The action on the selected rows, in the caller's log.
    Answer Act(Who who, const std::string& action, const std::string& selected, const std::string& more = "") {
        return Call(who, "view=message_log_ajax&XMLHTTP=1&Action=" + action + "&Selected=" + selected + Scope(who) +
                             more + "&QMToken=" + kToken);
    }
    // The actions marked "+" in outcomes, which holds one mark per action.
    static std::set<std::string> MarkedDone(const std::vector<std::string>& actions, const char* outcomes) {
        std::set<std::string> done;
        for (size_t i = 0; i < actions.size(); ++i)
            if (outcomes[i] == '+') done.insert(actions[i]);
        return done;
    }
    // Which of the actions the row offers in the caller's log.
    std::set<std::string> OfferedOf(Who who, int64_t id, const std::vector<std::string>& actions) {
        std::set<std::string> offered;
        for (const std::string& name : Offered(who, id))
            if (std::find(actions.begin(), actions.end(), name) != actions.end()) offered.insert(name);
        return offered;
    }
    // What was done answers no NotDone; what was not, its reason alone.
    static void ExpectNotDone(const Answer& answer, bool done, const std::string& reason) {
        const PageXml page(answer.xml);
        if (done)
            EXPECT_EQ(page.Count("/root/NotDone"), 0u) << answer.xml;
        else
            EXPECT_EQ(page.All("/root/NotDone"), std::vector<std::string>{reason}) << answer.xml;
    }
    // The element of a selected action's counts.
    static std::string CountsElement(const std::string& action) {
        if (action == "RetryBad") return "Retry";
        if (action == "MarkAsJunk" || action == "MarkAsNotJunk") return "BayesLearning";
        return action;
    }
    // The names the row offers in the caller's log.
    std::set<std::string> Offered(Who who, int64_t id) {
        const Answer answer = Call(who, "view=message_log_ajax&page_size=1000" + Scope(who));
        EXPECT_EQ(answer.error, "");
        std::istringstream in(PageXml(answer.xml).One("/root/Message[@id='" + std::to_string(id) + "']/@actions"));
        std::set<std::string> names;
        for (std::string name; in >> name;) names.insert(name);
        return names;
    }

    static inline DomainRecord example_;
    static inline int64_t user_ = 0, da_ = 0;
    static inline qmtest::TempDir files_{"qmrowstates"};
    qmtest::TempDir bayes_{"qmrowstatesbayes"};
    const CSystemMessageQueue messages_{nullptr};
};

TEST_F(MessageLogRowStates, EachActionIsOfferedAndDoneOnlyWhereTheRowsStateAndBodyTakeIt) {
    const std::vector<std::string> actions = {"Fail",      "FailSilent", "Reprocess",    "Retry",
                                              "Redeliver", "MarkAsJunk", "MarkAsNotJunk"};
    // One mark per action, in that order: "+" done; else why not: "D" it
    // was delivered, "F" it has failed already, "B" its body is no longer
    // kept, "A" only an administrator sends it again.
    struct Case {
        RowKind row;
        Who who;
        const char* outcomes;
    };
    const RowKind delivered{"delivered, its body kept", kMsgDelivered, 0, true};
    const RowKind deliveredBare{"delivered, its body gone", kMsgDelivered, 0, false};
    const RowKind failed{"failed, its body kept", kMsgFailed, 0, true};
    const RowKind failedBare{"failed, its body gone", kMsgFailed, 0, false};
    const RowKind releasedFailed{"released, then failed, its body gone", kMsgFailed, 3, false};
    const RowKind deferred{"deferred", kMsgDeferred, 0, true};
    const Case cases[] = {
        {delivered, Who::User, "DDDAA++"},      {delivered, Who::DomainAdmin, "DDD++++"},
        {deliveredBare, Who::User, "DDDBBBB"},  {deliveredBare, Who::DomainAdmin, "DDDBBBB"},
        {failed, Who::User, "FF+++++"},         {failed, Who::DomainAdmin, "FF+++++"},
        {failedBare, Who::User, "FF+BBBB"},     {failedBare, Who::DomainAdmin, "FF+BBBB"},
        {releasedFailed, Who::User, "FF+BBBB"}, {deferred, Who::User, "+++++++"},
    };
    auto reason = [&](char mark) { return Text(mark == 'D' ? 7561 : mark == 'F' ? 7562 : mark == 'B' ? 7560 : 7567); };
    for (const Case& c : cases) {
        const std::set<std::string> done = MarkedDone(actions, c.outcomes);
        {
            SCOPED_TRACE(std::string("offered on ") + c.row.name + " to " + Name(c.who));
            EXPECT_EQ(OfferedOf(c.who, Store(c.row), actions), done);
        }
        for (size_t i = 0; i < actions.size(); ++i) {
            const std::string& action = actions[i];
            SCOPED_TRACE(action + " on " + c.row.name + " by " + Name(c.who));
            const int64_t id = Store(c.row);
            g_notices = 0;
            const Answer answer = Act(c.who, action, std::to_string(id));
            ASSERT_EQ(answer.error, "");
            const PageXml page(answer.xml);
            const bool goes = c.outcomes[i] == '+';
            int state = c.row.state, retryat = 99, bayes = 0;
            if (goes && (action == "Fail" || action == "FailSilent")) state = kMsgFailed;
            if (goes && (action == "Retry" || action == "Redeliver")) state = kMsgQueued, retryat = 0;
            if (goes && action == "Reprocess") retryat = 0;
            if (goes && action == "MarkAsJunk") bayes = 1;
            if (goes && action == "MarkAsNotJunk") bayes = 2;
            EXPECT_EQ(Stored(id), StoredText(state, c.row.quarant, retryat, bayes));
            // A notice goes with a failure that is done, and never otherwise.
            EXPECT_EQ(g_notices, goes && action == "Fail" ? 1 : 0);
            ExpectNotDone(answer, goes, goes ? "" : reason(c.outcomes[i]));
            if (!goes) EXPECT_EQ(page.One("/root/NotDone/@count"), "1");
            // The counts: the row done, or left.
            const std::string counts = "/root/" + CountsElement(action);
            EXPECT_EQ(page.One(counts + "/Success") + page.One(counts + "/Spam") + page.One(counts + "/NonSpam"),
                      goes ? "1" : "0")
                << answer.xml;
            EXPECT_EQ(page.One(counts + "/Failed"), goes ? "0" : "1");
        }
    }
}

// The "All" forms take the same decision: a delivered row stays as it is.
TEST_F(MessageLogRowStates, TheAllFormsPassOverWhatTheRowsStateKeepsFromThem) {
    const int64_t delivered = Store({"delivered", kMsgDelivered, 0, true});
    const int64_t deferred = Store({"deferred", kMsgDeferred, 0, true});
    const std::string token = std::string("&QMToken=") + kToken;
    Answer answer =
        Call(Who::DomainAdmin, "view=message_log_ajax&good=1&Action=ReprocessAll" + Scope(Who::DomainAdmin) + token);
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(Stored(delivered), StoredText(kMsgDelivered, 0, 99, 0));
    EXPECT_EQ(Stored(deferred), StoredText(kMsgDeferred, 0, 0, 0));
    answer = Call(Who::User, "view=message_log_ajax&good=1&Action=FailAll" + Scope(Who::User) + token);
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(Stored(delivered), StoredText(kMsgDelivered, 0, 99, 0));
    EXPECT_EQ(Stored(deferred), StoredText(kMsgFailed, 0, 0, 0));
    EXPECT_EQ(g_notices, 0);
}

// The state shown is the one in force; the quarantine's part is a detail.
TEST_F(MessageLogRowStates, TheViewAndTheLogShowTheStateInForce) {
    struct Case {
        RowKind row;
        int stateText, quarantineText; // 0: no detail
        const char* success;
        const char* failure;
    };
    const Case cases[] = {
        {{"released, then failed", kMsgFailed, 3, true}, 53, 67, "0", "1"},
        {{"released, then delivered", kMsgDelivered, 4, true}, 52, 67, "1", "0"},
        {{"released, still queued", kMsgQueued, 3, true}, 51, 67, "1", "0"},
        {{"in the administrators' quarantine", kMsgQuarantined, 2, true}, 55, 66, "0", "1"},
        {{"in his own quarantine", kMsgQuarantined, 1, true}, 55, 0, "0", "1"},
        {{"deleted from his quarantine", kMsgDeleted, 5, true}, 56, 0, "0", "0"},
        {{"delivered", kMsgDelivered, 0, true}, 52, 0, "1", "0"},
        {{"held by a rule", kMsgHeld, 0, true}, 60, 0, "0", "0"},
        // Sent out of a quarantine with its mark of being held left as it was.
        {{"delivered, marked as in the administrators' quarantine", kMsgDelivered, 2, true}, 52, 0, "1", "0"},
        {{"queued, marked as in his own quarantine", kMsgQueued, 1, true}, 51, 0, "0", "0"},
        {{"failed, marked as in the administrators' quarantine", kMsgFailed, 2, true}, 53, 0, "0", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row.name);
        const int64_t id = Store(c.row);
        const std::string detail = c.quarantineText ? Text(c.quarantineText) : "";
        const PageXml view(Call(Who::User, "view=view_message&id=" + std::to_string(id)).xml);
        EXPECT_EQ(view.One("/root/MessageState"), Text(c.stateText));
        EXPECT_EQ(view.One("/root/MessageState/@quarantine"), detail);
        const PageXml log(Call(Who::User, "view=message_log_ajax&page_size=1000" + Scope(Who::User)).xml);
        const std::string row = "/root/Message[@id='" + std::to_string(id) + "']";
        EXPECT_EQ(log.One(row + "/Action"), Text(c.stateText) + (detail.empty() ? "" : " (" + detail + ")"));
        EXPECT_EQ(log.One(row + "/@success"), c.success);
        EXPECT_EQ(log.One(row + "/@failure"), c.failure);
    }
}

// Retry, RetryBad, Redeliver and Release, on every state a row may be sent
// out of, with and without its body, by the recipient, his administrator
// and the global administrator: what is done and offered, and why not.
TEST_F(MessageLogRowStates, WhatSendsOrReleasesAsksForTheBodyInEveryStateAndReleasesWhatIsHeld) {
    const std::vector<std::string> actions = {"Retry", "RetryBad", "Redeliver", "Release"};
    // One mark per action: "+" done; else why not: "B" its body is no
    // longer kept, "H" it is not held, "A" it is in the administrators'
    // quarantine, "K" the screening kept it from him, "S" only an
    // administrator sends it again.
    struct Case {
        RowKind row;
        Who who;
        const char* outcomes;
    };
    const RowKind deleted{"deleted, its body kept", kMsgDeleted, 5, true};
    const RowKind deletedBare{"deleted, its body gone", kMsgDeleted, 5, false};
    const RowKind refused{"refused, its body kept", kMsgRefused, 0, true};
    const RowKind refusedBare{"refused, its body gone", kMsgRefused, 0, false};
    const RowKind held{"in his own quarantine", kMsgQuarantined, 1, true};
    const RowKind heldBare{"in his own quarantine, its body gone", kMsgQuarantined, 1, false};
    const RowKind adminHeld{"in the administrators' quarantine", kMsgQuarantined, 2, true};
    const RowKind adminHeldBare{"in the administrators' quarantine, its body gone", kMsgQuarantined, 2, false};
    const RowKind queuedBare{"queued, its body gone", kMsgQueued, 0, false};
    const RowKind deferred{"deferred", kMsgDeferred, 0, true};
    const RowKind deferredBare{"deferred, its body gone", kMsgDeferred, 0, false};
    const RowKind bad{"a bad message", kMsgBad, 0, true};
    const RowKind badBare{"a bad message, its body gone", kMsgBad, 0, false};
    const RowKind ruleHeldBare{"held by a rule, its body gone", kMsgHeld, 0, false};
    const Case cases[] = {
        {deleted, Who::User, "+++H"},
        {deletedBare, Who::User, "BBBH"},
        {deletedBare, Who::DomainAdmin, "BBBH"},
        {deletedBare, Who::Global, "BBBH"},
        {refused, Who::User, "KKKH"},
        {refused, Who::DomainAdmin, "+++H"},
        {refusedBare, Who::User, "BBBH"},
        {refusedBare, Who::DomainAdmin, "BBBH"},
        {held, Who::User, "++++"},
        {held, Who::DomainAdmin, "++++"},
        {heldBare, Who::User, "BBBB"},
        {heldBare, Who::DomainAdmin, "BBBB"},
        {adminHeld, Who::User, "AAAA"},
        {adminHeld, Who::DomainAdmin, "++++"},
        {adminHeld, Who::Global, "++++"},
        {adminHeldBare, Who::Global, "BBBB"},
        {queuedBare, Who::User, "BBBH"},
        {deferred, Who::User, "+++H"},
        {deferredBare, Who::User, "BBBH"},
        {bad, Who::User, "SSSH"},
        {bad, Who::DomainAdmin, "+++H"},
        {badBare, Who::DomainAdmin, "BBBH"},
        {ruleHeldBare, Who::DomainAdmin, "BBBH"},
    };
    auto reason = [&](char mark, const std::string& action) {
        switch (mark) {
            case 'B':
                return Text(7560);
            case 'H':
                return Text(7563);
            case 'A':
                return Text(action == "Release" ? 7564 : 7565);
            case 'K':
                return Text(7566);
            default:
                return Text(7567);
        }
    };
    for (const Case& c : cases) {
        const std::set<std::string> done = MarkedDone(actions, c.outcomes);
        {
            SCOPED_TRACE(std::string("offered on ") + c.row.name + " to " + Name(c.who));
            const int64_t id = Store(c.row);
            EXPECT_EQ(OfferedOf(c.who, id, actions), done);
            // The message view offers its Release where the log does.
            const PageXml view(Call(c.who, "view=view_message&id=" + std::to_string(id)).xml);
            EXPECT_EQ(view.Count("/root/MayRelease"), done.count("Release"));
        }
        for (size_t i = 0; i < actions.size(); ++i) {
            const std::string& action = actions[i];
            SCOPED_TRACE(action + " on " + c.row.name + " by " + Name(c.who));
            const int64_t id = Store(c.row);
            g_notices = 0;
            const Answer answer = Act(c.who, action, std::to_string(id));
            ASSERT_EQ(answer.error, "");
            const bool goes = c.outcomes[i] == '+';
            // Out of a quarantine is a release, as Release records it.
            const int quarant = c.row.quarant + (goes && c.row.state == kMsgQuarantined ? 2 : 0);
            if (!goes)
                EXPECT_EQ(Sent(id), SentText(c.row.state, c.row.quarant, 99, 3));
            else if (action == "Release")
                EXPECT_EQ(Sent(id), SentText(kMsgQueued, quarant, 99, 3));
            else
                EXPECT_EQ(Sent(id), SentText(kMsgQueued, quarant, 0, 4));
            EXPECT_EQ(g_notices, 0);
            ExpectNotDone(answer, goes, goes ? "" : reason(c.outcomes[i], action));
            const PageXml page(answer.xml);
            EXPECT_EQ(page.One("/root/" + CountsElement(action) + "/Success"), goes ? "1" : "0") << answer.xml;
            EXPECT_EQ(page.One("/root/" + CountsElement(action) + "/Failed"), goes ? "0" : "1");
        }
    }
}

// A row that names a body whose record is gone (an older backup restored, a
// clean-up cut short) is one without its body: offered, done and answered
// exactly as a row whose body id is cleared, in the log, the "All" form and
// the message view.
TEST_F(MessageLogRowStates, ARowWhoseBodyRecordIsGoneIsOneWithoutItsBody) {
    const std::vector<std::string> actions = {"Release", "Retry", "RetryBad", "Redeliver", "MarkAsJunk"};
    auto bodyless = [&](const std::string& name, bool recordGone) {
        const int64_t id = Store({name.c_str(), kMsgQuarantined, 1, recordGone});
        if (recordGone)
            Exec("delete from messagebodies where id=(select msgbodyid from messages where id=" + std::to_string(id) +
                 ")");
        return id;
    };
    for (Who who : {Who::User, Who::DomainAdmin}) {
        for (const bool recordGone : {false, true}) {
            SCOPED_TRACE(std::string(recordGone ? "body record gone" : "body id cleared") + ", by " + Name(who));
            const int64_t offered = bodyless("offered", recordGone);
            EXPECT_EQ(OfferedOf(who, offered, actions), std::set<std::string>());
            EXPECT_EQ(
                PageXml(Call(who, "view=view_message&id=" + std::to_string(offered)).xml).Count("/root/MayRelease"),
                0u);
            for (const std::string& action : actions) {
                SCOPED_TRACE(action);
                const int64_t id = bodyless(action, recordGone);
                const std::string before = Sent(id);
                const Answer answer = Act(who, action, std::to_string(id));
                ASSERT_EQ(answer.error, "");
                EXPECT_EQ(Sent(id), before);
                ExpectNotDone(answer, false, Text(7560));
            }
            // Every held message of the filter sent back out: this one stays.
            const std::string tag = "<" + Unique("gone") + ">";
            const int64_t id = bodyless(tag, recordGone);
            const std::string before = Sent(id);
            const Answer all = Call(who, "view=message_log_ajax&result=6&header=search_subject1&pattern=" + tag +
                                             "&Action=RetryBadAll" + Scope(who) + "&QMToken=" + kToken);
            ASSERT_EQ(all.error, "");
            EXPECT_EQ(Sent(id), before);
            EXPECT_EQ(PageXml(all.xml).One("/root/RetryAll/Failed"), "1") << all.xml;
            ExpectNotDone(all, false, Text(7560));
        }
    }
}

// The issue's own probes of a held message sent out: afterwards it is
// released, and once delivered it is shown delivered, released, with no
// failure mark, in the log and in the message view.
TEST_F(MessageLogRowStates, AHeldMessageSentOutIsShownReleased) {
    struct Case {
        const char* name;
        Who who;
        int quarant;
        std::string action; // "" : RetryBadAll over the junk of the caller's view
    };
    const Case cases[] = {
        {"Redeliver by the global administrator", Who::Global, 2, "Redeliver"},
        {"Retry by his administrator", Who::DomainAdmin, 2, "Retry"},
        {"RetryBad by his administrator", Who::DomainAdmin, 2, "RetryBad"},
        {"Retry of his own by the user", Who::User, 1, "Retry"},
        {"RetryBadAll by his administrator", Who::DomainAdmin, 2, ""},
        {"RetryBadAll of his own by the user", Who::User, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "<" + Unique("sentout") + ">";
        const RowKind held{tag.c_str(), kMsgQuarantined, c.quarant, true};
        const int64_t id = Store(held);
        const Answer answer = c.action.empty()
                                  ? Call(c.who, "view=message_log_ajax&junk=1&header=search_subject1&pattern=" + tag +
                                                    "&Action=RetryBadAll" + Scope(c.who) + "&QMToken=" + kToken)
                                  : Act(c.who, c.action, std::to_string(id));
        ASSERT_EQ(answer.error, "");
        EXPECT_EQ(Stored(id), StoredText(kMsgQueued, c.quarant + 2, 0, 0)) << answer.xml;
        // The send threads deliver it.
        Exec("update messages set state=3 where id=" + std::to_string(id));
        const PageXml view(Call(c.who, "view=view_message&id=" + std::to_string(id)).xml);
        EXPECT_EQ(view.One("/root/MessageState"), Text(52));
        EXPECT_EQ(view.One("/root/MessageState/@quarantine"), Text(67));
        const PageXml log(Call(c.who, "view=message_log_ajax&page_size=1000" + Scope(c.who)).xml);
        const std::string row = "/root/Message[@id='" + std::to_string(id) + "']";
        EXPECT_EQ(log.One(row + "/Action"), Text(52) + " (" + Text(67) + ")");
        EXPECT_EQ(log.One(row + "/@success"), "1");
        EXPECT_EQ(log.One(row + "/@failure"), "0");
    }
}

// Every "All" form that sends asks for the body as the selected ones do,
// and each answers how many rows it took, how many of the caller's it
// left, and why.
TEST_F(MessageLogRowStates, TheAllFormsSayWhatTheyDidAndSendNothingWithoutItsBody) {
    struct Case {
        const char* name;
        Who who;
        std::string filter; // the state condition of the view
        std::string action;
        std::vector<RowKind> rows;
        std::vector<bool> changed;    // per row
        const char* element;          // the answer's element
        int64_t done, notDone;        // its counts
        std::vector<std::string> why; // the NotDone lines, "count:text"
    };
    const RowKind deleted{"deleted", kMsgDeleted, 5, true};
    const RowKind deletedBare{"deleted, its body gone", kMsgDeleted, 5, false};
    const RowKind refusedBare{"refused, its body gone", kMsgRefused, 0, false};
    const RowKind held{"held", kMsgQuarantined, 1, true};
    const RowKind heldBare{"held, its body gone", kMsgQuarantined, 1, false};
    const RowKind adminHeld{"in the administrators' quarantine", kMsgQuarantined, 2, true};
    const RowKind delivered{"delivered", kMsgDelivered, 0, true};
    const RowKind deliveredBare{"delivered, its body gone", kMsgDelivered, 0, false};
    const RowKind deferred{"deferred", kMsgDeferred, 0, true};
    const RowKind queued{"queued", kMsgQueued, 0, true};
    const std::string body = Text(7560);
    const Case cases[] = {
        {"RetryBadAll of the deleted ones",
         Who::User,
         "&result=7",
         "RetryBadAll",
         {deleted, deletedBare, deletedBare},
         {true, false, false},
         "RetryAll",
         1,
         2,
         {"2:" + body}},
        {"RetryBadAll of the junk",
         Who::DomainAdmin,
         "&junk=1",
         "RetryBadAll",
         {deletedBare, refusedBare, held, heldBare, adminHeld},
         {false, false, true, false, true},
         "RetryAll",
         2,
         3,
         {"3:" + body}},
        {"RetryBadAll of the junk, by the user",
         Who::User,
         "&junk=1",
         "RetryBadAll",
         {held, adminHeld, heldBare},
         {true, false, false},
         "RetryAll",
         1,
         2,
         {"1:" + Text(7565), "1:" + body}},
        {"ReprocessAll of the delivered ones",
         Who::User,
         "&result=3",
         "ReprocessAll",
         {delivered, deliveredBare},
         {false, false},
         "ReprocessAll",
         0,
         2,
         {"2:" + Text(7561)}},
        {"RetryBadAll of the delivered ones, by the user",
         Who::User,
         "&result=3",
         "RetryBadAll",
         {delivered, deliveredBare},
         {false, false},
         "RetryAll",
         0,
         2,
         {"1:" + Text(7567), "1:" + body}},
        {"RetryBadAll of the delivered ones, by his administrator",
         Who::DomainAdmin,
         "&result=3",
         "RetryBadAll",
         {delivered, deliveredBare},
         {true, false},
         "RetryAll",
         1,
         1,
         {"1:" + body}},
        {"RetryAll of the delivered ones, by the global administrator",
         Who::Global,
         "&result=3",
         "RetryAll",
         {delivered, deliveredBare},
         {false, false},
         "RetryAll",
         0,
         2,
         {"2:" + Text(7561)}},
        {"RetryAll of the good ones: only the deferred wait for a retry",
         Who::DomainAdmin,
         "&good=1",
         "RetryAll",
         {deferred, queued},
         {true, false},
         "RetryAll",
         1,
         1,
         {"1:" + Text(7572)}},
        {"FailAll of the good ones: the delivered one stays",
         Who::DomainAdmin,
         "&good=1",
         "FailAll",
         {delivered, deferred},
         {false, true},
         "FailAll",
         1,
         1,
         {"1:" + Text(7561)}},
        {"RetryAll of the delivered ones leaves them, and says why",
         Who::User,
         "&result=3",
         "RetryAll",
         {delivered, deferred},
         {false, false},
         "RetryAll",
         0,
         1,
         {"1:" + Text(7561)}},
        {"ReprocessAll of the deferred ones",
         Who::User,
         "&result=10",
         "ReprocessAll",
         {deferred, deferred},
         {true, true},
         "ReprocessAll",
         2,
         0,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " by " + Name(c.who));
        // The subject names the case's rows alone.
        const std::string tag = "<" + Unique("bulk") + ">";
        std::vector<int64_t> ids;
        std::vector<std::string> before;
        for (const RowKind& row : c.rows) {
            ids.push_back(Store({tag.c_str(), row.state, row.quarant, row.body}));
            before.push_back(Stored(ids.back()));
        }
        g_notices = 0;
        const Answer answer = Call(c.who, "view=message_log_ajax&header=search_subject1&pattern=" + tag + c.filter +
                                              "&Action=" + c.action + Scope(c.who) + "&QMToken=" + kToken);
        ASSERT_EQ(answer.error, "");
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(Stored(ids[i]) != before[i], c.changed[i]) << c.rows[i].name;
        }
        EXPECT_EQ(g_notices, 0);
        const PageXml page(answer.xml);
        const std::string element = std::string("/root/") + c.element;
        EXPECT_EQ(page.One(element + "/Success"), std::to_string(c.done)) << answer.xml;
        EXPECT_EQ(page.One(element + "/Failed"), std::to_string(c.notDone));
        std::vector<std::string> why = NotDoneReasons(page);
        // In the order the rows came, which the filter leaves open.
        std::vector<std::string> expected = c.why;
        std::sort(why.begin(), why.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(why, expected);
    }
}

// Always allow and Block sender list the sender of any row of the
// recipient's; the release or deletion that goes with them is asked only
// of what is held, and the answer counts nothing else as not done.
TEST_F(MessageLogRowStates, TheListsActionsReleaseOrDeleteOnlyWhatIsHeld) {
    struct Case {
        const char* name;
        std::string action;
        std::vector<RowKind> rows;
        std::vector<std::string> after; // per row: state/quarant
        std::vector<std::string> why;   // the NotDone lines
    };
    const RowKind delivered{"delivered", kMsgDelivered, 0, true};
    const RowKind deliveredBare{"delivered, its body gone", kMsgDelivered, 0, false};
    const RowKind held{"held", kMsgQuarantined, 1, true};
    const RowKind heldBare{"held, its body gone", kMsgQuarantined, 1, false};
    const RowKind deleted{"deleted", kMsgDeleted, 5, false};
    const Case cases[] = {
        {"Always allow on a delivered row", "Whitelist", {delivered}, {"3/0"}, {}},
        {"Block sender on a delivered row", "Blacklist", {deliveredBare}, {"3/0"}, {}},
        {"Block sender on a deleted row", "Blacklist", {deleted}, {"7/5"}, {}},
        {"Always allow on held and delivered rows", "Whitelist", {held, delivered}, {"2/3", "3/0"}, {}},
        {"Block sender on held and delivered rows", "Blacklist", {held, delivered}, {"7/5", "3/0"}, {}},
        {"Always allow on a held row whose body is gone",
         "Whitelist",
         {heldBare, delivered},
         {"6/1", "3/0"},
         {Text(7560)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("delete from lists where listtype in (20, 21)");
        std::vector<int64_t> ids;
        std::string selected;
        for (const RowKind& row : c.rows) {
            ids.push_back(Store(row));
            selected += (selected.empty() ? "" : ",") + std::to_string(ids.back());
            // A sender of its own, so that each row's listing counts.
            Exec("update messages set fromuser='" + Unique("sender") + "' where id=" + std::to_string(ids.back()));
        }
        const Answer answer = Act(Who::User, c.action, selected, "&User=" + std::to_string(user_));
        ASSERT_EQ(answer.error, "");
        const PageXml page(answer.xml);
        const std::string element = c.action == "Whitelist" ? "/root/WhiteList" : "/root/BlackList";
        EXPECT_EQ(page.One(element + "/Added"), std::to_string(ids.size())) << answer.xml;
        EXPECT_EQ(page.One(element + "/Failed"), "0");
        EXPECT_EQ(Int("select count(*) from lists where listtype=?", c.action == "Whitelist" ? 20 : 21),
                  int64_t(ids.size()));
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_EQ(pagetest::RowsText(Db(), "select state || '/' || quarant from messages where id=?", ids[i]),
                      c.after[i] + "|\n--\n")
                << c.rows[i].name;
        }
        EXPECT_EQ(page.All("/root/NotDone"), c.why) << answer.xml;
    }
    Exec("delete from lists where listtype in (20, 21)");
}

// The state filter of the log offers every state a row may be in, held included.
TEST_F(MessageLogRowStates, TheLogsStateFilterOffersHeld) {
    const PageXml frame(Call(Who::User, "view=message_log").xml);
    EXPECT_EQ(frame.One("/root/MsgStates/State[@id='11']"), Text(60));
    const int64_t held = Store({"held", kMsgHeld, 0, true});
    const int64_t delivered = Store({"delivered", kMsgDelivered, 0, true});
    const PageXml rows(Call(Who::User, "view=message_log_ajax&result=11&page_size=1000" + Scope(Who::User)).xml);
    const std::vector<std::string> ids = rows.All("/root/Message/@id");
    EXPECT_NE(std::find(ids.begin(), ids.end(), std::to_string(held)), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), std::to_string(delivered)), ids.end());
    EXPECT_EQ(rows.Count("/root/Message[Action!='" + Text(60) + "']"), 0u);
}

} // namespace
} // namespace rowstatestest
