/*
 * Runs the one consumer of the log queue: it waits on a stop event, a queue event, a reload event
 * and the crash wake, and passes the work to the writer. Producers push to CLogQueue, whose wake
 * function sets the queue event; Drain then writes until the queue is empty, letting a crash
 * report in between entries. Start-up readies the writer before it announces the thread, and
 * shutdown withdraws the thread before the last drain.
 */
#include "foundation/log/LogThread.h"

#include "foundation/config/LanguageStrings.h"
#include "foundation/log/CrashReportChannel.h"
#include "foundation/log/Log.h"
#include "foundation/log/LogQueue.h"
#include "foundation/log/SessionLog.h"
#include "foundation/text/Str.h"
#include "platform/ThreadMessages.h"

#include <sys/syscall.h>
#include <unistd.h>

CLogThread::CLogThread() {
    m_name = "Log Thread";
    m_period = 5000;
    m_noDatabase = true;
    // The stop slot exists from construction, so SetStopEvent can fill it before the thread
    // starts.
    m_handles.resize(1, nullptr);
}

CLogThread::~CLogThread() { CLogQueue::Instance().DetachConsumer(); }

void CLogThread::SetStopEvent(qm::Waitable* stopEvent) { m_handles[StopIndex] = stopEvent; }

void CLogThread::QueueLine(const std::string& text, int logType) { CLogQueue::Instance().Push(logType, 0, text); }

void CLogThread::WriteSessionLog(const CSessionLog& log, int logType) {
    CLogQueue::Instance().PushBlock(logType, log.Lines());
}

std::string CLogThread::GetFileName(int logType) { return writer_.GetFileName(logType); }

bool CLogThread::DeleteLogFile(const std::string& path, CStr& errorText) {
    return writer_.DeleteLogFile(path, errorText);
}

void CLogThread::WakeFromQueue(void* self) { static_cast<CLogThread*>(self)->queueEvent_.Set(); }

bool CLogThread::OnStartup() {
    writer_.Start();
    if (!CThread::OnStartup()) return false;
    // Cuts the list back to the stop slot, so a second start does not add the events twice. The
    // order of the pushes must match the index constants used in OnHandleSignalled.
    m_handles.resize(1);
    m_handles.push_back(&queueEvent_);
    m_handles.push_back(&reloadEvent_);
    m_handles.push_back(&CrashReportChannel::Wake());
    CrashReportChannel::SetLogThread(static_cast<int>(::syscall(SYS_gettid)));
    // Lines queued before the thread ran are written at the first drain.
    CLogQueue::Instance().AttachConsumer(&CLogThread::WakeFromQueue, this);
    return true;
}

bool CLogThread::OnHandleSignalled(int index) {
    switch (index) {
        case StopIndex:
            return true;
        case QueueIndex:
            // Reset comes before the drain: a line pushed during it sets the event again and leads
            // to another pass. The other way round, that wake could be lost with the line still
            // queued.
            queueEvent_.Reset();
            Drain();
            return false;
        case ReloadIndex:
            reloadEvent_.Reset();
            writer_.Reload();
            return false;
        case CrashIndex:
            WriteCrashReport();
            return false;
        default:
            return false;
    }
}

void CLogThread::Drain() {
    LogQueueEntry entry;
    while (CLogQueue::Instance().Pop(entry)) {
        writer_.WriteEntry(entry);
        // A report waiting behind a long queue goes first.
        if (CrashReportChannel::Wake().TryAcquire(0)) WriteCrashReport();
    }
}

void CLogThread::WriteCrashReport() {
    std::string report;
    // A wake may find nothing pending, because Deliver gave up waiting and cleared the slot or the
    // report was already written.
    if (!CrashReportChannel::TakePending(report)) return;
    writer_.WriteSystemText(report);
    // Flushed before confirming, because Deliver returns true on the confirmation and the faulting
    // thread then stops waiting.
    writer_.FlushAll();
    CrashReportChannel::ConfirmWritten();
}

void CLogThread::OnTimer() { writer_.FlushAll(); }

void CLogThread::OnShutdown() {
    // From here Deliver returns false at once instead of waiting for a thread that is ending.
    CrashReportChannel::SetLogThread(0);
    CLogQueue::Instance().DetachConsumer();
    CThread::OnShutdown();
    // Runs after the detach to write what was queued until then; the writer must still be running,
    // so Stop comes last.
    Drain();
    writer_.Stop();
}

CLogThread* GetLogThread() {
    // Lives to process exit; never destroyed, so late lines still find it.
    static CLogThread* thread = new CLogThread;
    return thread;
}

void WriteSessionLog(const CSessionLog& log, int logType) { GetLogThread()->WriteSessionLog(log, logType); }
