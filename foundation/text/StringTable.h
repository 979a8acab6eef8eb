#pragma once
// The program's own texts 700-999: SMTP replies and commands. They do not
// depend on the language.

#include <cstdarg>
#include <string>

// The text of id, or nullptr when the table has none for it.
const char* FindProgramString(int id);

// An SMTP reply: the text of id as a printf format for the arguments, after
// "<code> " unless code is 0, ending in CR LF. An id without a text gives an
// empty text; the formatted text is cut to 1023 bytes.
std::string FormatReply(int id, int code, ...);
std::string FormatReplyV(int id, int code, va_list args);
