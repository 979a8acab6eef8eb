// Quarantine reports by schedule: who is due in which pass, one report per
// user whatever the domain memberships, where the time of the last report
// is kept, and what a report holds.
#include "SMTPEngine/notices/QuarantineReport.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "database/schema/tests/RecordsTestDb.h"
#include "foundation/files/DateTime.h"
#include "foundation/xml/XmlDocument.h"
#include "services/tests/SystemMessageTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>

namespace {

using namespace systemmsgtest;
using maintenancetest::At;
using maintenancetest::TestClock;

using Setting = std::array<const char*, 3>; // section, name, value

// One test user with its memberships, settings and quarantined messages. The first domain is used
// for the messages and for the expected address, so the list must not be empty. The
// userQuarantined messages are created first and are therefore older than the adminQuarantined
// ones.
struct ReportUser {
    int64_t id;
    const char* mailbox;
    std::vector<int64_t> domains;
    std::vector<Setting> settings; // usersettings rows
    int userQuarantined;
    int adminQuarantined;
};

// A user who may manage the quarantine and set its own options, with its
// spam kept, reports by `interval` and the further rows.
std::vector<Setting> OwnOptions(const char* interval, std::vector<Setting> more = {}) {
    // Setting holds bare pointers, so the values passed in must outlive the rows; string literals
    // do.
    std::vector<Setting> rows = {{"UserRights", "AllowManageQuarantine", "YES"},
                                 {"UserRights", "AllowQuarantineConfig", "YES"},
                                 {"Quarantine", "OverideOptions", "YES"},
                                 {"Quarantine", "HoldMsgs", "YES"},
                                 {"Quarantine", "ReportInterval", interval}};
    // Appended without a check for duplicates, so the further rows should not name a setting
    // already listed above.
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// Works on a copy and drops every row with this name, whatever its section. The comparison is by
// content because one side is a std::string.
std::vector<Setting> Without(std::vector<Setting> rows, const std::string& name) {
    std::erase_if(rows, [&](const Setting& row) { return row[1] == name; });
    return rows;
}

// The order matters: Fill numbers the messages through this list, and a test expects message 1119
// to belong to user 31. New users belong after the first entry.
const std::vector<ReportUser>& Users() {
    static const std::vector<ReportUser> users = {
        {31, "daily", {7}, OwnOptions("1"), 120, 3},
        {32, "weekly", {7}, OwnOptions("2"), 1, 0},
        {33,
         "sixhours",
         {7},
         OwnOptions("3", {{"Quarantine", "ReportHours", "6"}, {"Quarantine", "LastReportSent", "2026-03-15 10:45:00"}}),
         1,
         0},
        {34,
         "hourly",
         {7},
         OwnOptions("3", {{"Quarantine", "ReportHours", "0"}, {"Quarantine", "LastReportSent", "2026-03-15 14:59:00"}}),
         1,
         0},
        // Everything but the right to manage a quarantine.
        {35, "norights", {7}, Without(OwnOptions("1"), "AllowManageQuarantine"), 5, 0},
        {36, "adminonly", {7}, OwnOptions("1"), 0, 4},
        // Domain 8's options apply: the user may not set its own.
        {37,
         "bydomain",
         {8},
         {{"UserRights", "AllowManageQuarantine", "YES"}, {"Quarantine", "ReportInterval", "0"}},
         2,
         0},
        {38, "twice", {7, 8}, OwnOptions("1"), 1, 0},
    };
    return users;
}

// The database rows from Fill are shared by the tests, while the environment is made anew for each
// one. SetUp therefore removes what an earlier test queued or saved and leaves the quarantined
// messages alone.
class QuarantineReportTest : public dbtest::SharedDatabaseTest {
protected:
    void SetUp() override {
        dbtest::SharedDatabaseTest::SetUp();
        // The base class may skip the test; nothing below may then touch the database.
        if (IsSkipped()) return;
        environment_ = std::make_unique<Environment>();
        Folders::Set("HTTP", "HostName", "mail.example");
        Folders::Set("HTTP", "HttpIn", "80");
        Folders::Set("Archiving", "DeleteDays", "30");
        // Fill inserts fixed ids, so it can run only once on the shared database.
        if (!filled_) Fill();
        filled_ = true;
        // A run saves LastReportSent in the user's rows, which would change who is due in the next
        // test.
        ResetSettings();
        // State 6 marks the quarantined messages from Fill; whatever else is in the table was
        // queued by an earlier test.
        Exec("delete from messages where state <> 6");
        Exec("delete from quarantine_reports");
        // Empties the log queue so that a test finds only the lines it caused itself.
        maintenancetest::DrainLog();
    }
    // Also runs after a skipped SetUp, when environment_ is still null; reset accepts that.
    void TearDown() override {
        environment_.reset();
        Folders::Set("HTTP", "HostName", "");
    }

    void Fill() {
        Exec("insert into domains (id, name) values (5, 'default.example')");
        Exec("insert into domains (id, name) values (7, 'own.example')");
        Exec("insert into domains (id, name) values (8, 'second.example')");
        // Only domain 8 gets quarantine options. Users of domain 7 are reported through their own
        // rows alone.
        Exec(
            "insert into settings (id, domainid, section, name, val) values (gen_id(gen_settings, 1), 8, "
            "'Quarantine', 'HoldMsgs', 'YES')");
        // Daily for the domain, while user 37 has a 0 in its own row: a report to that user shows
        // that the domain's value was taken.
        Exec(
            "insert into settings (id, domainid, section, name, val) values (gen_id(gen_settings, 1), 8, "
            "'Quarantine', 'ReportInterval', '1')");
        // User 31 comes first and gets 1000 to 1122: 1000 to 1119 are its own quarantine (quarant
        // 1), 1120 to 1122 have quarant 2 and must not be listed.
        int64_t message = 1000;
        for (const ReportUser& user : Users()) {
            Exec("insert into users (id, isvalid, isenabled, mailbox, realname) values (" + std::to_string(user.id) +
                 ", 1, 1, '" + user.mailbox + "', 'User " + user.mailbox + "')");
            // User 38 gets two rows here and so comes up twice when the users are read with their
            // domains.
            for (int64_t domain : user.domains)
                Exec("insert into domainusers (id, domainid, userid) values (gen_id(gen_domainusers, 1), " +
                     std::to_string(domain) + ", " + std::to_string(user.id) + ")");
            // One minute apart, the newest with the highest number.
            for (int i = 0; i < user.userQuarantined + user.adminQuarantined; ++i, ++message)
                Exec(
                    "insert into messages (id, touserid, todomainid, state, quarant, datetime, subject, fromuser, "
                    "fromdomain, rcptto, filesize) values (" +
                    std::to_string(message) + ", " + std::to_string(user.id) + ", " + std::to_string(user.domains[0]) +
                    ", 6, " + (i < user.userQuarantined ? "1" : "2") + ", dateadd(" + std::to_string(i) +
                    " minute to timestamp '2026-03-10 08:00:00'), 'spam " + std::to_string(i) +
                    "', 'sender', 'spam.example', '" + user.mailbox + "@own.example', 100)");
        }
    }
    // Puts every user back to the listed settings, including the starting LastReportSent of users
    // 33 and 34. The values go into the SQL text as they are, so they must not contain an
    // apostrophe.
    void ResetSettings() {
        Exec("delete from usersettings");
        for (const ReportUser& user : Users())
            for (const auto& [section, name, value] : user.settings)
                Exec(std::string("insert into usersettings (id, userid, section, name, val) values "
                                 "(gen_id(gen_usersettings, 1), ") +
                     std::to_string(user.id) + ", '" + section + "', '" + name + "', '" + value + "')");
    }
    // Report rows by recipient.
    std::map<std::string, int> Reports() {
        std::map<std::string, int> out;
        // The messages table holds the quarantined rows as well; the state picks out the mails
        // waiting to be sent.
        for (const Queued& q : QueuedMessages(Db(), Dirs().Temp()))
            if (q.row.state == kMsgQueued) ++out[q.row.rcptto];
        return out;
    }
    std::string UserSetting(int64_t userId, const char* name) {
        DbCall call(Db());
        auto& st = call.St();
        st.Prepare("select val from usersettings where userid=? and section='Quarantine' and name=?");
        BindParameters(st, userId, std::string(name));
        st.Execute();
        // The marker tells a missing row from one that holds an empty value.
        return st.Fetch() ? st.GetString(1) : std::string("<none>");
    }

    std::unique_ptr<Environment> environment_;
    const Folders& Dirs() const { return environment_->Dirs(); }
    const CSystemMessageQueue& Messages() const { return environment_->Messages(); }
    // Static because the test framework creates a new fixture object for each test, and the flag
    // has to outlast them.
    static inline bool filled_ = false;
};

// Each case starts from the same settings and an empty mail queue, so the cases do not depend on
// their order.
TEST_F(QuarantineReportTest, PassesSendTheReportsThatAreDue) {
    struct Case {
        const char* name;
        bool nightly;
        qm::SystemTime local;
        std::set<std::string> reported;
    };
    // Users 33 and 34 last had reports at 10:45 and 14:59 on Sunday, counted from 10:00 and 14:00.
    // At 15:00 that is 5 of 6 hours for the first and a full hour for the second. Sunday 00:00
    // lies before both times, so neither is due; by Monday 00:00, 14 and 10 hours have passed. The
    // weekly user drops out on Monday.
    const Case cases[] = {
        {"hourly, Sunday 15:00", false, At(2026, 3, 15, 15, 0), {"hourly@own.example"}},
        {"hourly, Sunday 16:00", false, At(2026, 3, 15, 16, 0), {"sixhours@own.example", "hourly@own.example"}},
        {"nightly, Sunday",
         true,
         At(2026, 3, 15, 0, 0),
         {"daily@own.example", "weekly@own.example", "bydomain@second.example", "twice@own.example"}},
        {"nightly, Monday",
         true,
         At(2026, 3, 16, 0, 0),
         {"daily@own.example", "sixhours@own.example", "hourly@own.example", "bydomain@second.example",
          "twice@own.example"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetSettings();
        Exec("delete from messages where state <> 6");
        TestClock clock;
        clock.local = c.local;
        EXPECT_TRUE(CQuarantineReport(Db(), Messages(), clock).RunReports(c.nightly));
        std::set<std::string> reported;
        for (const auto& [rcpt, count] : Reports()) {
            // Catches two reports to one address. A second report to user 38 through the other
            // domain would have another address and fail the set comparison below.
            EXPECT_EQ(count, 1) << rcpt;
            reported.insert(rcpt);
        }
        // User 35 lacks the right to manage a quarantine and user 36 has only quarant 2 messages,
        // so neither appears in any case.
        EXPECT_EQ(reported, c.reported);
        // The time is kept in the user's own rows, also for a report that
        // found nothing to list.
        const std::string stamp = qm::FormatDateTime(c.local);
        for (const ReportUser& user : Users()) {
            const std::string address =
                std::string(user.mailbox) + (user.domains[0] == 8 ? "@second.example" : "@own.example");
            if (reported.count(address)) EXPECT_EQ(UserSetting(user.id, "LastReportSent"), stamp) << address;
        }
        if (c.nightly) EXPECT_EQ(UserSetting(36, "LastReportSent"), stamp); // nothing listed, still counted
        // Domain options live in this table. Even user 37, who is reported by them, must leave no
        // time here, or it would count for the whole domain.
        EXPECT_EQ(Int("select count(*) from settings where name='LastReportSent'"), 0);
    }
}

TEST_F(QuarantineReportTest, AReportListsTheFiftyNewestWithLinksForItsKey) {
    TestClock clock;
    clock.local = At(2026, 3, 16, 0, 0);
    CQuarantineReport report(Db(), Messages(), clock);
    // SendReport is called directly, without RunReports, so the address for the links has to be
    // set by hand.
    report.SetServerURL("http://mail.example/Quillmere.dll");
    UserRecord user;
    user.id = 31;
    user.domainid = 7;
    user.DomainName = "own.example";
    user.Mailbox = "daily";
    user.RealName = "User daily";
    ASSERT_TRUE(report.SendReport(user));

    CXmlDocument xml;
    ASSERT_TRUE(xml.SetDocument(LastRenderedXml()));
    ASSERT_TRUE(xml.FindElement("root"));
    EXPECT_EQ(xml.GetChildText(), "");
    xml.EnterElement();
    ASSERT_TRUE(xml.FindElement("Total"));
    // The full count of the user's own quarantine: neither cut to the 50 listed nor raised to 123
    // by the three quarant 2 messages.
    EXPECT_EQ(std::string(xml.GetText()), "120");
    xml.LeaveElement();
    const std::string text = LastRenderedXml();
    size_t messages = 0;
    // The blank after the name keeps longer element names out of the count.
    for (size_t at = text.find("<Message "); at != std::string::npos; at = text.find("<Message ", at + 1)) ++messages;
    EXPECT_EQ(messages, 50u);
    // Newest first, each with its local date.
    const size_t first = text.find("<Subject>spam 119</Subject>");
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, text.find("<Subject>spam 118</Subject>"));
    // The 50 newest of 120 are numbers 119 down to 70, so 69 is the first one left out.
    EXPECT_EQ(text.find("<Subject>spam 69</Subject>"), std::string::npos);
    // Message "spam 119" is stored 119 minutes after 08:00, at 09:59 UTC; the report must show
    // that moment in local time.
    qm::SystemTime utc = At(2026, 3, 10, 9, 59), local;
    qm::UtcToLocal(local, utc);
    local.wSecond = 0;
    const std::string date = "<Date>" + qm::FormatDateTime(local) + "</Date>";
    EXPECT_NE(text.find(date), std::string::npos) << text.substr(0, 2000);
    EXPECT_NE(text.find("<DeleteDays>30</DeleteDays>"), std::string::npos);
    // The ampersand appears escaped because this searches the raw XML text.
    EXPECT_NE(text.find("<LoginPageURL>http://mail.example/Quillmere.dll?view=login&amp;email=daily@own.example"),
              std::string::npos);
    EXPECT_EQ(SubjectElements(Dirs().Templates() / "quarantine_report.xsl", text, Dirs().Temp()), 1);

    DbCall call(Db());
    call.St().Execute("select guid from quarantine_reports where userid=31");
    ASSERT_TRUE(call.St().Fetch());
    // The key is made during the run, so the test reads it back from the table to compare it with
    // the links.
    const std::string key = call.St().GetString(1);
    EXPECT_NE(text.find("<LoginGUID>" + key + "</LoginGUID>"), std::string::npos);

    const auto queued = QueuedMessages(Db(), Dirs().Temp());
    const Queued* sent = nullptr;
    for (const Queued& q : queued)
        if (q.row.state == kMsgQueued) sent = &q;
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->row.destination, "L:7");
    EXPECT_EQ(sent->row.mailfrom, "");
    const auto mail = ReadAsMailReader(sent->eml, Dirs().Temp());
    // The newest listed message is 1000 + 119 = 1119, and its release link must carry the stored
    // key and the user's id.
    EXPECT_NE(mail.at("links").find("http://mail.example/Quillmere.dll?view=quarantine_manager&guid=" + key +
                                    "&userid=31&msgid=1119&action=release"),
              std::string::npos)
        << mail.at("links");
    // SendReport leaves this value as the message object sets it, unlike the delivery notices,
    // which change it to "auto-replied".
    EXPECT_EQ(mail.at("auto-submitted"), "auto-generated");
    EXPECT_EQ(mail.at("subject"), "Quarantine report: 120 messages held");
    EXPECT_EQ(mail.at("defects"), "0");
    CStr line;
    // Built from the same text resource as the log line, so the check does not depend on the
    // wording.
    line.FormatResource(1376, "daily@own.example");
    EXPECT_NE(maintenancetest::DrainLog().find(line.c_str()), std::string::npos);
}

TEST_F(QuarantineReportTest, ACustomTemplateTakesThePlaceOfTheInstalledOne) {
    // The constructor picks the template, so each check needs a new report object, and this one
    // must run before the custom file is added.
    EXPECT_EQ(CQuarantineReport(Db(), Messages()).TemplateName(), "quarantine_report.xsl");
    Dirs().AddTemplate("custom_quarantine_report.xsl", Stylesheet("<subject>custom</subject>"));
    EXPECT_EQ(CQuarantineReport(Db(), Messages()).TemplateName(), "custom_quarantine_report.xsl");
}

} // namespace
