// Alerts go to every valid global administrator with an address, through
// the system-message builder, and end with one summary line; the installed
// templates give each mail its subject and links. A mail that was not
// queued is never logged as sent.
#include "SMTPEngine/maintenance/DiskGuard.h"
#include "SMTPEngine/notices/SystemAlerts.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "database/connection/Records.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"
#include "testsupport/ProjectTexts.h"
#include "services/tests/SystemMessageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace maintenancetest;

// Fixture for the alert and welcome mails. Each test inserts rows, calls a send function with db_
// and messages_, then compares what was queued with what was logged. The inserted ids are fixed
// (domain 7, user 20 and so on), so a test relies on none of those rows being left from an earlier
// one.
class SystemAlertsTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        // Loaded ahead of the base setup and its possible skip. TearDown also runs for a skipped
        // test, so loading and forgetting the texts stay paired.
        qmtest::UseProjectLanguageTexts();
        dbtest::FreshDatabaseTest::SetUp();
        // A skip raised inside the base SetUp only returns from that function, so it has to be
        // checked again here. folders_ then stays null, which the reset in TearDown accepts.
        if (IsSkipped()) return;
        folders_ = std::make_unique<systemmsgtest::Folders>();
        // Throws away what the setup logged, so the first DrainLog in a test holds only lines from
        // that test.
        DrainLog();
    }
    void TearDown() override {
        folders_.reset();
        // The welcome test sets this host name. Clearing it keeps that address out of the links of
        // later tests.
        SetSetting("HTTP", "HostName", "");
        dbtest::FreshDatabaseTest::TearDown();
        qmtest::ForgetProjectLanguageTexts();
    }

    // alerts.example (7) with the global administrator anna.
    void MakeAdministrator() {
        for (const char* sql : {
                 "insert into domains (id, name) values (7, 'alerts.example')",
                 "insert into users (id, isvalid, isenabled, mailbox, realname) values (20, 1, 1, 'anna', 'a')",
                 "insert into domainusers (id, domainid, userid) values (1, 7, 20)",
                 "insert into domainadmins (id, domainid, userid) values (1, 0, 20)",
             })
            Exec(sql);
    }
    std::vector<systemmsgtest::Queued> Queued() { return systemmsgtest::QueuedMessages(db_, folders_->Temp()); }
    std::map<std::string, std::string> Read(const systemmsgtest::Queued& queued) {
        return systemmsgtest::ReadAsMailReader(queued.eml, folders_->Temp());
    }
    // Builds the expected summary line from the same text resource as the log, so a changed
    // wording does not break the tests. It needs the project texts loaded in SetUp.
    static std::string SentLine(const std::string& subject) {
        CStr summary;
        summary.FormatResource(1738, subject.c_str());
        return summary.c_str();
    }

    std::unique_ptr<systemmsgtest::Folders> folders_;
    const CSystemMessageQueue messages_{&systemmsgtest::RenderWithXsltproc};
};

TEST_F(SystemAlertsTest, EveryValidGlobalAdministratorWithAnAddressGetsOne) {
    // Five administrators, two of whom qualify. User 20 has a domain address and user 21 an
    // external one. User 22 is global but has neither, 23 administers only domain 7, and 24 is
    // global with an address but has isvalid 0.
    for (const char* sql : {
             "insert into domains (id, name) values (7, 'alerts.example')",
             "insert into users (id, isvalid, isenabled, mailbox, realname) values (20, 1, 1, 'anna', 'a')",
             "insert into domainusers (id, domainid, userid) values (1, 7, 20)",
             "insert into domainadmins (id, domainid, userid) values (1, 0, 20)",
             "insert into users (id, isvalid, isenabled, mailbox, realname) values (21, 1, 1, 'ext', 'b')",
             "insert into externaladmins (id, userid, email) values (1, 21, 'ext@outside.example')",
             "insert into domainadmins (id, domainid, userid) values (2, 0, 21)",
             "insert into users (id, isvalid, isenabled, mailbox, realname) values (22, 1, 1, 'noaddr', 'c')",
             "insert into domainadmins (id, domainid, userid) values (3, 0, 22)",
             "insert into users (id, isvalid, isenabled, mailbox, realname) values (23, 1, 1, 'local', 'd')",
             "insert into domainusers (id, domainid, userid) values (2, 7, 23)",
             "insert into domainadmins (id, domainid, userid) values (4, 7, 23)",
             "insert into users (id, isvalid, isenabled, mailbox, realname) values (24, 0, 1, 'gone', 'e')",
             "insert into domainusers (id, domainid, userid) values (3, 7, 24)",
             "insert into domainadmins (id, domainid, userid) values (5, 0, 24)",
         })
        Exec(sql);

    SendAlertToAdmins(db_, messages_, LowDiskWarningDocument("/var", 1, 2), "low_disk_space.xsl");

    const std::string log = DrainLog();
    std::vector<std::string> recipients;
    for (const auto& queued : Queued()) {
        // The destination shows how the mail will be routed: L: with the domain id for a local
        // domain, D: with the domain name for an outside one.
        recipients.push_back(queued.row.rcptto + " " + queued.row.destination);
        EXPECT_EQ(queued.row.subject, "Low disk space: /var");
    }
    // Sorted because the order in which administrators are read is not part of what is tested.
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients,
              (std::vector<std::string>{"anna@alerts.example L:7", "ext@outside.example D:outside.example"}));
    EXPECT_NE(log.find(SentLine("Low disk space: /var")), std::string::npos) << log;
}

