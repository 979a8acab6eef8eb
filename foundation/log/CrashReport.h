#pragma once
// Crash reports: when a thread dies of a fatal signal (a bad pointer, an
// integer division by zero, a stack overflow, an abort), the handler writes a
// report into the System log (signal, thread name and phase, fault address,
// registers, call stack), leaves a small dump "Quillmere.dmp" in the
// CrashDumps folder of the installation root (four older ones kept as
// "Quillmere(%d).dmp"), and then lets the signal take its default course, so
// the process ends as it would have without the report.
#include <cstddef>
#include <cstdint>
#include <string>

// Installs the handlers (once per process; later calls only change the
// folder). False when a handler could not be installed.
bool InstallCrashHandlers(const std::string& installRoot);

// Gives the calling thread an alternate signal stack, without which a stack
// overflow cannot be reported. Every worker thread calls it at its start.
void PrepareThreadForCrashReports();

// Pieces of the report, usable alone.
// The name for a signal and its code, e.g. "ACCESS_VIOLATION" or
// "INT_DIVIDE_BY_ZERO"; signals outside the table get the system's text.
const char* GetExceptionName(int signal, int code, bool stackFault);
// The loaded module holding the address, its load-segment number (from 1)
// and the offset within that segment. False when no module holds it.
bool GetFaultModule(const void* address, char* moduleName, std::size_t nameSize, int& segment, std::uintptr_t& offset);
// Moves Quillmere.dmp to Quillmere(2).dmp and so on, dropping the fifth.
// folder ends with "/". On failure *message names what went wrong.
bool RotateCrashDumps(const char* folder, const char** message);
