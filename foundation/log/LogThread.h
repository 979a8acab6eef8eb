#pragma once
// CLogThread: the one thread that writes the log files. Every other thread
// queues stamped lines (Log.h); this thread drains the queue into the files,
// flushes them every 5 s, reloads its settings when asked, and writes crash
// reports handed to it by a faulting thread.
#include <string>

#include "foundation/log/LogWriter.h"
#include "foundation/threads/Thread.h"
#include "platform/Event.h"

class CSessionLog;
class CStr;

class CLogThread : public CThread {
public:
    enum HandleIndex { StopIndex = 0, QueueIndex = 1, ReloadIndex = 2, CrashIndex = 3 };

    CLogThread();
    ~CLogThread() override;

    // The starter's own stop event, placed at index 0 before Start; setting
    // it ends the thread after a last drain and the closing banner.
    void SetStopEvent(qm::Waitable* stopEvent);

    // Queues ready text at level 0 (an empty text is not queued).
    void QueueLine(const std::string& text, int logType);
    // Every line of a session log, together, each with its own level.
    void WriteSessionLog(const CSessionLog& log, int logType);

    // Set by the engine, the settings pages and the maintenance thread.
    qm::Event& ReloadEvent() { return reloadEvent_; }
    void RequestReload() { reloadEvent_.Set(); }

    std::string GetFileName(int logType);
    bool DeleteLogFile(const std::string& path, CStr& errorText);

protected:
    bool OnStartup() override;
    bool OnHandleSignalled(int index) override;
    void OnTimer() override;
    void OnShutdown() override;

private:
    void Drain();
    void WriteCrashReport();
    static void WakeFromQueue(void* self);

    CLogWriter writer_;
    qm::Event queueEvent_{qm::EventReset::Manual, false};
    qm::Event reloadEvent_{qm::EventReset::Manual, false};
};

// The process's log thread, built on first use (not started).
CLogThread* GetLogThread();
// Convenience form for any session log.
void WriteSessionLog(const CSessionLog& log, int logType);
