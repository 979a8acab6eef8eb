// Storage and parsing of CXmlDocument: the element pool, the tree links and
// the builder that turns a span of the text into element records.
#include "foundation/xml/XmlDocument.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <unordered_map>

// The pool grows with realloc and Assign copies it with memcpy. Neither runs constructors, so a
// record may hold plain values and positions but no member that owns memory.
static_assert(std::is_trivially_copyable_v<XmlElementRecord>, "records are moved with realloc");

namespace {
constexpr uint64_t kMaxRecords = 0x7FFFFFFF; // positions are int
}

// One start tag waiting for its end tag.
struct CXmlDocument::OpenElement {
    int pos;
    // The name stays in the text and is held here as an offset and a length, so the text must not
    // change while elements are open.
    uint32_t nameOffset;
    uint32_t nameLength;
    int lastChild;    // 0: none yet (new children go first)
    int prevSameName; // stack index of the next open element of this name below, -1 none
};

// ---- Construction -----------------------------------------------------------

CXmlDocument::CXmlDocument() { Parse(); }

// Members already have their initial values here, so Assign can release an empty pool before it
// fills it.
CXmlDocument::CXmlDocument(const CXmlDocument& other) { Assign(other); }

CXmlDocument& CXmlDocument::operator=(const CXmlDocument& other) {
    if (this != &other) Assign(other);
    return *this;
}

CXmlDocument::~CXmlDocument() { FreePool(); }

// Makes a full copy. Links between records are positions and not pointers, so the copied records
// form the same tree with no fixing up, and the free list inside them stays valid together with
// m_freeHead.
void CXmlDocument::Assign(const CXmlDocument& other) {
    // Without this test FreePool would destroy the source before it is copied.
    if (this == &other) return;
    m_text.assign(other.m_text);
    m_result.assign(other.m_result);
    m_fileFlags = other.m_fileFlags;
    // This sets m_used to 0, and the real count is stored only after the copy. When ReservePool
    // throws, the document therefore counts no records and IsWellFormed returns false.
    FreePool();
    if (other.m_used) {
        ReservePool(other.m_used);
        // Copies one segment per round; the last round takes only the records in use, since the
        // pool was reserved for exactly that many.
        for (uint32_t done = 0; done < other.m_used; done += kSegmentSize) {
            uint32_t count = std::min(kSegmentSize, other.m_used - done);
            std::memcpy(m_segments[done >> kSegmentBits], other.m_segments[done >> kSegmentBits],
                        count * sizeof(XmlElementRecord));
        }
    }
    m_used = other.m_used;
    m_freeHead = other.m_freeHead;
    m_parent = other.m_parent;
    m_current = other.m_current;
    m_child = other.m_child;
    m_nodeType = other.m_nodeType;
    m_nodeOffset = other.m_nodeOffset;
    m_nodeLength = other.m_nodeLength;
    m_savedKind = other.m_savedKind;
    m_saved = other.m_saved;
}

// ---- Element pool -----------------------------------------------------------

void CXmlDocument::ReservePool(uint64_t capacity) {
    // Grows the pool to the wanted number of records and never shrinks it. Full segments stay
    // where they are, and only a partly filled one can move, so a reference to a record must not
    // be kept across a call that may grow the pool.
    capacity = std::min(capacity, kMaxRecords);
    if (capacity <= m_capacity) return;
    const size_t segments = static_cast<size_t>((capacity + kSegmentSize - 1) / kSegmentSize);
    // Room in the vector is made first, so that push_back below cannot throw and lose a block just
    // obtained from realloc.
    m_segments.reserve(segments);
    for (size_t s = 0; s < segments; ++s) {
        const uint64_t segStart = static_cast<uint64_t>(s) * kSegmentSize;
        const uint64_t want = std::min<uint64_t>(kSegmentSize, capacity - segStart);
        // The number of records of this segment that the old capacity already covers; 0 for a new
        // segment.
        const uint64_t have = m_capacity > segStart ? std::min<uint64_t>(kSegmentSize, m_capacity - segStart) : 0;
        if (want <= have) continue;
        XmlElementRecord* old = s < m_segments.size() ? m_segments[s] : nullptr;
        void* grown = std::realloc(old, want * sizeof(XmlElementRecord));
        // A failed realloc leaves the old block alive, and m_segments still holds it. m_capacity
        // is raised only after the loop, so a later call simply tries the missing segments again.
        if (!grown) throw std::bad_alloc();
        if (s < m_segments.size())
            m_segments[s] = static_cast<XmlElementRecord*>(grown);
        else
            m_segments.push_back(static_cast<XmlElementRecord*>(grown));
    }
    m_capacity = static_cast<uint32_t>(capacity);
}

