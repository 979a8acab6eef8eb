// The system's own mails through the real Quillmere, read back from
// smtp-sink with Python's email package: the low-disk warning of the minute
// tick, the welcome mail of a user made over XML-RPC, and the new-version
// alert queued beside the engine and delivered by it. A warning whose
// template is gone is logged as not sent, never as sent.
#include "SMTPEngine/e2e/EngineSuite.h"
#include "SMTPEngine/notices/SystemAlerts.h"
#include "SMTPEngine/delivery/tests/DeliveryTestSupport.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "services/tests/SystemMessageTestSupport.h"

#include "database/connection/SmtpDB.h"
#include "database/directory/Administrators.h"
#include "database/directory/MailServers.h"
#include "database/directory/Users.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using deliverytest::OwnAddress;
using deliverytest::Sink;

constexpr int64_t kOwnDomain = 60;
const char kBoss[] = "boss@own.test";
const char kBossPassword[] = "B0ss-pass";

class SystemMailsE2E : public SmtpSuite {
protected:
    void SetUp() override {
        StartSmtp(false);
        if (!Ready()) return;
        Set("Domain", "HeloDomainName", "gateway.test");
        Set("Domain", "DefaultDomainID", std::to_string(kOwnDomain));
        if (!ownDomainMade_) {
            MakeOwnDomain();
            ownDomainMade_ = true;
        }
    }

    // own.test, its mail server on port 25 of the test's own address, and
    // its user boss, the only global administrator.
    void MakeOwnDomain() {
        ExecuteSQL("delete from domainadmins where domainid = 0", db_);
        ExecuteSQL("insert into domains (id, name) values (60, 'own.test')", db_);
        UserRecord boss;
        boss.Mailbox = "boss";
        boss.RealName = "Bea Boss";
        boss.Password = kBossPassword;
        boss.isvalid = 1;
        boss.isenabled = 1;
        int64_t id = 0;
        ASSERT_TRUE(WriteUser(db_, id, boss, kOwnDomain)) << db_.LastError();
        ASSERT_TRUE(WriteDomainAdminIDs(db_, 0, {id})) << db_.LastError();
        MailServerRecord server;
        server.Name = server.Server = OwnAddress(27);
        server.smtpport = 25;
        int64_t serverId = 0;
        ASSERT_TRUE(WriteMailServer(db_, server, serverId)) << db_.LastError();
        ASSERT_TRUE(AddDomainForMailServer(db_, kOwnDomain, serverId)) << db_.LastError();
    }

    // The send threads and the tick work on their own: their outcome is
    // awaited by looking again, within a limit.
    static bool Eventually(const std::function<bool()>& done) {
        return qmtest::WaitUntil(done, std::chrono::seconds(120));
    }
    bool Delivered(const std::string& rcpt) {
        return Eventually([&] {
            for (const auto& row : H().Messages())
                if (row.rcptto == rcpt && row.state == 3) return true;
            return false;
        });
    }
    std::string Rows() {
        std::string text;
        for (const auto& row : H().Messages())
            text += row.rcptto + " " + std::to_string(row.state) + " " + row.destination + "\n";
        return text;
    }

    // Starts the engine with its first minute tick two seconds away.
    bool StartWithEarlyTick() {
        setenv("QM_FIRST_TICK_MS", "2000", 1);
        const bool started = H().Start();
        unsetenv("QM_FIRST_TICK_MS");
        return started;
    }
    // Every filesystem is below the warning level; none below the shutdown
    // level, so the listener keeps running.
    void EveryDiskShort() {
        Set("Disk", "LowDiskThreshold", "2147483647");
        Set("Disk", "LowDiskAutoShutdown", "NO");
    }

    // What the recipient's mail reader shows of the one message the sink got.
    std::map<std::string, std::string> ReadOnly(const Sink& sink) {
        const auto messages = sink.Messages();
        EXPECT_EQ(messages.size(), 1u);
        if (messages.empty()) return {};
        std::string eml;
        for (char c : messages[0]) {
            if (c == '\n') eml += '\r';
            eml += c;
        }
        return systemmsgtest::ReadAsMailReader(eml, H().Root());
    }

    static bool ownDomainMade_;
};

bool SystemMailsE2E::ownDomainMade_ = false;

TEST_F(SystemMailsE2E, TheLowDiskWarningReachesTheAdministrator) {
    Sink home(OwnAddress(27), {});
    ASSERT_TRUE(home.Ready()) << home.Output();
    EveryDiskShort();
    ASSERT_TRUE(StartWithEarlyTick());
    ASSERT_TRUE(Delivered(kBoss)) << Rows() << H().SystemLog();
    EXPECT_EQ(H().Stop(), 0);

    const auto mail = ReadOnly(home);
    const std::string subject = mail.at("subject");
    EXPECT_EQ(subject.rfind("Low disk space: /", 0), 0u) << subject;
    EXPECT_EQ(mail.at("to"), "Bea Boss <boss@own.test>");
    EXPECT_NE(mail.at("from").find("<noreply@own.test>"), std::string::npos) << mail.at("from");
    EXPECT_NE(mail.at("text").find("Free disk space is running low"), std::string::npos) << mail.at("text");
    EXPECT_NE(mail.at("text").find("2,199,023,254,528 bytes"), std::string::npos) << mail.at("text");
    EXPECT_EQ(mail.at("links"), "");
    EXPECT_NE(mail.at("part").find("image/gif;cid=" + mail.at("cids") + ";"), std::string::npos) << mail.at("part");
    EXPECT_EQ(mail.at("defects"), "0");
    EXPECT_NE(H().SystemLog().find("Alert mail sent: " + subject), std::string::npos) << H().SystemLog();
}

