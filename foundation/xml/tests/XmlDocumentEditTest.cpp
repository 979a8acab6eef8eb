/*
 * Drives CXmlDocument through building, searching, reading and editing, and compares the resulting
 * text and cursor with literal expectations. After many of the edits the text is parsed again into
 * a second document and the two record trees are compared, so an edit that writes correct text but
 * leaves wrong offsets or links still fails. Sound results also go to xmllint as an outside judge.
 * The cursor (parent, current, child) is shared state inside each document, so the order of calls
 * within a test matters. The later tests apply random edits from fixed seeds and use the same
 * comparison after each step.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/xml/XmlDocument.h"
#include "foundation/xml/tests/XmlDocumentTestSupport.h"

namespace {

using Inspector = XmlDocumentInspector;

// Fails when the records differ from those a fresh parse of the text builds.
void ExpectMatchesFreshParse(const CXmlDocument& doc, const std::string& step) {
    // The text is the reference: parsing it anew gives the records an edit should have left
    // behind. A failed assertion returns only from this helper, so a caller that loops has to look
    // at HasFatalFailure itself.
    CXmlDocument fresh;
    fresh.SetDocument(doc.GetDocumentText());
    // CheckLinks answers with an empty string when the links agree. It runs ahead of the tree
    // comparison, so broken links are reported as such and not as a puzzling difference between
    // trees.
    ASSERT_EQ(Inspector::CheckLinks(doc), "") << step << "\n" << doc.GetDocumentText();
    ASSERT_EQ(Inspector::Tree(doc), Inspector::Tree(fresh)) << step << "\n" << doc.GetDocumentText();
}

// ---- Building --------------------------------------------------------------------

TEST(XmlDocumentEdit, NewDocumentBuildsLineByLine) {
    // The first add writes an empty tag and its line break. Entering it leaves nothing current, so
    // adding a has to open the tag into a pair; b then goes after a, which the add made current.
    CXmlDocument doc;
    ASSERT_TRUE(doc.AddElement("top"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.AddElement("a"));
    ASSERT_TRUE(doc.AddElement("b"));
    EXPECT_EQ(doc.GetDocumentText(), "<top>\r\n<a/>\r\n<b/>\r\n</top>\r\n");
    // An add without kXmlChild makes the new element current and leaves no child selected, so the
    // child name is empty while b is current.
    EXPECT_EQ(doc.GetChildTagName(), "");
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "b");
    ExpectMatchesFreshParse(doc, "build");
    ExpectXmllintAccepts({doc.GetDocumentText()});
}

TEST(XmlDocumentEdit, AddElementForms) {
    struct Case {
        const char* text;
        int flags;
        const char* markup;
    };
    // Each row gives the markup for one flag. The last row shows why CDATA needs care: a section
    // cannot hold "]]>", so the text is split between "]]" and ">" into two sections that read
    // back as x]]>y.
    const Case cases[] = {
        {"", 0, "<e/>\r\n"},
        {"", kXmlSpaceBeforeSlash, "<e />\r\n"},
        {"", kXmlNoLineBreak, "<e/>"},
        {"", kXmlNoEndTag, "<e>\r\n"},
        {"a<b&c'\"", 0, "<e>a&lt;b&amp;c'\"</e>\r\n"},
        {"a'\"", kXmlEscapeQuotes, "<e>a&apos;&quot;</e>\r\n"},
        {"&amp;&x", kXmlKeepReferences, "<e>&amp;&amp;x</e>\r\n"},
        {"x]]>y", kXmlCdata, "<e><![CDATA[x]]]]><![CDATA[>y]]></e>\r\n"},
    };
    std::vector<std::string> built;
    for (const Case& c : cases) {
        CXmlDocument doc;
        // The root is added without its line break so that the expected text can end at "</r>".
        // The break after "<r>" comes from opening the empty tag for the first child.
        ASSERT_TRUE(doc.AddElement("r", {}, kXmlNoLineBreak));
        ASSERT_TRUE(doc.EnterElement());
        ASSERT_TRUE(doc.AddElement("e", c.text, c.flags)) << c.markup;
        EXPECT_EQ(doc.GetDocumentText(), std::string("<r>\r\n") + c.markup + "</r>") << c.markup;
        // With kXmlKeepReferences the text does not come back as given: "&amp;&x" is written as
        // "&amp;&amp;x" and reads as "&&x".
        if (!(c.flags & kXmlKeepReferences)) {
            EXPECT_EQ(doc.GetText(), c.text);
        }
        // An element without an end tag is not well-formed, so xmllint would reject that document
        // and it is left out.
        if (!(c.flags & kXmlNoEndTag)) built.push_back(doc.GetDocumentText());
    }
    ExpectXmllintAccepts(built);
    CXmlDocument doc;
    doc.AddElement("r");
    // Text together with kXmlNoEndTag, and an empty name, are both expected to fail. A refused add
    // must leave the text untouched, which the comparison of the whole document confirms.
    EXPECT_FALSE(doc.AddElement("e", "text", kXmlNoEndTag));
    EXPECT_FALSE(doc.AddElement("", "text"));
    EXPECT_EQ(doc.GetDocumentText(), "<r/>\r\n");
}

TEST(XmlDocumentEdit, PlacementAroundTheCursor) {
    // Follows one cursor through a chain of adds. Each new element becomes the current one or the
    // selected child, and the next add is placed relative to it, so reordering these calls changes
    // the expected text.
    CXmlDocument doc;
    doc.SetDocument("<r>\r\n<a/>\r\n<c/>\r\n</r>");
    ASSERT_TRUE(doc.FindElement("r"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement("a"));
    ASSERT_TRUE(doc.AddElement("b")); // after the current one
    // This goes in front of b, the element just added. Without a line break of its own it shares
    // b's line until z is placed between them.
    ASSERT_TRUE(doc.AddElement("first", {}, kXmlBefore | kXmlNoLineBreak));
    // Leaving makes r current and keeps "first" as its selected child, which is the anchor for the
    // child add of z.
    ASSERT_TRUE(doc.LeaveElement());
    EXPECT_EQ(doc.GetChildTagName(), "first");
    ASSERT_TRUE(doc.AddElement("z", {}, kXmlChild)); // after the child
    ASSERT_TRUE(doc.FindChildElement("c"));
    // With both flags the new element goes before the selected child c and becomes the child
    // itself. The next two adds therefore follow n, giving n, m, big and then c.
    ASSERT_TRUE(doc.AddElementInt("n", -5, kXmlChild | kXmlBefore));
    ASSERT_TRUE(doc.AddChildElementInt("m", 7));
    ASSERT_TRUE(doc.AddElementInt64("big", 9000000000123LL, kXmlChild));
    EXPECT_EQ(
        doc.GetDocumentText(),
        "<r>\r\n<a/>\r\n<first/><z/>\r\n<b/>\r\n<n>-5</n>\r\n<m>7</m>\r\n<big>9000000000123</big>\r\n<c/>\r\n</r>");
    ExpectMatchesFreshParse(doc, "placement");
    ExpectXmllintAccepts({doc.GetDocumentText()});
}

TEST(XmlDocumentEdit, AddingIntoEmptyAndUnendedElementsOpensThem) {
    struct Case {
        const char* before;
        const char* after;
    };
    // An empty tag or an empty pair gets line breaks around the new child, and "<r />" keeps its
    // space as "<r >". With text present the child goes in front of it and no break follows the
    // start tag. An unended r gains the end tag it lacked, since it could not contain a child
    // otherwise.
    const Case cases[] = {
        {"<r/>", "<r>\r\n<n/>\r\n</r>"},
        {"<r />", "<r >\r\n<n/>\r\n</r>"},
        {"<r></r>", "<r>\r\n<n/>\r\n</r>"},
        {"<r>text</r>", "<r><n/>\r\ntext</r>"},
        {"<w><r></w>", "<w><r>\r\n<n/>\r\n</r></w>"},
    };
    std::vector<std::string> built;
    for (const Case& c : cases) {
        CXmlDocument doc;
        doc.SetDocumentText(c.before);
        ASSERT_TRUE(doc.FindElement("//r")) << c.before;
        ASSERT_TRUE(doc.AddElement("n", {}, kXmlChild)) << c.before;
        EXPECT_EQ(doc.GetDocumentText(), c.after);
        ExpectMatchesFreshParse(doc, c.before);
        built.push_back(doc.GetDocumentText());
    }
    ExpectXmllintAccepts(built);
}

// ---- Paths -------------------------------------------------------------------------

const char* kPathDocument =
    "<root>"
    "<item id='1'/><item/><item id='3'><sub/></item>"
    "<group><item id='g1'><leaf>deep</leaf></item></group>"
    "<other><leaf>last</leaf></other>"
    "</root>";

// Each path is tried on a fresh document with the cursor just inside root and nothing current, so
// relative paths start at the first child of root and paths with a leading slash start at the
// document.
TEST(XmlDocumentPath, SelectsTheExpectedElements) {
    struct Case {
        const char* path;
        const char* expectedId; // id attribute or text of the match, "" when nothing
        bool found;
    };
    // An index counts matches among siblings: item[3] is the one with sub, and item[4] fails
    // because the item inside group lies a level deeper. "//", "*" and the empty path each take
    // the first element. "//" followed by two steps finds nothing, even though group holds an item
    // with a leaf.
    const Case cases[] = {
        {"item", "1", true},
        {"item[2]", "", true},
        {"item[3]", "3", true},
        {"item[4]", "", false},
        {"item[@id]", "1", true},
        {"item[sub]", "3", true},
        {"group/item", "g1", true},
        {"group/item/leaf", "deep", true},
        {"/root/other/leaf", "last", true},
        {"/root/item[3]", "3", true},
        {"/nope", "", false},
        {"//leaf", "deep", true},
        {"//item[@id]", "1", true},
        {"//item/leaf", "", false},
        {"//", "1", true},
        {"*", "1", true},
        {"", "1", true},
        {"missing", "", false},
    };
    for (const Case& c : cases) {
        CXmlDocument doc;
        doc.SetDocumentText(kPathDocument);
        ASSERT_TRUE(doc.FindElement("root"));
        ASSERT_TRUE(doc.EnterElement());
        EXPECT_EQ(doc.FindElement(c.path), c.found) << c.path;
        if (!c.found) {
            // Nothing was current before the search, and a failed search must not move the cursor,
            // so it is still 0.
            EXPECT_EQ(doc.GetCurrent(), 0) << c.path;
            continue;
        }
        // The leaf elements have no id and are recognised by their text. The second item has
        // neither, so its expected value is empty although it is found.
        CStr id = doc.GetAttribute(doc.GetCurrent(), "id");
        EXPECT_EQ(id.empty() ? doc.GetText() : id, c.expectedId) << c.path;
    }
}

// A repeated search goes on behind the current element instead of finding it again, which lets
// callers loop with FindElement until it fails.
TEST(XmlDocumentPath, SearchesContinueAfterTheCurrentElement) {
    CXmlDocument doc;
    doc.SetDocumentText(kPathDocument);
    ASSERT_TRUE(doc.FindElement("root"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement("item"));
    ASSERT_TRUE(doc.FindElement("item"));
    ASSERT_TRUE(doc.FindElement("item"));
    const int last = doc.GetCurrent();
    // The three items are used up. The failed search leaves the third one current, and the "//"
    // searches below start from there.
    EXPECT_FALSE(doc.FindElement("item"));
    EXPECT_EQ(doc.GetCurrent(), last);

    // "//" goes below the current element before it moves on.
    ASSERT_TRUE(doc.FindElement("//sub"));
    // From sub the search runs on in document order, out of the third item and into group, so
    // "deep" comes before "last". After that no leaf remains and the search fails.
    ASSERT_TRUE(doc.FindElement("//leaf"));
    EXPECT_EQ(doc.GetText(), "deep");
    ASSERT_TRUE(doc.FindElement("//leaf"));
    EXPECT_EQ(doc.GetText(), "last");
    EXPECT_FALSE(doc.FindElement("//leaf"));
    EXPECT_FALSE(doc.FindElement("//other/leaf"));

    // Parent 0 and start 0 search from the top of the document without touching the cursor. Both
    // paths must give the same position, that of the leaf holding "deep".
    EXPECT_EQ(doc.FindElementAt(0, 0, "/root/group/item/leaf"), doc.FindElementAt(0, 0, "//leaf"));
}

// Covers the three parts of the cursor: finding children moves only the child, entering and
// leaving shift the level, and saving and restoring brings all of it back.
TEST(XmlDocumentPath, ChildSearchAndMovement) {
    CXmlDocument doc;
    doc.SetDocumentText("<m><p><n>1</n><v a='x'/></p><p><n>2</n></p></m>");
    EXPECT_TRUE(doc.FindChildElement("p")); // selects the root first
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "m");
    ASSERT_TRUE(doc.EnterElement()); // child becomes current
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "p");
    ASSERT_TRUE(doc.FindChildElement("n"));
    EXPECT_EQ(doc.GetChildText(), "1");
    // Without a name the search takes the next child whatever it is called, here v after n.
    ASSERT_TRUE(doc.FindChildElement());
    EXPECT_EQ(doc.GetChildTagName(), "v");
    EXPECT_EQ(doc.GetChildAttribute("a"), "x");
    // v is the last child, so the search fails and v stays selected, the same rule as for
    // FindElement.
    EXPECT_FALSE(doc.FindChildElement());
    EXPECT_EQ(doc.GetChildTagName(), "v");
    // Moving to the second p also drops the selected child. If v were kept, the search for n would
    // not start at the first child of the new element.
    ASSERT_TRUE(doc.NextElement());
    ASSERT_TRUE(doc.FindChildElement("n"));
    EXPECT_EQ(doc.GetChildText(), "2");

    ASSERT_TRUE(doc.SavePosition()); // the child
    ASSERT_TRUE(doc.LeaveElement());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "m");
    EXPECT_FALSE(doc.LeaveElement()); // at the document level
    ASSERT_TRUE(doc.RestorePosition());
    EXPECT_EQ(doc.GetChildText(), "2");

    // The restored position has the second p current, so one step back reaches the first p and a
    // further one fails without moving.
    ASSERT_TRUE(doc.PreviousElement()); // the first p
    EXPECT_FALSE(doc.PreviousElement());
    // Leaving and entering again is a round trip: the first p becomes the child of m and then the
    // current element once more.
    ASSERT_TRUE(doc.LeaveElement());
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(doc.GetCurrent(), doc.FindElementAt(doc.GetParent(), 0, "p"));

    CXmlDocument other;
    other.SetDocumentText("<m><a/><b/><c/></m>");
    ASSERT_TRUE(other.FindElement("m"));
    ASSERT_TRUE(other.EnterElement());
    ASSERT_TRUE(other.PreviousElement()); // nothing current: the last child
    EXPECT_EQ(other.GetTagNameAt(other.GetCurrent()), "c");
    // A document in which no position was saved has nothing to restore and says so with false.
    EXPECT_FALSE(CXmlDocument().RestorePosition());
}

// ---- Reading -----------------------------------------------------------------------

TEST(XmlDocumentRead, TextAttributesAndInnerXml) {
    // Exercises reading on input that mixes node kinds and loose attribute forms. The document
    // need not be well-formed for its elements and attributes to be read.
    CXmlDocument doc;
    doc.SetDocumentText(
        "<r numberScaleUnit='kB'><t>a &amp; b<!-- no --><![CDATA[<c>]]>&#x20AC;<?p x?></t>"
        "<u a=\"1\" b='&lt;2&gt;' c=bare d><x/></u><e/></r>");
    ASSERT_TRUE(doc.FindElement("r"));
    EXPECT_EQ(doc.GetNumberScaleUnit(), "kB");
    EXPECT_EQ(doc.GetText(), ""); // it has child elements
    ASSERT_TRUE(doc.FindChildElement("t"));
    // The text is joined from its parts: the unescaped "a & b", the CDATA content "<c>" taken
    // literally, and the euro sign from its reference. The comment and the processing instruction
    // add nothing.
    EXPECT_EQ(doc.GetChildText(), "a & b<c>\xE2\x82\xAC");
    ASSERT_TRUE(doc.FindChildElement("u"));
    EXPECT_EQ(doc.GetChildAttribute("a"), "1");
    EXPECT_EQ(doc.GetChildAttribute("b"), "<2>");
    // A value without quotes is read up to the next space. An attribute without a value reads as
    // empty, exactly like the missing zz, so an empty answer does not prove that the attribute is
    // absent.
    EXPECT_EQ(doc.GetChildAttribute("c"), "bare");
    EXPECT_EQ(doc.GetChildAttribute("d"), "");
    EXPECT_EQ(doc.GetChildAttribute("zz"), "");
    ASSERT_TRUE(doc.EnterElement());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "u");
    EXPECT_EQ(doc.GetInnerXml(), "<x/>");
    ASSERT_TRUE(doc.FindElement("e"));
    EXPECT_EQ(doc.GetInnerXml(), "");
    // A position that belongs to no element, and position 0, give empty results instead of an
    // error.
    EXPECT_EQ(doc.GetTextAt(12345), "");
    EXPECT_EQ(doc.GetAttribute(0, "a"), "");
}

// ---- Changing ----------------------------------------------------------------------

TEST(XmlDocumentEdit, Attributes) {
    // Starts from a quoted, an unquoted and a valueless attribute, because each needs a different
    // stretch of the start tag replaced.
    CXmlDocument doc;
    doc.SetDocumentText("<r a='old' b=bare c><e/><f /></r>");
    ASSERT_TRUE(doc.FindElement("r"));
    ASSERT_TRUE(doc.SetAttribute("a", "say \"hi\" & <go>"));
    EXPECT_EQ(doc.GetAttribute(doc.GetCurrent(), "a"), "say \"hi\" & <go>");
    ASSERT_TRUE(doc.SetAttribute("b", "x"));
    ASSERT_TRUE(doc.SetAttribute("c", "y"));
    ASSERT_TRUE(doc.SetAttributeInt("n", -1));
    ASSERT_TRUE(doc.SetAttributeInt64("big", 9000000000123LL));
    ASSERT_TRUE(doc.FindChildElement("e"));
    ASSERT_TRUE(doc.SetChildAttributeInt("i", 3));
    ASSERT_TRUE(doc.FindChildElement("f"));
    ASSERT_TRUE(doc.SetChildAttributeInt64("j", 4));
    // Rewritten values are always put in double quotes here, whatever stood there before, and new
    // attributes go to the end of the tag. In "<f />" the old space stays and the new attribute
    // brings its own, hence the two spaces before j.
    EXPECT_EQ(doc.GetDocumentText(),
              "<r a=\"say &quot;hi&quot; &amp; &lt;go&gt;\" b=\"x\" c=\"y\" n=\"-1\" big=\"9000000000123\">"
              "<e i=\"3\"/><f  j=\"4\"/></r>");
    ExpectMatchesFreshParse(doc, "attributes");
    ExpectXmllintAccepts({doc.GetDocumentText()});
    // There is no element at position 0, and an attribute needs a name, so both calls are refused.
    EXPECT_FALSE(doc.SetAttribute(0, "a", "b"));
    EXPECT_FALSE(doc.SetAttribute(doc.GetCurrent(), "", "b"));
}

// Setting text replaces the content of a, opens the empty tag b into a pair and fills the empty
// pair c. Unlike adding a child, it writes no line breaks.
TEST(XmlDocumentEdit, SetTextAtElements) {
    CXmlDocument doc;
    doc.SetDocumentText("<r><a>old</a><b/><c></c><d><x/></d></r>");
    ASSERT_TRUE(doc.FindElement("r"));
    ASSERT_TRUE(doc.EnterElement());
    for (const char* name : {"a", "b", "c"}) {
        const int pos = doc.FindElementAt(doc.GetParent(), 0, name);
        ASSERT_TRUE(doc.SetTextAt(pos, "1<2")) << name;
    }
    // d contains an element that new text would wipe out, so the call fails and d keeps its
    // content.
    EXPECT_FALSE(doc.SetTextAt(doc.FindElementAt(doc.GetParent(), 0, "d"), "no"));
    EXPECT_EQ(doc.GetDocumentText(), "<r><a>1&lt;2</a><b>1&lt;2</b><c>1&lt;2</c><d><x/></d></r>");
    ExpectMatchesFreshParse(doc, "text");
    ExpectXmllintAccepts({doc.GetDocumentText()});
}

// Replacing content has to drop the records of old and old2 and link in those of the fragment,
// which the comparison with a fresh parse checks.
TEST(XmlDocumentEdit, InnerXmlReplacesTheContent) {
    CXmlDocument doc;
    doc.SetDocumentText("<r><a><old/><old2>t</old2></a><b/></r>");
    ASSERT_TRUE(doc.FindElement("//a"));
    ASSERT_TRUE(doc.SetInnerXml("<n1/>text<n2><n3/></n2>"));
    EXPECT_EQ(doc.GetDocumentText(), "<r><a><n1/>text<n2><n3/></n2></a><b/></r>");
    ExpectMatchesFreshParse(doc, "inner");
    // This relative search works only because a is still current under r after its content was
    // replaced.
    ASSERT_TRUE(doc.FindElement("b"));
    ASSERT_TRUE(doc.AddChildDocument("<c/>"));
    EXPECT_EQ(doc.GetDocumentText(), "<r><a><n1/>text<n2><n3/></n2></a><b><c/></b></r>");
    ExpectXmllintAccepts({doc.GetDocumentText()});
    // The unended start tag makes the call answer false, yet the fragment still goes in. The
    // records must then match what a parse of the ill-formed text gives.
    EXPECT_FALSE(doc.SetInnerXml("<open>"));
    ExpectMatchesFreshParse(doc, "broken fragment");
}

// Shows what the answer of InsertDocument means: it tells whether the fragment is a well-formed
// document by itself, not whether it was inserted.
TEST(XmlDocumentEdit, InsertDocumentAfterTheCurrentElement) {
    CXmlDocument doc;
    doc.SetDocumentText("<r>\r\n<a/>\r\n<z/>\r\n</r>");
    ASSERT_TRUE(doc.FindElement("//a"));
    // Only the root element goes in, without the declaration in front of it, and it lands on a
    // line of its own behind a.
    EXPECT_TRUE(doc.InsertDocument("<?xml version='1.0'?>\r\n<n><m/></n>\r\n"));
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "n");
    EXPECT_EQ(doc.GetDocumentText(), "<r>\r\n<a/>\r\n<n><m/></n>\r\n<z/>\r\n</r>");
    // Both elements are inserted despite the false answer, and the first of them becomes current.
    // The last insert shows this, as its start tag lands between p and q.
    EXPECT_FALSE(doc.InsertDocument("<p/><q/>")); // sound, but two elements
    EXPECT_EQ(doc.GetDocumentText(), "<r>\r\n<a/>\r\n<n><m/></n>\r\n<p/><q/>\r\n<z/>\r\n</r>");
    ExpectMatchesFreshParse(doc, "insert");
    ExpectXmllintAccepts({doc.GetDocumentText()});
    EXPECT_FALSE(doc.InsertDocument("<s>")); // goes in as given
    EXPECT_EQ(doc.GetDocumentText(), "<r>\r\n<a/>\r\n<n><m/></n>\r\n<p/><s><q/>\r\n<z/>\r\n</r>");
}

// Covers where the cursor goes after a removal, what happens to the white space around the
// element, and whether a saved position outlives the removal of another element.
TEST(XmlDocumentEdit, RemovingElements) {
    CXmlDocument doc;
    doc.SetDocumentText("<r>\r\n<a/>\r\n<b>x</b>\r\n<c/>\r\n</r>");
    ASSERT_TRUE(doc.FindElement("r"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement("a"));
    // The line break of a goes with it, so no blank line is left. No element comes before a, so
    // nothing is current afterwards.
    ASSERT_TRUE(doc.RemoveElement());
    EXPECT_EQ(doc.GetCurrent(), 0);
    EXPECT_EQ(doc.GetDocumentText(), "<r>\r\n<b>x</b>\r\n<c/>\r\n</r>");
    ExpectMatchesFreshParse(doc, "remove first");
    ASSERT_TRUE(doc.FindElement("c"));
    // Here b comes before the removed element and takes over as current.
    ASSERT_TRUE(doc.RemoveElement());
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "b");
    EXPECT_EQ(doc.GetDocumentText(), "<r>\r\n<b>x</b>\r\n</r>");
    ExpectXmllintAccepts({doc.GetDocumentText()});

    doc.SetDocumentText("<r><a>t</a> tail<b/></r>");
    const int a = doc.FindElementAt(0, 0, "//a");
    ASSERT_TRUE(doc.FindElement("r"));
    ASSERT_TRUE(doc.FindChildElement("b"));
    doc.SavePosition();
    // a is the first child, so there is no element before it and 0 is expected. The removal goes
    // by position, independent of the cursor, which is on r and b.
    EXPECT_EQ(doc.RemoveElementAt(a), 0);
    EXPECT_EQ(doc.GetDocumentText(), "<r> tail<b/></r>"); // white space before text stays
    // The saved child lies behind the removed text, so restoring it shows that the saved position
    // still names b after the offsets moved.
    ASSERT_TRUE(doc.RestorePosition());
    EXPECT_EQ(doc.GetChildTagName(), "b");
    EXPECT_EQ(doc.RemoveElementAt(doc.GetChild()), 0);
    EXPECT_FALSE(doc.RestorePosition()); // it was removed
    EXPECT_EQ(doc.RemoveElementAt(0), 0);
    ExpectMatchesFreshParse(doc, "remove at");
}

// A stored value may hold what no document may: every writer of the document
// mends it, so that what was written is read back well-formed.
TEST(XmlDocumentEdit, WrittenValuesStayReadable) {
    // The length is passed explicitly because the zero byte would otherwise end the literal.
    // "\x01" stands apart from the following "c", which is a hex digit and would become part of
    // the escape.
    const std::string value = std::string("a\0b", 3) + "\x01" + "c\xEF\xBF\xBF&#1;\xFF";
    // The zero byte, \x01 and U+FFFF each become "?", and the stray \xFF is dropped. "&#1;" is
    // plain text here: its ampersand is escaped on writing, so it reads back unchanged.
    const std::string mended = "a?b?c?&#1;";
    CXmlDocument doc;
    ASSERT_TRUE(doc.AddElement("r"));
    ASSERT_TRUE(doc.EnterElement());
    ASSERT_TRUE(doc.AddElement("text", value));
    ASSERT_TRUE(doc.SetAttribute("a", value));
    ASSERT_TRUE(doc.AddElement("cdata", value, kXmlCdata));
    ASSERT_TRUE(doc.AddElement("set"));
    ASSERT_TRUE(doc.SetTextAt(doc.GetCurrent(), value));
    CXmlDocument fresh;
    ASSERT_TRUE(fresh.SetDocument(doc.GetDocumentText())) << fresh.GetResultText();
    // The paths are in document order because each "//" search continues behind the element found
    // before.
    for (const char* path : {"//text", "//cdata", "//set"}) {
        ASSERT_TRUE(fresh.FindElement(path)) << path;
        EXPECT_EQ(fresh.GetText(), mended) << path;
    }
    const int text = fresh.FindElementAt(0, 0, "//text");
    ASSERT_TRUE(text);
    EXPECT_EQ(fresh.GetAttribute(text, "a"), mended);
    ExpectXmllintAccepts({doc.GetDocumentText()});

    // The text of a comment, CDATA section or processing instruction.
    for (const char* node : {"<!--n-->", "<![CDATA[n]]>", "<?p n?>"}) {
        doc.SetDocument(std::string("<r>") + node + "<b/></r>");
        ASSERT_TRUE(doc.FindElement("//b"));
        ASSERT_TRUE(doc.RemoveNodeAt());
        // A processing instruction needs a target name ahead of its text, so "p " is put first for
        // that node. The second character of the markup tells it from the comment and the CDATA
        // section.
        ASSERT_TRUE(doc.SetTextAt(doc.GetCurrent(), node[1] == '?' ? "p " + value : value)) << node;
        EXPECT_TRUE(fresh.SetDocument(doc.GetDocumentText())) << node << ": " << fresh.GetResultText();
    }
}

// RemoveNodeAt steps back to the node before the removed one, which may be a comment, text or
// CDATA and not just an element. The test uses this to put the cursor on such nodes.
TEST(XmlDocumentEdit, NodesBetweenElements) {
    CXmlDocument doc;
    doc.SetDocumentText("<r><a/><!--note--><b/></r>");
    ASSERT_TRUE(doc.FindElement("//b"));
    ASSERT_TRUE(doc.RemoveNodeAt()); // removes b, lands on the comment
    EXPECT_EQ(doc.GetNodeType(), kXmlNodeComment);
    EXPECT_EQ(doc.GetText(), "note");
    ASSERT_TRUE(doc.SetTextAt(doc.GetCurrent(), "changed"));
    // "-->" would end the comment early and turn the rest into content, so the text is refused and
    // "changed" stays.
    EXPECT_FALSE(doc.SetTextAt(doc.GetCurrent(), "bad -->"));
    EXPECT_EQ(doc.GetDocumentText(), "<r><a/><!--changed--></r>");
    ASSERT_TRUE(doc.RemoveNodeAt()); // the comment; then the element before it
    EXPECT_EQ(doc.GetNodeType(), kXmlNodeStartTag);
    EXPECT_EQ(doc.GetTagNameAt(doc.GetCurrent()), "a");
    EXPECT_EQ(doc.GetDocumentText(), "<r><a/></r>");
    ExpectMatchesFreshParse(doc, "nodes");
    ExpectXmllintAccepts({doc.GetDocumentText()});

    doc.SetDocumentText("<?xml version='1.0'?><r>x<![CDATA[c]]><e/></r>");
    ASSERT_TRUE(doc.FindElement("//e"));
    ASSERT_TRUE(doc.RemoveNodeAt());
    EXPECT_EQ(doc.GetNodeType(), kXmlNodeCdata);
    // A single section cannot hold its own end mark. This call refuses it, whereas XmlCdata would
    // split the text over two sections.
    EXPECT_FALSE(doc.SetTextAt(doc.GetCurrent(), "]]>"));
    ASSERT_TRUE(doc.SetTextAt(doc.GetCurrent(), "d"));
    ASSERT_TRUE(doc.RemoveNodeAt());
    EXPECT_EQ(doc.GetNodeType(), kXmlNodeText);
    EXPECT_EQ(doc.GetText(), "x");
    // Once the section is gone the plain text before it is current, and text is escaped on
    // writing, so "<" becomes "&lt;".
    ASSERT_TRUE(doc.SetTextAt(doc.GetCurrent(), "a<b"));
    EXPECT_EQ(doc.GetDocumentText(), "<?xml version='1.0'?><r>a&lt;b</r>");
    ExpectXmllintAccepts({doc.GetDocumentText()});
    ASSERT_TRUE(doc.LeaveElement());
    ASSERT_TRUE(doc.RemoveNodeAt()); // the root; the declaration before it
    EXPECT_EQ(doc.GetNodeType(), kXmlNodeProcessing);
    // The declaration takes attributes like a start tag: encoding is new and goes to the end,
    // while version is replaced where it stands, so it remains first.
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrent(), "encoding", "UTF-8"));
    ASSERT_TRUE(doc.SetAttribute(doc.GetCurrent(), "version", "1.1"));
    EXPECT_EQ(doc.GetDocumentText(), "<?xml version=\"1.1\" encoding=\"UTF-8\"?>");
}

TEST(XmlDocumentEdit, AssignAndCopyAreDeep) {
    CXmlDocument doc;
    doc.SetDocumentText("<r><a/></r>");
    ASSERT_TRUE(doc.FindElement("r"));
    doc.SavePosition();
    CXmlDocument copy(doc);
    CXmlDocument assigned;
    assigned = doc;
    // Changing the source after copying reveals shared storage: if the copies used the same text
    // or records, x would show up in them.
    ASSERT_TRUE(doc.SetAttribute("x", "1"));
    for (CXmlDocument* d : {&copy, &assigned}) {
        EXPECT_EQ(d->GetDocumentText(), "<r><a/></r>");
        EXPECT_EQ(d->GetTagNameAt(d->GetCurrent()), "r");
        // The saved position is copied along with the cursor, so it can be restored in a copy that
        // never saved one itself.
        ASSERT_TRUE(d->RestorePosition());
        ASSERT_TRUE(d->AddElement("b", {}, kXmlChild | kXmlNoLineBreak));
        EXPECT_EQ(d->GetDocumentText(), "<r><a/><b/></r>");
        ExpectMatchesFreshParse(*d, "copy");
        ExpectXmllintAccepts({d->GetDocumentText()});
    }
}

// ---- Randomised edits ---------------------------------------------------------------

class RandomEditor {
public:
    // The seed alone decides the picks, so the seed and step printed with a failure are enough to
    // find the edit again.
    explicit RandomEditor(uint32_t seed) : m_rng(seed) {}

    std::string Text() {
        // The pieces are markup characters, the CDATA end mark, multi-byte characters and text
        // that looks like references. All are valid UTF-8 and allowed in XML. A piece that the
        // writers mend, such as a control character, would break the checks that text reads back
        // exactly.
        static const char* const pieces[] = {
            "a",    " ",     "<",        ">",   "&", "'", "\"", "]]>", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
            "\r\n", "&amp;", "&#x20AC;", "text"};
        std::string s;
        const int n = Pick(6);
        for (int i = 0; i < n; ++i) s += pieces[Pick(std::size(pieces))];
        return s;
    }
    std::string Name() {
        // No name starts with "open", which is kept for the unended elements of the random edits.
        static const char* const names[] = {"a", "b", "item", "x:y", "_u", "\xC3\xA9l"};
        return names[Pick(std::size(names))];
    }
    // A well-formed fragment with one or more top-level elements.
    std::string Fragment(int depth = 0) {
        std::string s;
        // The outermost call makes one or two elements so that a fragment is never empty. Nested
        // calls make none to two, and recursion stops at depth 3.
        const int count = depth == 0 ? 1 + Pick(2) : Pick(3);
        for (int i = 0; i < count; ++i) {
            const std::string name = Name();
            switch (Pick(4)) {
                case 0:
                    s += "<" + name + "/>";
                    break;
                case 1:
                    // The attribute value stands in double quotes, so quotes in it have to be
                    // escaped. In element text they may stay as they are.
                    s += "<" + name + " k=\"" + std::string(XmlEscape(Text(), kXmlEscapeQuotes)) + "\">" +
                         std::string(XmlEscape(Text(), 0)) + "</" + name + ">";
                    break;
                case 2:
                    s += "<" + name + ">" + (depth < 3 ? Fragment(depth + 1) : "") + "<!--c-->" + "</" + name + ">";
                    break;
                default:
                    s += "<" + name + ">" + std::string(XmlCdata(Text())) + "<?pi d?></" + name + ">";
                    break;
            }
            if (Pick(2)) s += "\r\n";
        }
        return s;
    }
    // Gives a number from 0 to n - 1, so n must not be 0. The slight bias of the remainder does
    // not matter here.
    int Pick(size_t n) { return static_cast<int>(m_rng() % n); }

private:
    std::mt19937 m_rng;
};

// Runs random edit sequences; with unended elements some added elements have
// no end tag (each under a name of its own, since a later end tag of the same
// name would rightly be matched to the nearest one by a fresh parse).
void RunRandomEdits(uint32_t firstSeed, uint32_t seeds, bool unended, std::vector<std::string>& finals) {
    for (uint32_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
        RandomEditor rnd(seed);
        CXmlDocument doc;
        ASSERT_TRUE(doc.AddElement("root"));
        for (int step = 0; step < 120; ++step) {
            // Edits add, remove and may renumber records, so the list is collected anew for each
            // step. It holds at least the root, which no step removes.
            const std::vector<int> elements = Inspector::Elements(doc);
            const int target = elements[rnd.Pick(elements.size())];
            // Put the cursor on the target (the root stays the only top-level element).
            const int parent = Inspector::ParentOf(doc, target);
            Inspector::SetCursor(doc, parent, target, 0);
            const std::string what = "seed " + std::to_string(seed) + " step " + std::to_string(step);
            // Adds take two of the eight numbers and removals the last two, which keeps the
            // documents growing and shrinking. The other four numbers go to attributes, text,
            // inner markup and insertion.
            switch (rnd.Pick(8)) {
                case 0:
                case 1: {
                    static const int flagChoices[] = {
                        0,          kXmlCdata, kXmlNoLineBreak,        kXmlSpaceBeforeSlash, kXmlEscapeQuotes,
                        kXmlBefore, kXmlChild, kXmlChild | kXmlBefore, kXmlNoEndTag,         kXmlNoEndTag | kXmlChild};
                    // The two choices without an end tag have to stay last in the list: when
                    // unended elements are not wanted, the pick covers just the first eight of the
                    // ten.
                    int flags = flagChoices[rnd.Pick(std::size(flagChoices) - (unended ? 0 : 2))];
                    // An element beside the root would be a second top-level element, so at the
                    // root the new one is made a child.
                    if (parent == 0) flags |= kXmlChild;
                    const bool noEnd = (flags & kXmlNoEndTag) != 0;
                    // About two adds in three try some text. Unended elements get none, because
                    // AddElement refuses text for them.
                    const std::string text = rnd.Pick(3) && !noEnd ? rnd.Text() : std::string();
                    const std::string name = noEnd ? "open" + std::to_string(step) : rnd.Name();
                    ASSERT_TRUE(doc.AddElement(name, text, flags)) << what;
                    // The flag decides which part of the cursor the new element ends up in.
                    const int added = (flags & kXmlChild) ? doc.GetChild() : doc.GetCurrent();
                    ASSERT_EQ(doc.GetTextAt(added), text) << what;
                    break;
                }
                case 2: {
                    const std::string value = rnd.Text();
                    const std::string name = rnd.Pick(2) ? "k" : "v";
                    ASSERT_TRUE(doc.SetAttribute(target, name, value)) << what;
                    ASSERT_EQ(doc.GetAttribute(target, name), value) << what;
                    break;
                }
                case 3:
                    // SetTextAt refuses an element that has child elements, so those targets are
                    // passed over.
                    if (!Inspector::HasChildren(doc, target)) {
                        const std::string text = rnd.Text();
                        ASSERT_TRUE(doc.SetTextAt(target, text)) << what;
                        ASSERT_EQ(doc.GetTextAt(target), text) << what;
                    }
                    break;
                case 4:
                    // The root's content is replaced only about half the time, as doing so
                    // discards everything built so far.
                    if (parent != 0 || rnd.Pick(2)) {
                        Inspector::SetCursor(doc, parent, target, 0);
                        ASSERT_TRUE(doc.SetInnerXml(rnd.Fragment())) << what;
                    }
                    break;
                case 5:
                    if (parent != 0) {
                        const std::string fragment = rnd.Fragment();
                        CXmlDocument probe;
                        probe.SetDocument(fragment);
                        // The expected answer comes from parsing the fragment alone: with two
                        // top-level elements it is inserted but reported as false.
                        ASSERT_EQ(doc.InsertDocument(fragment), probe.IsWellFormed()) << what;
                    }
                    break;
                default:
                    if (parent != 0) {
                        if (rnd.Pick(2))
                            ASSERT_TRUE(doc.RemoveElement()) << what;
                        else
                            doc.RemoveElementAt(target);
                    }
                    break;
            }
            ExpectMatchesFreshParse(doc, what);
            // A fatal failure inside the helper does not leave this function, so without this
            // check the run would go on editing a document already known to be wrong.
            if (testing::Test::HasFatalFailure()) return;
        }
        // Documents with unended elements are not meant for xmllint, so finals receives the text
        // only from runs without them.
        if (!unended) {
            EXPECT_TRUE(doc.IsWellFormed());
            finals.push_back(doc.GetDocumentText());
        }
    }
}

TEST(XmlDocumentEdit, RandomEditsMatchAFreshParseAfterEveryStep) {
    std::vector<std::string> finals;
    // 40 seeds with 120 steps each make up to 4800 edits, and each step is compared with a fresh
    // parse.
    RunRandomEdits(1, 40, false, finals);
    ExpectXmllintAccepts(finals);
}

// Cut-off fragments make the document ill formed; the records must still
// hang together and every later edit must keep working.
TEST(XmlDocumentEdit, BrokenFragmentsKeepTheRecordsConsistent) {
    RandomEditor rnd(77);
    for (int round = 0; round < 300; ++round) {
        CXmlDocument doc;
        doc.SetDocumentText("<r>\r\n<a><x/></a>\r\n<b/>\r\n</r>");
        const std::string fragment = rnd.Fragment();
        // The cut can fall anywhere, including inside a tag or a multi-byte character. Adding 1 to
        // the size lets the whole fragment come up too.
        const std::string cut = fragment.substr(0, rnd.Pick(fragment.size() + 1));
        ASSERT_TRUE(doc.FindElement("//a"));
        // Odd rounds replace the content of a, even rounds insert behind it, so both ways in meet
        // broken markup.
        if (round % 2)
            doc.SetInnerXml(cut);
        else
            doc.InsertDocument(cut);
        ASSERT_EQ(Inspector::CheckLinks(doc), "") << cut;
        // The fragment must be in the text byte for byte, even when it is broken.
        ASSERT_NE(doc.GetDocumentText().find(cut), std::string::npos);
        // The fragment may hold a b of its own, so this is not always the b of the starting
        // document. The edits below have to work on either.
        ASSERT_TRUE(doc.FindElement("//b")) << cut;
        ASSERT_TRUE(doc.AddElement("c", "t", kXmlChild));
        ASSERT_TRUE(doc.SetAttribute("k", "v"));
        ASSERT_NE(doc.RemoveElementAt(doc.GetChild()), -1);
        ASSERT_EQ(Inspector::CheckLinks(doc), "") << cut;
    }
}

TEST(XmlDocumentEdit, RandomEditsWithUnendedElementsMatchAFreshParse) {
    std::vector<std::string> finals;
    // The second run uses seeds 1000 to 1039 and allows unended elements. Its list of finals stays
    // empty, as the comparison with a fresh parse is the whole check.
    RunRandomEdits(1000, 40, true, finals);
}

} // namespace
