/*
 * Drives CMessageLog in process against a real test database and checks its answers against an
 * in-memory copy of the data. The first test of a suite builds the fixture, and later tests reuse
 * it after ResetRows has put the changeable columns back. A test calls Run with a query and a
 * Caller, reads the listed ids from the returned XML with Ids or IdSet, and compares them with
 * what Oracle selects from rows_. For actions that change a message, Read fetches the row again
 * from the database, since rows_ keeps the starting values.
 */
#pragma once
// The message pages' fixture: two domains with users and an administrator,
// ~120 messages stored by the data functions (a few with bodies, one with a
// transcript), a copy of every row to check the pages against, and a caller
// to run a page as.
#include "database/connection/GlobalSettings.h"
#include "database/connection/MessagesSettings.h"
#include "database/connection/Records.h"
#include "database/connection/RecordsDb.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/messages/Messages.h"
#include "database/messages/Transcripts.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/config/LanguageStrings.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/ExceptObj.h"
#include "services/HttpStatus.h"
#include "services/PageRegistry.h"
#include "services/tests/TestRequest.h"
#include "testsupport/ProjectTexts.h"
#include "testsupport/TestSupport.h"
#include "webpages/MessageLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace msglogtest {

struct Caller {
    const char* name;
    // Run treats a global caller as an administrator too, so global alone is enough to get both
    // flags.
    bool admin = false;
    bool global = false;
    int64_t userId = 0;
};

// What the fixture stored, as the oracle sees it.
struct Row {
    // Zero until Store has written the message and copied back the id the database gave it.
    int64_t id = 0;
    int64_t touser = 0, todomain = 0, fromuser = 0, fromdomain = 0;
    int state = 0, quarant = 0, reason = 0;
    double score = 0;
    int64_t utc = 0; // seconds since 1970
    std::string rcptto, fromMailbox, fromDomainName, subject, ip, virus;
    bool body = false;
};

// Takes its argument by value, so the caller's string stays as it was. The lambda's unsigned char
// parameter matters: tolower is undefined for negative values, which bytes above 127 can be where
// char is signed.
inline std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

class MessageLogTest : public dbtest::SharedDatabaseTest {
protected:
    static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

