// The nightly overview mail as the program sends it: the nightly pass on a
// clock of the test's own reaches the overview step through the program's
// Services, renders through the program's queue and translator, and a real
// send session delivers each mail to smtp-sink, the domain's mail server on
// loopback; Python's email package reads what arrived.
#include "SMTPEngine/maintenance/BackgroundThread.h"
#include "SMTPEngine/delivery/DueMessages.h"
#include "SMTPEngine/delivery/SendThread.h"
#include "SMTPEngine/entry/ProgramRoot.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "database/connection/SettingsMap.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/MailServers.h"
#include "database/directory/Users.h"
#include "database/messages/Messages.h"
#include "database/schema/tests/DbFixture.h"
#include "database/screendata/Lists.h"
#include "services/tests/SystemMessageTestSupport.h"
#include "webpages/PageTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;
using maintenancetest::At;

class NightlyOverviewE2E : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        dbtest::FreshDatabaseTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        environment_ = std::make_unique<systemmsgtest::Environment>();
        UseGermanOverviewTitle();
        for (const auto& [section, name, value] : std::vector<std::tuple<const char*, const char*, std::string>>{
                 {"Logs", "ArchiveLogs", "NO"},
                 // The retention step reads the server's time: the week of the
                 // injected clock must not go as old mail.
                 {"Archiving", "DeleteDays", "0"},
                 {"Directories", "Attachments", environment_->Dirs().Temp().string() + "/"},
                 {"RemoteDelivery", "UseSmartHost", "NO"},
                 {"SSLTLS", "SendWithSTARTTLS", "NO"},
                 {"Special", "ESMTPAllowed", "YES"},
             })
            systemmsgtest::Folders::Set(section, name, value);
        MakeDomain();
    }
    void TearDown() override {
        environment_.reset();
        dbtest::FreshDatabaseTest::TearDown();
    }

    // The test's copy of the texts knows the mail's title in German.
    void UseGermanOverviewTitle() {
        const fs::path texts = environment_->Dirs().Templates() / "Languages.ini";
        std::string all = systemmsgtest::ReadAll(texts);
        const size_t german = all.find("[de]\n");
        ASSERT_NE(german, std::string::npos);
        all.insert(german + 5,
                   "2665=Quillmere-\xC3\x9C"
                   "bersicht\n");
        systemmsgtest::WriteAll(texts, all);
        CLanguageStrings::SetFilePlaces(environment_->Dirs().Templates().string(), "");
        CLanguageStrings::Instance().ResetForTest();
    }

    // own.test with its mail server (smtp-sink on loopback), the global
    // administrator gil reading German, the domain administrator dan, and
    // the added recipient board of the global overview.
    void MakeDomain() {
        DomainRecord own;
        own.Name = "own.test";
        ASSERT_TRUE(WriteDomain(db_, own, 0)) << db_.LastError();
        domainId_ = own.id;
        MailServerRecord server;
        server.Name = server.Server = deliverytest::OwnAddress(41);
        server.smtpport = 25;
        int64_t serverId = 0;
        ASSERT_TRUE(WriteMailServer(db_, server, serverId));
        ASSERT_TRUE(AddDomainForMailServer(db_, own.id, serverId));
        const int64_t gil = AddUser("gil", "Gil Global");
        const int64_t dan = AddUser("dan", "Dan Domain");
        WriteUserAdminDomains(db_, gil, {0});
        WriteUserAdminDomains(db_, dan, {own.id});
        CUserSettingsMap options(&db_, gil);
        options.Load("UserOptions", false);
        options.SetString("Language", "de");
        ASSERT_TRUE(options.Save());
        ASSERT_TRUE(WriteList(db_, {"board@own.test"}, ListType::ReportAdded));
        CSettingsMap reports(&db_, 0);
        reports.Load("ScheduledReports", 0, false);
        reports.SetString("Schedule", "1"); // weekly: Sunday only
        reports.SetString("OverviewGlobalAdmins", "YES");
        reports.SetString("OverviewDomainAdmins", "YES");
        ASSERT_TRUE(reports.Save(false));
        // Good mail of the week before: two on Monday the 1st, one on the 5th.
        for (const char* when : {"2026-06-01 10:00:00", "2026-06-01 11:00:00", "2026-06-05 09:00:00"}) {
            MessageRecord m;
            m.datetime = fb::Timestamp::FromUnixTime(qm::SystemTimeToUnix(Parse(when)));
            m.mailfrom = "x@outside.example";
            m.rcptto = "gil@own.test";
            m.todomainid = own.id;
            m.touserid = gil;
            m.state = kMsgDelivered;
            ASSERT_TRUE(WriteMessage(m, db_, false, false));
        }
    }
    int64_t AddUser(const std::string& mailbox, const std::string& name) {
        UserRecord user;
        user.Mailbox = mailbox;
        user.RealName = name;
        user.Password = "Pass-word-1";
        user.isvalid = 1;
        user.isenabled = 1;
        int64_t id = 0;
        EXPECT_TRUE(WriteUser(db_, id, user, domainId_)) << db_.LastError();
        return id;
    }
    static qm::SystemTime Parse(const char* text) {
        int y, mo, d, h, mi, s;
        std::sscanf(text, "%d-%d-%d %d:%d:%d", &y, &mo, &d, &h, &mi, &s);
        return At(y, mo, d, h, mi, s);
    }

    // One whole nightly pass at the clock's time, the overview step as the
    // program wires it.
    void RunNightlyPass(Services& services, const qm::SystemTime& localNow) {
        maintenancetest::TestClock clock;
        clock.local = localNow;
        qm::Event stop(qm::EventReset::Manual, false);
        CMaintenancePass pass(db_, *services.systemMessages, stop, clock, UpdateCheckPeers{});
        pass.OverviewReports(services.overviewReports);
        EXPECT_TRUE(pass.RunFullPass());
    }
    int64_t QueuedToOwnDomain() {
        return Int("select count(*) from messages where state = 2 and destination = 'L:" + std::to_string(domainId_) +
                   "'");
    }

    std::unique_ptr<systemmsgtest::Environment> environment_;
    int64_t domainId_ = 0;
};

