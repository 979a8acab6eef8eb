#pragma once
// Reading the installer's arguments: texts, choice letters and numbers.
#include <cstdint>
#include <optional>
#include <string>

namespace qmsetup {

// An argument that may be null, as a text.
std::string ArgText(const char* text);

// The installer's text as UTF-8. There is no ANSI code page on Linux: text
// that already is well-formed UTF-8 (the locale Debian installs by default)
// is kept; anything else is taken to be in the program's default code page
// (Windows-1252) and converted.
std::string AnsiToUtf8Str(const char* text);

// The first character of a choice argument; 0 for a null or empty one.
char ChoiceLetter(const char* text);

// A port read as a decimal number the way the installer passes it: the
// leading digits count, no digits read as 0. Empty when the number does not
// fit the database's port column (0 to 32767).
std::optional<int16_t> ParsePortArgument(const char* text);

// What the database stores for the verification method letters B, C, D, E
// (SMTP, Active Directory, Vetto, LDAP); 0 for any other.
int16_t VerificationMethodFromLetter(char letter);

} // namespace qmsetup
