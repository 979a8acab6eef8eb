/*
 * Routes each log line to a file slot and runs start, stop, reload, flush and delete under one
 * lock. With separate files a line goes to the slot of its own type, otherwise to the System slot.
 * Whenever the System file may have changed, its name and logical size go to the crash report
 * channel. The private helpers take no lock themselves, so a public method must hold it before
 * calling them; only the constructor does without.
 */
#include "foundation/log/LogWriter.h"

#include <strings.h>
#include <unistd.h>
#include <cerrno>

#include "foundation/log/CrashReportChannel.h"
#include "foundation/text/Str.h"

namespace {
constexpr int KasperskySlot = LogKasperskyAVUpdate;
}

const char* CLogWriter::SlotName(int logType) {
    static const char* const names[LogTypeSlots] = {"System",       "Inbound",           "Outbound", "Routing", "HTTP",
                                                    "ClamAVUpdate", "KasperskyAVUpdate", "",         "POP"};
    return (logType >= 0 && logType < LogTypeSlots) ? names[logType] : "";
}

CLogWriter::CLogWriter() { ConfigureSlots(); }

void CLogWriter::ConfigureSlots() {
    for (int type = 0; type < LogTypeSlots; ++type)
        slots_[type].Configure(SlotName(type), type == LogSystem, &settings_);
}

bool CLogWriter::SlotInUse(int logType) const {
    // Type 7 has an empty name in the table, so it is never opened here and WriteEntry drops its
    // lines.
    if (logType == 7) return false;
    return settings_.separateFiles || logType == LogSystem;
}

void CLogWriter::OpenSlots(bool reload) {
    for (int type = 0; type < LogTypeSlots; ++type)
        if (type != KasperskySlot && SlotInUse(type)) slots_[type].Open(false, reload);
    PublishSystemFile();
}

void CLogWriter::PublishSystemFile() {
    const CLogFile& system = slots_[LogSystem];
    // The name is sent only when it differs from the last one published; otherwise the size alone
    // is updated.
    if (system.FileName() != publishedSystemFile_) {
        publishedSystemFile_ = system.FileName();
        CrashReportChannel::PublishSystemFile(publishedSystemFile_.c_str(), system.LogicalSize());
    } else {
        CrashReportChannel::PublishSystemSize(system.LogicalSize());
    }
}

void CLogWriter::CloseSlots(bool withBanner) {
    for (int type = 0; type < LogTypeSlots; ++type) slots_[type].Close(withBanner);
}

void CLogWriter::Start() {
    // The settings are read before the lock is taken, so other threads wait only while the files
    // are opened.
    LogSettings fresh = ReadLogSettings();
    std::lock_guard<std::mutex> guard(lock_);
    settings_ = fresh;
    OpenSlots(false);
}

void CLogWriter::Stop() {
    std::lock_guard<std::mutex> guard(lock_);
    CloseSlots(true);
    PublishSystemFile();
}

void CLogWriter::Reload() {
    LogSettings fresh = ReadLogSettings();
    std::lock_guard<std::mutex> guard(lock_);
    // Closing comes before the assignment because the slots were given the address of settings_:
    // the old files are closed while the old values still stand there.
    CloseSlots(false);
    settings_ = fresh;
    OpenSlots(true);
}

void CLogWriter::WriteEntry(const LogQueueEntry& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    // The range check has to come first, since the type is used below as an index into slots_.
    if (entry.logType < 0 || entry.logType >= LogTypeSlots || entry.logType == 7) return;
    // Level 0 passes any threshold. With a threshold of 3, levels 1 and 2 are dropped, while 0, 3
    // and above are written.
    if (entry.level != 0 && entry.level < settings_.levelThreshold) return;
    int slotIndex = settings_.separateFiles ? entry.logType : LogSystem;
    CLogFile& slot = slots_[slotIndex];
    slot.CheckRollover();
    slot.Write(entry.text);
    if (slotIndex == LogSystem) PublishSystemFile();
}

void CLogWriter::WriteSystemText(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    slots_[LogSystem].CheckRollover();
    slots_[LogSystem].Write(text);
    PublishSystemFile();
}

void CLogWriter::FlushAll() {
    std::lock_guard<std::mutex> guard(lock_);
    for (CLogFile& slot : slots_) slot.Flush();
}

std::string CLogWriter::GetFileName(int logType) {
    std::lock_guard<std::mutex> guard(lock_);
    if (logType < 0 || logType >= LogTypeSlots) return std::string();
    return slots_[logType].FileName();
}

LogSettings CLogWriter::CurrentSettings() {
    std::lock_guard<std::mutex> guard(lock_);
    // The caller gets a copy made under the lock, which a later Reload does not change.
    return settings_;
}

bool CLogWriter::DeleteLogFile(const std::string& path, CStr& errorText) {
    std::lock_guard<std::mutex> guard(lock_);
    const char* language = errorText.GetLanguage().c_str();
    if (::unlink(path.c_str()) != 0) {
        // errno is saved at once, because the calls below may overwrite it.
        int error = errno;
        if (error == ENOENT)
            errorText.LoadString(1631, language);
        else if (error == EACCES || error == EPERM)
            errorText.LoadString(1630, language);
        else if (error == EBUSY || error == ETXTBSY)
            errorText.LoadString(1633, language);
        else
            errorText.FormatResource(1632, error);
        return false;
    }
    // Unlinking an open file succeeds here; the slot must not go on writing
    // into it, so a fresh file with its banner takes its place at once.
    for (int type = 0; type < LogTypeSlots; ++type) {
        CLogFile& slot = slots_[type];
        if (slot.IsOpen() && strcasecmp(slot.FileName().c_str(), path.c_str()) == 0) {
            slot.Close(false);
            slot.Open(true, true);
        }
    }
    PublishSystemFile();
    return true;
}
