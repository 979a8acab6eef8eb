#include "foundation/log/LogMessageId.h"

#include "foundation/log/Log.h"
#include "foundation/text/Str.h"

#include <cstdarg>

void LogMessageId(int logType, int textId, ...) {
    CStr format;
    format.LoadStringId(textId);
    va_list args;
    va_start(args, textId);
    CStr text;
    text.FormatV(format.c_str(), args);
    va_end(args);
    LogLine(text, logType);
}
