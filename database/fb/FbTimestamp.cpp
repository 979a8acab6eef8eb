/*
 * Converts between calendar dates, Unix seconds and the stored pair of day number and ticks, in
 * integer arithmetic with no time zone. FromParts and FromUnixTime check their input, shift days
 * since 1970 by kUnixEpochDay and hand over to FromStored, which decides whether the result is set
 * or unset. Year, Month, Day and ToString take the same path back through CivilFromDays.
 */
#include "database/fb/FbTimestamp.h"

#include "database/fb/FbException.h"

#include <chrono>
#include <cstdio>

namespace fb {

namespace {

// Day number of 1970-01-01 counted from 1858-11-17.
constexpr std::int64_t kUnixEpochDay = 40587;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from 1 March here, so that a leap day falls at the end of its year;
    // January and February belong to the year before.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March: 1 April gives (153 * 1 + 2) / 5 + 0 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    int year;
    int month;
    int day;
};

CivilDate CivilFromDays(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing. On an era's last day, 146096, this is (146096 - 100
    // + 4 - 1) / 365 = 399; without the last term it would be 400, a year too many.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// The month must be 1 to 12, as it indexes the table.
int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::int32_t MaxDayNumber() { return static_cast<std::int32_t>(DaysFromCivil(9999, 12, 31) + kUnixEpochDay); }

} // namespace

std::int32_t Timestamp::MinDayNumber() { return static_cast<std::int32_t>(DaysFromCivil(1, 1, 1) + kUnixEpochDay); }

Timestamp Timestamp::FromParts(int year, int month, int day, int hour, int minute, int second, int millisecond) {
    // The month is tested before DaysInMonth uses it, so the order of these conditions matters.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || millisecond < 0 || millisecond > 999)
        throw LogicException("invalid date or time");
    return FromStored(
        static_cast<std::int32_t>(DaysFromCivil(year, month, day) + kUnixEpochDay),
        static_cast<std::uint32_t>(((hour * 60 + minute) * 60 + second) * kTicksPerSecond + millisecond * 10));
}

Timestamp Timestamp::FromUnixTime(std::int64_t secondsSince1970) {
    std::int64_t days = secondsSince1970 / 86400;
    std::int64_t rest = secondsSince1970 % 86400;
    // The remainder of a negative time is negative: -1 becomes day -1 with 86399 seconds, which is
    // 1969-12-31 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    const std::int64_t day = days + kUnixEpochDay;
    if (day < MinDayNumber() || day > MaxDayNumber()) throw LogicException("time outside the storable range");
    return FromStored(static_cast<std::int32_t>(day), static_cast<std::uint32_t>(rest * kTicksPerSecond));
}

Timestamp Timestamp::NowUtc() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const Timestamp t = FromUnixTime(ms / 1000);
    // Adds at most 9990 ticks to a whole second, so nothing carries over.
    return FromStored(t.DayNumber(), t.Ticks() + static_cast<std::uint32_t>(ms % 1000 * 10));
}

Timestamp Timestamp::FromStored(std::int32_t dayNumber, std::uint32_t ticks) {
    Timestamp t;
    // Midnight of the first day means unset; a later time on that day is kept as a set value.
    if (dayNumber <= MinDayNumber() && ticks == 0) return t;
    t.unset_ = false;
    t.day_ = dayNumber;
    t.ticks_ = ticks;
    return t;
}

std::int32_t Timestamp::DayNumber() const { return unset_ ? MinDayNumber() : day_; }

int Timestamp::Year() const { return CivilFromDays(DayNumber() - kUnixEpochDay).year; }

int Timestamp::Month() const { return CivilFromDays(DayNumber() - kUnixEpochDay).month; }

int Timestamp::Day() const { return CivilFromDays(DayNumber() - kUnixEpochDay).day; }

std::int64_t Timestamp::ToUnixTime() const {
    // The same result as for 1970-01-01 00:00:00; IsUnset tells the two apart.
    if (unset_) return 0;
    return (static_cast<std::int64_t>(day_) - kUnixEpochDay) * 86400 + ticks_ / kTicksPerSecond;
}

std::string Timestamp::ToString() const {
    if (unset_) return std::string();
    const CivilDate date = CivilFromDays(day_ - kUnixEpochDay);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date.year, date.month, date.day, Hour(), Minute(),
                  Second());
    return text;
}

} // namespace fb
