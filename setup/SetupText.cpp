/*
 * Turns the installer's C string arguments into strings, port numbers and stored codes. A null
 * pointer is read as empty text.
 */
#include "setup/SetupText.h"

#include "foundation/text/Charset.h"

#include <cctype>
#include <cstring>

namespace qmsetup {

std::string ArgText(const char* text) { return text ? std::string(text) : std::string(); }

std::string AnsiToUtf8Str(const char* text) {
    if (!text) return {};
    const size_t length = std::strlen(text);
    if (IsValidUtf8(text, length)) return std::string(text, length);
    return ConvertToUtf8(text, length, kDefaultCodePage);
}

char ChoiceLetter(const char* text) { return text ? text[0] : '\0'; }

std::optional<int16_t> ParsePortArgument(const char* text) {
    constexpr long kLargestPort = 32767; // the column is a smallint
    const char* p = text ? text : "";
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    long value = 0;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + (*p - '0');
        // Checked after each digit, so value never passes 327679 and cannot overflow; "32768" is
        // refused here at its fifth digit.
        if (value > kLargestPort) return std::nullopt;
    }
    // "-0" still passes as 0, while "-5" is refused. Text after the digits is not looked at, so
    // "25x" gives 25.
    if (negative && value != 0) return std::nullopt;
    return static_cast<int16_t>(value);
}

int16_t VerificationMethodFromLetter(char letter) {
    switch (letter) {
        case 'B':
            return 3; // SMTP
        case 'C':
            return 5; // Active Directory
        case 'D':
            return 1; // Vetto
        case 'E':
            return 4; // LDAP
        default:
            return 0;
    }
}

} // namespace qmsetup
