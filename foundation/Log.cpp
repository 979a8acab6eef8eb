/*
 * Turns a message, ready-made or printf-style, into one time-stamped line that ends in a newline
 * and pushes it to the shared CLogQueue; LogFormat wraps its arguments for LogFormatV, which, like
 * LogLine, ends in QueueStamped.
 */
#include "foundation/Log.h"

#include <cstdio>

#include "foundation/LogClock.h"
#include "foundation/LogQueue.h"

std::string MakeLogStamp()
{
    LogTime now = LogNow();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%s %04d-%02d-%02d %02d:%02d:%02d: ", ShortWeekdayName(now.weekday),
                  now.year, now.month, now.day, now.hour, now.minute, now.second);
    return stamp;
}

namespace {
void QueueStamped(const std::string& text, int logType)
{
    std::string line = MakeLogStamp();
    line += text;
    // The stamp keeps line from being empty, so back() is valid even for an empty text.
    if (line.back() != '\n')
        line += '\n';
    CLogQueue::Instance().Push(logType, 0, std::move(line));
}
} // namespace

void LogLine(const std::string& text, int logType)
{
    QueueStamped(text, logType);
}

void LogFormatV(const char* format, va_list args, int logType)
{
    if (!format)
        return;
    // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the second pass.
    va_list copy;
    va_copy(copy, args);
    int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (needed < 0) {
        text = "Unable to format string";
    } else {
        // vsnprintf also writes a closing zero: "%d" with 42 needs 2, gets 3 bytes and is cut back
        // to 2.
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
    }
    QueueStamped(text, logType);
}

void LogFormat(int logType, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogFormatV(format, args, logType);
    va_end(args);
}
