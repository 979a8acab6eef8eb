#include "database/backup/BurpThread.h"

#include "database/backup/BurpDatabase.h"
#include "database/backup/BurpList.h"
#include "database/connection/MessagesSettings.h"
#include "database/connection/SmtpDB.h"
#include "foundation/config/Settings.h"
#include "foundation/files/DateTime.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

std::string JobFileName(const std::string& folder, bool exportJob) {
    const qm::SystemTime now = qm::CurrentLocalTime();
    const int t[6] = {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
    return BackupFileName(folder, exportJob, t);
}

} // namespace

CBurpThread::CBurpThread() {
    m_name = "Backup Thread";
    // The job always works on a connection of the database layer's own,
    // whether or not the thread factory was registered before first use.
    m_database = std::make_unique<CSmtpDB>();
}

void CBurpThread::StartBackup() { StartJob(false); }

void CBurpThread::StartExport() { StartJob(true); }

void CBurpThread::StartJob(bool exportJob) {
    {
        CSingleCrit lock(m_lock);
        if (m_jobRunning) return;
        m_status.clear();
        m_jobRunning = true;
        m_export = exportJob;
    }
    // The last job's thread may still be closing its connection.
    if (m_threadHandle) m_threadHandle->Wait(qm::kInfinite);
    m_started.Reset();
    if (Start() != 0) {
        CSingleCrit lock(m_lock);
        m_status.push_back(CStr(1189));
        m_jobRunning = false;
        m_export = false;
    }
}

bool CBurpThread::IsRunning() const {
    CSingleCrit lock(m_lock);
    return m_jobRunning;
}

void CBurpThread::AddStatus(const std::string& text) {
    CSingleCrit lock(m_lock);
    m_status.push_back(text);
}

void CBurpThread::GetStatusText(std::string& text) const {
    CSingleCrit lock(m_lock);
    for (const std::string& line : m_status) text += line + "\r\n";
}

bool CBurpThread::WaitForJob(uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (IsRunning()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !m_threadHandle || m_threadHandle->Wait(timeoutMs);
}

bool CBurpThread::OnStartup() {
    bool exportJob;
    {
        CSingleCrit lock(m_lock);
        exportJob = m_export;
    }
    if (CThread::OnStartup()) {
        RunJob(static_cast<CSmtpDB&>(Database()), exportJob);
    } else {
        AddStatus(CStr(1189));
        LogLine(CStr(1189));
    }
    CSingleCrit lock(m_lock);
    m_jobRunning = false;
    m_export = false;
    return false;
}

void CBurpThread::RunJob(CSmtpDB& db, bool exportJob) {
    const std::string folder = BackupFolder(db);
    qm::CreateDirectoryPath(folder);
    std::string file = JobFileName(folder, exportJob);
    // Names carry the second: a job started within the same second as the
    // last one waits for a name of its own rather than overwrite that file.
    for (int i = 0; i < 20 && qm::FileExists(file); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        file = JobFileName(folder, exportJob);
    }
    const bool nameFree = !qm::FileExists(file);
    const bool done = nameFree && (exportJob ? ExportConfiguration(db, file) : BackupDatabase(db, file));
    if (done) {
        CBackupList list(BackupListFile(folder));
        if (!list.Add(file)) LogFormat(LogSystem, "Unable to write the backup list %s", list.File().c_str());
        AddStatus(CStr(1187));
        LogLine(CStr().FormatResource(1188, file.c_str()));
    } else {
        AddStatus(CStr(1189));
        LogLine(CStr(1189));
        if (nameFree) { // never an older file that happens to carry the name
            std::error_code ec;
            std::filesystem::remove(file, ec);
        }
    }
    AutoDeleteBackups(db);
}

CBurpThread& GetBurpThread() {
    // Never destroyed: a job may still run while the process ends.
    static CBurpThread* thread = new CBurpThread();
    return *thread;
}

void AutoDeleteBackups(CSmtpDB& db) {
    if (!CSettings::ReadsTrue(ReadGlobalSettingValue(db, "Backup", "AutoDelete"))) return;
    const int keep = CSettings::ReadsInt(ReadGlobalSettingValue(db, "Backup", "AutoDeleteThreshold"));
    CBackupList(BackupListFile(BackupFolder(db))).DeleteOldest(keep);
}
