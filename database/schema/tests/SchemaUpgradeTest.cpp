/*
 * Takes newly created databases back to older schema versions, upgrades them with UpgradeDatabase
 * and compares the outcome with a database created at the current version. Metadata turns a
 * database into sorted text lines and Differences subtracts two such collections, so a test can
 * list exactly the deviations it accepts. The undo helpers build on each other: UndoToVersion49
 * has to run before UndoToVersion21, and each writes its version number last.
 * RefusalsAndAFailingStep expects an upgraded database and leaves it at version 38, so nothing
 * that needs the current schema may follow it.
 */
#include "database/schema/SchemaUpgrade.h"
#include "database/schema/tests/DefaultRowsTestDb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using dbtest::NewDatabase;

// One line per schema object and column: what the data functions depend on.
// Column positions, defaults and trigger bodies are left out.
std::multiset<std::string> Metadata(NewDatabase& d) {
    // Each query yields a single text column that begins with the kind of object, so lines of
    // different queries cannot be mistaken for each other. Nullable flags go through coalesce
    // because joining text with null gives null, and the whole line would be lost.
    const char* const queries[] = {
        // columns: table, name, type, length, not null
        "select 'COLUMN ' || trim(rf.rdb$relation_name) || '.' || trim(rf.rdb$field_name) || ' ' || f.rdb$field_type"
        " || ' ' || f.rdb$field_length || ' ' || coalesce(rf.rdb$null_flag, 0) from rdb$relation_fields rf"
        " join rdb$fields f on f.rdb$field_name = rf.rdb$field_source join rdb$relations r on"
        " r.rdb$relation_name = rf.rdb$relation_name where coalesce(r.rdb$system_flag, 0) = 0",
        // indices: own names kept, the server's generated names left out
        "select 'INDEX ' || iif(i.rdb$index_name starting with 'RDB$', '', trim(i.rdb$index_name)) || ' ' ||"
        " trim(i.rdb$relation_name) || ' ' || coalesce(i.rdb$unique_flag, 0) || ' ' || coalesce(i.rdb$index_type, 0)"
        " || ' ' || (select list(trim(s.rdb$field_name)) from rdb$index_segments s where s.rdb$index_name ="
        " i.rdb$index_name) from rdb$indices i where coalesce(i.rdb$system_flag, 0) = 0",
        "select 'CONSTRAINT ' || iif(c.rdb$constraint_name starting with 'INTEG_', '', trim(c.rdb$constraint_name))"
        " || ' ' || trim(c.rdb$relation_name) || ' ' || trim(c.rdb$constraint_type) || ' ' ||"
        " coalesce((select list(trim(s.rdb$field_name)) from rdb$index_segments s where s.rdb$index_name ="
        " c.rdb$index_name), (select list(trim(k.rdb$trigger_name)) from rdb$check_constraints k where"
        " k.rdb$constraint_name = c.rdb$constraint_name), '') from rdb$relation_constraints c join rdb$relations r"
        " on r.rdb$relation_name = c.rdb$relation_name where coalesce(r.rdb$system_flag, 0) = 0",
        "select 'TRIGGER ' || lower(trim(rdb$trigger_name)) || ' ' || trim(rdb$relation_name) || ' ' ||"
        " rdb$trigger_type || ' ' || coalesce(rdb$trigger_inactive, 0) from rdb$triggers where"
        " coalesce(rdb$system_flag, 0) = 0",
        "select 'GENERATOR ' || lower(trim(rdb$generator_name)) from rdb$generators where coalesce(rdb$system_flag, 0) "
        "= 0",
        "select 'PROCEDURE ' || trim(rdb$procedure_name) from rdb$procedures where coalesce(rdb$system_flag, 0) = 0",
        "select 'PARAMETER ' || trim(p.rdb$procedure_name) || '.' || trim(p.rdb$parameter_name) || ' ' ||"
        " p.rdb$parameter_type || ' ' || p.rdb$parameter_number || ' ' || f.rdb$field_type || ' ' ||"
        " f.rdb$field_length from rdb$procedure_parameters p join rdb$fields f on f.rdb$field_name ="
        " p.rdb$field_source where coalesce(p.rdb$system_flag, 0) = 0",
    };
    // With the server's generated names left out, two unnamed constraints can produce the same
    // line. A multiset keeps both, so losing one of them still shows as a difference.
    std::multiset<std::string> lines;
    fb::Transaction tr(*d.Db().Handle());
    tr.Start();
    fb::Statement st(*d.Db().Handle(), tr);
    // An example of a resulting line: "PARAMETER INSERT_DOMAIN.AUTHPWD 0 2 37 32" is an input
    // parameter (0), third in the list as numbers start at 0, of type varchar (37) and 32 bytes
    // long. In "COLUMN EXTERNALMAILSOURCES.TIMEOUT 7 2 0" the figures mean smallint, 2 bytes,
    // nullable.
    for (const char* sql : queries) {
        st.Execute(sql);
        while (st.Fetch()) lines.insert(st.GetString(1));
    }
    return lines;
}

