#include "database/connection/SettingsMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "database/connection/SettingsRows.h"
#include "database/schema/tests/DbFixture.h"
#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"

namespace {

TEST(SettingsMapNoDbTest, NoDatabaseMeansNoLoadOrSave) {
    CSettingsMap map;
    map.SetString("X", "y");
    EXPECT_FALSE(map.Load("Domain", 0, false));
    EXPECT_FALSE(map.Save(false));
    EXPECT_TRUE(map.IsChanged("X"));
    CUserSettingsMap user(nullptr, 3);
    EXPECT_FALSE(user.Load("UserOptions", true));
    CAuthServerSettingMap source(nullptr, 4);
    EXPECT_FALSE(source.Load());
    EXPECT_FALSE(source.Save());
}

class SettingsMapDbTest : public dbtest::FreshDatabaseTest {
protected:
    void SetUp() override {
        dbtest::FreshDatabaseTest::SetUp();
        if (IsSkipped()) return;
        Exec("delete from settings where section='M'");
        globalA = InsertSetting(db_, 0, "M", "A", "global-a");
        globalB = InsertSetting(db_, 0, "M", "B", "global-b");
        domainA = InsertSetting(db_, 5, "M", "A", "domain-a");
    }
    std::string Val(int64_t owner, const char* name) {
        return Text("select val from settings where section='M' and domainid=" + std::to_string(owner) + " and name='" +
                    name + "'");
    }
    int64_t Rows(int64_t owner) {
        return Int("select count(*) from settings where section='M' and domainid=" + std::to_string(owner));
    }
    int64_t globalA = 0, globalB = 0, domainA = 0;
};

TEST_F(SettingsMapDbTest, LoadWithAndWithoutFallBack) {
    struct Case {
        int64_t owner;
        bool fallBack;
        bool answer;
        std::map<std::string, std::pair<std::string, int64_t>> expected;
    };
    const Case cases[] = {
        {5, true, true, {{"A", {"domain-a", domainA}}, {"B", {"global-b", globalB}}}},
        {5, false, true, {{"A", {"domain-a", domainA}}}},
        {0, true, true, {{"A", {"global-a", globalA}}, {"B", {"global-b", globalB}}}},
        {9, false, false, {}},
        {9, true, true, {{"A", {"global-a", globalA}}, {"B", {"global-b", globalB}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << c.owner << " fall-back " << c.fallBack);
        CSettingsMap map(&db_, 0);
        map.SetString("Kept", "pending");
        EXPECT_EQ(map.Load("M", c.owner, c.fallBack), c.answer);
        EXPECT_EQ(map.DomainId(), c.owner);
        EXPECT_EQ(map.Section(), "M");
        EXPECT_TRUE(map.IsChanged("Kept"));
        ASSERT_EQ(map.Values().size(), c.expected.size());
        for (const auto& [name, valueAndId] : c.expected) {
            EXPECT_EQ(map.GetString(name), valueAndId.first);
            EXPECT_EQ(map.Values().at(name).id, valueAndId.second);
        }
    }
    CSettingsMap forDomain(&db_, 3);
    forDomain.LoadForDomain("M", 5);
    EXPECT_EQ(forDomain.DomainId(), 3);
    EXPECT_EQ(forDomain.GetString("A"), "domain-a");
}

TEST_F(SettingsMapDbTest, SaveInsertsOnceAndMerges) {
    CSettingsMap map(&db_, 0);
    ASSERT_TRUE(map.Load("M", 0, false));
    EXPECT_TRUE(map.SetString("X", "b"));
    EXPECT_TRUE(map.SetString("A", "changed"));
    EXPECT_EQ(map.GetString("X"), "");
    ASSERT_TRUE(map.Save(false));
    EXPECT_EQ(map.GetString("X"), "b");
    int64_t xId = map.Values().at("X").id;
    EXPECT_NE(xId, 0);
    EXPECT_EQ(Int("select id from settings where section='M' and domainid=0 and name='X'"), xId);
    EXPECT_EQ(Val(0, "A"), "changed");
    EXPECT_EQ(map.Values().at("A").id, globalA);
    EXPECT_TRUE(map.Pending().empty());

    // Nothing pending: a second save writes nothing.
    ExecuteSQL("update settings set val='outside' where id=" + std::to_string(xId), db_);
    ASSERT_TRUE(map.Save(false));
    EXPECT_EQ(Val(0, "X"), "outside");
    EXPECT_EQ(Rows(0), 3);

    // Save(all) writes every stored value back.
    ASSERT_TRUE(map.Save(true));
    EXPECT_EQ(Val(0, "X"), "b");
    EXPECT_EQ(Rows(0), 3);
}

TEST_F(SettingsMapDbTest, ADomainSaveNeverTouchesTheGlobalRow) {
    for (bool all : {false, true}) {
        SCOPED_TRACE(all ? "save all" : "save changes");
        CSettingsMap map(&db_, 5);
        ASSERT_TRUE(map.Load("M", 5, true));
        EXPECT_EQ(map.Values().at("B").id, globalB); // borrowed
        EXPECT_TRUE(map.SetString("B", all ? "domain-b2" : "domain-b"));
        EXPECT_TRUE(map.SetString("A", all ? "domain-a3" : "domain-a2"));
        ASSERT_TRUE(map.Save(all));
        EXPECT_EQ(Val(0, "B"), "global-b");
        EXPECT_EQ(Val(0, "A"), "global-a");
        EXPECT_EQ(Rows(0), 2);
        EXPECT_EQ(Val(5, "B"), all ? "domain-b2" : "domain-b");
        EXPECT_EQ(Val(5, "A"), all ? "domain-a3" : "domain-a2");
        EXPECT_EQ(Rows(5), 2);
        EXPECT_NE(map.Values().at("B").id, globalB);
        Exec("delete from settings where section='M' and domainid=5 and name='B'");
    }
}

TEST_F(SettingsMapDbTest, AFailedSaveIsReported) {
    CSettingsMap map(&db_, 0);
    ASSERT_TRUE(map.Load("M", 0, false));
    map.SetString("A", "lost connection");
    Db().Disconnect();
    EXPECT_FALSE(map.Save(false));
    Db().Connect();
    EXPECT_EQ(Val(0, "A"), "global-a");
    EXPECT_TRUE(map.SetString("A", "again"));
    EXPECT_TRUE(map.Save(false));
    EXPECT_EQ(Val(0, "A"), "again");
}

TEST_F(SettingsMapDbTest, LoadAndWriteXml) {
    CSettingsMap map(&db_, 0);
    CXmlDocument doc;
    doc.AddElement("root");
    doc.EnterElement();
    ASSERT_TRUE(map.LoadAndWriteXml("M", doc, 5));
    std::string text = doc.GetDocumentText();
    EXPECT_NE(text.find("<Settings type=\"M\" domain=\"5\" id=\"5\">"), std::string::npos) << text;
    EXPECT_NE(
        text.find("<Setting id=\"" + std::to_string(domainA) + "\">\r\n<Name>A</Name>\r\n<Value>domain-a</Value>"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("<Value>global-b</Value>"), std::string::npos) << text;
}

TEST_F(SettingsMapDbTest, UserAndVerificationSourceMaps) {
    Exec("insert into domains (id, name, authpwd) values (5, 'five.example', '')");
    Exec(
        "insert into users (id, mailbox, realname, comments, pwd, isenabled, isvalid) "
        "values (40, 'u', 'U', '', '', 1, 1)");
    Exec("insert into domainusers (domainid, userid) values (5, 40)");

    CUserSettingsMap user(&db_, 40);
    EXPECT_TRUE(user.Load("M", true));
    EXPECT_EQ(user.GetString("A"), "domain-a");
    EXPECT_EQ(user.GetString("B"), "global-b");
    user.SetString("A", "user-a");
    user.SetString("C", "user-c");
    ASSERT_TRUE(user.Save());
    EXPECT_EQ(Val(5, "A"), "domain-a");
    EXPECT_EQ(Int("select count(*) from usersettings where userid=40"), 2);
    user.SetString("C", "user-c2");
    ASSERT_TRUE(user.Save());
    EXPECT_EQ(Int("select count(*) from usersettings where userid=40"), 2);
    EXPECT_EQ(Text("select val from usersettings where userid=40 and name='C'"), "user-c2");

    CUserSettingsMap again(&db_, 40);
    EXPECT_TRUE(again.Load("M", false));
    EXPECT_EQ(again.Values().size(), 2u);
    EXPECT_EQ(again.GetString("A"), "user-a");

    Exec("insert into authservers (id, name) values (8, 'src')");
    CAuthServerSettingMap source(&db_, 8);
    EXPECT_TRUE(source.Load());
    EXPECT_TRUE(source.Values().empty());
    source.SetString("BaseDN", "dc=example");
    ASSERT_TRUE(source.Save());
    source.SetString("BaseDN", "dc=example,dc=org");
    ASSERT_TRUE(source.Save());
    EXPECT_EQ(Int("select count(*) from authserversettings where authid=8"), 1);
    CAuthServerSettingMap reread(&db_, 8);
    ASSERT_TRUE(reread.Load());
    EXPECT_EQ(reread.GetString("BaseDN"), "dc=example,dc=org");
}

TEST_F(SettingsMapDbTest, GlobalSetupTellsTheStringClassItsLanguage) {
    Exec("delete from settings where section='Setup'");
    InsertSetting(db_, 0, "Setup", "Language", "de");
    CGlobalSettingsMap setup;
    ASSERT_TRUE(setup.Load(&db_, "Setup"));
    EXPECT_EQ(CStr::ConfiguredLanguage(), "de");
    EXPECT_EQ(CStr().GetLanguage(), "de");
    setup.SetString("Language", "fr");
    EXPECT_EQ(CStr::ConfiguredLanguage(), "de"); // pending, not saved
    ASSERT_TRUE(setup.Save(&db_));
    EXPECT_EQ(CStr::ConfiguredLanguage(), "fr");
    EXPECT_EQ(Text("select val from settings where section='Setup' and name='Language'"), "fr");
    CStr::SetConfiguredLanguage("en");
}

// Many threads read a shared section while another saves it to the
// database again and again, and build strings while Setup is being saved.
TEST_F(SettingsMapDbTest, GlobalMapStress) {
    Exec("delete from settings where section='Setup'");
    InsertSetting(db_, 0, "Setup", "Language", "en");
    CGlobalSettingsMap setup;
    ASSERT_TRUE(setup.Load(&db_, "Setup"));

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                std::string language = setup.GetString("Language");
                EXPECT_TRUE(language == "en" || language == "de") << language;
                CStr text("x");
                EXPECT_TRUE(text.GetLanguage() == "en" || text.GetLanguage() == "de");
                setup.GetInt("Counter", 0);
                CXmlDocument doc;
                setup.WriteXml(doc);
                ++reads;
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        setup.SetString("Language", round % 2 ? "de" : "en");
        setup.SetInt("Counter", round);
        ASSERT_TRUE(setup.Save(&db_));
        if (round % 10 == 0) {
            ASSERT_TRUE(setup.Load(&db_, "Setup"));
        }
    }
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(setup.GetInt("Counter", -1), 39);
    CStr::SetConfiguredLanguage("en");
}

} // namespace
