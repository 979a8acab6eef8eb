// Who may act on a quarantined row, on the real database: every action of
// the message pages (each selected form, each "All" form and the message
// view's Release) as a user, his domain's administrator, a user of another
// domain and a global administrator, on the user's own held message, on one
// he sent that the other domain's user holds (held, and deleted by her), and
// on one the administrators hold for him; with the user's quarantine right
// taken away and granted. What the rows hold afterwards says who acted.
// Then what each row offers, the log's right on every list of the log, the
// message view's state and Release, and a user's transcript.
#include "database/connection/Records.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/messages/MessageRecord.h"
#include "database/messages/Messages.h"
#include "database/messages/Transcripts.h"
#include "foundation/log/SessionLog.h"
#include "testsupport/TestSupport.h"
#include "webpages/MessageLog.h"
#include "webpages/tests/MessagePageFixture.h"
#include "webpages/tests/PageCall.h"
#include "webpages/tests/PageXmlReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace rowrightstest {
namespace {

using pagetest::Answer;
using pagetest::Caller;
using pagetest::PageXml;

// The rows of the world, by whose they are.
enum class RowKind {
    OwnHeld,     // in user@example's own quarantine
    SentHeld,    // sent by user@example, held in victim@other's quarantine
    SentDeleted, // the same, deleted from her quarantine by victim@other
    AdminHeld,   // held by the administrators for user@example
};

enum class Who { User, DomainAdmin, Victim, Global };

const char* Name(Who who) {
    switch (who) {
        case Who::User:
            return "user@example";
        case Who::DomainAdmin:
            return "da@example";
        case Who::Victim:
            return "victim@other";
        case Who::Global:
            return "global administrator";
    }
    return "";
}

const char* Name(RowKind kind) {
    switch (kind) {
        case RowKind::OwnHeld:
            return "his own held message";
        case RowKind::SentHeld:
            return "his sent message held by the other domain's user";
        case RowKind::SentDeleted:
            return "his sent message deleted by the other domain's user";
        case RowKind::AdminHeld:
            return "his message in the administrators' quarantine";
    }
    return "";
}

class MessageLogRowRights : public pagetest::MessagePageTest {
protected:
    void SetUp() override {
        pagetest::MessagePageTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (example_.id == 0) MakeWorld();
        SetQuarantineRight("YES");
        ResetRows();
    }

    void MakeWorld() {
        example_.Name = Unique("example") + ".test";
        other_.Name = Unique("other") + ".test";
        ASSERT_TRUE(WriteDomain(Db(), example_, 0));
        ASSERT_TRUE(WriteDomain(Db(), other_, 0));
        user_ = pagetest::AddUser(Db(), "user", example_.id);
        da_ = pagetest::AddUser(Db(), "da", example_.id, {example_.id});
        victim_ = pagetest::AddUser(Db(), "victim", other_.id);
        for (RowKind kind : {RowKind::OwnHeld, RowKind::SentHeld, RowKind::SentDeleted, RowKind::AdminHeld})
            rows_.push_back({kind, Store(kind)});
    }

    int64_t Store(RowKind kind) {
        MessageRecord m;
        m.state = kMsgQuarantined;
        m.quarant = MessageQuarant::User;
        const bool sent = kind == RowKind::SentHeld || kind == RowKind::SentDeleted;
        if (sent) {
            m.fromuserid = user_;
            m.fromdomainid = example_.id;
            m.fromuser = "user";
            m.fromdomain = example_.Name;
            m.touserid = victim_;
            m.todomainid = other_.id;
            m.rcptto = "victim@" + other_.Name;
        } else {
            m.fromuser = "eve";
            m.fromdomain = "evil.example";
            m.touserid = user_;
            m.todomainid = example_.id;
            m.rcptto = "user@" + example_.Name;
        }
        m.mailfrom = m.fromuser + "@" + m.fromdomain;
        m.subject = Name(kind);
        m.destination = "L:" + std::to_string(m.todomainid);
        m.datetime = fb::Timestamp::FromUnixTime(std::time(nullptr) - 3600);
        m.messageFile = files_.WriteFile(Unique("m") + ".eml", "Subject: held\r\n\r\nbody\r\n").string();
        EXPECT_TRUE(WriteMessage(m, Db(), false, false)) << Db().LastError();
        return m.id;
    }

