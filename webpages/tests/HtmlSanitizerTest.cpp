// The mail body sanitiser: event handlers, contentEditable and (unless
// outside images are shown) outside image sources go; scripts in lower case
// are disabled; links to other pages open a new window; meta, base and link
// tags are removed whole.
#include "webpages/HtmlSanitizer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs a table of HTML fragments through SanitizeMailHtml and compares the whole result, so an
// unwanted change elsewhere in a fragment fails as well. Each row holds the input, the switch for
// outside images and the exact text expected. The sanitiser rewrites the string it is given, and
// the rows do not depend on each other.
struct Case {
    const char* what;
    const char* html;
    bool images;
    const char* expected;
};

// The rows come in groups: handlers, image sources, malformed markup, scripts, links, then tags
// removed whole. Many stand in pairs on either side of a limit: "online" with six letters goes
// while "onab" with four stays, and "link" goes while "linkage" stays. A removed attribute takes
// the blank after it but leaves the one before, so a lone attribute leaves "<div >". The new
// target is put right behind the closing quote of href, which is why an unquoted link is left
// alone.
const Case kCases[] = {
    {"onclick goes", "<p onclick=\"steal()\" class=x>t</p>", false, "<p class=x>t</p>"},
    {"online (six letters) goes", "<div online='1'>t</div>", false, "<div >t</div>"},
    {"on alone stays", "<div on=\"1\">t</div>", false, "<div on=\"1\">t</div>"},
    {"onX of four letters stays", "<div onab=1>t</div>", false, "<div onab=1>t</div>"},
    {"handler in capitals goes", "<b ONMOUSEOVER=x title=y>", false, "<b title=y>"},
    {"handler after a line break goes", "<img\nonerror=alert(1)>", false, "<img\n>"},
    {"contentEditable goes", "<div contenteditable=\"true\">t</div>", false, "<div >t</div>"},
    {"outside src goes without images", "<img src=\"http://127.0.0.2/x.png\" alt=a>", false, "<img alt=a>"},
    {"outside src stays with images", "<img src=\"http://127.0.0.2/x.png\" alt=a>", true,
     "<img src=\"http://127.0.0.2/x.png\" alt=a>"},
    {"cid src stays without images", "<img src=\"cid:logo@x\">", false, "<img src=\"cid:logo@x\">"},
    {"unquoted cid src stays", "<img src=CID:logo>", false, "<img src=CID:logo>"},
    {"cid src stays with images", "<img src='cid:logo'>", true, "<img src='cid:logo'>"},
    {"src at the very end removes the rest", "<img alt=a src=http://127.0.0.2/x", false, "<img alt=a "},
    {"a quoted value ends at an angle bracket", "<p onclick=\"a>b\">t</p>", false, "<p >b\">t</p>"},
    {"a stray character between attributes", "<img/src=x onerror=y>", false, "<img/src=x onerror=y>"},
    {"a dashed name is stepped over", "<p data-x=1 onclick=2>t</p>", false, "<p data-x=1 >t</p>"},
    {"script is disabled", "<script>alert(1)</script>", false, "<script type=\"disabled\">alert(1)</script>"},
    {"capital SCRIPT is unchanged", "<SCRIPT>alert(1)</SCRIPT>", false, "<SCRIPT>alert(1)</SCRIPT>"},
    {"a link gets a new window", "<a href=\"http://x.example/\">x</a>", false,
     "<a href=\"http://x.example/\" target=\"_blank\">x</a>"},
    {"a link after blanks and line breaks", "<A class=c HREF=\r\n \"p.htm\">x</A>", false,
     "<A class=c HREF=\r\n \"p.htm\" target=\"_blank\">x</A>"},
    {"a link to a mark of the page stays", "<a href=\"#top\">x</a>", false, "<a href=\"#top\">x</a>"},
    {"an unquoted link stays", "<a href=x.htm>x</a>", false, "<a href=x.htm>x</a>"},
    {"a quoted > inside the link tag", "<a title=\"a>b\" href=\"y\">x</a>", false,
     "<a title=\"a>b\" href=\"y\" target=\"_blank\">x</a>"},
    {"an anchor without href", "<a name=\"n\">x</a>", false, "<a name=\"n\">x</a>"},
    {"meta refresh goes whole", "a<meta http-equiv=\"refresh\" content=\"0;url=http://127.0.0.2/\">b", false, "ab"},
    {"META in capitals goes", "a<META charset=x>b", false, "ab"},
    {"base goes whole", "a<base href=\"http://127.0.0.2/\"/>b", false, "ab"},
    {"unclosed meta takes the rest", "a<meta http-equiv=refresh", false, "a"},
    {"basefont and metadata are other tags", "<basefont size=1><metadata>", false, "<basefont size=1><metadata>"},
    {"link goes whole", "a<LINK rel=\"prefetch\" href=\"http://127.0.0.2/p\">b<link rel=stylesheet href=x.css>c", false,
     "abc"},
    {"linkage is another tag", "<linkage>", false, "<linkage>"},
    {"cid references stay", "<td background=\"cid:bg\">", false, "<td background=\"cid:bg\">"},
    {"text without tags", "a < b > c", false, "a < b > c"},
};

TEST(HtmlSanitizer, CasesOfTheMailBody) {
    // The expectation below is not fatal, so one wrong row does not hide the rows after it.
    for (const Case& c : kCases) {
        // A fresh copy for each row, since the call changes its argument in place and the table is
        // constant.
        std::string html = c.html;
        SanitizeMailHtml(html, c.images);
        // The row's description is printed on failure, because the two strings alone seldom tell
        // which rule broke.
        EXPECT_EQ(html, c.expected) << c.what;
    }
}

} // namespace
