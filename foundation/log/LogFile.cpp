/*
 * Keeps one log file on disk, writing each text at a tracked logical end rather than at the
 * physical end, since zeroed space may follow it. Open builds the dated name, finds where the text
 * stops and may add a banner; Write converts line ends and goes through WriteRaw, which moves the
 * logical end and then pre-allocates. Close cuts the spare zeros off. CheckRollover is meant to
 * run before a line and closes and reopens the file when the day, the file itself or the size
 * demands it. Configure must come first, because names and limits are read through the settings
 * pointer.
 */
#include "foundation/log/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/log/LogClock.h"
#include "foundation/text/Str.h"

namespace {

constexpr long long BlockSize = 65536;
constexpr int UnlimitedBackups = 1000;
const std::string Rule(79, '-');

// Splits at the last "." of the file-name part (a dot in a folder name is
// not an extension).
void SplitExtension(const std::string& path, std::string& stem, std::string& extension) {
    std::size_t slash = path.rfind('/');
    std::size_t dot = path.rfind('.');
    // With "/logs.d/app" the last dot lies before the last slash, so the whole path is the stem
    // and the extension stays empty.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        stem = path;
        extension.clear();
    } else {
        stem = path.substr(0, dot);
        extension = path.substr(dot);
    }
}

std::string WithCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The mail-date form: "Mon, 15 Jan 2024 09:05:07 +0100".
std::string MailDateNow() {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    LogTime t = LogNow();
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // The offset is printed as hours and minutes: 19800 seconds are 330 minutes, giving 5 * 100 +
    // 30 and the text "+0530". The sign is taken off first so that the division works on a
    // positive number.
    long offsetMinutes = local.tm_gmtoff / 60;
    char sign = offsetMinutes < 0 ? '-' : '+';
    long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%04ld", ShortWeekdayName(t.weekday), t.day,
                  months[(t.month - 1) % 12], t.year, t.hour, t.minute, t.second, sign,
                  (magnitude / 60) * 100 + magnitude % 60);
    return text;
}

bool FileExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

std::string OpeningBanner() {
    return "\nSTART Event Log / " + LogProgramBanner() + "\n" + Rule + "\n" + "Event Time/Date" + std::string(13, ' ') +
           "Event Description" + "\n" + Rule + "\n";
}

std::string ClosingBanner() {
    CStr closed(1412);
    return Rule + "\n" + "Quillmere " + std::string(closed) + " " + MailDateNow() + "\n" + Rule + "\n\n";
}

CLogFile::~CLogFile() { Close(false); }

void CLogFile::Configure(const std::string& slotName, bool banner, const LogSettings* settings) {
    slotName_ = slotName;
    banner_ = banner;
    settings_ = settings;
}

// With base path "/logs/app.log", slot name "X" and both day settings on, 15 January 2024 gives
// "/logs/app-20240115-Monday-X.log".
std::string CLogFile::BuildFileName() const {
    std::string stem, extension;
    SplitExtension(settings_->basePath, stem, extension);
    LogTime now = LogNow();
    std::string name = stem;
    if (settings_->byDate) {
        char date[16];
        std::snprintf(date, sizeof date, "-%4d%02d%02d", now.year, now.month, now.day);
        name += date;
    }
    if (settings_->byWeekday) {
        name += '-';
        name += LongWeekdayName(now.weekday);
    }
    name += '-';
    name += slotName_;
    name += extension;
    return name;
}

// The extension is dropped, not kept: "/logs/app-X.log" with number 2 becomes
// "/logs/app-X(2).OLD".
std::string CLogFile::BackupName(const std::string& fileName, int number) {
    std::string stem, extension;
    SplitExtension(fileName, stem, extension);
    return stem + "(" + std::to_string(number) + ").OLD";
}

