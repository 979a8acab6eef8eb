/*
 * Matches wildcard patterns, converts Base64 in place and edits text held in raw C buffers or in
 * std::string. A pattern is first compiled into elements, then run by one of two equivalent
 * matchers picked by its length. The buffer functions check for null and leave the searching and
 * shifting to a few shared helpers; searches without case lead to the string_view form of
 * FindNoCase. No state is kept between calls. Buffers are changed in place, so wherever a text can
 * grow the caller must provide the room, and just a few functions take a size to check against.
 */
#include "foundation/text/TextFunctions.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

bool IsDigitInTextFunctions(char c) { return c >= '0' && c <= '9'; }

// ---- Wildcards ----------------------------------------------------------------
//
// The pattern is compiled into a short list of elements and run as a set of
// active states over the text, one byte at a time, so that a pattern full of
// '*' cannot make the match take exponential time.

enum class Element { Star, AnyByte, Byte, Digits };

struct PatternElement {
    Element kind;
    char byte; // for Byte, already lower-cased when matching without case
};

// With extended set, '#' stands for a run of digits, a backslash makes a following '*' or '?'
// literal, and plain bytes are folded. The caller must then run the elements with noCase set too,
// or folded pattern bytes would meet unfolded text.
std::vector<PatternElement> CompilePattern(const char* pattern, bool extended) {
    std::vector<PatternElement> elements;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '*') {
            // A run of stars becomes one element. This is more than a saving: the two-step closing
            // in RunPatternBits is complete only if no star follows another.
            if (elements.empty() || elements.back().kind != Element::Star) elements.push_back({Element::Star, 0});
        } else if (*p == '?') {
            elements.push_back({Element::AnyByte, 0});
        } else if (extended && *p == '\\' && (p[1] == '*' || p[1] == '?')) {
            // Skips the backslash and stores the byte after it. A backslash before anything else,
            // or at the end of the pattern, is an ordinary byte.
            ++p;
            elements.push_back({Element::Byte, *p});
        } else if (extended && *p == '#') {
            elements.push_back({Element::Digits, 0});
        } else {
            elements.push_back({Element::Byte, extended ? FoldAsciiCase(*p) : *p});
        }
    }
    return elements;
}

// The same automaton as RunPattern below, with the state sets held in bit
// masks: for patterns of fewer than 64 elements (nearly all of them).
bool RunPatternBits(const std::vector<PatternElement>& elements, const char* text, bool noCase) {
    const size_t m = elements.size();
    uint64_t stars = 0, anyByte = 0, digits = 0;
    // One mask per byte value, with bit k set when element k is that byte, so a single look-up
    // tests all Byte elements against the current text byte.
    uint64_t byteMasks[256] = {};
    for (size_t k = 0; k < m; ++k) {
        const uint64_t bit = uint64_t{1} << k;
        switch (elements[k].kind) {
            case Element::Star:
                stars |= bit;
                break;
            case Element::AnyByte:
                anyByte |= bit;
                break;
            case Element::Digits:
                digits |= bit;
                break;
            case Element::Byte:
                byteMasks[static_cast<unsigned char>(elements[k].byte)] |= bit;
                break;
        }
    }
    // '*' and a '#' that has taken digits may move on without taking a byte. A
    // '*' is never followed by another '*', so two steps close the set.
    auto close = [&](uint64_t before, uint64_t inDigits) {
        // Has to come before the star step: in "#*" a digit first opens the position of the '*',
        // and the star step then opens the one after it.
        before |= inDigits << 1;
        return before | ((before & stars) << 1);
    };
    // Bit m means that all elements have matched. It needs a bit of its own, which is why m must
    // stay below 64.
    const uint64_t accept = uint64_t{1} << m;
    uint64_t before = close(1, 0), inDigits = 0;
    for (const char* t = text; *t; ++t) {
        const char c = noCase ? FoldAsciiCase(*t) : *t;
        // Elements that take c pass to the next position, hence the shift, while a '*' also keeps
        // its own bit. The accept bit is in no mask, so text going on after a full match drops it.
        uint64_t nextBefore = ((before & (anyByte | byteMasks[static_cast<unsigned char>(c)])) << 1) | (before & stars);
        uint64_t nextDigits = 0;
        if (c == '#') nextBefore |= (before & digits) << 1;
        // A '#' element may start its run here or continue one; the line above also lets it match
        // a literal '#' in the text.
        if (IsDigitInTextFunctions(c)) nextDigits = (before | inDigits) & digits;
        if (!nextBefore && !nextDigits) return false;
        before = close(nextBefore, nextDigits);
        inDigits = nextDigits;
    }
    // Counts only after the whole text is read. For "a#" and "a12", accept is 4: 'a' turns before
    // from 1 to 2, '1' sets inDigits to 2 and before to 4, and '2' keeps both, so the text
    // matches.
    return (before & accept) != 0;
}