// Afterwards not even record 0 exists; ReservePool must run before any record is used.
void CXmlDocument::FreePool() {
    for (XmlElementRecord* segment : m_segments) std::free(segment);
    m_segments.clear();
    m_capacity = 0;
    m_used = 0;
    m_freeHead = 0;
}

// Starts a new tree with only record 0, which stands for the document. Segments from an earlier
// parse are kept for reuse. Since position 0 can never be an ordinary element, 0 serves in all
// links as "none" and ends the free list.
void CXmlDocument::ResetPool(uint64_t expectedRecords) {
    m_used = 1;
    m_freeHead = 0;
    ReservePool(std::max<uint64_t>(expectedRecords, 1));
    Rec(0) = XmlElementRecord{};
    m_parent = m_current = m_child = 0;
    ClearNode();
    m_savedKind = SavedKind::None;
    m_saved = 0;
}

// Takes a record from the free list first, then from the unused end of the pool. The result is
// cleared and belongs to no parent until LinkAfter is called. References to records fetched before
// this call may be stale after it.
int CXmlDocument::NewRecord() {
    int pos;
    if (m_freeHead) {
        pos = m_freeHead;
        m_freeHead = Rec(pos).nextSibling;
    } else {
        if (m_used >= m_capacity) {
            if (m_used >= kMaxRecords) throw std::bad_alloc();
            // Grows by half so that adding records one at a time stays cheap: a full pool of 100
            // records becomes 150. The plus 1 matters for a single record, where half rounds down
            // to 0.
            ReservePool(std::max<uint64_t>(m_used + 1, m_used + m_used / 2));
        }
        pos = static_cast<int>(m_used++);
    }
    Rec(pos) = XmlElementRecord{};
    return pos;
}

// Puts an element and all its descendants on the free list (without recursion).
void CXmlDocument::ReleaseSubtree(int pos) {
    // Neighbours and the parent of pos are not updated here, so pos has to be out of the tree
    // already, as after Unlink.
    int p = pos;
    while (true) {
        // Goes down to a leaf and cuts each link on the way. When the walk comes back to a parent,
        // its firstChild is 0 and the parent is released in its turn.
        while (Rec(p).firstChild) {
            int c = Rec(p).firstChild;
            Rec(p).firstChild = 0;
            p = c;
        }
        // Both links are read before the record joins the free list, because that list reuses
        // nextSibling. For pos itself the next sibling is ignored, which keeps the walk inside the
        // subtree.
        const int next = p == pos ? 0 : Rec(p).nextSibling;
        const int parent = Rec(p).parent;
        Rec(p).flags = XmlElementRecord::kFree;
        Rec(p).nextSibling = m_freeHead;
        m_freeHead = p;
        if (p == pos) break;
        p = next ? next : parent;
    }
}

// The prevSibling of a first child points to the last child, so the end of the list is found
// without walking it.
int CXmlDocument::LastChild(int parent) const {
    int first = Rec(parent).firstChild;
    return first ? Rec(first).prevSibling : 0;
}

// ---- Tree links -------------------------------------------------------------