// What one side has and the other lacks, marked "-" (new database only) and
// "+" (upgraded database only).
std::vector<std::string> Differences(NewDatabase& fresh, NewDatabase& upgraded) {
    const std::multiset<std::string> a = Metadata(fresh), b = Metadata(upgraded);
    std::vector<std::string> onlyA, onlyB, out;
    // set_difference needs sorted input, which a multiset provides, and it respects repeats: a
    // line held twice on one side and once on the other comes out once. Its output is sorted as
    // well, so the expected lists must give all "-" lines first and then the "+" lines, each group
    // in order.
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(onlyA));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(onlyB));
    for (const std::string& line : onlyA) out.push_back("- " + line);
    for (const std::string& line : onlyB) out.push_back("+ " + line);
    return out;
}

// Sets a value under domainid 0, whether or not the row exists: matching on the three key columns
// decides between update and insert.
void Global(NewDatabase& d, const std::string& section, const std::string& name, const std::string& value) {
    fb::Transaction tr(*d.Db().Handle());
    tr.Start();
    fb::Statement st(*d.Db().Handle(), tr);
    st.Prepare(
        "update or insert into settings (domainid, section, name, val) values (0, ?, ?, ?)"
        " matching (domainid, section, name)");
    st.Set(1, section);
    st.Set(2, name);
    st.Set(3, value);
    st.Execute();
    // Other transactions, such as those of the upgrade, see the row only once this has been
    // committed.
    tr.Commit();
}

// Deleting no row is no error in SQL, so a misspelt section or name here goes unnoticed and leaves
// the setting in place.
void DropGlobal(NewDatabase& d, const std::string& section, const std::string& name) {
    fb::Transaction tr(*d.Db().Handle());
    tr.Start();
    fb::Statement st(*d.Db().Handle(), tr);
    st.Prepare("delete from settings where domainid=0 and section=? and name=?");
    st.Set(1, section);
    st.Set(2, name);
    st.Execute();
    tr.Commit();
}

std::string GlobalValue(NewDatabase& d, const std::string& section, const std::string& name) {
    fb::Transaction tr(*d.Db().Handle());
    tr.Start();
    fb::Statement st(*d.Db().Handle(), tr);
    st.Prepare("select val from settings where domainid=0 and section=? and name=?");
    st.Set(1, section);
    st.Set(2, name);
    st.Execute();
    // The marker tells an absent row from one with an empty value. Callers compare against the
    // same text, so change both together.
    return st.Fetch() ? st.GetString(1) : "<missing>";
}

// The order matters. Dropping the table would take its trigger along and make a later drop trigger
// fail, and Firebird refuses to drop a generator that a trigger still uses.
void DropTableWithGenerator(NewDatabase& d, const std::string& table) {
    d.Exec("drop trigger trig_" + table);
    d.Exec("drop table " + table);
    d.Exec("drop generator gen_" + table);
}

