/*
 * Lists, shows, sends and deletes log files and edits the logging settings, with the requested
 * view choosing the branch. Listing and deleting work on the log folder, while names starting with
 * "current" are resolved through the log thread to the file it has for that type. Showing a file
 * reads it from start to end, because the line total for paging is only known at its end. Text
 * from file names, log lines and the cookie passes through XmlSafe before it enters the response
 * document.
 */
#include "webpages/LogViewer.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/LogThread.h"
#include "foundation/text/Charset.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/TextFunctions.h"
#include "foundation/xml/XmlDocument.h"
#include "services/PageRegistry.h"

#include <dirent.h>
#include <langinfo.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

constexpr int kCannotOpenText = 1514;
constexpr int kLogViewerTextNoSuchFile = 7703;
// Both the most that is held in memory and the longest piece handed on as one line.
constexpr size_t kWindow = 65535;
// Seconds from 1601 to 1970.
constexpr int64_t kEpochDifference = 11644473600LL;

// The log thread's open files the viewer names by type.
struct CurrentFile {
    const char* name;
    int logType;
};
// ViewFile looks names up here. One that starts with "current" but is not in the table ends in the
// error for a file that cannot be opened.
constexpr CurrentFile kCurrentFiles[] = {
    {"current_system.log", 0}, {"current_inbound.log", 1},  {"current_outbound.log", 2},   {"current_routing.log", 3},
    {"current_http.log", 4},   {"current_avupdate.log", 5}, {"current_klavupdate.log", 6}, {"current_pop.log", 8},
};

// Text that XSLT can take: valid UTF-8, no control characters but tab and
// carriage return.
std::string XmlSafe(const std::string& text) {
    // Invalid sequences go first. The loop can then work byte by byte, since all bytes of a
    // multi-byte UTF-8 character are 0x80 or above and are never replaced. A line feed becomes "?"
    // as well.
    std::string out = StripInvalidUtf8(text.data(), text.size());
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r') c = '?';
    return out;
}

std::string OwnNameInLogViewer(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder must end in a slash, because names are appended to it directly.
void AddMatching(const std::string& folder, const char* ending, std::vector<LogFileEntry>& files) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    // A folder that cannot be opened adds nothing and is not an error; the list just stays empty.
    if (!dir) return;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!StringEndsWith(name, ending)) continue;
        struct stat info {};
        // Skips directories and other entries that are not regular files, and files that vanished
        // since the directory was read.
        if (stat((folder + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        files.push_back({name, static_cast<int64_t>(info.st_size), info.st_mtim});
    }
}

} // namespace

std::vector<LogFileEntry> ListLogFiles(const std::string& folder) {
    std::vector<LogFileEntry> files;
    AddMatching(folder, ".log", files);
    // Roll-over backups only beside a log.
    if (!files.empty()) AddMatching(folder, ".old", files);
    return files;
}

namespace {
// The local write time in a date format, one blank, hours and minutes.
std::string LocalWriteTime(const struct timespec& written, const char* dateFormat) {
    struct tm local {};
    const time_t seconds = written.tv_sec;
    localtime_r(&seconds, &local);
    char date[128] = {};
    char time[16] = {};
    // strftime answers 0 when the text does not fit and leaves the buffer undefined, so it is
    // emptied here.
    if (strftime(date, sizeof date, dateFormat, &local) == 0) date[0] = '\0';
    strftime(time, sizeof time, "%H:%M", &local);
    return std::string(date) + " " + time;
}
} // namespace

// The form depends on the locale the process has set.
std::string LogListDate(const struct timespec& written) { return LocalWriteTime(written, nl_langinfo(D_FMT)); }

std::string LogListIsoDate(const struct timespec& written) { return LocalWriteTime(written, "%Y-%m-%d"); }

int64_t LogListSortDate(const struct timespec& written) {
    // One second after the start of 1970 gives (1 + 11644473600) * 10000000 = 116444736010000000.
    // Whole numbers keep the order of files written within the same second.
    return (static_cast<int64_t>(written.tv_sec) + kEpochDifference) * 10000000LL + written.tv_nsec / 100;
}

bool HasLogFileEnding(const std::string& name) { return StringEndsWith(name, ".log") || StringEndsWith(name, ".old"); }

// Stricter than the check in ViewFile: no separators at all, and no two dots in a row even inside
// a name, so "a..log" is refused.
bool IsPlainLogFileName(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    if (name.find("..") != std::string::npos) return false;
    return HasLogFileEnding(name);
}

