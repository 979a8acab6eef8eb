/*
 * Converts calendar fields, 100-nanosecond counts from 1601, Unix seconds and database timestamps
 * into one another, and reads and writes dates as text. Dates pass through a day count: one pair
 * of helpers turns a date into days since 1970 and back, and the conversions add an epoch offset
 * and the time of day. Local time comes from the C library, asked about single moments, with
 * offsets in seconds east of UTC. Minutes, hours and days are added on the 100-nanosecond count,
 * so month and year ends need no care there.
 */
#include "foundation/files/DateTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qm {

const char* const kWeekdayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kUnitsPerMinute = 600000000;
constexpr int64_t kUnitsPerHour = 36000000000;
constexpr int64_t kUnitsPerDay = 864000000000;
constexpr int64_t kSecondsPerDay = 86400;
// Days from 1 January 1601 to 1 January 1970.
constexpr int64_t kDaysFrom1601To1970 = 134774;
// Days from 17 November 1858 to 1 January 1970.
constexpr int64_t kDaysFrom1858To1970 = 40587;

// Days since 1 January 1970 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day last. 1 January 1970 becomes month
    // 10 of 1969; the steps give era 4, year 369 and day 306, in total 719468, hence 0.
    y -= m <= 2;
    // An era is 400 years or 146097 days; rounding down for negative years keeps yoe within 0 to
    // 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

// Undoes DaysFromCivil with the same March-based years. For 0 the steps give era 4, year 369, day
// 306 and mp 10, which is 1 January; the last line adds one year for January and February, giving
// 1970.
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int64_t(yoe) + era * 400 + (m <= 2);
}

uint16_t WeekdayOfUnixDay(int64_t days) {
    int64_t w = (days + 4) % 7; // 1 January 1970 was a Thursday
    // The remainder can be negative for early dates: day -5 gives -1, which becomes 6, a Saturday.
    return uint16_t(w < 0 ? w + 7 : w);
}

// Rounds down where plain division rounds toward zero: -1 by 1000 gives -1, so the remainder its
// callers work out is never negative.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

struct LocalFields {
    std::tm tm{};
    bool ok = false;
};

LocalFields LocalAt(int64_t seconds) {
    LocalFields out;
    std::time_t t = std::time_t(seconds);
    // localtime_r writes into the struct it is given, so threads do not share a result; null means
    // the moment could not be converted.
    out.ok = localtime_r(&t, &out.tm) != nullptr;
    return out;
}

// Seconds east of UTC in force at a UTC moment.
int64_t OffsetAt(int64_t seconds) {
    LocalFields l = LocalAt(seconds);
    return l.ok ? int64_t(l.tm.tm_gmtoff) : 0;
}

SystemTime FromTm(const std::tm& tm, uint16_t ms) {
    SystemTime d;
    d.wYear = uint16_t(tm.tm_year + 1900);
    d.wMonth = uint16_t(tm.tm_mon + 1);
    d.wDayOfWeek = uint16_t(tm.tm_wday);
    d.wDay = uint16_t(tm.tm_mday);
    d.wHour = uint16_t(tm.tm_hour);
    d.wMinute = uint16_t(tm.tm_min);
    d.wSecond = uint16_t(tm.tm_sec);
    d.wMilliseconds = ms;
    return d;
}

// The day of the month on which a day-in-month rule falls in a year.
int TransitionDay(const SystemTime& rule, int year) {
    // Day number 0, 30 December 1899, was a Saturday, hence the 6. 1 March 2024 gives 5, a Friday.
    int firstWeekday = (DayNumber(rule.wMonth, year, 1) + 6) % 7;
    // Finds the first such weekday, then goes on by whole weeks: the second Sunday of March 2024
    // is 1 + 2 + 7 = 10.
    int day = 1 + (int(rule.wDayOfWeek) - firstWeekday + 7) % 7 + (int(rule.wDay) - 1) * 7;
    // Week 5 stands for the last one: for the last Sunday of October 2024 the sum is 34, which
    // steps back to 27. With wDay at most 5 the sum is at most 35, so one step is enough.
    if (day > 28 && day > DaysInMonth(rule.wMonth, year)) day -= 7;
    return day;
}

