// The database step of scripts/run.sh (scripts/create-database.sh) in a
// scratch installation: it creates the database through the installer
// library, prints the administrator's log-on once, keeps it in a file only
// its owner reads, and leaves an existing database alone.
#include "database/connection/SmtpDB.h"
#include "database/fb/FbStatement.h"
#include "database/schema/tests/DbTestEnv.h"
#include "foundation/text/PasswordScrambler.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The script as run.sh runs it, with the sanitizer's runtime preloaded for
// the interpreter that loads the (sanitized) library; its exit status, its
// standard output into *out (stderr goes to the test's log: it never holds
// the password).
int RunDatabaseStep(const std::string& root, std::string* out) {
    std::string environment;
    if (*QMSETUP_PRELOAD) environment = "LD_PRELOAD=" + Quote(QMSETUP_PRELOAD) + " ASAN_OPTIONS=detect_leaks=0 ";
    return qmtest::RunShell(environment + "bash " + Quote(std::string(QM_SOURCE_DIR) + "/scripts/create-database.sh") +
                                " " + Quote(root),
                            out);
}

// users.pwd of the new database's administrator.
std::string StoredAdminPassword() {
    CSmtpDB db;
    if (!OpenDatabase(db)) return "(no database)";
    fb::Transaction tr(*db.Handle());
    tr.Start();
    fb::Statement st(*db.Handle(), tr);
    st.Execute("select pwd from users where id=1 and isvalid=1 and isenabled=1");
    std::string pwd = st.Fetch() ? st.GetString(1) : "(no administrator)";
    tr.Commit();
    CloseDatabase(db);
    return pwd;
}

TEST(FirstRunE2E, TheDatabaseStepShowsTheAdministratorsLogOnOnceAndKeepsItForRootAlone) {
    if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    dbtest::TestInstallation installation("qmfirstrun");
    fs::copy_file(QMSETUP_LIBRARY, fs::path(installation.Root()) / "App" / "libQMSetup.so");
    const std::string logonFile = installation.Root() + "first-logon.txt";

    std::string out;
    ASSERT_EQ(RunDatabaseStep(installation.Root(), &out), 0);
    // No failure message below shows the output: it holds the password.
    std::smatch found;
    const std::regex logon(
        "The new database's administrator logs on with \\(kept in (.*)\\):\n"
        "(Address: admin@example\\.com\nPassword: ([A-Za-z0-9]{16,})\nWeb address: http://127\\.0\\.0\\.1:4000/\n)");
    ASSERT_TRUE(std::regex_search(out, found, logon)) << "the log-on lines are missing";
    EXPECT_EQ(found[1].str(), logonFile);
    const std::string password = found[3].str();

    struct stat info {};
    ASSERT_EQ(stat(logonFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());
    EXPECT_TRUE(qmtest::ReadFile(logonFile) == found[2].str()) << "the file differs from the printed lines";

    std::string stored;
    ASSERT_TRUE(qm::EncodePassword(stored, password));
    const std::string inDatabase = StoredAdminPassword();
    EXPECT_TRUE(inDatabase == stored) << "the stored form is not the printed password's";
    EXPECT_TRUE(inDatabase != password) << "the password is stored in the clear";

    // A second run finds the database: nothing printed, nothing changed.
    ASSERT_EQ(RunDatabaseStep(installation.Root(), &out), 0);
    EXPECT_EQ(out.find("Password"), std::string::npos);
    EXPECT_TRUE(StoredAdminPassword() == stored);
    EXPECT_TRUE(qmtest::ReadFile(logonFile) == found[2].str());
}

} // namespace
