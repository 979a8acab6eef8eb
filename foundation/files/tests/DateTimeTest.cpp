/*
 * Checks date arithmetic, database timestamps, daylight-saving rules and the text forms of dates.
 * Most tests compare against values worked out by hand; the last one writes several hundred
 * conversions to a file and lets a Python script recompute them. Small helpers build SystemTime
 * values from plain numbers and turn them back into text, so that a failed check shows readable
 * dates. Tests that depend on the local zone switch TZ for the whole process through ScopedZone,
 * so they must not run side by side in threads of one process.
 */
#include "foundation/files/DateTime.h"

#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

using namespace qm;

namespace {

// Does not set wDayOfWeek, so a weekday found in a result was worked out by the function under
// test.
SystemTime Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SystemTime t;
    t.wYear = uint16_t(y);
    t.wMonth = uint16_t(mo);
    t.wDay = uint16_t(d);
    t.wHour = uint16_t(h);
    t.wMinute = uint16_t(mi);
    t.wSecond = uint16_t(s);
    t.wMilliseconds = uint16_t(ms);
    return t;
}

// Builds a change rule, not a date: wDay holds the week of the month, with 5 for the last one, and
// weekday 0 is Sunday. Rule(3, 0, 2, 2) is the second Sunday of March at 02:00.
SystemTime Rule(int month, int weekday, int week, int hour) {
    SystemTime r;
    r.wMonth = uint16_t(month);
    r.wDayOfWeek = uint16_t(weekday);
    r.wDay = uint16_t(week);
    r.wHour = uint16_t(hour);
    return r;
}

