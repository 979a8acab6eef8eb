/*
 * Turns the seconds of a replaceable clock into local calendar parts and weekday names.
 * LogClockNow asks the installed source, or the system clock when none is set, and LogNow passes
 * the result through LogTimeFrom.
 */
#include "foundation/log/LogClock.h"

#include <atomic>

namespace {
std::atomic<LogClockSource> g_source{nullptr};
}

LogTime LogTimeFrom(std::time_t when) {
    std::tm parts{};
    localtime_r(&when, &parts);
    LogTime t;
    // std::tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    t.year = parts.tm_year + 1900;
    t.month = parts.tm_mon + 1;
    t.day = parts.tm_mday;
    t.hour = parts.tm_hour;
    t.minute = parts.tm_min;
    t.second = parts.tm_sec;
    t.weekday = parts.tm_wday;
    return t;
}

std::time_t LogClockNow() {
    LogClockSource source = g_source.load(std::memory_order_acquire);
    return source ? source() : std::time(nullptr);
}

LogTime LogNow() { return LogTimeFrom(LogClockNow()); }

void SetLogClockSource(LogClockSource source) { g_source.store(source, std::memory_order_release); }

const char* ShortWeekdayName(int weekday) {
    static const char* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // A number outside 0..6 gives a placeholder rather than a read past the table.
    return (weekday >= 0 && weekday < 7) ? names[weekday] : "???";
}

const char* LongWeekdayName(int weekday) {
    static const char* const names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    return (weekday >= 0 && weekday < 7) ? names[weekday] : "Unknown";
}
