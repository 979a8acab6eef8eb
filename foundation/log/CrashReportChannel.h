#pragma once
// How a crash report reaches the System log without taking any lock or
// allocating: the faulting thread puts the finished text in one slot, wakes
// the log thread through a descriptor, and waits (bounded) for it to confirm
// that the text is in the file. When the log thread cannot answer (it is the
// faulting thread, it is stuck behind a lock the fault left held, or it does
// not run) the report is written into the System file directly.
#include <cstddef>
#include <string>

#include "platform/Waitable.h"

namespace CrashReportChannel {

// Joins the log thread's wait; signalled while a report is pending.
qm::Waitable& Wake();

// Log thread side.
void SetLogThread(int threadId); // 0: no log thread runs
bool TakePending(std::string& text);
void ConfirmWritten();
// Where the System file is and where its text ends, for the direct fallback.
void PublishSystemFile(const char* path, long long logicalSize);
void PublishSystemSize(long long logicalSize);

// Faulting thread side (async-signal-safe). True when the log thread wrote it.
bool Deliver(const char* text, std::size_t length, int waitMilliseconds);
// Appends the text (with CR LF line ends) at the System file's logical end.
void WriteDirect(const char* text, std::size_t length);

} // namespace CrashReportChannel
