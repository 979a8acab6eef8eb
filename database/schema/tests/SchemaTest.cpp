// The schema of a new database, read back from the system tables and from
// isql's metadata extract.
#include "database/schema/Schema.h"
#include "database/schema/StoredProcedures.h"
#include "database/schema/tests/DbFixture.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <set>

namespace {

using SchemaTest = dbtest::FreshDatabaseTest; // the bare schema

// Collects the first column of the result, using a read transaction of its own that is never
// committed. The set makes comparisons independent of the order in which the server returns rows.
std::set<std::string> Names(fb::Database& db, const std::string& sql) {
    fb::Transaction tr(db);
    tr.Start();
    fb::Statement st(db, tr);
    st.Execute(sql);
    std::set<std::string> names;
    while (st.Fetch()) names.insert(st.GetString(1));
    return names;
}

// Firebird stores unquoted identifiers in upper case, so names taken from the program's own tables
// must be raised before they are compared with the system tables. The cast to unsigned char is
// needed because std::toupper is undefined for negative char values.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST_F(SchemaTest, SystemTablesHoldExactlyTheSchemaObjects) {
    // System tables pad names with blanks to a fixed width; without trim no name would equal its
    // expected string.
    const auto tables = Names(Db(), "select trim(rdb$relation_name) from rdb$relations where rdb$system_flag = 0");
    EXPECT_EQ(static_cast<int>(tables.size()), kSchemaTableCount);

    int count = 0;
    const char* const* genTables = GeneratorTables(&count);
    ASSERT_EQ(count, kSchemaGeneratorCount);
    std::set<std::string> expectedGenerators;
    // These four triggers do not follow from the table list. The others do: a listed table called
    // domains stands for GEN_DOMAINS, TRIG_DOMAINS and the table DOMAINS.
    std::set<std::string> expectedTriggers = {"TRIG_DOMAIN_DELETE", "TRIG_USER_DELETE", "TRIG_AUTHSERVER_DELETE",
                                              "TRIG_MAILSERVER_DELETE"};
    // Tables without a generator of their own. QUARANTINE_REPORTS, for one, is keyed by a text
    // GUID and needs no number.
    std::set<std::string> expectedTables = {"QUARANTINE_REPORTS", "PASSWORDRESETS"};
    for (int i = 0; i < count; ++i) {
        expectedGenerators.insert("GEN_" + Upper(genTables[i]));
        expectedTriggers.insert("TRIG_" + Upper(genTables[i]));
        expectedTables.insert(Upper(genTables[i]));
    }
    EXPECT_EQ(tables, expectedTables);
    EXPECT_EQ(Names(Db(), "select trim(rdb$generator_name) from rdb$generators where rdb$system_flag = 0"),
              expectedGenerators);
    EXPECT_EQ(Names(Db(), "select trim(rdb$trigger_name) from rdb$triggers where rdb$system_flag = 0"),
              expectedTriggers);

    // The inner select names only key constraints for two reasons. The index of a unique
    // constraint, such as I_DOMAIN_NAME, must stay in the result, and NOT NULL constraints have a
    // null index name: a single null in a NOT IN list would leave no row at all.
    const auto indices = Names(Db(),
                               "select trim(rdb$index_name) from rdb$indices"
                               " where rdb$system_flag = 0 and rdb$index_name not in"
                               " (select rdb$index_name from rdb$relation_constraints"
                               " where rdb$constraint_type in ('PRIMARY KEY', 'FOREIGN KEY'))");
    EXPECT_EQ(static_cast<int>(indices.size()), kSchemaIndexCount + 2);
    EXPECT_TRUE(indices.count("I_DOMAIN_NAME"));
    EXPECT_TRUE(indices.count("I_DOMAINALIASES_NAME"));
    // Index type 1 is descending, while 0 or null is ascending, hence the coalesce in the next
    // check. Go by the stored type and not by the name: I_MESSAGES_DATE is the descending one of
    // the pair, as the extract test also expects.
    EXPECT_EQ(Int("select rdb$index_type from rdb$indices where rdb$index_name = 'I_MESSAGES_DATE'"), 1);
    EXPECT_EQ(Int("select coalesce(rdb$index_type, 0) from rdb$indices where rdb$index_name = 'I_MESSAGES_DATE_DESC'"),
              0);
    EXPECT_EQ(Int("select rdb$unique_flag from rdb$indices where rdb$index_name = 'I_DOMAIN_NAME'"), 1);

    std::set<std::string> expectedProcedures;
    // This overwrites count, which held the number of generator tables until now; nothing after
    // this point may rely on the old value.
    const StoredProcedure* procs = StoredProcedures(&count);
    ASSERT_EQ(count, 28);
    for (int i = 0; i < count; ++i) expectedProcedures.insert(Upper(procs[i].name));
    EXPECT_EQ(Names(Db(), "select trim(rdb$procedure_name) from rdb$procedures where rdb$system_flag = 0"),
              expectedProcedures);
}