void CXmlDocument::LinkAfter(int parent, int after, int pos) {
    // Sibling lists run forward to a final 0, but backward they form a ring: the first child's
    // prevSibling is the last child, and an only child points to itself. Both branches keep this.
    // Level and text offsets are left to the caller.
    XmlElementRecord& r = Rec(pos);
    r.parent = parent;
    if (!after) {
        const int first = Rec(parent).firstChild;
        r.flags |= XmlElementRecord::kFirstChild;
        r.nextSibling = first;
        // With children A and B, putting C in front gives C the old ring link to B, and A then
        // points back to C.
        if (first) {
            Rec(first).flags &= ~XmlElementRecord::kFirstChild;
            r.prevSibling = Rec(first).prevSibling;
            Rec(first).prevSibling = pos;
        } else {
            r.prevSibling = pos;
        }
        Rec(parent).firstChild = pos;
        return;
    }
    const int next = Rec(after).nextSibling;
    r.flags &= ~XmlElementRecord::kFirstChild;
    r.prevSibling = after;
    r.nextSibling = next;
    Rec(after).nextSibling = pos;
    // Without a next sibling the new record is the last child, so the ring link in the first child
    // has to move to it.
    if (next)
        Rec(next).prevSibling = pos;
    else
        Rec(Rec(parent).firstChild).prevSibling = pos;
}

// Takes the element out of its parent's list with its own children still attached. Its parent
// field keeps the old value, and the text and offsets are untouched.
void CXmlDocument::Unlink(int pos) {
    XmlElementRecord& r = Rec(pos);
    const int parent = r.parent;
    const int next = r.nextSibling;
    if (r.flags & XmlElementRecord::kFirstChild) {
        Rec(parent).firstChild = next;
        if (next) {
            Rec(next).flags |= XmlElementRecord::kFirstChild;
            // The next child becomes the first and inherits the link to the last child. If it is
            // the only one left, that link already points to itself.
            Rec(next).prevSibling = r.prevSibling;
        }
    } else {
        Rec(r.prevSibling).nextSibling = next;
        if (next)
            Rec(next).prevSibling = r.prevSibling;
        else
            Rec(Rec(parent).firstChild).prevSibling = r.prevSibling;
    }
    // Leaves the record as a ring of one, ready for LinkAfter.
    r.flags &= ~XmlElementRecord::kFirstChild;
    r.nextSibling = 0;
    r.prevSibling = pos;
}

// ---- Offsets after an edit --------------------------------------------------

void CXmlDocument::ShiftSubtree(int pos, int64_t delta) {
    // Visits pos and all its descendants, parents first, by following the links and climbing back
    // through parent. Only start holds an offset into the whole text; lengths do not change when a
    // subtree moves as a block.
    int p = pos;
    while (true) {
        Rec(p).start = static_cast<uint32_t>(Rec(p).start + delta);
        if (Rec(p).firstChild) {
            p = Rec(p).firstChild;
            continue;
        }
        while (p != pos && !Rec(p).nextSibling) p = Rec(p).parent;
        if (p == pos) break;
        p = Rec(p).nextSibling;
    }
}

// For an edit inside the element's own start tag: the children move while the element stays where
// it is.
void CXmlDocument::ShiftChildren(int pos, int64_t delta) {
    for (int c = Rec(pos).firstChild; c; c = Rec(c).nextSibling) ShiftSubtree(c, delta);
}

// The text changed between child `after` of `parent` (0: before its first
// child) and the next child: later siblings and everything after the parent
// move, the parent and its ancestors grow.
void CXmlDocument::ShiftAfterGap(int parent, int after, int64_t delta) {
    if (!delta) return;
    for (int s = after ? Rec(after).nextSibling : Rec(parent).firstChild; s; s = Rec(s).nextSibling)
        ShiftSubtree(s, delta);
    // Climbs from the parent to the document record. For 3 bytes inserted in an element, it and
    // each ancestor grow by 3, and the later siblings at each level start 3 further on. Record 0
    // grows too and ends the loop.
    for (int a = parent;; a = Rec(a).parent) {
        Rec(a).length = static_cast<uint32_t>(Rec(a).length + delta);
        if (!a) break;
        for (int s = Rec(a).nextSibling; s; s = Rec(s).nextSibling) ShiftSubtree(s, delta);
    }
}

