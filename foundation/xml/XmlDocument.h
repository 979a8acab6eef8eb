#pragma once
// CXmlDocument: the program's XML document. It keeps the XML text itself as
// one byte string and edits it in place; a tree of small element records
// holds offsets into that text, so reading a document is one scan without
// copies and building one is appending text. Callers move a cursor of three
// element positions (parent, current element, child) through the tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocumentText.h"

// One element of the text. Offsets are byte offsets into the document text.
struct XmlElementRecord {
    uint32_t start;  // the "<" of the start tag
    uint32_t length; // through the end tag (the start tag alone when it has none)
    uint32_t startTagLength;
    uint32_t endTagLength; // a full 32 bits: end tags of any length are kept
    uint32_t level;        // depth below the document record
    uint32_t flags;        // XmlElementRecord::k...
    int32_t parent;
    int32_t firstChild;
    int32_t nextSibling; // 0 after the last child
    int32_t prevSibling; // the first child's is the parent's last child

    static constexpr uint32_t kFirstChild = 1;
    static constexpr uint32_t kNotEnded = 2;     // start tag without end tag
    static constexpr uint32_t kIllFormed = 4;    // an error was found inside
    static constexpr uint32_t kDocIllFormed = 8; // document record only
    static constexpr uint32_t kFree = 16;        // on the free list
};

// Flags of AddElement (the escaping flags of XmlEscape pass through as well).
enum XmlAddFlags : int {
    kXmlCdata = 1,            // write the text as a CDATA section
    kXmlNoLineBreak = 2,      // no CR LF after the new markup
    kXmlSpaceBeforeSlash = 4, // "<name />" for an element without text
    kXmlNoEndTag = 16,        // "<name>" alone; refused with a text
    kXmlBefore = 8192,        // before the selected element instead of after it
    kXmlChild = 16384,        // among the current element's children
};

// Bit values of the file flags.
enum XmlFileFlags : int {
    kXmlFileUtf16 = 1,   // UTF-16LE with byte-order mark
    kXmlFileUtf8Bom = 4, // UTF-8 with byte-order mark
};

class CXmlDocument {
public:
    CXmlDocument();
    CXmlDocument(const CXmlDocument& other);
    CXmlDocument& operator=(const CXmlDocument& other);
    ~CXmlDocument();

    // ---- Text, parsing and files ------------------------------------------
    // Replace the text, clear the result text and parse; true when well formed.
    bool SetDocument(const std::string& text);
    bool SetDocumentText(const char* text);                  // null means empty
    bool SetDocumentBytes(const void* bytes, size_t length); // null means empty
    // Rebuilds every element record from the text and resets the cursor.
    bool Parse();

    const CStr& GetDocumentText() const { return m_text; }
    const CStr& GetResultText() const { return m_result; }
    int GetFileFlags() const { return m_fileFlags; }
    void SetFileFlags(int flags) { m_fileFlags = flags; }
    bool IsWellFormed() const;

    // Reads a file as it lies on disk: UTF-16LE (BOM FF FE) is converted to
    // UTF-8, a UTF-8 BOM is dropped; the flags record which it was. True
    // unless the file cannot be opened or read.
    static bool ReadFile(const std::string& path, std::string& text, std::string& result, int& fileFlags);
    // Writes text in the form the flags name. True when every byte was written.
    static bool WriteFile(const std::string& path, const std::string& text, std::string& result, int& fileFlags);
    // Loads the document from a file (and parses it) / writes it to one.
    bool ReadFile(const std::string& path);
    bool WriteFile(const std::string& path);

    // Copies text, result, file flags, cursor, records and the saved position.
    void Assign(const CXmlDocument& other);

    // ---- Navigation (true on success; the cursor is unchanged on failure) ---
    bool FindElement(std::string_view path = {});
    bool NextElement() { return FindElement(); }
    bool FindChildElement(std::string_view path = {});
    bool EnterElement();
    bool LeaveElement();
    bool PreviousElement();
    int FindElementAt(int parent, int after, std::string_view path) const;
    bool SavePosition();
    bool RestorePosition();

    // ---- Reading -----------------------------------------------------------
    CStr GetText() const;
    CStr GetChildText() const;
    CStr GetTextAt(int position) const;
    CStr GetChildTagName() const;
    CStr GetTagNameAt(int position) const;
    CStr GetChildAttribute(std::string_view name) const;
    CStr GetAttribute(int position, std::string_view name) const;
    CStr GetNumberScaleUnit() const;
    CStr GetInnerXml() const;

    // ---- Editing -------------------------------------------------------------
    bool AddElement(std::string_view name, std::string_view text = {}, int flags = 0);
    bool AddElementInt(std::string_view name, int value, int flags = 0);
    bool AddElementInt64(std::string_view name, int64_t value, int flags = 0);
    bool AddChildElementInt(std::string_view name, int value);
    bool SetAttribute(int position, std::string_view name, std::string_view value);
    bool SetAttribute(std::string_view name, std::string_view value); // current element
    bool SetAttributeInt(std::string_view name, int value);
    bool SetAttributeInt64(std::string_view name, int64_t value);
    bool SetChildAttributeInt(std::string_view name, int value);
    bool SetChildAttributeInt64(std::string_view name, int64_t value);
    bool SetTextAt(int position, std::string_view text);
    bool SetInnerXml(std::string_view markup);
    bool AddChildDocument(std::string_view markup) { return SetInnerXml(markup); }
    bool InsertDocument(std::string_view markup);
    bool RemoveElement();
    int RemoveElementAt(int position);
    bool RemoveNodeAt();

