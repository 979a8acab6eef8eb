#include "SMTPEngine/MaintenanceLog.h"

#include "foundation/log/Log.h"
#include "foundation/text/Str.h"

#include <cstdarg>

void LogSystemText(int id, ...) {
    CStr format;
    format.LoadStringId(id);
    va_list args;
    va_start(args, id);
    CStr text;
    text.FormatV(format.c_str(), args);
    va_end(args);
    LogLine(text.c_str(), LogSystem);
}
