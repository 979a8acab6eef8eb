#pragma once
// The nightly archive of old log files: the "*.log" and "*.old" files of the
// log folder older than Logs/ArchiveAge days go into one zip in its
// "OldLogs" folder, named after the day before that age; once the archive
// is closed without error the archived files are deleted. Archives older
// than Logs/DeleteZipsAfterDays go when Logs/DeleteZips is set.
#include "services/MaintenanceClock.h"

#include <string>
#include <vector>

// "<folder>Logs-YYYY-MM-DD-Www.zip" for the local date.
std::string LogArchiveName(const std::string& archiveFolder, const qm::SystemTime& localDate);

// Writes the files into a new zip at `archive` (entry names without
// folders). False, with no file left at `archive`, when anything failed.
bool WriteZipArchive(const std::string& archive, const std::vector<std::string>& files);

void ArchiveLogs(const IMaintenanceClock& clock = SystemMaintenanceClock());
