#pragma once
// The rewrites every string argument goes through before it is stored, and
// the reader of numbers and sizes ("10", "1.5M", "100K").
#include <string>
#include <string_view>

// Drops every backslash and keeps the character after it as it stands, so a
// doubled backslash leaves one.
std::string RemoveSieveEscapes(std::string_view text);
// Replaces every "${hex:...}" by the bytes it encodes: pairs of hexadecimal
// digits, each pair followed by one separator; a non-digit counts as 0 and a
// pair of value 0 adds nothing. Without a closing brace the text stays.
std::string DecodeSieveHex(std::string_view text);
// Both rewrites, in that order.
std::string RewriteSieveString(std::string_view text);

// The decimal number at the start of the text, times 1024 when the text holds
// a "k" or "K", else 1048576 for "m"/"M", else 1073741824 for "g"/"G".
double ReadSieveSizeValue(std::string_view text);
