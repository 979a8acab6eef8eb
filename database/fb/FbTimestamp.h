#pragma once
// Date and time as Firebird stores a TIMESTAMP: a day number (days since
// 17 November 1858) and the time of day in ten-thousandths of a second.
//
// "Unset" is a value of its own. Firebird cannot store a date before
// 1 January 0001, so the unset value is written as 0001-01-01 00:00:00 (the
// smallest storable timestamp) and that value, like NULL, reads back as unset;
// building that exact value gives an unset timestamp too.
#include <cstdint>
#include <string>

namespace fb {

class Timestamp {
public:
    static constexpr int kTicksPerSecond = 10000;

    // Unset.
    Timestamp() = default;
    static Timestamp Unset() { return Timestamp(); }
    // Throws LogicException for a date or time outside 0001-01-01..9999-12-31.
    static Timestamp FromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                               int millisecond = 0);
    static Timestamp FromUnixTime(std::int64_t secondsSince1970);
    // Current UTC time.
    static Timestamp NowUtc();
    // From the stored form; the stored unset value gives an unset timestamp.
    static Timestamp FromStored(std::int32_t dayNumber, std::uint32_t ticks);

    bool IsUnset() const { return unset_; }
    // Stored form; an unset timestamp gives the day number of 0001-01-01 and 0.
    std::int32_t DayNumber() const;
    std::uint32_t Ticks() const { return unset_ ? 0 : ticks_; }

    int Year() const;
    int Month() const;
    int Day() const;
    int Hour() const { return static_cast<int>(Ticks() / (3600u * kTicksPerSecond)); }
    int Minute() const { return static_cast<int>(Ticks() / (60u * kTicksPerSecond) % 60); }
    int Second() const { return static_cast<int>(Ticks() / kTicksPerSecond % 60); }
    int Millisecond() const { return static_cast<int>(Ticks() % kTicksPerSecond / 10); }
    // Seconds since 1970-01-01 00:00:00 (0 for an unset timestamp).
    std::int64_t ToUnixTime() const;
    // "YYYY-MM-DD HH:MM:SS"; empty for an unset timestamp.
    std::string ToString() const;

    friend bool operator==(const Timestamp& a, const Timestamp& b) {
        return a.unset_ == b.unset_ && (a.unset_ || (a.day_ == b.day_ && a.ticks_ == b.ticks_));
    }
    friend bool operator<(const Timestamp& a, const Timestamp& b) {
        if (a.unset_ || b.unset_) return a.unset_ && !b.unset_;
        return a.day_ != b.day_ ? a.day_ < b.day_ : a.ticks_ < b.ticks_;
    }

    // Day number of 0001-01-01, the smallest date Firebird stores.
    static std::int32_t MinDayNumber();

private:
    bool unset_ = true;
    std::int32_t day_ = 0;
    std::uint32_t ticks_ = 0;
};

} // namespace fb
