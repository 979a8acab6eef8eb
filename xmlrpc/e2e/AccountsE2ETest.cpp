// The account, list, mail-server, source and maintenance methods of the
// real Quillmere on loopback, driven by Python's xmlrpc.client and by PHP's
// xmlrpc extension; the clients read the rows back with isql-fb.
#include "testsupport/e2e/EngineHarness.h"

#include "database/connection/RecordsDb.h"
#include "database/directory/Administrators.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace e2e {
namespace {

const char kPassword[] = "Acc0unt-pass";

class AccountsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        harness_ = std::make_unique<EngineHarness>();
        ASSERT_TRUE(H().DatabaseReady()) << H().LastError();
        H().ListenOnLoopback(qmtest::UnusedLoopbackPort(), 0);
        port_ = qmtest::UnusedLoopbackPort();
        H().ServeWebOnLoopback(port_, qmtest::UnusedLoopbackPort());
        MakeAccounts();
    }
    void TearDown() override {
        if (harness_ && H().Running()) H().Stop();
    }
    EngineHarness& H() { return *harness_; }

    // a.test: the global administrators boss and second, dom (administrator
    // of a.test), the users ann and dave; b.test: bob and carl; the external
    // administrators ext and bare, without a role. One password for all.
    void MakeAccounts() {
        CSmtpDB db;
        ASSERT_TRUE(OpenDatabase(db));
        DomainRecord a, b;
        a.Name = "a.test";
        b.Name = "b.test";
        ASSERT_TRUE(WriteDomain(db, a, 0));
        ASSERT_TRUE(WriteDomain(db, b, 0));
        auto user = [&](const char* mailbox, int64_t domainId) {
            UserRecord u;
            u.Mailbox = mailbox;
            u.Password = kPassword;
            int64_t id = 0;
            EXPECT_TRUE(WriteUser(db, id, u, domainId));
            return id;
        };
        const int64_t boss = user("boss", a.id), second = user("second", a.id), dom = user("dom", a.id);
        user("ann", a.id);
        user("dave", a.id);
        user("bob", b.id);
        user("carl", b.id);
        for (const char* email : {"ext@outside.test", "bare@outside.test"})
            EXPECT_TRUE(WriteExternalAdminEmailAddr(db, user("", 0), email));
        EXPECT_TRUE(WriteDomainAdminIDs(db, 0, {boss, second}));
        EXPECT_TRUE(WriteDomainAdminIDs(db, a.id, {dom}));
        {
            DbCall call(db);
            call.St().Execute("select trim(mon$database_name) from mon$database");
            ASSERT_TRUE(call.St().Fetch());
            database_ = call.St().GetString(1);
        }
        CloseDatabase(db);
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/Quillmere.dll?view=xmlrpc"; }

    // Runs one client script of this folder against the started engine
    // (python3 -B: no byte-code files in the source tree).
    void RunClient(const std::string& interpreter, const std::string& script) {
        ASSERT_TRUE(H().Start()) << H().LastError();
        std::string out;
        const std::string path = std::string(QM_SOURCE_DIR) + "/xmlrpc/e2e/" + script;
        EXPECT_EQ(RunCommand(interpreter + " " + path + " '" + Url() + "' '" + database_ + "' " + kPassword, &out), 0)
            << out;
        EXPECT_NE(out.find("checks failed: 0\n"), std::string::npos) << out;
        EXPECT_EQ(H().Stop(), 0);
    }

    std::unique_ptr<EngineHarness> harness_;
    int port_ = 0;
    std::string database_;
};

TEST_F(AccountsE2E, PythonClients) { RunClient("/usr/bin/python3 -B", "accounts_client.py"); }

TEST_F(AccountsE2E, PhpClient) { RunClient("php", "accounts_client.php"); }

TEST_F(AccountsE2E, PhpListRound) { RunClient("php", "lists_client.php"); }

// ExecSQL is also written to the System log at level 2, naming the caller,
// the client's address and the statement.
TEST_F(AccountsE2E, ServersListsAndMaintenance) {
    RunClient("/usr/bin/python3 -B", "servers_client.py");
    EXPECT_NE(H().SystemLog().find("ExecSQL by boss@a.test from 127.0.0.1: update domains set maxusers=55 where "
                                   "name='b.test'"),
              std::string::npos)
        << H().SystemLog();
}

} // namespace
} // namespace e2e