    // ---- Cursor fields -------------------------------------------------------
    int GetParent() const { return m_parent; }
    int GetCurrent() const { return m_current; }
    int GetChild() const { return m_child; }
    int GetNodeType() const { return m_nodeType; }
    uint32_t GetNodeOffset() const { return m_nodeOffset; }
    uint32_t GetNodeLength() const { return m_nodeLength; }

    // The largest text a document holds; offsets are reported as int.
    static constexpr size_t kMaxTextLength = 0x7FFFFFFF;

private:
    friend class XmlDocumentInspector; // tests compare record trees
    struct OpenElement;
    class ElementBuilder;

    // Element pool: segments of 65536 records, positions are segment * 65536 + index.
    static constexpr int kSegmentBits = 16;
    static constexpr uint32_t kSegmentSize = 1u << kSegmentBits;
    XmlElementRecord& Rec(int pos) { return m_segments[pos >> kSegmentBits][pos & (kSegmentSize - 1)]; }
    const XmlElementRecord& Rec(int pos) const { return m_segments[pos >> kSegmentBits][pos & (kSegmentSize - 1)]; }
    // A live record other than the document.
    bool IsElement(int pos) const {
        return pos > 0 && static_cast<uint32_t>(pos) < m_used && !(Rec(pos).flags & XmlElementRecord::kFree);
    }
    void ReservePool(uint64_t capacity);
    void ResetPool(uint64_t expectedRecords);
    void FreePool();
    int NewRecord();
    void ReleaseSubtree(int pos);
    int LastChild(int parent) const;

    // Tree linking and offset bookkeeping.
    void LinkAfter(int parent, int after, int pos); // after 0: first child
    void Unlink(int pos);
    void ShiftSubtree(int pos, int64_t delta);
    void ShiftChildren(int pos, int64_t delta);
    void ShiftFollowing(int pos, int64_t delta); // later siblings, then up the ancestors
    void ShiftAfterGap(int parent, int after, int64_t delta);
    void Relevel(int parent);
    bool ReplaceText(size_t offset, size_t count, std::string_view with);

    // One parse of a span of the text into records under a parent element.
    struct ParseContext {
        int parent = 0;
        int after = 0; // the new records follow this child of parent (0: they come first)
        size_t begin = 0;
        size_t end = 0;
        XmlCharacterCheck* characters = nullptr; // given: every byte read goes through it
        // What the parse found: the first fault the reading met, and where.
        bool anyFault = false;
        std::string firstFault;
        size_t firstFaultAt = std::string::npos;
        // The new records at the parent's level: first, last and how many.
        int firstNew = 0;
        int lastNew = 0;
        int topCount = 0;
    };
    // Returns whether the span parsed without a fault.
    bool ParseElements(ParseContext& context);
    void MarkIllFormed(int pos);

    // Reading helpers.
    std::string_view TagName(int pos) const;
    bool TagNameIs(int pos, std::string_view name) const; // TagName(pos) == name, without measuring the name
    std::string_view Content(int pos) const;
    bool IsEmptyTag(int pos) const;
    bool FindAttribute(int pos, std::string_view name, size_t& valueOffset, size_t& valueLength, char& quote,
                       bool& hasValue) const;
    bool FindPiAttribute(size_t begin, size_t end, std::string_view name, size_t& valueOffset, size_t& valueLength,
                         char& quote, bool& hasValue) const;
    std::string TextOfElement(int pos) const;
    std::string TextOfNode() const;
    bool NonElementNodeSelected() const { return m_nodeType > 1; }
    void ClearNode() {
        m_nodeType = 0;
        m_nodeOffset = 0;
        m_nodeLength = 0;
    }
    void ForgetSavedIfFree();

    // Path search.
    bool StepMatches(int pos, std::string_view name, std::string_view cond) const;
    int SearchSiblings(int first, std::string_view name, std::string_view cond) const;
    int NextInDocument(int pos) const;

    // Placement of new markup among the children of parent, after or before sibling.
    struct Placement;
    bool Place(int parent, int sibling, bool before, std::string_view markup, bool lineBreak, Placement& where);

    CStr m_text;
    CStr m_result;
    int m_fileFlags = 0;

    std::vector<XmlElementRecord*> m_segments;
    uint32_t m_capacity = 0;
    uint32_t m_used = 0; // next never-used index
    int m_freeHead = 0;  // released records, linked through nextSibling

    int m_parent = 0;
    int m_current = 0;
    int m_child = 0;
    int m_nodeType = 0;
    uint32_t m_nodeOffset = 0;
    uint32_t m_nodeLength = 0;

    enum class SavedKind { None, Child, Current, Parent };
    SavedKind m_savedKind = SavedKind::None;
    int m_saved = 0;
};