// A change of offset at UTC moment `at` as a day-in-month rule, stated in
// the local wall time in force just before it.
SystemTime RuleFromTransition(int64_t at, int64_t offsetBefore) {
    // Adding the old offset gives the clock reading at which the change happens: 01:00 UTC at 3600
    // seconds east is 02:00.
    SystemTime wall = UnixToSystemTime(at + offsetBefore);
    SystemTime rule;
    rule.wMonth = wall.wMonth;
    rule.wDayOfWeek = wall.wDayOfWeek;
    rule.wDay = uint16_t((wall.wDay - 1) / 7 + 1);
    // A weekday that has no further one in its month is stored as week 5: for 27 October, 27 + 7
    // is more than 31. wYear stays 0; TransitionDay is given the year separately.
    if (wall.wDay + 7 > DaysInMonth(wall.wMonth, wall.wYear)) rule.wDay = 5;
    rule.wHour = wall.wHour;
    rule.wMinute = wall.wMinute;
    return rule;
}

int64_t NowMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string MailDate(const SystemTime& local, int64_t offsetSeconds) {
    char buf[64];
    // The modulo keeps both indexes inside their tables whatever the fields hold; month 1 gives
    // index 0.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", kWeekdayNames[local.wDayOfWeek % 7],
                  local.wDay, kMonthNames[(local.wMonth + 11) % 12], local.wYear, local.wHour, local.wMinute,
                  local.wSecond, ZoneOffsetText(offsetSeconds).c_str());
    return buf;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Without the cast, bytes above 127 would be negative where char is signed and would pass as
// blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= ' '; }

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Reads the next decimal number after skipping non-digits; false at the end.
bool NextNumber(std::string_view text, size_t& pos, int64_t& value) {
    while (pos < text.size() && !IsDigit(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    value = 0;
    int digits = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
        // Numbers of ten digits or more are refused, so value stays below 1000000000.
        if (++digits > 9) return false;
        value = value * 10 + (text[pos++] - '0');
    }
    return true;
}

std::string_view NextWord(std::string_view text, size_t& pos) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// Gives the zone as a signed hhmm number, not as minutes: "-0530" is -530 and "EST" is -500.
// "GMT", an unknown name and an empty word all give 0.
int ZoneValue(std::string_view word) {
    // Eight characters hold at most eight digits, so the sum below cannot overflow an int.
    if (word.size() > 8) word = word.substr(0, 8);
    if (!word.empty() && (word[0] == '+' || word[0] == '-' || IsDigit(word[0]))) {
        int sign = 1;
        size_t i = 0;
        if (word[0] == '+' || word[0] == '-') {
            sign = word[0] == '-' ? -1 : 1;
            i = 1;
        }
        int value = 0;
        while (i < word.size() && IsDigit(word[i])) value = value * 10 + (word[i++] - '0');
        return sign * value;
    }
    std::string upper;
    for (char c : word) upper += Upper(c);
    if (upper == "EDT") return -400;
    if (upper == "EST" || upper == "CDT") return -500;
    if (upper == "CST" || upper == "MDT") return -600;
    if (upper == "MST" || upper == "PDT") return -700;
    if (upper == "PST") return -800;
    return 0;
}

} // namespace

int DaysInMonth(int month, int year) {
    switch (month) {
        case 2:
            return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 29 : 28;
        case 4:
        case 6:
        case 9:
        case 11:
            return 30;
        default:
            return 31;
    }
}

int32_t DayNumber(int month, int year, int day) {
    return int32_t(DaysFromCivil(year, unsigned(month), unsigned(day)) - DaysFromCivil(1899, 12, 30));
}

// The weekday is not read and no zone is applied: the count is in whatever zone the fields are.
int64_t SystemTimeToFileTime(const SystemTime& d) {
    int64_t days = DaysFromCivil(d.wYear, d.wMonth, d.wDay) + kDaysFrom1601To1970;
    int64_t seconds = int64_t(d.wHour) * 3600 + int64_t(d.wMinute) * 60 + d.wSecond;
    return days * kUnitsPerDay + seconds * kUnitsPerSecond + int64_t(d.wMilliseconds) * 10000;
}

