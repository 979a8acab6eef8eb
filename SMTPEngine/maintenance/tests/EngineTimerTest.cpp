// The tick's schedules with a hand-set clock: when the maintenance passes,
// the antivirus update and the scheduled backup or export start.
#include "SMTPEngine/maintenance/EngineTimer.h"
#include "SMTPEngine/notices/tests/MaintenanceTestSupport.h"
#include "database/connection/GlobalSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using maintenancetest::At;
using maintenancetest::TestClock;

namespace {

using namespace maintenancetest;

// Notes what the timer starts, in the order of the calls. The hooks capture the recorder's
// address, so it must outlive the timer, and changing `busy` or the clock between ticks takes
// effect at once.
struct Recorder {
    TestClock clock;
    std::vector<std::string> events;
    bool busy = false;
    int saved = 0;

    EngineTimerHooks Hooks() {
        EngineTimerHooks hooks;
        hooks.updateAntivirus = [this] { events.push_back("av"); };
        hooks.backupBusy = [this] { return busy; };
        hooks.startBackup = [this](bool exportJob) { events.push_back(exportJob ? "export" : "backup"); };
        // Counted apart from the events, so the expected lists hold nothing but started jobs.
        hooks.saveBackupSection = [this] { ++saved; };
        hooks.startMaintenancePass = [this](bool full) { events.push_back(full ? "full" : "reports"); };
        return hooks;
    }
};

// An empty `expected` means that the tick must start nothing.
struct Tick {
    int hour, minute, second;
    std::vector<std::string> expected;
};

// Drives one timer through the ticks in order, so what it remembers from one tick affects the
// next.
void RunTicks(Recorder& recorder, CEngineTimer& timer, const std::vector<Tick>& ticks, const std::string& name,
              int day = 15) {
    for (const Tick& tick : ticks) {
        // Cleared before each tick, so an event is charged to the tick that caused it.
        recorder.events.clear();
        // The date stays the same even where the hour goes from 23 back to 0. In these tests
        // midnight is therefore a change of hour and not of date.
        recorder.clock.local = At(2026, 3, day, tick.hour, tick.minute, tick.second);
        timer.Tick();
        EXPECT_EQ(recorder.events, tick.expected)
            << name << " at " << tick.hour << ":" << tick.minute << ":" << tick.second;
    }
}

class EngineTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Antivirus updates and backups start switched off, so a test sees only the schedule it
        // turns on itself. The last backup day is reset too, because a started backup overwrites
        // it.
        SetSetting("VirusUpdates", "EnableAutomaticUpdates", "NO");
        SetSetting("Backup", "AutoBackup", "0");
        SetSetting("Backup", "LastAutoBackup", "0");
    }
};

TEST_F(EngineTimerTest, MaintenancePassesStartAtMinuteZeroAndOnceAtNight) {
    // The hourly pass needs a tick within minute 0: one at 13:59:30 followed by one at 14:01:10
    // misses it, and two ticks in minute 0 start it twice. The full pass takes the place of the
    // hourly one in hour 0 and needs earlier ticks or a start outside that hour.
    struct Case {
        const char* name;
        int startHour, startMinute;
        std::vector<Tick> ticks;
    } cases[] = {
        {"14:00 starts the reports pass", 13, 30, {{13, 59, 0, {}}, {14, 0, 0, {"reports"}}, {14, 1, 0, {}}}},
        {"midnight after a day of ticks starts only the full pass",
         10,
         0,
         {{23, 59, 0, {}}, {0, 0, 0, {"full"}}, {0, 1, 0, {}}, {0, 59, 0, {}}, {1, 0, 0, {"reports"}}}},
        {"an engine started in hour 0 runs no full pass that night", 0, 30, {{0, 31, 0, {}}, {0, 59, 0, {}}}},
        {"a tick skipped over minute 0 starts no reports pass", 13, 30, {{13, 59, 30, {}}, {14, 1, 10, {}}}},
        {"two ticks in minute 0 start two reports passes", 13, 30, {{14, 0, 5, {"reports"}}, {14, 0, 50, {"reports"}}}},
    };
    for (const Case& c : cases) {
        Recorder recorder;
        // The clock must show the start time before NoteEngineStart is called, since a start
        // within hour 0 rules out the full pass for that night.
        recorder.clock.local = At(2026, 3, 15, c.startHour, c.startMinute);
        CEngineTimer timer(recorder.clock, recorder.Hooks());
        timer.NoteEngineStart();
        RunTicks(recorder, timer, c.ticks, c.name);
    }
}

TEST_F(EngineTimerTest, AntivirusUpdatesAtFirstTickAndByInterval) {
    // The first tick updates at once whatever the time, and after that the interval decides. With
    // an hourly offset of 15, the tick at 10:07 is the first one, 10:08 does nothing, and 10:15
    // and 11:15 are due. The interval's name is accepted in any of the letter cases used here, and
    // an unknown one gives no further updates.
    struct Case {
        const char* name;
        const char* enabled;
        const char* interval;
        const char* hourly;
        const char* daily;
        std::vector<Tick> ticks;
    } cases[] = {
        {"off", "NO", "Hourly", "0", "", {{10, 0, 0, {}}, {11, 0, 0, {}}}},
        {"hourly at the offset",
         "YES",
         "hourly",
         "15",
         "",
         {{10, 7, 0, {"av"}}, {10, 8, 0, {}}, {10, 15, 0, {"av"}}, {11, 15, 0, {"av"}}}},
        {"daily 25:70 is 23:59",
         "YES",
         "Daily",
         "0",
         "25:70",
         {{10, 0, 0, {"av"}}, {23, 58, 0, {}}, {23, 59, 0, {"av"}}, {0, 0, 0, {}}}},
        {"daily unreadable is 00:00", "YES", "DAILY", "0", "soon", {{10, 0, 0, {"av"}}, {0, 0, 0, {"av"}}}},
        {"another interval only at the first tick", "YES", "Weekly", "0", "", {{10, 0, 0, {"av"}}, {10, 0, 30, {}}}},
    };
    for (const Case& c : cases) {
        SetSetting("VirusUpdates", "EnableAutomaticUpdates", c.enabled);
        SetSetting("VirusUpdates", "AutoUpdateInterval", c.interval);
        SetSetting("VirusUpdates", "HourlyOffset", c.hourly);
        SetSetting("VirusUpdates", "DailyOffset", c.daily);
        Recorder recorder;
        recorder.clock.local = At(2026, 3, 15, 0, 30); // no passes in the way
        EngineTimerHooks hooks = recorder.Hooks();
        // With no hook for it, the pass schedule cannot add events of its own at the full hours
        // used above.
        hooks.startMaintenancePass = nullptr;
        CEngineTimer avTimer(recorder.clock, hooks);
        RunTicks(recorder, avTimer, c.ticks, c.name);
    }
}

