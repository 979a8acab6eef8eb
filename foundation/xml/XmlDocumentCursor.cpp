// The cursor of CXmlDocument: navigation, path search and reading.
#include <charconv>

#include "foundation/xml/XmlDocument.h"

namespace {

// A path step ends at the end of the path or at one of these bytes.
bool IsStepEnd(char c) { return c == ' ' || c == '=' || c == '/' || c == '[' || c == ']'; }

struct PathStep {
    std::string_view name;
    std::string_view condition; // inside the brackets, empty for none
    std::string_view rest;      // after the "/" that follows the step, when more follow
    bool more = false;
};

// Takes the first step off a path. For "item[2]/name" the name ends at "[" (index 4), the
// condition is "2", the scan resumes at index 7, and the "/" found there sets more and leaves
// "name" as the rest.
PathStep SplitStep(std::string_view path) {
    PathStep step;
    size_t i = 0;
    while (i < path.size() && !IsStepEnd(path[i])) ++i;
    step.name = path.substr(0, i);
    if (i < path.size() && path[i] == '[') {
        size_t close = path.find(']', i + 1);
        if (close == std::string_view::npos) close = path.size();
        step.condition = path.substr(i + 1, close - i - 1);
        i = close < path.size() ? close + 1 : close;
    }
    // Whatever stands between the end of the step and the next "/" is skipped. A trailing slash,
    // as in "a/", sets more with an empty rest; an empty name matches any element, so that path
    // finds the first child of a.
    size_t slash = path.find('/', i);
    if (slash != std::string_view::npos) {
        step.more = true;
        step.rest = path.substr(slash + 1);
    }
    return step;
}

// A condition of only digits is an index from 1; 0 when it is not one.
int ConditionIndex(std::string_view cond) {
    if (cond.empty()) return 0;
    int n = 0;
    auto [ptr, ec] = std::from_chars(cond.data(), cond.data() + cond.size(), n);
    if (ec != std::errc() || ptr != cond.data() + cond.size()) return 0;
    return n;
}

// Not the same question as ConditionIndex: "0" and numbers too large for an int are still indexes,
// so SearchSiblings rejects them and StepMatches does not look for a child element of that name.
bool IsIndexCondition(std::string_view cond) {
    if (cond.empty()) return false;
    for (char c : cond)
        if (c < '0' || c > '9') return false;
    return true;
}

} // namespace

// ---- Reading helpers ----------------------------------------------------------

std::string_view CXmlDocument::TagName(int pos) const {
    if (!IsElement(pos)) return {};
    const XmlElementRecord& r = Rec(pos);
    size_t begin = r.start + 1;
    size_t end = begin;
    const size_t limit = r.start + r.startTagLength;
    while (end < limit && !IsXmlNameEnd(static_cast<unsigned char>(m_text[end]))) ++end;
    // The view lies in m_text, so it has to be used or copied before the next edit of the text.
    return std::string_view(m_text.data() + begin, end - begin);
}

bool CXmlDocument::TagNameIs(int pos, std::string_view name) const {
    if (!IsElement(pos)) return name.empty();
    const XmlElementRecord& r = Rec(pos);
    const size_t begin = r.start + 1;
    const size_t limit = r.start + r.startTagLength;
    const size_t after = begin + name.size();
    if (after > limit || m_text.compare(begin, name.size(), name) != 0) return false;
    return after == limit || IsXmlNameEnd(static_cast<unsigned char>(m_text[after]));
}

bool CXmlDocument::IsEmptyTag(int pos) const {
    const XmlElementRecord& r = Rec(pos);
    // A zero endTagLength fits both "<a/>" and a start tag without an end tag; kNotEnded tells
    // them apart. The position is not checked here, so callers must pass a live record.
    return r.startTagLength >= 3 && r.endTagLength == 0 && !(r.flags & XmlElementRecord::kNotEnded) &&
           m_text[r.start + r.startTagLength - 2] == '/';
}

std::string_view CXmlDocument::Content(int pos) const {
    if (!IsElement(pos)) return {};
    const XmlElementRecord& r = Rec(pos);
    if (r.endTagLength == 0) return {};
    // For "<a>xy</a>" at offset 0 the record holds startTagLength 3, endTagLength 4 and length 9,
    // so the content runs from 3 to 5.
    const size_t begin = r.start + r.startTagLength;
    const size_t end = r.start + r.length - r.endTagLength;
    return std::string_view(m_text.data() + begin, end - begin);
}

