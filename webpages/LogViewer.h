#pragma once
// The log viewer of global administrators: logfile_list lists (and deletes)
// the files of the log folder, logfile_view shows one a thousand lines at a
// time or sends it whole, logs_config shows and saves section Logs.
#include "services/XMLDataClass.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

class CLogThread;

// One file of the log list.
struct LogFileEntry {
    std::string name;
    int64_t size = 0;
    struct timespec written {};
};

// The folder's "*.log" files and, only when there is one, its "*.old" files
// (names matched without regard to case), in directory order.
std::vector<LogFileEntry> ListLogFiles(const std::string& folder);
// The write time as the list shows it: the local date in the locale's short
// form, one blank, hours and minutes.
std::string LogListDate(const struct timespec& written);
// The same local time as the lists show dates: "2026-07-04 12:12".
std::string LogListIsoDate(const struct timespec& written);
// The write time in 100-nanosecond units since 1601 (UTC).
int64_t LogListSortDate(const struct timespec& written);
// Whether the name ends in ".log" or ".old", any case.
bool HasLogFileEnding(const std::string& name);
// Whether a name chosen for deletion stays a plain log file of the folder.
bool IsPlainLogFileName(const std::string& name);

// Reads a file line by line through a 64 KB window; a line longer than the
// window comes in window-sized pieces. Calls `line` with each line's number
// (from 1) and text (without its line feed). False when the file cannot be
// opened.
bool ReadLogLines(const std::string& path, const std::function<void(int64_t, const std::string&)>& line);

class CLogViewer : public CPagedList {
public:
    static constexpr int64_t kLinesPerPage = 1000;

    // Throws the access error for any caller but a global administrator.
    explicit CLogViewer(CISAPIData& request);
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

private:
    std::string LogFolder() const;
    CLogThread& LogThread() const;
    void DeleteSelected();
    void WriteList();
    void ViewFile(PageDescriptor& page);
    void SaveSettings();
};