    // Every row as the world made it.
    void ResetRows() {
        for (const auto& [kind, id] : rows_) {
            DbCall call(Db());
            call.St().Prepare("update messages set state=?, quarant=?, retryat=?, attempts=? where id=?");
            const bool deleted = kind == RowKind::SentDeleted;
            BindParameters(call.St(), int16_t(deleted ? kMsgDeleted : kMsgQuarantined),
                           int16_t(deleted                      ? 5
                                   : kind == RowKind::AdminHeld ? 2
                                                                : 1),
                           int64_t(99), int32_t(3), id);
            call.St().Execute();
            call.Commit();
        }
    }

    // example.com's own row of a right.
    void SetRight(const char* right, const char* value) {
        CSettingsMap rights(&Db(), example_.id);
        rights.Load("UserRights", example_.id, false);
        rights.SetString(right, value);
        ASSERT_TRUE(rights.Save(false));
    }
    void SetQuarantineRight(const char* value) { SetRight("AllowManageQuarantine", value); }

    Caller As(Who who) const {
        switch (who) {
            case Who::User:
                return {user_, false, false};
            case Who::DomainAdmin:
                return {da_, true, false};
            case Who::Victim:
                return {victim_, false, false};
            case Who::Global:
                return {0, true, true};
        }
        return {};
    }
    // The view each caller lists his messages in.
    std::string Scope(Who who) const {
        switch (who) {
            case Who::User:
                return "&user=" + std::to_string(user_);
            case Who::DomainAdmin:
                return "&domain=" + std::to_string(example_.id);
            case Who::Victim:
                return "&user=" + std::to_string(victim_);
            case Who::Global:
                return "";
        }
        return "";
    }

    int64_t IdOf(RowKind kind) const {
        for (const auto& [k, id] : rows_)
            if (k == kind) return id;
        return 0;
    }

    Answer Call(Who who, const std::string& query) {
        return pagetest::CallPage<CMessageLog>(Db(), program_.Get(), As(who), kToken, query);
    }

    std::string Stored(int64_t id) {
        return pagetest::RowsText(Db(), "select state, quarant, retryat, attempts from messages where id=?", id);
    }