bool ReadLogLines(const std::string& path, const std::function<void(int64_t, const std::string&)>& line) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return false;
    std::string window;
    std::vector<char> block(kWindow);
    int64_t number = 0;
    for (;;) {
        // Never 0, because a full window is emptied at the end of each round. A read of 0 bytes
        // therefore means the end of the file or a read error, not a lack of room.
        const size_t room = kWindow - window.size();
        const size_t got = std::fread(block.data(), 1, room, file.get());
        window.append(block.data(), got);
        size_t start = 0;
        for (size_t feed; (feed = window.find('\n', start)) != std::string::npos; start = feed + 1)
            line(++number, window.substr(start, feed - start));
        // Drops the lines already handed on; what stays is the beginning of the next one.
        window.erase(0, start);
        if (got == 0) break;
        // A full window without a line feed: hand it on as one piece so the
        // reading goes on.
        if (window.size() >= kWindow) {
            // Each piece takes a line number of its own, so a very long line counts as several in
            // the paging.
            line(++number, window);
            window.clear();
        }
    }
    if (!window.empty()) line(++number, window);
    return true;
}

// Checked in the constructor, so no view can be reached without the right.
CLogViewer::CLogViewer(CISAPIData& request) : CPagedList(request) { RequireGlobalAdmin(); }

CXMLDataClass* CLogViewer::CreateInstance(CISAPIData& request) { return new CLogViewer(request); }

CLogThread& CLogViewer::LogThread() const { return *GetLogThread(); }

// The configured folder, or "Logs" below the install root when none is set. The answer ends in a
// slash in both cases, which ListLogFiles and the callers that append a name rely on.
std::string CLogViewer::LogFolder() const {
    std::string folder = GlobalSettings("Directories").GetString("LogFiles");
    if (folder.empty()) {
        folder = InstallRoot();
        if (!folder.empty() && folder.back() != '/') folder += '/';
        folder += "Logs";
    }
    if (folder.back() != '/') folder += '/';
    return folder;
}

int CLogViewer::HandleRequest(PageDescriptor& page) {
    const std::string& view = m_request.View();
    if (view == "logfile_list") {
        std::string action;
        // Deletes first, so the list that follows no longer shows the files removed.
        if (m_request.GetString("Action", action, true) && action == "Delete") DeleteSelected();
        WriteList();
    } else if (view == "logfile_view") {
        ViewFile(page);
    } else if (view == "logs_config") {
        if (m_request.IsPostXml())
            SaveSettings();
        else
            GlobalSettings("Logs").WriteXml(m_request.Document());
    }
    return 0;
}

void CLogViewer::DeleteSelected() {
    // A delete by GET changes files: it must carry the session's token.
    RequireToken();
    std::string selected;
    m_request.GetString("Selected", selected);
    CStr list(selected);
    std::vector<std::string> names;
    for (std::string name; list.NextToken(name, ',');) names.push_back(name);
    // Every name is checked before any file goes.
    for (const std::string& name : names)
        if (!IsPlainLogFileName(name)) ThrowText(kLogViewerTextNoSuchFile, __LINE__);
    const std::string folder = LogFolder();
    const std::string language = GetLanguage();
    CStr error(language.c_str(), "");
    for (const std::string& name : names) {
        CStr failure(language.c_str(), "");
        // A failure does not stop the loop: the other files are still deleted, and the error shown
        // is that of the last failure.
        if (!LogThread().DeleteLogFile(folder + name, failure)) error = failure;
    }
    if (!error.empty()) throw CExceptObj(&error, nullptr, "LogViewer", __LINE__, true, 0, 0);
}

void CLogViewer::WriteList() {
    CXmlDocument& doc = m_request.Document();
    for (const LogFileEntry& file : ListLogFiles(LogFolder())) {
        doc.AddElement("LogFile");
        doc.EnterElement();
        doc.AddElement("Name", XmlSafe(file.name));
        doc.AddElement("Date", LogListDate(file.written));
        // The page shows dates as every other list does.
        doc.AddElement("IsoDate", LogListIsoDate(file.written));
        CStr size;
        // The formatted size is for reading only; SortSize and SortDate carry plain numbers that
        // can be compared.
        size.FormatBytes(file.size, true);
        doc.AddElement("Size", size);
        doc.AddElementInt64("SortDate", LogListSortDate(file.written));
        doc.AddElementInt64("SortSize", file.size);
        doc.LeaveElement();
    }
    std::string sort;
    if (m_request.GetCookie("LogList", sort)) {
        doc.AddElement("Cookies");
        doc.EnterElement();
        // The cookie comes from the browser and can hold any bytes, so it is filtered like a file
        // name.
        doc.AddElement("LogList", XmlSafe(sort));
        doc.LeaveElement();
    }
}