// States: before[k] = the elements before k have matched the text so far;
// inDigits[k] = element k (a '#') has taken one or more digits and may take more.
bool RunPattern(const std::vector<PatternElement>& elements, const char* text, bool noCase) {
    const size_t m = elements.size();
    std::vector<unsigned char> before(m + 1, 0), inDigits(m, 0);
    std::vector<unsigned char> nextBefore(m + 1), nextDigits(m);

    auto close = [&](std::vector<unsigned char>& b, const std::vector<unsigned char>& d) {
        // Ascending order matters: a position opened at k + 1 is seen by the next round, so "#*"
        // closes in one pass.
        for (size_t k = 0; k < m; ++k)
            if ((b[k] && elements[k].kind == Element::Star) || d[k]) b[k + 1] = 1;
    };

    before[0] = 1;
    close(before, inDigits);
    for (const char* t = text; *t; ++t) {
        const char c = noCase ? FoldAsciiCase(*t) : *t;
        std::fill(nextBefore.begin(), nextBefore.end(), 0);
        std::fill(nextDigits.begin(), nextDigits.end(), 0);
        bool any = false;
        for (size_t k = 0; k < m; ++k) {
            // Tested ahead of the before[k] check, since a '#' in the middle of its digits usually
            // has no before[k] of its own.
            if (inDigits[k] && IsDigitInTextFunctions(c)) nextDigits[k] = 1, any = true;
            if (!before[k]) continue;
            switch (elements[k].kind) {
                case Element::Star:
                    nextBefore[k] = 1, any = true;
                    break;
                case Element::AnyByte:
                    nextBefore[k + 1] = 1, any = true;
                    break;
                case Element::Byte:
                    if (elements[k].byte == c) nextBefore[k + 1] = 1, any = true;
                    break;
                case Element::Digits:
                    if (c == '#')
                        nextBefore[k + 1] = 1, any = true;
                    else if (IsDigitInTextFunctions(c))
                        nextDigits[k] = 1, any = true;
                    break;
            }
        }
        if (!any) return false;
        close(nextBefore, nextDigits);
        before.swap(nextBefore);
        inDigits.swap(nextDigits);
    }
    return before[m] != 0;
}

// Both matchers give the same answer; 63 elements is the most the masks can hold, because the
// accept state takes one bit more.
bool Run(const std::vector<PatternElement>& elements, const char* text, bool noCase) {
    return elements.size() < 64 ? RunPatternBits(elements, text, noCase) : RunPattern(elements, text, noCase);
}

// ---- Base64 -----------------------------------------------------------------------

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The first occurrence of text (any case) outside double-quoted spans, or
// anywhere without honourQuotes; nullptr when there is none. A quote opens a
// span only when another quote follows it.
char* FindUnquoted(char* buf, const char* text, bool honourQuotes) {
    const size_t n = std::strlen(text);
    bool quoted = false;
    for (char* p = buf; *p; ++p) {
        // Stops at the first byte that differs, the end of buf among them.
        if (!quoted && StringEquals({p, n}, {text, n})) return p;
        // Runs after the match test, so a search text that itself begins with a quote can still be
        // found. In a "x;y" ; z the search for ';' passes the one inside the quotes and stops at
        // the second.
        if (honourQuotes && *p == '"') {
            if (quoted)
                quoted = false;
            else
                quoted = std::strchr(p + 1, '"') != nullptr;
        }
    }
    return nullptr;
}

// Moves the terminator along with the tail. n must not exceed the length of the text at that
// place.
void EraseBytes(char* at, size_t n) { std::memmove(at, at + n, std::strlen(at + n) + 1); }

