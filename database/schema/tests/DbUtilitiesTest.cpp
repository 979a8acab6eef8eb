#include "database/connection/DbUtilities.h"

#include <gtest/gtest.h>

#include <set>

#include "database/connection/MessageCodes.h"
#include "database/connection/Records.h"
#include "database/connection/ScriptRow.h"
#include "database/fb/FbStatement.h"
#include "database/fb/FbTimestamp.h"
#include "database/schema/Schema.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/config/Settings.h"
#include "foundation/files/DateTime.h"
#include "foundation/xml/XmlDocument.h"
#include "testsupport/TestSupport.h"

namespace {

TEST(RandomPasswordTest, ShapeOfManyPasswords) {
    const std::string special = "!$#%";
    std::set<std::string> seen;
    int withDigit = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string password = "old";
        ASSERT_TRUE(GenerateRandomPassword(password));
        ASSERT_GE(password.size(), 8u);
        ASSERT_LE(password.size(), 10u);
        int specials = 0;
        bool digit = false;
        for (char c : password) {
            bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            ASSERT_TRUE(alnum || special.find(c) != std::string::npos) << password;
            specials += special.find(c) != std::string::npos;
            digit = digit || (c >= '0' && c <= '9');
        }
        EXPECT_EQ(specials, 1) << password;
        withDigit += digit;
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), 2000u);
    EXPECT_GT(withDigit, 1800); // about 4% lose their only digit to the special character
}

TEST(TimestampTest, FromSystemTime) {
    qm::SystemTime time;
    time.wYear = 2024;
    time.wMonth = 2;
    time.wDay = 29;
    time.wHour = 23;
    time.wMinute = 59;
    time.wSecond = 58;
    time.wMilliseconds = 123;
    fb::Timestamp ts;
    TimestampFromSystemTime(ts, time);
    EXPECT_EQ(ts.ToString(), "2024-02-29 23:59:58");
    EXPECT_EQ(ts.Millisecond(), 123);
    fb::Timestamp now;
    TimestampNow(now);
    EXPECT_FALSE(now.IsUnset());
}

class DbUtilitiesTest : public dbtest::FreshDatabaseTest {};

TEST_F(DbUtilitiesTest, GlobalSettingRows) {
    PutGlobalSetting(Db(), "Util", "Name", "first");
    PutGlobalSetting(Db(), "Util", "Name", "second");
    PutGlobalSetting(Db(), "Util", "Other", "o'ther");
    EXPECT_EQ(Int("select count(*) from settings where section='Util' and name='Name'"), 1);
    EXPECT_EQ(Text("select val from settings where section='Util' and name='Name' and domainid=0"), "second");

    CSettings section;
    ReadSettingsIntoSection(Db(), section, "Util", 0);
    EXPECT_EQ(section.GetString("Name"), "second");
    EXPECT_EQ(section.GetString("Other"), "o'ther");

    DeleteGlobalSetting(Db(), "Util", "Name");
    EXPECT_EQ(Int("select count(*) from settings where section='Util'"), 1);
}

TEST_F(DbUtilitiesTest, SystemScriptKeepsItsRowAndOrdinal) {
    ScriptRecord rule;
    rule.ownerId = 0;
    rule.scope = ScriptScope::Global;
    rule.editor = 7;
    rule.reason = MessageReason::None;
    rule.name = "Tarpitting";
    rule.enabled = 1;
    rule.event = 5;
    rule.ordinal = 20;
    rule.script = "tarpit;\n";
    ASSERT_TRUE(WriteSystemScript(Db(), rule));
    int64_t id = Int("select id from filters where editor=7 and scope=1 and ownerid=0");
    Exec("update filters set ordinal=99 where id=" + std::to_string(id));

    rule.ordinal = 20;
    rule.enabled = 0;
    rule.script = "changed";
    ASSERT_TRUE(WriteSystemScript(Db(), rule));
    EXPECT_EQ(Int("select count(*) from filters where editor=7"), 1);
    EXPECT_EQ(Int("select ordinal from filters where id=" + std::to_string(id)), 99);
    EXPECT_EQ(Int("select enabled from filters where id=" + std::to_string(id)), 0);
    EXPECT_EQ(Text("select script from filters where id=" + std::to_string(id)), "changed");

    rule.ownerId = 5;
    rule.scope = ScriptScope::Domain;
    ASSERT_TRUE(WriteSystemScript(Db(), rule));
    EXPECT_EQ(Int("select count(*) from filters where editor=7"), 2);
}

