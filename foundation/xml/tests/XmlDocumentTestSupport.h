/*
 * Gives tests a view below the public face of CXmlDocument and a second opinion from xmllint. The
 * inspector reads the element records directly: one walk turns them into comparable text, another
 * checks that parent, child and sibling links agree with each other and with the text. Record 0
 * stands for the whole document, so index 0 in a link means "none" and ends the loops. The xmllint
 * helpers write texts to a temporary folder and judge them by the exit status of the tool.
 */
#pragma once
// Test access to the element records of CXmlDocument and an xmllint check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/xml/XmlDocument.h"
#include "testsupport/TestSupport.h"

class XmlDocumentInspector {
public:
    // Every element in document order with its level, offsets and whether it
    // was left without end tag: two documents with equal trees print alike.
    static std::string Tree(const CXmlDocument& d) {
        std::string out;
        if (d.m_used == 0) return out;
        for (int p = d.Rec(0).firstChild; p; p = d.NextInDocument(p)) {
            const XmlElementRecord& r = d.Rec(p);
            // An element at offset 0 with length 7, a 3 character start tag and a 4 character end
            // tag gives "0+7 s3 e4" after its level and tag name.
            out += std::to_string(r.level) + " " + std::string(d.TagName(p)) + " " + std::to_string(r.start) + "+" +
                   std::to_string(r.length) + " s" + std::to_string(r.startTagLength) + " e" +
                   std::to_string(r.endTagLength) + ((r.flags & XmlElementRecord::kNotEnded) ? " open" : "") + "\n";
        }
        return out;
    }

    // The link invariants every operation must keep; returns the first broken one.
    static std::string CheckLinks(const CXmlDocument& d) {
        if (d.m_used == 0) return {};
        if (d.Rec(0).length != d.m_text.size()) return "document length";
        // An explicit stack replaces recursion, so deep nesting cannot exhaust the call stack.
        // Siblings are checked in order, but their subtrees are visited last one first.
        std::vector<int> todo{0};
        while (!todo.empty()) {
            const int p = todo.back();
            todo.pop_back();
            const XmlElementRecord& r = d.Rec(p);
            if (r.flags & XmlElementRecord::kFree) return "free record linked: " + std::to_string(p);
            const int first = r.firstChild;
            int last = 0;
            for (int c = first; c; c = d.Rec(c).nextSibling) {
                const XmlElementRecord& cr = d.Rec(c);
                if (cr.parent != p) return "parent of " + std::to_string(c);
                if (((cr.flags & XmlElementRecord::kFirstChild) != 0) != (c == first)) return "first flag";
                // The first child is exempt because its prevSibling holds the last child, which is
                // tested after the loop. With children 3, 5 and 8, record 5 points back to 3, 8 to
                // 5, and 3 to 8; an only child points to itself.
                if (c != first && cr.prevSibling != last) return "prev link";
                if (cr.level != r.level + 1) return "level of " + std::to_string(c);
                // Offsets count from the start of the text, not of the parent: under a parent at
                // 10 with a 3 character start tag, a child starts at 13 or later. Children of
                // record 0 are held only to the end of the text.
                if (p && (cr.start < r.start + r.startTagLength || cr.start + cr.length > r.start + r.length))
                    return "child outside parent";
                if (cr.start + cr.length > d.m_text.size()) return "past the text";
                last = c;
                todo.push_back(c);
            }
            if (first && d.Rec(first).prevSibling != last) return "last child link";
        }
        return {};
    }

    // Places the cursor at the given record indices without checking that they belong together.
    static void SetCursor(CXmlDocument& d, int parent, int current, int child) {
        d.m_parent = parent;
        d.m_current = current;
        d.m_child = child;
        d.ClearNode();
    }

    // Same order as the lines of Tree, so entry i is the element on line i.
    static std::vector<int> Elements(const CXmlDocument& d) {
        std::vector<int> out;
        if (d.m_used == 0) return out;
        for (int p = d.Rec(0).firstChild; p; p = d.NextInDocument(p)) out.push_back(p);
        return out;
    }

    static bool HasChildren(const CXmlDocument& d, int pos) { return d.Rec(pos).firstChild != 0; }
    static int ParentOf(const CXmlDocument& d, int pos) { return d.Rec(pos).parent; }
    static bool NotEnded(const CXmlDocument& d, int pos) {
        return (d.Rec(pos).flags & XmlElementRecord::kNotEnded) != 0;
    }
};

// Writes each text to a file and lets xmllint judge them one by one: each
// must be refused.
inline void ExpectXmllintRefusesEach(const std::vector<std::string>& documents) {
    qmtest::TempDir dir("qmxml");
    for (size_t i = 0; i < documents.size(); ++i) {
        auto path = dir.WriteFile("doc" + std::to_string(i) + ".xml", documents[i]);
        const std::string command = "xmllint --noout '" + path.string() + "' 2>/dev/null";
        // One run per text, because a shared exit status would let one refused text hide another
        // that was accepted.
        EXPECT_NE(std::system(command.c_str()), 0) << documents[i];
    }
}

// Writes each text to a file and lets xmllint judge them all at once.
inline void ExpectXmllintAccepts(const std::vector<std::string>& documents) {
    qmtest::TempDir dir("qmxml");
    std::string command = "xmllint --noout";
    for (size_t i = 0; i < documents.size(); ++i) {
        auto path = dir.WriteFile("doc" + std::to_string(i) + ".xml", documents[i]);
        command += " '" + path.string() + "'";
    }
    // popen captures standard output only, so the error messages are joined to it to appear in a
    // failure.
    command += " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        // Reading to the end before pclose keeps xmllint from blocking on a full pipe. Longer
        // lines arrive in pieces and are joined again.
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
        const int status = pclose(pipe);
        EXPECT_EQ(status, 0) << output;
    } else {
        ADD_FAILURE() << "cannot run xmllint";
    }
}