// The CREATE TABLE statement of one table in an isql extract, blanks folded.
std::string TableBlock(const std::string& extract, const std::string& table) {
    // The blank and the bracket after the name keep USERS from matching a longer name such as
    // USERSETTINGS.
    const std::string head = "CREATE TABLE " + table + " (";
    const auto start = extract.find(head);
    // An unknown table yields empty text, which fails the caller's comparison; substr would throw
    // for this position.
    if (start == std::string::npos) return std::string();
    // Brackets inside the column list, as in VARCHAR(256), are followed by a comma or a blank and
    // not a semicolon, so the first match ends the statement. Adding 2 keeps the closing bracket
    // and the semicolon in the block.
    const auto end = extract.find(");", start);
    std::string block = extract.substr(start, end + 2 - start);
    return std::regex_replace(block, std::regex("\\s+"), " ");
}

TEST_F(SchemaTest, IsqlExtractMatchesChosenTables) {
    // The TempDir object lives only until the end of this statement. Its path serves as a stem, so
    // the output lies beside that directory and has to be removed separately below.
    const std::string out = qmtest::TempDir("qmisql").Str() + ".sql";
    // The shell fills in the user and password from its environment, so neither appears in the
    // command text.
    const std::string cmd =
        "isql-fb -x -user \"$ISC_USER\" -password \"$ISC_PASSWORD\" 'localhost:" + inst_->DatabaseFile() + "' > '" +
        out + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string extract = qmtest::ReadFile(out);
    std::remove(out.c_str());

    const struct {
        const char* table;
        const char* block;
    } cases[] = {
        {"USERS",
         "CREATE TABLE USERS (ID BIGINT NOT NULL, DATETIME TIMESTAMP default current_timestamp, "
         "ISVALID SMALLINT, ISENABLED SMALLINT, MAILBOX VARCHAR(256), REALNAME VARCHAR(256), "
         "COMMENTS VARCHAR(256), PWD VARCHAR(32), PRIMARY KEY (ID));"},
        {"DOMAINS",
         "CREATE TABLE DOMAINS (ID BIGINT NOT NULL, NAME VARCHAR(256), MAXUSERS BIGINT default -1, "
         "AUTHPWD VARCHAR(32), NOUVS SMALLINT default 0, PRIMARY KEY (ID), "
         "CONSTRAINT UNQ_NAME_DOMAINS UNIQUE (NAME) USING INDEX I_DOMAIN_NAME);"},
        {"QUARANTINE_REPORTS",
         "CREATE TABLE QUARANTINE_REPORTS (GUID VARCHAR(64) NOT NULL, USERID BIGINT, "
         "DATETIME TIMESTAMP default current_timestamp, PRIMARY KEY (GUID));"},
        {"MESSAGES",
         "CREATE TABLE MESSAGES (ID BIGINT NOT NULL, FROMDOMAINID BIGINT, FROMUSERID BIGINT, "
         "TODOMAINID BIGINT, TOUSERID BIGINT, STATE SMALLINT, SCRIPTID BIGINT, MSGBODYID BIGINT, "
         "REASON SMALLINT, BAYES SMALLINT default 0, SCORE FLOAT default 0.0, "
         "DATETIME TIMESTAMP default current_timestamp, FILESIZE BIGINT, MAILFROM VARCHAR(256), "
         "RCPTTO VARCHAR(256), FROMUSER VARCHAR(256), FROMDOMAIN VARCHAR(256), SUBJECT VARCHAR(256), "
         "VIRUSNAME VARCHAR(256), IP VARCHAR(256), LOGID BIGINT, OUTLOGID BIGINT, "
         "DESTINATION VARCHAR(256), ATTEMPTS INTEGER, RETRYAT BIGINT, QUARANT SMALLINT, "
         "PRIMARY KEY (ID));"},
        {"EXTERNALMAILUIDLS",
         "CREATE TABLE EXTERNALMAILUIDLS (ID BIGINT NOT NULL, SOURCE BIGINT, "
         "RECEIVED TIMESTAMP, UIDL VARCHAR(70), PRIMARY KEY (ID));"},
    };
    for (const auto& c : cases) EXPECT_EQ(TableBlock(extract, c.table), c.block);

    // isql writes foreign keys and plain indices as statements of their own, outside CREATE TABLE.
    // They are searched in the unfolded extract, so each must stand there on one line with exactly
    // these blanks.
    for (const char* line : {
             "ALTER TABLE QUARANTINE_REPORTS ADD CONSTRAINT FK_QUARANTINE_REPORTS_USER FOREIGN KEY (USERID) "
             "REFERENCES USERS (ID) ON DELETE CASCADE;",
             "ALTER TABLE EXTERNALMAILUIDLS ADD CONSTRAINT FK_UIDLS_SOURCE FOREIGN KEY (SOURCE) REFERENCES "
             "EXTERNALMAILSOURCES (ID) ON DELETE CASCADE;",
             "CREATE DESCENDING INDEX I_MESSAGES_DATE ON MESSAGES (DATETIME);",
             "CREATE INDEX I_MESSAGES_DATE_DESC ON MESSAGES (DATETIME);",
             "CREATE INDEX I_MESSAGES_RETRY ON MESSAGES (STATE, RETRYAT);",
             "CREATE INDEX I_SETTINGS_IDX1 ON SETTINGS (DOMAINID, SECTION);",
         })
        EXPECT_NE(extract.find(line), std::string::npos) << line;
}