namespace {

// Walks the attributes between begin and end of a start tag (or processing
// instruction) and reports the one called name.
bool ScanAttributes(const std::string& text, size_t begin, size_t end, std::string_view name, size_t& valueOffset,
                    size_t& valueLength, char& quote, bool& hasValue, size_t& nameOffset) {
    size_t i = begin;
    while (i < end) {
        while (i < end && (IsXmlBlank(static_cast<unsigned char>(text[i])) || text[i] == '/')) ++i;
        if (i >= end || text[i] == '>' || text[i] == '?') break;
        const size_t attrStart = i;
        static constexpr XmlByteClass kAttributeNameEnds(" \t\r\n=>/");
        while (i < end && !kAttributeNameEnds.of[static_cast<unsigned char>(text[i])]) ++i;
        const std::string_view attrName(text.data() + attrStart, i - attrStart);
        size_t j = i;
        while (j < end && IsXmlBlank(static_cast<unsigned char>(text[j]))) ++j;
        bool valued = false;
        // For a name without a value the offset is just past the name and the length is 0, which
        // is where SetAttribute inserts "=" and the value.
        size_t vOff = i, vLen = 0;
        char q = 0;
        if (j < end && text[j] == '=') {
            ++j;
            while (j < end && IsXmlBlank(static_cast<unsigned char>(text[j]))) ++j;
            valued = true;
            vOff = j;
            if (j < end && (text[j] == '"' || text[j] == '\'')) {
                q = text[j];
                size_t close = text.find(q, j + 1);
                if (close == std::string::npos || close >= end) close = end - 1;
                // The length counts both quotes: for b="xy" it is 4. An edit can thus replace the
                // value together with its quotes, and GetAttribute has to strip them.
                vLen = close + 1 - j;
                j = close + 1;
            } else {
                while (j < end && !IsXmlBlank(static_cast<unsigned char>(text[j])) && text[j] != '>') ++j;
                vLen = j - vOff;
            }
            i = j;
        }
        if (attrName == name) {
            valueOffset = vOff;
            valueLength = vLen;
            quote = q;
            hasValue = valued;
            nameOffset = attrStart;
            return true;
        }
        if (i == attrStart) ++i;
    }
    return false;
}

} // namespace

bool CXmlDocument::FindAttribute(int pos, std::string_view name, size_t& valueOffset, size_t& valueLength, char& quote,
                                 bool& hasValue) const {
    // A stray "=" in the tag reads as an attribute with an empty name, so an empty name is refused
    // and not searched for.
    if (!IsElement(pos) || name.empty()) return false;
    const XmlElementRecord& r = Rec(pos);
    const size_t begin = r.start + 1 + TagName(pos).size();
    const size_t end = r.start + r.startTagLength - 1; // before ">"
    size_t nameOffset = 0;
    return ScanAttributes(m_text, begin, end, name, valueOffset, valueLength, quote, hasValue, nameOffset);
}

bool CXmlDocument::FindPiAttribute(size_t begin, size_t end, std::string_view name, size_t& valueOffset,
                                   size_t& valueLength, char& quote, bool& hasValue) const {
    size_t nameOffset = 0;
    return ScanAttributes(m_text, begin, end, name, valueOffset, valueLength, quote, hasValue, nameOffset);
}

std::string CXmlDocument::TextOfElement(int pos) const {
    std::string out;
    // An element with child elements reports no text, even when text stands between them.
    if (!IsElement(pos) || Rec(pos).firstChild) return out;
    const std::string_view content = Content(pos);
    if (content.find('<') == std::string_view::npos) {
        XmlUnescapeAppend(out, content);
        return out;
    }
    const size_t begin = static_cast<size_t>(content.data() - m_text.data());
    const std::string_view text(m_text.data(), begin + content.size());
    for (size_t at = begin; at < text.size();) {
        const XmlToken t = ScanXmlToken(text, at);
        if (t.type == kXmlNodeText || t.type == kXmlNodeWhiteSpace) {
            XmlUnescapeAppend(out, text.substr(t.offset, t.length));
        } else if (t.type == kXmlNodeCdata && t.length >= 12) {
            // CDATA is copied without unescaping, less "<![CDATA[" (9 bytes) and "]]>" (3), hence
            // the 12. Comments and processing instructions add nothing to the text.
            out.append(text.substr(t.offset + 9, t.length - 12));
        }
        at += t.length ? t.length : 1;
    }
    return out;
}

