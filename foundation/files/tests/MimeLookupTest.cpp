/*
 * Checks the table that maps file extensions to MIME types, first with a small hand-written file,
 * then with the application's own table and the system's /etc/mime.types. Load reads lines of a
 * type followed by its extensions and may be called again to add more; GetType then looks an
 * extension up in any case and gives an empty string when it finds none.
 */
#include <gtest/gtest.h>

#include "foundation/files/MimeLookup.h"
#include "testsupport/TestSupport.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The stream is a temporary, so it is flushed and closed before the path is returned and Load can
// read the whole text.
std::string WriteFile(const qmtest::TempDir& dir, const std::string& name, const std::string& text) {
    std::string path = dir.Str() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

TEST(MimeLookup, LinesCommentsAndCuts) {
    qmtest::TempDir dir("mime");
    CMimeLookup table;
    EXPECT_FALSE(table.Load(dir.Str() + "/missing.cfg"));
    ASSERT_TRUE(table.Load(WriteFile(dir, "a.cfg",
                                     "text/html htm html\n"
                                     "#text/x-comment cmt\n"
                                     " #text/x-blank hsh\n"
                                     "application/x-single\n"
                                     "\n"
                                     "application/x-long abcdefghij\r\n"
                                     "image/gif\tgif\r\n")));
    // Only a "#" in the first column makes a comment; after a blank it becomes part of the type,
    // as hsh shows. Extensions are stored cut to 7 characters but looked up uncut, so "abcdefghij"
    // is found as "abcdefg" and not under its full name.
    struct Case {
        const char* extension;
        const char* type;
    } cases[] = {{"htm", "text/html"},
                 {"HTM", "text/html"},
                 {"Html", "text/html"},
                 {"cmt", ""},
                 {"hsh", "#text/x-blank"},
                 {"gif", "image/gif"},
                 {"abcdefg", "application/x-long"},
                 {"abcdefghij", ""},
                 {"", ""},
                 {"zzz", ""}};
    for (const Case& c : cases) EXPECT_EQ(table.GetType(c.extension), c.type) << c.extension;
    // A second file adds to the first.
    ASSERT_TRUE(table.Load(WriteFile(dir, "b.cfg", "text/css css\n")));
    EXPECT_EQ(table.GetType("css"), "text/css");
    EXPECT_EQ(table.GetType("gif"), "image/gif");
}

TEST(MimeLookup, ShippedTableTypesTheWebFiles) {
    CMimeLookup table;
    ASSERT_TRUE(table.Load(std::string(QM_SOURCE_DIR) + "/app/mimetypes.cfg"));
    EXPECT_EQ(table.GetType("htm"), "text/html");
    EXPECT_EQ(table.GetType("css"), "text/css");
    EXPECT_EQ(table.GetType("js"), "text/javascript");
    EXPECT_EQ(table.GetType("GIF"), "image/gif");
    EXPECT_EQ(table.GetType("xsl"), "text/xml");
}

// Debian's own table, as the media-types package installs it.
TEST(MimeLookup, DebianMimeTypesLoad) {
    std::ifstream in("/etc/mime.types");
    if (!in) GTEST_SKIP() << "/etc/mime.types missing (media-types, scripts/setup.sh)";
    std::stringstream text;
    text << in.rdbuf();
    qmtest::TempDir dir("mime");
    CMimeLookup table;
    ASSERT_TRUE(table.Load(WriteFile(dir, "mime.types", text.str())));
    // One extension may be listed under several types, so all of them are collected and any is
    // accepted below.
    std::map<std::string, std::set<std::string>> listed; // extension -> its types
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream tokens(line);
        std::string type, extension;
        tokens >> type;
        while (tokens >> extension) listed[extension].insert(type);
    }
    // Guards against a nearly empty table, with which the loop below would pass while checking
    // little.
    ASSERT_GT(listed.size(), 500u);
    for (const auto& [extension, types] : listed) {
        std::string found = table.GetType(extension);
        // Extensions above the limit must give no type when asked for in full, because only their
        // cut form is stored.
        if (extension.size() <= CMimeLookup::kMaxExtension)
            EXPECT_TRUE(types.count(found)) << extension << " -> " << found;
        else
            EXPECT_EQ(found, "") << extension;
    }
}

} // namespace
