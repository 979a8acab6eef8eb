#pragma once
// Character-set helpers: every text inside the program is UTF-8, mail arrives
// in any character set. These test and clean UTF-8, map charset names to
// Windows code-page numbers (the numbers the rest of the program and the
// database speak), guess the code page of unlabelled text and convert text of
// any code page to UTF-8.
#include <cstddef>
#include <string>

#include "foundation/text/Str.h"

// The code page used when a text's own cannot be converted (Western European).
inline constexpr unsigned kDefaultCodePage = 1252;
inline constexpr unsigned kUtf8CodePage = 65001;

// True when a byte of 0x80 or above occurs.
bool HasHighBitChars(const char* text);

// True when the whole NUL-terminated text is well-formed UTF-8 (no overlong
// forms, no surrogates, nothing beyond U+10FFFF).
bool IsValidUtf8(const char* text);
// The same for a counted byte run (NUL bytes count as text).
bool IsValidUtf8(const char* bytes, size_t length);

// Copies every well-formed sequence and every byte below 0x80; every other
// byte is dropped on its own and the bytes after it are examined afresh.
CStr StripInvalidUtf8(const char* bytes, size_t length);

// The code page of a charset name (without regard to case), 0 when unknown.
unsigned CodePageFromCharset(const char* name);

// The most likely code page of unlabelled text; 0 when there is no text or
// nothing is detected.
unsigned DetectCodePage(const char* bytes, size_t length);

// The text as UTF-8; empty when it cannot be converted. Code page 0 stands for
// the default code page. Bytes that are not valid in the code page become
// U+FFFD; code pages this system cannot convert fall back to the default one.
CStr ConvertToUtf8(const char* bytes, size_t length, unsigned codePage);

// The UTF-8 text as UTF-16; ill-formed bytes become U+FFFD.
std::u16string Utf8ToWide(const std::string& text);
