// Editing operations of CXmlDocument. Each edit replaces bytes in the one
// text, then moves the offsets of the records that follow and grows or
// shrinks the elements around it.
#include <string>

#include "foundation/xml/XmlDocument.h"

namespace {
constexpr std::string_view kCrLf = "\r\n";

size_t SkipBlanks(const std::string& text, size_t pos) {
    while (pos < text.size() && IsXmlBlank(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}
} // namespace

// Where new markup went: linked under parent after child `after` (0: first).
struct CXmlDocument::Placement {
    int parent = 0;
    int after = 0;
    // Offset of the markup in the text as it is after the insertion, past any bytes put in front
    // of it such as ">" and CR LF.
    size_t markupOffset = 0;
};

// Inserts markup (and CR LF when asked) among the children of parent, after
// sibling (or before it), opening a parent that was written empty or without
// an end tag. Records are shifted; the caller links the new ones.
bool CXmlDocument::Place(int parent, int sibling, bool before, std::string_view markup, bool lineBreak,
                         Placement& where) {
    if (m_used == 0) return false;
    if (parent != 0 && !IsElement(parent)) return false;
    if (sibling != 0 && (!IsElement(sibling) || Rec(sibling).parent != parent)) return false;
    // Without a sibling, "after" means after the last child and "before" means before the first.
    // Under a parent without child elements sibling stays 0.
    if (!before && !sibling) sibling = LastChild(parent);
    if (before && !sibling) sibling = Rec(parent).firstChild;

    std::string insert;
    insert.reserve(markup.size() + 4);
    size_t offset;
    size_t removed = 0;
    bool opened = false;
    where.parent = parent;

    if (sibling) {
        const XmlElementRecord& s = Rec(sibling);
        if (before) {
            offset = s.start;
            where.after = (s.flags & XmlElementRecord::kFirstChild) ? 0 : s.prevSibling;
        } else {
            offset = s.start + s.length;
            // Blanks behind the sibling are stepped over when markup or the end of the text
            // follows, so in "<a/>\r\n<b/>" new markup goes in at 6, on its own line. Before
            // character text it goes directly behind the sibling, and the blanks stay part of that
            // text.
            const size_t next = SkipBlanks(m_text, offset);
            if (next == m_text.size() || m_text[next] == '<') offset = next;
            where.after = sibling;
        }
        where.markupOffset = offset;
        insert.append(markup);
        if (lineBreak) insert.append(kCrLf);
    } else {
        where.after = 0;
        if (parent == 0) {
            offset = m_text.size();
            where.markupOffset = offset;
            insert.append(markup);
            if (lineBreak) insert.append(kCrLf);
        } else {
            XmlElementRecord& p = Rec(parent);
            const std::string_view name = TagName(parent);
            const bool notEnded = (p.flags & XmlElementRecord::kNotEnded) != 0;
            if (IsEmptyTag(parent) || notEnded) {
                // Open it: close the start tag with ">", then CR LF, the markup and an end tag.
                opened = true;
                offset = p.start + p.startTagLength;
                if (!notEnded) {
                    // Cuts off "/>". For "<a/>" at offset 0, the two bytes at 2 give way to ">",
                    // CR LF, "<b/>", CR LF and "</a>": 13 bytes in, 2 out, and the markup starts
                    // at 5.
                    offset -= 2;
                    removed = 2;
                }
                insert.append(notEnded ? "\r\n" : ">\r\n");
                where.markupOffset = offset + insert.size();
                insert.append(markup);
                if (lineBreak) insert.append(kCrLf);
                insert.append("</").append(name).append(">");
            } else {
                offset = p.start + p.startTagLength;
                // An element with nothing between its tags gets a line break after the start tag.
                // Content that is already there stays, behind the new markup.
                if (p.length == p.startTagLength + p.endTagLength) insert.append(kCrLf);
                where.markupOffset = offset + insert.size();
                insert.append(markup);
                if (lineBreak) insert.append(kCrLf);
            }
        }
    }

    // No record has been changed so far, so a refusal can return without undoing anything.
    if (!ReplaceText(offset, removed, insert)) return false;
    const int64_t delta = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(removed);
    if (opened) {
        XmlElementRecord& p = Rec(parent);
        if (removed) p.startTagLength -= 1; // "/>" became ">"
        p.endTagLength = static_cast<uint32_t>(TagName(parent).size() + 3);
        p.flags &= ~XmlElementRecord::kNotEnded;
    }
    // Runs before the caller links the new record: that record's start is already its final offset
    // and must not be moved by delta.
    ShiftAfterGap(parent, where.after, delta);
    return true;
}

bool CXmlDocument::AddElement(std::string_view name, std::string_view text, int flags) {
    if (name.empty() || m_used == 0) return false;
    if ((flags & kXmlNoEndTag) && !text.empty()) return false;
    const bool asChild = (flags & kXmlChild) != 0;
    int parent, sibling;
    if (asChild) {
        if (!IsElement(m_current)) return false;
        parent = m_current;
        // With no child selected this is 0, and Place then goes by the last child, or by the first
        // one with kXmlBefore.
        sibling = m_child;
    } else {
        parent = m_parent;
        sibling = m_current;
    }

    std::string markup;
    markup.reserve(name.size() * 2 + text.size() + 8);
    // The name is written as given, without escaping or a check, so it has to be a valid XML name.
    // The text does go through XmlEscapeAppend or XmlCdataAppend.
    markup.append("<").append(name);
    size_t startTag;
    size_t endTag = 0;
    // An empty text takes one of the short forms, so "<b></b>" is not produced. With "b" and "x"
    // the markup is "<b>x</b>": startTag 3, endTag 4, length 8.
    if (!text.empty()) {
        markup.append(">");
        startTag = markup.size();
        if (flags & kXmlCdata)
            XmlCdataAppend(markup, text);
        else
            XmlEscapeAppend(markup, text, flags);
        markup.append("</").append(name).append(">");
        endTag = name.size() + 3;
    } else if (flags & kXmlNoEndTag) {
        markup.append(">");
        startTag = markup.size();
    } else {
        markup.append((flags & kXmlSpaceBeforeSlash) ? " />" : "/>");
        startTag = markup.size();
    }

    Placement where;
    // Comes before NewRecord so that a refused insertion leaves no unused record behind.
    if (!Place(parent, sibling, (flags & kXmlBefore) != 0, markup, !(flags & kXmlNoLineBreak), where)) return false;
    const int rec = NewRecord();
    XmlElementRecord& r = Rec(rec);
    r.start = static_cast<uint32_t>(where.markupOffset);
    r.length = static_cast<uint32_t>(markup.size());
    r.startTagLength = static_cast<uint32_t>(startTag);
    r.endTagLength = static_cast<uint32_t>(endTag);
    r.level = Rec(where.parent).level + 1;
    if (flags & kXmlNoEndTag) r.flags |= XmlElementRecord::kNotEnded;
    LinkAfter(where.parent, where.after, rec);
    // The cursor moves to the new element, so repeated calls without kXmlBefore add elements in
    // the order of the calls.
    if (asChild) {
        m_child = rec;
    } else {
        m_current = rec;
        m_child = 0;
    }
    ClearNode();
    return true;
}

bool CXmlDocument::AddElementInt(std::string_view name, int value, int flags) {
    // The temporary string lives until the call has returned, so the view made from it stays
    // valid.
    return AddElement(name, std::to_string(value), flags);
}

bool CXmlDocument::AddElementInt64(std::string_view name, int64_t value, int flags) {
    return AddElement(name, std::to_string(value), flags);
}

bool CXmlDocument::AddChildElementInt(std::string_view name, int value) {
    return AddElement(name, std::to_string(value), kXmlChild);
}

// ---- Attributes ---------------------------------------------------------------

bool CXmlDocument::SetAttribute(int position, std::string_view name, std::string_view value) {
    if (name.empty() || m_used == 0) return false;
    std::string quoted = "\"";
    // The value goes between double quotes whatever quote stood there before, so kXmlEscapeQuotes
    // is needed to keep a quote inside the value from ending it early.
    XmlEscapeAppend(quoted, value, kXmlEscapeQuotes);
    quoted.append("\"");

    size_t off = 0, len = 0;
    char quote = 0;
    bool valued = false;
    size_t at = 0, removed = 0;
    std::string insert;

    if (position == m_current && NonElementNodeSelected()) {
        // A pseudo-attribute of the selected processing instruction.
        if (m_nodeType != kXmlNodeProcessing || m_nodeLength < 4) return false;
        // Skips "<?" and the target name, so that the target is not taken for a pseudo-attribute.
        size_t begin = m_nodeOffset + 2;
        while (begin < m_nodeOffset + m_nodeLength - 2 && !IsXmlNameEnd(static_cast<unsigned char>(m_text[begin])))
            ++begin;
        const size_t end = m_nodeOffset + m_nodeLength - 2;
        if (FindPiAttribute(begin, end, name, off, len, quote, valued)) {
            at = off;
            removed = valued ? len : 0;
            insert = valued ? quoted : "=" + quoted;
        } else {
            // A pseudo-attribute that is not there yet is added directly before the closing "?>".
            at = end;
            insert.append(" ").append(name).append("=").append(quoted);
        }
        const int type = m_nodeType;
        const uint32_t nodeOffset = m_nodeOffset, nodeLength = m_nodeLength;
        ClearNode(); // the edit lies inside the node: keep it selected
        const bool replaced = ReplaceText(at, removed, insert);
        m_nodeType = type;
        m_nodeOffset = nodeOffset;
        m_nodeLength = nodeLength;
        if (!replaced) return false;
        const int64_t delta = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(removed);
        m_nodeLength = static_cast<uint32_t>(m_nodeLength + delta);
        // The node lies between m_current and the next element, so the records behind m_current
        // move and m_current itself stays.
        ShiftAfterGap(m_parent, m_current, delta);
        return true;
    }

    if (!IsElement(position)) return false;
    const XmlElementRecord& r = Rec(position);
    if (FindAttribute(position, name, off, len, quote, valued)) {
        at = off; // the value, or just after a name without one
        removed = valued ? len : 0;
        insert = valued ? quoted : "=" + quoted;
    } else {
        // A new attribute goes before "/>" or ">". In "<a/>" that is offset 2; adding b with the
        // value c inserts 6 bytes, and startTagLength goes from 4 to 10.
        at = r.start + r.startTagLength - (IsEmptyTag(position) ? 2 : 1);
        insert.append(" ").append(name).append("=").append(quoted);
    }
    if (!ReplaceText(at, removed, insert)) return false;
    const int64_t delta = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(removed);
    XmlElementRecord& w = Rec(position);
    w.startTagLength = static_cast<uint32_t>(w.startTagLength + delta);
    w.length = static_cast<uint32_t>(w.length + delta);
    // A start tag that changes its length moves the element's own children as well as what follows
    // the element.
    ShiftChildren(position, delta);
    ShiftFollowing(position, delta);
    return true;
}

bool CXmlDocument::SetAttribute(std::string_view name, std::string_view value) {
    return SetAttribute(m_current, name, value);
}

bool CXmlDocument::SetAttributeInt(std::string_view name, int value) {
    return SetAttribute(m_current, name, std::to_string(value));
}

bool CXmlDocument::SetAttributeInt64(std::string_view name, int64_t value) {
    return SetAttribute(m_current, name, std::to_string(value));
}

bool CXmlDocument::SetChildAttributeInt(std::string_view name, int value) {
    return SetAttribute(m_child, name, std::to_string(value));
}

bool CXmlDocument::SetChildAttributeInt64(std::string_view name, int64_t value) {
    return SetAttribute(m_child, name, std::to_string(value));
}

// ---- Text and content ---------------------------------------------------------

bool CXmlDocument::SetTextAt(int position, std::string_view text) {
    if (m_used == 0) return false;
    if (position == m_current && NonElementNodeSelected()) {
        std::string node;
        std::string mended;
        // The buffer mended is declared outside this statement because text may view it from here
        // on. A declaration is taken as given.
        if (m_nodeType != kXmlNodeDeclaration) text = XmlMendCharacters(text, mended);
        switch (m_nodeType) {
            case kXmlNodeText:
            case kXmlNodeWhiteSpace:
                XmlEscapeAppend(node, text, 0);
                break;
            case kXmlNodeCdata:
                // A "]]>" in the text would end the section early, so the call is refused before
                // anything changes.
                if (text.find("]]>") != std::string_view::npos) return false;
                node.append("<![CDATA[").append(text).append("]]>");
                break;
            case kXmlNodeProcessing:
                // A "?>" inside would end the instruction early and corrupt the text after it.
                if (text.find("?>") != std::string_view::npos) return false;
                node.append("<?").append(text).append("?>");
                break;
            case kXmlNodeComment:
                if (text.find("-->") != std::string_view::npos) return false;
                node.append("<!--").append(text).append("-->");
                break;
            case kXmlNodeDeclaration:
                node.assign(text);
                break;
            default:
                return false;
        }
        const size_t offset = m_nodeOffset, length = m_nodeLength;
        const int type = m_nodeType;
        ClearNode(); // keeps ReplaceText from treating the node as edited through
        if (!ReplaceText(offset, length, node)) {
            m_nodeType = type;
            m_nodeOffset = static_cast<uint32_t>(offset);
            m_nodeLength = static_cast<uint32_t>(length);
            return false;
        }
        m_nodeType = type;
        m_nodeOffset = static_cast<uint32_t>(offset);
        m_nodeLength = static_cast<uint32_t>(node.size());
        ShiftAfterGap(m_parent, m_current, static_cast<int64_t>(node.size()) - static_cast<int64_t>(length));
        return true;
    }

    // Elements with child elements are refused: replacing their content here would leave the child
    // records pointing at bytes that are gone.
    if (!IsElement(position) || Rec(position).firstChild) return false;
    std::string escaped;
    XmlEscapeAppend(escaped, text, 0);
    const XmlElementRecord& r = Rec(position);
    size_t at, removed;
    std::string insert;
    const bool notEnded = (r.flags & XmlElementRecord::kNotEnded) != 0;
    const bool empty = IsEmptyTag(position);
    if (notEnded || empty) {
        if (text.empty()) return true;
        at = r.start + r.startTagLength - (empty ? 2 : 0);
        removed = empty ? 2 : 0;
        // For "<a/>" and "x", ">x</a>" replaces the 2 bytes at 2: delta is 4, length goes from 4
        // to 8 and startTagLength from 4 to 3. A start tag without an end tag already has its ">",
        // so that byte is dropped again below.
        insert.append(">").append(escaped).append("</").append(TagName(position)).append(">");
        if (notEnded) insert.erase(0, 1);
    } else {
        at = r.start + r.startTagLength;
        removed = r.length - r.startTagLength - r.endTagLength;
        insert = std::move(escaped);
    }
    const size_t nameLength = TagName(position).size();
    if (!ReplaceText(at, removed, insert)) return false;
    const int64_t delta = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(removed);
    XmlElementRecord& w = Rec(position);
    if (notEnded || empty) {
        if (empty) w.startTagLength -= 1;
        w.endTagLength = static_cast<uint32_t>(nameLength + 3);
        w.flags &= ~XmlElementRecord::kNotEnded;
    }
    w.length = static_cast<uint32_t>(w.length + delta);
    ShiftFollowing(position, delta);
    return true;
}

bool CXmlDocument::SetInnerXml(std::string_view markup) {
    if (!IsElement(m_current) || NonElementNodeSelected()) return false;
    const int pos = m_current;
    const std::string name(TagName(pos));
    const XmlElementRecord& r = Rec(pos);
    const bool notEnded = (r.flags & XmlElementRecord::kNotEnded) != 0;
    const bool empty = IsEmptyTag(pos);
    size_t at, removed, contentStart;
    std::string insert;
    if (notEnded || empty) {
        at = r.start + r.startTagLength - (empty ? 2 : 0);
        removed = empty ? 2 : 0;
        if (empty) insert.append(">");
        contentStart = at + insert.size();
        insert.append(markup).append("</").append(name).append(">");
    } else {
        at = r.start + r.startTagLength;
        removed = r.length - r.startTagLength - r.endTagLength;
        contentStart = at;
        insert.assign(markup);
    }
    // Checked before any record is released, because the old children could not be brought back if
    // the replacement were refused afterwards. The result of ReplaceText is therefore not looked
    // at below.
    if (static_cast<uint64_t>(m_text.size()) - removed + insert.size() > kMaxTextLength) return false;

    for (int c = Rec(pos).firstChild; c;) {
        // Read first, because ReleaseSubtree puts the record on the free list, which is linked
        // through nextSibling.
        const int next = Rec(c).nextSibling;
        ReleaseSubtree(c);
        c = next;
    }
    Rec(pos).firstChild = 0;
    m_child = 0;
    ForgetSavedIfFree();

    ReplaceText(at, removed, insert);
    const int64_t delta = static_cast<int64_t>(insert.size()) - static_cast<int64_t>(removed);
    XmlElementRecord& w = Rec(pos);
    if (notEnded || empty) {
        if (empty) w.startTagLength -= 1;
        w.endTagLength = static_cast<uint32_t>(name.size() + 3);
        w.flags &= ~XmlElementRecord::kNotEnded;
    }
    w.length = static_cast<uint32_t>(w.length + delta);
    ShiftFollowing(pos, delta);

    ParseContext context;
    context.parent = pos;
    context.begin = contentStart;
    context.end = contentStart + markup.size();
    // False means that the new content is ill-formed; it stays in the document all the same.
    return ParseElements(context);
}

// Inserts behind the current element. A return of false does not mean that nothing went in:
// unsound markup and fragments of several elements are inserted too and give false.
bool CXmlDocument::InsertDocument(std::string_view markup) {
    if (m_used == 0 || NonElementNodeSelected()) return false;
    // A trial parse decides what goes in: only the elements of a sound fragment.
    CXmlDocument trial;
    trial.m_text.assign(markup.data(), markup.size());
    // An estimate of the records needed, one per 64 bytes plus 8: 6400 bytes ask for 108.
    trial.ResetPool(markup.size() / 64 + 8);
    ParseContext trialContext;
    trialContext.end = markup.size();
    // Markup over the limit skips the parse, so topCount stays 0 and it counts as unsound.
    if (markup.size() <= kMaxTextLength) trial.ParseElements(trialContext);
    const int count = trialContext.topCount;
    const bool sound = !trialContext.anyFault && count > 0;
    std::string_view piece = markup;
    if (sound) {
        // Trims the fragment to the span from its first element to its last, dropping a
        // declaration or blanks around them. With 21 bytes of declaration before "<a/>", begin is
        // 21 and the piece is 4 bytes long.
        const size_t begin = trial.Rec(trialContext.firstNew).start;
        const XmlElementRecord& last = trial.Rec(trialContext.lastNew);
        piece = markup.substr(begin, last.start + last.length - begin);
    }

    Placement where;
    // A sound piece gets a line break behind it; an unsound one goes in whole and without one.
    if (!Place(m_parent, m_current, false, piece, sound, where)) return false;
    // The trial's records belong to the other object and hold offsets into its text, so the piece
    // is parsed again where it now stands.
    ParseContext context;
    context.parent = where.parent;
    context.after = where.after;
    context.begin = where.markupOffset;
    context.end = where.markupOffset + piece.size();
    ParseElements(context);
    if (const int firstNew = context.firstNew) {
        m_current = firstNew;
        m_parent = where.parent;
        m_child = 0;
    }
    return sound && count == 1;
}

// ---- Removal ------------------------------------------------------------------

int CXmlDocument::RemoveElementAt(int position) {
    if (!IsElement(position)) return 0;
    const XmlElementRecord& r = Rec(position);
    const int parent = r.parent;
    // The first child's prevSibling is the last child, so the flag decides whether there is a
    // previous element; 0 stands for none.
    const int previous = (r.flags & XmlElementRecord::kFirstChild) ? 0 : r.prevSibling;
    const size_t cutStart = r.start;
    size_t cutEnd = r.start + r.length;
    // Blanks behind the element go with it when markup or the end of the text follows, the
    // counterpart of what Place steps over: in "<b/>\r\n<c/>" removing b cuts 6 bytes. Blanks
    // before character text stay.
    const size_t next = SkipBlanks(m_text, cutEnd);
    if (next == m_text.size() || m_text[next] == '<') cutEnd = next;

    // Unlinking needs the record's links intact, and ReleaseSubtree reuses nextSibling for the
    // free list, so this order matters. What is needed later was copied out of the record above.
    Unlink(position);
    ReleaseSubtree(position);
    ReplaceText(cutStart, cutEnd - cutStart, {});
    ShiftAfterGap(parent, previous, -static_cast<int64_t>(cutEnd - cutStart));

    // This works because no record is allocated between the release and these tests, so a freed
    // slot still carries kFree.
    auto gone = [&](int pos) { return pos && (Rec(pos).flags & XmlElementRecord::kFree); };
    // Tested from the outside in: with the parent gone, the current element and child are gone
    // too. If the parent is still there, a freed m_current was the removed element itself, and the
    // cursor falls back to the sibling before it.
    if (gone(m_parent)) {
        m_parent = parent;
        m_current = previous;
        m_child = 0;
        ClearNode();
    } else if (gone(m_current)) {
        m_current = previous;
        m_child = 0;
    } else if (gone(m_child)) {
        m_child = previous;
    }
    ForgetSavedIfFree();
    return previous;
}

bool CXmlDocument::RemoveElement() {
    if (!IsElement(m_current) || NonElementNodeSelected()) return false;
    m_current = RemoveElementAt(m_current);
    m_child = 0;
    return true;
}

bool CXmlDocument::RemoveNodeAt() {
    if (m_used == 0) return false;
    size_t spot;
    int previous;
    if (NonElementNodeSelected()) {
        spot = m_nodeOffset;
        const size_t length = m_nodeLength;
        ClearNode();
        // A selected node holds no elements, so no record is released; the records behind it move
        // back by its length.
        ReplaceText(spot, length, {});
        ShiftAfterGap(m_parent, m_current, -static_cast<int64_t>(length));
        previous = m_current;
    } else {
        if (!IsElement(m_current)) return false;
        // Read before the removal, which frees the record. After the cut the same offset marks the
        // end of what stood before the element.
        spot = Rec(m_current).start;
        previous = RemoveElementAt(m_current);
        m_current = previous;
    }
    m_child = 0;

    // Select the last node between the previous element (or the parent's
    // start tag) and the removed spot; else the previous element itself.
    size_t from = 0;
    if (previous)
        from = Rec(previous).start + Rec(previous).length;
    else if (m_parent)
        from = Rec(m_parent).start + Rec(m_parent).startTagLength;
    const std::string_view text(m_text.data(), spot);
    XmlToken found;
    bool any = false;
    for (size_t at = from; at < spot;) {
        const XmlToken t = ScanXmlToken(text, at);
        // The same test as in NonElementNodeSelected. A later hit overwrites an earlier one, which
        // leaves the node nearest to the gap.
        if (t.type > 1) {
            found = t;
            any = true;
        }
        at += t.length ? t.length : 1;
    }
    if (any) {
        m_nodeType = found.type;
        m_nodeOffset = static_cast<uint32_t>(found.offset);
        m_nodeLength = static_cast<uint32_t>(found.length);
    } else if (previous) {
        // The previous element is selected as a whole: the length covers it through its end tag,
        // although the type is that of a start tag.
        m_nodeType = kXmlNodeStartTag;
        m_nodeOffset = Rec(previous).start;
        m_nodeLength = Rec(previous).length;
    } else {
        ClearNode();
    }
    return true;
}