void CXmlDocument::ShiftFollowing(int pos, int64_t delta) { ShiftAfterGap(Rec(pos).parent, pos, delta); }

// Sets the level of every element below parent from the parent's own.
void CXmlDocument::Relevel(int parent) {
    // The walk takes parents before their children, so each level is computed from one that is
    // already right. The level of parent itself is the starting point and must be set beforehand.
    int p = Rec(parent).firstChild;
    while (p) {
        Rec(p).level = Rec(Rec(p).parent).level + 1;
        if (Rec(p).firstChild) {
            p = Rec(p).firstChild;
            continue;
        }
        while (p && !Rec(p).nextSibling) {
            p = Rec(p).parent;
            if (p == parent) return;
        }
        if (!p) return;
        p = Rec(p).nextSibling;
    }
}

// Changes the text and keeps a selected non-element node in step; element records are not
// adjusted, which is the work of the shift methods. The range must lie inside the text, and the
// new text must not point into m_text, because reserve may move it. Returns false with nothing
// changed when the result would be too long.
bool CXmlDocument::ReplaceText(size_t offset, size_t count, std::string_view with) {
    const size_t size = m_text.size();
    const size_t needed = size - count + with.size();
    if (needed > kMaxTextLength) return false;
    // Spare room keeps a series of small edits from copying the text each time: a needed size of
    // 1000 reserves 1628.
    if (needed > m_text.capacity()) m_text.reserve(needed + needed / 2 + 128);
    m_text.replace(offset, count, with.data(), with.size());
    if (NonElementNodeSelected()) {
        const int64_t delta = static_cast<int64_t>(with.size()) - static_cast<int64_t>(count);
        // A node at offset 50 moves to 53 when 5 bytes at offset 10 become 8. An insertion exactly
        // at the node's start also pushes it along, and a node that ends at or before the edit
        // stays.
        if (m_nodeOffset >= offset + count)
            m_nodeOffset = static_cast<uint32_t>(m_nodeOffset + delta);
        else if (m_nodeOffset + m_nodeLength > offset)
            ClearNode(); // the edit went through the node
    }
    return true;
}

// ---- Parsing ------------------------------------------------------------------

bool CXmlDocument::SetDocument(const std::string& text) {
    m_text.assign(text);
    // Parse puts any message found in m_result in front of its own, so the one from the previous
    // text must go first.
    m_result.clear();
    return Parse();
}

// A null pointer counts as an empty text, which Parse reports as an empty document.
bool CXmlDocument::SetDocumentText(const char* text) {
    m_text.assign(text ? text : "");
    m_result.clear();
    return Parse();
}

bool CXmlDocument::SetDocumentBytes(const void* bytes, size_t length) {
    // With a null pointer the length is ignored. Otherwise exactly length bytes are taken, zero
    // bytes included.
    if (bytes)
        m_text.assign(static_cast<const char*>(bytes), length);
    else
        m_text.clear();
    m_result.clear();
    return Parse();
}

