/*
 * Splits XML text into tokens, converts between plain and escaped text, and checks a document's
 * characters and references. The scanner takes a text and an offset and fills one token, whose
 * offset and length tell where it lies; bad markup becomes an error token that XmlTokenError puts
 * into words. Text on its way into a document first passes XmlMendCharacters and is then escaped
 * or wrapped as CDATA. Escaping, unescaping and checking share the same recognition of numeric
 * references and the same table of named entities. XmlCharacterCheck works through a text in
 * batches and keeps the first bad byte and the first bad reference for its Error method.
 */
#include "foundation/xml/XmlDocumentText.h"

#include "foundation/text/Charset.h"
#include "foundation/text/TextFunctions.h"

#include <cstring>

namespace {

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Bytes of a multi-byte UTF-8 character are all 0x80 or more, so a name may start with a non-ASCII
// letter without being decoded.
bool IsNameStart(unsigned char c) { return IsAsciiLetter(c) || c == ':' || c == '_' || c >= 0x7B; }

size_t FindFrom(std::string_view text, size_t from, std::string_view what) {
    if (from > text.size()) return std::string_view::npos;
    return text.find(what, from);
}

// The token takes in the whole rest of the text, and the error offset is where the construct
// began, not where the text ran out. t.offset must be set already.
void Unterminated(XmlToken& t, std::string_view text, const char* what) {
    t.type = kXmlNodeError;
    t.errorWhat = what;
    t.unterminated = true;
    t.errorOffset = t.offset;
    t.length = text.size() - t.offset;
}

// The token ends just before the offending byte but is at least one byte long, so a caller
// stepping by length still moves on. A bad byte at 5 in a tag that starts at 2 gives length 3.
void Incorrect(XmlToken& t, const char* what, size_t at) {
    t.type = kXmlNodeError;
    t.errorWhat = what;
    t.errorOffset = at;
    t.length = at > t.offset ? at - t.offset : 1;
}

// Scans a start or end tag from the byte after its name to its ">", minding
// quotes so that a ">" inside an attribute value does not end it.
void FinishTag(XmlToken& t, std::string_view text, size_t pos, const char* unterminatedWhat) {
    // Bytes outside this set are passed over with one table lookup each.
    static constexpr XmlByteClass kTagStops("<>\"'");
    const char* data = text.data();
    const size_t n = text.size();
    while (pos < n) {
        unsigned char c = static_cast<unsigned char>(data[pos]);
        if (!kTagStops.of[c]) {
            ++pos;
            continue;
        }
        if (c == '>') {
            t.length = pos + 1 - t.offset;
            // Only a start tag can be empty. In "<a/>" the slash follows the name directly.
            // Further on it counts only after a blank or a closing quote: in "<a b=c/>" it follows
            // "c" and is taken as part of the unquoted value.
            if (t.type == kXmlNodeStartTag && pos > 0 && data[pos - 1] == '/') {
                size_t slash = pos - 1;
                size_t nameEnd = t.nameOffset + t.nameLength;
                if (slash == nameEnd) {
                    t.empty = true;
                } else if (slash > nameEnd) {
                    unsigned char before = static_cast<unsigned char>(data[slash - 1]);
                    t.empty = IsXmlBlank(before) || before == '"' || before == '\'';
                }
            }
            return;
        }
        if (c == '"' || c == '\'') {
            // A value runs to its closing quote and holds no "<".
            size_t close = pos + 1;
            while (close < n && data[close] != static_cast<char>(c) && data[close] != '<') ++close;
            // Leaves the loop for the unterminated error below, as a value without its closing
            // quote takes the tag with it.
            if (close == n) break;
            if (data[close] == '<') return Incorrect(t, "attribute value", close);
            pos = close + 1;
            continue;
        }
        return Incorrect(t, "tag", pos); // "<"
    }
    return Unterminated(t, text, unterminatedWhat);
}

size_t NameEnd(std::string_view text, size_t pos) {
    while (pos < text.size() && !IsXmlNameEnd(static_cast<unsigned char>(text[pos]))) ++pos;
    return pos;
}

// Handles what starts with "<!". The byte after it chooses the kind, and each further byte is read
// only after its offset was checked against the end of the text.
void ScanDeclaration(XmlToken& t, std::string_view text) {
    const size_t at = t.offset;
    const size_t n = text.size();
    if (at + 2 >= n) return Unterminated(t, text, "tag");
    const char c = text[at + 2];
    if (c == '-') {
        if (at + 3 >= n) return Unterminated(t, text, "Comment");
        if (text[at + 3] != '-') return Incorrect(t, "comment tag", at + 3);
        // The search starts behind the opening "<!--", so its own dashes cannot close it: "<!-->"
        // is unterminated.
        size_t close = FindFrom(text, at + 4, "-->");
        if (close == std::string_view::npos) return Unterminated(t, text, "Comment");
        t.type = kXmlNodeComment;
        t.length = close + 3 - at;
        return;
    }
    if (c == '[') {
        if (at + 3 >= n) return Unterminated(t, text, "tag");
        if (text[at + 3] != 'C') return Incorrect(t, "! tag", at + 3);
        size_t close = FindFrom(text, at + 4, "]]>");
        if (close == std::string_view::npos) return Unterminated(t, text, "CDATA Section");
        t.type = kXmlNodeCdata;
        t.length = close + 3 - at;
        return;
    }
    if (c == 'D') {
        // Whichever of "[" and ">" comes first decides. In "<!DOCTYPE a [<!ELEMENT a ANY>]>" the
        // "[" comes first, so the search goes on to "]" and then to the ">" behind it, and the
        // inner ">" does not end the token.
        size_t pos = text.find_first_of("[>", at + 2);
        if (pos != std::string_view::npos && text[pos] == '[') {
            pos = text.find(']', pos + 1);
            if (pos != std::string_view::npos) pos = text.find('>', pos + 1);
        }
        if (pos == std::string_view::npos) return Unterminated(t, text, "Doctype");
        t.type = kXmlNodeDeclaration;
        // The name starts behind "<!", so it includes the keyword's first letter, as in "DOCTYPE".
        t.nameOffset = at + 2;
        t.nameLength = NameEnd(text, at + 2) - (at + 2);
        t.length = pos + 1 - at;
        return;
    }
    if (c == 'E' || c == 'A' || c == 'N') {
        size_t pos = text.find('>', at + 2);
        if (pos == std::string_view::npos) return Unterminated(t, text, "tag");
        t.type = kXmlNodeDeclaration;
        t.nameOffset = at + 2;
        t.nameLength = NameEnd(text, at + 2) - (at + 2);
        t.length = pos + 1 - at;
        return;
    }
    return Incorrect(t, "! tag", at + 2);
}

// Scans in place: the token is the caller's, so no copy of it is made.
void ScanInto(XmlToken& t, std::string_view text, size_t offset) {
    t.offset = offset;
    const size_t n = text.size();
    if (offset >= n) return; // kXmlNodeEnd
    const char* data = text.data();

    if (data[offset] != '<') {
        // Character data runs to the next "<" or to the end of the text, so it cannot be
        // unterminated. It counts as white space only if every byte is blank; the first other byte
        // settles it as text.
        const void* lt = std::memchr(data + offset, '<', n - offset);
        size_t end = lt ? static_cast<size_t>(static_cast<const char*>(lt) - data) : n;
        t.type = kXmlNodeWhiteSpace;
        for (size_t i = offset; i < end; ++i) {
            if (!IsXmlBlank(static_cast<unsigned char>(data[i]))) {
                t.type = kXmlNodeText;
                break;
            }
        }
        t.length = end - offset;
        return;
    }

    if (offset + 1 >= n) return Unterminated(t, text, "tag");
    const unsigned char next = static_cast<unsigned char>(data[offset + 1]);
    if (next == '/') {
        // The type has to be set before FinishTag, which reads it to decide whether a "/" before
        // the ">" means an empty element. Its error paths replace it.
        t.type = kXmlNodeEndTag;
        t.nameOffset = offset + 2;
        if (t.nameOffset >= n) return Unterminated(t, text, "Element end tag");
        if (!IsNameStart(static_cast<unsigned char>(data[t.nameOffset])))
            return Incorrect(t, "tag name character", t.nameOffset);
        size_t nameEnd = NameEnd(text, t.nameOffset);
        t.nameLength = nameEnd - t.nameOffset;
        return FinishTag(t, text, nameEnd, "Element end tag");
    }
    if (next == '?') {
        t.nameOffset = offset + 2;
        t.nameLength = NameEnd(text, t.nameOffset) - t.nameOffset;
        // Searching from behind "<?" keeps the opening question mark from serving as the closing
        // one, so "<?>" is unterminated.
        size_t close = FindFrom(text, offset + 2, "?>");
        if (close == std::string_view::npos) return Unterminated(t, text, "Processing instruction");
        t.type = kXmlNodeProcessing;
        t.length = close + 2 - offset;
        return;
    }
    if (next == '!') return ScanDeclaration(t, text);
    if (IsNameStart(next)) {
        t.type = kXmlNodeStartTag;
        t.nameOffset = offset + 1;
        size_t nameEnd = NameEnd(text, t.nameOffset);
        t.nameLength = nameEnd - t.nameOffset;
        return FinishTag(t, text, nameEnd, "Element tag");
    }
    return Incorrect(t, "tag name character", offset + 1);
}

} // namespace