// Runs the test body with the process's zone set to `zone`, then restores it.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        // The old value is copied because setenv may invalidate the pointer that getenv returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the changed variable.
        tzset();
    }
    ~ScopedZone() {
        // An unset TZ is restored as unset, not as empty, because the two can select different
        // zones.
        if (old_)
            setenv("TZ", old_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty when TZ was not set before.
    std::optional<std::string> old_;
};

// Leaves out weekday and milliseconds, which tests check on their own where they matter. The 'T'
// in place of a space keeps a moment one word, which the Python script relies on when it splits
// its lines.
std::string Fields(const SystemTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return buf;
}

// Runs a Python script over a data file; answers its output ("OK" when all agreed).
std::string RunPython(const qmtest::TempDir& dir, const std::string& script, const std::string& data) {
    auto scriptPath = dir.WriteFile("check.py", script);
    auto dataPath = dir.WriteFile("data.txt", data);
    // Joining stderr to the output puts a Python traceback into the failure message of the test.
    std::string cmd = "python3 " + scriptPath.string() + " " + dataPath.string() + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return "cannot run python3";
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Imports the modules as well, since an interpreter without zoneinfo could not run the check.
bool HavePython() { return std::system("python3 -c 'import zoneinfo, email.utils' >/dev/null 2>&1") == 0; }

} // namespace

TEST(DateTimeTest, DayNumberAndArithmetic) {
    EXPECT_EQ(DayNumber(1, 1970, 1), 25569);
    // Day 0 is 30 December 1899, which puts the Unix epoch at 25569.
    EXPECT_EQ(DayNumber(12, 1899, 30), 0);

    SystemTime out;
    AddDays(Make(2024, 2, 28, 10), out, 1);
    EXPECT_EQ(Fields(out), "2024-02-29T10:00:00");
    EXPECT_EQ(out.wDayOfWeek, 4); // a Thursday
    AddMinutes(Make(2024, 3, 1, 0, 0, 0), out, -1);
    EXPECT_EQ(Fields(out), "2024-02-29T23:59:00");
    AddHours(Make(2023, 12, 31, 23, 30), out, 1);
    EXPECT_EQ(Fields(out), "2024-01-01T00:30:00");
    // Going back from 1 March 2024 passes 29 February, so a full year takes 366 days. The
    // milliseconds must survive the step.
    AddDays(Make(2024, 3, 1, 12, 0, 0, 250), out, -366);
    EXPECT_EQ(Fields(out), "2023-03-01T12:00:00");
    EXPECT_EQ(out.wMilliseconds, 250);

    // One second apart gives 0 although the minute digits differ: the full difference is divided,
    // not the minutes subtracted. In the last case -90 seconds gives -1, so the result is cut
    // toward zero.
    EXPECT_EQ(MinutesBetween(Make(2024, 1, 1, 10, 0, 59), Make(2024, 1, 1, 10, 1, 0)), 0);
    EXPECT_EQ(MinutesBetween(Make(2024, 1, 1, 10, 0, 0), Make(2024, 1, 2, 10, 0, 0)), 1440);
    EXPECT_EQ(MinutesBetween(Make(2024, 1, 1, 10, 2, 0), Make(2024, 1, 1, 10, 0, 30)), -1);

    SystemTime a = Make(2024, 5, 5, 5, 5, 5, 1), b = Make(2024, 5, 5, 5, 5, 5, 2);
    // CompareDateTime stops at whole seconds, while SystemTimeLess also looks at the milliseconds.
    EXPECT_EQ(CompareDateTime(a, b), 0);
    EXPECT_TRUE(SystemTimeLess(a, b));
    EXPECT_FALSE(SystemTimeLess(b, a));
    // The sign is positive when the second argument is the later one, the reverse of strcmp's
    // habit.
    EXPECT_GT(CompareDateTime(a, Make(2024, 5, 5, 5, 5, 6)), 0);
    EXPECT_LT(CompareDateTime(a, Make(2023, 12, 31)), 0);
}

TEST(DateTimeTest, DatabaseTextAndTimestamp) {
    SystemTime d;
    EXPECT_EQ(ParseDateTime(d, "2024-03-07 14:05:12"), 6);
    EXPECT_EQ(FormatDateTime(d), "2024-03-07 14:05:12");
    SystemTime partial;
    // The result is the number of fields read, so a date alone gives 3 and the time becomes
    // midnight.
    EXPECT_EQ(ParseDateTime(partial, "2024-03-07"), 3);
    EXPECT_EQ(FormatDateTime(partial), "2024-03-07 00:00:00");
    EXPECT_EQ(ParseDateTime(partial, ""), 0);

    DbTimestamp ts;
    DateTimeToTimestamp(ts, Make(1970, 1, 1, 0, 0, 1, 5));
    // Days count from 17 November 1858, and the time is in ten-thousandths of a second: 1.005 s is
    // 10050.
    EXPECT_EQ(ts.date, 40587);
    EXPECT_EQ(ts.time, 10050u);
    SystemTime back;
    TimestampToDateTime(back, ts);
    EXPECT_EQ(Fields(back), "1970-01-01T00:00:01");
    EXPECT_EQ(back.wMilliseconds, 5);

    ScopedZone zone("America/New_York");
    // Only the way in converts from local time: 08:00 in New York's summer is stored as 12:00 UTC
    // and read back as such.
    LocalTimeToTimestamp(ts, Make(2024, 7, 1, 8, 0, 0));
    TimestampToDateTime(back, ts);
    EXPECT_EQ(Fields(back), "2024-07-01T12:00:00");
}

// The rules of a zone five hours west of UTC with US daylight-saving dates.
TEST(DateTimeTest, DaylightRulesInDayOfMonthForm) {
    TimeZoneRules us;
    // Biases are minutes added to local time to reach UTC: 300 in winter, and 300 - 60 = 240 in
    // summer.
    us.baseBias = 300;
    us.daylightDelta = -60;
    us.daylightStart = Rule(3, 0, 2, 2);
    us.standardStart = Rule(11, 0, 1, 2);
    // The cases sit on both sides of each change. The hour of a rule is the wall time in force
    // just before it, and that minute already belongs to the new period: 02:00 on 10 March is
    // daylight time, 02:00 on 3 November is standard time.
    struct Case {
        SystemTime local;
        bool daylight;
    } cases[] = {
        {Make(2024, 7, 1, 8), true},   {Make(2024, 1, 1, 7), false},     {Make(2024, 3, 10, 1, 59), false},
        {Make(2024, 3, 10, 2), true},  {Make(2024, 11, 3, 1, 59), true}, {Make(2024, 11, 3, 2), false},
        {Make(2024, 3, 9, 23), false}, {Make(2024, 11, 2, 12), true},
    };
    for (const auto& c : cases) EXPECT_EQ(IsDaylightTime(us, c.local), c.daylight) << Fields(c.local);

    TimeZoneRules south = us; // southern hemisphere: daylight time spans the new year
    south.daylightStart = Rule(10, 0, 1, 2);
    south.standardStart = Rule(4, 0, 1, 3);
    EXPECT_TRUE(IsDaylightTime(south, Make(2024, 1, 15, 12)));
    EXPECT_FALSE(IsDaylightTime(south, Make(2024, 6, 15, 12)));
    // The first Sunday of April 2024 is the 7th, and daylight time lasts until 03:00 on that day.
    EXPECT_TRUE(IsDaylightTime(south, Make(2024, 4, 7, 2)));
    EXPECT_FALSE(IsDaylightTime(south, Make(2024, 4, 7, 3)));

    // Week 5 of a month with four such weekdays is its last: February 2023
    // has Sundays on the 5th, 12th, 19th and 26th.
    TimeZoneRules last = us;
    last.daylightStart = Rule(2, 0, 5, 2);
    EXPECT_FALSE(IsDaylightTime(last, Make(2023, 2, 26, 1)));
    EXPECT_TRUE(IsDaylightTime(last, Make(2023, 2, 26, 2)));

    // A delta of 0 means no daylight time, even though both change dates are still filled in.
    TimeZoneRules none = us;
    none.daylightDelta = 0;
    EXPECT_FALSE(IsDaylightTime(none, Make(2024, 7, 1, 8)));
}

// A negative bias lies east of UTC, so Sydney's ten hours are -600. The autumn hour is given in
// daylight wall time, which is why Berlin changes at 3 in October but at 2 in March.
TEST(DateTimeTest, ZoneRulesComeFromTzdata) {
    struct Case {
        const char* zone;
        int32_t bias, delta;
        SystemTime daylight, standard;
    } cases[] = {
        {"America/New_York", 300, -60, Rule(3, 0, 2, 2), Rule(11, 0, 1, 2)},
        {"Australia/Sydney", -600, -60, Rule(10, 0, 1, 2), Rule(4, 0, 1, 3)},
        {"Europe/Berlin", -60, -60, Rule(3, 0, 5, 2), Rule(10, 0, 5, 3)},
        {"UTC", 0, 0, Rule(0, 0, 0, 0), Rule(0, 0, 0, 0)},
        {"Asia/Kolkata", -330, 0, Rule(0, 0, 0, 0), Rule(0, 0, 0, 0)},
    };
    for (const auto& c : cases) {
        ScopedZone zone(c.zone);
        TimeZoneRules r;
        // Stops the test on failure, because the checks below would otherwise read rules that were
        // not filled in.
        ASSERT_TRUE(GetTimeZoneRules(r)) << c.zone;
        EXPECT_EQ(r.baseBias, c.bias) << c.zone;
        EXPECT_EQ(r.daylightDelta, c.delta) << c.zone;
        // Without daylight time there are no change dates to compare, so the zero rules in the
        // table serve only as fillers.
        if (c.delta == 0) continue;
        for (auto [got, want] : {std::pair{r.daylightStart, c.daylight}, std::pair{r.standardStart, c.standard}}) {
            EXPECT_EQ(got.wMonth, want.wMonth) << c.zone;
            EXPECT_EQ(got.wDayOfWeek, want.wDayOfWeek) << c.zone;
            EXPECT_EQ(got.wDay, want.wDay) << c.zone;
            EXPECT_EQ(got.wHour, want.wHour) << c.zone;
        }
    }
}

TEST(DateTimeTest, SpringAndAutumnConversionsInNewYork) {
    ScopedZone zone("America/New_York");
    SystemTime local, utc;
    // The result tells whether daylight time applies to the converted moment.
    EXPECT_TRUE(UtcToLocal(local, Make(2024, 7, 1, 12)));
    EXPECT_EQ(Fields(local), "2024-07-01T08:00:00");
    EXPECT_FALSE(UtcToLocal(local, Make(2024, 1, 1, 12)));
    EXPECT_EQ(Fields(local), "2024-01-01T07:00:00");
    // 01:30 happens twice on 3 November 2024: the first (daylight) one is taken.
    LocalToUtc(Make(2024, 11, 3, 1, 30), utc);
    // The daylight offset gives 01:30 + 4 h; the second 01:30 would have been 06:30 UTC.
    EXPECT_EQ(Fields(utc), "2024-11-03T05:30:00");
    // 02:30 on 10 March 2024 does not exist: read with the offset before.
    LocalToUtc(Make(2024, 3, 10, 2, 30), utc);
    // The winter offset still applies: 02:30 + 5 h.
    EXPECT_EQ(Fields(utc), "2024-03-10T07:30:00");
}

// An offset is subtracted to reach UTC, so -0500 makes the moment five hours later. A missing zone
// counts as UTC, and names of months and zones match in any case. Unreadable text gives 0, which
// is also the right answer for the epoch itself, so a caller cannot tell these two apart. The
// forms with dashes or with the year at the end are refused, as is the year 2039.
TEST(DateTimeTest, ParseHttpDate) {
    const int64_t nov6 = 784111777; // 1994-11-06 08:49:37 UTC
    struct Case {
        const char* text;
        int64_t want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"06 Nov 94 08:49:37 GMT", nov6},
        {"Sun, 06 nov 1994 08:49:37", nov6},
        {"Sun, 06 Nov 1994 08:49:37 -0500", nov6 + 5 * 3600},
        {"Sun, 06 Nov 1994 08:49:37 EST", nov6 + 5 * 3600},
        {"Sun, 06 Nov 1994 08:49:37 pdt", nov6 + 7 * 3600},
        {"Sun, 06 Nov 1994 08:49:37 +0530", nov6 - 5 * 3600 - 30 * 60},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"1 January 2038 00:00:00 GMT", 2145916800},
        {"6 nov 2039 00:00:00 GMT", 0},
        {"32 Jan 2000 00:00:00 GMT", 0},
        {"0 Jan 2000 00:00:00 GMT", 0},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 0},
        {"Sun Nov  6 08:49:37 1994", 0},
        {"06 Nov 1994 24:00:00 GMT", 0},
        {"06 Nov 1994 08:60:00 GMT", 0},
        {"06 Foo 1994 08:49:37 GMT", 0},
        {"06 Nov 1994", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHttpDate(c.text), c.want) << c.text;
}