void CLogViewer::ViewFile(PageDescriptor& page) {
    std::string name;
    m_request.GetString("File", name);
    // "../a.log" is refused because it contains "./". A name within a subfolder, such as
    // "old/a.log", passes here, unlike in IsPlainLogFileName.
    if (name.find('\0') != std::string::npos || name.find("./") != std::string::npos ||
        name.find(".\\") != std::string::npos || !HasLogFileEnding(name))
        ThrowText(kLogViewerTextNoSuchFile, __LINE__);
    // Set before the calls to SetTotal, so that the paging uses the same page size as readPage.
    m_itemsPerPage = kLinesPerPage;

    std::string path;
    std::string shown = name;
    bool lastPage = false;
    if (name.rfind("current", 0) != 0) {
        path = LogFolder() + name;
    } else {
        for (const CurrentFile& current : kCurrentFiles) {
            if (name != current.name) continue;
            path = LogThread().GetFileName(current.logType);
            // Messages, downloads and the page show the real file's own name, not the alias asked
            // for.
            shown = OwnNameInLogViewer(path);
            UrlFieldRecord pageParam;
            // Without a page in the query, a current file opens at its end, where the newest lines
            // are.
            lastPage = !m_request.FindQueryParam("page", pageParam);
        }
    }
    const auto cannotOpen = [&] {
        const std::string language = GetLanguage();
        CStr message(language.c_str(), "");
        message.FormatResource(kCannotOpenText, shown.c_str());
        throw CExceptObj(&message, nullptr, "LogViewer", __LINE__, true, 0, 0);
    };
    // Reached with an empty path for an unknown alias, or when the log thread names no file for
    // the type.
    if (path.empty()) cannotOpen();

    int64_t download = 0;
    m_request.GetInt64("Download", download, true);
    // Any POST counts as a download too. The file is handed over whole, so no lines are read or
    // written.
    if (download != 0 || m_request.IsPost()) {
        page.SetFileDownload(path, shown);
        return;
    }
    if (lastPage) {
        int64_t count = 0;
        // A first pass that only counts. The page count is taken after SetTotal has received the
        // total, and the lines are read in a second pass.
        if (!ReadLogLines(path, [&](int64_t, const std::string&) { ++count; })) cannotOpen();
        SetTotal(count);
        m_currentPage = m_pageCount;
    }
    std::vector<std::string> lines;
    int64_t total = 0;
    const auto readPage = [&] {
        const int64_t first = (m_currentPage - 1) * kLinesPerPage;
        const int64_t last = m_currentPage * kLinesPerPage;
        lines.clear();
        if (!ReadLogLines(path, [&](int64_t number, const std::string& text) {
                // Counts on past the wanted page, so the total covers the whole file. It stays 0
                // for an empty one.
                total = number;
                if (number > first && number <= last) lines.push_back(text);
            }))
            cannotOpen();
    };
    readPage();
    // A page beyond the end shows the last one, with its lines.
    const int64_t asked = m_currentPage;
    SetTotal(total);
    // SetTotal changed the page number, so the lines collected belong to the wrong page and are
    // read again.
    if (m_currentPage != asked) readPage();
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("FileName", XmlSafe(shown));
    for (const std::string& text : lines) doc.AddElement("LogLine", XmlSafe(text));
    AddPagingInfo();
}

void CLogViewer::SaveSettings() {
    // Every field first, so that a missing one saves nothing.
    int32_t level = 0, maxSize = 0, backupCount = 0, archiveAge = 0, zipDays = 0;
    bool limitSize = false, limitRollOver = false, archive = false, deleteZips = false, overwrite = false;
    std::string type;
    m_request.GetXmlInt("LogLevel", level);
    m_request.GetXmlString("Type", type);
    m_request.GetXmlBool("LimitFileSize", limitSize);
    m_request.GetXmlInt("MaxSize", maxSize);
    m_request.GetXmlBool("LimitRollOverFiles", limitRollOver);
    m_request.GetXmlInt("AutoBackupCount", backupCount);
    m_request.GetXmlBool("ArchiveLogs", archive);
    m_request.GetXmlInt("ArchiveAge", archiveAge);
    m_request.GetXmlBool("DeleteZips", deleteZips);
    m_request.GetXmlInt("DeleteZipsAfterDays", zipDays);
    m_request.GetXmlBool("OverwriteLogs", overwrite);

    // Widened to 64 bits before the multiplication, which could overflow 32 bits. The entry is in
    // kilobytes: 50 is raised to 100 and stored as 102400 bytes, while 0 stays 0.
    int64_t maxBytes = maxSize;
    if (maxBytes != 0 && maxBytes < 100) maxBytes = 100;
    maxBytes *= 1024;

    // A reference, so the setters below change the map itself and not a copy.
    CGlobalSettingsMap& logs = GlobalSettings("Logs");
    logs.SetInt("LogLevel", level);
    // At most one of the two flags is set; any other type clears both.
    logs.SetBool("DailyLogs", type == "DailyLogs");
    logs.SetBool("LogByDay", type == "LogByDay");
    logs.SetBool("LimitFileSize", limitSize);
    logs.SetString("MaxSize", std::to_string(maxBytes));
    logs.SetBool("LimitRollOverFiles", limitRollOver);
    logs.SetInt("AutoBackupCount", backupCount);
    logs.SetBool("ArchiveLogs", archive);
    logs.SetInt("ArchiveAge", archiveAge);
    logs.SetBool("DeleteZips", deleteZips);
    logs.SetInt("DeleteZipsAfterDays", zipDays);
    logs.SetBool("OverwriteLogs", overwrite);
    logs.Save(m_request.Database());
    // Asked for only after the save, so a save that throws triggers no reload.
    LogThread().RequestReload();
}
