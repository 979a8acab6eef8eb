#pragma once
// Free text functions: wildcard matching, base64, and small edits of
// NUL-terminated buffers (owned by the caller and large enough unless a size
// is passed) and of standard strings. None throws; "without regard to case"
// folds only the ASCII letters A-Z.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// ---- Matching and encoding -------------------------------------------------------

// Whole-text match without regard to case. '*' any run of bytes, '?' any one
// byte, '#' a run of one or more digits (or a literal '#'); "\*" and "\?" are
// the literal characters. Linear in the text for any pattern.
bool WildcardMatchNoCase(const char* pattern, const char* text);
// Whole-text match, exact bytes; only '*' and '?' are special, no escapes.
bool WildcardMatch(const char* pattern, const char* text);

// Replaces the first n bytes of buf by their base64 form (RFC 4648, padded, no
// line breaks) and a NUL; returns the encoded length. buf must hold
// 4 * ceil(n / 3) + 1 bytes.
int Base64Encode(int n, char* buf);
// Decodes buf in place up to the first byte outside the base64 alphabet
// ('=', a line break or the terminator), NUL-terminates the result, returns buf.
char* Base64Decode(char* buf);
// 0-63 for a base64 digit (RFC 4648), -1 for any other byte.
int Base64DigitValue(unsigned char c);
// 0-15 for a hexadecimal digit, 0 for any other byte.
int HexDigitValue(char c);

// ---- Edits of buffers -----------------------------------------------------------

void InsertText(char* buf, const char* text, size_t pos);     // nothing when pos is past the end
void AppendBounded(char* buf, const char* text, size_t size); // only when the result fits in size-1 bytes
const char* FindNoCase(const char* buf, const char* text);    // nullptr when absent
char* FindNoCase(char* buf, const char* text);
void RemoveAuthParam(char* buf);         // every "auth=<", any case
char* DuplicateString(const char* text); // release with delete[]; nullptr for nullptr
// Every occurrence, left to right; stops at the first replacement whose result
// and NUL would not fit in size bytes.
void ReplaceNoCase(char* buf, const char* find, const char* repl, size_t size);
// First occurrence only; buf holds 256 bytes and the result is cut to 255.
void ReplaceFirstNoCase(char* buf, const char* find, const char* repl);
void TrimText(char* buf); // spaces, tabs, CR, LF at both ends
// Removes one span from the first `open` through the first `close` after it,
// nested spans first. False when either delimiter is missing; repeat until false.
bool RemoveDelimitedSpan(char* buf, const char* open, char close);
// Ends buf at the first occurrence of text (any case). With honourQuotes,
// occurrences inside a double-quoted span are skipped; an unmatched quote
// protects nothing.
void CutAtUnquoted(char* buf, const char* text, bool honourQuotes);
void CutAtChar(char* buf, char c);           // null-safe
void CutAtLast(char* buf, const char* text); // last occurrence, any case
// Removes everything through the first occurrence of text (outside quotes with
// honourQuotes); unchanged when there is none.
void KeepAfterUnquoted(const char* text, char* buf, bool honourQuotes);
bool RemoveThroughChar(char c, char* buf); // false (unchanged) when c is absent

// ---- Standard strings ------------------------------------------------------------

// Comparisons without regard to case, whatever the process locale. Defined
// here so that the signature libraries, which link no library of the
// program, use them too.
inline char FoldAsciiCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool StringEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (FoldAsciiCase(a[i]) != FoldAsciiCase(b[i])) return false;
    return true;
}
inline bool StringStartsWith(std::string_view text, std::string_view prefix) {
    return prefix.size() <= text.size() && StringEquals(text.substr(0, prefix.size()), prefix);
}
inline bool StringEndsWith(std::string_view text, std::string_view suffix) {
    return suffix.size() <= text.size() && StringEquals(text.substr(text.size() - suffix.size()), suffix);
}
// Whether a list's first entry is word, as in a test's "first word is" argument;
// false for an empty list.
inline bool FirstIsNoCase(const std::vector<std::string>& list, std::string_view word) {
    return !list.empty() && StringEquals(list.front(), word);
}
// Byte order without regard to case; a text orders before longer texts that begin with it.
bool StringLessNoCase(std::string_view a, std::string_view b);
// Key order of the case-insensitive maps (request parameters, import columns).
struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return StringLessNoCase(a, b); }
};
bool ContainsNoCase(std::string_view text, std::string_view part);
// Where part first occurs in text at or after from, without regard to case;
// npos when it does not. An empty part occurs at from itself.
size_t FindNoCase(std::string_view text, std::string_view part, size_t from = 0);
// The bytes as lower-case hexadecimal digits, two a byte.
std::string LowerHex(const unsigned char* bytes, size_t count);
void TrimTrailingChar(std::string& s, char c); // one occurrence
void TrimString(std::string& s);               // trailing " \t\r\n", leading " \t"
void EraseThroughChar(char c, std::string& s);
void EraseFromChar(char c, std::string& s);
// Reduces a header address ("Name" <box@host>, box@host (Name)) to the bare address.
void CleanAddressString(std::string& s);
// Appends the folder separator ('/' on this system) unless the text ends with one.
void AppendBackslash(std::string& s);
std::string IntToString(int n);
void MakeLowerUtf8(std::string& s); // as CStr::MakeLower
// Appends one code point (at most U+10FFFF) in UTF-8.
void AppendUtf8(std::string& out, char32_t codePoint);
void RemoveChar(std::string& s, char c);
// Every occurrence, left to right; an empty find changes nothing.
void ReplaceAll(std::string& s, std::string_view find, std::string_view repl, bool caseSensitive);
