// QMDBTool run as a program against the real Firebird server, on databases
// made by the program's own schema code; rows are checked with isql-fb and
// backups with gbak.
#include "dbtool/DbTool.h"

#include "database/connection/MessageCodes.h"
#include "database/connection/SmtpDB.h"
#include "database/schema/tests/DbTestEnv.h"
#include "foundation/config/EngineServices.h"
#include "foundation/text/PasswordScrambler.h"
#include "platform/ActiveLock.h"
#include "platform/ConfigFile.h"
#include "platform/RunFolder.h"
#include "testsupport/DamagedBackup.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The result of one shell command. The status stays -1 if the command could not be started.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Makes one shell word of any text. A single quote can't stand inside single quotes, so it closes
// them, adds an escaped quote and opens them again: a'b becomes 'a'\''b'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs a shell command with its output captured in files of a scratch folder.
ToolRun RunShell(const std::string& command, const std::string& input = std::string()) {
    qmtest::TempDir scratch("qmdbtool");
    const auto in = scratch.WriteFile("in", input);
    // Output and errors go to separate files, so tests can compare one stream exactly while the
    // other varies.
    const std::string out = scratch.Str() + "/out", err = scratch.Str() + "/err";
    // The client library keeps its character converters to the end of the
    // process; the sanitizer build of the tool must not count them as leaks.
    const auto suppressions = scratch.WriteFile("lsan.supp", "leak:libfbclient.so\n");
    ToolRun run;
    // The LSAN_OPTIONS assignment stands directly before the command, so it reaches that command's
    // environment and leaves the test process's own unchanged.
    const int rc = std::system(("LSAN_OPTIONS=print_suppressions=0:suppressions=" + Quote(suppressions.string()) + " " +
                                command + " <" + Quote(in.string()) + " >" + Quote(out) + " 2>" + Quote(err))
                                   .c_str());
    // std::system returns a wait status, not the exit code: an exit with 1 usually comes back as
    // 256, and WEXITSTATUS turns it into 1 again.
    run.status = rc == -1 ? -1 : WEXITSTATUS(rc);
    run.out = qmtest::ReadFile(out);
    run.err = qmtest::ReadFile(err);
    return run;
}

// Runs the built tool in a process of its own. Quoting the arguments one by one keeps characters
// such as % and / and blanks from being changed by the shell.
ToolRun Tool(const std::vector<std::string>& args) {
    std::string command = Quote(QMDBTOOL_PATH);
    for (const auto& arg : args) command += " " + Quote(arg);
    return RunShell(command);
}

// isql-fb's answer to the statements (account from ISC_USER / ISC_PASSWORD).
std::string Isql(const std::string& dbFile, const std::string& sql) {
    // With "set list on", isql prints a column as its name followed by its value on one line.
    // IsqlCount and the tests that search for "DOM" or "ADM" depend on that layout.
    const ToolRun run = RunShell("isql-fb -q " + Quote("localhost:" + dbFile), "set list on;\n" + sql + "\n");
    EXPECT_EQ(run.status, 0) << run.err;
    // Both streams are returned, so a caller finds a failed statement's message whichever one it
    // was written to.
    return run.out + run.err;
}

// The text after "from" is pasted in as it is, so callers may add a condition, as in "users where
// id=13 and isenabled=1".
std::string IsqlCount(const std::string& dbFile, const std::string& table) {
    std::string out = Isql(dbFile, "select count(*) as n from " + table + ";");
    const auto pos = out.find("N ");
    // Without a count line the whole output is returned. It matches no expected number, and the
    // failed comparison then shows isql's own message.
    if (pos == std::string::npos) return out;
    // From a line with N, a run of blanks and 5, this drops the N, then the blanks, then the line
    // end, and leaves "5".
    std::string value = out.substr(pos + 1);
    value.erase(0, value.find_first_not_of(' '));
    return value.substr(0, value.find_first_of("\r\n"));
}

