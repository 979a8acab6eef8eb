#pragma once
// The one background thread that makes backups and configuration exports,
// started by the backup page or the engine's schedule. Each start runs one
// job on a thread of its own and ends; the status lines of the last job stay
// readable until the next one starts.
#include "foundation/threads/Lock.h"
#include "foundation/threads/Thread.h"

#include <string>
#include <vector>

class CSmtpDB;

class CBurpThread : public CThread {
public:
    CBurpThread();

    // Start a full backup or an export. While a job runs, nothing happens.
    void StartBackup();
    void StartExport();
    bool IsRunning() const;
    void AddStatus(const std::string& text);
    // Appends every status line followed by CR LF.
    void GetStatusText(std::string& text) const;
    // True once no job runs and the last job's thread has ended.
    bool WaitForJob(uint32_t timeoutMs);

protected:
    // The whole job; the thread never enters its loop.
    bool OnStartup() override;

private:
    void StartJob(bool exportJob);
    void RunJob(CSmtpDB& db, bool exportJob);

    bool m_export = false;
    mutable CCriticalSection m_lock;
    bool m_jobRunning = false;
    std::vector<std::string> m_status;
};

// The process-wide backup thread, created on first use.
CBurpThread& GetBurpThread();

// When the global Backup/AutoDelete is set, deletes the oldest listed files
// beyond Backup/AutoDeleteThreshold; a threshold below 1 deletes nothing.
void AutoDeleteBackups(CSmtpDB& db);