// Takes a new database back to version 49: what steps 49 to 53 add is removed,
// and externalmailsources gets its earlier form.
void UndoToVersion49(NewDatabase& d) {
    d.Exec("drop table passwordresets");
    DropGlobal(d, "OutbreakProtection", "MaxScanSize");
    d.Exec("alter table disclaimers drop escapehtml");
    d.Exec("alter table disclaimerrules drop constraint fk_disclaimerrules_disclaimer");
    d.Exec("alter table disclaimerrules drop constraint fk_disclaimerrules_filter");
    // This table has a foreign key to externalmailsources and must go before that table can be
    // dropped.
    DropTableWithGenerator(d, "externalmailUIDLs");
    // Only the trigger and the table go. The generator gen_externalmailsources stays, because the
    // trigger created again below draws its ids from it.
    d.Exec("drop trigger trig_externalmailsources");
    d.Exec("drop table externalmailsources");
    d.Exec(
        "create table externalmailsources (id bigint,domainid bigint,enabled smallint,port smallint,ssl smallint,"
        "interval smallint,timeout integer,use_rcpt_received smallint,rcpt_skip_received smallint,"
        "use_ip_received smallint,ip_skip_received smallint,use_ip_header smallint,name varchar(256),"
        "host varchar(256),authlogin varchar(256),authpassword varchar(32),ip_header varchar(256),"
        "rcpt_headers varchar(1024),constraint fk_externalmailsources_domain foreign key(domainid) references "
        "domains(id) on delete cascade)");
    d.Exec("alter table externalmailsources add lastcheck timestamp");
    d.Exec("alter table externalmailsources add apop smallint default 0");
    d.Exec(
        "create trigger trig_externalmailsources for externalmailsources active before insert position 0 as "
        "begin if (NEW.id IS NULL) THEN NEW.id = GEN_ID(GEN_externalmailsources, 1); END");
    // Leaves a row in the earlier table, so the upgrade does not run on an empty one. The foreign
    // key requires domain 1 to exist, and the trigger supplies the id.
    d.Exec("insert into externalmailsources (domainid, name) values (1, 'pop.example.com')");
    ASSERT_TRUE(WriteSchemaVersion(d.Db(), 49));
}