TEST_F(SystemMailsE2E, AWarningWithoutItsTemplateIsLoggedAsNotSent) {
    const fs::path installed = fs::path(H().Root()) / "Templates/low_disk_space.xsl";
    fs::remove(installed);
    EveryDiskShort();
    // Only this run's lines count.
    const size_t before = H().SystemLog().size();
    auto runLog = [&] { return H().SystemLog().substr(before); };
    ASSERT_TRUE(StartWithEarlyTick());
    const bool logged =
        Eventually([&] { return runLog().find("Alert mail low_disk_space.xsl not sent") != std::string::npos; });
    EXPECT_EQ(H().Stop(), 0);
    fs::copy_file(fs::path(QM_SOURCE_DIR) / "Templates/low_disk_space.xsl", installed);

    const std::string log = runLog();
    ASSERT_TRUE(logged) << log;
    EXPECT_NE(log.find("Unable to generate email from template: low_disk_space.xsl"), std::string::npos) << log;
    EXPECT_EQ(log.find("Alert mail sent"), std::string::npos) << log;
    EXPECT_TRUE(H().Messages().empty()) << Rows();
}

TEST_F(SystemMailsE2E, AUserMadeOverXmlRpcGetsTheWelcomeMail) {
    Sink home(OwnAddress(27), {});
    ASSERT_TRUE(home.Ready()) << home.Output();
    const int httpPort = qmtest::UnusedLoopbackPort();
    H().ServeWebOnLoopback(httpPort, 0);
    for (const char* name : {"HttpIn", "HttpsIn", "HttpIPs"}) Set("HTTP", name, H().GetGlobal("HTTP", name));
    const std::string site = "http://127.0.0.1:" + std::to_string(httpPort);
    Set("HTTP", "HostName", site);
    Set("UserOptions", "SendWelcomeMsg", "YES");
    ASSERT_TRUE(H().Start());

    std::string output;
    EXPECT_EQ(RunCommand("/usr/bin/python3 -B " + std::string(QM_SOURCE_DIR) + "/SMTPEngine/e2e/rpc_create_user.py '" +
                             site + "/Quillmere.dll?view=xmlrpc' " + kBoss + " " + kBossPassword +
                             " nina@own.test 'Nina Newbie' 2>&1",
                         &output),
              0)
        << output;
    ASSERT_TRUE(Delivered("nina@own.test")) << Rows() << output;
    // The address the mail gives is the live sign-in page.
    std::string status;
    RunCommand("curl -s -o /dev/null -w '%{http_code}' '" + site + "/Quillmere.dll'", &status);
    EXPECT_EQ(H().Stop(), 0);

    const auto mail = ReadOnly(home);
    EXPECT_EQ(mail.at("subject"), "Welcome to Quillmere");
    EXPECT_EQ(mail.at("to"), "Nina Newbie <nina@own.test>");
    EXPECT_NE(mail.at("from").find("<noreply@own.test>"), std::string::npos) << mail.at("from");
    EXPECT_NE(mail.at("text").find("Hello Nina Newbie,"), std::string::npos) << mail.at("text");
    EXPECT_NE(mail.at("text").find("nina@own.test"), std::string::npos) << mail.at("text");
    const std::string links = mail.at("links");
    EXPECT_NE(links.find(site + "/Quillmere.dll "), std::string::npos) << links;
    EXPECT_NE(links.find("https://www.tarnwick.example/quillmere/faq?lang="), std::string::npos) << links;
    EXPECT_EQ(status, "200");
    EXPECT_EQ(mail.at("defects"), "0");
}

// The update check runs only in the nightly pass: its alert is queued here
// as the pass would queue it, and the engine delivers it.
TEST_F(SystemMailsE2E, TheNewVersionAlertReachesTheAdministrator) {
    Sink home(OwnAddress(27), {});
    ASSERT_TRUE(home.Ready()) << home.Output();
    {
        systemmsgtest::Environment environment;
        systemmsgtest::Folders::Set("Domain", "DefaultDomainID", std::to_string(kOwnDomain));
        maintenancetest::DrainLog();
        SendUpdateAlert("9.9.9", db_, environment.Messages(), false);
        EXPECT_NE(maintenancetest::DrainLog().find("Alert mail sent: New version available: Quillmere 9.9.9"),
                  std::string::npos);
    }
    ASSERT_EQ(H().Messages().size(), 1u);
    ASSERT_TRUE(H().Start());
    ASSERT_TRUE(Delivered(kBoss)) << Rows();
    EXPECT_EQ(H().Stop(), 0);

    const auto mail = ReadOnly(home);
    EXPECT_EQ(mail.at("subject"), "New version available: Quillmere 9.9.9");
    EXPECT_EQ(mail.at("to"), "Bea Boss <boss@own.test>");
    EXPECT_NE(mail.at("text").find("Version: 9.9.9"), std::string::npos) << mail.at("text");
    const std::string links = mail.at("links");
    EXPECT_NE(links.find("https://www.tarnwick.example/quillmere/relnotes-"), std::string::npos) << links;
    EXPECT_NE(links.find("https://www.tarnwick.example/quillmere/?lang="), std::string::npos) << links;
    EXPECT_EQ(mail.at("defects"), "0");
}

} // namespace
} // namespace e2e