TEST(DateTimeTest, TextFormsOfMoments) {
    ScopedZone zone("America/New_York");
    EXPECT_EQ(FormatDate(784111777, true), "Sun 1994-11-06 03:49:37: ");
    EXPECT_EQ(FormatDate(784111777, false), "Sun, 06 Nov 1994 03:49:37 -0500");
    // A summer moment carries its own offset, whatever the season of the call.
    EXPECT_EQ(FormatDate(1719835200, false), "Mon, 01 Jul 2024 08:00:00 -0400");
    EXPECT_EQ(ZoneOffsetText(19800), "+0530");
    // The hour part is zero here, so the minus sign cannot be taken from it and has to be written
    // separately.
    EXPECT_EQ(ZoneOffsetText(-1800), "-0030");
    EXPECT_EQ(ZoneOffsetText(0), "+0000");
    std::string now = GetRFC822Date();
    // The current moment has no fixed expected value, so this only checks that the text can be
    // parsed again.
    EXPECT_NE(ParseHttpDate(now), 0) << now;
}

// Mail dates read back to the same moment, and local/UTC conversions around
// both daylight-saving changes agree with Python's zoneinfo.
TEST(DateTimeTest, AgreesWithPythonZoneinfoAndEmailUtils) {
    if (!HavePython()) GTEST_SKIP() << "python3 with zoneinfo is not installed";
    qmtest::TempDir dir("qmdates");
    std::string data;
    // Each moment is in UTC. Sydney's change on 7 April 2024 at 03:00 wall time, eleven hours
    // ahead, is therefore 16:00 on the 6th. The 2006 and 2007 rows lie on either side of a change
    // in the US rules, from April to March, so one fixed rule for all years would fail.
    struct Change {
        const char* zone;
        SystemTime utc; // the moment of a change of offset
    } changes[] = {
        {"America/New_York", Make(2024, 3, 10, 7)}, {"America/New_York", Make(2024, 11, 3, 6)},
        {"Australia/Sydney", Make(2024, 4, 6, 16)}, {"Australia/Sydney", Make(2024, 10, 5, 16)},
        {"America/New_York", Make(2007, 3, 11, 7)}, {"America/New_York", Make(2006, 4, 2, 7)},
    };
    // Counts the records written, so that a script that misses some of them cannot pass. Each
    // change gives 25 moments with 3 lines and 7 wall times, 82 lines, and the six changes 492.
    int lines = 0;
    for (const auto& c : changes) {
        ScopedZone zone(c.zone);
        // Covers three hours on each side of the change in quarter hours.
        for (int minutes = -180; minutes <= 180; minutes += 15) {
            SystemTime u, local, back;
            AddMinutes(c.utc, u, minutes);
            bool dst = UtcToLocal(local, u);
            // A U line holds zone, UTC, local time and daylight flag; an L line zone, wall time
            // and UTC; an M line Unix seconds and the mail date. The script reads the fields by
            // position, so both sides must change together.
            data += std::string("U ") + c.zone + " " + Fields(u) + " " + Fields(local) + " " + (dst ? "1" : "0") + "\n";
            // Each local wall time, including the skipped and the doubled ones.
            SystemTime wall;
            AddMinutes(local, wall, 0);
            LocalToUtc(wall, back);
            data += std::string("L ") + c.zone + " " + Fields(wall) + " " + Fields(back) + "\n";
            int64_t t = SystemTimeToUnix(u);
            data += std::string("M ") + std::to_string(t) + " " + FormatDate(t, false) + "\n";
            lines += 3;
        }
        // Wall times inside the hour that is skipped or repeated.
        SystemTime localAtChange;
        UtcToLocal(localAtChange, c.utc);
        // The loop above starts from UTC and so cannot produce a skipped wall time. Here New
        // York's spring change falls on 03:00 local time, and 30 minutes less gives 02:30, which
        // no clock showed that day.
        for (int minutes = -90; minutes <= 90; minutes += 30) {
            SystemTime wall, back;
            AddMinutes(localAtChange, wall, minutes);
            LocalToUtc(wall, back);
            data += std::string("L ") + c.zone + " " + Fields(wall) + " " + Fields(back) + "\n";
            ++lines;
        }
    }
    // fold=0 makes Python take the first of two equal wall times and the earlier offset for a
    // skipped one, the same choices as LocalToUtc. On disagreement the script prints at most 20 of
    // the failing lines instead of the OK text.
    const char* script = R"PY(
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
from email.utils import parsedate_to_datetime
bad = []
count = 0
for line in open(sys.argv[1]):
    parts = line.split()
    if not parts:
        continue
    count += 1
    if parts[0] == 'U':
        zone, u, local, dst = parts[1], parts[2], parts[3], parts[4]
        d = datetime.fromisoformat(u).replace(tzinfo=timezone.utc).astimezone(ZoneInfo(zone))
        want_dst = '1' if d.dst() and d.dst().total_seconds() != 0 else '0'
        if d.replace(tzinfo=None).isoformat() != local or want_dst != dst:
            bad.append(line.strip())
    elif parts[0] == 'L':
        zone, wall, utc = parts[1], parts[2], parts[3]
        d = datetime.fromisoformat(wall).replace(tzinfo=ZoneInfo(zone), fold=0).astimezone(timezone.utc)
        if d.replace(tzinfo=None).isoformat() != utc:
            bad.append(line.strip() + ' python:' + d.isoformat())
    elif parts[0] == 'M':
        t = int(parts[1])
        text = line.strip().split(' ', 2)[2]
        if int(parsedate_to_datetime(text).timestamp()) != t:
            bad.append(line.strip())
print('OK %d' % count if not bad else '\n'.join(bad[:20]))
)PY";
    std::string result;
    { result = RunPython(dir, script, data); }
    EXPECT_EQ(result, "OK " + std::to_string(lines));
}
