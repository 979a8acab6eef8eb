/*
 * Reserves unique file names in queue and temp folders by creating the files, and counts and
 * removes such files and their locks. CreateQueueFileName reads the folder's counter file, tries
 * numbers from there until an exclusive create succeeds, and then stores the number. The counter
 * is only a hint: the folder listing and O_EXCL decide what is free. A lock file stands beside its
 * queue file, with the extension LCK. CleanupQueueDir may remove a folder while a name is being
 * made in it, which the naming loop allows for.
 */
#include "foundation/QueueFiles.h"

#include "foundation/FileHelpers.h"
#include "platform/AtomicFile.h"
#include "platform/IniText.h"
#include "platform/UniqueFd.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>
#include <unordered_set>

namespace fs = std::filesystem;

namespace qm {

namespace {

// Serialises naming between the threads of this process; against other processes only O_EXCL
// decides.
std::mutex& NamingMutex() {
    static std::mutex m;
    return m;
}

std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

// The names of a folder in upper case, so that look-ups ignore case.
std::unordered_set<std::string> FolderNamesUpper(const std::string& folder) {
    std::unordered_set<std::string> names;
    for (const FolderEntry& e : ListFolder(folder)) names.insert(UpperAscii(e.name));
    return names;
}

// Reads leading digits and stops at the first other character: "12x" gives 12, while "" and "-5"
// give 0. Anything above kMaxQueueNumber comes back as kMaxQueueNumber + 1, which stops n long
// before it could overflow and makes NextNumber start again at 0.
int64_t ParseCount(std::string_view text) {
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        if (n > kMaxQueueNumber) return kMaxQueueNumber + 1;
    }
    return n;
}

int64_t NextNumber(int64_t n) { return n >= kMaxQueueNumber ? 0 : n + 1; }

// Pads the number to nine digits and adds the dot if the extension lacks one: "Q", 42 and either
// "MSG" or ".MSG" give "Q000000042.MSG".
std::string NumberedName(std::string_view prefix, int64_t number, std::string_view extension) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09ld", long(number));
    std::string name(prefix);
    name += digits;
    if (extension.empty() || extension[0] != '.') name += '.';
    name += extension;
    return name;
}

// Replaces the last extension, so /q/a.MSG gives /q/a.LCK, and files that differ only in extension
// share one lock. A dot in a folder name does not count: /q.d/a gives /q.d/a.LCK.
std::string LockNameOf(const std::string& name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ".LCK";
    return name.substr(0, dot) + ".LCK";
}

// Creates the file only when no file of that name exists: 0 on success,
// else the errno.
int CreateExclusively(const std::string& path, unsigned mode) {
    qm::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    return fd ? 0 : errno;
}

// The counter needs no durability: after a crash, or after a torn write, the
// names in use are skipped. It is overwritten in place, because replacing
// the file (by rename or by truncation to nothing) makes the file system
// flush it at once, which would slow every naming down.
void WriteCounter(const std::string& counterPath, IniText& ini, int64_t number) {
    if (!ini.Set(kCounterSection, kCounterKey, std::to_string(number))) return;
    std::string text = ini.Serialise();
    qm::UniqueFd fd(::open(counterPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!fd) return;
    if (::pwrite(fd.get(), text.data(), text.size(), 0) == ssize_t(text.size())) {
        if (::ftruncate(fd.get(), off_t(text.size())) != 0) {
            // a longer old text's tail stays; the reader stops at its line end
        }
    }
}

// The folder must already end in a slash. Year 2024, month 3, day 5, hour 7 appends
// "2024/03/05/07/".
std::string HourFolder(const std::string& folder, const SystemTime& local) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d/%02d/", local.wYear, local.wMonth, local.wDay, local.wHour);
    return folder + buf;
}

bool IsCounterFile(std::string_view name) { return NamesEqualNoCase(name, kCounterFileName); }

// The comparison is strict: a file written exactly at utc is not older. When the time cannot be
// read the answer is false, so such a file is neither counted nor deleted.
bool WrittenBefore(const fs::path& path, const SystemTime& utc) {
    std::error_code ec;
    auto written = fs::last_write_time(path, ec);
    if (ec) return false;
    auto sys = std::chrono::file_clock::to_sys(written);
    auto limit = std::chrono::system_clock::time_point(std::chrono::seconds(SystemTimeToUnix(utc)) +
                                                       std::chrono::milliseconds(utc.wMilliseconds));
    return sys < limit;
}

}  // namespace