bool RemoveSpanFrom(char* start, const char* open, char close) {
    char* opening = std::strstr(start, open);
    if (!opening) return false;
    char* closing = std::strchr(opening + 1, close);
    if (!closing) return false;
    const char* inner = std::strstr(opening + 1, open);
    if (inner && inner < closing) RemoveSpanFrom(opening + 1, open, close);
    // Searched again because the inner removal shifted or used up the closing byte. With '(' and
    // ')', "a(b(c)d)e" first becomes "a(bd)e" and then "ae"; "(a(b)" becomes "(a", where no closer
    // is left, so one byte goes and "a" remains.
    closing = std::strchr(opening + 1, close);
    if (closing)
        EraseBytes(opening, static_cast<size_t>(closing - opening) + 1);
    else
        EraseBytes(opening, 1);
    return true;
}

bool IsTrimByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

} // namespace

// ---- Matching and encoding -------------------------------------------------------

bool WildcardMatchNoCase(const char* pattern, const char* text) {
    if (!pattern || !text) return false;
    return Run(CompilePattern(pattern, true), text, true);
}

// Here '#' and the backslash are ordinary bytes: "a#" matches just "a#", while WildcardMatchNoCase
// also accepts "A12" for it.
bool WildcardMatch(const char* pattern, const char* text) {
    if (!pattern || !text) return false;
    return Run(CompilePattern(pattern, false), text, false);
}

// Encodes the first n bytes of buf over themselves, so they may include zeros. buf must hold 4 *
// ((n + 2) / 3) + 1 bytes: 4 input bytes need 9. A single 'M' gives "TQ==".
int Base64Encode(int n, char* buf) {
    if (!buf) return 0;
    if (n < 0) n = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(buf);
    const int groups = (n + 2) / 3;
    // Backwards, so that each group's output only overwrites input already used.
    for (int g = groups - 1; g >= 0; --g) {
        const int remaining = n - 3 * g;
        // All three bytes are read before any output, because in group 0 the output covers its own
        // input.
        const unsigned b0 = bytes[3 * g];
        const unsigned b1 = remaining > 1 ? bytes[3 * g + 1] : 0;
        const unsigned b2 = remaining > 2 ? bytes[3 * g + 2] : 0;
        const unsigned v = (b0 << 16) | (b1 << 8) | b2;
        char* out = buf + 4 * g;
        out[0] = kBase64Alphabet[(v >> 18) & 0x3F];
        out[1] = kBase64Alphabet[(v >> 12) & 0x3F];
        out[2] = remaining > 1 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        out[3] = remaining > 2 ? kBase64Alphabet[v & 0x3F] : '=';
    }
    buf[4 * groups] = '\0';
    return 4 * groups;
}

