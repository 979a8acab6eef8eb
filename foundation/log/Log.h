#pragma once
// The log API every thread uses. Lines are stamped by the caller and queued
// for the single log thread, which alone writes the log files.
#include <cstdarg>
#include <string>

// Which file a line goes to. 7 is not assigned; types above 8 are dropped.
enum LogType : int {
    LogSystem = 0,
    LogInbound = 1,
    LogOutbound = 2,
    LogRouting = 3,
    LogHTTP = 4,
    LogClamAVUpdate = 5,
    LogKasperskyAVUpdate = 6,
    LogPOP = 8,
};
constexpr int LogTypeSlots = 9;

// "Mon 2024-01-15 09:30:00: " for the current local time.
std::string MakeLogStamp();

// Ready text (never used as a format). Stamped, "\n" added unless present,
// queued with level 0, which is always written.
void LogLine(const std::string& text, int logType = LogSystem);

// printf-style; text that may contain "%" goes in as the argument of "%s".
void LogFormat(int logType, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogFormatV(const char* format, va_list args, int logType);
