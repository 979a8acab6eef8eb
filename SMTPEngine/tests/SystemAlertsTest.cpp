// Alerts go to every valid global administrator with an address, through
// the system-message builder, and end with one summary line.
#include "SMTPEngine/DiskGuard.h"
#include "SMTPEngine/SystemAlerts.h"
#include "SMTPEngine/tests/MaintenanceTestSupport.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"
#include "screening/tests/ProjectTexts.h"
#include "services/tests/SystemMessageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace maintenancetest;

// Each test has a fresh database, temporary folders and a template of its own, so an alert can be
// followed from the administrator tables to the queued message and the log.
class SystemAlertsTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        // The texts are loaded before the database fixture starts and forgotten after it has
        // ended, so they are there throughout its life.
        qmtest::UseProjectLanguageTexts();
        dbtest::FreshDatabaseTest::SetUp();
        if (IsSkipped()) return;
        folders_ = std::make_unique<systemmsgtest::Folders>();
        systemmsgtest::UseXsltproc();
        // The alert's own template comes with the alerts; one of the test's
        // stands in for it.
        folders_->AddTemplate("low_disk_space.xsl",
                              systemmsgtest::Stylesheet("<subject>Low disk space</subject><p>free</p>"));
        // Discards what the set-up logged, so the test finds only lines of its own alert.
        DrainLog();
    }
    void TearDown() override {
        folders_.reset();
        // The renderer is global to the process and would otherwise outlast this test.
        SetTemplateRenderer(nullptr);
        dbtest::FreshDatabaseTest::TearDown();
        qmtest::ForgetProjectLanguageTexts();
    }

    std::unique_ptr<systemmsgtest::Folders> folders_;
};

// Domain 0 in domainadmins marks a global administrator. Anna (20) gets her address from mailbox
// and domain 7, ext (21) from externaladmins. The others each miss one condition: 22 has no
// address, 23 administers only domain 7, and 24 is not valid. That leaves two messages.
TEST_F(SystemAlertsTest, EveryValidGlobalAdministratorWithAnAddressGetsOne) {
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

    // The template name must match the file added in SetUp, whose subject element supplies the
    // subject checked below.
    SendAlertToAdmins(db_, LowDiskWarningDocument("/var", 1, 2), "low_disk_space.xsl");

    const std::string log = DrainLog();
    std::vector<std::string> recipients;
    for (const auto& queued : systemmsgtest::QueuedMessages(db_, folders_->Temp())) {
        // The destination shows the route: L: with the domain's id for a local mailbox, D: with
        // the domain name for an outside address.
        recipients.push_back(queued.row.rcptto + " " + queued.row.destination);
        EXPECT_EQ(queued.row.subject, "Low disk space");
    }
    // Sorted because the order in which administrators are served is not part of the test.
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients,
              (std::vector<std::string>{"anna@alerts.example L:7", "ext@outside.example D:outside.example"}));
    CStr summary;
    // The expected line is built from the same text resource, so rewording it does not break the
    // test.
    summary.FormatResource(1738, "Low disk space");
    EXPECT_NE(log.find(summary.c_str()), std::string::npos) << log;
}

} // namespace
