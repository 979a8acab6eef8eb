#include "database/connection/SettingsMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"

namespace {

// A map whose stored values are set as if loaded from rows.
class LoadedMap : public CSettingsMap {
public:
    void Stored(const char* name, int64_t id, const char* value) { StoreValue(name, id, value); }
};

TEST(SettingsMapTest, ChangesStayPendingUntilMerged) {
    LoadedMap map;
    map.Stored("X", 11, "a");
    EXPECT_FALSE(map.SetString("X", "a"));
    EXPECT_FALSE(map.IsChanged("X"));

    EXPECT_TRUE(map.SetString("X", "b"));
    EXPECT_TRUE(map.IsChanged("X"));
    EXPECT_EQ(map.GetString("X"), "a");
    std::string seen;
    EXPECT_TRUE(map.Lookup("X", seen));
    EXPECT_EQ(seen, "a");
    EXPECT_EQ(map.Pending().at("X").id, 11);

    EXPECT_TRUE(map.SetString("New", "n"));
    EXPECT_EQ(map.GetString("New"), "");
    EXPECT_EQ(map.Pending().at("New").id, 0);

    map.MergeChanges();
    EXPECT_EQ(map.GetString("X"), "b");
    EXPECT_EQ(map.Values().at("X").id, 11);
    EXPECT_EQ(map.GetString("New"), "n");
    EXPECT_TRUE(map.IsChanged("X")); // merging keeps the pending changes
}

TEST(SettingsMapTest, SettingBackTheStoredValueCancelsTheChange) {
    LoadedMap map;
    map.Stored("X", 1, "a");
    map.Stored("N", 2, "5");
    map.Stored("B", 3, "Yes");
    EXPECT_TRUE(map.SetString("X", "b"));
    EXPECT_FALSE(map.SetString("X", "a"));
    EXPECT_FALSE(map.IsChanged("X"));
    EXPECT_TRUE(map.SetInt("N", 6));
    EXPECT_FALSE(map.SetInt("N", 5));
    EXPECT_FALSE(map.IsChanged("N"));
    EXPECT_TRUE(map.SetBool("B", false));
    EXPECT_FALSE(map.SetBool("B", true));
    EXPECT_FALSE(map.IsChanged("B"));
}

TEST(SettingsMapTest, MapsWriteUpperCaseBooleans) {
    struct Case {
        const char* stored;
        bool value;
        bool changed;
        const char* pending;
    };
    const Case cases[] = {
        {"Yes", true, false, nullptr}, {"yes", true, false, nullptr}, {"1", true, true, "YES"},
        {"No", false, false, nullptr}, {"", false, false, nullptr},   {"Y", false, true, "NO"},
        {nullptr, false, true, "NO"},  {nullptr, true, true, "YES"},
    };
    for (const auto& c : cases) {
        LoadedMap map;
        if (c.stored) map.Stored("B", 1, c.stored);
        EXPECT_EQ(map.SetBool("B", c.value), c.changed) << (c.stored ? c.stored : "(none)") << c.value;
        if (c.pending) {
            EXPECT_EQ(map.Pending().at("B").value, c.pending);
        }
    }
    LoadedMap numbers;
    numbers.Stored("Port", 1, "25 ");
    EXPECT_FALSE(numbers.SetInt("Port", 25));
    EXPECT_TRUE(numbers.SetInt("Port", 26));
    EXPECT_EQ(numbers.Pending().at("Port").value, "26");
}

TEST(SettingsMapTest, ApplyFormTakesOnlyItsOwnSection) {
    LoadedMap map;
    map.SetSection("Domain");
    map.ApplyForm(
        {{1, 0, "Domain", "SmtpIn", "25"}, {2, 0, "domain", "SmtpIn", "26"}, {3, 9, "Domain", "SmtpInSSL", "465"}});
    ASSERT_EQ(map.Pending().size(), 2u);
    EXPECT_EQ(map.Pending().at("SmtpIn").value, "25");
    EXPECT_EQ(map.Pending().at("SmtpInSSL").value, "465");
}

TEST(SettingsMapXmlTest, WritesStoredValuesOnly) {
    CXmlDocument empty;
    CSettingsMap global;
    global.WriteXml(empty, nullptr, 0);
    EXPECT_EQ(empty.GetDocumentText(), "<Settings domain=\"0\" id=\"0\"/>\r\n");

    LoadedMap map;
    map.Stored("b", 8, "x<y");
    map.Stored("A", 7, "1");
    map.SetString("Pending", "p");
    CXmlDocument doc;
    doc.AddElement("root");
    doc.EnterElement();
    map.WriteXml(doc, "Domain", 5);
    doc.LeaveElement();
    EXPECT_EQ(doc.GetDocumentText(),
              "<root>\r\n"
              "<Settings type=\"Domain\" domain=\"0\" id=\"5\">\r\n"
              "<Setting id=\"7\">\r\n<Name>A</Name>\r\n<Value>1</Value>\r\n</Setting>\r\n"
              "<Setting id=\"8\">\r\n<Name>b</Name>\r\n<Value>x&lt;y</Value>\r\n</Setting>\r\n"
              "</Settings>\r\n"
              "</root>\r\n");
}

// Readers keep reading while one thread changes and merges; no reader sees
// a torn value and building strings never waits for the Setup lock.
TEST(GlobalSettingsMapTest, ReadersAndWriterRunTogether) {
    CGlobalSettingsMap setup;
    setup.SetSection("Setup");
    setup.SetString("Language", "en");
    setup.MergeChanges();

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                std::string language = setup.GetString("Language");
                EXPECT_TRUE(language == "en" || language == "de") << language;
                CStr text("built while saving");
                EXPECT_FALSE(text.empty());
                setup.GetBool("Flag", false);
                setup.IsChanged("Language");
                CXmlDocument doc;
                setup.WriteXml(doc);
                ++reads;
            }
        });
    }
    for (int round = 0; round < 300; ++round) {
        setup.SetString("Language", round % 2 ? "de" : "en");
        setup.SetBool("Flag", round % 2);
        setup.ApplyForm({{0, 0, "Setup", "Country", round % 2 ? "de" : "us"}});
        setup.MergeChanges();
    }
    while (reads < 100) std::this_thread::yield();
    stop = true;
    for (auto& reader : readers) reader.join();
}

} // namespace