// Returns the path of a new, empty file, or an empty string on failure. The file already exists on
// return, and that is what reserves the name.
std::string CreateQueueFileName(const std::string& folder, std::string_view extension, std::string_view prefix,
                                bool hourFolders, bool withLockFile) {
    std::lock_guard<std::mutex> guard(NamingMutex());
    const std::string base = WithTrailingSlash(folder);
    const std::string target = hourFolders ? HourFolder(base, CurrentLocalTime()) : base;
    const std::string counterPath = target + std::string(kCounterFileName);

    // A clean-up may remove an emptied folder between our steps: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        CreateDirectoryPath(target);
        std::string text;
        ReadWholeFile(counterPath, text);
        IniText counter = IniText::Parse(text);
        // With no stored value ParseCount gives 0, so the first number tried is 1; a stored 41
        // leads to 42.
        int64_t number = NextNumber(ParseCount(counter.Get(kCounterSection, kCounterKey).value_or("")));
        if (number > kMaxQueueNumber) number = 0;

        // One listing spares a failed create for each taken number. It also finds names that
        // differ only in case, which O_EXCL lets through on a case-sensitive file system.
        const std::unordered_set<std::string> inUse = FolderNamesUpper(target);
        bool folderGone = false;
        for (int64_t tried = 0; tried <= kMaxQueueNumber; ++tried, number = NextNumber(number)) {
            std::string name = NumberedName(prefix, number, extension);
            std::string lockName = LockNameOf(name);
            if (inUse.count(UpperAscii(name)) || inUse.count(UpperAscii(lockName))) continue;

            std::string path = target + name;
            std::string lockPath = target + lockName;
            int error = 0;
            if (withLockFile) {
                // The lock comes first, so that the new queue file is never visible without it. If
                // the queue file cannot be created, the lock is taken back, or it would block this
                // number for later calls.
                error = CreateExclusively(lockPath, 0644);
                if (error == 0) {
                    error = CreateExclusively(path, 0644);
                    if (error != 0) ::unlink(lockPath.c_str());
                }
            } else if (std::error_code ec; fs::exists(lockPath, ec)) {
                continue;  // created since the folder was listed
            } else {
                error = CreateExclusively(path, 0644);
            }
            // Someone else took the name after the listing, so go on with the next number.
            if (error == EEXIST) continue;
            // The folder has gone: the outer loop creates it again and starts over with a fresh
            // counter and listing.
            if (error == ENOENT) {
                folderGone = true;
                break;
            }
            if (error != 0) return {};
            // Stored only once the file exists. If this write is lost, the next call finds the
            // file in its listing and moves past it.
            WriteCounter(counterPath, counter, number);
            return path;
        }
        if (!folderGone) return {};  // every number of the folder is in use
    }
    return {};
}

std::string LockFileName(const std::string& queueFile) { return LockNameOf(queueFile); }

// Also succeeds, and empties the file, when the lock already exists, so true does not show that
// the caller was first.
bool CreateLockFile(const std::string& queueFile) {
    std::ofstream out(LockNameOf(queueFile), std::ios::binary | std::ios::trunc);
    return bool(out);
}

bool DeleteLockFile(const std::string& queueFile) {
    std::string lock = LockNameOf(queueFile);
    std::error_code ec;
    // False may just mean that the lock is spelled differently, such as a.lck, hence the second
    // search below.
    if (fs::remove(lock, ec)) return true;
    // Remove it under whatever case it was written in.
    size_t slash = lock.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : lock.substr(0, slash + 1);
    std::string actual = FindNameNoCase(folder, std::string_view(lock).substr(folder.size()));
    return !actual.empty() && fs::remove(folder + actual, ec);
}

bool HasLockFile(const std::string& queueFile) { return FileExistsNoCase(LockNameOf(queueFile)); }

namespace {
// Guards the value below. Both are built on first use, so they work even when called during static
// initialisation.
std::mutex& TempFolderMutex() {
    static std::mutex m;
    return m;
}
std::string& TempFolderValue() {
    static std::string folder;
    return folder;
}
}  // namespace

void SetTempFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(TempFolderMutex());
    TempFolderValue() = WithTrailingSlash(folder);
}

// Returns a copy, which stays valid when another thread sets a new folder.
std::string TempFolder() {
    std::lock_guard<std::mutex> guard(TempFolderMutex());
    return TempFolderValue();
}

// Without a folder set, the result is an empty string rather than a file in the current directory.
std::string MakeTempFileName() {
    std::string folder = TempFolder();
    return folder.empty() ? std::string() : MakeTempFileName(folder);
}

std::string MakeTempFileName(const std::string& folder) {
    static std::atomic<uint32_t> counter{0};
    const std::string base = WithTrailingSlash(folder);
    for (int tried = 0; tried < 65536; ++tried) {
        uint32_t unique = (counter.fetch_add(1) + 1) & 0xFFFF;
        if (unique == 0) continue;
        char name[16];
        std::snprintf(name, sizeof name, "QM%X.TMP", unsigned(unique));
        std::string path = base + name;
        int error = CreateExclusively(path, 0600);
        if (error == 0) return path;
        if (error != EEXIST) return {};
    }
    return {};
}

std::string MakeMessageID(const std::string& queueFile, std::string_view host) {
    return MakeMessageID(queueFile, host, CurrentLocalTime());
}

// Of the queue file's path only the part between the last slash and the first dot is used:
// /q/Q000000042.MSG adds Q000000042, which helps to tell apart messages made at the same moment.
std::string MakeMessageID(const std::string& queueFile, std::string_view host, const SystemTime& local) {
    std::string name = queueFile;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    size_t dot = name.find('.');
    if (dot != std::string::npos) name.erase(dot);
    char buf[64];
    std::snprintf(buf, sizeof buf, "F%04d%02d%02d%02d%02d.AA%02d%02d%02d", local.wYear, local.wMonth, local.wDay,
                  local.wHour, local.wMinute, local.wMinute, local.wSecond, local.wMilliseconds);
    return "<Quillmere-" + std::string(buf) + name + "@" + std::string(host) + ">";
}

// Returns the number of files left in the tree, counter files excepted. Subfolders are handled
// first, so a parent that they leave empty can go in the same pass; the given folder itself is
// removed too.
int CleanupQueueDir(const std::string& folder) {
    const std::string base = WithTrailingSlash(folder);
    int count = 0;
    std::string counterName;
    for (const FolderEntry& e : ListFolder(base)) {
        if (e.isFolder) {
            // A folder whose name starts with a dot is neither entered nor counted, but its
            // presence still keeps the parent from being removed.
            if (!e.name.empty() && e.name[0] != '.') count += CleanupQueueDir(base + e.name + "/");
        } else if (IsCounterFile(e.name)) {
            counterName = e.name;
        } else {
            ++count;
        }
    }
    if (count == 0) {
        std::error_code ec;
        // The counter itself would keep the folder from being empty. If a new file appears
        // meanwhile, the folder stays and numbering restarts at 1, skipping the names in use.
        if (!counterName.empty()) fs::remove(base + counterName, ec);
        fs::remove(fs::path(base).parent_path(), ec);  // fails harmlessly when not empty
    }
    return count;
}

int CountFilesOlderThan(const SystemTime& utc, const std::string& folder, std::string_view mask) {
    const std::string base = WithTrailingSlash(folder);
    int count = 0;
    for (const FolderEntry& e : ListFolder(base, mask))
        if (!e.isFolder && WrittenBefore(base + e.name, utc)) ++count;
    return count;
}

int DeleteFilesOlderThan(const std::string& folder, std::string_view mask, bool recurse, const SystemTime& utc) {
    const std::string base = WithTrailingSlash(folder);
    int deleted = 0;
    // Listed without the mask, because it applies to files only: with *.TMP, a subfolder named 07
    // must still be entered.
    for (const FolderEntry& e : ListFolder(base)) {
        if (e.isFolder) {
            if (recurse) DeleteFilesOlderThan(base + e.name + "/", mask, true, utc);
        } else if (MatchFileMask(e.name, mask) && WrittenBefore(base + e.name, utc)) {
            std::error_code ec;
            if (fs::remove(base + e.name, ec)) ++deleted;
        }
    }
    return deleted;
}

}  // namespace qm
