// The database calls of the installer library against the real Firebird
// server: where the database lies, and what the first-account calls do with
// input the database cannot take.
#include "setup/FirstAccounts.h"
#include "setup/SetupDatabase.h"
#include "setup/SetupErrors.h"

#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/tests/DbTestEnv.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Runs the installer's database calls against a real server, each test with an installation of its
// own. Create() makes the database through the call the installer uses, then a test calls the
// function it is about and checks the stored rows with QueryText(). Failures the calls report
// arrive in g_errors through the callback the fixture sets. Without a configured server the tests
// are skipped.
std::vector<std::pair<std::string, std::string>> g_errors;

void RecordError(const char* caption, const char* text) { g_errors.emplace_back(caption, text); }

// A query's first column of the first row, as text.
std::string QueryText(const std::string& root, const std::string& sql) {
    // Opens a connection of its own for each query and closes it again, so it sees only what the
    // call under test has committed and leaves no connection behind.
    CSmtpDB db;
    qmsetup::OpenSetupDatabase(db, root);
    fb::Transaction tr(*db.Handle());
    tr.Start();
    fb::Statement st(*db.Handle(), tr);
    st.Execute(sql);
    std::string value = st.Fetch() ? st.GetString(1) : std::string("<none>");
    tr.Commit();
    db.Handle()->Disconnect();
    return value;
}

class SetupDatabase : public ::testing::Test {
protected:
    qmsetup::SetupErrors errors_;
    void SetUp() override {
        // Skipping leaves SetUp() here and the test body does not run. TearDown() still does, and
        // resetting the empty install_ is harmless.
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        install_ = std::make_unique<dbtest::TestInstallation>("qmsetup");
        root_ = install_->Root();
        g_errors.clear();
        errors_.SetCallback(&RecordError);
    }
    void TearDown() override { install_.reset(); }
    void Create() {
        // A failed ASSERT only leaves this helper; the calling test goes on with its next line,
        // without a usable database.
        ASSERT_TRUE(qmsetup::CreateSetupDatabase(errors_, root_));
        ASSERT_TRUE(g_errors.empty()) << g_errors[0].second;
    }

    std::unique_ptr<dbtest::TestInstallation> install_;
    std::string root_;
};

// The installer creates the database with the programs' own account, which
// then owns it, and opens it with that account.
TEST_F(SetupDatabase, CreatedDatabaseBelongsToTheProgramsOwnAccount) {
    // The owner can be compared only when the tests log in with an account the programs use
    // themselves.
    if (!dbtest::TestAccountIsTheProgramsOwn())
        GTEST_SKIP() << "QM_TEST_DB_USER names no account of the programs' own (scripts/test.sh passes it)";
    const std::string account = dbtest::TestAccountName();
    Create();
    EXPECT_EQ(dbtest::DatabaseOwner(install_->DatabaseFile()), account);
    EXPECT_EQ(QueryText(root_, "select trim(current_user) from rdb$database"), account);
}

TEST_F(SetupDatabase, FindsTheDatabaseWhereTheConfigurationSays) {
    EXPECT_EQ(qmsetup::GetSetupDatabasePath(root_), install_->DatabaseFile());
    struct Case {
        std::string dbPath;
        std::string expected;
    } cases[] = {
        {"", root_ + "App/Quillmere.fbd"},
        {"/srv/db", "/srv/db/Quillmere.fbd"},
        {"/srv/db/", "/srv/db/Quillmere.fbd"},
        {"/srv/db/Mail.FBD", "/srv/db/Mail.FBD"},
    };
    // An empty setting means the App folder of the installation, a folder gets the file name
    // added, with or without a trailing slash, and a path that already names an .fbd file, in
    // either case, is kept as it is.
    for (const Case& c : cases) {
        EXPECT_EQ(ResolveDatabasePath(c.dbPath, qmsetup::InstallFolder(root_)), c.expected) << c.dbPath;
    }
    // A relative folder is taken from the current directory and ends in a slash, so file names can
    // be appended directly.
    EXPECT_EQ(qmsetup::InstallFolder("relative/q"), std::filesystem::current_path().string() + "/relative/q/");
}

TEST_F(SetupDatabase, VersionOfAMissingDatabaseIsZeroWithoutAnError) {
    // The two readers differ on purpose here: asking for the version of a database that is not
    // there answers "0" quietly, while asking for a setting gives no value and reports one error.
    EXPECT_EQ(qmsetup::ReadDatabaseVersionText(errors_, root_), "0");
    EXPECT_TRUE(g_errors.empty());
    EXPECT_FALSE(qmsetup::ReadGlobalSetting(errors_, root_, "Database", "Version"));
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0].first, "Exception");
}

