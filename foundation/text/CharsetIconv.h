#pragma once
// Conversion of a byte run of a named character set to UTF-8 with iconv.
// Internal to the character-set helpers.
#include <cstddef>
#include <string>

enum class IconvResult {
    Converted,
    UnknownCharset, // iconv does not know the name (or there is none)
    Failed,
};

// Appends the UTF-8 form of the bytes to out. A byte that is not valid in the
// character set (or a sequence cut off at the end) becomes U+FFFD, as the
// Windows conversion does, so one stray byte does not lose a whole header.
IconvResult IconvToUtf8(const char* bytes, size_t length, const char* iconvName, std::string& out);