SystemTime FileTimeToSystemTime(int64_t fileTime) {
    // Rounding down keeps rest at 0 or more, and below one day, even for moments before 1601, so
    // none of the time fields comes out negative.
    int64_t days = FloorDiv(fileTime, kUnitsPerDay);
    int64_t rest = fileTime - days * kUnitsPerDay;
    int64_t unixDays = days - kDaysFrom1601To1970;
    int64_t y;
    unsigned m, dd;
    CivilFromDays(unixDays, y, m, dd);
    SystemTime d;
    d.wYear = uint16_t(y);
    d.wMonth = uint16_t(m);
    d.wDay = uint16_t(dd);
    d.wDayOfWeek = WeekdayOfUnixDay(unixDays);
    d.wHour = uint16_t(rest / kUnitsPerHour);
    d.wMinute = uint16_t(rest % kUnitsPerHour / kUnitsPerMinute);
    d.wSecond = uint16_t(rest % kUnitsPerMinute / kUnitsPerSecond);
    d.wMilliseconds = uint16_t(rest % kUnitsPerSecond / 10000);
    return d;
}

int64_t SystemTimeToUnix(const SystemTime& utc) {
    return DaysFromCivil(utc.wYear, utc.wMonth, utc.wDay) * kSecondsPerDay + int64_t(utc.wHour) * 3600 +
           int64_t(utc.wMinute) * 60 + utc.wSecond;
}

SystemTime UnixToSystemTime(int64_t seconds, uint16_t milliseconds) {
    SystemTime d = FileTimeToSystemTime((seconds + kDaysFrom1601To1970 * kSecondsPerDay) * kUnitsPerSecond);
    d.wMilliseconds = milliseconds;
    return d;
}

SystemTime CurrentUtcTime() {
    int64_t ms = NowMilliseconds();
    return UnixToSystemTime(FloorDiv(ms, 1000), uint16_t(ms - FloorDiv(ms, 1000) * 1000));
}

SystemTime CurrentLocalTime() {
    int64_t ms = NowMilliseconds();
    int64_t seconds = FloorDiv(ms, 1000);
    LocalFields l = LocalAt(seconds);
    if (!l.ok) return UnixToSystemTime(seconds, uint16_t(ms - seconds * 1000));
    return FromTm(l.tm, uint16_t(ms - seconds * 1000));
}

// Works out this year's rules by watching the C library's offset change, and states them in
// minutes: for New York baseBias is 300 and daylightDelta -60. When the present moment cannot be
// converted, the rules stay empty and the answer is false.
bool GetTimeZoneRules(TimeZoneRules& rules) {
    rules = TimeZoneRules{};
    int64_t now = NowMilliseconds() / 1000;
    LocalFields current = LocalAt(now);
    if (!current.ok) return false;
    int year = current.tm.tm_year + 1900;

    int64_t start = DaysFromCivil(year, 1, 1) * kSecondsPerDay;
    int64_t end = DaysFromCivil(year + 1, 1, 1) * kSecondsPerDay;
    // INT64_MIN marks an offset not known yet: while daylight time is in force, the present offset
    // is not the standard one.
    int64_t standardOffset = current.tm.tm_isdst > 0 ? INT64_MIN : int64_t(current.tm.tm_gmtoff);
    int64_t daylightOffset = INT64_MIN;

    // Walk the year a day at a time and pin each change of offset to the second.
    LocalFields prev = LocalAt(start);
    for (int64_t t = start; t < end && prev.ok; t += kSecondsPerDay) {
        LocalFields next = LocalAt(t + kSecondsPerDay);
        if (!next.ok) break;
        if (next.tm.tm_gmtoff != prev.tm.tm_gmtoff || (next.tm.tm_isdst > 0) != (prev.tm.tm_isdst > 0)) {
            int64_t lo = t, hi = t + kSecondsPerDay; // changed somewhere in (lo, hi]
            // lo keeps the earlier offset and flag, hi no longer has them. Halving a day takes at
            // most 17 steps and leaves hi on the first second of the new state.
            while (hi - lo > 1) {
                int64_t mid = lo + (hi - lo) / 2;
                LocalFields m = LocalAt(mid);
                if (m.tm.tm_gmtoff == prev.tm.tm_gmtoff && (m.tm.tm_isdst > 0) == (prev.tm.tm_isdst > 0))
                    lo = mid;
                else
                    hi = mid;
            }
            SystemTime rule = RuleFromTransition(hi, prev.tm.tm_gmtoff);
            // Only a turn of the daylight flag sets a rule; a shift of the offset with the flag
            // unchanged is passed over.
            if (next.tm.tm_isdst > 0 && prev.tm.tm_isdst <= 0) {
                rules.daylightStart = rule;
                daylightOffset = next.tm.tm_gmtoff;
                standardOffset = prev.tm.tm_gmtoff;
            } else if (next.tm.tm_isdst <= 0 && prev.tm.tm_isdst > 0) {
                rules.standardStart = rule;
                daylightOffset = prev.tm.tm_gmtoff;
                standardOffset = next.tm.tm_gmtoff;
            }
        }
        prev = next;
    }

    // Still unknown when daylight time is in force now and no turn was found in the year; the
    // present offset then serves as the standard one.
    if (standardOffset == INT64_MIN) standardOffset = current.tm.tm_gmtoff;
    rules.baseBias = int32_t(-standardOffset / 60);
    // Both changes must be known and lie in different months, because IsDaylightTime settles a
    // date in a month of change by one rule alone. A delta of 0 makes it answer false for every
    // date.
    if (rules.daylightStart.wMonth != 0 && rules.standardStart.wMonth != 0 &&
        rules.daylightStart.wMonth != rules.standardStart.wMonth && daylightOffset != INT64_MIN) {
        rules.daylightDelta = int32_t(-(daylightOffset - standardOffset) / 60);
    } else {
        rules.daylightDelta = 0;
    }
    return true;
}

