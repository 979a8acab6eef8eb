/*
 * Matches client addresses against list patterns and makes small edits inside the caller's
 * buffers. For exact and network patterns both sides become 32-bit numbers with the first part in
 * the highest byte, while wildcard patterns are compared with the address as text. The cutting
 * helpers move the tail together with its terminating zero, using memmove because source and
 * target overlap. Only the macro replacement can make a text longer, so it alone checks a size
 * limit. No state is kept between calls.
 */
#include "foundation/text/AddressMatch.h"

#include <cstdint>
#include <cstring>

#include "foundation/text/TextFunctions.h"

namespace {

// A dotted IPv4 address: four decimal parts of at most three digits, each at
// most 255, nothing else. Shorthand forms ("10.1", hex, octal) are refused so
// that a pattern means what it reads as.
bool ParseIPv4(const char* text, size_t length, uint32_t& address) {
    uint32_t result = 0;
    size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= length || text[i] != '.') return false;
            ++i;
        }
        const size_t start = i;
        unsigned value = 0;
        // Up to four digits are read so that a fourth is seen and refused below; the value stays
        // at or under 9999 and cannot overflow.
        while (i < length && i - start < 4 && text[i] >= '0' && text[i] <= '9')
            value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        const size_t digits = i - start;
        // A lone "0" is accepted, but "01" is refused because of its leading zero.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        result = (result << 8) | value;
    }
    if (i != length) return false;
    address = result;
    return true;
}

bool ParseIPv4(const char* text, uint32_t& address) { return ParseIPv4(text, std::strlen(text), address); }

} // namespace

bool MatchIPPattern(const char* address, const char* pattern) {
    if (address == nullptr || pattern == nullptr || *address == '\0' || *pattern == '\0') return false;
    uint32_t client;
    // The address is checked before the pattern is looked at, so a malformed one does not match
    // even "*".
    if (!ParseIPv4(address, client)) return false;

    const char* slash = std::strchr(pattern, '/');
    if (slash == nullptr) {
        if (std::strpbrk(pattern, "*#?") != nullptr) return WildcardMatchNoCase(pattern, address);
        uint32_t exact;
        return ParseIPv4(pattern, exact) && exact == client;
    }

    const size_t networkLength = static_cast<size_t>(slash - pattern);
    if (networkLength > 19) return false;
    uint32_t network;
    if (!ParseIPv4(pattern, networkLength, network)) return false;
    const char* bits = slash + 1;
    const size_t bitDigits = std::strlen(bits);
    // One or two digits and nothing else; "/8" and "/08" both give 8.
    if (bitDigits == 0 || bitDigits > 2 || std::strspn(bits, "0123456789") != bitDigits) return false;
    const int prefix = (bits[0] - '0') * (bitDigits == 2 ? 10 : 1) + (bitDigits == 2 ? bits[1] - '0' : 0);
    if (prefix < 1 || prefix > 32) return false;
    // For /24 the shift leaves 0xFF and the inversion gives 0xFFFFFF00. 32 is a case of its own
    // because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = prefix == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
    return (network & mask) == (client & mask);
}

void ReplaceIPMacro(char* buffer, const char* address) {
    static const char kMacro[] = "$IP$";
    const size_t macroLength = sizeof kMacro - 1;
    const size_t addressLength = std::strlen(address);
    size_t length = std::strlen(buffer);
    for (char* at = std::strstr(buffer, kMacro); at != nullptr;) {
        const size_t newLength = length - macroLength + addressLength;
        // With 990 characters and a 15-character address the result would be 1001, above the limit
        // of 998, so this macro stays as text.
        if (newLength > kIPMacroBufferSize - 1) {
            at = std::strstr(at + macroLength, kMacro);
            continue;
        }
        // The tail has to move first, since a longer address would overwrite its beginning.
        std::memmove(at + addressLength, at + macroLength, std::strlen(at + macroLength) + 1);
        std::memcpy(at, address, addressLength);
        length = newLength;
        // The search goes on behind the inserted address, so inserted text is not scanned again.
        at = std::strstr(at + addressLength, kMacro);
    }
}

bool RemoveDelimited(char* buffer, char open, char close) {
    char* start = std::strchr(buffer, open);
    if (start == nullptr) return false;
    // With distinct delimiters an inner span ends before the outer one does.
    int depth = 1;
    char* p = start + 1;
    for (; *p; ++p) {
        // The closing character is tested first, so with equal delimiters, such as quotes, the
        // second one ends the span instead of opening a nested one.
        if (*p == close) {
            if (--depth == 0) break;
        } else if (*p == open) {
            ++depth;
        }
    }
    if (*p == '\0') return false;
    // "a(b(c)d)e" becomes "ae".
    std::memmove(start, p + 1, std::strlen(p + 1) + 1);
    return true;
}

int CountChar(char c, const char* text) {
    int count = 0;
    for (; *text; ++text) count += *text == c;
    return count;
}

void TrimSpaces(char* buffer) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and be trimmed as blanks.
    auto isSpace = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    size_t length = std::strlen(buffer);
    while (length > 0 && isSpace(buffer[length - 1])) buffer[--length] = '\0';
    size_t start = 0;
    while (start < length && isSpace(buffer[start])) ++start;
    if (start > 0) std::memmove(buffer, buffer + start, length - start + 1);
}

const char* FindText(const char* text, const char* sought) { return FindNoCase(text, sought); }

char* FindText(char* text, const char* sought) { return FindNoCase(text, sought); }

void ReplaceDollarWithAt(char* buffer) {
    if (char* dollar = std::strchr(buffer, '$')) *dollar = '@';
}

bool KeepAfterChar(char c, char* buffer) {
    char* at = std::strchr(buffer, c);
    if (at == nullptr) return false;
    std::memmove(buffer, at + 1, std::strlen(at + 1) + 1);
    return true;
}
