#pragma once
// The XML text layer under CXmlDocument: the node scanner, escaping,
// unescaping and CDATA sections.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/text/Str.h"

// Node types as the scanner reports them.
enum XmlNodeType : int {
    kXmlNodeEndTag = 0,
    kXmlNodeStartTag = 1,
    kXmlNodeText = 2,
    kXmlNodeWhiteSpace = 4,
    kXmlNodeCdata = 8,
    kXmlNodeProcessing = 16,
    kXmlNodeComment = 32,
    kXmlNodeDeclaration = 64,
    kXmlNodeError = -1,
    kXmlNodeEnd = -2,
};

// Escaping flags.
enum XmlEscapeFlags : int {
    kXmlKeepReferences = 8, // an "&" that starts a reference stays as it is
    kXmlEscapeQuotes = 256, // apostrophe and double quote too (attribute values)
};

struct XmlToken {
    int type = kXmlNodeEnd;
    size_t offset = 0; // first byte of the node
    size_t length = 0;
    size_t nameOffset = 0; // tags: the name after "<" or "</"
    size_t nameLength = 0;
    bool empty = false; // start tag closed by "/>"
    // Errors: either "Incorrect <what> at offset <errorOffset>" or, when
    // unterminated, "<what> at offset <offset> unterminated".
    const char* errorWhat = nullptr;
    size_t errorOffset = 0;
    bool unterminated = false;
};

// Scans the node that starts at offset; the view ends where scanning must stop.
// An error node always covers at least one byte, so a caller that moves on by
// its length always makes progress.
XmlToken ScanXmlToken(std::string_view text, size_t offset);
// The report text of an error node.
std::string XmlTokenError(const XmlToken& token);
// A table over the 256 byte values.
struct XmlByteClass {
    bool of[256] = {};
    constexpr explicit XmlByteClass(const char* bytes) {
        for (; *bytes; ++bytes) of[static_cast<unsigned char>(*bytes)] = true;
    }
};
inline constexpr XmlByteClass kXmlNameEnds(" \t\r\n<>=\\/?!");
// True for the bytes that end a tag name.
inline bool IsXmlNameEnd(unsigned char c) { return kXmlNameEnds.of[c]; }
inline bool IsXmlBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The offset of the first byte a or b in data[from, to), or to. Inline,
// sixteen bytes at a time: the spans between tags are short, and a call to
// memchr costs more than the search.
inline size_t FindXmlByte(const char* data, size_t from, size_t to, char a, char b) {
    using ByteVector = char __attribute__((vector_size(16)));
    size_t i = from;
    for (; to - i >= 16; i += 16) {
        ByteVector v;
        __builtin_memcpy(&v, data + i, sizeof v);
        const ByteVector hits = (v == a) | (v == b);
        uint64_t halves[2];
        __builtin_memcpy(halves, &hits, sizeof halves);
        if (halves[0]) return i + static_cast<size_t>(__builtin_ctzll(halves[0]) / 8);
        if (halves[1]) return i + 8 + static_cast<size_t>(__builtin_ctzll(halves[1]) / 8);
    }
    while (i < to && data[i] != a && data[i] != b) ++i;
    return i;
}

// "<", "&", ">" as entities; with kXmlEscapeQuotes the quotes as well; with
// kXmlKeepReferences existing references are left alone (numeric ones only
// when they name a character a document may hold). Bytes that are not UTF-8
// are left out; characters no document may hold become "?".
CStr XmlEscape(std::string_view text, int flags);
void XmlEscapeAppend(std::string& out, std::string_view text, int flags);
// The five entities and numeric character references (as UTF-8) decoded;
// anything else is kept as it stands.
CStr XmlUnescape(const char* text, size_t length);
void XmlUnescapeAppend(std::string& out, std::string_view text);
// The length of the reference that starts at the "&" at amp: one of the
// five entities or a numeric reference to a character a document may hold;
// 0 for anything else.
size_t XmlReferenceLength(std::string_view text, size_t amp);
// A character a document may hold: tab, LF, CR, U+0020 to U+10FFFF without
// the UTF-16 surrogates, U+FFFE and U+FFFF.
inline bool IsXmlCharacter(uint32_t c) {
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
    return c < 0xD800 || (c > 0xDFFF && c < 0xFFFE) || (c > 0xFFFF && c <= 0x10FFFF);
}
// Text as a document may hold it: bytes that are not UTF-8 left out,
// characters no document may hold as "?". Gives text itself when it is
// sound, else the mended copy kept in storage.
std::string_view XmlMendCharacters(std::string_view text, std::string& storage);
// What makes a document text ill-formed below the markup: bytes that are not
// UTF-8, characters no document may hold, or an "&" in text or in an
// attribute value that starts no defined reference. The parser hands it the
// text as it reads it, so the text is read once: the pieces that may hold
// references, and how far it has read.
class XmlCharacterCheck {
public:
    // Checks the "&"s of [from, to): text, or a start tag's attributes. A
    // reference ends inside the piece: pieces end before "<" or after ">".
    void CheckReferences(std::string_view text, size_t from, size_t to);
    // The parser has read the text up to `to`, which ends a piece. The bytes
    // are checked in batches of a few KB (still in the cache), at the latest
    // when `last`.
    void ReadUpTo(std::string_view text, size_t to, bool last = false) {
        if (to - bytesChecked_ >= kBatch || last) CheckBatch(text, to);
    }
    // Where the first fault lies (npos when there is none) and its report
    // text (empty when there is none).
    size_t FaultOffset() const { return badByte_ < badReference_ ? badByte_ : badReference_; }
    std::string Error(std::string_view text) const;

    // The least number of bytes the parser reads between two byte checks.
    static constexpr size_t kBatch = 4096;

private:
    void CheckBatch(std::string_view text, size_t to);
    void CheckBytes(std::string_view text, size_t from, size_t to);

    size_t bytesChecked_ = 0; // bytes before it are checked
    size_t badByte_ = std::string_view::npos;
    bool badByteIsUtf8_ = false; // else a character no document may hold
    size_t badReference_ = std::string_view::npos;
};
// "<![CDATA[" text "]]>", a "]]>" inside split across two sections.
CStr XmlCdata(std::string_view text);
void XmlCdataAppend(std::string& out, std::string_view text);
