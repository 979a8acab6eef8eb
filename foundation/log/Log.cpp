#include "foundation/log/Log.h"

#include <cstdio>

#include "foundation/log/LogClock.h"
#include "foundation/log/LogQueue.h"
#include "foundation/text/Str.h"

std::string MakeLogStamp() {
    // Sessions write thousands of lines a second: each thread makes the
    // stamp of a second once (the local time conversion takes a lock).
    thread_local std::time_t stampedSecond = -1;
    thread_local std::string stamp;
    const std::time_t second = LogClockNow();
    if (second != stampedSecond) {
        const LogTime now = LogTimeFrom(second);
        char text[64];
        std::snprintf(text, sizeof text, "%s %04d-%02d-%02d %02d:%02d:%02d: ", ShortWeekdayName(now.weekday), now.year,
                      now.month, now.day, now.hour, now.minute, now.second);
        stamp = text;
        stampedSecond = second;
    }
    return stamp;
}

namespace {
void QueueStamped(const std::string& text, int logType) {
    std::string line = MakeLogStamp();
    line += text;
    if (line.back() != '\n') line += '\n';
    CLogQueue::Instance().Push(logType, 0, std::move(line));
}
} // namespace

void LogLine(const std::string& text, int logType) { QueueStamped(text, logType); }

void LogFormatV(const char* format, va_list args, int logType) {
    // The string class's formatting, so that log formats take the same
    // dialect ("%I64d" and the like) and fail the same way.
    CStr text("", "");
    text.FormatV(format, args);
    QueueStamped(text, logType);
}

void LogFormat(int logType, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogFormatV(format, args, logType);
    va_end(args);
}