// Continues from version 49 (UndoToVersion49) down to 21, leaving rows that the steps on the
// way must mend.
void UndoToVersion21(NewDatabase& d) {
    DropTableWithGenerator(d, "disclaimerrules");
    d.Exec("alter table disclaimers drop enabled");
    d.Exec("alter table disclaimers drop type");
    // Only triggers and generators are dropped here; the three tables themselves follow further
    // down, disclaimers last.
    for (const char* table : {"disclaimers", "disclaimerimgs", "disclaimerusage"}) {
        d.Exec(std::string("drop trigger trig_") + table);
        d.Exec(std::string("drop generator gen_") + table);
    }
    d.Exec("drop index I_LISTS_VAL");
    d.Exec("drop index I_LISTS_IP");
    // Two entries of the same owner that differ in type and address: after the upgrade the first
    // must be gone and the second still there.
    d.Exec("insert into lists (ownerid, listtype, val) values (1, 20, 'admin@example.com')");
    d.Exec("insert into lists (ownerid, listtype, val) values (1, 21, 'friend@example.com')");
    d.Exec("drop trigger trig_domainaliases");
    d.Exec("drop generator gen_domainaliases");
    d.Exec("drop index I_EXTERNALMAILRCPTS_MSGID");
    d.Exec("drop table domainaliases");
    DropGlobal(d, "SpamDConfig", "SAUpdate");
    DropGlobal(d, "Domain", "PopThreadPool");
    d.Exec("drop trigger trig_domain_delete");
    // This trigger clears nothing but settings. The upgrade has to replace it, and the test looks
    // for customdomainstyles in the new text.
    d.Exec(
        "create trigger trig_domain_delete for domains active before delete position 0 as begin delete from "
        "settings where domainid=old.id; end");
    d.Exec("drop table disclaimerusage");
    d.Exec("drop table disclaimerimgs");
    d.Exec("drop table disclaimers");
    DropTableWithGenerator(d, "externalmailrcpts");
    d.Exec("alter table domains drop constraint unq_name_domains");
    // The two names differ only in case. The upgrade must leave one of them, and the test expects
    // the first spelling, Dup.example.
    d.Exec("insert into domains (name) values ('Dup.example')");
    d.Exec("insert into domains (name) values ('dup.example')");
    DropTableWithGenerator(d, "externalmailsources");
    for (const char* name : {"BodyTestMaxBytes", "BodyTestFileSize", "BodyTestMaxDepth", "BodyTestMaxFiles"})
        DropGlobal(d, "Special", name);
    Global(d, "Updates", "DownloadedFile", "x");
    Global(d, "Updates", "Downloading", "x");
    DropGlobal(d, "DKDKIM", "DKIMHonorADSP");
    // Stored under the earlier name only. Afterwards DKIMHonorSSP must be gone and DKIMHonorADSP
    // must read YES.
    Global(d, "DKDKIM", "DKIMHonorSSP", "YES");
    // A size limit that is switched on with a size of 0: the upgrade is expected to turn
    // LimitFileSize to NO, and ArchiveLogs from NO to YES.
    Global(d, "Logs", "MaxSize", "0");
    Global(d, "Logs", "LimitFileSize", "YES");
    Global(d, "Logs", "ArchiveLogs", "NO");
    d.Exec("delete from filters where scope=1");
    d.Exec("alter table dnsblhosts drop isenabled");
    // Switches on every list, so the test can tell that the upgrade turns Spamhaus SBL off and
    // ends with eight enabled.
    d.Exec("update uriblocklists set isenabled=1");
    // Domain 1's own copies of the two scoring rules, still empty.
    d.Exec(
        "insert into filters (ownerid, scope, editor, name, enabled, script) values (1, 2, 23, 'SpamAssassin', 0, '')");
    d.Exec(
        "insert into filters (ownerid, scope, editor, name, enabled, script) values (1, 2, 24, 'Message Score', 0, "
        "'')");
    // Domain 1 has both features on in its settings while its two filters are disabled and have no
    // script. The upgrade must bring these together: the test expects two enabled filters of scope
    // 2, both with a script.
    d.Exec("insert into settings (domainid, section, name, val) values (1, 'SpamD', 'EnableSpamD', 'YES')");
    d.Exec("insert into settings (domainid, section, name, val) values (1, 'SpamScoring', 'Enable', 'YES')");
    DropGlobal(d, "Updates", "CheckForUpdates");
    DropGlobal(d, "UserRights", "AllowLostPasswordLink");
    // The current schema has neither of these indices. If the upgrade left them, Differences would
    // list them as "+ INDEX" lines.
    d.Exec("create asc index I_MESSAGES_STATE on messages (state)");
    d.Exec("create asc index I_MESSAGES_LOGID on messages (logid)");
    DropTableWithGenerator(d, "customdomainstyles");
    // No domain 99 exists, so the upgrade has to remove this row.
    d.Exec("insert into settings (domainid, section, name, val) values (99, 'Orphan', 'Row', 'x')");
    // Firebird refuses to drop a column while a procedure uses it, so both procedures go before
    // nouvs and come back in a form without it.
    d.Exec("drop procedure get_domain_list");
    d.Exec("drop procedure insert_domain");
    d.Exec("alter table domains drop nouvs");
    d.Exec(
        "create procedure insert_domain (name varchar(256),maxusers bigint,authpwd varchar(32)) returns (new_id "
        "bigint) as begin new_id=GEN_ID(GEN_domains, 1); INSERT into domains (id, name, maxusers, authpwd) values "
        "(:new_id, :name, :maxusers, :authpwd); end");
    // The body merely echoes its argument. Metadata compares a procedure's name and parameters but
    // not its body, so a body the upgrade failed to replace would not show there.
    d.Exec("create procedure get_domain_list (userid bigint) returns (id bigint) as begin id = userid; suspend; end");
    for (const char* name : {"ExcludeDES", "ExcludeAuth", "ExcludeTrusted"}) DropGlobal(d, "BATV", name);
    DropGlobal(d, "Quarantine", "ReportHours");
    // A failed ASSERT ends only this helper and not the calling test; it also requires the helper
    // to return void.
    ASSERT_TRUE(WriteSchemaVersion(d.Db(), 21));
}