TEST_F(SetupDatabase, CreatesOnceAndReportsTheSecondTime) {
    Create();
    // The text and the number must agree; both expectations follow the version a newly created
    // database records.
    EXPECT_EQ(qmsetup::ReadDatabaseVersionText(errors_, root_), "54");
    EXPECT_EQ(qmsetup::ReadDatabaseVersion(errors_, root_), 54);
    EXPECT_EQ(qmsetup::CountSetupDomains(errors_, root_), 1);
    // Working folders of the default settings lie in the installation.
    const auto logs = qmsetup::ReadGlobalSetting(errors_, root_, "Directories", "LogFiles");
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->rfind(qmsetup::InstallFolder(root_), 0), 0u) << *logs;
    // The database now exists, so creating it again must fail. Create() checked that no error came
    // before, so the count of 1 belongs to this second attempt alone.
    EXPECT_FALSE(qmsetup::CreateSetupDatabase(errors_, root_));
    EXPECT_EQ(g_errors.size(), 1u);
}

TEST_F(SetupDatabase, SourceTakesTheIdTheDatabaseGivesIt) {
    Create();
    {
        // With the generator at 41 the next id is 42, which neither a fixed id nor the first one
        // of a fresh database would match. The block closes this connection before the call under
        // test opens its own.
        CSmtpDB db;
        qmsetup::OpenSetupDatabase(db, root_);
        ExecuteDDL(db, "SET GENERATOR GEN_authservers TO 41");
        db.Handle()->Disconnect();
    }
    const auto id =
        qmsetup::CreateFirstAuthServer(errors_, root_.c_str(), "AD", "dc.example.com", "389", "A", "reader", "pw", "C");
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, 42);
    // The same id must appear in the link to domain 0 and in the server's settings, or those rows
    // would belong to no server.
    EXPECT_EQ(QueryText(root_, "select authid from domainauthservers where domainid=0"), "42");
    EXPECT_EQ(QueryText(root_, "select authid from authserversettings where name='LDAPSearchFilter'"), "42");
    // The last argument, "C", is the letter that stands for method 5.
    EXPECT_EQ(QueryText(root_, "select authmethod from authservers"), "5");
}

TEST_F(SetupDatabase, InputTheDatabaseCannotHoldIsReportedAndNotWritten) {
    Create();
    // These values are read before the failing calls, so the end of the test can show that the
    // rows were left as they were.
    const std::string mailboxBefore = QueryText(root_, "select mailbox from users where id=1");
    const std::string portBefore = QueryText(root_, "select smtpport from mailservers where id=1");
    struct Case {
        const char* what;
        std::function<bool()> call;
        const char* error;
    } cases[] = {
        {"password too long",
         [&] {
             return qmsetup::CreateFirstAdmin(errors_, root_.c_str(), "Admin", "chief", "chief@example.com",
                                              std::string(80, 'p').c_str(), "A");
         },
         "too long"},
        {"port beyond the column",
         [&] {
             return qmsetup::CreateFirstMailServer(errors_, root_.c_str(), "MX", "mx.example.com", "70000", "N", "",
                                                   "");
         },
         "Invalid port number: 70000"},
        {"negative port",
         [&] {
             return qmsetup::CreateFirstAuthServer(errors_, root_.c_str(), "V", "v", "-5", "N", "", "", "D")
                 .has_value();
         },
         "Invalid port number: -5"},
        {"domain name", [&] { return qmsetup::CreateFirstDomain(errors_, root_.c_str(), "@example"); },
         "Invalid domain name"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the count of 1 shows that every refused call reports once, not
        // that earlier errors added up.
        g_errors.clear();
        EXPECT_FALSE(c.call()) << c.what;
        ASSERT_EQ(g_errors.size(), 1u) << c.what;
        EXPECT_EQ(g_errors[0].first, "Exception");
        EXPECT_NE(g_errors[0].second.find(c.error), std::string::npos) << g_errors[0].second;
    }
    EXPECT_EQ(QueryText(root_, "select mailbox from users where id=1"), mailboxBefore);
    EXPECT_EQ(QueryText(root_, "select smtpport from mailservers where id=1"), portBefore);
    // A refused port must leave no server row behind, not even a partly filled one.
    EXPECT_EQ(QueryText(root_, "select count(*) from authservers"), "0");
}

} // namespace
