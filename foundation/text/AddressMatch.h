#pragma once
// In-place helpers on zero-terminated buffers owned by the caller, for the
// SMTP session, the address extractor, SPF, Sieve and the list checks:
// matching a client's IPv4 address against a list pattern, the "$IP$" macro,
// removing comments and quoted strings, and small cuts. None allocates.
#include <cstddef>

// True when the IPv4 address text matches the pattern: an exact address, a
// wildcard pattern ('*' any run, '?' one character, '#' a run of digits) or a
// network "a.b.c.d/n" with n from 1 to 32. Anything malformed never matches.
bool MatchIPPattern(const char* address, const char* pattern);

// Size the buffer of ReplaceIPMacro must have; its text stays within one less.
inline constexpr size_t kIPMacroBufferSize = 999;

// Replaces every "$IP$" by the address text while the text stays within
// kIPMacroBufferSize - 1 characters; an occurrence that would pass that stays.
void ReplaceIPMacro(char* buffer, const char* address);

// Removes the first span from the opening delimiter through its closing one
// (nested spans included); false, with nothing removed, when there is no
// opening delimiter or it is never closed.
bool RemoveDelimited(char* buffer, char open, char close);

int CountChar(char c, const char* text);

// Removes every byte up to 0x20 (blanks and control characters) at both ends.
void TrimSpaces(char* buffer);

// The first occurrence of sought in text (ASCII case folded), or null.
const char* FindText(const char* text, const char* sought);
char* FindText(char* text, const char* sought);

// Replaces the first "$" by "@" (addresses written with "$" for "@").
void ReplaceDollarWithAt(char* buffer);

// Moves everything after the first occurrence of c to the start of the
// buffer; false (buffer unchanged) when c does not occur.
bool KeepAfterChar(char c, char* buffer);