bool IsDaylightTime(const TimeZoneRules& rules, const SystemTime& d) {
    if (rules.daylightDelta == 0) return false;
    const SystemTime& dst = rules.daylightStart;
    const SystemTime& std_ = rules.standardStart;
    if (dst.wMonth == 0 || std_.wMonth == 0) return false;
    // Packs day and hour into one number; 32 is above any hour, so the day decides first. With a
    // start on 10 March at 2, hour 1 of that day gives 321 against 322 and is still standard time.
    int when = d.wDay * 32 + d.wHour;
    if (d.wMonth == dst.wMonth) return when >= TransitionDay(dst, d.wYear) * 32 + dst.wHour;
    if (d.wMonth == std_.wMonth) return when < TransitionDay(std_, d.wYear) * 32 + std_.wHour;
    // Daylight time runs over the turn of the year, as in the southern hemisphere: with standard
    // time from April and daylight time from October, both January and November are inside.
    if (std_.wMonth < dst.wMonth) return d.wMonth < std_.wMonth || d.wMonth > dst.wMonth;
    return d.wMonth > dst.wMonth && d.wMonth < std_.wMonth;
}

void LocalToUtc(const SystemTime& local, SystemTime& utc) {
    // The wall time is counted as if it were UTC. Zone offsets are less than a day, so the true
    // moment lies between the two probes below.
    const int64_t wall = SystemTimeToUnix(local);
    // Offsets in force a day either side; changes are never closer than that.
    const int64_t before = OffsetAt(wall - kSecondsPerDay);
    const int64_t after = OffsetAt(wall + kSecondsPerDay);
    int64_t seconds = wall - before;
    if (before != after) {
        const int64_t u1 = wall - before, u2 = wall - after;
        // A candidate holds only if its offset is in force at the moment it yields. New York, 3
        // November 2024, 01:30: both 05:30 and 06:30 UTC hold, and the earlier is taken. 10 March
        // 2024, 02:30: neither holds, and the result is 07:30 UTC, which the clock there shows as
        // 03:30.
        const bool valid1 = OffsetAt(u1) == before, valid2 = OffsetAt(u2) == after;
        if (valid1 && valid2)
            seconds = u1 < u2 ? u1 : u2;
        else if (valid2)
            seconds = u2;
        // neither valid: a skipped hour, read with the offset before the change
    } else if (OffsetAt(seconds) != before) {
        seconds = wall - OffsetAt(seconds);
    }
    utc = UnixToSystemTime(seconds, local.wMilliseconds);
}

