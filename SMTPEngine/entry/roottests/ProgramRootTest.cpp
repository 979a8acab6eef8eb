// The program's root as main builds it: its Services lack nothing once the
// engine stands, and a backup that the backup thread made and the engine
// restores ends the browser sessions.
#include "SMTPEngine/service/Engine.h"
#include "SMTPEngine/notices/SystemAlerts.h"
#include "SMTPEngine/entry/ProgramRoot.h"
#include "database/backup/BurpList.h"
#include "database/backup/BurpThread.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/log/SessionLog.h"
#include "services/EngineControl.h"
#include "services/SessionMap.h"
#include "services/tests/SessionTestSupport.h"
#include "webpages/PageTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(ProgramRoot, ServicesLackNothingWhileTheEngineStands) {
    ProgramRoot root(&RegisterAllPages, &RenderThroughXslt);
    Services& services = root.Get();
    EXPECT_EQ(services.Missing(), std::vector<std::string>{"engine"});
    // A user the pages, a log-on or a verification make gets the engine's welcome.
    EXPECT_EQ(services.welcomeMessages, &SendWelcomeMessage);
    {
        CEngine engine(false, services);
        EXPECT_TRUE(services.Missing().empty()) << services.Missing().front();
        EXPECT_EQ(services.engine, static_cast<IEngineControl*>(&engine));
    }
    EXPECT_EQ(services.engine, nullptr);
}

class ProgramRootRestore : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        withDefaultRows_ = true;
        dbtest::FreshDatabaseTest::SetUp();
        if (IsSkipped()) return;
        // The server writes the backup: the folder must be open to it.
        folder_ = inst_->DatabaseFolder() + "/Backup/";
        std::filesystem::create_directories(folder_);
        std::filesystem::permissions(folder_, std::filesystem::perms::all);
        Exec("update or insert into settings (domainid, section, name, val) values (0, 'Directories', 'Backup', '" +
             folder_ + "') matching (domainid, section, name)");
    }
    void TearDown() override { dbtest::FreshDatabaseTest::TearDown(); }

    std::string folder_;
};

// The welcome mail the account writers get renders through the root's own
// queue, and a second root beside it keeps its renderer to itself.
TEST_F(ProgramRootRestore, TheWelcomeMailRendersThroughTheRootsOwnQueue) {
    std::vector<std::string> first, second;
    auto recorder = [](std::vector<std::string>& seen) {
        return [&seen](const std::string& stylesheet, const std::string&, const std::string&, std::string& out) {
            seen.push_back(std::filesystem::path(stylesheet).filename().string());
            out = "<subject>welcome</subject>";
        };
    };
    ProgramRoot root(&RegisterAllPages, recorder(first));
    ProgramRoot other(&RegisterAllPages, recorder(second));
    const WelcomeMessageSender welcome = root.Get().WelcomeSender();
    ASSERT_TRUE(welcome);
    UserRecord user;
    user.Mailbox = "nina";
    user.DomainName = "alpha.test";
    welcome(user, db_);
    EXPECT_EQ(first, std::vector<std::string>{"welcome.xsl"});
    EXPECT_TRUE(second.empty());

    Services partial;
    partial.welcomeMessages = &SendWelcomeMessage;
    EXPECT_FALSE(partial.WelcomeSender()) << "no queue: no welcome";
}

TEST_F(ProgramRootRestore, ARestoredBackupEndsTheBrowserSessions) {
    ProgramRoot root(&RegisterAllPages, &RenderThroughXslt);
    Services& services = root.Get();
    const std::string id = sessiontest::CreateAdminSession(*services.sessions);

    CBurpThread& backups = GetBurpThread();
    backups.StartBackup();
    ASSERT_TRUE(backups.WaitForJob(300000));
    CBackupList list(BackupListFile(folder_));
    const std::vector<BackupListEntry> entries = list.Entries();
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(list.SetPendingRestore(entries[0].path));

    ASSERT_TRUE(RestorePendingBackup(db_, services));
    UserSession userFound;
    BrowserSession browserFound;
    EXPECT_EQ(services.sessions->Lookup(id, userFound, browserFound), -1);
    // Nor does the web server's next start bring it back.
    CSessionLog log;
    services.sessions->LoadSessions(CSessionMap::DefaultPath(), log);
    EXPECT_EQ(services.sessions->Lookup(id, userFound, browserFound), -1);
}

} // namespace
