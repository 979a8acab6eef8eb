/*
 * Turns a numbered text into one log line; the variadic form only packs its arguments for the
 * va_list form.
 */
#include "SMTPEngine/MaintenanceLog.h"

#include "foundation/log/Log.h"
#include "foundation/text/Str.h"

void LogSystemTextV(int id, va_list args) {
    CStr format;
    format.LoadStringId(id);
    CStr text;
    text.FormatV(format.c_str(), args);
    LogLine(text.c_str(), LogSystem);
}

void LogSystemText(int id, ...) {
    va_list args;
    va_start(args, id);
    LogSystemTextV(id, args);
    va_end(args);
}