std::string CXmlDocument::TextOfNode() const {
    std::string out;
    const std::string_view node(m_text.data() + m_nodeOffset, m_nodeLength);
    // Delimiters are cut by their fixed lengths: "<!--x-->" has 8 bytes, and taking off 4 and 3
    // leaves "x". A comment, instruction or CDATA node too short for both delimiters gives an
    // empty string.
    switch (m_nodeType) {
        case kXmlNodeText:
        case kXmlNodeWhiteSpace:
            XmlUnescapeAppend(out, node);
            break;
        case kXmlNodeComment:
            if (node.size() >= 7) out.assign(node.substr(4, node.size() - 7));
            break;
        case kXmlNodeProcessing:
            if (node.size() >= 4) out.assign(node.substr(2, node.size() - 4));
            break;
        case kXmlNodeCdata:
            if (node.size() >= 12) out.assign(node.substr(9, node.size() - 12));
            break;
        default:
            out.assign(node);
            break;
    }
    return out;
}

void CXmlDocument::ForgetSavedIfFree() {
    if (m_savedKind != SavedKind::None && m_saved &&
        (static_cast<uint32_t>(m_saved) >= m_used || (Rec(m_saved).flags & XmlElementRecord::kFree))) {
        m_savedKind = SavedKind::None;
        m_saved = 0;
    }
}

// ---- Path search --------------------------------------------------------------

bool CXmlDocument::StepMatches(int pos, std::string_view name, std::string_view cond) const {
    if (name != "*" && !name.empty() && !TagNameIs(pos, name)) return false;
    if (cond.empty() || IsIndexCondition(cond)) return true;
    if (cond[0] == '@') {
        size_t off, len;
        char quote;
        bool valued;
        return FindAttribute(pos, cond.substr(1), off, len, quote, valued);
    }
    // Any other condition names a child element: "item[price]" matches an item with at least one
    // direct child called price.
    for (int c = Rec(pos).firstChild; c; c = Rec(c).nextSibling)
        if (TagNameIs(c, cond)) return true;
    return false;
}

int CXmlDocument::SearchSiblings(int first, std::string_view name, std::string_view cond) const {
    // Counting starts at first, not at the parent's first child. With "item[2]" wanted is 2, one
    // item brings it to 1 and the next to 0, which is returned. Without an index the first match
    // is returned.
    int wanted = IsIndexCondition(cond) ? ConditionIndex(cond) : 1;
    if (wanted <= 0) return 0;
    for (int p = first; p; p = Rec(p).nextSibling) {
        if (StepMatches(p, name, cond) && --wanted == 0) return p;
    }
    return 0;
}

// Walks in document order: down to the first child, else to the next sibling, else to the next
// sibling of the nearest ancestor that has one. Reaching position 0 through the parents ends the
// walk.
int CXmlDocument::NextInDocument(int pos) const {
    if (Rec(pos).firstChild) return Rec(pos).firstChild;
    while (pos) {
        if (Rec(pos).nextSibling) return Rec(pos).nextSibling;
        pos = Rec(pos).parent;
    }
    return 0;
}

int CXmlDocument::FindElementAt(int parent, int after, std::string_view path) const {
    if (m_used == 0) return 0;
    if (parent != 0 && !IsElement(parent)) return 0;
    if (after != 0 && !IsElement(after)) return 0;

    if (path.substr(0, 2) == "//") {
        const PathStep step = SplitStep(path.substr(2));
        if (step.more) return 0;
        // The walk starts behind the given element and is not confined to parent: it can run on to
        // the end of the document.
        int p = after ? NextInDocument(after) : Rec(parent).firstChild;
        for (; p; p = NextInDocument(p)) {
            // The index is left out of this test and applied afterwards: "//item[2]" finds the
            // first item, then counts from it along its later siblings, and does not go on to
            // items under other parents.
            if (!StepMatches(p, step.name, IsIndexCondition(step.condition) ? std::string_view{} : step.condition))
                continue;
            return IsIndexCondition(step.condition) ? SearchSiblings(p, step.name, step.condition) : p;
        }
        return 0;
    }

    int candidate;
    if (!path.empty() && path[0] == '/') {
        path.remove_prefix(1);
        candidate = Rec(0).firstChild;
    } else {
        candidate = after ? Rec(after).nextSibling : Rec(parent).firstChild;
    }
    while (true) {
        const PathStep step = SplitStep(path);
        // A step commits to its first match and does not turn back: for "a/b" with two a elements,
        // where only the second holds a b, the result is 0.
        const int match = SearchSiblings(candidate, step.name, step.condition);
        if (!match || !step.more) return match;
        candidate = Rec(match).firstChild;
        path = step.rest;
    }
}

// ---- Navigation ---------------------------------------------------------------

bool CXmlDocument::FindElement(std::string_view path) {
    // An empty path matches the next sibling or, with no current element, the first child of
    // m_parent. This is what makes NextElement step along one level.
    const int match = FindElementAt(m_parent, m_current, path);
    if (!match) return false;
    m_current = match;
    m_parent = Rec(match).parent;
    m_child = 0;
    ClearNode();
    return true;
}

