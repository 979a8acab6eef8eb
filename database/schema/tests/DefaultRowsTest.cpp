#include "database/schema/DefaultRows.h"
#include "database/schema/DefaultSettings.h"
#include "database/schema/SchemaUpgrade.h"
#include "database/schema/tests/DefaultRowsTestDb.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

using dbtest::NewDatabase;

std::string Global(NewDatabase& ref, const std::string& section, const std::string& name) {
    fb::Transaction tr(*ref.Db().Handle());
    tr.Start();
    fb::Statement st(*ref.Db().Handle(), tr);
    st.Prepare("select val from settings where domainid=0 and section=? and name=?");
    st.Set(1, section);
    st.Set(2, name);
    st.Execute();
    return st.Fetch() ? st.GetString(1) : "<missing>";
}

void HoldsTheDefaultSettingsFoldersAndOffsets(NewDatabase& ref) {
    EXPECT_EQ(ref.Int("select count(*) from settings where domainid=0"), 431);
    EXPECT_EQ(ref.Int("select count(*) from settings where domainid<>0"), 0);
    EXPECT_EQ(Global(ref, "Database", "Version"), "54");
    EXPECT_EQ(ReadSchemaVersion(ref.Db()), 54);

    std::size_t count = 0;
    const DefaultSetting* table = DefaultSettingsTable(&count);
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_EQ(Global(ref, table[i].section, table[i].name), table[i].value)
            << table[i].section << "/" << table[i].name;

    EXPECT_EQ(ref.Int("select count(*) from settings where section='Directories'"), 9);
    EXPECT_EQ(Global(ref, "Directories", "LogFiles"), "/opt/quillmere/Logs/");
    EXPECT_EQ(Global(ref, "Directories", "Inbound"), "/opt/quillmere/Queues/Inbound/");
    EXPECT_EQ(Global(ref, "Directories", "BayesHam"), "/opt/quillmere/Bayesian Learning/Non-Spam/");
    EXPECT_TRUE(std::regex_match(Global(ref, "VirusUpdates", "HourlyOffset"), std::regex("[0-5][0-9]")));
    EXPECT_TRUE(
        std::regex_match(Global(ref, "VirusUpdates", "DailyOffset"), std::regex("([01][0-9]|2[0-3]):[0-5][0-9]")));
}

void HoldsTheFirstDomainMailServerAdministratorAndBlocklists(NewDatabase& ref) {
    EXPECT_EQ(ref.Text("select name from domains where id=1"), kDefaultFirstDomainName);
    EXPECT_EQ(ref.Int("select count(*) from domains"), 1);
    EXPECT_EQ(ref.Int("select count(*) from mailservers where id=1 and name='Postmarrow' and server='localhost'"
                      " and requireauth=0 and smtpport=26"),
              1);
    EXPECT_EQ(ref.Int("select count(*) from domainmailservers where domainid=0 and mailserverid=1 and preference=10"),
              1);
    EXPECT_EQ(ref.Int("select count(*) from users where id=1 and mailbox='admin' and realname='Administrator'"
                      " and pwd='' and isenabled=1 and isvalid=1"),
              1);
    EXPECT_EQ(ref.Int("select count(*) from domainusers where domainid=1 and userid=1"), 1);
    EXPECT_EQ(ref.Int("select count(*) from domainadmins where domainid=0 and userid=1"), 1);

    EXPECT_EQ(ref.Int("select count(*) from dnsblhosts"), 2);
    EXPECT_EQ(ref.Text("select host from dnsblhosts where isenabled=0"), kDefaultDnsBlocklists[0].zone);
    EXPECT_EQ(ref.Text("select msg from dnsblhosts where isenabled=1"),
              "$IP$ listed at spamcop, see https://www.spamcop.net");
    EXPECT_EQ(ref.Int("select count(*) from uriblocklists"), 9);
    EXPECT_EQ(ref.Text("select name from uriblocklists where isenabled=0"), "Spamhaus SBL");
    EXPECT_EQ(ref.Int("select sum(bitmask) from uriblocklists where host='multi.surbl.org'"), 126);
    EXPECT_EQ(ref.Text("select score from uriblocklists where name='URIBL Grey'"), "0.25");
}

void CurrentDatabaseNeedsNoUpgrade(NewDatabase& ref) {
    CStr message("untouched");
    EXPECT_TRUE(UpgradeDatabase(ref.Db(), ref.Path(), message));
    EXPECT_EQ(message, "untouched");
}

// One database for all checks: each test program run creates it once.
TEST(NewDatabaseTest, HoldsDefaultSettingsRowsAndSystemRules) {
    if (!dbtest::ServerConfigured()) GTEST_SKIP() << "no Firebird test server configured";
    NewDatabase& ref = dbtest::ReferenceDatabase();
    {
        SCOPED_TRACE("HoldsTheDefaultSettingsFoldersAndOffsets");
        HoldsTheDefaultSettingsFoldersAndOffsets(ref);
    }
    {
        SCOPED_TRACE("HoldsTheFirstDomainMailServerAdministratorAndBlocklists");
        HoldsTheFirstDomainMailServerAdministratorAndBlocklists(ref);
    }
    {
        SCOPED_TRACE("CurrentDatabaseNeedsNoUpgrade");
        CurrentDatabaseNeedsNoUpgrade(ref);
    }
}

TEST(SchemaDefaultsRegistrationTest, CreationWithoutGeneratorsIsRefused) {
    const SystemRuleWriters wired = RegisteredSystemRuleWriters(); // the test main's
    RegisterSchemaDefaults(SystemRuleWriters{});
    EXPECT_THROW(RegisteredSystemRuleWriters(), fb::LogicException);
    RegisterSchemaDefaults(wired);
    EXPECT_NO_THROW(RegisteredSystemRuleWriters());
}

} // namespace