TEST_F(NightlyOverviewE2E, TheWeeklyOverviewReachesEachRecipientInHisLanguage) {
    deliverytest::Sink sink(deliverytest::OwnAddress(41), {});
    ASSERT_TRUE(sink.Ready()) << sink.Output();
    ProgramRoot root(&RegisterAllPages, &RenderThroughXslt);
    Services& services = root.Get();

    // Weekly: Monday's pass mails nothing, Sunday's mails every list.
    RunNightlyPass(services, At(2026, 6, 8, 0, 5));
    EXPECT_EQ(QueuedToOwnDomain(), 0);
    RunNightlyPass(services, At(2026, 6, 7, 0, 5));
    ASSERT_EQ(QueuedToOwnDomain(), 3) << maintenancetest::DrainLog();

    qm::Event stop(qm::EventReset::Manual, false);
    DueMessageHandout dueMessages;
    CSendThread session("L:" + std::to_string(domainId_), &stop, *services.systemMessages, dueMessages);
    ASSERT_EQ(session.Start(), 0);
    ASSERT_EQ(qm::WaitForOne(*session.ThreadHandle(), 120000), 0u) << "the session did not end";
    EXPECT_EQ(Int("select count(*) from messages where state = 3 and subject starting with 'Quillmere'"), 3);

    struct Expected {
        std::string subject;
        bool global;
    };
    const std::map<std::string, Expected> expected = {
        {"Gil Global <gil@own.test>",
         {"Quillmere-\xC3\x9C"
          "bersicht 2026-06-07",
          true}},
        {"board@own.test", {"Quillmere overview 2026-06-07", true}},
        {"Dan Domain <dan@own.test>", {"Quillmere overview 2026-06-07", false}},
    };
    std::vector<std::string> recipients;
    for (const std::string& eml : sink.Messages()) {
        const auto mail = systemmsgtest::ReadAsMailReader(eml, environment_->Dirs().Temp());
        const std::string to = mail.at("to");
        recipients.push_back(to);
        SCOPED_TRACE(to);
        const auto found = expected.find(to);
        ASSERT_NE(found, expected.end());
        EXPECT_EQ(mail.at("subject"), found->second.subject);
        EXPECT_EQ(mail.at("auto-submitted"), "auto-generated");
        EXPECT_EQ(mail.at("defects"), "0");
        const std::string text = mail.at("text");
        // The global overview counts the domains and users; a domain's does not.
        EXPECT_EQ(text.find("Domains: 1, Users: ") != std::string::npos, found->second.global) << text;
        // Seven days of 31 May to 6 June, each with its good mail.
        size_t days = 0;
        for (size_t at = text.find("Good: "); at != std::string::npos; at = text.find("Good: ", at + 1)) ++days;
        EXPECT_EQ(days, 7u) << text;
        EXPECT_NE(text.find("2026-06-01"), std::string::npos) << text;
        EXPECT_EQ(text.find("2026-06-07"), std::string::npos) << text;
        EXPECT_NE(text.find("Good: 2"), std::string::npos) << text;
    }
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients,
              (std::vector<std::string>{"Dan Domain <dan@own.test>", "Gil Global <gil@own.test>", "board@own.test"}));
}

} // namespace
