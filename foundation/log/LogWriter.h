#pragma once
// The file side of the log thread: nine slots (one per log type, 7 unused),
// the settings they share, and what the thread does with each queued line.
// Every operation takes the slot lock, so the log viewer's delete (on a web
// worker) is serialised with the thread's own writing.
#include <mutex>
#include <string>

#include "foundation/log/Log.h"
#include "foundation/log/LogFile.h"
#include "foundation/log/LogQueue.h"
#include "foundation/log/LogSettings.h"

class CStr;

class CLogWriter {
public:
    CLogWriter();

    // Reads the settings and opens every slot but the Kaspersky one, which
    // opens with its first line (only slot 0 without separate files).
    void Start();
    // Closes every slot, the System file with its closing banner.
    void Stop();
    // Closes every slot without a banner, reads the settings again and opens
    // the slots as a reload (the System banner only into an empty file).
    void Reload();

    // Drops lines of unknown types and below the level threshold, then rolls
    // the slot over when due and writes the line.
    void WriteEntry(const LogQueueEntry& entry);
    // Writes ready text into the System file at once (crash reports).
    void WriteSystemText(const std::string& text);
    void FlushAll();

    std::string GetFileName(int logType);
    // Deletes a log file for the log viewer; a file the thread has open is
    // replaced at once by a fresh one with its banner. The error text is
    // loaded in the language of errorText.
    bool DeleteLogFile(const std::string& path, CStr& errorText);

    LogSettings CurrentSettings();

    static const char* SlotName(int logType);

private:
    void ConfigureSlots(); // lock held
    void OpenSlots(bool reload);
    void CloseSlots(bool withBanner);
    bool SlotInUse(int logType) const;
    void PublishSystemFile(); // for crash reports written without the thread

    std::string publishedSystemFile_;

    std::mutex lock_;
    LogSettings settings_;
    CLogFile slots_[LogTypeSlots];
};
