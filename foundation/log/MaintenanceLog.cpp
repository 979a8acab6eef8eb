/*
 * Formats a numbered language text with its arguments and queues it as one System line.
 */
#include "foundation/log/MaintenanceLog.h"

#include "foundation/log/Log.h"
#include "foundation/log/LogMessageId.h"

void LogSystemText(int id, ...) {
    va_list args;
    va_start(args, id);
    const CStr text = FormatLanguageTextV(id, args);
    va_end(args);
    LogLine(text.c_str(), LogSystem);
}
