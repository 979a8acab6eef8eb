/*
 * Looks up a language text by its number, fills in the printf-style arguments and writes the
 * result to the session log as a note.
 */
#include "services/WebLog.h"

#include "foundation/text/Str.h"

void WriteTextV(CSessionLog& log, int level, int textId, va_list args) {
    CStr format;
    format.LoadStringId(textId);
    CStr text;
    text.FormatV(format.c_str(), args);
    log.Write(text, CSessionLog::Note, level);
}

void WriteText(CSessionLog& log, int level, int textId, ...) {
    va_list args;
    va_start(args, textId);
    WriteTextV(log, level, textId, args);
    va_end(args);
}
