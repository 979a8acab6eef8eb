#include "foundation/files/QueueFiles.h"

#include "foundation/files/FileHelpers.h"
#include "foundation/text/TextFunctions.h"
#include "platform/IniText.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;

namespace qm {

namespace {

std::string UpperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

int64_t ParseCount(std::string_view text) {
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        if (n > kMaxQueueNumber) return kMaxQueueNumber + 1;
    }
    return n;
}

int64_t NextNumberInQueueFiles(int64_t n) { return n >= kMaxQueueNumber ? 0 : n + 1; }

std::string NumberedName(std::string_view prefix, int64_t number, std::string_view extension) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%09ld", long(number));
    std::string name(prefix);
    name += digits;
    if (extension.empty() || extension[0] != '.') name += '.';
    name += extension;
    return name;
}

std::string LockNameOf(const std::string& name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ".LCK";
    return name.substr(0, dot) + ".LCK";
}

// Creates the file only when no file of that name exists: 0 on success,
// else the errno.
int CreateExclusively(const std::string& path, unsigned mode) {
    const qm::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    return fd ? 0 : errno;
}

// A folder's counter file, held open and locked (flock) while one name is
// taken, so that the namers of every process take their numbers one after
// the other and the counter only moves forward.
class CounterFile {
public:
    CounterFile() = default;
    CounterFile(const CounterFile&) = delete;
    CounterFile& operator=(const CounterFile&) = delete;

    // False only when the folder is gone. A counter file that cannot be
    // created or locked still lets the name be taken, as it always has.
    bool Open(const std::string& path) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
            if (!fd_ && errno == ENOENT) return false;
            if (!fd_) fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd_) break;
            while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
            }
            // The clean-up may have deleted the file we waited for.
            struct stat st {};
            if (::fstat(fd_.get(), &st) != 0) break;
            inode_ = st.st_ino;
            if (st.st_nlink > 0) break;
            fd_.reset();
        }
        Read();
        return true;
    }

    // The last number given out; 0 when none is recorded, above
    // kMaxQueueNumber when the recorded one is out of range.
    int64_t Number() const { return ParseCount(ini_.Get(kCounterSection, kCounterKey).value_or("")); }
    // Changes when the file is deleted and made anew.
    ino_t Inode() const { return inode_; }

    // The counter needs no durability: after a crash, or after a torn write,
    // the names in use are skipped. It is overwritten in place, because
    // replacing the file (by rename or by truncation to nothing) makes the
    // file system flush it at once, which would slow every naming down.
    void Write(int64_t number) {
        if (!fd_ || !ini_.Set(kCounterSection, kCounterKey, std::to_string(number))) return;
        std::string text = ini_.Serialise();
        // A shorter text (rare: the count only grows until it wraps) is cut.
        if (::pwrite(fd_.get(), text.data(), text.size(), 0) == ssize_t(text.size()) && text.size() < readSize_) {
            if (::ftruncate(fd_.get(), off_t(text.size())) != 0) {
                // a longer old text's tail stays; the reader stops at its line end
            }
        }
    }

private:
    void Read() {
        std::string text;
        char buf[512];
        for (off_t at = 0; fd_ && text.size() < 65536;) {
            ssize_t got = ::pread(fd_.get(), buf, sizeof buf, at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            text.append(buf, size_t(got));
            at += got;
        }
        readSize_ = text.size();
        ini_ = IniText::Parse(text);
    }

    qm::UniqueFd fd_; // held open: closing it releases the lock
    ino_t inode_ = 0;
    size_t readSize_ = 0;
    IniText ini_;
};

// What this process knows of one queue folder: the names (in upper case) it
// held when last listed, so that a number whose file or lock file exists in
// another case is skipped without listing the folder for every name. Only
// names ahead of the counter matter, and those change only behind the
// counter while it moves forward; the folder is listed again when it or
// its counter file was replaced, or when its counter fell back (wrapped,
// reset, or not written). Files of the exact case are caught by the exclusive
// creation anyway.
class FolderIndex {
public:
    std::mutex naming; // one name at a time per folder within the process

    bool IsCurrent(const struct stat& folder, const CounterFile& counter) const {
        return listed_ && folder.st_dev == device_ && folder.st_ino == inode_ && counter.Inode() == counterInode_ &&
               counter.Number() >= counter_;
    }