    static inline DomainRecord example_, other_;
    static inline int64_t user_ = 0, da_ = 0, victim_ = 0;
    static inline std::vector<std::pair<RowKind, int64_t>> rows_;
    static inline qmtest::TempDir files_{"qmrowrights"};
};

TEST_F(MessageLogRowRights, EveryActionActsOnlyOnRowsItsCallerMayActOn) {
    struct Action {
        const char* name;
        bool held; // acts on held messages only
        bool bulk; // an "All" form over the caller's view
        std::string (*query)(RowKind kind, int64_t id);
    };
    // The user quarantine's page, or the administrators' for their row.
    static auto quarantinePage = [](RowKind kind) {
        return std::string(kind == RowKind::AdminHeld ? "admin_quarantine_ajax" : "quarantine_ajax");
    };
    const Action actions[] = {
        {"Release", true, false,
         [](RowKind k, int64_t id) {
             return "view=" + quarantinePage(k) + "&Action=Release&Selected=" + std::to_string(id);
         }},
        {"Delete", true, false,
         [](RowKind k, int64_t id) {
             return "view=" + quarantinePage(k) + "&Action=Delete&Selected=" + std::to_string(id);
         }},
        {"Retry", false, false,
         [](RowKind, int64_t id) { return "view=message_log_ajax&Action=Retry&Selected=" + std::to_string(id); }},
        {"RetryBad", false, false,
         [](RowKind, int64_t id) { return "view=message_log_ajax&Action=RetryBad&Selected=" + std::to_string(id); }},
        {"Redeliver", false, false,
         [](RowKind, int64_t id) { return "view=message_log_ajax&Action=Redeliver&Selected=" + std::to_string(id); }},
        {"FailSilent", false, false,
         [](RowKind, int64_t id) { return "view=message_log_ajax&Action=FailSilent&Selected=" + std::to_string(id); }},
        {"Reprocess", false, false,
         [](RowKind, int64_t id) { return "view=message_log_ajax&Action=Reprocess&Selected=" + std::to_string(id); }},
        {"the message view's Release", true, false,
         [](RowKind, int64_t id) { return "view=view_message&Action=Release&id=" + std::to_string(id); }},
        {"RetryBadAll", false, true,
         [](RowKind, int64_t) { return std::string("view=message_log_ajax&junk=1&Action=RetryBadAll"); }},
        {"FailAll", false, true,
         [](RowKind, int64_t) { return std::string("view=message_log_ajax&junk=1&Action=FailAll"); }},
        {"ReprocessAll", false, true,
         [](RowKind, int64_t) { return std::string("view=message_log_ajax&junk=1&Action=ReprocessAll"); }},
        {"DeleteAll", true, true, [](RowKind k, int64_t) { return "view=" + quarantinePage(k) + "&Action=DeleteAll"; }},
    };
    // Who acts on each row: its recipient's side alone, the user only on
    // what his own quarantine holds and only with his right.
    auto acts = [](Who who, RowKind kind, bool right) {
        switch (kind) {
            case RowKind::OwnHeld:
                return who == Who::Global || who == Who::DomainAdmin || (who == Who::User && right);
            case RowKind::SentHeld:
            case RowKind::SentDeleted:
                return who == Who::Global || who == Who::Victim;
            case RowKind::AdminHeld:
                return who == Who::Global || who == Who::DomainAdmin;
        }
        return false;
    };
    for (const char* right : {"YES", "NO"}) {
        SetQuarantineRight(right);
        for (const Action& action : actions) {
            for (Who who : {Who::User, Who::DomainAdmin, Who::Victim, Who::Global}) {
                for (const auto& [kind, id] : rows_) {
                    SCOPED_TRACE(std::string(action.name) + " by " + Name(who) + " on " + Name(kind) +
                                 ", AllowManageQuarantine=" + right);
                    ResetRows();
                    const std::string before = Stored(id);
                    const Answer answer = Call(who, action.query(kind, id) + Scope(who) + "&QMToken=" + kToken);
                    const bool held = kind != RowKind::SentDeleted;
                    const bool expected = acts(who, kind, std::string(right) == "YES") && (held || !action.held);
                    EXPECT_EQ(Stored(id) != before, expected) << answer.error << answer.xml;
                    // An "All" form passes over what is not the caller's;
                    // it is refused only for the missing right, or a user on
                    // the administrators' page.
                    if (action.bulk && !expected && answer.thrown) {
                        EXPECT_EQ(answer.error, Text(kind == RowKind::AdminHeld ? 7651 : 2539));
                    }
                }
            }
        }
    }
}

// A selected message that is not the caller's is refused with the page
// error; his own that its state keeps from him counts as not done.
TEST_F(MessageLogRowRights, ARefusedRowSaysSoAndAKeptOneCountsAsNotDone) {
    const std::string user = "&user=" + std::to_string(user_) + "&QMToken=" + kToken;
    Answer answer = Call(
        Who::User, "view=quarantine_ajax&Action=Release&Selected=" + std::to_string(IdOf(RowKind::SentHeld)) + user);
    // Held for the other domain's user: his.
    EXPECT_EQ(answer.error, Text(7654));
    answer = Call(Who::User,
                  "view=quarantine_ajax&Action=Release&Selected=" + std::to_string(IdOf(RowKind::AdminHeld)) + user);
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(PageXml(answer.xml).One("/root/Release/Success"), "0") << answer.xml;
    EXPECT_EQ(PageXml(answer.xml).One("/root/Release/Failed"), "1");
    // The "All" form of the user's view takes his own held message and no other.
    answer = Call(Who::User, "view=message_log_ajax&junk=1&Action=RetryBadAll" + user);
    EXPECT_EQ(answer.error, "");
    EXPECT_EQ(PageXml(answer.xml).Count("/root/RetryAll"), 1u);
    EXPECT_EQ(Int("select count(*) from messages where state=? and id<>?", kMsgQuarantined, IdOf(RowKind::OwnHeld)), 2);
    EXPECT_EQ(Int("select state from messages where id=?", IdOf(RowKind::OwnHeld)), kMsgQueued);
    // Without his right the selected release is refused outright.
    ResetRows();
    SetQuarantineRight("NO");
    answer = Call(Who::User,
                  "view=message_log_ajax&Action=Redeliver&Selected=" + std::to_string(IdOf(RowKind::OwnHeld)) + user);
    EXPECT_EQ(PageXml(answer.xml).One("/root/Redeliver/Failed"), "1") << answer.xml;
    answer =
        Call(Who::User, "view=message_log_ajax&Action=Retry&Selected=" + std::to_string(IdOf(RowKind::OwnHeld)) + user);
    EXPECT_EQ(answer.error, Text(2539));
    EXPECT_EQ(Int("select state from messages where id=?", IdOf(RowKind::OwnHeld)), kMsgQuarantined);
}

// Every answer counts the rows of the caller's that the action changed and
// those it left, each left one under its reason, whatever decision left it:
// the right he lacks over his own row, the quarantine it is in, the form's
// own view. Rows that are not his count neither way; a selected one that
// needs a right he lacks is refused outright.
TEST_F(MessageLogRowRights, EveryAnswerCountsTheCallersRowsItLeftWithTheReason) {
    struct Case {
        const char* name;
        Who who;
        const char* right;            // the user's quarantine right
        std::string query;            // the action, its view and scope
        const char* element;          // the answer's counts; "" when refused
        int64_t done, notDone;        // its counts
        std::vector<std::string> why; // the NotDone lines, "count:text"
        std::vector<RowKind> changed; // the rows it changed
        int refusal = 0;              // the page error, when refused
    };
    const std::string own = std::to_string(IdOf(RowKind::OwnHeld));
    const std::string sent = std::to_string(IdOf(RowKind::SentHeld));
    const std::string user = "&user=" + std::to_string(user_);
    const std::string domain = "&domain=" + std::to_string(example_.id);
    const std::string noRight = "1:" + Text(2539);
    const std::vector<Case> cases = {
        {"RetryBadAll of his held mail, without his right",
         Who::User,
         "NO",
         "view=message_log_ajax&result=6&Action=RetryBadAll" + user,
         "RetryAll",
         0,
         1,
         {noRight},
         {}},
        {"Redeliver of his held message, without his right",
         Who::User,
         "NO",
         "view=message_log_ajax&Action=Redeliver&Selected=" + own + user,
         "Redeliver",
         0,
         1,
         {noRight},
         {}},
        {"Retry of his held message, without his right: refused",
         Who::User,
         "NO",
         "view=message_log_ajax&Action=Retry&Selected=" + own + user,
         "",
         0,
         0,
         {},
         {},
         2539},
        {"Redeliver of what he sent and another holds",
         Who::User,
         "YES",
         "view=message_log_ajax&Action=Redeliver&Selected=" + sent + user,
         "Redeliver",
         0,
         0,
         {},
         {}},
        {"RetryBadAll of his junk: the administrators' quarantine stays",
         Who::User,
         "YES",
         "view=message_log_ajax&junk=1&Action=RetryBadAll" + user,
         "RetryAll",
         1,
         1,
         {"1:" + Text(7565)},
         {RowKind::OwnHeld}},
        {"DeleteAll of his quarantine",
         Who::User,
         "YES",
         "view=quarantine_ajax&Action=DeleteAll" + user,
         "DeleteAll",
         1,
         0,
         {},
         {RowKind::OwnHeld}},
        {"DeleteAll of his junk by his administrator: the other quarantine stays",
         Who::DomainAdmin,
         "YES",
         "view=message_log_ajax&junk=1&Action=DeleteAll" + domain,
         "DeleteAll",
         1,
         1,
         {"1:" + Text(7574)},
         {RowKind::OwnHeld}},
        {"DeleteAll of one user's part of the administrators' quarantine",
         Who::DomainAdmin,
         "YES",
         "view=admin_quarantine_ajax&Action=DeleteAll" + user,
         "DeleteAll",
         0,
         1,
         {"1:" + Text(7575)},
         {}},
        {"DeleteAll of the administrators' quarantine of his domain",
         Who::DomainAdmin,
         "YES",
         "view=admin_quarantine_ajax&Action=DeleteAll" + domain,
         "DeleteAll",
         1,
         0,
         {},
         {RowKind::AdminHeld}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRows();
        SetQuarantineRight(c.right);
        std::map<RowKind, std::string> before;
        for (const auto& [kind, id] : rows_) before[kind] = Stored(id);
        const Answer answer = Call(c.who, c.query + "&QMToken=" + kToken);
        for (const auto& [kind, id] : rows_) {
            const bool changed = std::find(c.changed.begin(), c.changed.end(), kind) != c.changed.end();
            EXPECT_EQ(Stored(id) != before[kind], changed) << Name(kind);
        }
        if (c.refusal != 0) {
            EXPECT_EQ(answer.error, Text(c.refusal));
            continue;
        }
        ASSERT_EQ(answer.error, "");
        const PageXml page(answer.xml);
        const std::string element = std::string("/root/") + c.element;
        EXPECT_EQ(page.One(element + "/Success"), std::to_string(c.done)) << answer.xml;
        EXPECT_EQ(page.One(element + "/Failed"), std::to_string(c.notDone));
        std::vector<std::string> why = NotDoneReasons(page);
        EXPECT_EQ(why, c.why);
    }
    SetQuarantineRight("YES");
}

TEST_F(MessageLogRowRights, EachRowOffersTheActionsItsStateAndTheCallersRightsAllow) {
    // One delivered message of the user's whose body is gone, as the
    // archiving leaves it, and one failed that keeps its body, besides the
    // held ones.
    auto store = [&](int state, bool body) {
        MessageRecord m;
        m.state = int16_t(state);
        m.touserid = user_;
        m.todomainid = example_.id;
        m.rcptto = "user@" + example_.Name;
        m.fromuser = "ann";
        m.fromdomain = "far.example";
        m.mailfrom = "ann@far.example";
        m.subject = "state " + std::to_string(state);
        m.destination = "L:" + std::to_string(example_.id);
        m.datetime = fb::Timestamp::FromUnixTime(std::time(nullptr) - 60);
        if (body) m.messageFile = files_.WriteFile(Unique("f") + ".eml", "Subject: failed\r\n\r\nbody\r\n").string();
        EXPECT_TRUE(WriteMessage(m, Db(), false, false));
        return m.id;
    };
    const int64_t delivered = store(kMsgDelivered, false);
    const int64_t failed = store(kMsgFailed, true);
    auto offered = [&](Who who, int64_t id) {
        const Answer answer = Call(who, "view=message_log_ajax" + Scope(who));
        EXPECT_EQ(answer.error, "");
        const std::string text = PageXml(answer.xml).One("/root/Message[@id='" + std::to_string(id) + "']/@actions");
        std::istringstream in(text);
        std::set<std::string> names;
        for (std::string name; in >> name;) names.insert(name);
        return names;
    };
    using Names = std::set<std::string>;
    const Names quarantine = {"Release",   "Delete",    "Whitelist", "Blacklist",  "Retry",      "RetryBad",
                              "Redeliver", "Reprocess", "Fail",      "FailSilent", "MarkAsJunk", "MarkAsNotJunk"};
    struct Case {
        const char* name;
        Who who;
        int64_t id;
        const char* right;
        Names names;
    };
    const std::vector<Case> cases = {
        {"his held message", Who::User, IdOf(RowKind::OwnHeld), "YES", quarantine},
        {"his held message without the right",
         Who::User,
         IdOf(RowKind::OwnHeld),
         "NO",
         {"MarkAsJunk", "MarkAsNotJunk"}},
        // Nothing to fail, to process again or to send or learn without its body.
        {"his delivered message", Who::User, delivered, "YES", {"Whitelist", "Blacklist"}},
        {"his failed message goes out again, and fails no second time",
         Who::User,
         failed,
         "YES",
         {"Whitelist", "Blacklist", "Retry", "RetryBad", "Redeliver", "Reprocess", "MarkAsJunk", "MarkAsNotJunk"}},
        {"the administrators' quarantine",
         Who::User,
         IdOf(RowKind::AdminHeld),
         "YES",
         {"Whitelist", "Blacklist", "MarkAsJunk", "MarkAsNotJunk"}},
        {"what he sent and another holds", Who::User, IdOf(RowKind::SentHeld), "YES", {}},
        {"his administrator, the delivered message", Who::DomainAdmin, delivered, "NO", {"Whitelist", "Blacklist"}},
        {"his administrator, the administrators' quarantine", Who::DomainAdmin, IdOf(RowKind::AdminHeld), "NO",
         quarantine},
        {"his administrator, what the user sent to another domain",
         Who::DomainAdmin,
         IdOf(RowKind::SentHeld),
         "YES",
         {}},
        {"the recipient of what he sent", Who::Victim, IdOf(RowKind::SentHeld), "YES", quarantine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetQuarantineRight(c.right);
        EXPECT_EQ(offered(c.who, c.id), c.names);
    }
    // The frame leaves out the quarantine's actions without the right.
    for (const char* right : {"NO", "YES"}) {
        SetQuarantineRight(right);
        EXPECT_EQ(PageXml(Call(Who::User, "view=quarantine").xml).One("/root/ManageQuarantine"),
                  std::string(right) == "YES" ? "1" : "0");
        EXPECT_EQ(
            PageXml(Call(Who::DomainAdmin, "view=quarantine" + Scope(Who::User)).xml).One("/root/ManageQuarantine"),
            "1");
    }
}

// The quarantines list what they hold; every other list is the log and
// needs the log's right.
TEST_F(MessageLogRowRights, TheLogsRightHoldsForEveryViewThatListsTheLog) {
    MessageRecord m;
    m.state = kMsgDelivered;
    m.touserid = user_;
    m.todomainid = example_.id;
    m.rcptto = "user@" + example_.Name;
    m.subject = "delivered";
    m.destination = "L:" + std::to_string(example_.id);
    m.datetime = fb::Timestamp::FromUnixTime(std::time(nullptr) - 60);
    ASSERT_TRUE(WriteMessage(m, Db(), false, false));
    const std::string user = "&user=" + std::to_string(user_);
    for (const char* right : {"NO", "YES"}) {
        SCOPED_TRACE(std::string("AllowViewMsgLog=") + right);
        SetRight("AllowViewMsgLog", right);
        const bool granted = std::string(right) == "YES";
        for (const std::string view : {"message_log_ajax", "message_log_ajax&good=1", "message_log_ajax&junk=1",
                                       "message_log", "bad_message_queue_ajax", "remote_message_queue_ajax"}) {
            EXPECT_EQ(Call(Who::User, "view=" + view + user).error, granted ? "" : Text(7700)) << view;
        }
        // The quarantine, whatever else is asked, lists the held messages
        // alone: his own, and the one he sent.
        const std::set<std::string> held = {std::to_string(IdOf(RowKind::OwnHeld)),
                                            std::to_string(IdOf(RowKind::SentHeld))};
        for (const std::string view :
             {"quarantine_ajax", "quarantine_ajax&good=1", "quarantine_ajax&junk=1", "quarantine_ajax&result=3"}) {
            const Answer answer = Call(Who::User, "view=" + view + user);
            EXPECT_EQ(answer.error, "") << view;
            const std::vector<std::string> ids = PageXml(answer.xml).All("/root/Message/@id");
            EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), held) << view;
        }
        // His administrator's view is not his.
        EXPECT_EQ(Call(Who::DomainAdmin, "view=message_log_ajax" + user).error, "");
    }
    SetRight("AllowViewMsgLog", "YES");
    // The administrators' quarantine is theirs alone.
    EXPECT_EQ(Call(Who::User, "view=admin_quarantine_ajax" + user).error, Text(7651));
    EXPECT_EQ(Call(Who::DomainAdmin, "view=admin_quarantine_ajax&domain=" + std::to_string(example_.id)).error, "");
}

TEST_F(MessageLogRowRights, TheMessageViewShowsTheStateAndReleaseWhereTheCallerMayRelease) {
    struct Case {
        const char* name;
        Who who;
        RowKind kind;
        const char* right;
        bool release;
    };
    const Case cases[] = {
        {"his own held message", Who::User, RowKind::OwnHeld, "YES", true},
        {"without the right", Who::User, RowKind::OwnHeld, "NO", false},
        {"held by the administrators", Who::User, RowKind::AdminHeld, "YES", false},
        {"his administrator", Who::DomainAdmin, RowKind::AdminHeld, "NO", true},
        {"its sender", Who::User, RowKind::SentHeld, "YES", false},
        {"its sender's administrator", Who::DomainAdmin, RowKind::SentHeld, "YES", false},
        {"its recipient", Who::Victim, RowKind::SentHeld, "YES", true},
        {"deleted, no longer held", Who::Victim, RowKind::SentDeleted, "YES", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetRows();
        SetQuarantineRight(c.right);
        const std::string id = std::to_string(IdOf(c.kind));
        const PageXml page(Call(c.who, "view=view_message&id=" + id).xml);
        ASSERT_TRUE(page.WellFormed());
        // The state in force; which quarantine holds it, as a detail.
        EXPECT_EQ(page.One("/root/MessageState"), Text(c.kind == RowKind::SentDeleted ? 56 : 55));
        EXPECT_EQ(page.One("/root/MessageState/@quarantine"), c.kind == RowKind::AdminHeld ? Text(66) : "");
        EXPECT_EQ(page.Count("/root/MayRelease"), c.release ? 1u : 0u);
        const Answer released = Call(c.who, "view=view_message&Action=Release&id=" + id + "&QMToken=" + kToken);
        const PageXml after(released.xml);
        if (c.release) {
            EXPECT_EQ(after.One("/root/Released"), "1");
            EXPECT_EQ(after.One("/root/MessageState/@state"), std::to_string(kMsgQueued));
            EXPECT_EQ(after.Count("/root/MayRelease"), 0u);
        } else if (!released.thrown) {
            EXPECT_EQ(after.One("/root/Released"), "0");
            // Its real reason, in words.
            const std::string reason = c.kind == RowKind::SentDeleted                       ? Text(7563)
                                       : c.kind == RowKind::AdminHeld && c.who == Who::User ? Text(7564)
                                                                                            : "";
            if (!reason.empty()) {
                EXPECT_EQ(after.One("/root/NotReleased"), reason) << released.xml;
            }
            EXPECT_EQ(Stored(IdOf(c.kind)).substr(0, 1), c.kind == RowKind::SentDeleted ? "7" : "6");
        }
    }
    // The release changes the message: it needs the session's token.
    ResetRows();
    const Answer forged =
        Call(Who::User, "view=view_message&Action=Release&id=" + std::to_string(IdOf(RowKind::OwnHeld)));
    EXPECT_EQ(forged.status, 403);
    EXPECT_EQ(Int("select state from messages where id=?", IdOf(RowKind::OwnHeld)), kMsgQuarantined);
}

TEST_F(MessageLogRowRights, APlainUsersTranscriptLeavesOutTheServersFolders) {
    const int64_t id = IdOf(RowKind::OwnHeld);
    CSessionLog log;
    log.AddLine("Parsing message </var/lib/quillmere/Queues/Inbound/QM000000012.MSG>\r\n", 1);
    log.AddLine("Sending </var/lib/quillmere/Queues/Outbound/QM000000013.MSG> to [192.0.2.1]\r\n", 1);
    log.AddLine("# Rules of (/etc/quillmere/rules.sieve) and http://www.example.test/a/b kept\r\n", 1);
    log.AddLine("<-- RCPT TO:<user@example.test>\r\n", 1);
    int64_t logId = 0;
    ASSERT_TRUE(AppendMessageTranscript(Db(), log, id, logId));
    const std::string query = "view=message_source&transcript=1&id=" + std::to_string(id);
    const std::vector<std::string> plain = {
        "Parsing message <QM000000012.MSG>", "Sending <QM000000013.MSG> to [192.0.2.1]",
        "# Rules of (rules.sieve) and http://www.example.test/a/b kept", "<-- RCPT TO:<user@example.test>"};
    EXPECT_EQ(PageXml(Call(Who::User, query).xml).All("/root/Line/Data"), plain);
    // Administrators see where the files are.
    const std::vector<std::string> lines = PageXml(Call(Who::DomainAdmin, query).xml).All("/root/Line/Data");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Parsing message </var/lib/quillmere/Queues/Inbound/QM000000012.MSG>");
}

} // namespace
} // namespace rowrightstest