    // Each suite has a database of its own: the fixture is made anew in it.
    static void SetUpTestSuite() {
        dbtest::SharedDatabaseTest::SetUpTestSuite();
        // Empties the copy left by an earlier suite, whose ids belong to another database. The
        // empty vector is also what makes the next SetUp call MakeFixture.
        rows_.clear();
    }
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be tested here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        qmtest::UseProjectLanguageTexts();
        // gtest makes a new object for each test, but rows_ is static, so this builds the data
        // once per suite.
        if (rows_.empty()) MakeFixture();
        ResetRows();
    }
    // Every test starts from the fixture's states.
    void ResetRows() {
        // Restores state, quarant, retryat, attempts and bayes only. A row that a test deletes is
        // not brought back, and changes to other columns stay for the tests that follow in the
        // suite.
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("update messages set state=?, quarant=?, retryat=?, attempts=?, bayes=0 where id=?");
        for (const Row& r : rows_) {
            // Bound in the order of the question marks. The values 99 and 3 are the known retryat
            // and attempts that every test starts with, so a change to either can be seen through
            // Read.
            BindParameters(st, int16_t(r.state), int16_t(r.quarant), int64_t(99), int32_t(3), r.id);
            st.Execute();
        }
        call.Commit();
    }
    void TearDown() override { qmtest::ForgetProjectLanguageTexts(); }
    static std::string Text(int id) { return CLanguageStrings::Instance().GetString("en", id); }

    void MakeFixture() {
        // One tag serves both domain names, so the later addresses are built from alpha_.Name and
        // beta_.Name and not from fixed text.
        const std::string tag = Unique("m");
        alpha_.Name = "alpha" + tag + ".test";
        beta_.Name = "beta" + tag + ".test";
        // The domains are written before the users because AddUser needs their ids.
        ASSERT_TRUE(WriteDomain(Db(), alpha_, 0));
        ASSERT_TRUE(WriteDomain(Db(), beta_, 0));
        ann_ = AddUser("ann", alpha_.id);
        bob_ = AddUser("bob", alpha_.id);
        cy_ = AddUser("cy", beta_.id);
        boss_ = AddUser("boss", alpha_.id);
        both_ = AddUser("both", alpha_.id);
        none_ = AddUser("none", beta_.id);
        // Users may see their log and manage their quarantine.
        CSettingsMap rights(&Db(), 0);
        rights.Load("UserRights", 0, false);
        rights.SetString("AllowViewMsgLog", "YES");
        rights.SetString("AllowManageQuarantine", "YES");
        ASSERT_TRUE(rights.Save(false));
        // These two calls decide what the administrators cover: boss_ gets alpha, both_ gets both
        // domains. none_ gets no such entry, which is what AdminOfNone relies on.
        WriteUserAdminDomains(Db(), boss_, {alpha_.id});
        WriteUserAdminDomains(Db(), both_, {alpha_.id, beta_.id});
        body_ = files_
                    .WriteFile("body.eml",
                               "From: eve@evil.example\r\nTo: ann@alpha.test\r\nSubject: kept\r\n\r\n"
                               "A kept body.\r\n")
                    .string();
        // Pairs of state and quarant, picked by i % 12. States 3 and 6 occur twice with different
        // quarant values, so a test that selects by state alone gets both kinds.
        static const int kStates[][2] = {{2, 0}, {3, 0}, {4, 0}, {5, 0},  {6, 1},  {6, 2},
                                         {7, 5}, {8, 0}, {9, 0}, {10, 0}, {11, 0}, {3, 3}};
        static const int kReasons[] = {0, 12, 15, 8, 13, 10, 25, 35, 33};
        // Texts that are awkward to search for or to print: quotes for SQL, % and _ as LIKE
        // wildcards, ]]> as the end of a CDATA section, and mixed case for comparisons.
        static const char* const kSubjects[] = {
            "Weekly report",  "It's ' OR '1'='1 here", "100% sure", "under_score day",
            "end ]]>",        "back\\slash path",      "",          "Quote \" inside",
            "UPPER Case Mail"};
        // Two spans of two-hour steps over the changes of daylight saving
        // time in the European and American zones (March and October 2026).
        const int64_t march = 1774569600;   // 2026-03-27 00:00:00 UTC
        const int64_t october = 1792713600; // 2026-10-23 00:00:00 UTC
        // The direction and state pair repeats after 48 rows and the reason after 9, so all three
        // together repeat only after 144. With 120 rows no combination occurs twice. For example,
        // rows 0 and 48 share direction and state, but have reasons 0 and 8.
        for (int i = 0; i < 120; ++i) {
            Row r;
            // Blocks of twelve rows, one per direction, each with every state.
            switch (i / 12 % 4) {
                case 0: // inbound to ann
                    r.touser = ann_, r.todomain = alpha_.id, r.rcptto = "ann@" + alpha_.Name;
                    r.fromMailbox = "eve", r.fromDomainName = "evil.example";
                    break;
                case 1: // outbound from ann
                    r.fromuser = ann_, r.fromdomain = alpha_.id, r.fromMailbox = "ann", r.fromDomainName = alpha_.Name,
                    r.rcptto = "carl@far.example";
                    break;
                case 2: // inbound to cy of beta
                    r.touser = cy_, r.todomain = beta_.id, r.rcptto = "cy@" + beta_.Name;
                    r.fromMailbox = i % 3 ? "mallory" : "", r.fromDomainName = i % 3 ? "bad.example" : "";
                    break;
                default: // bob to cy, between the domains
                    r.fromuser = bob_, r.fromdomain = alpha_.id, r.fromMailbox = "bob", r.fromDomainName = alpha_.Name;
                    r.touser = cy_, r.todomain = beta_.id, r.rcptto = "cy@" + beta_.Name;
                    break;
            }
            r.state = kStates[i % 12][0];
            r.quarant = kStates[i % 12][1];
            r.reason = kReasons[i % 9];
            // Runs from 0 to 6.0 in halves, which a float holds exactly, so the cast in Store does
            // not change the value.
            r.score = (i % 13) * 0.5;
            r.subject = kSubjects[i % 9];
            r.ip = "192.0.2." + std::to_string(i % 7 + 1);
            // Only reason 15 carries a virus name. Row 2 gets the name with the apostrophe, row 11
            // the plain one.
            r.virus = r.reason == 15 ? (i % 2 ? "Eicar-Test" : "Other'Virus") : "";
            // Each half covers 60 steps, the last one 59 * 7200 seconds after the start:
            // 2026-03-27 00:00 to 2026-03-31 22:00 UTC for the first.
            r.utc = (i < 60 ? march : october) + int64_t(i % 60) * 7200;
            // Held mail keeps its body, as the screening stores it; so do
            // every tenth row and half the bad and the deferred ones.
            r.body = i % 10 == 0 || r.state == 6 || i % 24 == 3 || i % 24 == 21;
            Store(r);
        }
        // One transcript, kept with the first failed-state row's message.
        CSessionLog log;
        log.AddLine("Parsing message </var/spool/qm/QM000000042.MSG>\r\n", 1);
        log.AddLine("550 no such user\r\n", 1);
        int64_t outLogId = 0;
        ASSERT_TRUE(AppendMessageTranscript(Db(), log, rows_[0].id, outLogId));
    }

    static int64_t AddUser(const std::string& mailbox, int64_t domainId) {
        UserRecord user;
        user.Mailbox = mailbox;
        user.Password = "Pw-" + mailbox + "-42";
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(*db_, id, user, domainId));
        return id;
    }

    // Writes one message and records it in rows_. The row is passed by reference because its id is
    // filled in here, and it is added last, so rows_ holds only messages that were stored with an
    // id.
    void Store(Row& row) {
        MessageRecord m;
        m.touserid = row.touser;
        m.todomainid = row.todomain;
        m.fromuserid = row.fromuser;
        m.fromdomainid = row.fromdomain;
        m.state = int16_t(row.state);
        m.quarant = FromStoredNumber<MessageQuarant>(int16_t(row.quarant));
        m.reason = FromStoredNumber<MessageReason>(int16_t(row.reason));
        m.score = float(row.score);
        m.rcptto = row.rcptto;
        // A row without a mailbox gets an empty sender, not a lone "@".
        m.mailfrom = row.fromMailbox.empty() ? "" : row.fromMailbox + "@" + row.fromDomainName;
        m.fromuser = row.fromMailbox;
        m.fromdomain = row.fromDomainName;
        m.subject = row.subject;
        m.ip = row.ip;
        m.virusname = row.virus;
        m.destination = "D:far.example";
        m.datetime = fb::Timestamp::FromUnixTime(row.utc);
        // Each body goes into a file of its own, copied from body_. The current size of rows_
        // gives a different name for each row, as the row is added only afterwards.
        if (row.body) {
            const std::string copy =
                files_.WriteFile("m" + std::to_string(rows_.size()) + ".eml", qmtest::ReadFile(body_)).string();
            m.messageFile = copy;
        }
        ASSERT_TRUE(WriteMessage(m, Db(), false, false)) << Db().LastError();
        row.id = m.id;
        ASSERT_NE(row.id, 0);
        rows_.push_back(row);
    }

    // The page's answer as text; the exception it threw, if any, in *error.
    std::string Run(const std::string& query, const Caller& caller, std::string* error = nullptr,
                    std::function<void(CMessageLog&)> prepare = {}, PageDescriptor* descriptor = nullptr) {
        webtest::TestRequest r("GET", query, {}, {}, &Db());
        // The caller's rights are set on the request before the page object is built from it.
        r.data.User().isAdmin = caller.admin || caller.global;
        r.data.User().isGlobalAdmin = caller.global;
        r.data.User().userId = caller.userId;
        r.data.Browser().token = kToken;
        r.data.Browser().language = "en";
        CMessageLog page(r.data);
        // The hook runs after construction and before HandleRequest, so a test can adjust the page
        // object itself.
        if (prepare) prepare(page);
        PageDescriptor local;
        // With a descriptor passed in, the test can look at what the page left there; its kind is
        // overwritten before the call.
        PageDescriptor& d = descriptor ? *descriptor : local;
        d.kind = kPageXslt;
        try {
            EXPECT_EQ(page.HandleRequest(d), 0);
        } catch (const CExceptObj& e) {
            // With error given, an exception is an expected result, reported as "message|field"
            // or, below, as "HTTP " and the code. Without it the test fails. Both ways return an
            // empty string, and a successful run leaves *error untouched.
            if (error)
                *error = std::string(e.message.c_str()) + "|" + e.formField.c_str();
            else
                ADD_FAILURE() << query << ": " << e.message.c_str();
            return {};
        } catch (const HttpStatus& status) {
            if (error)
                *error = "HTTP " + std::to_string(status.Code());
            else
                ADD_FAILURE() << query << ": HTTP " << status.Code();
            return {};
        }
        std::string xml = r.data.Document().GetDocumentText().c_str();
        // Line breaks are dropped so that tests can match text across them.
        std::erase(xml, '\r');
        std::erase(xml, '\n');
        return xml;
    }

    // The ids of the listed rows, in order.
    static std::vector<int64_t> Ids(const std::string& xml) {
        std::vector<int64_t> ids;
        // Static, so the pattern is compiled once. Ids keeps order and duplicates, which tests of
        // sorting and paging need; IdSet drops both.
        static const std::regex message("<Message id=\"([0-9]+)\"");
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), message); it != std::sregex_iterator(); ++it)
            ids.push_back(std::stoll((*it)[1]));
        return ids;
    }
    static std::set<int64_t> IdSet(const std::string& xml) {
        const auto ids = Ids(xml);
        return {ids.begin(), ids.end()};
    }
    // Works from the fixture's starting values, so it does not reflect states that a test has
    // changed in the database since.
    std::set<int64_t> Oracle(const std::function<bool(const Row&)>& keep) const {
        std::set<int64_t> ids;
        for (const Row& r : rows_)
            if (keep(r)) ids.insert(r.id);
        return ids;
    }
    const Row& RowOf(int64_t id) const {
        return *std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.id == id; });
    }
    // The first stored row that answers the test.
    const Row& Find(const std::function<bool(const Row&)>& test) const {
        auto it = std::find_if(rows_.begin(), rows_.end(), test);
        EXPECT_NE(it, rows_.end());
        return *it;
    }

    struct Stored {
        int state, quarant, attempts, bayes;
        int64_t retryat, msgbodyid;
    };
    Stored Read(int64_t id) {
        // Zeroed first, so a missing row reads as all zeros. No fixture row has state 0, the
        // lowest being 2, so that state tells a deleted message from a stored one.
        Stored s{};
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("select state, quarant, attempts, bayes, retryat, msgbodyid from messages where id=?");
        st.Set(1, id);
        st.Execute();
        if (st.Fetch()) {
            s.state = st.GetInt16(1);
            // NULL is read as 0 here and below, so a test cannot tell the two apart.
            s.quarant = st.IsNull(2) ? 0 : st.GetInt16(2);
            s.attempts = st.IsNull(3) ? 0 : st.GetInt32(3);
            s.bayes = st.IsNull(4) ? 0 : st.GetInt16(4);
            s.retryat = st.IsNull(5) ? 0 : st.GetInt64(5);
            s.msgbodyid = st.IsNull(6) ? 0 : st.GetInt64(6);
        }
        return s;
    }
    // Overrides the 99 and 3 from ResetRows for one message, until the next test's SetUp puts them
    // back.
    void SetRetry(int64_t id, int64_t retryAt, int attempts) {
        DbCall call(Db());
        call.St().Prepare("update messages set retryat=?, attempts=? where id=?");
        BindParameters(call.St(), retryAt, int32_t(attempts), id);
        call.St().Execute();
        call.Commit();
    }

    // The callers read the user ids when called, so they are usable only once MakeFixture has run.
    Caller Global() const { return {"global", true, true, 0}; }
    Caller AdminOfAlpha() const { return {"admin of alpha", true, false, boss_}; }
    Caller AdminOfBoth() const { return {"admin of both", true, false, both_}; }
    Caller AdminOfNone() const { return {"admin of none", true, false, none_}; }
    Caller Ann() const { return {"ann", false, false, ann_}; }
    Caller Cy() const { return {"cy", false, false, cy_}; }

    // Query suffix with the same token that Run places in the browser data, so that the two match.
    static std::string Token() { return std::string("&QMToken=") + kToken; }

    // Static because the data must outlive the single test object; its order is the order of
    // storing.
    static inline std::vector<Row> rows_;
    static inline DomainRecord alpha_, beta_;
    static inline int64_t ann_ = 0, bob_ = 0, cy_ = 0, boss_ = 0, both_ = 0, none_ = 0;
    static inline qmtest::TempDir files_{"qmmsglog"};
    static inline std::string body_;
};

} // namespace msglogtest