bool CXmlDocument::FindChildElement(std::string_view path) {
    int current = m_current;
    int after = m_child;
    if (!current) {
        current = m_used ? Rec(m_parent).firstChild : 0;
        after = 0;
        if (!current) return false;
    }
    const int match = FindElementAt(current, after, path);
    if (!match) return false;
    const int matchParent = Rec(match).parent;
    // A match at the top level has the document record as parent and cannot be the child of a
    // current element, so it becomes the current element itself.
    if (matchParent) {
        m_child = match;
        m_current = matchParent;
        m_parent = Rec(matchParent).parent;
    } else {
        m_child = 0;
        m_current = match;
        m_parent = 0;
    }
    ClearNode();
    return true;
}

bool CXmlDocument::EnterElement() {
    if (!IsElement(m_current)) return false;
    m_parent = m_current;
    // With no child selected this sets m_current to 0, the place before the first child, so the
    // next FindElement starts there.
    m_current = m_child;
    m_child = 0;
    ClearNode();
    return true;
}

bool CXmlDocument::LeaveElement() {
    if (!IsElement(m_parent)) return false;
    m_child = m_current;
    m_current = m_parent;
    m_parent = Rec(m_current).parent;
    ClearNode();
    return true;
}

bool CXmlDocument::PreviousElement() {
    if (m_used == 0) return false;
    if (m_current) {
        // The first child's prevSibling is the last child, so without the flag test a step back
        // from the first would wrap round to the end.
        if (!IsElement(m_current) || (Rec(m_current).flags & XmlElementRecord::kFirstChild)) return false;
        m_current = Rec(m_current).prevSibling;
    } else {
        const int last = LastChild(m_parent);
        if (!last) return false;
        m_current = last;
    }
    m_child = 0;
    ClearNode();
    return true;
}

// Stores the deepest of the three positions; RestorePosition derives the others from the parent
// links. There is one slot, so a second save replaces the first.
bool CXmlDocument::SavePosition() {
    if (m_child) {
        m_savedKind = SavedKind::Child;
        m_saved = m_child;
    } else if (m_current) {
        m_savedKind = SavedKind::Current;
        m_saved = m_current;
    } else {
        m_savedKind = SavedKind::Parent;
        m_saved = m_parent;
    }
    return true;
}

bool CXmlDocument::RestorePosition() {
    // Has to come before the switch, which reads the saved record: a removal may have put it on
    // the free list. A successful restore keeps the slot, so the same position can be restored
    // again.
    ForgetSavedIfFree();
    switch (m_savedKind) {
        case SavedKind::None:
            return false;
        case SavedKind::Child:
            m_child = m_saved;
            m_current = Rec(m_saved).parent;
            m_parent = m_current ? Rec(m_current).parent : 0;
            break;
        case SavedKind::Current:
            m_current = m_saved;
            m_parent = Rec(m_saved).parent;
            m_child = 0;
            break;
        case SavedKind::Parent:
            m_parent = m_saved;
            m_current = 0;
            m_child = 0;
            break;
    }
    ClearNode();
    return true;
}

// ---- Reading ------------------------------------------------------------------

CStr CXmlDocument::GetText() const { return GetTextAt(m_current); }

// The test matters when no element is current but a node is selected: position 0 would then equal
// m_current, and GetTextAt would return that node's text.
CStr CXmlDocument::GetChildText() const { return m_child ? GetTextAt(m_child) : CStr(); }

CStr CXmlDocument::GetTextAt(int position) const {
    if (position == m_current && NonElementNodeSelected()) return CStr(TextOfNode());
    return CStr(TextOfElement(position));
}

CStr CXmlDocument::GetChildTagName() const { return GetTagNameAt(m_child); }

CStr CXmlDocument::GetTagNameAt(int position) const { return CStr(std::string(TagName(position))); }

CStr CXmlDocument::GetChildAttribute(std::string_view name) const { return GetAttribute(m_child, name); }

CStr CXmlDocument::GetAttribute(int position, std::string_view name) const {
    size_t off = 0, len = 0;
    char quote = 0;
    bool valued = false;
    std::string out;
    if (FindAttribute(position, name, off, len, quote, valued) && valued) {
        std::string_view value(m_text.data() + off, len);
        if (quote) {
            value.remove_prefix(1);
            if (!value.empty() && value.back() == quote) value.remove_suffix(1);
        }
        XmlUnescapeAppend(out, value);
    }
    return CStr(std::move(out));
}

CStr CXmlDocument::GetNumberScaleUnit() const { return GetAttribute(m_current, "numberScaleUnit"); }

CStr CXmlDocument::GetInnerXml() const { return CStr(std::string(Content(m_current))); }
