// QMDBTool's root as main makes it: its Services hold the parts the tool
// uses and nothing else, and a restore through the tool ends the browser
// sessions that the stopped engine keeps in its sessions file.
#include "database/schema/tests/DbTestEnv.h"
#include "dbtool/DbTool.h"
#include "dbtool/entry/DbToolRoot.h"
#include "foundation/log/SessionLog.h"
#include "services/tests/SessionTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DbToolRoot, ServicesHoldTheToolsPartsOnly) {
    DbToolRoot root;
    EXPECT_EQ(Sorted(root.Get().Missing()), Sorted(DbToolRoot::Absent()));
    EXPECT_NE(root.Get().sessions, nullptr);
    EXPECT_NE(root.Get().clock, nullptr);
}

class DbToolRootRestore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        inst_ = std::make_unique<dbtest::TestInstallation>("qmdbroot");
        inst_->CreateBareDatabase();
    }
    void TearDown() override { inst_.reset(); }

    // The file a stopped engine left with one browser session in it; the
    // session's id.
    static std::string EngineStoppedWithASession() {
        CSessionMap engine;
        const std::string id = sessiontest::CreateAdminSession(engine);
        CSessionLog log;
        engine.SaveSessions(CSessionMap::DefaultPath(), log);
        return id;
    }

    std::unique_ptr<dbtest::TestInstallation> inst_;
};

// A cookie from before a restore must not log on to the restored database;
// a restore that replaced nothing leaves the sessions alone.
TEST_F(DbToolRootRestore, ARestoreEndsTheBrowserSessionsTheEngineKept) {
    DbToolRoot root;
    const std::string backup = inst_->DatabaseFolder() + "/full.fbk";
    ASSERT_EQ(dbtool::RunDbTool({"QMDBTool", "backup", backup}, root.Get()), 0);
    const std::string id = EngineStoppedWithASession();
    ASSERT_TRUE(fs::exists(CSessionMap::DefaultPath()));

    const struct {
        std::string backup;
        int status;
        bool sessionsKept;
    } cases[] = {
        {inst_->DatabaseFolder() + "/missing.fbk", 1, true},
        {backup, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.backup);
        EXPECT_EQ(dbtool::RunDbTool({"QMDBTool", "restore", c.backup}, root.Get()), c.status);
        EXPECT_EQ(fs::exists(CSessionMap::DefaultPath()), c.sessionsKept);
    }
    // Nor does the engine's next start bring the session back.
    CSessionMap next;
    CSessionLog log;
    next.LoadSessions(CSessionMap::DefaultPath(), log);
    UserSession user;
    BrowserSession browser;
    EXPECT_EQ(next.Lookup(id, user, browser), -1);
}

} // namespace