    void Relist(const std::string& folder, const struct stat& st, const CounterFile& counter) {
        upperNames_.clear();
        for (const FolderEntry& e : ListFolder(folder)) upperNames_.insert(UpperAscii(e.name));
        device_ = st.st_dev;
        inode_ = st.st_ino;
        counterInode_ = counter.Inode();
        counter_ = counter.Number();
        listed_ = true;
    }

    bool Lists(std::string_view name) const { return upperNames_.count(UpperAscii(name)) != 0; }

    void Took(int64_t number) { counter_ = number; }

private:
    std::unordered_set<std::string> upperNames_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    ino_t counterInode_ = 0;
    int64_t counter_ = 0;
    bool listed_ = false;
};

// The folder indexes of the process, the least recently used dropped beyond
// a few dozen (hour folders come and go).
class FolderIndexes {
public:
    static FolderIndexes& Instance() {
        static FolderIndexes indexes;
        return indexes;
    }

    std::shared_ptr<FolderIndex> For(const std::string& folder) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = entries_.find(folder);
        if (found != entries_.end()) {
            found->second.lastUse = ++clock_;
            return found->second.index;
        }
        if (entries_.size() >= kKept) {
            auto oldest = entries_.begin();
            for (auto it = entries_.begin(); it != entries_.end(); ++it)
                if (it->second.lastUse < oldest->second.lastUse) oldest = it;
            entries_.erase(oldest); // a namer still using it keeps it alive
        }
        auto index = std::make_shared<FolderIndex>();
        entries_[folder] = {index, ++clock_};
        return index;
    }

private:
    static constexpr size_t kKept = 64;
    struct Entry {
        std::shared_ptr<FolderIndex> index;
        uint64_t lastUse = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    uint64_t clock_ = 0;
};

std::string HourFolder(const std::string& folder, const SystemTime& local) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d/%02d/%02d/%02d/", local.wYear, local.wMonth, local.wDay, local.wHour);
    return folder + buf;
}

bool IsCounterFile(std::string_view name) { return StringEquals(name, kCounterFileName); }

bool WrittenBefore(const fs::path& path, const SystemTime& utc) {
    std::error_code ec;
    auto written = fs::last_write_time(path, ec);
    if (ec) return false;
    auto sys = std::chrono::file_clock::to_sys(written);
    auto limit = std::chrono::system_clock::time_point(std::chrono::seconds(SystemTimeToUnix(utc)) +
                                                       std::chrono::milliseconds(utc.wMilliseconds));
    return sys < limit;
}

enum class Outcome { Created, InUse, FolderGone, Failed };

// Creates the numbered file (after its lock file when asked for), unless
// the number is in use.
Outcome CreateNumbered(const std::string& path, const std::string& lockPath, bool withLockFile) {
    int error = 0;
    if (withLockFile) {
        error = CreateExclusively(lockPath, 0644);
        if (error == 0) {
            error = CreateExclusively(path, 0644);
            if (error != 0) ::unlink(lockPath.c_str());
        }
    } else if (std::error_code ec; fs::exists(lockPath, ec)) {
        return Outcome::InUse; // created since the folder was listed
    } else {
        error = CreateExclusively(path, 0644);
    }
    if (error == 0) return Outcome::Created;
    if (error == EEXIST) return Outcome::InUse;
    return error == ENOENT ? Outcome::FolderGone : Outcome::Failed;
}

} // namespace

std::string CreateQueueFileName(const std::string& folder, std::string_view extension, std::string_view prefix,
                                bool hourFolders, bool withLockFile) {
    const std::string base = WithTrailingSlash(folder);
    const std::string target = hourFolders ? HourFolder(base, CurrentLocalTime()) : base;
    const std::shared_ptr<FolderIndex> index = FolderIndexes::Instance().For(target);
    std::lock_guard<std::mutex> guard(index->naming);

    // A clean-up may remove an emptied folder between our steps: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat folderStat {};
        if (::stat(target.c_str(), &folderStat) != 0 &&
            (!CreateDirectoryPath(target) || ::stat(target.c_str(), &folderStat) != 0))
            continue;
        CounterFile counter;
        if (!counter.Open(target + std::string(kCounterFileName))) continue;
        int64_t number = NextNumberInQueueFiles(counter.Number());
        bool relisted = false;
        if (!index->IsCurrent(folderStat, counter)) {
            index->Relist(target, folderStat, counter);
            relisted = true;
        }

        bool folderGone = false;
        for (int64_t tried = 0; tried <= kMaxQueueNumber; ++tried, number = NextNumberInQueueFiles(number)) {
            // Behind the counter, names may have come since the listing.
            if (number == 0 && !relisted) {
                index->Relist(target, folderStat, counter);
                relisted = true;
            }
            std::string name = NumberedName(prefix, number, extension);
            std::string lockName = LockNameOf(name);
            if (index->Lists(name) || index->Lists(lockName)) continue;

            Outcome outcome = CreateNumbered(target + name, target + lockName, withLockFile);
            if (outcome == Outcome::InUse) continue;
            if (outcome == Outcome::FolderGone) {
                folderGone = true;
                break;
            }
            if (outcome == Outcome::Failed) return {};
            counter.Write(number);
            index->Took(number);
            return target + name;
        }
        if (!folderGone) return {}; // every number of the folder is in use
    }
    return {};
}