// A current database is refused when its version is out of range, and a
// failing step leaves the version of the last completed one.
void RefusalsAndAFailingStep(NewDatabase& d) {
    struct Case {
        const char* stored; // nullptr: no version row
        const char* message;
    };
    const Case refused[] = {
        {"55", "Database version 55 is newer than this program supports (version 54)"},
        {"20", "Database is too old - Version: 20"},
        {nullptr, "Database is too old - Version: 0"},
    };
    // Each case sets or removes the version row itself, so none depends on the one before. A
    // missing row is read as version 0 and refused as too old.
    for (const Case& c : refused) {
        SCOPED_TRACE(c.message);
        if (c.stored)
            Global(d, "Database", "Version", c.stored);
        else
            DropGlobal(d, "Database", "Version");
        CStr message;
        EXPECT_FALSE(UpgradeDatabase(d.Db(), d.Path(), message));
        EXPECT_EQ(message, c.message);
        // A refusal must leave the stored version as it was, and must not create a row where there
        // was none.
        EXPECT_EQ(GlobalValue(d, "Database", "Version"), c.stored ? c.stored : "<missing>");
    }

    // From 37 the settings step runs and records 38; creating the existing
    // externalmailsources table then fails, and every later start stops there.
    Global(d, "Database", "Version", "37");
    // Removed so that its return with the value 16, checked at the end, proves that the settings
    // step ran.
    DropGlobal(d, "Special", "BodyTestMaxDepth");
    // The first attempt starts at 37 and the second at 38. Both must stop at the same table and
    // leave 38, which shows that the failing step does not advance the version.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CStr message;
        EXPECT_FALSE(UpgradeDatabase(d.Db(), d.Path(), message));
        // Firebird's messages give unquoted identifiers in upper case.
        EXPECT_NE(message.find("EXTERNALMAILSOURCES"), std::string::npos) << message;
        EXPECT_EQ(ReadSchemaVersion(d.Db()), 38);
    }
    EXPECT_EQ(GlobalValue(d, "Special", "BodyTestMaxDepth"), "16");
}

// The log-on look-up as version 52 had it: external administrators' e-mails first.
constexpr const char* kAuthLoginV52 =
    "create or alter procedure auth_login (email varchar(256), name varchar(256), dmn varchar(256)) returns (id "
    "bigint, realname varchar(256), psswrd varchar(32), islocal smallint, isadmin smallint, isglobaladmin smallint) "
    "as begin id=0; islocal=0; isadmin=0; isglobaladmin=0; if (email != '') then begin select first 1 "
    "1,u.id,u.realname,u.pwd from externaladmins a join users u on a.userid = u.id where u.isenabled=1 and "
    "u.isvalid=1 and a.email = :email into :isadmin,:id,:realname,:psswrd; end if (id = 0) then begin select first 1 "
    "1,users.id,realname,pwd from users join domainusers on users.id=domainusers.userid join domains on "
    "domainusers.domainid=domains.id where domains.name = :dmn and mailbox = :name and users.isenabled=1 and "
    "users.isvalid=1 into :islocal,:id,:realname,:psswrd; end if (id = 0) then begin select first 1 "
    "1,users.id,realname,pwd from users join aliases on users.id=aliases.userid join domains on "
    "aliases.domainid=domains.id where domains.name = :dmn and aliases.mailbox = :name and users.isenabled=1 and "
    "users.isvalid=1 into :islocal,:id,:realname,:psswrd; end select 1 FROM rdb$database where exists(select 1 from "
    "domainadmins where userid=:id) into :isadmin; if (isadmin = 1) then select 1 FROM rdb$database where "
    "exists(select 1 from domainadmins where userid=:id and domainid=0) into :isglobaladmin; end";

