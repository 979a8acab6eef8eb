/*
 * Compares the local time of each tick with the configured schedules and starts what is due
 * through the hooks. Tick reads the clock once and hands that time to the schedules, so they all
 * judge the same minute. The antivirus and hourly checks match an exact minute and keep no record
 * of it, so they count on about one tick a minute: a skipped minute loses the run, a repeated one
 * doubles it. The backup schedule has a window of several minutes and remembers its last day in
 * the settings instead.
 */
#include "SMTPEngine/maintenance/EngineTimer.h"

#include "database/backup/BurpThread.h"
#include "database/connection/GlobalSettings.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"

#include <strings.h>
#include <algorithm>
#include <cstdio>

namespace {
// Calling an empty std::function throws, so a hook that was not set is simply skipped.
void Call(const std::function<void()>& hook) {
    if (hook) hook();
}

constexpr int64_t kFileTimeMinute = 600000000; // 100-ns units
} // namespace

// The save hook keeps a reference to the connection, so db must outlive the hooks and any timer
// that holds a copy of them.
void UseBurpThread(EngineTimerHooks& hooks, CSmtpDB& db) {
    hooks.backupBusy = [] { return GetBurpThread().IsRunning(); };
    hooks.startBackup = [](bool exportJob) {
        if (exportJob)
            GetBurpThread().StartExport();
        else
            GetBurpThread().StartBackup();
    };
    hooks.saveBackupSection = [&db] { GlobalSettings("Backup").Save(&db); };
}

// A start within hour 0 leaves the flag alone, so a restart at 00:20 does not run the full pass;
// the next ticks after 01:00 arm it for the following night.
void CEngineTimer::NoteEngineStart() {
    if (clock_.LocalNow().wHour != 0) nightPassPending_ = true;
}

void CEngineTimer::Tick() {
    const qm::SystemTime local = clock_.LocalNow();
    RunAVUpdateSchedule(local);
    RunBackupSchedule(local);
    Call(hooks_.purgeDatabase);
    Call(hooks_.checkDiskSpace);
    Call(hooks_.refreshAddressList);
    StartMaintenancePasses(local);
}

void CEngineTimer::ReadClockTime(const std::string& text, int& hour, int& minute) {
    hour = 0;
    minute = 0;
    // A partial match may already have set the hour: "7" reads one number and gives 00:00, while
    // "25:75" reads both and becomes 23:59.
    if (std::sscanf(text.c_str(), "%d:%d", &hour, &minute) != 2) hour = minute = 0;
    if (hour < 0 || hour > 23) hour = 23;
    if (minute < 0 || minute > 59) minute = 59;
}

void CEngineTimer::RunAVUpdateSchedule(const qm::SystemTime& local) {
    const CGlobalSettingsMap& updates = GlobalSettings("VirusUpdates");
    if (!updates.GetBool("EnableAutomaticUpdates", false)) return;
    bool update = false;
    // The first tick that finds automatic updates enabled runs one at once, whatever the interval.
    // The flag is set only after the enabled check, so switching updates on later has the same
    // effect.
    if (!avScheduleStarted_) {
        avScheduleStarted_ = true;
        update = true;
    } else {
        const std::string interval = updates.GetString("AutoUpdateInterval");
        if (strcasecmp(interval.c_str(), "Hourly") == 0) {
            update = local.wMinute == updates.GetInt("HourlyOffset", 0);
        } else if (strcasecmp(interval.c_str(), "Daily") == 0) {
            int hour = 0, minute = 0;
            ReadClockTime(updates.GetString("DailyOffset"), hour, minute);
            update = local.wHour == hour && local.wMinute == minute;
        }
    }
    if (update) Call(hooks_.updateAntivirus);
}

void CEngineTimer::RunBackupSchedule(const qm::SystemTime& local) {
    CGlobalSettingsMap& backup = GlobalSettings("Backup");
    const int mode = backup.GetInt("AutoBackup", 0);
    if (mode != 1 && mode != 2) return;
    const bool exportJob = mode == 1;
    // A day count of 0 would start a run at every tick of the window: one a day.
    const int days = std::max(1, backup.GetInt(exportJob ? "AutoExportDays" : "AutoBackupDays", 0));
    const int32_t today = qm::DayNumber(local.wMonth, local.wYear, local.wDay);
    const int last = backup.GetInt("LastAutoBackup", 0);
    // Due when never run, when the stored day lies in the future (the clock was set back), or when
    // enough days have passed. With 7 days and a last run on day 100, day 106 waits and day 107
    // runs.
    if (!(last == 0 || last > today || today - last >= days)) return;

    int hour = 0, minute = 0;
    ReadClockTime(backup.GetString(exportJob ? "AutoExportTime" : "AutoBackupTime"), hour, minute);
    qm::SystemTime scheduled = local;
    scheduled.wHour = uint16_t(hour);
    scheduled.wMinute = uint16_t(minute);
    scheduled.wSecond = 0;
    scheduled.wMilliseconds = 0;
    // The division drops the fraction, so for 02:00 a tick at 02:05:59 still gives 5 and one at
    // 02:06:00 gives 6. The scheduled time is on today's date, so a window does not reach past
    // midnight.
    const int64_t minutes = (qm::SystemTimeToFileTime(local) - qm::SystemTimeToFileTime(scheduled)) / kFileTimeMinute;
    if (minutes < 0 || minutes > 5) return;
    // A run still going is left alone; the next tick of the window tries again.
    if (hooks_.backupBusy && hooks_.backupBusy()) return;

    // The day is stored before the start, so the remaining ticks of the window find today already
    // taken and do not start a second run.
    backup.SetInt("LastAutoBackup", today);
    backup.MergeChanges();
    Call(hooks_.saveBackupSection);
    if (hooks_.startBackup) hooks_.startBackup(exportJob);
    CStr line;
    line.LoadStringId(exportJob ? 1361 : 1360);
    LogLine(line.c_str(), LogSystem);
}

void CEngineTimer::StartMaintenancePasses(const qm::SystemTime& local) {
    if (local.wHour != 0) {
        if (local.wMinute == 0 && hooks_.startMaintenancePass) hooks_.startMaintenancePass(false);
        // Any tick outside hour 0 arms the full pass; the first tick within hour 0 uses it up,
        // whatever its minute, so the later ones of that hour do nothing.
        nightPassPending_ = true;
    } else if (nightPassPending_) {
        nightPassPending_ = false;
        if (hooks_.startMaintenancePass) hooks_.startMaintenancePass(true);
    }
}