// The "Password of ADDRESS: PASSWORD" lines of a run, in order.
std::vector<std::pair<std::string, std::string>> PrintedPasswords(const std::string& out) {
    std::vector<std::pair<std::string, std::string>> found;
    const std::string mark = "Password of ";
    // The search goes on one character after the last match, so an incomplete line is passed over
    // without ending the loop.
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) {
        const size_t end = out.find('\n', at), colon = out.rfind(": ", end);
        // A colon before the mark belongs to an earlier line, so this line has no password to
        // read.
        if (end == std::string::npos || colon == std::string::npos || colon < at) continue;
        found.emplace_back(out.substr(at + mark.size(), colon - at - mark.size()),
                           out.substr(colon + 2, end - colon - 2));
    }
    return found;
}

// Gives a test its own installation with a ready database, and skips the test when no Firebird
// server is configured. Tests put rows in with Sql(), run the tool as a separate process and then
// read the database through isql.
class DbToolTest : public ::testing::Test {
protected:
    // The user's stored password is the scrambled form of `password`, a
    // long random one, not the clear text. Failures never show the password.
    void ExpectStoredAs(const std::string& userId, const std::string& password) {
        EXPECT_GE(password.size(), 16u);
        std::string stored;
        // The same encoding is applied here and the result compared with the row, so this check
        // needs EncodePassword to give the same text for the same password.
        ASSERT_TRUE(qm::EncodePassword(stored, password));
        // Without this line, an encoder that returned its input unchanged would let a clear text
        // password pass the check below.
        EXPECT_TRUE(stored != password);
        EXPECT_EQ(IsqlCount(dbFile_, "users where id=" + userId + " and isvalid=1 and pwd='" + stored + "'"), "1");
    }

    void SetUp() override {
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
        inst_ = std::make_unique<dbtest::TestInstallation>("qmdbtool");
        inst_->CreateBareDatabase();
        CSmtpDB db;
        // The bare database is opened once through the program's own code and closed again before
        // the tool or isql connects to it.
        ASSERT_TRUE(OpenDatabase(db)) << db.LastError();
        CloseDatabase(db);
        dbFile_ = inst_->DatabaseFile();
    }
    void TearDown() override { inst_.reset(); }

    void Sql(const std::string& statements) {
        // The commit makes the rows visible to the tool, which connects from another process. The
        // output is searched as well, because isql can go on after a failed statement and still
        // exit with 0.
        const std::string out = Isql(dbFile_, statements + "\ncommit;");
        EXPECT_EQ(out.find("Statement failed"), std::string::npos) << out;
    }

    // Stays null when SetUp skips the test; the reset in TearDown then does nothing.
    std::unique_ptr<dbtest::TestInstallation> inst_;
    std::string dbFile_;
};

// Two domains, a global administrator with an external address, a disabled
// global administrator, a domain administrator and a plain user.
constexpr const char* kAccounts = R"sql(
delete from settings where section='Domain' and name='DefaultDomainID';
insert into settings (id,domainid,section,name,val) values (900,0,'Domain','DefaultDomainID','1');
insert into domains (id,name) values (1,'example.com');
insert into domains (id,name) values (2,'other.org');
insert into users (id,isvalid,isenabled,mailbox,realname,pwd) values (11,1,1,'boss','A Boss','secret1');
insert into users (id,isvalid,isenabled,mailbox,realname,pwd) values (12,1,1,'ext','B Ext','secret2');
insert into users (id,isvalid,isenabled,mailbox,realname,pwd) values (13,1,0,'off','C Off','secret3');
insert into users (id,isvalid,isenabled,mailbox,realname,pwd) values (14,1,1,'dadmin','D Admin','secret4');
insert into users (id,isvalid,isenabled,mailbox,realname,pwd) values (15,1,1,'plain','E Plain','secret5');
insert into domainusers (id,domainid,userid) values (101,1,11);
insert into domainusers (id,domainid,userid) values (102,1,12);
insert into domainusers (id,domainid,userid) values (103,1,13);
insert into domainusers (id,domainid,userid) values (104,2,14);
insert into domainusers (id,domainid,userid) values (105,2,15);
insert into externaladmins (id,userid,email) values (201,12,'ext%admin@elsewhere.net');
insert into domainadmins (id,domainid,userid) values (301,0,11);
insert into domainadmins (id,domainid,userid) values (302,0,12);
insert into domainadmins (id,domainid,userid) values (303,0,13);
insert into domainadmins (id,domainid,userid) values (304,2,14);
set generator gen_users to 100;
set generator gen_domainusers to 1000;
set generator gen_domainadmins to 1000;)sql";