// The answer tells whether daylight time is in force, not whether the conversion worked: a failure
// copies the UTC fields and also gives false.
bool UtcToLocal(SystemTime& local, const SystemTime& utc) {
    LocalFields l = LocalAt(SystemTimeToUnix(utc));
    if (!l.ok) {
        local = utc;
        return false;
    }
    local = FromTm(l.tm, utc.wMilliseconds);
    return l.tm.tm_isdst > 0;
}

void TimestampToDateTime(SystemTime& out, const DbTimestamp& ts) {
    // ts.time counts ten-thousandths of a second since midnight: 36005000 is 3600 seconds and 500
    // milliseconds, or 01:00:00.500.
    int64_t seconds = (int64_t(ts.date) - kDaysFrom1858To1970) * kSecondsPerDay + ts.time / 10000;
    out = UnixToSystemTime(seconds, uint16_t(ts.time % 10000 / 10));
}

// Stores the fields as they stand, without a change of zone; LocalTimeToTimestamp goes to UTC
// first.
void DateTimeToTimestamp(DbTimestamp& ts, const SystemTime& d) {
    ts.date = int32_t(DaysFromCivil(d.wYear, d.wMonth, d.wDay) + kDaysFrom1858To1970);
    ts.time =
        (uint32_t(d.wHour) * 3600 + uint32_t(d.wMinute) * 60 + d.wSecond) * 10000 + uint32_t(d.wMilliseconds) * 10;
}

void LocalTimeToTimestamp(DbTimestamp& ts, const SystemTime& local) {
    SystemTime utc;
    LocalToUtc(local, utc);
    DateTimeToTimestamp(ts, utc);
}

// The sum is complete before out is written, so d and out may be the same object; a negative n
// goes back in time. The same holds for AddHours and AddDays.
void AddMinutes(const SystemTime& d, SystemTime& out, int64_t n) {
    out = FileTimeToSystemTime(SystemTimeToFileTime(d) + n * kUnitsPerMinute);
}

void AddHours(const SystemTime& d, SystemTime& out, int64_t n) {
    out = FileTimeToSystemTime(SystemTimeToFileTime(d) + n * kUnitsPerHour);
}

void AddDays(const SystemTime& d, SystemTime& out, int64_t n) {
    out = FileTimeToSystemTime(SystemTimeToFileTime(d) + n * kUnitsPerDay);
}

int64_t MinutesBetween(const SystemTime& first, const SystemTime& second) {
    // The division rounds toward zero: 90 seconds give 1 and -90 seconds give -1.
    return (SystemTimeToFileTime(second) - SystemTimeToFileTime(first)) / kUnitsPerMinute;
}

// Gives 1 when the second time is the later one, the reverse of strcmp's sense. Milliseconds and
// weekday are not compared.
int CompareDateTime(const SystemTime& first, const SystemTime& second) {
    const uint16_t a[] = {first.wYear, first.wMonth, first.wDay, first.wHour, first.wMinute, first.wSecond};
    const uint16_t b[] = {second.wYear, second.wMonth, second.wDay, second.wHour, second.wMinute, second.wSecond};
    for (int i = 0; i < 6; ++i)
        if (a[i] != b[i]) return b[i] > a[i] ? 1 : -1;
    return 0;
}

// Unlike CompareDateTime it counts milliseconds; equal times give false, as std::sort and sorted
// containers require of an ordering.
bool SystemTimeLess(const SystemTime& a, const SystemTime& b) {
    const uint16_t x[] = {a.wYear, a.wMonth, a.wDay, a.wHour, a.wMinute, a.wSecond, a.wMilliseconds};
    const uint16_t y[] = {b.wYear, b.wMonth, b.wDay, b.wHour, b.wMinute, b.wSecond, b.wMilliseconds};
    for (int i = 0; i < 7; ++i)
        if (x[i] != y[i]) return x[i] < y[i];
    return false;
}