// The user id auth_login answers for the address.
std::int64_t LogOnId(NewDatabase& d, const std::string& mailbox, const std::string& domain) {
    fb::Transaction tr(*d.Db().Handle());
    tr.Start();
    fb::Statement st(*d.Db().Handle(), tr);
    st.Prepare("execute procedure auth_login ?,?,?");
    st.Set(1, mailbox + "@" + domain);
    st.Set(2, mailbox);
    st.Set(3, domain);
    st.Execute();
    return st.GetInt64(1);
}

class SchemaUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no database is created without
        // a server.
        if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    }
};

TEST_F(SchemaUpgradeTest, Version21And49DatabasesReachTheCurrentSchema) {
    // The reference database is obtained from outside this test, so it is only read here;
    // everything that changes data works on d.
    NewDatabase& fresh = dbtest::ReferenceDatabase();
    {
        SCOPED_TRACE("from 49");
        NewDatabase d("qmv49");
        UndoToVersion49(d);
        CStr message;
        // The checks that follow mean nothing on a half upgraded database, so a failure ends the
        // test and prints the upgrade's message.
        ASSERT_TRUE(UpgradeDatabase(d.Db(), d.Path(), message)) << message;
        EXPECT_EQ(message, "Database successfully upgraded from version 49 to 54");
        EXPECT_EQ(ReadSchemaVersion(d.Db()), 54);
        // The earlier table kept its integer time-out and its column order.
        EXPECT_EQ(Differences(fresh, d), (std::vector<std::string>{"- COLUMN EXTERNALMAILSOURCES.TIMEOUT 7 2 0",
                                                                   "+ COLUMN EXTERNALMAILSOURCES.TIMEOUT 8 4 0"}));
        EXPECT_EQ(GlobalValue(d, "OutbreakProtection", "MaxScanSize"), "0");
        // Has to come last in this block, since it changes the stored version and leaves the
        // database unfit for further comparison.
        RefusalsAndAFailingStep(d);
    }
    {
        SCOPED_TRACE("from 21");
        NewDatabase d("qmv21");
        UndoToVersion49(d);
        UndoToVersion21(d);
        CStr message;
        ASSERT_TRUE(UpgradeDatabase(d.Db(), d.Path(), message)) << message;
        EXPECT_EQ(message, "Database successfully upgraded from version 21 to 54");
        EXPECT_EQ(ReadSchemaVersion(d.Db()), 54);
        // Besides the time-out column, insert_domain keeps the wider password
        // parameter that the upgrade declares.
        EXPECT_EQ(Differences(fresh, d),
                  (std::vector<std::string>{
                      "- COLUMN EXTERNALMAILSOURCES.TIMEOUT 7 2 0", "- PARAMETER INSERT_DOMAIN.AUTHPWD 0 2 37 32",
                      "+ COLUMN EXTERNALMAILSOURCES.TIMEOUT 8 4 0", "+ PARAMETER INSERT_DOMAIN.AUTHPWD 0 2 37 256"}));
        // Metadata leaves trigger bodies out, so the one rewritten by the steps is checked here
        // through its source text.
        const std::string trigger =
            d.Text("select rdb$trigger_source from rdb$triggers where rdb$trigger_name='TRIG_DOMAIN_DELETE'");
        EXPECT_NE(trigger.find("customdomainstyles"), std::string::npos);
        EXPECT_EQ(trigger.find("disclaimers"), std::string::npos);

        // Settings the steps add, change and remove.
        EXPECT_EQ(d.Int("select count(*) from settings where domainid=0"),
                  fresh.Int("select count(*) from settings where domainid=0"));
        // The orphaned row that UndoToVersion21 left for a domain that does not exist.
        EXPECT_EQ(d.Int("select count(*) from settings where domainid=99"), 0);
        EXPECT_EQ(GlobalValue(d, "Quarantine", "ReportHours"), "4");
        EXPECT_EQ(GlobalValue(d, "BATV", "ExcludeTrusted"), "YES");
        EXPECT_EQ(GlobalValue(d, "DKDKIM", "DKIMHonorSSP"), "<missing>");
        EXPECT_EQ(GlobalValue(d, "DKDKIM", "DKIMHonorADSP"), "YES");
        EXPECT_EQ(GlobalValue(d, "Updates", "Downloading"), "<missing>");
        EXPECT_EQ(GlobalValue(d, "Logs", "LimitFileSize"), "NO");
        EXPECT_EQ(GlobalValue(d, "Logs", "ArchiveLogs"), "YES");
        EXPECT_EQ(GlobalValue(d, "Special", "BodyTestMaxFiles"), "1000");

        // Rows the steps mend.
        EXPECT_EQ(d.Int("select count(*) from domains where lower(name)='dup.example'"), 1);
        EXPECT_EQ(d.Text("select name from domains where lower(name)='dup.example'"), "Dup.example");
        EXPECT_EQ(d.Int("select count(*) from lists where val='admin@example.com'"), 0);
        EXPECT_EQ(d.Int("select count(*) from lists where val='friend@example.com'"), 1);
        EXPECT_EQ(d.Int("select isenabled from uriblocklists where name='Spamhaus SBL'"), 0);
        EXPECT_EQ(d.Int("select count(*) from uriblocklists where isenabled=1"), 8);
        EXPECT_EQ(d.Int("select count(*) from dnsblhosts where isenabled=0 and host='zen.spamhaus.org'"), 1);
        // A value of 0 means forced writes are off: the server hands pages to the operating system
        // without waiting for them to reach the disk.
        EXPECT_EQ(d.Int("select mon$forced_writes from mon$database"), 0);
        EXPECT_EQ(d.Int("select count(*) from filters where scope=1"),
                  fresh.Int("select count(*) from filters where scope=1"));
        // These are domain 1's two scoring rules, inserted disabled and empty by UndoToVersion21.
        EXPECT_EQ(d.Int("select count(*) from filters where scope=2 and enabled=1"), 2);
        EXPECT_EQ(d.Int("select count(*) from filters where scope=2 and char_length(script)>0"), 2);
    }
}

