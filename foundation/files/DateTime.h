#pragma once
// Dates and times: conversion between local time and UTC with the machine's
// zone rules (the system's tzdata), date arithmetic, and the date texts of
// mail headers, log lines, HTTP and the database.
#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// One moment broken into fields, as the rest of the system passes dates
// around. Day of week: 0 = Sunday.
struct SystemTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;
    uint16_t wDayOfWeek = 0;
    uint16_t wDay = 0;
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// A zone's rules in the day-in-month form: UTC = local standard time + base
// bias (minutes); while daylight-saving time applies the daylight delta is
// added as well (0 = the zone has none). A rule's wMonth is 0 for "none",
// wDay holds the week of the month (1..5, 5 = the last), wDayOfWeek the
// weekday and wHour the local hour of the change.
struct TimeZoneRules {
    int32_t baseBias = 0;
    int32_t daylightDelta = 0;
    SystemTime standardStart;
    SystemTime daylightStart;
};

// The database's timestamp: days since 17 November 1858 and the time of day
// in units of 1/10000 s (the layout of the Firebird client's timestamp).
struct DbTimestamp {
    int32_t date = 0;
    uint32_t time = 0;
};

extern const char* const kWeekdayNames[7]; // "Sun".."Sat"
extern const char* const kMonthNames[12];  // "Jan".."Dec"

// Now, in local time and in UTC.
SystemTime CurrentLocalTime();
SystemTime CurrentUtcTime();

// The machine's zone rules for the current year, derived from tzdata.
bool GetTimeZoneRules(TimeZoneRules& rules);
bool IsDaylightTime(const TimeZoneRules& rules, const SystemTime& d);

// Conversions with the zone's rules for the date converted. A local time
// that occurs twice (the hour the clocks go back) is taken as the earlier
// moment; one that does not exist (the hour skipped) is read with the
// offset in force before the change.
void LocalToUtc(const SystemTime& local, SystemTime& utc);
bool UtcToLocal(SystemTime& local, const SystemTime& utc); // true: daylight time

void TimestampToDateTime(SystemTime& out, const DbTimestamp& ts);
void LocalTimeToTimestamp(DbTimestamp& ts, const SystemTime& local);
// Without zone change, for callers that already hold UTC.
void DateTimeToTimestamp(DbTimestamp& ts, const SystemTime& d);

void AddMinutes(const SystemTime& d, SystemTime& out, int64_t n);
void AddHours(const SystemTime& d, SystemTime& out, int64_t n);
void AddDays(const SystemTime& d, SystemTime& out, int64_t n);
// Whole minutes from first to second, truncated toward zero.
int64_t MinutesBetween(const SystemTime& first, const SystemTime& second);
// > 0 when second is later, < 0 when earlier; to the second.
int CompareDateTime(const SystemTime& first, const SystemTime& second);
// Strict order to the millisecond, for maps keyed by date-time.
bool SystemTimeLess(const SystemTime& a, const SystemTime& b);
struct SystemTimeOrder {
    bool operator()(const SystemTime& a, const SystemTime& b) const { return SystemTimeLess(a, b); }
};

// Days since 30 December 1899 (1 January 1970 is 25569).
int32_t DayNumber(int month, int year, int day);
int DaysInMonth(int month, int year);

// Count of 100-nanosecond units since 1 January 1601 (UTC or local alike).
int64_t SystemTimeToFileTime(const SystemTime& d);
SystemTime FileTimeToSystemTime(int64_t fileTime);
// Seconds since 1970 for a UTC date-time and back.
int64_t SystemTimeToUnix(const SystemTime& utc);
SystemTime UnixToSystemTime(int64_t seconds, uint16_t milliseconds = 0);

// "YYYY-MM-DD hh:mm:ss" in both directions; ParseDateTime answers how many
// fields it read (the others stay 0).
int ParseDateTime(SystemTime& d, std::string_view text);
std::string FormatDateTime(const SystemTime& d);

// Now as a mail date: "Sun, 06 Nov 1994 08:49:37 -0500".
std::string GetRFC822Date();
// A moment (seconds since 1970) in local time, as the log-line stamp
// "Sun 1994-11-06 08:49:37: " or as a mail date with that moment's offset.
std::string FormatDate(int64_t seconds, bool logStamp);
// The "+hhmm" / "-hhmm" text of a UTC offset given in seconds east of UTC.
std::string ZoneOffsetText(int64_t secondsEast);
// Seconds since 1970 of a mail or HTTP date ("Sun, 06 Nov 1994 08:49:37
// GMT"); 0 when the text is not such a date.
int64_t ParseHttpDate(std::string_view text);

} // namespace qm