TEST_F(SchemaTest, GeneratorsTriggersAndConstraintsBehave) {
    Exec("insert into domains (name) values ('a.example')");
    Exec("insert into domains (name) values ('b.example')");
    // An id given by the caller must survive: the generator only fills in a missing one. The two
    // inserts before got 1 and 2, and the rows below rely on those numbers.
    Exec("insert into domains (id, name) values (50, 'c.example')");
    EXPECT_EQ(Int("select id from domains where name = 'b.example'"), 2);
    EXPECT_EQ(Int("select id from domains where name = 'c.example'"), 50);
    EXPECT_THROW(Exec("insert into domains (name) values ('a.example')"), fb::SqlException);
    Exec("insert into domainaliases (domainid, name) values (1, 'alias.example')");
    // The alias name is unique across domains, so another domainid does not make it acceptable.
    EXPECT_THROW(Exec("insert into domainaliases (domainid, name) values (2, 'alias.example')"), fb::SqlException);

    // Everything that belongs to domain 1 goes with it.
    Exec("insert into users (id, mailbox) values (10, 'u')");
    // User 11 in domain 2 is the control: it must outlive the deletion of domain 1.
    Exec("insert into users (id, mailbox) values (11, 'keep')");
    Exec("insert into domainusers (domainid, userid) values (1, 10)");
    Exec("insert into domainusers (domainid, userid) values (2, 11)");
    Exec("insert into aliases (userid, domainid, mailbox) values (10, 1, 'al')");
    Exec("insert into usersettings (userid, section, name, val) values (10, 's', 'n', 'v')");
    Exec("insert into passwordresets (tokenhash, userid) values ('h', 10)");
    // What ownerid refers to depends on listtype: here 1 is the domain, in the next row 10 is the
    // user. The third row also has owner 1, but its type 2 makes it global, so it must stay.
    Exec("insert into lists (ownerid, listtype, val) values (1, 12, 'x')");
    Exec("insert into lists (ownerid, listtype, val) values (10, 20, 'userlist')");
    Exec("insert into lists (ownerid, listtype, val) values (1, 2, 'global')");
    Exec("insert into filters (ownerid, scope, name) values (1, 2, 'domain rule')");
    Exec("insert into filters (ownerid, scope, name) values (10, 3, 'user rule')");
    Exec("insert into settings (domainid, section, name, val) values (1, 's', 'n', 'v')");
    Exec("insert into selectors (domainid, name) values (1, 'sel')");
    Exec("insert into customdomainstyles (domainid, file_type) values (1, 0)");
    Exec("insert into disclaimers (id, domainid, name) values (3, 1, 'd')");
    Exec("insert into disclaimerrules (disclaimerid) values (3)");
    Exec("delete from domains where id = 1");
    // Each entry is pasted in behind "from", so it may carry its own condition. Entries without
    // one expect an empty table, which works because the bare schema starts without rows there and
    // this test adds only rows that hang on domain 1.
    for (const char* table :
         {"users where id = 10", "aliases", "usersettings", "domainusers where domainid = 1",
          "lists where ownerid in (1, 10) and listtype <> 2", "filters", "settings", "selectors", "customdomainstyles",
          "disclaimers", "disclaimerrules", "domainaliases", "passwordresets"})
        EXPECT_EQ(Int(std::string("select count(*) from ") + table), 0) << table;
    EXPECT_EQ(Int("select count(*) from users where id = 11"), 1);
    EXPECT_EQ(Int("select count(*) from lists where val = 'global'"), 1);
}

// Needs no server, since the CSmtpDB is never opened. The name carries a second statement behind a
// semicolon and must end in a LogicException.
TEST(SchemaNamesTest, GeneratorOnlyForTablesOfTheSchema) {
    CSmtpDB db;
    EXPECT_THROW(CreateGeneratorAndTrigger(db, "users; drop table x"), fb::LogicException);
}

} // namespace