// Answers how many fields were read: 3 for a date alone, 6 with a full time, 0 for empty text.
// Fields not read become 0, ranges are not checked, and wMilliseconds and wDayOfWeek keep what
// they had.
int ParseDateTime(SystemTime& d, std::string_view text) {
    // sscanf needs a terminating zero, which a string_view need not have.
    std::string copy(text);
    unsigned short f[6] = {0, 0, 0, 0, 0, 0};
    int n = std::sscanf(copy.c_str(), "%4hu-%2hu-%2hu %2hu:%2hu:%2hu", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
    if (n < 0) n = 0;
    d.wYear = f[0];
    d.wMonth = f[1];
    d.wDay = f[2];
    d.wHour = f[3];
    d.wMinute = f[4];
    d.wSecond = f[5];
    return n;
}

std::string FormatDateTime(const SystemTime& d) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", d.wYear, d.wMonth, d.wDay, d.wHour, d.wMinute,
                  d.wSecond);
    return buf;
}

std::string ZoneOffsetText(int64_t secondsEast) {
    char sign = secondsEast < 0 ? '-' : '+';
    int64_t minutes = (secondsEast < 0 ? -secondsEast : secondsEast) / 60;
    char buf[16];
    // 19800 seconds are 330 minutes, which become 5 * 100 + 30 = 530 and print as "+0530".
    std::snprintf(buf, sizeof buf, "%c%04d", sign, int(minutes / 60 * 100 + minutes % 60));
    return buf;
}

std::string GetRFC822Date() { return FormatDate(NowMilliseconds() / 1000, false); }

std::string FormatDate(int64_t seconds, bool logStamp) {
    LocalFields l = LocalAt(seconds);
    // If the moment cannot be converted, UTC fields go with offset 0, so time and zone still
    // agree.
    SystemTime local = l.ok ? FromTm(l.tm, 0) : UnixToSystemTime(seconds);
    int64_t offset = l.ok ? int64_t(l.tm.tm_gmtoff) : 0;
    if (!logStamp) return MailDate(local, offset);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %04d-%02d-%02d %02d:%02d:%02d: ", kWeekdayNames[local.wDayOfWeek % 7],
                  local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond);
    return buf;
}

// Reads day, month name, year, time and zone in that order and gives Unix seconds; 0 means the
// text was not accepted. A leading weekday is passed over, because the search for the day skips to
// the first digit. "Sun, 06 Nov 1994 08:49:37 GMT" gives 784111777.
int64_t ParseHttpDate(std::string_view text) {
    size_t pos = 0;
    int64_t day, year, hour, minute, second;
    if (!NextNumber(text, pos, day) || day < 1 || day > 31) return 0;

    std::string_view monthWord = NextWord(text, pos);
    int month = 0;
    if (monthWord.size() >= 3) {
        for (int i = 0; i < 12 && month == 0; ++i) {
            const char* name = kMonthNames[i];
            if (Upper(monthWord[0]) == Upper(name[0]) && Upper(monthWord[1]) == Upper(name[1]) &&
                Upper(monthWord[2]) == Upper(name[2]))
                month = i + 1;
        }
    }
    if (month == 0) return 0;

    if (!NextNumber(text, pos, year)) return 0;
    // Completes short years: 24 becomes 2024, 94 becomes 1994, and a count from 1900 such as 124
    // becomes 2024.
    if (year < 50)
        year += 2000;
    else if (year <= 1900)
        year += 1900;
    if (year < 1970 || year > 2038) return 0;

    if (!NextNumber(text, pos, hour) || hour > 23) return 0;
    if (!NextNumber(text, pos, minute) || minute > 59) return 0;
    if (!NextNumber(text, pos, second) || second > 59) return 0;

    int zone = ZoneValue(NextWord(text, pos));
    int zoneSign = zone < 0 ? -1 : 1;
    int zoneAbs = zone < 0 ? -zone : zone;
    // Splits hhmm: -530 is 5 hours and 30 minutes west, or -19800 seconds. Subtracting it at the
    // end makes the time later, as UTC is ahead of zones to the west.
    int64_t zoneSeconds = zoneSign * (int64_t(zoneAbs / 100) * 3600 + int64_t(zoneAbs % 100) * 60);

    int64_t seconds =
        DaysFromCivil(year, unsigned(month), unsigned(day)) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return seconds - zoneSeconds;
}

} // namespace qm
