/*
 * Checks the numbered texts, the language list and the phrase markers against a small language
 * file written into a temporary folder for each fixture test. The holder is one object for the
 * process and keeps what it has built, so the fixture points it at the new file and then resets
 * it; a test that swaps the file or folder after a lookup has to reset again. One test also runs
 * several threads over the same page. The last two, on the installed file and on deleting markers,
 * do without the fixture.
 */
#include <gtest/gtest.h>

#include "foundation/config/LanguageStrings.h"

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/text/Str.h"
#include "testsupport/TestSupport.h"

namespace {

// Two languages; "de-at" stands before "de" so that requests for "de" take it.
const char* const LanguageFile =
    "\xEF\xBB\xBF[en]\r\n"
    "001=English\r\n"
    "; a comment\r\n"
    "1100=Message log\r\n"
    "1101=  Delete selected messages  \r\n"
    "1101=second entry loses\r\n"
    "1102=Only in English\r\n"
    "no equals sign here\r\n"
    "1103=Save\r\n"
    "[de-at]\n"
    "001=Deutsch (Oesterreich)\n"
    "1100=Nachrichtenprotokoll\n"
    "1101=Ausgewaehlte Nachrichten loeschen\n"
    "[de]\n"
    "001=Deutsch\n"
    "1100=Never read\n"
    "[fr]\n"
    "001=Francais\n"
    "1103=Enregistrer\n";

class LanguageStringsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.WriteFile("Templates/Languages.ini", LanguageFile);
        CLanguageStrings::SetFilePlaces("", dir_.Str());
        CLanguageStrings::Instance().ResetForTest();
    }
    void TearDown() override {
        // Leaves the process-wide holder without a file, so nothing from this test's folder
        // reaches a later one.
        CLanguageStrings::SetFilePlaces("", "/nonexistent");
        CLanguageStrings::Instance().ResetForTest();
    }
    static std::string Text(const std::string& language, int number) {
        return CLanguageStrings::Instance().GetString(language, number);
    }
    // The text is taken by value because TranslateMarkers rewrites it in place.
    static std::string Translated(std::string text, const std::string& language) {
        CLanguageStrings::Instance().TranslateMarkers(text, language);
        return text;
    }
    qmtest::TempDir dir_{"qmlang"};
};

TEST_F(LanguageStringsTest, NumberedTextsFallBackToEnglishThenToTheFixedText) {
    struct Case {
        const char* language;
        int number;
        const char* expected;
    };
    const Case cases[] = {
        {"en", 1100, "Message log"},
        {"EN", 1101, "Delete selected messages"}, // trimmed; the first entry wins
        {"de", 1100, "Nachrichtenprotokoll"},     // the regional section comes first
        {"de", 1102, "Only in English"},          // missing in German
        {"xx", 1103, "Save"},                     // no section at all
        {"fr", 1103, "Enregistrer"},
        {"fr", 4242, CLanguageStrings::MissingText}, // in no section
    };
    for (const Case& c : cases) EXPECT_EQ(Text(c.language, c.number), c.expected) << c.language << " " << c.number;
}

TEST_F(LanguageStringsTest, TemplatesFolderIsTriedBeforeTheInstallationRoot) {
    qmtest::TempDir templates("qmtpl");
    templates.WriteFile("Languages.ini", "[en]\n1100=From the templates folder\n");
    CLanguageStrings::SetFilePlaces(templates.Str(), dir_.Str());
    EXPECT_EQ(Text("en", 1100), "From the templates folder");
    // The first file that opens is used alone: 1103 stands in the root's file but is not looked up
    // there.
    EXPECT_EQ(Text("en", 1103), CLanguageStrings::MissingText);

    // The "en" table is already built, and without this the next lookup would still answer from
    // it.
    CLanguageStrings::Instance().ResetForTest();
    CLanguageStrings::SetFilePlaces(templates.Str() + "/missing", dir_.Str());
    EXPECT_EQ(Text("en", 1103), "Save");
}

TEST_F(LanguageStringsTest, WithoutAFileEveryTextIsTheFixedOneAndPhrasesStayEnglish) {
    // No reset is needed here: SetUp has just made one and no table has been built since.
    CLanguageStrings::SetFilePlaces("", "/nonexistent");
    CLanguageStrings::Table table;
    EXPECT_FALSE(CLanguageStrings::Instance().GetTable("en", table));
    EXPECT_EQ(Text("en", 1100), CLanguageStrings::MissingText);
    // There is no translation to find, so the phrase stays English, with its line break and spaces
    // folded into one.
    EXPECT_EQ(Translated("<b>[$Message\n    log$]</b>", "de"), "<b>Message log</b>");
}

TEST_F(LanguageStringsTest, LanguageListNamesEverySection) {
    CLanguageStrings::LanguageList list;
    GetLanguageList(list);
    // "de-at" and "de" stay two entries, although a request for a text in "de" is served by the
    // first.
    CLanguageStrings::LanguageList expected{
        {"en", "English"}, {"de-at", "Deutsch (Oesterreich)"}, {"de", "Deutsch"}, {"fr", "Francais"}};
    EXPECT_EQ(list, expected);
}

