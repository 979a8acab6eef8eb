#pragma once
// Numbered language texts as log lines.
#include "foundation/text/Str.h"

#include <cstdarg>

// Language text `textId` formatted with the arguments.
CStr FormatLanguageTextV(int textId, va_list args);

// Writes the formatted text as one program-wide line of the given log type.
void LogMessageId(int logType, int textId, ...);