// Ends at the first byte outside the alphabet, be it '=', a space or the terminator. Output never
// overtakes input, as four digits give three bytes. The decoded length is not returned, so a
// decoded zero byte hides what follows it.
char* Base64Decode(char* buf) {
    if (!buf) return buf;
    unsigned bits = 0;
    int bitCount = 0;
    size_t out = 0;
    for (size_t in = 0;; ++in) {
        const int v = Base64DigitValue(static_cast<unsigned char>(buf[in]));
        if (v < 0) break;
        bits = (bits << 6) | static_cast<unsigned>(v);
        bitCount += 6;
        // For "TQ" the digits 19 and 16 make 1232 with 12 bits; shifting out the low 4 gives 77,
        // 'M'. Those 4 left-over bits are dropped at the end.
        if (bitCount >= 8) {
            bitCount -= 8;
            buf[out++] = static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    buf[out] = '\0';
    return buf;
}

int Base64DigitValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A byte that is no hex digit reads as 0, just like '0', so callers that care must check
// beforehand.
int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// ---- Edits of buffers -----------------------------------------------------------

void InsertText(char* buf, const char* text, size_t pos) {
    if (!buf || !text) return;
    const size_t len = std::strlen(buf);
    if (pos > len) return;
    const size_t n = std::strlen(text);
    // Opens a gap of n bytes and takes the terminator along. The caller's buffer needs len + n + 1
    // bytes, and text must not lie inside buf.
    std::memmove(buf + pos + n, buf + pos, len - pos + 1);
    std::memcpy(buf + pos, text, n);
}

// Appends the whole text or nothing; size counts the terminator. With size 8, "abcd" takes "efg"
// but stays unchanged for "efgh".
void AppendBounded(char* buf, const char* text, size_t size) {
    if (!buf || !text) return;
    const size_t len = std::strlen(buf);
    const size_t n = std::strlen(text);
    if (len + n < size) std::memcpy(buf + len, text, n + 1);
}

const char* FindNoCase(const char* buf, const char* text) {
    if (!buf || !text) return nullptr;
    const size_t pos = FindNoCase(buf, text, 0);
    return pos == std::string_view::npos ? nullptr : buf + pos;
}

char* FindNoCase(char* buf, const char* text) {
    return const_cast<char*>(FindNoCase(static_cast<const char*>(buf), text));
}

// Drops the marker alone and keeps what follows it. Each search restarts at the front, so a marker
// formed by joining the two sides of a removed one goes as well.
void RemoveAuthParam(char* buf) {
    if (!buf) return;
    static const char kParam[] = "auth=<";
    while (char* p = FindNoCase(buf, kParam)) EraseBytes(p, sizeof kParam - 1);
}

// The copy comes from new[], so the caller must release it with delete[].
char* DuplicateString(const char* text) {
    if (!text) return nullptr;
    const size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

void ReplaceNoCase(char* buf, const char* find, const char* repl, size_t size) {
    if (!buf || !find || !*find || !repl) return;
    const size_t findLen = std::strlen(find);
    const size_t replLen = std::strlen(repl);
    size_t len = std::strlen(buf);
    size_t from = 0;
    for (;;) {
        const size_t pos = FindNoCase(std::string_view(buf, len), find, from);
        if (pos == std::string_view::npos) return;
        const size_t newLen = len - findLen + replLen;
        // Stops at the first replacement that does not fit and keeps the earlier ones. Replacing
        // "." by "--" in "a.b.c" with size 7 gives "a--b.c", as the next step would need 8 bytes.
        if (newLen + 1 > size) return;
        std::memmove(buf + pos + replLen, buf + pos + findLen, len - pos - findLen + 1);
        std::memcpy(buf + pos, repl, replLen);
        len = newLen;
        from = pos + replLen;
    }
}

void ReplaceFirstNoCase(char* buf, const char* find, const char* repl) {
    if (!buf || !find || !*find || !repl) return;
    const size_t pos = FindNoCase(buf, find, 0);
    if (pos == std::string_view::npos) return;
    std::string result(buf, pos);
    result += repl;
    result += buf + pos + std::strlen(find);
    // After a replacement the text is held to 255 bytes, so a buffer of 256 is enough for any
    // repl.
    if (result.size() > 255) result.resize(255);
    std::memcpy(buf, result.c_str(), result.size() + 1);
}

void TrimText(char* buf) {
    if (!buf) return;
    size_t len = std::strlen(buf);
    while (len > 0 && IsTrimByte(buf[len - 1])) buf[--len] = '\0';
    size_t lead = 0;
    while (lead < len && IsTrimByte(buf[lead])) ++lead;
    if (lead) std::memmove(buf, buf + lead, len - lead + 1);
}

// Removes one outermost span per call. True means that at least one byte went, so a loop until
// false comes to an end.
bool RemoveDelimitedSpan(char* buf, const char* open, char close) {
    if (!buf || !open || !*open) return false;
    return RemoveSpanFrom(buf, open, close);
}

void CutAtUnquoted(char* buf, const char* text, bool honourQuotes) {
    if (!buf || !text || !*text) return;
    if (char* p = FindUnquoted(buf, text, honourQuotes)) *p = '\0';
}

void CutAtChar(char* buf, char c) {
    if (!buf) return;
    if (char* p = std::strchr(buf, c)) *p = '\0';
}

void CutAtLast(char* buf, const char* text) {
    if (!buf || !text || !*text) return;
    char* last = nullptr;
    // Steps by one byte, not by the match length, so overlapping matches count: cutting "aaa" at
    // the last "aa" leaves "a".
    for (char* p = FindNoCase(buf, text); p; p = FindNoCase(p + 1, text)) last = p;
    if (last) *last = '\0';
}

void KeepAfterUnquoted(const char* text, char* buf, bool honourQuotes) {
    if (!buf || !text || !*text) return;
    if (char* p = FindUnquoted(buf, text, honourQuotes))
        EraseBytes(buf, static_cast<size_t>(p - buf) + std::strlen(text));
}

bool RemoveThroughChar(char c, char* buf) {
    if (!buf) return false;
    char* p = std::strchr(buf, c);
    if (!p) return false;
    EraseBytes(buf, static_cast<size_t>(p - buf) + 1);
    return true;
}

// ---- Standard strings ------------------------------------------------------------

bool StringLessNoCase(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const auto ca = static_cast<unsigned char>(FoldAsciiCase(a[i]));
        const auto cb = static_cast<unsigned char>(FoldAsciiCase(b[i]));
        // Compared as unsigned, so bytes from 0x80 up sort after ASCII whatever the sign of char.
        if (ca != cb) return ca < cb;
    }
    return a.size() < b.size();
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
    return FindNoCase(text, part, 0) != std::string_view::npos;
}

size_t FindNoCase(std::string_view text, std::string_view part, size_t from) {
    if (part.size() > text.size()) return std::string_view::npos;
    for (size_t i = from; i + part.size() <= text.size(); ++i)
        if (StringEquals(text.substr(i, part.size()), part)) return i;
    return std::string_view::npos;
}

void TrimTrailingChar(std::string& s, char c) {
    if (!s.empty() && s.back() == c) s.pop_back();
}

// The two ends differ: CR and LF are trimmed at the back, while at the front just spaces and tabs
// go.
void TrimString(std::string& s) {
    while (!s.empty() && IsTrimByte(s.back())) s.pop_back();
    size_t lead = 0;
    while (lead < s.size() && (s[lead] == ' ' || s[lead] == '\t')) ++lead;
    s.erase(0, lead);
}

void EraseThroughChar(char c, std::string& s) {
    const size_t pos = s.find(c);
    if (pos != std::string::npos) s.erase(0, pos + 1);
}

void EraseFromChar(char c, std::string& s) {
    const size_t pos = s.find(c);
    if (pos != std::string::npos) s.erase(pos);
}

void CleanAddressString(std::string& s) {
    if (s.find('<') != std::string::npos) {
        // The tail goes first, then everything through '<': "Sales <box> x" becomes "Sales <box"
        // and then "box".
        EraseFromChar('>', s);
        EraseThroughChar('<', s);
    } else {
        if (s.find_first_not_of("<> \"") == std::string::npos) s.clear();
        for (;;) {
            const size_t open = s.find('(');
            if (open == std::string::npos) break;
            const size_t close = s.find(')', open + 1);
            if (close == std::string::npos) break;
            s.erase(open, close - open + 1);
        }
    }
    TrimString(s);
}

// Adds a forward slash, despite the name; an empty string becomes "/".
void AppendBackslash(std::string& s) {
    if (s.empty() || s.back() != '/') s += '/';
}

std::string IntToString(int n) { return std::to_string(n); }

void RemoveChar(std::string& s, char c) { std::erase(s, c); }

void ReplaceAll(std::string& s, std::string_view find, std::string_view repl, bool caseSensitive) {
    if (find.empty()) return;
    size_t pos = 0;
    for (;;) {
        pos = caseSensitive ? s.find(find, pos) : FindNoCase(s, find, pos);
        if (pos == std::string::npos) return;
        s.replace(pos, find.size(), repl);
        // Continues behind the inserted text, so a repl that contains find is not replaced again:
        // "a" to "aa" turns "aaa" into six letters.
        pos += repl.size();
    }
}

// Picks one to four bytes by size: 0x20AC gives E2 82 AC. The value is encoded as given, so
// checking for surrogates or values above 0x10FFFF is up to the caller.
void AppendUtf8(std::string& out, char32_t codePoint) {
    const auto cp = static_cast<uint32_t>(codePoint);
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string LowerHex(const unsigned char* bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * count);
    for (size_t i = 0; i < count; ++i) {
        hex += kDigits[bytes[i] >> 4];
        hex += kDigits[bytes[i] & 15];
    }
    return hex;
}
