#pragma once
// Local wall-clock time for log stamps, file names and day roll-over. Tests
// replace the source so that a day change can be made to happen on demand.
#include <ctime>

struct LogTime {
    int year = 1970;
    int month = 1; // 1..12
    int day = 1;   // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int weekday = 4; // 0 Sunday .. 6 Saturday
};

// Seconds since the epoch, as the clock in use sees them.
using LogClockSource = std::time_t (*)();

// Seconds since the epoch from the active source.
std::time_t LogClockNow();
// The current local time from the active source.
LogTime LogNow();
LogTime LogTimeFrom(std::time_t when);

// Replaces the source; nullptr restores the system clock.
void SetLogClockSource(LogClockSource source);

// "Sun" .. "Sat" and "Sunday" .. "Saturday".
const char* ShortWeekdayName(int weekday);
const char* LongWeekdayName(int weekday);