bool CXmlDocument::Parse() {
    const std::string previous = m_result;
    std::string report;
    const bool tooLarge = m_text.size() > kMaxTextLength;
    // Guesses one element per 64 bytes, so a text of 6400 bytes starts with room for 108 records.
    // A low guess only costs growth in NewRecord. A text that is too large gets no elements, just
    // the document record.
    ResetPool(tooLarge ? 8 : m_text.size() / 64 + 8);
    if (m_text.empty()) {
        report = "Empty document";
    } else if (tooLarge) {
        report = "Document larger than 2147483647 bytes";
        Rec(0).flags |= XmlElementRecord::kDocIllFormed;
    } else {
        XmlCharacterCheck characters;
        ParseContext context;
        context.end = m_text.size();
        context.characters = &characters;
        ParseElements(context);
        Rec(0).length = static_cast<uint32_t>(m_text.size());
        report = context.firstFault;
        // Text that is no UTF-8, holds a character no document may hold or
        // names an undefined entity makes the whole document ill-formed,
        // whatever its markup; the fault met first is the one reported.
        const size_t characterFault = characters.FaultOffset();
        if (characterFault != std::string::npos) {
            Rec(0).flags |= XmlElementRecord::kIllFormed | XmlElementRecord::kDocIllFormed;
            // Character faults are gathered apart from markup faults, so the two offsets are
            // compared here. When they are equal, the markup fault remains the one reported.
            if (characterFault < context.firstFaultAt) report = characters.Error(m_text);
        }
        // A wrong number of top-level elements replaces any message found so far. Two empty
        // elements side by side have no markup fault, yet are reported here, and IsWellFormed
        // rejects them by the same count.
        const int root = Rec(0).firstChild;
        if (!root)
            report = "No root element";
        else if (Rec(root).nextSibling)
            report = "Root element has sibling";
    }
    // An earlier message is kept: "A" followed by the report "B" gives "A, B", and an empty report
    // leaves "A" alone.
    if (previous.empty())
        m_result.assign(report);
    else if (report.empty())
        m_result.assign(previous);
    else
        m_result.assign(previous + ", " + report);
    return IsWellFormed();
}

bool CXmlDocument::IsWellFormed() const {
    // The pool can be without records, so record 0 may be read only after this test.
    if (m_used == 0 || m_text.empty()) return false;
    const XmlElementRecord& doc = Rec(0);
    if (doc.flags & XmlElementRecord::kDocIllFormed) return false;
    return doc.firstChild && !Rec(doc.firstChild).nextSibling;
}

void CXmlDocument::MarkIllFormed(int pos) {
    // An element that is already marked has marked ancestors too, so the climb can stop there. The
    // document record is set separately below, whatever the loop did.
    while (pos && !(Rec(pos).flags & XmlElementRecord::kIllFormed)) {
        Rec(pos).flags |= XmlElementRecord::kIllFormed;
        pos = Rec(pos).parent;
    }
    Rec(0).flags |= XmlElementRecord::kIllFormed | XmlElementRecord::kDocIllFormed;
}

// Builds the records of one span of the text under a parent, the first of
// them right after child `after` (0: as the first child). Nothing here
// recurses: open elements wait on an explicit stack, and an end tag that does
// not match the innermost one is looked up through a name index once the
// stack is deep, so hostile nesting costs linear time.
class CXmlDocument::ElementBuilder {
public:
    ElementBuilder(CXmlDocument& doc, ParseContext& context)
        : doc_(doc),
          context_(context),
          data_(doc.m_text.data()),
          text_(data_, context.end),
          originalNext_(context.after ? doc.Rec(context.after).nextSibling : doc.Rec(context.parent).firstChild) {
        stack_.reserve(6);
        // The bottom entry is the parent of the span and has an empty name. End tags never close
        // it, which leaves stack index 0 free to mean "not found". Its lastChild starts as
        // context.after, so the first new element is linked right behind that one.
        stack_.push_back({context.parent, 0, 0, context.after, -1});
    }

