// The scan for the hosts a message links to, the names the URI blocklists
// are asked about, and the country second-level domain file.
#include <gtest/gtest.h>

#include "screening/dns/UriBlocklists.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// A file of its own for each test, gone with the object.
class TempFile {
public:
    explicit TempFile(const std::string& text) {
        char pattern[] = "/tmp/qm-cctlds-XXXXXX";
        // mkstemp creates the file and writes its unique name over the X characters, so the
        // pattern has to be a writable array. The descriptor is not needed, because Write opens
        // the file by its path.
        const int fd = ::mkstemp(pattern);
        if (fd >= 0) ::close(fd);
        path_ = pattern;
        Write(text);
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    // Replaces the whole content. The stream is a temporary that closes at the end of the
    // statement, so the text is written out before the next read, and binary mode keeps line
    // endings as given.
    void Write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

std::vector<std::string> Scan(const std::string& body) {
    std::vector<std::string> links;
    ScanLinkHosts(body, links);
    return links;
}

TEST(LinkHostsTest, ScanFollowsTheLinkRules) {
    struct Case {
        const char* label;
        const char* body;
        std::vector<std::string> links;
    } cases[] = {
        {"unquoted, cut at the path", "see http://a.example/x?y=1 now", {"http://a.example"}},
        {"unquoted ends",
         "(http://p.example) http://q.example, http://r.example;x <http://s.example>",
         {"http://p.example", "http://q.example", "http://r.example", "http://s.example"}},
        {"quoted: after the @, cut at the path", R"(<a href="http://user@b.example/path?x">)", {"http://b.example"}},
        {"quoted: cut at a percent sign", R"(<p>"http://c.example%2Fx"</p>)", {"http://c.example"}},
        {"unquoted percent escapes", "go to http://%65xample.com/ today", {"http://example.com"}},
        {"character references inside an a tag", R"(<a href="http://&#101;xample.net/">x</a>)", {"http://example.net"}},
        {"markup from <! to > goes",
         "<!-- http://hidden.example --><!DOCTYPE html>http://shown.example",
         {"http://shown.example"}},
        {"unclosed <! hides the rest", "http://before.example <!-- http://after.example", {"http://before.example"}},
        {"http first, then https, each in text order",
         "https://s1.example http://h1.example https://s2.example http://h2.example",
         {"http://h1.example", "http://h2.example", "https://s1.example", "https://s2.example"}},
        {"scheme in any case, host as written", "HTTP://Up.Example/", {"http://Up.Example"}},
        {"text without a dot", "http://localhost/ and http:// and http://x", {}},
        {"port and query stay for the name rules", "http://a.example.co.uk:8080/p?q", {"http://a.example.co.uk:8080"}},
        {"a decoded line break stays in the entry", "http://evil.example%0d%0aX", {"http://evil.example\r\nX"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Order counts as well as content, so a link that is missing, repeated or out of place
        // fails the case.
        EXPECT_EQ(Scan(c.body), c.links);
    }
}

TEST(LinkHostsTest, NamesFollowTheHostRules) {
    TempFile file("co.uk\ncom.au\n");
    CCountryTLDs countries(file.Path());
    struct Case {
        const char* link;
        const char* host; // LinkHostText
        const char* name; // RegisteredDomain of the host
    } cases[] = {
        {"http://a.example.co.uk:8080", "a.example.co.uk", "example.co.uk"},
        {"http://b.example.co.uk", "b.example.co.uk", "example.co.uk"},
        {"http://example.co.uk", "example.co.uk", "example.co.uk"},
        {"http://co.uk", "co.uk", "co.uk"},
        {"http://www.shop.example.com?x=1", "www.shop.example.com", "example.com"},
        {"http://deep.x.example.com.au", "deep.x.example.com.au", "example.com.au"},
        {"http://example.com", "example.com", "example.com"},
        {"http://host.example.", "host.example", "host.example"},
        {"http://A.EXAMPLE.CO.UK", "a.example.co.uk", "example.co.uk"},
        {"http://x.example&y=1", "x.example", "x.example"},
        {"https://.hidden.example", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string host = LinkHostText(c.link);
        EXPECT_EQ(host, c.host);
        // A host that starts with a dot comes back empty, which leaves no name to derive.
        if (!host.empty()) {
            EXPECT_EQ(RegisteredDomain(host, countries), c.name);
        }
    }
}

TEST(LinkHostsTest, CountryFileIsTrimmedAndReadAgainUntilItExists) {
    // Mixes the forms a line can take: CRLF endings, blanks and tabs around a name, an empty line,
    // comments, and a last name without a line break.
    TempFile file("# country second-level domains\r\n  co.uk \r\n\r\n\tcom.au\t\r\n#net.nz\r\norg.example");
    CCountryTLDs countries(file.Path());
    for (const char* name : {"co.uk", "com.au", "org.example"}) EXPECT_TRUE(countries.Contains(name)) << name;
    // The lookup itself is exact: it neither folds case nor trims the name asked for, and a
    // commented-out name is absent with or without its #.
    for (const char* name : {"net.nz", "#net.nz", "", "CO.UK", " co.uk"})
        EXPECT_FALSE(countries.Contains(name)) << name;

    // Without the file nothing is a country domain; it is looked for again.
    CCountryTLDs missing(file.Path() + ".missing");
    EXPECT_FALSE(missing.Contains("co.uk"));
    EXPECT_FALSE(missing.Load());
    TempFile later("co.uk\n");
    // The file exists while the object is built and is gone before the first question, so the
    // false answer shows that the constructor does not read it.
    CCountryTLDs appearing(later.Path());
    ::unlink(later.Path().c_str());
    EXPECT_FALSE(appearing.Contains("co.uk"));
    later.Write("co.uk\n");
    // The same object finds the name now, so a failed read is not remembered as an empty list.
    EXPECT_TRUE(appearing.Contains("co.uk"));
}

TEST(LinkHostsTest, InstalledCountryFileNamesTheCommonDomains) {
    // Reads the list in the source tree, through a path set at build time, instead of a temporary
    // file.
    CCountryTLDs countries(std::string(QM_SOURCE_DIR) + "/app/ccTlds.cfg");
    for (const char* name : {"co.uk", "com.au", "co.jp", "com.br"}) EXPECT_TRUE(countries.Contains(name)) << name;
    for (const char* name : {"example.com", "uk", "github.io"}) EXPECT_FALSE(countries.Contains(name)) << name;
}

} // namespace
