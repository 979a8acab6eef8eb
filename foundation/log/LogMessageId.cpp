/*
 * Looks up a language text by its number, uses it as the format for the caller's arguments and
 * queues the result through LogLine.
 */
#include "foundation/log/LogMessageId.h"

#include "foundation/log/Log.h"

CStr FormatLanguageTextV(int textId, va_list args) {
    CStr format;
    format.LoadStringId(textId);
    CStr text;
    text.FormatV(format.c_str(), args);
    return text;
}

void LogMessageId(int logType, int textId, ...) {
    va_list args;
    va_start(args, textId);
    const CStr text = FormatLanguageTextV(textId, args);
    va_end(args);
    // The formatted text goes in as ready text, so a "%" that came from an argument is not read as
    // a format again.
    LogLine(text, logType);
}