    void Run() {
        XmlCharacterCheck* const characters = context_.characters;
        size_t pos = context_.begin;
        while (pos < context_.end) {
            if (data_[pos] != '<') {
                pos = ReadText(pos);
                if (pos == context_.end) break;
            }
            const XmlToken t = ScanXmlToken(text_, pos);
            if (characters) {
                // References count in attribute values, not in names, comments,
                // CDATA sections or processing instructions.
                if (t.type == kXmlNodeStartTag)
                    characters->CheckReferences(text_, t.nameOffset + t.nameLength, t.offset + t.length);
                characters->ReadUpTo(text_, t.offset + t.length);
            }
            switch (t.type) {
                case kXmlNodeStartTag:
                    StartTag(t);
                    break;
                case kXmlNodeEndTag:
                    EndTag(t);
                    break;
                case kXmlNodeError:
                    // A broken token is charged to the innermost open element, and the scan goes
                    // on behind it.
                    Note(stack_.back().pos, t.errorOffset, [&] { return XmlTokenError(t); });
                    break;
                default:
                    break;
            }
            pos += t.length;
        }
        // Takes in what follows the last token, such as text at the end of the span.
        if (characters) characters->ReadUpTo(text_, context_.end, true);
        // This has to come before the new records are collected, since it can move children up to
        // the top level and so add to them.
        CloseUnended();
        CollectNewRecords();
    }

private:
    std::string_view NameOf(const OpenElement& e) const { return std::string_view(data_ + e.nameOffset, e.nameLength); }

    // The first fault met is the one reported; every one marks its element.
    template <typename MakeText>
    void Note(int where, size_t at, MakeText&& makeText) {
        // The text is made by a callback, so a document with thousands of faults formats just one
        // message.
        if (!context_.anyFault) {
            context_.firstFault = makeText();
            context_.firstFaultAt = at;
        }
        context_.anyFault = true;
        doc_.MarkIllFormed(where);
    }

    // Text up to the next "<" or the end of the span; returns where it stops.
    // "]]>" ends a CDATA section: text may not hold it.
    size_t ReadText(size_t pos) {
        const size_t end = context_.end;
        size_t at = pos;
        while ((at = FindXmlByte(data_, at, end, '<', '>')) < end && data_[at] == '>') {
            // In the text "a]]>b" the ">" is at index 3 and the fault is noted at 1. The test
            // against pos keeps the look back inside this run of text, away from the end of a
            // preceding tag or CDATA section.
            if (at >= pos + 2 && data_[at - 1] == ']' && data_[at - 2] == ']') NoteCdataEnd(at - 2);
            ++at;
        }
        if (context_.characters) context_.characters->CheckReferences(text_, pos, at);
        return at;
    }

    void NoteCdataEnd(size_t at) {
        Note(stack_.back().pos, at, [&] {
            CStr s;
            s.Format("Incorrect text at offset %d", static_cast<int>(at));
            return std::string(std::move(s));
        });
    }

    void StartTag(const XmlToken& t) {
        // The record is made before any reference into the pool is taken, because making it may
        // move records.
        const int rec = doc_.NewRecord();
        OpenElement& top = stack_.back();
        doc_.LinkAfter(top.pos, top.lastChild, rec);
        top.lastChild = rec;
        XmlElementRecord& r = doc_.Rec(rec);
        r.start = static_cast<uint32_t>(t.offset);
        r.startTagLength = static_cast<uint32_t>(t.length);
        r.level = doc_.Rec(top.pos).level + 1;
        // An empty-element tag is complete at once, so it never goes on the stack.
        if (t.empty) {
            r.length = r.startTagLength;
            return;
        }
        // Both uses of top are over by now; growing the stack would leave that reference dangling.
        if (stack_.size() == stack_.capacity()) stack_.reserve(stack_.size() * 2 + 6);
        OpenElement e{rec, static_cast<uint32_t>(t.nameOffset), static_cast<uint32_t>(t.nameLength), 0, -1};
        if (indexed_) {
            auto [it, fresh] = openByName_.try_emplace(NameOf(e), static_cast<int>(stack_.size()));
            // The index holds the innermost open element of each name. With "a" open at stack
            // index 70, another "a" at 75 takes the entry and remembers 70 in prevSameName.
            if (!fresh) {
                e.prevSameName = it->second;
                it->second = static_cast<int>(stack_.size());
            }
        }
        stack_.push_back(e);
    }