XmlToken ScanXmlToken(std::string_view text, size_t offset) {
    XmlToken t;
    ScanInto(t, text, offset);
    return t;
}

// Only for a token of type kXmlNodeError, since the scanner sets errorWhat on its error paths
// alone.
std::string XmlTokenError(const XmlToken& token) {
    CStr text;
    if (token.unterminated)
        text.Format("%s at offset %d unterminated", token.errorWhat, static_cast<int>(token.errorOffset));
    else
        text.Format("Incorrect %s at offset %d", token.errorWhat, static_cast<int>(token.errorOffset));
    return text;
}

// ---- Escaping -----------------------------------------------------------------

namespace {

// "&", then a letter, "#", ":" or "_", then name bytes up to ";".
bool StartsReference(std::string_view text, size_t amp) {
    size_t i = amp + 1;
    if (i >= text.size()) return false;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (!(IsAsciiLetter(c) || c == '#' || c == ':' || c == '_')) return false;
    // Checks the form only, not whether the name is known: "&foo;" passes, while "&a b;" fails at
    // the blank and "&a" fails for want of a ";".
    for (++i; i < text.size(); ++i) {
        c = static_cast<unsigned char>(text[i]);
        if (c == ';') return true;
        if (!(IsAsciiLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == ':' || c == '_')) return false;
    }
    return false;
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A numeric reference at amp: "&#" digits ";" or "&#x" hex digits ";" (any
// number of leading zeros). Returns its length, 0 when it is none.
size_t NumericReference(std::string_view text, size_t amp, uint32_t& value) {
    // Callers have already seen "&#" at amp, so reading starts two bytes on. Only a small "x"
    // marks hex; "&#X41;" fails at the "X". For "&#x41;" value becomes 65 and the length returned
    // is 6.
    size_t i = amp + 2;
    const size_t limit = text.size();
    bool hex = i < limit && text[i] == 'x';
    if (hex) ++i;
    size_t digitsStart = i;
    // Cannot overflow: v grows only while it is at most 0x10FFFF, so the largest result is
    // 0x10FFFF * 16 + 15 = 0x10FFFFF. Later digits are still checked but no longer added.
    uint32_t v = 0;
    for (; i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ';') break;
        int d = hex ? HexValue(c) : (IsDigit(c) ? c - '0' : -1);
        if (d < 0) return 0;
        // Beyond the last character already: no wrap-around into a small one.
        if (v <= 0x10FFFF) v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (i >= limit || i == digitsStart) return 0;
    // A reference to a character no document may hold is none: kept as written.
    if (!IsXmlCharacter(v)) return 0;
    value = v;
    return i + 1 - amp;
}

// The name includes "&" and ";", so its size is the length of the whole reference and name[1] is
// the first letter, used as a quick filter. "&amp;" and "&apos;" share that letter, so the full
// comparison must still follow.
struct NamedEntity {
    std::string_view name;
    char ch;
};
constexpr NamedEntity kEntities[] = {
    {"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'},
};

} // namespace

namespace {

// The length of the UTF-8 sequence a byte of 0x80 or more leads; 0 for a
// byte that leads none.
size_t Utf8LeadLength(unsigned char lead) {
    // C0 and C1 are left out because they could only lead overlong forms of ASCII, and F5 upwards
    // because they would lie beyond U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// A control character a document may not hold (all but tab, LF and CR).
bool IsForbiddenControl(unsigned char c) { return c < 0x20 && c != '\t' && c != '\n' && c != '\r'; }

// U+FFFE or U+FFFF at p, in valid UTF-8.
bool IsNonCharacterFFFx(const unsigned char* p) { return p[0] == 0xEF && p[1] == 0xBF && p[2] >= 0xBE; }

// The length of the character at i of valid UTF-8 that no document may hold;
// 0 when it may.
size_t ForbiddenCharacterLength(std::string_view text, size_t i) {
    // i must be inside the text, as p[0] is read without a check. The two bytes after it are read
    // only if at least three remain.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    if (IsForbiddenControl(p[0])) return 1;
    return text.size() - i >= 3 && IsNonCharacterFFFx(p) ? 3 : 0;
}

} // namespace

// Returns text itself when nothing needs mending, otherwise a view of storage. The caller must
// therefore keep both alive, and storage unchanged, while it uses the result.
std::string_view XmlMendCharacters(std::string_view text, std::string& storage) {
    std::string_view valid = text;
    if (!IsValidUtf8(text.data(), text.size())) {
        storage = StripInvalidUtf8(text.data(), text.size());
        valid = storage;
    }
    size_t i = 0;
    while (i < valid.size() && !ForbiddenCharacterLength(valid, i)) ++i;
    if (i == valid.size()) return valid;
    // Built in a string of its own because valid may be a view of storage, which must stay intact
    // until the last byte is copied. A three-byte U+FFFE shrinks to a single "?".
    std::string mended(valid.substr(0, i));
    while (i < valid.size()) {
        const size_t forbidden = ForbiddenCharacterLength(valid, i);
        if (forbidden) {
            mended += '?';
            i += forbidden;
        } else {
            mended += valid[i++];
        }
    }
    storage = std::move(mended);
    return storage;
}

void XmlEscapeAppend(std::string& out, std::string_view text, int flags) {
    // A document holds only what the reader accepts: bytes that are no UTF-8
    // are left out and characters it refuses become "?", rather than make
    // the document unreadable.
    std::string mended;
    // text may now point into mended, which therefore has to live until the end of the function.
    text = XmlMendCharacters(text, mended);
    const bool quotes = (flags & kXmlEscapeQuotes) != 0;
    const bool keepRefs = (flags & kXmlKeepReferences) != 0;
    // Start of the stretch not yet copied. For "a<b" the "<" at 1 appends "a" and "&lt;" and moves
    // run to 2; the append after the loop adds "b".
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* rep = nullptr;
        switch (text[i]) {
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '&':
                // With kXmlKeepReferences a named reference is kept on its form alone, so "&foo;"
                // stays. A numeric one must also be valid: "&#;" has no digits and becomes
                // "&amp;#;". StartsReference comes first and guarantees that text[i + 1] exists.
                if (!(keepRefs && StartsReference(text, i) && (text[i + 1] != '#' || XmlReferenceLength(text, i) != 0)))
                    rep = "&amp;";
                break;
            case '\'':
                if (quotes) rep = "&apos;";
                break;
            case '"':
                if (quotes) rep = "&quot;";
                break;
            default:
                break;
        }
        if (rep) {
            out.append(text.data() + run, i - run);
            out.append(rep);
            run = i + 1;
        }
    }
    out.append(text.data() + run, text.size() - run);
}

CStr XmlEscape(std::string_view text, int flags) {
    std::string out;
    out.reserve(text.size() + 16);
    XmlEscapeAppend(out, text, flags);
    return CStr(std::move(out));
}

// Returns the length of the reference at amp with its "&" and ";", or 0 if it is malformed or not
// one of the five named entities. "&lt;" gives 4, "&foo;" gives 0.
size_t XmlReferenceLength(std::string_view text, size_t amp) {
    if (amp + 1 < text.size() && text[amp + 1] == '#') {
        uint32_t value = 0;
        return NumericReference(text, amp, value);
    }
    if (amp + 1 >= text.size()) return 0;
    const char first = text[amp + 1];
    for (const NamedEntity& e : kEntities)
        if (e.name[1] == first && text.compare(amp, e.name.size(), e.name) == 0) return e.name.size();
    return 0;
}

namespace {

std::string ReferenceError(std::string_view text, size_t at) {
    // Quotes at most 32 bytes of the reference plus its ";", so an "&" without an end does not
    // pull the rest of the document into the message.
    size_t end = at + 1;
    while (end < text.size() && end - at < 32 && !IsXmlBlank(static_cast<unsigned char>(text[end])) &&
           text[end] != ';' && text[end] != '<' && text[end] != '&')
        ++end;
    if (end < text.size() && text[end] == ';') ++end;
    CStr s;
    s.Format("Undefined entity reference '%s' at offset %d", std::string(text.substr(at, end - at)).c_str(),
             static_cast<int>(at));
    return s;
}

// Sixteen bytes side by side: SSE2 or NEON where the target has them.
using ByteVector = signed char __attribute__((vector_size(16)));

// The bytes of p[0, 16) that leave the ASCII fast path, as 0xFF in the two
// halves: a byte of 0x80 or more (negative as a signed char), or a control
// character other than tab, LF and CR.
void StopBytes(const unsigned char* p, uint64_t& low, uint64_t& high) {
    ByteVector v;
    std::memcpy(&v, p, sizeof v);
    // The comparison is signed, so v < 0x20 catches bytes of 0x80 or more as well as control
    // characters. The second part takes tab, LF and CR out again.
    const ByteVector stops = (v < 0x20) & ~((v == '\t') | (v == '\n') | (v == '\r'));
    std::memcpy(&low, &stops, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char*>(&stops) + sizeof low, sizeof high);
}

} // namespace

void XmlCharacterCheck::CheckReferences(std::string_view text, size_t from, size_t to) {
    if (badReference_ != std::string_view::npos) return; // the first one counts
    // A reference has to end before to: cutting the text there makes "&amp" count as bad if its
    // ";" lies beyond.
    const std::string_view piece = text.substr(0, to);
    for (size_t at = from; at < to; ++at) {
        const void* hit = std::memchr(text.data() + at, '&', to - at);
        if (!hit) return;
        // The loop's ++at then steps past this "&" only; the rest of the reference holds no other
        // "&", so the next search passes over it.
        at = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        if (!XmlReferenceLength(piece, at)) {
            badReference_ = at;
            return;
        }
    }
}

// Each batch starts where the last one ended, so to must not go backwards. It must also not split
// a character, since a sequence cut off at to counts as invalid. After the first bad byte, later
// batches are no longer examined.
void XmlCharacterCheck::CheckBatch(std::string_view text, size_t to) {
    if (badByte_ == std::string_view::npos) CheckBytes(text, bytesChecked_, to);
    bytesChecked_ = to;
}

void XmlCharacterCheck::CheckBytes(std::string_view text, size_t from, size_t to) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = from; i < to;) {
        // Plain ASCII sixteen bytes at a time; else straight to the first byte
        // that is not.
        if (to - i >= 16) {
            uint64_t low, high;
            StopBytes(p + i, low, high);
            if (!(low | high)) {
                i += 16;
                continue;
            }
            // Finds the first marked byte: with byte 2 marked, low has 16 zero bits below it, and
            // 16 / 8 = 2. This relies on little-endian order. The count is undefined for 0, hence
            // the test of low; if it is 0, high is not.
            i += low ? static_cast<size_t>(__builtin_ctzll(low) / 8)
                     : 8 + static_cast<size_t>(__builtin_ctzll(high) / 8);
        }
        // Reached with the byte found above or with one of the last fifteen, which are taken
        // singly and may be plain ASCII.
        if (p[i] < 0x80) {
            if (IsForbiddenControl(p[i])) {
                badByte_ = i;
                return;
            }
            ++i;
            continue;
        }
        const size_t length = Utf8LeadLength(p[i]);
        // The length is compared with what remains first, so that IsValidUtf8 does not read beyond
        // to.
        if (!length || to - i < length || !IsValidUtf8(text.data() + i, length)) {
            badByte_ = i;
            badByteIsUtf8_ = true;
            return;
        }
        if (length == 3 && IsNonCharacterFFFx(p + i)) {
            badByte_ = i;
            return;
        }
        i += length;
    }
}

std::string XmlCharacterCheck::Error(std::string_view text) const {
    // npos is the largest value and means none found, so one comparison picks the earlier problem:
    // a bad reference at 10 is reported before a bad byte at 20, and also when there is no bad
    // byte.
    if (badReference_ < badByte_) return ReferenceError(text, badReference_);
    if (badByte_ == std::string_view::npos) return {};
    CStr s;
    s.Format(badByteIsUtf8_ ? "Invalid UTF-8 at offset %d" : "Invalid character at offset %d",
             static_cast<int>(badByte_));
    return s;
}

// Makes a single pass and does not look at its own output again, so "&amp;lt;" becomes "&lt;" and
// not "<".
void XmlUnescapeAppend(std::string& out, std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        const void* hit = std::memchr(text.data() + pos, '&', text.size() - pos);
        if (!hit) break;
        size_t amp = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        out.append(text.data() + pos, amp - pos);
        size_t used = 0;
        if (amp + 1 < text.size() && text[amp + 1] == '#') {
            uint32_t value = 0;
            used = NumericReference(text, amp, value);
            if (used) AppendUtf8(out, value);
        } else if (amp + 1 < text.size()) {
            for (const NamedEntity& e : kEntities) {
                if (e.name[1] == text[amp + 1] && text.compare(amp, e.name.size(), e.name) == 0) {
                    out += e.ch;
                    used = e.name.size();
                    break;
                }
            }
        }
        // An "&" that starts no known reference is kept as it stands. Using up one byte for it
        // also keeps the loop moving.
        if (!used) {
            out += '&';
            used = 1;
        }
        pos = amp + used;
    }
    if (pos < text.size()) out.append(text.data() + pos, text.size() - pos);
}

CStr XmlUnescape(const char* text, size_t length) {
    std::string out;
    // A null pointer gives an empty string, whatever the length says.
    if (text) {
        out.reserve(length);
        XmlUnescapeAppend(out, std::string_view(text, length));
    }
    return CStr(std::move(out));
}

void XmlCdataAppend(std::string& out, std::string_view text) {
    std::string mended;
    text = XmlMendCharacters(text, mended);
    out.append("<![CDATA[");
    size_t pos = 0;
    // "]]>" would end the section early, so it is split over two: "a]]>b" becomes
    // "<![CDATA[a]]]]><![CDATA[>b]]>", which reads back as the same text.
    for (size_t hit; (hit = text.find("]]>", pos)) != std::string_view::npos; pos = hit + 3) {
        out.append(text.data() + pos, hit - pos);
        out.append("]]]]><![CDATA[>");
    }
    out.append(text.data() + pos, text.size() - pos);
    out.append("]]>");
}

CStr XmlCdata(std::string_view text) {
    std::string out;
    // The 12 extra bytes are the opening's 9 and the closing's 3; splits make the string grow
    // further.
    out.reserve(text.size() + 12);
    XmlCdataAppend(out, text);
    return CStr(std::move(out));
}