// A scope goes into the row, back into the record and out to XML as the
// same number; one the program has no name for is kept, not changed.
TEST_F(DbUtilitiesTest, ScopeNumbersRoundTrip) {
    const struct {
        ScriptScope scope;
        int16_t number;
    } cases[] = {{ScriptScope::Global, 1},
                 {ScriptScope::Domain, 2},
                 {ScriptScope::User, 3},
                 {FromStoredNumber<ScriptScope>(9), 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        ScriptRecord rule;
        rule.ownerId = 40 + c.number;
        rule.scope = c.scope;
        rule.editor = 31;
        rule.name = "scope";
        ASSERT_TRUE(WriteSystemScript(Db(), rule));
        const int64_t id = Int("select id from filters where editor=31 and ownerid=" + std::to_string(rule.ownerId));
        EXPECT_EQ(Int("select scope from filters where id=" + std::to_string(id)), c.number);

        ScriptRecord read;
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Prepare("select " + ScriptSelectList() + " from filters where id=?");
        st.Set(1, id);
        st.Execute();
        ASSERT_TRUE(st.Fetch());
        ReadScriptRow(st, read);
        EXPECT_TRUE(read.scope == c.scope);
        EXPECT_EQ(StoredNumber(read.scope), c.number);

        CXmlDocument doc;
        WriteScriptXml(doc, read);
        EXPECT_EQ(doc.GetAttribute(doc.GetCurrent(), "scope"), std::to_string(c.number));
    }
}

TEST_F(DbUtilitiesTest, SelectorKeyFiles) {
    qmtest::TempDir both("keys");
    both.WriteFile("rsa.private", "-----BEGIN PRIVATE KEY-----\nabc\n");
    both.WriteFile("rsa.public", "-----BEGIN PUBLIC KEY-----\ndef\n");
    qmtest::TempDir half("keys");
    half.WriteFile("rsa.private", "-----BEGIN PRIVATE KEY-----\nabc\n");

    Exec("delete from selectors");
    EXPECT_FALSE(ImportSelectorKeyFiles(db_, half.Str() + "/"));
    EXPECT_EQ(Int("select count(*) from selectors"), 0);

    ASSERT_TRUE(ImportSelectorKeyFiles(db_, both.Str() + "/"));
    EXPECT_EQ(Int("select count(*) from selectors where domainid=0"), 1);
    EXPECT_EQ(Text("select privatekey from selectors"), "-----BEGIN PRIVATE KEY-----\nabc\n");
    EXPECT_EQ(Text("select publickey from selectors"), "-----BEGIN PUBLIC KEY-----\ndef\n");
    std::string name = Text("select name from selectors");
    ASSERT_EQ(name.size(), 10u) << name;
    EXPECT_EQ(name[4], '/');
    EXPECT_EQ(name[7], '/');
}

// Copies into a second database built with the same schema.
class CopyTableTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        dbtest::FreshDatabaseTest::SetUp();
        if (IsSkipped()) return;
        targetPath_ = qmtest::NewTestDatabasePath("copytarget");
        fb::ConnectParams params = Db().Params();
        params.path = targetPath_;
        targetDb_.SetHandle(std::make_unique<fb::Database>(params));
        target_ = targetDb_.Handle();
        target_->Create();
        target_->Connect();
        CreateSchema(targetDb_, nullptr, targetPath_);
    }
    void TearDown() override {
        if (target_) {
            try {
                target_->Drop();
            } catch (const fb::Exception&) {
            }
        }
        dbtest::FreshDatabaseTest::TearDown();
    }
    int64_t TargetInt(const std::string& sql) {
        fb::Transaction tr(*target_);
        tr.Start();
        fb::Statement st(*target_, tr);
        st.Execute(sql);
        return st.Fetch() ? st.GetInt64(1) : 0;
    }
    std::string TargetText(const std::string& sql) {
        fb::Transaction tr(*target_);
        tr.Start();
        fb::Statement st(*target_, tr);
        st.Execute(sql);
        return st.Fetch() ? st.GetString(1) : std::string();
    }
    void Copy(const char* table) {
        fb::Transaction tr(Db());
        tr.Start();
        CopyTable(Db(), *target_, table, tr);
        tr.Commit();
    }

    std::string targetPath_;
    CSmtpDB targetDb_;
    fb::Database* target_ = nullptr;
};