    void EndTag(const XmlToken& t) {
        const std::string_view name(data_ + t.nameOffset, t.nameLength);
        // The usual case needs one comparison and no index. The size test keeps the bottom entry
        // from matching.
        if (stack_.size() > 1 && NameOf(stack_.back()) == name) {
            Complete(stack_.back().pos, t);
            Pop();
            return;
        }
        EndTagOfAnOuterElement(t, name);
    }

    // An end tag that does not end the innermost open element.
    [[gnu::noinline]] void EndTagOfAnOuterElement(const XmlToken& t, std::string_view name) {
        const int m = FindOpen(name);
        // An end tag that fits no open element closes nothing; it is noted and the open elements
        // stay open.
        if (!m) {
            Note(stack_.back().pos, t.offset, [&] {
                CStr s;
                s.Format("No start tag for end tag '%s' at offset %d", std::string(name).c_str(),
                         static_cast<int>(t.offset));
                return std::string(std::move(s));
            });
            return;
        }
        // A copy is needed, as CloseAbove removes this entry from the stack and the message still
        // uses its name.
        const OpenElement inner = stack_.back();
        CloseAbove(static_cast<size_t>(m));
        // Noted after the move, so the marks climb through the new parent. When "a" is ended while
        // "b" is open inside it, "b", "a" and the document are marked.
        Note(inner.pos, t.offset, [&] {
            CStr s;
            s.Format("End tag '%s' at offset %d does not match start tag '%s' at offset %d", std::string(name).c_str(),
                     static_cast<int>(t.offset), std::string(NameOf(inner)).c_str(),
                     static_cast<int>(doc_.Rec(inner.pos).start));
            return std::string(std::move(s));
        });
        Complete(stack_.back().pos, t);
        Pop();
    }

    // The element at rec ends with end tag t.
    void Complete(int rec, const XmlToken& t) {
        XmlElementRecord& r = doc_.Rec(rec);
        // For an element "a" at offset 0 with the text "hi", the end tag is at 5 and 4 long, which
        // gives a length of 9.
        r.length = static_cast<uint32_t>(t.offset + t.length - r.start);
        r.endTagLength = static_cast<uint32_t>(t.length);
    }

    void Pop() {
        if (indexed_) {
            const OpenElement& e = stack_.back();
            // The index goes back to the outer element of the same name, or loses the name when
            // there is none. This must happen before pop_back, while the entry can still be read.
            if (e.prevSameName < 0)
                openByName_.erase(NameOf(e));
            else
                openByName_[NameOf(e)] = e.prevSameName;
        }
        stack_.pop_back();
    }

    // The stack index of the innermost open element of this name; 0: none.
    int FindOpen(std::string_view name) {
        // Up to 63 open elements are simply searched from the inside out. A deeper stack gets the
        // index, which StartTag and Pop then maintain for the rest of the span, even when the
        // stack becomes shallow again.
        if (!indexed_ && stack_.size() <= 64) {
            for (size_t i = stack_.size() - 1; i >= 1; --i)
                if (NameOf(stack_[i]) == name) return static_cast<int>(i);
            return 0;
        }
        if (!indexed_) {
            // Goes from the outside in, so a later entry of the same name replaces the earlier one
            // and links to it, just as if the index had been kept from the start.
            for (size_t i = 1; i < stack_.size(); ++i) {
                auto [it, fresh] = openByName_.try_emplace(NameOf(stack_[i]), static_cast<int>(i));
                stack_[i].prevSameName = fresh ? -1 : it->second;
                if (!fresh) it->second = static_cast<int>(i);
            }
            indexed_ = true;
        }
        auto it = openByName_.find(name);
        return it == openByName_.end() ? 0 : it->second;
    }