TEST_F(EngineTimerTest, BackupScheduleRunsOncePerWindow) {
    // Has to be the same date as the default day of RunTicks, because the cases give the last run
    // relative to it.
    const int32_t today = qm::DayNumber(3, 2026, 15);
    // For 02:00 the window opens after 01:59:00, as the tick at 01:59:01 already starts the
    // backup, and it still includes 02:05:59. Within the window the days since the last run are
    // compared with the day count: a run yesterday is enough for a count of 1 but not for 2. A
    // last run in the future counts as due, so a clock once set wrong cannot hold backups up.
    struct Case {
        const char* name;
        const char* mode;
        const char* days;
        int lastAutoBackup;
        std::vector<Tick> ticks;
    } cases[] = {
        {"02:00 with one day: first tick of the window, then not again",
         "2",
         "1",
         today - 1,
         {{1, 59, 0, {}}, {1, 59, 1, {"backup"}}, {2, 3, 0, {}}, {2, 5, 0, {}}}},
        {"the window closes after 02:05:59", "2", "1", 0, {{2, 6, 0, {}}, {2, 5, 59, {"backup"}}}},
        {"a day count of 0 runs once per window", "2", "0", 0, {{2, 0, 0, {"backup"}}, {2, 1, 0, {}}}},
        {"a last run after today runs at once", "2", "1", today + 5, {{2, 0, 0, {"backup"}}}},
        {"two days after yesterday's run: not yet", "2", "2", today - 1, {{2, 0, 0, {}}}},
        {"AutoBackup 1 exports", "1", "1", 0, {{2, 0, 0, {"export"}}}},
        {"AutoBackup 0 does nothing", "0", "1", 0, {{2, 0, 0, {}}}},
    };
    for (const Case& c : cases) {
        SetSetting("Backup", "AutoBackup", c.mode);
        // Backup and export have separate settings. Both get the same values, so a case chooses
        // between them by the mode alone.
        for (const char* key : {"AutoBackupDays", "AutoExportDays"}) SetSetting("Backup", key, c.days);
        for (const char* key : {"AutoBackupTime", "AutoExportTime"}) SetSetting("Backup", key, "02:00");
        // Written anew for each case, since a start in the case before has replaced it with that
        // day's number.
        SetSetting("Backup", "LastAutoBackup", std::to_string(c.lastAutoBackup));
        Recorder recorder;
        EngineTimerHooks hooks = recorder.Hooks();
        hooks.startMaintenancePass = nullptr;
        CEngineTimer timer(recorder.clock, hooks);
        RunTicks(recorder, timer, c.ticks, c.name);
    }
}

TEST_F(EngineTimerTest, BusyBackupThreadIsRetriedOnTheNextTick) {
    SetSetting("Backup", "AutoBackup", "2");
    SetSetting("Backup", "AutoBackupDays", "1");
    SetSetting("Backup", "AutoBackupTime", "02:00");
    Recorder recorder;
    EngineTimerHooks hooks = recorder.Hooks();
    hooks.startMaintenancePass = nullptr;
    CEngineTimer timer(recorder.clock, hooks);

    recorder.busy = true;
    RunTicks(recorder, timer, {{2, 0, 0, {}}}, "busy");
    // A busy thread must leave the last run untouched and unsaved. If the day were noted here, the
    // tick at 02:01 would take the backup as done and skip it.
    EXPECT_EQ(GlobalSettings("Backup").GetInt("LastAutoBackup", -1), 0);
    EXPECT_EQ(recorder.saved, 0);

    recorder.busy = false;
    RunTicks(recorder, timer, {{2, 1, 0, {"backup"}}}, "free again");
    // Once the backup has really started, the day is noted and the section saved a single time.
    EXPECT_EQ(GlobalSettings("Backup").GetInt("LastAutoBackup", -1), qm::DayNumber(3, 2026, 15));
    EXPECT_EQ(recorder.saved, 1);
}

TEST(EngineTimerClockText, ReadsHourAndMinuteWithClamping) {
    struct Case {
        const char* text;
        int hour, minute;
    } cases[] = {{"02:00", 2, 0}, {"25:70", 23, 59}, {"-1:-5", 23, 59}, {"", 0, 0}, {"7", 0, 0}, {"23:59", 23, 59}};
    for (const Case& c : cases) {
        // No valid time contains -7, so the checks also show that both outputs are written for
        // unreadable text.
        int hour = -7, minute = -7;
        CEngineTimer::ReadClockTime(c.text, hour, minute);
        EXPECT_EQ(hour, c.hour) << c.text;
        EXPECT_EQ(minute, c.minute) << c.text;
    }
}

} // namespace