TEST_F(CopyTableTest, KeepsIdsAndContinuesTheGenerator) {
    Exec("delete from filters");
    Exec(
        "insert into filters (id, ownerid, scope, editor, reason, name, enabled, event, ordinal, script) "
        "values (3, 0, 1, 0, 38, 'three', 1, 6, 10, 'keep;')");
    Exec(
        "insert into filters (id, ownerid, scope, editor, reason, name, enabled, event, ordinal, script) "
        "values (57, 4, 2, 7, 0, 'fifty-seven', 0, 5, 20, NULL)");
    std::string big(20000, 'b');
    {
        fb::Transaction tr(Db());
        tr.Start();
        fb::Statement st(Db(), tr);
        st.Prepare("update filters set script=? where id=3");
        st.Set(1, big);
        st.Execute();
        tr.Commit();
    }
    Exec("delete from filters where id not in (3, 57)");
    {
        fb::Transaction tr(*target_);
        tr.Start();
        fb::Statement st(*target_, tr);
        st.Execute("delete from filters");
        tr.Commit();
    }

    Copy("FILTERS");
    EXPECT_EQ(TargetInt("select count(*) from filters"), 2);
    EXPECT_EQ(TargetText("select name from filters where id=57"), "fifty-seven");
    EXPECT_EQ(TargetInt("select ownerid from filters where id=57"), 4);
    EXPECT_EQ(TargetInt("select count(*) from filters where id=57 and script is null"), 1);
    EXPECT_EQ(TargetText("select script from filters where id=3"), big);
    EXPECT_EQ(TargetInt("select gen_id(GEN_FILTERS, 0) from rdb$database"), 57);

    fb::Transaction tr(*target_);
    tr.Start();
    fb::Statement st(*target_, tr);
    st.Execute("insert into filters (name) values ('next') returning id");
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(st.GetInt64(1), 58);
}

TEST_F(CopyTableTest, EmptyTableLeavesTheGenerator) {
    Exec("delete from customdomainstyles");
    int64_t before = TargetInt("select gen_id(GEN_CUSTOMDOMAINSTYLES, 0) from rdb$database");
    Copy("CUSTOMDOMAINSTYLES");
    EXPECT_EQ(TargetInt("select count(*) from customdomainstyles"), 0);
    EXPECT_EQ(TargetInt("select gen_id(GEN_CUSTOMDOMAINSTYLES, 0) from rdb$database"), before);
}

TEST_F(CopyTableTest, CopiesTimestampsAndText) {
    Exec("delete from users");
    Exec(
        "insert into users (id, datetime, isvalid, isenabled, mailbox, realname, comments, pwd) values "
        "(9, '2024-05-06 07:08:09', 1, 0, 'm\u00e4il', 'Real', NULL, 'pw')");
    {
        fb::Transaction tr(*target_);
        tr.Start();
        fb::Statement st(*target_, tr);
        st.Execute("delete from users");
        tr.Commit();
    }
    Copy("USERS");
    EXPECT_EQ(TargetText("select datetime from users where id=9"), "2024-05-06 07:08:09");
    EXPECT_EQ(TargetText("select mailbox from users where id=9"), "m\u00e4il");
    EXPECT_EQ(TargetInt("select isenabled from users where id=9"), 0);
    EXPECT_EQ(TargetInt("select count(*) from users where id=9 and comments is null"), 1);
}

TEST(CopyTableNamesTest, OnlyPlainIdentifiers) {
    // Names are spliced into statements: anything else is refused before
    // the database is touched.
    fb::ConnectParams params;
    fb::Database unused(params);
    fb::Transaction tr(unused);
    EXPECT_THROW(CopyTable(unused, unused, "users; drop table x", tr), fb::LogicException);
}

} // namespace