std::string LockFileName(const std::string& queueFile) { return LockNameOf(queueFile); }

bool CreateLockFile(const std::string& queueFile) {
    std::ofstream out(LockNameOf(queueFile), std::ios::binary | std::ios::trunc);
    return bool(out);
}

bool DeleteLockFile(const std::string& queueFile) {
    std::string lock = LockNameOf(queueFile);
    std::error_code ec;
    if (fs::remove(lock, ec)) return true;
    // Remove it under whatever case it was written in.
    size_t slash = lock.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : lock.substr(0, slash + 1);
    std::string actual = FindNameNoCase(folder, std::string_view(lock).substr(folder.size()));
    return !actual.empty() && fs::remove(folder + actual, ec);
}

bool HasLockFile(const std::string& queueFile) { return FileExistsNoCase(LockNameOf(queueFile)); }

int SettleLockedQueueFiles(const std::string& folder) {
    const std::string base = WithTrailingSlash(folder);
    std::vector<std::string> names; // in upper case
    std::vector<std::string> spelt; // as on disk
    std::set<std::string> stems;    // of the lock files
    for (const FolderEntry& e : ListFolder(base)) {
        if (e.isFolder) continue;
        const std::string upper = UpperAscii(e.name);
        names.push_back(upper);
        spelt.push_back(e.name);
        if (upper.size() > 4 && upper.compare(upper.size() - 4, 4, ".LCK") == 0)
            stems.insert(upper.substr(0, upper.size() - 3)); // "QM000000123."
    }
    int kept = 0;
    std::error_code ec;
    for (const std::string& stem : stems) {
        // The rest of each name of this stem: "MSG", "CTL", "MSG.ALERT.0", ...
        std::vector<std::pair<std::string, size_t>> files;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i].compare(0, stem.size(), stem) == 0) files.emplace_back(names[i].substr(stem.size()), i);
        auto has = [&files](std::string_view rest) {
            return std::any_of(files.begin(), files.end(), [rest](const auto& f) { return f.first == rest; });
        };
        const bool committed = has("MSG") && has("CTL");
        for (const auto& [rest, i] : files) {
            if (rest == "LCK") continue;
            // A committed message loses only what an unfinished write left.
            if (committed && rest.find(".TMP") == std::string::npos) continue;
            fs::remove(base + spelt[i], ec);
        }
        for (const auto& [rest, i] : files)
            if (rest == "LCK") fs::remove(base + spelt[i], ec);
        if (committed) ++kept;
    }
    return kept;
}

namespace {
std::mutex& TempFolderMutex() {
    static std::mutex m;
    return m;
}
std::string& TempFolderValue() {
    static std::string folder;
    return folder;
}
} // namespace

void SetTempFolder(const std::string& folder) {
    std::lock_guard<std::mutex> guard(TempFolderMutex());
    TempFolderValue() = WithTrailingSlash(folder);
}

std::string TempFolder() {
    std::lock_guard<std::mutex> guard(TempFolderMutex());
    return TempFolderValue();
}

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

int CleanupQueueDir(const std::string& folder) {
    const std::string base = WithTrailingSlash(folder);
    int count = 0;
    std::string counterName;
    for (const FolderEntry& e : ListFolder(base)) {
        if (e.isFolder) {
            if (!e.name.empty() && e.name[0] != '.') count += CleanupQueueDir(base + e.name + "/");
        } else if (IsCounterFile(e.name)) {
            counterName = e.name;
        } else {
            ++count;
        }
    }
    if (count == 0) {
        std::error_code ec;
        if (!counterName.empty()) fs::remove(base + counterName, ec);
        fs::remove(fs::path(base).parent_path(), ec); // fails harmlessly when not empty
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

} // namespace qm
