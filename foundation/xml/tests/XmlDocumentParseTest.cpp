/*
 * Checks what the parser reports for sound, ill-formed and damaged input, and then the text
 * functions and file reading and writing that surround it. Most parser tests run a text through
 * CXmlDocument and compare the result text, down to the byte offset of the first fault. Even when
 * a parse fails, the records must hang together, so CheckLinks follows many of the refusals. Both
 * xmllint helpers confirm that the tables agree with an independent parser about what is allowed.
 * The file tests depend on flags that a read leaves in the document and a later write uses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/xml/XmlDocument.h"
#include "foundation/xml/tests/XmlDocumentTestSupport.h"
#include "testsupport/TestSupport.h"

namespace {

// The text is a C string, so an input with a zero byte cannot be a row here and belongs with the
// forbidden characters further down.
struct ParseCase {
    const char* text;
    bool wellFormed;
    // The complete result text, empty for a well-formed document. Offsets count bytes from the
    // start: in "<outer><inner></outer>" each start tag takes 7 bytes, so inner is at 7 and the
    // end tag at 14.
    const char* result;
};

// Result texts and offsets of well-formed, ill-formed and broken inputs.
const ParseCase kParseCases[] = {
    {"", false, "Empty document"},
    {"<a/>", true, ""},
    {"<a/><b/>", false, "Root element has sibling"},
    {"<outer><inner></outer>", false, "End tag 'outer' at offset 14 does not match start tag 'inner' at offset 7"},
    {"</a>", false, "No root element"},
    {"hello", false, "No root element"},
    {"<a>text", false, "Element 'a' at offset 0 not ended"},
    {"<a></b></a>", false, "No start tag for end tag 'b' at offset 3"},
    {"<r><a><b></a></r>", false, "End tag 'a' at offset 9 does not match start tag 'b' at offset 6"},
    {"<r><x><y></r>", false, "End tag 'r' at offset 9 does not match start tag 'y' at offset 6"},
    {"<a><1/></a>", false, "Incorrect tag name character at offset 4"},
    {"<a></ b></a>", false, "Incorrect tag name character at offset 5"},
    {"<a><!-x --></a>", false, "Incorrect comment tag at offset 6"},
    {"<a><!X></a>", false, "Incorrect ! tag at offset 5"},
    {"<a><![X[x]]></a>", false, "Incorrect ! tag at offset 6"},
    {"<a><b <c/></a>", false, "Incorrect tag at offset 6"},
    {"<a><!-- x", false, "Comment at offset 3 unterminated"},
    {"<a><!-", false, "Comment at offset 3 unterminated"},
    {"<a><![CDATA[x", false, "CDATA Section at offset 3 unterminated"},
    {"<a><?pi x", false, "Processing instruction at offset 3 unterminated"},
    {"<a/><!DOCTYPE a [ <!ELEMENT a ANY>", false, "Doctype at offset 4 unterminated"},
    {"<r><a b='x", false, "Element tag at offset 3 unterminated"},
    {"<r></r", false, "Element end tag at offset 3 unterminated"},
    {"<r><", false, "tag at offset 3 unterminated"},
    {"<r><!", false, "tag at offset 3 unterminated"},
    {"<r><!ENTITY x", false, "tag at offset 3 unterminated"},
    {"<a></a><b>", false, "Root element has sibling"},
    {"<a x='>'/>", true, ""},
    {"<a x=\"/>\">t</a>", true, ""},
    {"<?xml version=\"1.0\"?>\r\n<!DOCTYPE a [<!ENTITY e \"x\">]>\r\n<!-- c -->\r\n<a><![CDATA[<x>]]></a>\r\n", true,
     ""},
    {"<a><b></b><c/></a>", true, ""},
    {"<a:b xmlns:a='u'><_c/><\xC3\xA9/></a:b>", true, ""},
    // Text that is no UTF-8, anywhere in the document.
    {"<a>\xFF\xFE\xC0\xAF" "bad</a>", false, "Invalid UTF-8 at offset 3"},
    {"<a>\xC0\xAF</a>", false, "Invalid UTF-8 at offset 3"},               // overlong "/"
    {"<a>\xED\xA0\x80</a>", false, "Invalid UTF-8 at offset 3"},           // a surrogate
    {"<a>\xE2\x82</a>", false, "Invalid UTF-8 at offset 3"},               // cut short
    {"<a>\xE2\x82\xAC\xF4\x90\x80\x80</a>", false, "Invalid UTF-8 at offset 6"}, // beyond U+10FFFF
    {"<!-- \xE9 --><a/>", false, "Invalid UTF-8 at offset 5"},             // Latin-1 in a comment
    {"<a b='\xE9'/>", false, "Invalid UTF-8 at offset 6"},
    {"\xEF\xBB\xBF<a>\xF0\x9F\x98\x80</a>", true, ""},
    // References that name no character or entity.
    {"<a>a&x;@example.com</a>", false, "Undefined entity reference '&x;' at offset 4"},
    {"<a>a & b</a>", false, "Undefined entity reference '&' at offset 5"},
    {"<a>a&amp</a>", false, "Undefined entity reference '&amp' at offset 4"},
    {"<a b='&nbsp;'/>", false, "Undefined entity reference '&nbsp;' at offset 6"},
    {"<a>&#0;</a>", false, "Undefined entity reference '&#0;' at offset 3"},
    {"<a>&#xD800;</a>", false, "Undefined entity reference '&#xD800;' at offset 3"},
    {"<a>&#x110000;</a>", false, "Undefined entity reference '&#x110000;' at offset 3"},
    {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>", false, "Undefined entity reference '&e;' at offset 33"},
    {"<a b='&amp;&lt;'>&#x10FFFF;&#0000065;&quot;&apos;&gt;</a>", true, ""},
    {"<a><![CDATA[&x;]]><!-- & --><?pi &?></a>", true, ""},
    // The same checks past the first eight bytes of a fragment, after the root
    // element, and which fault counts when a document has both.
    {"<a>0123456789abcdef&x;0123456789</a>", false, "Undefined entity reference '&x;' at offset 19"},
    {"<a b='0123456789abcdef' c='x&y;'/>", false, "Undefined entity reference '&y;' at offset 28"},
    {"<a>0123456789abcdef\xC3</a>", false, "Invalid UTF-8 at offset 19"},
    {"<a/>&x;", false, "Undefined entity reference '&x;' at offset 4"},
    {"<a/>\n\xFF", false, "Invalid UTF-8 at offset 5"},
    {"<a>&x; \xFF</a>", false, "Undefined entity reference '&x;' at offset 3"},
    {"<a>\xFF &x;</a>", false, "Invalid UTF-8 at offset 3"},
    {"<\xC3\xA9 b='0123456789 &amp; caf\xC3\xA9'>0123456789abcdef &#38; \xF0\x9F\x98\x80 0123456789</\xC3\xA9>", true,
     ""},
};

TEST(XmlDocumentParse, ResultTextsAndOffsets) {
    std::vector<std::string> wellFormed;
    for (const ParseCase& c : kParseCases) {
        if (c.wellFormed) wellFormed.push_back(c.text);
        CXmlDocument doc;
        EXPECT_EQ(doc.SetDocumentText(c.text), c.wellFormed) << c.text;
        EXPECT_EQ(doc.GetResultText(), c.result) << c.text;
        // A refused document still has records that can be walked and edited, so the links are
        // checked for sound and faulty rows alike.
        EXPECT_EQ(XmlDocumentInspector::CheckLinks(doc), "") << c.text;
        // Every form of setting the text gives the same answer.
        CXmlDocument bytes;
        EXPECT_EQ(bytes.SetDocumentBytes(c.text, std::strlen(c.text)), c.wellFormed);
        EXPECT_EQ(XmlDocumentInspector::Tree(bytes), XmlDocumentInspector::Tree(doc));
    }
    // What the table calls well formed, xmllint accepts too.
    ExpectXmllintAccepts(wellFormed);
}

// What XML 1.0 refuses below the markup and in it: control characters other
// than tab, LF and CR, U+FFFE and U+FFFF, raw or as references; "<" in an
// attribute value; "]]>" in text. Each case is a fragment of an element's
// content; faultAt is where its fault lies in it, report the parser's text
// with "%d" for the offset in the document.
struct ForbiddenCase {
    // A std::string, because one case contains a zero byte that would cut a C string short.
    std::string fragment;
    // Counted from the start of the fragment: in "<e a='v\x02'/>" seven bytes come before the
    // control character, so the value is 7.
    size_t faultAt;
    const char* report;
};

// The "%d" is filled in for each placement, since the same fragment is tried at many offsets.
const char kInvalidCharacter[] = "Invalid character at offset %d";

// A forbidden character is an invalid character when it stands in the text itself and an undefined
// reference when it is written as one. In "]]]>" the fault is at 1, because the first bracket is
// ordinary text and "]]>" begins after it.
const ForbiddenCase kForbiddenCases[] = {
    {std::string("a\0b", 3), 1, kInvalidCharacter},
    {"a\x01", 1, kInvalidCharacter},
    {"\x08", 0, kInvalidCharacter},
    {"\x0B", 0, kInvalidCharacter},
    {"\x0C", 0, kInvalidCharacter},
    {"x\x0E", 1, kInvalidCharacter},
    {"text\x1F", 4, kInvalidCharacter},
    {"<e a='v\x02'/>", 7, kInvalidCharacter},
    {"<e a=\"\x1B\"></e>", 6, kInvalidCharacter},
    {"<!-- \x03 -->", 5, kInvalidCharacter},
    {"<![CDATA[\x04]]>", 9, kInvalidCharacter},
    {"<?pi \x05?>", 5, kInvalidCharacter},
    {"a\xEF\xBF\xBE", 1, kInvalidCharacter},
    {"\xEF\xBF\xBF", 0, kInvalidCharacter},
    {"<e a='\xEF\xBF\xBF'/>", 6, kInvalidCharacter},
    {"<!--\xEF\xBF\xBE-->", 4, kInvalidCharacter},
    {"&#1;", 0, "Undefined entity reference '&#1;' at offset %d"},
    {"x&#x1F;", 1, "Undefined entity reference '&#x1F;' at offset %d"},
    {"&#xFFFE;", 0, "Undefined entity reference '&#xFFFE;' at offset %d"},
    {"&#xFFFF;", 0, "Undefined entity reference '&#xFFFF;' at offset %d"},
    {"&#65535;", 0, "Undefined entity reference '&#65535;' at offset %d"},
    {"&#0;", 0, "Undefined entity reference '&#0;' at offset %d"},
    {"<e a='&#x8;'/>", 6, "Undefined entity reference '&#x8;' at offset %d"},
    {"<e a='x<y'/>", 7, "Incorrect attribute value at offset %d"},
    {"<e a=\"<\" b='1'/>", 6, "Incorrect attribute value at offset %d"},
    {"a]]>b", 1, "Incorrect text at offset %d"},
    {"]]]>", 1, "Incorrect text at offset %d"},
    {"]]>", 0, "Incorrect text at offset %d"},
};

// Their neighbours that XML allows, placed the same way.
const char* const kAllowedFragments[] = {
    "\t\n\r",
    "\x7F",
    "\xEF\xBF\xBD\xF0\x90\x80\x80", // U+FFFD, U+10000
    "&#x9;&#xA;&#xD;&#32;&#xFFFD;&#x10000;",
    "]] ] ]> ]> a>b",
    "<e a='>]]>'/>",
    "<![CDATA[]]]]><![CDATA[>]]>",
    "<!-- ]]> -->",
};

// Mixed content (elements, attributes, text, a comment) that ends with a tag.
std::string Filler(size_t bytes) {
    // The unit is 56 bytes long and is never cut. The remainder is filled with plain letters in
    // front, so the length is exact: 64 bytes are 8 letters and one unit.
    static const std::string kUnit = "\n<f a=\"1\" b='x&amp;y'>text &lt; more</f>\r\n<!-- c --><g/>";
    std::string filler(bytes % kUnit.size(), 'y');
    while (filler.size() < bytes) filler += kUnit;
    return filler;
}

// The fragment as the first content of the root, after 2 KB of content, and
// at every position across the end of the first batch of the byte check:
// that batch ends with the first markup that ends at or past its size, so
// the fragment lies in it, across it or first in the next.
struct Placed {
    // The document is "<r>", the filler, the fragment, 64 more bytes of filler and "</r>". The
    // fragment therefore starts 3 bytes later than the length of the filler before it.
    std::string document;
    size_t fragmentAt;
};
std::vector<Placed> Placements(const std::string& fragment) {
    std::vector<Placed> placed;
    auto place = [&](size_t before) {
        placed.push_back({"<r>" + Filler(before) + fragment + Filler(64) + "</r>", 3 + before});
    };
    place(0);
    place(2048);
    // The size is taken from the checker itself, so the placements follow the batch border if it
    // is changed.
    const size_t batch = XmlCharacterCheck::kBatch;
    // The first placement ends one byte before the border and the last starts one byte behind it.
    // A fragment of 5 bytes gets 8 placements here. The 3 taken off is the length of "<r>". The
    // arithmetic is unsigned, so fragments must stay well below the batch size.
    for (size_t at = batch - fragment.size() - 1; at <= batch + 1; ++at) place(at - 3);
    return placed;
}

TEST(XmlDocumentParse, WhatXmlForbidsIsRefusedWhereverItLies) {
    std::vector<std::string> forXmllint;
    for (const ForbiddenCase& c : kForbiddenCases) {
        for (const Placed& p : Placements(c.fragment)) {
            CXmlDocument doc;
            CStr expected;
            // The offset in the document is that of the fragment plus that of the fault in it:
            // "text\x1F" right after "<r>" is reported at 3 + 4 = 7.
            expected.Format(c.report, static_cast<int>(p.fragmentAt + c.faultAt));
            EXPECT_FALSE(doc.SetDocument(p.document)) << c.fragment << " at " << p.fragmentAt;
            EXPECT_EQ(doc.GetResultText(), expected) << " at " << p.fragmentAt;
            EXPECT_EQ(XmlDocumentInspector::CheckLinks(doc), "");
        }
        // xmllint gets each fragment once in a small document, because it judges the rule and the
        // batch positions matter just to this parser.
        forXmllint.push_back("<r>" + c.fragment + "</r>");
    }
    // Each document has to be refused by itself. A single refusal for the whole list would hide a
    // fragment that xmllint accepts.
    ExpectXmllintRefusesEach(forXmllint);

    std::vector<std::string> allowed;
    // The allowed neighbours run through the same placements, so a check that is too strict at a
    // batch border is noticed as well.
    for (const char* fragment : kAllowedFragments) {
        for (const Placed& p : Placements(fragment)) {
            CXmlDocument doc;
            EXPECT_TRUE(doc.SetDocument(p.document))
                << fragment << " at " << p.fragmentAt << ": " << doc.GetResultText();
        }
        allowed.push_back(std::string("<r>") + fragment + "</r>");
    }
    ExpectXmllintAccepts(allowed);
}

// Of two faults the one that comes first in the text is reported, whichever
// kind each is and in whichever batch of the byte check it lies.
TEST(XmlDocumentParse, TheFirstFaultIsReported) {
    // Two batches of filler ensure that the faults on either side of it are found in different
    // rounds of the byte check.
    const std::string far = Filler(2 * XmlCharacterCheck::kBatch);
    struct Case {
        std::string text;
        std::string report;
    };
    // Byte faults, bad references and structural faults are mixed in both orders. With "<a>" and
    // 8192 bytes of filler in front, the next byte is at 8195. A report that preferred one kind of
    // fault, or the batch finished first, would fail some of the rows.
    const Case cases[] = {
        {"<a>&x; \xFF</a>", "Undefined entity reference '&x;' at offset 3"},
        {"<a>\xFF &x;</a>", "Invalid UTF-8 at offset 3"},
        {"<a>&x;" + far + "\xFF</a>", "Undefined entity reference '&x;' at offset 3"},
        {"<a>\x01" + far + "&x;</a>", "Invalid character at offset 3"},
        {"<a>" + far + "&#1;\xC3</a>", "Undefined entity reference '&#1;' at offset 8195"},
        {"<a>\x01</b></a>", "Invalid character at offset 3"},
        {"<a></b>\x01</a>", "No start tag for end tag 'b' at offset 3"},
        {"<a>\x01", "Invalid character at offset 3"},
        {"<a>" + far + "]]>\xFF</a>", "Incorrect text at offset 8195"},
        {"<a>\xFF" + far + "]]></a>", "Invalid UTF-8 at offset 3"},
        {"<r><a b='<' c='\x01'/></r>", "Incorrect attribute value at offset 9"},
        {"<r><a b='\x01' c='<'/></r>", "Invalid character at offset 9"},
    };
    for (const Case& c : cases) {
        CXmlDocument doc;
        EXPECT_FALSE(doc.SetDocument(c.text));
        // Some of the texts are over 8000 bytes long, so a failure prints just their first 40.
        EXPECT_EQ(doc.GetResultText(), c.report) << c.text.substr(0, 40);
    }
}

TEST(XmlDocumentParse, NewDocumentAndNullInputsAreEmpty) {
    CXmlDocument doc;
    EXPECT_EQ(doc.GetResultText(), "Empty document");
    EXPECT_FALSE(doc.IsWellFormed());
    EXPECT_FALSE(doc.SetDocumentText(nullptr));
    EXPECT_EQ(doc.GetResultText(), "Empty document");
    // The null pointer decides: the length of 5 that comes with it must not lead to a read.
    EXPECT_FALSE(doc.SetDocumentBytes(nullptr, 5));
    EXPECT_EQ(doc.GetDocumentText(), "");
}

TEST(XmlDocumentParse, MissingInnerEndTagKeepsBothElements) {
    // The end tag of outer closes inner too. inner keeps its record, marked as not ended, and
    // remains a child of outer.
    CXmlDocument doc;
    doc.SetDocumentText("<outer><inner></outer>");
    ASSERT_TRUE(doc.FindElement("outer"));
    ASSERT_TRUE(doc.FindChildElement("inner"));
    EXPECT_TRUE(XmlDocumentInspector::NotEnded(doc, doc.GetChild()));
    EXPECT_EQ(doc.GetInnerXml(), "<inner>");
}

TEST(XmlDocumentParse, ChildrenOfAnUnendedElementFollowItAsSiblings) {
    // Each line of the tree gives level, name, start+length, start tag length and end tag length.
    // x is unended and covers only its 3-byte start tag, so a and b get level 2 like x itself. b
    // is "<b>t</b>" at offset 10, 8 bytes long with an end tag of 4.
    CXmlDocument doc;
    doc.SetDocumentText("<r><x><a/><b>t</b></r>");
    EXPECT_EQ(XmlDocumentInspector::Tree(doc),
              "1 r 0+22 s3 e4\n"
              "2 x 3+3 s3 e0 open\n"
              "2 a 6+4 s4 e0\n"
              "2 b 10+8 s3 e4\n");
    EXPECT_EQ(XmlDocumentInspector::CheckLinks(doc), "");
}

TEST(XmlDocumentParse, ReparseAppendsToThePreviousResult) {
    CXmlDocument doc;
    doc.SetDocumentText("<a/><b/>");
    // Parsing again without setting the text adds its report to the old one after a comma. A
    // well-formed text has nothing to report, so the result below stays empty, and setting a text
    // starts the report afresh.
    doc.Parse();
    EXPECT_EQ(doc.GetResultText(), "Root element has sibling, Root element has sibling");
    doc.SetDocumentText("<a/>");
    doc.Parse();
    EXPECT_EQ(doc.GetResultText(), "");
}

TEST(XmlDocumentParse, LongEndTagsAreKept) {
    // Names longer than a 10-bit end-tag length allow still parse and edit.
    const std::string name(5000, 'n');
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument("<" + name + "><a/></" + name + ">"));
    ASSERT_TRUE(doc.FindElement(name));
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), name);
    EXPECT_EQ(doc.GetInnerXml(), "<a/>");
    // Adding inside the long element moves its end tag. The tree holds the end tag length, so a
    // length that did not fit its field would show up as a difference from the fresh parse.
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.AddElement("b", "t"));
    CXmlDocument fresh;
    fresh.SetDocument(doc.GetDocumentText());
    EXPECT_EQ(XmlDocumentInspector::Tree(doc), XmlDocumentInspector::Tree(fresh));
}

// Hostile shapes: deep nesting, end tags that match nothing deep in the
// stack, unterminated constructs. They must finish (in linear time) with the
// specified answer and consistent records.
TEST(XmlDocumentParse, HostileNestingFinishes) {
    // Deep enough that a parser calling itself for each level would risk running out of stack.
    const int depth = 200000;
    std::string open;
    for (int i = 0; i < depth; ++i) open += "<a>";
    std::string close;
    for (int i = 0; i < depth; ++i) close += "</a>";

    CXmlDocument doc;
    EXPECT_TRUE(doc.SetDocument(open + close));
    EXPECT_EQ(XmlDocumentInspector::CheckLinks(doc), "");

    std::string unmatched;
    for (int i = 0; i < depth; ++i) unmatched += "</b>";
    // Looking through all open elements for each unmatched end tag would take about 200000 times
    // 200000 steps. The reported offset is that of the first one: 3 bytes for "<r>" plus 200000
    // start tags of 3 bytes.
    EXPECT_FALSE(doc.SetDocument("<r>" + open + unmatched + "</r>"));
    EXPECT_EQ(doc.GetResultText(), "No start tag for end tag 'b' at offset 600003");
    EXPECT_EQ(XmlDocumentInspector::CheckLinks(doc), "");

    // Every end tag matches deep down: each closes a long run as not ended.
    std::string alternating;
    for (int i = 0; i < depth / 2; ++i) alternating += "<x" + std::to_string(i % 50) + "><y>";
    // The end tags run in reverse order, as in "<x0><y><x1><y></x1></x0>", so each one finds its
    // start tag beneath a y that is left unended. The 50 names repeat through the whole depth.
    for (int i = depth / 2 - 1; i >= 0; --i) alternating += "</x" + std::to_string(i % 50) + ">";
    doc.SetDocument(alternating);
    EXPECT_EQ(XmlDocumentInspector::CheckLinks(doc), "");

    doc.SetDocument(open); // nothing ever ends
    // Children of an unended element follow it as siblings, so the nesting collapses into 200000
    // elements on the top level, and the report is about the root's sibling instead of a missing
    // end tag.
    EXPECT_EQ(doc.GetResultText(), "Root element has sibling");
    EXPECT_EQ(XmlDocumentInspector::CheckLinks(doc), "");
}

TEST(XmlDocumentParse, EveryBytePrefixOfADocumentParses) {
    // The text has markup characters in awkward places: ">" within an attribute value, and a CDATA
    // section that ends at once with a second "]]>" behind it. The links are checked, not the
    // verdict, as nearly any cut breaks the document.
    const std::string text =
        "<?xml version=\"1.0\"?><!DOCTYPE r [<!ELEMENT r ANY>]><r a='1' b=\"x>y\"><!-- c --><![CDATA[]]>]]>"
        "<e/><f>t&amp;</f><?p q?></r>";
    // Runs from the empty text up to and including the whole one, so each construct is cut at each
    // of its bytes.
    for (size_t n = 0; n <= text.size(); ++n) {
        CXmlDocument doc;
        doc.SetDocument(text.substr(0, n));
        ASSERT_EQ(XmlDocumentInspector::CheckLinks(doc), "") << n;
    }
}

// ---- Escaping ---------------------------------------------------------------------

TEST(XmlDocumentText, Escape) {
    struct Case {
        const char* text;
        int flags;
        const char* expected;
    };
    // With kXmlKeepReferences it is the form that counts: "&_y;" looks like an entity and stays,
    // though no such entity is declared. "&x" lacks its semicolon and "&1;" does not start like a
    // name, so their ampersands are escaped.
    const Case cases[] = {
        {"<a&b>'\"", 0, "&lt;a&amp;b&gt;'\""},
        {"<a&b>'\"", kXmlEscapeQuotes, "&lt;a&amp;b&gt;&apos;&quot;"},
        {"a &amp; b & c &#x20AC; &x &_y; &1;", kXmlKeepReferences, "a &amp; b &amp; c &#x20AC; &amp;x &_y; &amp;1;"},
        {"&amp;", 0, "&amp;amp;"},
        {"plain \xE2\x82\xAC", 0, "plain \xE2\x82\xAC"},
        // What is no UTF-8 stays out of a document, which must stay readable;
        // characters no document may hold become "?", references to them
        // are not kept.
        {"\xFF<a\xE9>\xC0\xAF", 0, "&lt;a&gt;"},
        {"tab\t lf\n cr\r \x01\x08\x0B\x0C\x0E\x1F \x7F", 0, "tab\t lf\n cr\r ?????? \x7F"},
        {"\xEF\xBF\xBE<\xEF\xBF\xBF\xEF\xBF\xBD", 0, "?&lt;?\xEF\xBF\xBD"},
        {"&#1; &#x1F; &#xFFFE; &#0; &#x9; &#65;", kXmlKeepReferences,
         "&amp;#1; &amp;#x1F; &amp;#xFFFE; &amp;#0; &#x9; &#65;"},
        {"", 0, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(XmlEscape(c.text, c.flags), c.expected) << c.text;
    // The zero byte needs a string with a given length, so this case stands apart from the table
    // of C strings.
    EXPECT_EQ(XmlEscape(std::string("a\0b", 3), 0), "a?b");
}

TEST(XmlDocumentText, Unescape) {
    struct Case {
        const char* text;
        const char* expected;
    };
    // A reference that names no allowed character or known entity stays as it was written.
    // Unescaping goes over the text once: "&amp;lt;" gives "&lt;", which is not read again as "<".
    const Case cases[] = {
        {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
        {"&#x20AC;", "\xE2\x82\xAC"},
        {"&#8364;", "\xE2\x82\xAC"},
        {"&#x1F600;", "\xF0\x9F\x98\x80"},
        {"&#128512;", "\xF0\x9F\x98\x80"},
        {"&#xFFFFF;", "\xF3\xBF\xBF\xBF"},
        {"&#65;&#x41;&#xe9;", "AA\xC3\xA9"},
        {"&#0;", "&#0;"},
        {"&#x0;", "&#x0;"},
        {"&foo;", "&foo;"},
        {"&#x1F6000;", "&#x1F6000;"}, // beyond U+10FFFF
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#1114111;", "\xF4\x8F\xBF\xBF"},
        {"&#0000065;&#x000041;", "AA"},
        {"&#99999999999999999999;", "&#99999999999999999999;"}, // no wrap-around
        {"&#65", "&#65"},
        {"&#xD800;", "&#xD800;"}, // a surrogate names no character
        {"&#12a;", "&#12a;"},
        {"&#;&#x;", "&#;&#x;"},
        {"a & b &", "a & b &"},
        {"&amp;lt;", "&lt;"},
    };
    for (const Case& c : cases) EXPECT_EQ(XmlUnescape(c.text, std::strlen(c.text)), c.expected) << c.text;
    // A null pointer gives an empty string whatever length comes with it.
    EXPECT_EQ(XmlUnescape(nullptr, 3), "");
}

TEST(XmlDocumentText, Cdata) {
    // The first section ends after "a]]" and the second begins with ">b", so neither contains the
    // end mark and a reader joins them back to the original.
    EXPECT_EQ(XmlCdata("a]]>b"), "<![CDATA[a]]]]><![CDATA[>b]]>");
    EXPECT_EQ(XmlCdata(""), "<![CDATA[]]>");
    // The ten bytes are zero, a, \x01, "]]>", the three bytes of U+FFFF and \xFF. The forbidden
    // characters become "?", the stray last byte is dropped, and the split happens in the same
    // pass.
    EXPECT_EQ(XmlCdata(std::string("\0a\x01]]>\xEF\xBF\xBF\xFF", 10)), "<![CDATA[?a?]]]]><![CDATA[>?]]>");
    CXmlDocument doc;
    doc.SetDocument("<r>" + XmlCdata("x]]>y]]>") + "</r>");
    ASSERT_TRUE(doc.FindElement("r"));
    EXPECT_EQ(doc.GetText(), "x]]>y]]>");
}

// ---- Files ------------------------------------------------------------------------

std::string Utf16Le(const std::u16string& s) {
    // Writes the low byte first by shifting, so the result is little-endian on any host.
    std::string out;
    for (char16_t c : s) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

TEST(XmlDocumentFile, Utf16LeIsReadAndWrittenBackWithItsMark) {
    qmtest::TempDir dir("qmxmlfile");
    // The emoji takes two UTF-16 units and four UTF-8 bytes. That makes 3 + 1 + 2 + 4 = 10 units
    // and 3 + 3 + 4 + 4 = 14 bytes, the numbers in both reports.
    const std::u16string text = u"<r>\u20AC\U0001F600</r>";
    const std::string file = "\xFF\xFE" + Utf16Le(text);
    auto path = dir.WriteFile("w.xml", file);

    CXmlDocument doc;
    ASSERT_TRUE(doc.ReadFile(path.string()));
    EXPECT_EQ(doc.GetFileFlags(), kXmlFileUtf16);
    EXPECT_EQ(doc.GetDocumentText(), "<r>\xE2\x82\xAC\xF0\x9F\x98\x80</r>");
    EXPECT_EQ(doc.GetResultText(), "UTF-16LE BOM + 10 wide chars to 14 bytes");
    ASSERT_TRUE(doc.FindElement("r"));

    auto out = dir.Path() / "out.xml";
    // Writing takes its encoding from the flags left by the read, so the output must equal the
    // input file byte for byte, mark included.
    ASSERT_TRUE(doc.WriteFile(out.string()));
    EXPECT_EQ(doc.GetResultText(), "14 bytes to UTF-16LE BOM + 10 wide chars");
    EXPECT_EQ(qmtest::ReadFile(out), file);
}

TEST(XmlDocumentFile, Utf16StopsAtUnitZeroAndMendsLoneSurrogates) {
    std::string text, result;
    // Starts with a different flag to show that reading replaces the value and does not add to it.
    int flags = kXmlFileUtf8Bom;
    qmtest::TempDir dir("qmxmlfile");
    // The units are a, a lone surrogate, b, zero and c. Reading stops at the zero, so c is lost
    // and 3 units count. The surrogate becomes U+FFFD with 3 bytes, giving 5 bytes in all. The
    // literal is split because "b" would otherwise be taken as a further hex digit.
    auto path = dir.WriteFile("z.xml", "\xFF\xFE" +
                                           Utf16Le(u"a\xD800"
                                                   u"b") +
                                           std::string("\0\0c\0", 4));
    ASSERT_TRUE(CXmlDocument::ReadFile(path.string(), text, result, flags));
    EXPECT_EQ(flags, kXmlFileUtf16);
    EXPECT_EQ(text,
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(result, "UTF-16LE BOM + 3 wide chars to 5 bytes");
}

TEST(XmlDocumentFile, MalformedUtf8BecomesQuestionMarksInUtf16) {
    qmtest::TempDir dir("qmxmlfile");
    std::string result;
    int flags = kXmlFileUtf16;
    auto path = dir.Path() / "m.xml";
    // Each byte that cannot be decoded gives one "?": one for \xC3 and three for the emoji cut
    // short. The 9 bytes thus become the 7 units a, ?, (, the euro sign, ?, ? and ?.
    ASSERT_TRUE(CXmlDocument::WriteFile(path.string(), "a\xC3(\xE2\x82\xAC\xF0\x9F\x98", result, flags));
    EXPECT_EQ(qmtest::ReadFile(path), "\xFF\xFE" + Utf16Le(u"a?(\u20AC???"));
    EXPECT_EQ(result, "9 bytes to UTF-16LE BOM + 7 wide chars");
}

TEST(XmlDocumentFile, Utf8MarkIsKeptAndPlainFilesStayPlain) {
    qmtest::TempDir dir("qmxmlfile");
    // "é" takes two bytes, so the body has 9. The reports name the mark separately and leave its
    // three bytes out of the count.
    const std::string body = "<r>\xC3\xA9</r>";
    auto marked = dir.WriteFile("bom.xml", "\xEF\xBB\xBF" + body);
    auto plain = dir.WriteFile("plain.xml", body);

    CXmlDocument doc;
    ASSERT_TRUE(doc.ReadFile(marked.string()));
    EXPECT_EQ(doc.GetFileFlags(), kXmlFileUtf8Bom);
    EXPECT_EQ(doc.GetDocumentText(), body);
    EXPECT_EQ(doc.GetResultText(), "UTF-8 BOM + 9 bytes");
    ASSERT_TRUE(doc.WriteFile((dir.Path() / "bom-out.xml").string()));
    EXPECT_EQ(doc.GetResultText(), "UTF-8 BOM + 9 bytes");
    EXPECT_EQ(qmtest::ReadFile(dir.Path() / "bom-out.xml"), "\xEF\xBB\xBF" + body);

    // The same document is used again, so the flag of the marked file has to be cleared by this
    // read. Otherwise the plain file would be written back with a mark.
    ASSERT_TRUE(doc.ReadFile(plain.string()));
    EXPECT_EQ(doc.GetFileFlags(), 0);
    EXPECT_EQ(doc.GetResultText(), "9 bytes");
    ASSERT_TRUE(doc.WriteFile((dir.Path() / "plain-out.xml").string()));
    EXPECT_EQ(qmtest::ReadFile(dir.Path() / "plain-out.xml"), body);

    // The parse report follows the read report.
    auto broken = dir.WriteFile("two.xml", "<a/><b/>");
    // The return value says whether the file could be read, not whether its text is well-formed.
    // The fault shows only in the result text, after the byte count.
    EXPECT_TRUE(doc.ReadFile(broken.string()));
    EXPECT_EQ(doc.GetResultText(), "8 bytes, Root element has sibling");
}

TEST(XmlDocumentFile, FailuresCarryTheSystemText) {
    qmtest::TempDir dir("qmxmlfile");
    CXmlDocument doc;
    doc.SetDocument("<keep/>");
    // A failed read must leave the document as it was, so that a caller can keep working with what
    // it had. Only the result text changes.
    EXPECT_FALSE(doc.ReadFile((dir.Path() / "missing.xml").string()));
    EXPECT_EQ(doc.GetResultText(), "No such file or directory");
    EXPECT_EQ(doc.GetDocumentText(), "<keep/>");
    // Writing does not create missing directories, so the system's own message comes back.
    EXPECT_FALSE(doc.WriteFile((dir.Path() / "no" / "such" / "dir.xml").string()));
    EXPECT_EQ(doc.GetResultText(), "No such file or directory");
    // On Linux this device can be opened but refuses the data with a full-disk error. The failure
    // may appear only when buffered data is flushed, so a writer that checked nothing but the
    // opening would miss it.
    EXPECT_FALSE(doc.WriteFile("/dev/full"));
    EXPECT_EQ(doc.GetResultText(), "No space left on device");
}

} // namespace
