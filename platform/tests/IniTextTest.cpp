/*
 * Checks how INI text is parsed, looked up, edited and written back. One sample text with awkward
 * lines feeds the reading and the writing tests, and the written text is parsed again to show that
 * a round trip changes nothing further. The other tests cover input that Set refuses and the
 * removal of keys and sections. Section and key names match without regard to case throughout.
 */
#include "platform/IniText.h"

#include <gtest/gtest.h>

using qm::IniText;

namespace {

// Mixes line endings, padding, quotes, an empty value and a line without an equals sign, so each
// parsing rule has a line that would show its loss.
const char* kSample =
    "; leading comment\n"
    "[Quillmere]\r\n"
    "  DBPath = /var/lib/q.fdb  \n"
    "URL=\"  spaced  \"\n"
    "# comment inside\n"
    "Empty=\n"
    "noequals line\n"
    "\n"
    "[Other]\n"
    "DBPath=second\n";

TEST(IniText, ReadsAsTheProfileFunctionsDo) {
    IniText ini = IniText::Parse(kSample);
    struct Case {
        const char* section;
        const char* key;
        std::optional<std::string> value;
    };
    // An empty value and a missing key differ: "Empty=" gives an empty string, while a comment or
    // a line without "=" gives nullopt. Quotes come off but the spaces inside them stay.
    const Case cases[] = {
        {"Quillmere", "DBPath", "/var/lib/q.fdb"},
        {"quillmere", "dbpath", "/var/lib/q.fdb"},
        {"QUILLMERE", "url", "  spaced  "},
        {"Quillmere", "Empty", ""},
        {"Quillmere", "noequals line", std::nullopt},
        {"Quillmere", "# comment inside", std::nullopt},
        {"Other", "DBPath", "second"},
        {"Missing", "DBPath", std::nullopt},
        {"Quillmere", "Missing", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ini.Get(c.section, c.key), c.value) << c.section << "/" << c.key;
    EXPECT_EQ(ini.SectionNames(), (std::vector<std::string>{"Quillmere", "Other"}));
    EXPECT_EQ(ini.KeyNames("quillmere"), (std::vector<std::string>{"DBPath", "URL", "Empty"}));
}

TEST(IniText, SerialiseKeepsCommentsOrderAndValues) {
    IniText ini = IniText::Parse(kSample);
    ASSERT_TRUE(ini.Set("QUILLMERE", "dbpath", "/new"));    // replaced in place, name kept
    ASSERT_TRUE(ini.Set("Quillmere", "RunAsService", "0")); // appended after the last key
    // Parsing strips one outer pair of quotes, so a value that has its own must be written inside
    // a second pair to be read back whole.
    ASSERT_TRUE(ini.Set("New", "K", "\"quoted\""));
    // RunAsService lands before "noequals line" because that line is no key. URL keeps its quotes,
    // without which its outer spaces would be lost on the next parse.
    std::string text = ini.Serialise();
    EXPECT_EQ(text,
              "; leading comment\n"
              "[Quillmere]\n"
              "DBPath=/new\n"
              "URL=\"  spaced  \"\n"
              "# comment inside\n"
              "Empty=\n"
              "RunAsService=0\n"
              "noequals line\n"
              "\n"
              "[Other]\n"
              "DBPath=second\n"
              "[New]\n"
              "K=\"\"quoted\"\"\n");
    IniText again = IniText::Parse(text);
    EXPECT_EQ(again.Get("New", "K"), "\"quoted\"");
    EXPECT_EQ(again.Get("Quillmere", "URL"), "  spaced  ");
    EXPECT_EQ(again.Serialise(), text);
}

TEST(IniText, RefusesWhatCannotBeOneLine) {
    IniText ini;
    EXPECT_FALSE(ini.Set("S", "K", "two\nlines"));
    EXPECT_FALSE(ini.Set("S", "a=b", "v"));
    EXPECT_FALSE(ini.Set("S]", "K", "v"));
    EXPECT_FALSE(ini.Set("S", "", "v"));
    EXPECT_FALSE(ini.Set("S", "[K", "v"));
    // A refused Set leaves nothing behind, not even the header of the new section.
    EXPECT_EQ(ini.Serialise(), "");
}

TEST(IniText, RemovesKeysAndSections) {
    IniText ini = IniText::Parse("[A]\nk=1\nK=2\nj=3\n[B]\nk=4\n");
    // Removes both k=1 and K=2, as they are the same key; that is why the second call finds
    // nothing.
    EXPECT_TRUE(ini.Remove("a", "K"));
    EXPECT_FALSE(ini.Remove("a", "K"));
    EXPECT_EQ(ini.KeyNames("A"), (std::vector<std::string>{"j"}));
    EXPECT_TRUE(ini.RemoveSection("b"));
    EXPECT_FALSE(ini.HasSection("B"));
    EXPECT_EQ(ini.Serialise(), "[A]\nj=3\n");
}

} // namespace