// A version 52 database gets the log-on look-up in which an account's own
// address wins over an external administrator's e-mail that equals it.
TEST_F(SchemaUpgradeTest, Version52GetsTheLogOnLookUpThatPutsAccountsFirst) {
    NewDatabase d("qmv52");
    // Replaces the current procedure in place, so the database answers log-ons as version 52 did.
    d.Exec(kAuthLoginV52);
    // The upgrade creates this table itself, so it must not exist yet at version 52.
    d.Exec("drop table passwordresets");
    ASSERT_TRUE(WriteSchemaVersion(d.Db(), 52));
    d.Exec("insert into domains (id, name) values (70, 'a.example')");
    d.Exec("insert into users (id, mailbox, pwd, isenabled, isvalid) values (71, 'ann', 'p1', 1, 1)");
    d.Exec("insert into domainusers (domainid, userid) values (70, 71)");
    d.Exec("insert into users (id, mailbox, pwd, isenabled, isvalid) values (72, 'ext', 'p2', 1, 1)");
    // User 72's e-mail equals the full address of account 71, so the look-up has two candidates
    // and its order decides.
    d.Exec("insert into externaladmins (userid, email) values (72, 'ann@a.example')");
    // Confirms that the earlier procedure is in effect. It searches the e-mails first and finds
    // 72; its account search runs only while id is 0, so 71 is never considered. Without this
    // check the final expectation could pass with no upgrade at all.
    ASSERT_EQ(LogOnId(d, "ann", "a.example"), 72) << "the earlier look-up lets the e-mail shadow the account";

    CStr message;
    ASSERT_TRUE(UpgradeDatabase(d.Db(), d.Path(), message)) << message;
    EXPECT_EQ(message, "Database successfully upgraded from version 52 to 54");
    EXPECT_EQ(ReadSchemaVersion(d.Db()), 54);
    // The same look-up on the same rows now gives the account, so only the procedure can have made
    // the difference.
    EXPECT_EQ(LogOnId(d, "ann", "a.example"), 71);
}

} // namespace