// What an administrator's mail reader shows of each alert: the subject, the
// recipient, the figures and the links.
TEST_F(SystemAlertsTest, TheInstalledTemplatesWriteEachAlert) {
    MakeAdministrator();
    struct Case {
        const char* what;
        std::function<void()> send;
        std::string subject;
        std::vector<std::string> texts;
        std::vector<std::string> links;
    };
    // The texts are the figures as the reader sees them: 5120 must come out as "5,120 bytes". The
    // last argument of SendUpdateAlert picks the product, false for the program and true for the
    // add-on, which changes both the subject and the links.
    const Case cases[] = {
        {"low disk space", [&] { SendAlertToAdmins(db_, messages_, LowDiskWarningDocument("/srv", 5120, 10240000), "low_disk_space.xsl"); },
         "Low disk space: /srv",
         {"Free disk space is running low", "/srv", "5,120 bytes", "10,240,000 bytes"},
         {}},
        {"new program version", [&] { SendUpdateAlert("9.8.7", db_, messages_, false); },
         "New version available: Quillmere 9.8.7",
         {"Version: 9.8.7", "software update page"},
         {"https://www.tarnwick.example/quillmere/relnotes-", "https://www.tarnwick.example/quillmere/?lang="}},
        {"new add-on version", [&] { SendUpdateAlert("4.5", db_, messages_, true); },
         "New version available: Outbreak protection 4.5",
         {"Version: 4.5"},
         {"https://www.tarnwick.example/outbreak/relnotes-", "https://www.tarnwick.example/outbreak/?lang="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the mail of the previous case, so the count of one below refers to this case
        // alone.
        Exec("delete from messages");
        c.send();
        const std::string log = DrainLog();
        EXPECT_NE(log.find(SentLine(c.subject)), std::string::npos) << log;
        const auto queued = Queued();
        // Must stop the test on failure, since queued[0] is read right after it.
        ASSERT_EQ(queued.size(), 1u) << log;
        EXPECT_EQ(queued[0].row.rcptto, "anna@alerts.example");
        const auto mail = Read(queued[0]);
        EXPECT_EQ(mail.at("subject"), c.subject);
        EXPECT_EQ(mail.at("to"), "a <anna@alerts.example>");
        EXPECT_EQ(mail.at("defects"), "0");
        EXPECT_FALSE(mail.at("cids").empty()) << "no logo";
        // A "[$" in the visible text would be template markup that reached the reader.
        EXPECT_EQ(mail.at("text").find("[$"), std::string::npos) << mail.at("text");
        for (const std::string& text : c.texts) EXPECT_NE(mail.at("text").find(text), std::string::npos) << text;
        const std::string links = mail.at("links");
        // The expected links are only beginnings. What follows "relnotes-" or "lang=" is left
        // open, so the search is for a substring.
        for (const std::string& link : c.links)
            EXPECT_NE(links.find(link), std::string::npos) << links << systemmsgtest::LastRenderedXml();
        // The loop above checks nothing when no links are listed, so a mail that should have none
        // needs its own test.
        if (c.links.empty()) {
            EXPECT_EQ(links, "");
        }
    }
}

TEST_F(SystemAlertsTest, TheWelcomeMailNamesTheUserAndTheSignInAddress) {
    // Supplies domain 7, which nina's row refers to. It also adds an administrator who must not
    // get a copy: the single queued mail goes to nina.
    MakeAdministrator();
    Exec("insert into users (id, isvalid, isenabled, mailbox, realname) values (30, 1, 1, 'nina', 'Nina Newbie')");
    Exec("insert into domainusers (id, domainid, userid) values (5, 7, 30)");
    // Ends in a slash on purpose: the link expected below has exactly one slash before
    // Quillmere.dll.
    SetSetting("HTTP", "HostName", "https://gateway.alerts.example:8443/");
    // Filled by hand rather than loaded, so its id, domain and names have to match the rows
    // inserted above.
    UserRecord user;
    user.id = 30;
    user.domainid = 7;
    user.isvalid = 1;
    user.Mailbox = "nina";
    user.DomainName = "alerts.example";
    user.RealName = "Nina Newbie";

    SendWelcomeMessage(user, db_, messages_);

    const auto queued = Queued();
    ASSERT_EQ(queued.size(), 1u) << DrainLog();
    EXPECT_EQ(queued[0].row.rcptto, "nina@alerts.example");
    EXPECT_EQ(queued[0].row.destination, "L:7");
    EXPECT_EQ(queued[0].row.mailfrom, "");
    const auto mail = Read(queued[0]);
    EXPECT_EQ(mail.at("subject"), "Welcome to Quillmere");
    EXPECT_EQ(mail.at("to"), "Nina Newbie <nina@alerts.example>");
    EXPECT_NE(mail.at("from").find("<noreply@alerts.example>"), std::string::npos) << mail.at("from");
    EXPECT_NE(mail.at("text").find("Hello Nina Newbie,"), std::string::npos) << mail.at("text");
    EXPECT_NE(mail.at("text").find("nina@alerts.example"), std::string::npos) << mail.at("text");
    EXPECT_NE(mail.at("links").find("https://gateway.alerts.example:8443/Quillmere.dll"), std::string::npos)
        << mail.at("links");
    EXPECT_NE(mail.at("links").find("https://www.tarnwick.example/quillmere/faq?lang="), std::string::npos)
        << mail.at("links");
}

// No alert queued, no "sent" line: the reason is logged instead.
TEST_F(SystemAlertsTest, AnAlertThatWasNotQueuedIsNeverLoggedAsSent) {
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string reason;
    };
    // Each case breaks a different stage: finding the template, getting a subject from it, storing
    // the recipient, and finding any recipient at all. The last one prepares nothing, because the
    // loop has already deleted every administrator.
    const Case cases[] = {
        {"the template is missing", [&] { MakeAdministrator(); std::filesystem::remove(folders_->Templates() / "low_disk_space.xsl"); },
         "Unable to generate email from template: low_disk_space.xsl"},
        {"the template writes no subject",
         [&] {
             MakeAdministrator();
             folders_->AddTemplate("low_disk_space.xsl", systemmsgtest::Stylesheet("<p>no subject</p>"));
         },
         "Unable to generate email from template: low_disk_space.xsl, Subject tag was not found!"},
        {"the only address cannot be stored",
         [&] {
             // The SQL builds the address with characters 13 and 10 inside it, followed by a Bcc
             // header. Written into a mail as it stands, it would add a header line, so the
             // address has to be refused.
             for (const char* sql : {
                      "insert into users (id, isvalid, isenabled, mailbox, realname) values (21, 1, 1, 'ext', 'b')",
                      "insert into externaladmins (id, userid, email) values (1, 21, "
                      "'ext@outside.example' || ascii_char(13) || ascii_char(10) || 'Bcc: x@y.example')",
                      "insert into domainadmins (id, domainid, userid) values (2, 0, 21)",
                  })
                 Exec(sql);
         },
         "not queued: an address holds a line break"},
        {"no administrator has an address", [] {}, "Alert mail low_disk_space.xsl not sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from no administrators and the installed templates.
        for (const char* sql : {"delete from domainadmins", "delete from externaladmins", "delete from domainusers",
                                "delete from users", "delete from domains"})
            Exec(sql);
        // The first case deletes this template and the second replaces it. Without
        // overwrite_existing, copy_file would fail wherever the file is still there.
        std::filesystem::copy_file(std::filesystem::path(QM_SOURCE_DIR) / "Templates/low_disk_space.xsl",
                                   folders_->Templates() / "low_disk_space.xsl",
                                   std::filesystem::copy_options::overwrite_existing);
        c.prepare();
        // Drops lines logged during preparation, so the reason found below comes from the send
        // itself.
        DrainLog();

        SendAlertToAdmins(db_, messages_, LowDiskWarningDocument("/var", 1, 2), "low_disk_space.xsl");

        const std::string log = DrainLog();
        EXPECT_TRUE(Queued().empty());
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_EQ(log.find(SentLine("")), std::string::npos) << log;
        // In this case the reason already checked is the "not sent" line itself. The others must
        // log both their specific reason and that closing line.
        if (std::string(c.what) != "no administrator has an address") {
            EXPECT_NE(log.find("Alert mail low_disk_space.xsl not sent"), std::string::npos) << log;
        }
    }
}

TEST_F(SystemAlertsTest, AWelcomeMailThatDoesNotRenderLeavesNoRowAndSaysWhy) {
    MakeAdministrator();
    std::filesystem::remove(folders_->Templates() / "welcome.xsl");
    // The record describes anna, the user just inserted, so the missing template is the only thing
    // wrong with this mail.
    UserRecord user;
    user.id = 20;
    user.domainid = 7;
    user.Mailbox = "anna";
    user.DomainName = "alerts.example";

    SendWelcomeMessage(user, db_, messages_);

    // Rendering fails before anything is stored, so no row without a usable mail may remain in the
    // queue.
    EXPECT_TRUE(Queued().empty());
    const std::string log = DrainLog();
    EXPECT_NE(log.find("Unable to generate email from template: welcome.xsl"), std::string::npos) << log;
}

} // namespace
