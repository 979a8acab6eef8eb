// What a row's state and stored body let the message pages do, on the real
// database: for delivered, failed, released-then-failed and deferred mail,
// with and without the body the archiving may drop, each action as the
// recipient and as his domain's administrator. A row offers exactly what
// is done; what is not done stays as stored, sends no failure notice and
// says why in words. Then the "All" forms, and the state the pages show.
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

enum class Who { User, DomainAdmin };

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

    Caller As(Who who) const { return who == Who::User ? Caller{user_, false, false} : Caller{da_, true, false}; }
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
        const std::string who = c.who == Who::User ? "user@example" : "da@example";
        std::set<std::string> done;
        for (size_t i = 0; i < actions.size(); ++i)
            if (c.outcomes[i] == '+') done.insert(actions[i]);
        {
            SCOPED_TRACE(std::string("offered on ") + c.row.name + " to " + who);
            std::set<std::string> offered;
            const int64_t id = Store(c.row);
            for (const std::string& name : Offered(c.who, id))
                if (std::find(actions.begin(), actions.end(), name) != actions.end()) offered.insert(name);
            EXPECT_EQ(offered, done);
        }
        for (size_t i = 0; i < actions.size(); ++i) {
            const std::string& action = actions[i];
            SCOPED_TRACE(action + " on " + c.row.name + " by " + who);
            const int64_t id = Store(c.row);
            g_notices = 0;
            const Answer answer =
                Call(c.who, "view=message_log_ajax&XMLHTTP=1&Action=" + action + "&Selected=" + std::to_string(id) +
                                Scope(c.who) + "&QMToken=" + kToken);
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
            if (goes) {
                EXPECT_EQ(page.Count("/root/NotDone"), 0u) << answer.xml;
            } else {
                EXPECT_EQ(page.All("/root/NotDone"), std::vector<std::string>{reason(c.outcomes[i])}) << answer.xml;
                EXPECT_EQ(page.One("/root/NotDone/@count"), "1");
            }
            if (action == "Redeliver") {
                EXPECT_EQ(page.One("/root/Redeliver/Failed"), goes ? "0" : "1");
            }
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
