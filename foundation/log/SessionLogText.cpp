/*
 * Formats a numbered language text and writes it as a note; the variadic form just collects its
 * arguments for the va_list form.
 */
#include "foundation/log/SessionLogText.h"

#include "foundation/log/LogMessageId.h"
#include "foundation/log/SessionLog.h"

void LogLanguageTextV(CSessionLog& log, int level, int textId, va_list args) {
    const CStr text = FormatLanguageTextV(textId, args);
    log.Write(text, CSessionLog::Note, level);
}

void LogLanguageText(CSessionLog& log, int level, int textId, ...) {
    va_list args;
    va_start(args, textId);
    LogLanguageTextV(log, level, textId, args);
    va_end(args);
}