    // Closes every open element above stack index m as not ended; their
    // children move up to follow them as siblings under stack[m].
    void CloseAbove(size_t m) {
        const int target = stack_[m].pos;
        int sequenceLast = stack_[m].lastChild;
        // Works from the outermost inwards. If "a" holds "b" and "b" holds "c", closing down to
        // "a" first moves "c" behind "b"; the next round then treats "c" as a child of "a" and
        // moves its children behind it. The result is in document order.
        for (size_t i = m + 1; i < stack_.size(); ++i) {
            const int x = stack_[i].pos;
            XmlElementRecord& xr = doc_.Rec(x);
            // Without an end tag the element covers its start tag only; what followed it now
            // belongs to the target.
            xr.length = xr.startTagLength;
            xr.flags |= XmlElementRecord::kNotEnded;
            const int first = xr.firstChild;
            if (!first) continue;
            // Read before the first child's prevSibling is overwritten below, as that is the only
            // direct way to the last child.
            const int last = doc_.Rec(first).prevSibling;
            const int follow = xr.nextSibling;
            xr.firstChild = 0;
            xr.nextSibling = first;
            for (int c = first;; c = doc_.Rec(c).nextSibling) {
                doc_.Rec(c).parent = target;
                if (c == last) break;
            }
            doc_.Rec(first).flags &= ~XmlElementRecord::kFirstChild;
            doc_.Rec(first).prevSibling = x;
            doc_.Rec(last).nextSibling = follow;
            // A following sibling exists when the span is parsed in front of elements already in
            // the tree; otherwise the moved children end the list and the ring link is updated.
            if (follow)
                doc_.Rec(follow).prevSibling = last;
            else
                doc_.Rec(doc_.Rec(target).firstChild).prevSibling = last;
            sequenceLast = last;
            moved_ = true;
        }
        while (stack_.size() > m + 1) Pop();
        stack_[m].lastChild = sequenceLast;
    }

    // Elements still open at the end of the span were never ended.
    void CloseUnended() {
        if (stack_.size() <= 1) return;
        const OpenElement inner = stack_.back();
        // Closing down to the bottom entry puts all unended elements and their children directly
        // under the span's parent.
        CloseAbove(0);
        Note(inner.pos, context_.end, [&] {
            CStr s;
            s.Format("Element '%s' at offset %d not ended", std::string(NameOf(inner)).c_str(),
                     static_cast<int>(doc_.Rec(inner.pos).start));
            return std::string(std::move(s));
        });
    }

    // The new top-level records run from after's successor to the old
    // successor; records that moved up take the level of their new place.
    void CollectNewRecords() {
        const int parent = context_.parent;
        const int first = context_.after ? doc_.Rec(context_.after).nextSibling : doc_.Rec(parent).firstChild;
        int last = 0;
        int count = 0;
        // originalNext_ was read before parsing, so the walk stops where the older siblings begin.
        // When nothing was added, it stops at once and the count stays 0.
        for (int p = first; p && p != originalNext_; p = doc_.Rec(p).nextSibling) {
            last = p;
            ++count;
        }
        // Levels given by StartTag are right unless something moved up. Only the new records are
        // gone over; the older siblings after last keep theirs.
        if (moved_) {
            for (int p = count ? first : 0; p; p = doc_.Rec(p).nextSibling) {
                doc_.Rec(p).level = doc_.Rec(parent).level + 1;
                doc_.Relevel(p);
                if (p == last) break;
            }
        }
        context_.firstNew = count ? first : 0;
        context_.lastNew = last;
        context_.topCount = count;
    }

    CXmlDocument& doc_;
    ParseContext& context_;
    const char* const data_;
    const std::string_view text_; // the text up to the end of the span
    const int originalNext_;      // the child of parent the new records come before
    std::vector<OpenElement> stack_;
    std::unordered_map<std::string_view, int> openByName_; // built on the first deep mismatch
    bool indexed_ = false;
    bool moved_ = false; // children of an unended element moved up
};

// The outcome is left in the context: first and last new record, their count and the first fault.
// The return value covers markup faults only; character faults stay in context.characters, where
// Parse looks for them.
bool CXmlDocument::ParseElements(ParseContext& context) {
    ElementBuilder(*this, context).Run();
    return !context.anyFault;
}
