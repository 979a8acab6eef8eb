#pragma once
// The engine's housekeeping tick: the antivirus and backup schedules, the database purges, the disk guard, the
// mail-server list refresh and the start of the hourly and nightly maintenance passes. Every task is reached through a
// hook, and the time through the clock, so that the schedules are decided the same way in the engine and in tests.
#include "services/MaintenanceClock.h"

#include <cstdint>
#include <functional>

struct EngineTimerHooks {
    std::function<void()> updateAntivirus;
    // True while a backup or export runs.
    std::function<bool()> backupBusy;
    std::function<void(bool exportJob)> startBackup;
    // Stores Backup/LastAutoBackup.
    std::function<void()> saveBackupSection;
    std::function<void()> purgeDatabase;
    std::function<void()> checkDiskSpace;
    std::function<void()> refreshAddressList;
    std::function<void(bool full)> startMaintenancePass;
};

class CSmtpDB;

// The backup hooks on the process's backup thread; LastAutoBackup is saved
// through the connection.
void UseBurpThread(EngineTimerHooks& hooks, CSmtpDB& db);

class CEngineTimer {
public:
    CEngineTimer(const IMaintenanceClock& clock, EngineTimerHooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

    // At engine start: outside hour 0 the coming hour 0 runs the full pass.
    void NoteEngineStart();
    // One tick; every task in its order.
    void Tick();

    void RunAVUpdateSchedule(const qm::SystemTime& local);
    void RunBackupSchedule(const qm::SystemTime& local);
    void StartMaintenancePasses(const qm::SystemTime& local);

    // "hh:mm" as hour and minute: unreadable gives 00:00, negative or too
    // large values become 23 and 59.
    static void ReadClockTime(const std::string& text, int& hour, int& minute);

private:
    const IMaintenanceClock& clock_;
    EngineTimerHooks hooks_;
    bool nightPassPending_ = false;
    bool avScheduleStarted_ = false;
};