TEST_F(DbToolTest, AccountCommandsShowAndChangeTheAdministratorRows) {
    // A domainadmins row with domainid 0 makes a global administrator, so users 11, 12 and 13 are
    // global and 14 manages domain 2 alone. The generators are set above the ids used here, so
    // rows the tool adds, such as a user after 100, don't collide with them.
    Sql(kAccounts);

    ToolRun run = Tool({"listadmins"});
    EXPECT_EQ(run.status, 0) << run.err;
    // User 13 is missing because he is disabled, and 14 because his row names domain 2. User 12
    // appears under his external address, whose % must come out unchanged.
    EXPECT_EQ(run.out, "Listing global administrators...\nboss@example.com\next%admin@elsewhere.net\n");

    // This call and the /createadmin below also show that the tool accepts a leading dash or slash
    // and capital letters.
    run = Tool({"-RESET"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Reset successful"), std::string::npos);
    // Every global administrator, the disabled one too, gets a password of
    // his own, stored scrambled; the domain administrator keeps his.
    const auto reset = PrintedPasswords(run.out);
    // The loop below indexes admins by the position in reset, so a wrong count has to stop the
    // test here.
    ASSERT_EQ(reset.size(), 3u);
    const std::pair<const char*, const char*> admins[] = {
        {"11", "boss@example.com"}, {"12", "ext%admin@elsewhere.net"}, {"13", "off@example.com"}};
    for (size_t i = 0; i < reset.size(); ++i) {
        SCOPED_TRACE(admins[i].second);
        EXPECT_EQ(reset[i].first, admins[i].second);
        ExpectStoredAs(admins[i].first, reset[i].second);
    }
    EXPECT_TRUE(reset[0].second != reset[1].second);
    // Reads the users above id 13 as one string of id:password pairs. The coalesce keeps a null
    // password in view: joining with null gives null, and list() leaves nulls out.
    std::string rows = Isql(dbFile_,
                            "select list(id || ':' || coalesce(pwd,'-')) as p from "
                            "(select id, pwd from users where id>13 order by id);");
    EXPECT_NE(rows.find("14:secret4,15:secret5"), std::string::npos) << rows;

    run = Tool({"/createadmin"});
    EXPECT_EQ(run.status, 0) << run.err;
    const auto created = PrintedPasswords(run.out);
    ASSERT_EQ(created.size(), 1u);
    // Just the first line is compared, because the password printed after it differs from run to
    // run.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "Created global administrator\n");
    // The new account goes into domain 1, which kAccounts makes the default domain.
    EXPECT_EQ(created[0].first, "admin@example.com");
    rows = Isql(dbFile_,
                "select u.id as uid, du.domainid as dom, da.domainid as adm from users u "
                "join domainusers du on du.userid=u.id join domainadmins da on da.userid=u.id "
                "where u.mailbox='admin';");
    // isql pads column names to a fixed width, so the blanks are part of the expected text. Domain
    // 1 is the new user's home; the 0 below makes him a global administrator.
    EXPECT_NE(rows.find("DOM                             1"), std::string::npos) << rows;
    EXPECT_NE(rows.find("ADM                             0"), std::string::npos) << rows;
    // The new user's id comes from a generator, so it is read from the output instead of being
    // written into the test.
    const auto uid = rows.find("UID");
    ASSERT_NE(uid, std::string::npos) << rows;
    std::string id = rows.substr(uid + 3);
    id.erase(0, id.find_first_not_of(' '));
    ExpectStoredAs(id.substr(0, id.find_first_of("\r\n")), created[0].second);

    run = Tool({"createadmin"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "ERROR - User already exists\n");
    // The refused second call must not have added another admin row.
    EXPECT_EQ(IsqlCount(dbFile_, "users where mailbox='admin'"), "1");

    // A domain administrator becomes a global administrator only.
    run = Tool({"promote", "dadmin@other.org"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "dadmin@other.org promoted to global administrator\n");
    // The two counts belong together: there is one row in all and it has domain 0, so the row for
    // domain 2 was replaced and not merely joined by another.
    EXPECT_EQ(IsqlCount(dbFile_, "domainadmins where userid=14"), "1");
    EXPECT_EQ(IsqlCount(dbFile_, "domainadmins where userid=14 and domainid=0"), "1");

    // A bare mailbox is looked up in the default domain; the disabled one is enabled.
    run = Tool({"promote", "off"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(IsqlCount(dbFile_, "users where id=13 and isenabled=1"), "1");

    // Covers an unknown mailbox in a known domain, a known mailbox in an unknown domain, and a
    // bare name that the default domain doesn't have.
    for (const std::string address : {"nobody@example.com", "plain@missing.org", "nobody"}) {
        run = Tool({"promote", address});
        EXPECT_NE(run.status, 0) << address;
        EXPECT_EQ(run.err, "Error: User does not exist\n") << address;
        EXPECT_EQ(run.out.find("promoted"), std::string::npos) << address;
    }

    run = Tool({"listadmins"});
    EXPECT_EQ(run.out,
              "Listing global administrators...\nadmin@example.com\nboss@example.com\n"
              "ext%admin@elsewhere.net\noff@example.com\ndadmin@other.org\n");
}

// The reset's new passwords end the reset links mailed to those accounts;
// an account it leaves alone keeps his.
TEST_F(DbToolTest, ResetEndsTheResetLinksOfTheAccountsItGivesNewPasswords) {
    Sql(kAccounts);
    // The expiry lies far in the future, so a link that is gone was removed by the reset and not
    // for its age.
    Sql("insert into passwordresets (tokenhash,userid,expires) values ('link-of-boss',11,'2100-01-01 00:00:00');\n"
        "insert into passwordresets (tokenhash,userid,expires) values ('link-of-off',13,'2100-01-01 00:00:00');\n"
        "insert into passwordresets (tokenhash,userid,expires) values ('link-of-plain',15,'2100-01-01 00:00:00');");
    const ToolRun run = Tool({"reset"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(IsqlCount(dbFile_, "passwordresets where userid in (11,13)"), "0");
    EXPECT_EQ(IsqlCount(dbFile_, "passwordresets where userid=15"), "1");
}

TEST_F(DbToolTest, CreateAdminNeedsTheDefaultDomainAndTheUsageGivesNoPassword) {
    // kAccounts isn't loaded here, so no default domain is set and the command has to stop before
    // it creates or prints anything.
    ToolRun run = Tool({"createadmin"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "Error - Unable to get DefaultDomainID\n");
    EXPECT_EQ(run.out.find("Created"), std::string::npos);
    EXPECT_TRUE(PrintedPasswords(run.out).empty());

    // Without a command the tool prints its usage on the error stream and fails.
    run = Tool({});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("createadmin"), std::string::npos);
    EXPECT_EQ(run.err.find("prowl"), std::string::npos);
}

TEST_F(DbToolTest, BackupExportAndRestoreProduceFilesGbakRestores) {
    Sql(kAccounts);
    // One message and one bandwidth row tell the two files apart: the backup must carry the
    // message, while the export must carry neither.
    Sql("insert into messages (id,state,subject) values (1," + std::to_string(kMsgInitial) +
        ",'kept');\n"
        "insert into bandwidth (id,localin) values (1,5);");
    const std::string dir = inst_->DatabaseFolder();
    const std::string backup = dir + "/full.fbk", exported = dir + "/config.fbk";

    ToolRun run = Tool({"backup", backup});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Backup successful"), std::string::npos);
    run = Tool({"export", exported});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Export successful"), std::string::npos);

    // gbak brings both back; the export holds configuration rows only, and
    // the generators stand at the highest copied id.
    const std::string fromBackup = dir + "/fromBackup.fbd", fromExport = dir + "/fromExport.fbd";
    // gbak -c creates a new database from the file, so the restored copies get names of their own
    // beside the live one.
    for (const auto& [file, target] : {std::pair{backup, fromBackup}, std::pair{exported, fromExport}}) {
        const ToolRun gbak = RunShell("gbak -c " + Quote(file) + " " + Quote("localhost:" + target));
        ASSERT_EQ(gbak.status, 0) << gbak.err << gbak.out;
    }
    EXPECT_EQ(IsqlCount(fromBackup, "users"), "5");
    EXPECT_EQ(IsqlCount(fromBackup, "messages"), "1");
    EXPECT_EQ(IsqlCount(fromExport, "users"), "5");
    EXPECT_EQ(IsqlCount(fromExport, "domainadmins"), "4");
    EXPECT_EQ(IsqlCount(fromExport, "messages"), "0");
    EXPECT_EQ(IsqlCount(fromExport, "bandwidth"), "0");
    // gen_id with a step of 0 reads the generator without moving it. kAccounts leaves gen_domains
    // unset and its highest domain id is 2, so the export itself has to bring it to 2.
    std::string gen = Isql(fromExport, "select gen_id(gen_domains, 0) as g from rdb$database;");
    EXPECT_NE(gen.find("G                               2\n"), std::string::npos) << gen;
    // Compared with the live table, so the test doesn't depend on how many settings the schema
    // starts with.
    EXPECT_EQ(IsqlCount(fromExport, "settings"), IsqlCount(dbFile_, "settings"));
    // The server created these two files, so the server is asked to remove them.
    for (const auto& f : {fromBackup, fromExport})
        RunShell("isql-fb -q " + Quote("localhost:" + f), "drop database;\n");

    // Rows deleted after the backup come back with restore.
    Sql("delete from domainusers; delete from users;");
    // Shows that the rows are really gone; otherwise the 5 after the restore would prove nothing.
    EXPECT_EQ(IsqlCount(dbFile_, "users"), "0");
    run = Tool({"restore", backup});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Restore successful"), std::string::npos);
    EXPECT_EQ(IsqlCount(dbFile_, "users"), "5");

    // A damaged backup, or one cut short, fails, leaves the database as it
    // was and no stray file.
    const std::string damaged = dir + "/damaged.fbk";
    // The damage is done to a copy, because the two cuts below still need the intact backup.
    fs::copy_file(backup, damaged);
    ASSERT_TRUE(qmtest::DamageBackupHead(damaged));
    const std::string cutData = dir + "/cut-data.fbk";
    const std::string cutEnd = dir + "/cut-end.fbk";
    const std::size_t content = qmtest::BackupContentLength(backup);
    // One file loses the second half of its content and the other just the last byte. With a
    // content of 1000 bytes they would keep 500 and 999, so even the smallest loss has to be
    // noticed.
    ASSERT_TRUE(qmtest::CutBackup(backup, cutData, content / 2));
    ASSERT_TRUE(qmtest::CutBackup(backup, cutEnd, content - 1));
    // The live database now has 4 users and the backup 5, so a failed restore that replaced the
    // database anyway would show up as 5.
    Sql("delete from users where id=15;");
    for (const std::string& file : {damaged, cutData, cutEnd}) {
        SCOPED_TRACE(file);
        run = Tool({"restore", file});
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find("Error: "), std::string::npos);
        EXPECT_EQ(run.out.find("successful"), std::string::npos);
        EXPECT_EQ(IsqlCount(dbFile_, "users"), "4");
        // rfind from position 0 can match just at the start of the name, so npos means that the
        // name doesn't begin with QM. This is checked after each bad file, so a leftover is tied
        // to the file that caused it.
        for (const auto& entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename().string().rfind("QM", 0), std::string::npos) << entry.path();
    }

    run = Tool({"restore", dir + "/missing.fbk"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(IsqlCount(dbFile_, "users"), "4");
    // The target folder doesn't exist, so the backup must fail and must not report success.
    run = Tool({"backup", dir + "/no/such/folder/x.fbk"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.out.find("successful"), std::string::npos);
}

TEST_F(DbToolTest, ExecuteRunsTheScriptAndStopsAtTheFailingLine) {
    qmtest::TempDir scripts("qmdbtool");
    // The script mixes an indented comment, an empty line, a line of blanks and a statement with
    // blanks around it and a Windows line end; two statements are left to run.
    const auto good = scripts.WriteFile("good.sql",
                                        "  # a comment\n\n   \t\n"
                                        "insert into domains (id,name) values (50,'a.net')\n"
                                        "  insert into domains (id,name) values (51,'b.net')  \r\n");
    ToolRun run = Tool({"execute", good.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    // A dot is printed for a statement that ran and none for a skipped line, hence exactly two.
    EXPECT_EQ(run.out, "Executing script [" + good.string() + "]\n..\nExecution has completed\n");
    EXPECT_EQ(IsqlCount(dbFile_, "domains where id in (50,51)"), "2");

    const auto bad = scripts.WriteFile("bad.sql",
                                       "insert into domains (id,name) values (52,'c.net')\n"
                                       "insert into nosuchtable values (1)\n"
                                       "insert into domains (id,name) values (53,'d.net')\n");
    run = Tool({"execute", bad.string()});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Error: line 2 of "), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("completed"), std::string::npos);
    EXPECT_EQ(IsqlCount(dbFile_, "domains where id=52"), "1");
    EXPECT_EQ(IsqlCount(dbFile_, "domains where id=53"), "0");

    run = Tool({"execute", scripts.Str() + "/missing.sql"});
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err, "Unable to open specified file!\n");
}

// The tool logs on with the programs' own account, for its statements and
// for the backups and restores of the services manager; a database it
// restores belongs to that account.
TEST_F(DbToolTest, RunsWithTheProgramsOwnAccount) {
    if (!dbtest::TestAccountIsTheProgramsOwn())
        GTEST_SKIP() << "QM_TEST_DB_USER names no account of the programs' own (scripts/test.sh passes it)";
    const std::string account = dbtest::TestAccountName();
    EXPECT_EQ(dbtest::DatabaseOwner(dbFile_), account);

    qmtest::TempDir scripts("qmdbtool");
    // current_user is filled in by the server, so the row records the account that the tool logged
    // on with.
    const auto who = scripts.WriteFile("who.sql", "insert into domains (id,name) values (60,current_user)\n");
    ToolRun run = Tool({"execute", who.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(IsqlCount(dbFile_, "domains where id=60 and name='" + account + "'"), "1");

    const std::string backup = inst_->DatabaseFolder() + "/own.fbk";
    run = Tool({"backup", backup});
    ASSERT_EQ(run.status, 0) << run.err;
    run = Tool({"restore", backup});
    ASSERT_EQ(run.status, 0) << run.err;
    // The restore puts a new database in place of the old one, so the owner is checked again. The
    // row with id 60 shows that the content came from the backup.
    EXPECT_EQ(dbtest::DatabaseOwner(dbFile_), account);
    EXPECT_EQ(IsqlCount(dbFile_, "domains where id=60"), "1");
}

TEST_F(DbToolTest, FixDatesMovesMessagesAndBandwidthByTheAgeOfTheNewestMessage) {
    ToolRun run = Tool({"fixdates"});
    EXPECT_EQ(run.status, 0) << run.err; // no messages: nothing to move

    const std::string initial = std::to_string(kMsgInitial);
    // The newest message is 10 days old, so everything moves forward by 10 days: the messages go
    // from 10 and 12 days to 0 and 2, and the bandwidth row from 30 to 20. The row without a date
    // must stay without one.
    Sql("insert into messages (id,state,datetime) values (1," + initial +
        ",dateadd(-10 day to current_timestamp));\n"
        "insert into messages (id,state,datetime) values (2," +
        initial +
        ",dateadd(-12 day to current_timestamp));\n"
        "insert into bandwidth (id,localin,datetime) values (1,5,dateadd(-30 day to current_timestamp));\n"
        "insert into bandwidth (id,localin,datetime) values (2,5,null);");
    run = Tool({"fixdates"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Fixing up dates for reports...\nFixed up dates for reports\n");
    // Whole days apart stay whole days apart; the newest message is now within
    // a minute or two of the time of the run (the server's clock is local).
    const std::string rows =
        Isql(dbFile_,
             "select list(id || ':' || cast(datediff(minute from datetime to current_timestamp) / 1440 as "
             "integer)) as m from (select id, datetime from messages order by id);"
             "select list(id || ':' || coalesce(cast(datediff(minute from datetime to current_timestamp) "
             "/ 1440 as integer), -1)) as b from (select id, datetime from bandwidth order by id);");
    EXPECT_NE(rows.find("1:0,2:2"), std::string::npos) << rows;
    EXPECT_NE(rows.find("1:20,2:-1"), std::string::npos) << rows;
}

// Needs no database server. A null command in the table means that the word must not be found:
// "--backup" loses one dash and leaves "-backup", and "list" shows that the beginning of a
// command's name is not enough.
TEST(DbToolCommandLineTest, WordsAndArgumentErrors) {
    struct Case {
        const char* word;
        const char* command;
    } cases[] = {{"backup", "backup"},     {"-backup", "backup"},    {"/BACKUP", "backup"}, {"--backup", nullptr},
                 {"fixdates", "fixdates"}, {"x/promote", "promote"}, {"list", nullptr}};
    for (const auto& c : cases) {
        const dbtool::QMDBToolCommand* found = dbtool::FindCommand(c.word);
        // A missing command is written as "-" on both sides, so found and not found can be
        // compared as plain strings.
        EXPECT_EQ(found ? std::string(found->word) : std::string("-"), c.command ? c.command : "-") << c.word;
    }

    ToolRun run = Tool({"--backup"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Unknown command: -backup"), std::string::npos) << run.err;
    run = Tool({"promote"});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("The promote command requires an additional parameter"), std::string::npos);
}

// The test process holds the lock while the tool runs as its child, as a running engine would. No
// server is needed, because the refusal comes before a database is opened.
TEST(DbToolEngineActiveTest, EveryCommandRefusesWhileTheEngineHoldsTheActiveLock) {
    qmtest::TempDir root("qmdbtool");
    // RunDir places the lock inside the scratch folder, away from any real installation. DBPath
    // names a file that is not created, which the last check relies on.
    const std::string config = root.WriteFile("quillmere.conf", "[Quillmere]\nRunDir=" + root.Str() +
                                                                    "/run\n"
                                                                    "DBPath=" +
                                                                    root.Str() + "/Quillmere.fbd\n")
                                   .string();
    const char* old = std::getenv("QUILLMERE_CONFIG");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards old
    // serves just to tell whether the variable was set.
    const std::string saved = old ? old : "";
    // Set before the lock is taken and before the tool starts, since child processes inherit it
    // and both sides have to agree on the run folder.
    setenv("QUILLMERE_CONFIG", config.c_str(), 1);
    {
        auto lock = qm::ActiveLock::Acquire(qm::RunFolderPath(""), kActiveEventName);
        ASSERT_TRUE(lock);
        // The file names and the address don't exist. The expected message is the same for all
        // commands, so none may get as far as using its argument.
        const std::vector<std::vector<std::string>> commands = {
            {"listadmins"},      {"reset"},           {"createadmin"},      {"promote", "a@b.c"},
            {"backup", "x.fbk"}, {"export", "y.fbk"}, {"restore", "x.fbk"}, {"execute", "z.sql"},
            {"fixdates"}};
        for (const auto& args : commands) {
            const ToolRun run = Tool(args);
            EXPECT_NE(run.status, 0) << args[0];
            EXPECT_EQ(run.err, "Quillmere is running - The service must be stopped to use this tool\n") << args[0];
            EXPECT_EQ(run.out, "") << args[0];
        }
    }
    // Without the lock the tool runs (and here finds no database file).
    const ToolRun run = Tool({"listadmins"});
    EXPECT_NE(run.status, 0);
    // The error now names the database file, which shows that the tool got past the lock check
    // with the same configuration.
    EXPECT_NE(run.err.find("Quillmere.fbd"), std::string::npos) << run.err;
    if (old)
        setenv("QUILLMERE_CONFIG", saved.c_str(), 1);
    else
        unsetenv("QUILLMERE_CONFIG");
}

} // namespace