bool CLogFile::Open(bool overwrite, bool reload) {
    if (!settings_) return false;
    Close(false);
    fileName_ = BuildFileName();
    // Remembered so that CheckRollover can tell when the day has changed since this file was
    // opened.
    weekdayAtOpen_ = LogNow().weekday;
    // Deleting needs both the caller's request and the setting. The day change asks for it, so a
    // weekday name that comes round again can start empty instead of growing on.
    if (overwrite && settings_->overwrite) ::unlink(fileName_.c_str());

    struct stat info;
    long long physicalSize = ::stat(fileName_.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
    // Only whole blocks count as already allocated: a file of 70000 bytes gives 1.
    preAllocatedBlocks_ = physicalSize / BlockSize;

    fd_.reset(::open(fileName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640));
    if (!fd_) return false;
    if (::fstat(fd_.get(), &info) == 0) {
        // Device and inode identify the file behind the descriptor; FileWasReplaced later compares
        // them with what the name then points to.
        device_ = info.st_dev;
        inode_ = info.st_ino;
        physicalSize = info.st_size;
    }
    FindLogicalEnd(physicalSize);
    dirty_ = false;
    // An empty file gets the opening banner in any slot; a file that already has text gets another
    // one only in the banner slot, and not on a reload.
    if (logicalSize_ == 0 || (banner_ && !reload)) WriteRaw(WithCrLf(OpeningBanner()));
    return true;
}

void CLogFile::FindLogicalEnd(long long physicalSize) {
    logicalSize_ = physicalSize;
    if (physicalSize <= 0) return;
    // The text ends at the first zero of the last (possibly partial) block.
    char buffer[1024];
    // Starts at the last block that holds data: 70000 bytes start at 65536, while exactly 65536
    // start at 0 because of the "- 1". If no zero turns up, the physical size remains the logical
    // end.
    for (long long at = ((physicalSize - 1) / BlockSize) * BlockSize; at < physicalSize;) {
        ssize_t got = ::pread(fd_.get(), buffer, sizeof buffer, at);
        if (got <= 0) break;
        if (const void* zero = std::memchr(buffer, 0, static_cast<size_t>(got))) {
            logicalSize_ = at + (static_cast<const char*>(zero) - buffer);
            return;
        }
        at += got;
    }
}

void CLogFile::Close(bool withBanner) {
    if (!fd_) return;
    if (withBanner && banner_) WriteRaw(WithCrLf(ClosingBanner()));
    // Removes the zeros after the text, so that a closed or renamed file ends with its last line.
    if (::ftruncate(fd_.get(), logicalSize_) != 0) {
        // Nothing to report to: the log is the reporting channel.
    }
    fd_.reset();
    dirty_ = false;
}

bool CLogFile::FileWasReplaced() const {
    struct stat info;
    // A name that can no longer be looked up counts as replaced too, which covers a deleted file.
    if (::stat(fileName_.c_str(), &info) != 0) return true;
    return info.st_dev != device_ || info.st_ino != inode_;
}

void CLogFile::CheckRollover() {
    if (!settings_) return;
    if ((settings_->byDate || settings_->byWeekday) && LogNow().weekday != weekdayAtOpen_) {
        Close(false);
        // Close has already trimmed the old day's file; Open then builds the new name and records
        // the new weekday.
        Open(true, false);
        return;
    }
    // A file deleted or moved away under us (log rotation, an administrator):
    // start a fresh one, so no line goes into an unlinked file.
    if (fd_ && FileWasReplaced()) {
        Close(false);
        Open(false, false);
        return;
    }
    // The test comes before a line and is "greater than", so a file may pass the limit by the text
    // that crossed it and rolls over at the next check.
    if (settings_->maxSize > 0 && logicalSize_ > settings_->maxSize) RollOverBySize();
}

void CLogFile::RollOverBySize() {
    // Closing first trims the file while it still has its own name, so the backup holds no spare
    // zeros.
    Close(false);
    int count = settings_->backupCount > 0 ? settings_->backupCount : UnlimitedBackups;
    ::unlink(BackupName(fileName_, count).c_str());
    // Works from the highest number down so that no backup overwrites another: with a count of 3,
    // (3) is deleted, (2) becomes (3), (1) becomes (2), and the current file then becomes (1).
    for (int n = count - 1; n >= 1; --n) {
        std::string from = BackupName(fileName_, n);
        if (FileExists(from)) ::rename(from.c_str(), BackupName(fileName_, n + 1).c_str());
    }
    ::rename(fileName_.c_str(), BackupName(fileName_, 1).c_str());
    Open(false, false);
}

bool CLogFile::Write(const std::string& text) {
    if (!fd_ && !Open(false, false)) return false;
    return WriteRaw(WithCrLf(text));
}

bool CLogFile::WriteRaw(const std::string& bytes) {
    dirty_ = true;
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Writes at an explicit position, over any pre-allocated zeros, and continues after a
        // partial write from the bytes already done.
        ssize_t wrote = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, logicalSize_ + done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
    }
    // Only bytes that reached the file move the end, so after a failure the next write follows
    // directly on them.
    logicalSize_ += static_cast<long long>(done);
    PreAllocate();
    return done == bytes.size();
}

// While a size limit is set the file grows in zeroed 64 KiB blocks rather
// than by every line; the zeros mark where the text ends.
void CLogFile::PreAllocate() {
    if (settings_->maxSize <= 0) return;
    // With 100 bytes of text this is block 1 and the zeros run from 100 to 65536. At 65536 it is
    // block 2, whose end of 131072 is cut to a limit of, say, 100000.
    long long block = logicalSize_ / BlockSize + 1;
    if (block <= preAllocatedBlocks_) return;
    long long end = block * BlockSize;
    if (end > settings_->maxSize) end = settings_->maxSize;
    static const char zeros[4096] = {};
    for (long long at = logicalSize_; at < end;) {
        long long chunk = end - at < static_cast<long long>(sizeof zeros) ? end - at : sizeof zeros;
        ssize_t wrote = ::pwrite(fd_.get(), zeros, static_cast<size_t>(chunk), at);
        if (wrote <= 0) break;
        at += wrote;
    }
    preAllocatedBlocks_ = block;
}

void CLogFile::Flush() {
    // Without new writes since the last flush there is nothing to sync, so idle slots cost no disk
    // access.
    if (fd_ && dirty_) {
        ::fdatasync(fd_.get());
        dirty_ = false;
    }
}