TEST_F(LanguageStringsTest, MultiLineTemplateIsTranslatedThroughMarkers) {
    // Covers a phrase broken over lines, one that only English has, one in no section and a marker
    // that is never closed.
    const std::string page =
        "<h1>[$Message log$]</h1>\r\n"
        "<button>[$Delete\r\n"
        "\t\t  selected messages$]</button>\n"
        "<p>[$Only in English$] [$Not in the file$]</p>\n"
        "<i>[$unterminated";

    // The broken phrase is found because its white space is folded before the lookup. The open
    // marker has no end and stays as it is; in the English run below even that one loses its "[$".
    EXPECT_EQ(Translated(page, "de"),
              "<h1>Nachrichtenprotokoll</h1>\r\n"
              "<button>Ausgewaehlte Nachrichten loeschen</button>\n"
              "<p>Only in English Not in the file</p>\n"
              "<i>[$unterminated");
    // English only drops the markers and keeps the white space inside.
    EXPECT_EQ(Translated(page, "en-us"),
              "<h1>Message log</h1>\r\n"
              "<button>Delete\r\n"
              "\t\t  selected messages</button>\n"
              "<p>Only in English Not in the file</p>\n"
              "<i>unterminated");
}

TEST_F(LanguageStringsTest, MarkersOfEachLanguageStayItsOwnAsLanguagesAreAdded) {
    // "Message log" is translated only in German and "Save" only in French, so an answer from
    // another language's index shows at once.
    const std::string page = "[$Message log$]|[$Save$]";
    // Each language added after another replaces the set of indexes that
    // threads already hold; what they find must still be their language's.
    const std::pair<const char*, const char*> rounds[] = {
        {"de", "Nachrichtenprotokoll|Save"}, {"fr", "Message log|Enregistrer"}, {"de", "Nachrichtenprotokoll|Save"},
        {"xx", "Message log|Save"},          {"fr", "Message log|Enregistrer"},
    };
    // This pass, in one thread, builds the indexes one language after another; the second "de" and
    // "fr" must find theirs again.
    for (const auto& [language, expected] : rounds) EXPECT_EQ(Translated(page, language), expected) << language;

    // By now each language in the list has its index, so the threads test lookups running side by
    // side rather than building.
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    // The lambda copies the pair's two pointers by init-capture, since C++17 does not let it
    // capture structured bindings themselves.
    for (const auto& [language, expected] : rounds)
        threads.emplace_back([&, language = language, expected = expected] {
            for (int i = 0; i < 200; ++i)
                if (Translated(page, language) != expected) ++wrong;
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(LanguageStringsTest, MarkersFollowANewFileAfterAReset) {
    EXPECT_EQ(Translated("[$Message log$]", "de"), "Nachrichtenprotokoll");
    dir_.WriteFile("Templates/Languages.ini", "[en]\n1100=Message log\n[de]\n1100=Protokoll\n");
    // Without the reset, the index built from the first file would still answer
    // "Nachrichtenprotokoll".
    CLanguageStrings::Instance().ResetForTest();
    EXPECT_EQ(Translated("[$Message log$]", "de"), "Protokoll");
}

TEST_F(LanguageStringsTest, StringClassLoadsNumberedTextsThroughTheHolder) {
    RegisterLanguageTextLoader();
    EXPECT_EQ(std::string(CStr("de", 1100)), "Nachrichtenprotokoll");
    EXPECT_EQ(std::string(CStr("de", 1102)), "Only in English");
    EXPECT_EQ(std::string(CStr("fr", 9999)), CLanguageStrings::MissingText);
}

// The installed file: every entry parses, no number appears twice, and the
// texts the log thread itself needs are there.
TEST(InstalledLanguageFile, EnglishSectionIsWellFormed) {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/Templates/Languages.ini");
    ASSERT_TRUE(in.is_open());
    std::string line;
    std::set<int> numbers;
    bool inEnglish = false;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';') continue;
        if (line[0] == '[') {
            // Only the exact line "[en]" opens the section, so a trailing blank or carriage return
            // would leave the set empty and fail the check at the end.
            inEnglish = line == "[en]";
            continue;
        }
        // Holds for all languages, while the number check below is for English only.
        ASSERT_NE(line.find('='), std::string::npos) << line;
        if (inEnglish) {
            // insert answers false for a number already in the set; stoi throws on a line that
            // does not start with a number, which also fails the test.
            EXPECT_TRUE(numbers.insert(std::stoi(line.substr(0, line.find('=')))).second) << line;
        }
    }
    for (int needed : {1, 1412, 1630, 1631, 1632, 1633}) EXPECT_TRUE(numbers.count(needed)) << needed;
}

TEST(RemoveMarkers, DeletesBothMarkersEverywhere) {
    std::string text = "[$a$] [$ b $]$][$";
    // Unpaired markers go too, but blanks stay: the one between the pairs and the one inside the
    // second make two before "b".
    RemoveMarkers(text);
    EXPECT_EQ(text, "a  b ");
}

} // namespace
