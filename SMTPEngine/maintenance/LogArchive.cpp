/*
 * Packs old log files into one zip and deletes them once the zip is complete. ArchiveLogs works
 * out the cut-off from the clock and the settings, OldFiles lists the files, and WriteZipArchive
 * passes them one by one to AddFile. A failure at any file fails the whole archive, which is then
 * removed, so the logs are never deleted on the strength of a partial zip.
 */
#include "SMTPEngine/maintenance/LogArchive.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/files/QueueFiles.h"
#include "foundation/log/Log.h"
#include "platform/UniqueFd.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace {

// Lets unique_ptr release the libarchive handle on each way out of WriteZipArchive.
struct ArchiveCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Adds one file under its bare name. The header comes first, with size and times taken from the
// open descriptor, so they describe the very file that is read even if the path is replaced
// meanwhile.
bool AddFile(archive* zip, const std::string& path) {
    struct stat info {};
    const qm::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    bool ok = fstat(fd.get(), &info) == 0;
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    if (ok) {
        archive_entry_set_pathname(entry.get(), std::filesystem::path(path).filename().c_str());
        archive_entry_copy_stat(entry.get(), &info);
        ok = archive_write_header(zip, entry.get()) == ARCHIVE_OK;
    }
    char buffer[65536];
    while (ok) {
        ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0) ok = false;
        // Both end of file (0) and a read error (below 0) leave the loop; only the error has
        // cleared ok.
        if (n <= 0) break;
        // libarchive answers the number of bytes it took, so a short count is a failure as much as
        // a negative one.
        if (archive_write_data(zip, buffer, size_t(n)) != n) ok = false;
    }
    return ok;
}

// The files of the folder itself matching the masks, last written before the time.
std::vector<std::string> OldFiles(const std::string& folder, const std::vector<const char*>& masks, int64_t before) {
    std::vector<std::string> files;
    std::error_code error;
    // A folder that cannot be opened gives an empty iteration and so an empty list, not an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        struct stat info {};
        // lstat does not follow links, so symbolic links are left out along with subfolders such
        // as the archive folder.
        if (lstat(entry.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const std::string name = entry.path().filename().string();
        bool matches = false;
        for (const char* mask : masks) matches = matches || qm::MatchFileMask(name, mask);
        if (matches && int64_t(info.st_mtime) < before) files.push_back(entry.path().string());
    }
    return files;
}

} // namespace

std::string LogArchiveName(const std::string& archiveFolder, const qm::SystemTime& localDate) {
    char name[64];
    // The remainder keeps the index within the seven weekday names whatever the field holds.
    std::snprintf(name, sizeof name, "Logs-%04d-%02d-%02d-%s.zip", localDate.wYear, localDate.wMonth, localDate.wDay,
                  qm::kWeekdayNames[localDate.wDayOfWeek % 7]);
    return archiveFolder + name;
}

bool WriteZipArchive(const std::string& archivePath, const std::vector<std::string>& files) {
    std::unique_ptr<archive, ArchiveCloser> zip(archive_write_new());
    bool ok = zip && archive_write_set_format_zip(zip.get()) == ARCHIVE_OK &&
              archive_write_set_options(zip.get(), "zip:compression=deflate") == ARCHIVE_OK &&
              archive_write_open_filename(zip.get(), archivePath.c_str()) == ARCHIVE_OK;
    // Stops at the first file that fails; the rest would only go into an archive that is thrown
    // away.
    for (size_t i = 0; ok && i < files.size(); ++i) ok = AddFile(zip.get(), files[i]);
    // The archive counts only once its central directory is written.
    if (zip && archive_write_close(zip.get()) != ARCHIVE_OK) ok = false;
    // The handle is still open to questions after the close, so its error text can be logged here.
    // The partial file is removed even when no handle could be made.
    if (!ok) {
        if (zip)
            LogLine("Unable to write the log archive " + archivePath + ": " +
                        (archive_error_string(zip.get()) ? archive_error_string(zip.get()) : "error"),
                    LogSystem);
        std::error_code error;
        std::filesystem::remove(archivePath, error);
    }
    return ok;
}

void ArchiveLogs(const IMaintenanceClock& clock) {
    const CGlobalSettingsMap& logs = GlobalSettings("Logs");
    const int age = logs.GetInt("ArchiveAge", 0);
    if (!logs.GetBool("ArchiveLogs", false) || age == 0) return;
    std::string logFolder = GlobalSettings("Directories").GetString("LogFiles");
    if (logFolder.empty()) return;
    // The paths below are built by plain concatenation and need the slash.
    if (logFolder.back() != '/') logFolder += '/';
    const std::string archiveFolder = logFolder + "OldLogs/";
    std::error_code error;
    // A failure here is not checked: without the folder the zip cannot be opened, and the logs
    // then stay where they are.
    std::filesystem::create_directories(archiveFolder, error);

    qm::SystemTime hour = clock.LocalNow();
    // Cutting to the full hour gives the same cut-off whichever minute of the hour the pass runs
    // in.
    hour.wMinute = hour.wSecond = hour.wMilliseconds = 0;
    qm::SystemTime archiveDate;
    // With an age of 7 on the 20th, the files are those written before this hour of the 13th, and
    // the archive is named after the 12th, the last whole day before that.
    qm::AddDays(hour, archiveDate, -int64_t(age) - 1);
    const std::string archivePath = LogArchiveName(archiveFolder, archiveDate);
    std::filesystem::remove(archivePath, error);

    qm::SystemTime utcHour, cutOff;
    // File times count in UTC, so the local hour is converted before the cut-off is taken from it.
    qm::LocalToUtc(hour, utcHour);
    qm::AddDays(utcHour, cutOff, -int64_t(age));
    const std::vector<std::string> old = OldFiles(logFolder, {"*.log", "*.old"}, qm::SystemTimeToUnix(cutOff));
    // Archived files go only when the archive was written whole; otherwise
    // they stay for the next night.
    if (!old.empty() && WriteZipArchive(archivePath, old))
        for (const std::string& file : old) std::filesystem::remove(file, error);

    const int zipDays = logs.GetInt("DeleteZipsAfterDays", 0);
    // A day count of 0 or less deletes no archives, even with DeleteZips set.
    if (logs.GetBool("DeleteZips", false) && zipDays > 0) {
        qm::SystemTime zipCutOff;
        qm::AddDays(utcHour, zipCutOff, -int64_t(zipDays));
        qm::DeleteFilesOlderThan(archiveFolder, "*.ZIP", false, zipCutOff);
    }
}
