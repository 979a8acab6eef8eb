/*
 * Reads and changes named values in one section of an INI file. Reads go through a parse cache
 * shared by the process and turn anything missing or malformed into "no value", which the
 * overloads with a default then fill in. Every setter passes a small change function to Update,
 * which locks, reads the file afresh, applies the change and replaces the file atomically. The
 * administrator account getters look at the environment before the file.
 */
#include "platform/ConfigFile.h"

#include "platform/AtomicFile.h"
#include "platform/IniText.h"
#include "platform/ParsedIniCache.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace qm {

namespace {

// One mutex for all ConfigFile objects in the process, whatever their path. It is not recursive,
// so a change function must not call a setter.
std::mutex& WriteMutex() {
    static std::mutex m;
    return m;
}

// "/etc/quillmere/quillmere.conf" gives "/etc/quillmere", "/a.conf" gives "/", and a bare "a.conf"
// gives ".".
std::string FolderOfInConfigFile(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// "0x1F" gives 1 * 16 + 15 = 31. Signs, blanks and trailing text are refused, and so is a bare
// "0x", whose 'x' is then read as a decimal digit.
std::optional<uint32_t> ParseDword(std::string_view text) {
    if (text.empty()) return std::nullopt;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * uint64_t(base) + uint64_t(digit);
        // Tested after each digit, so the value stays below 2^32 and the next multiplication
        // cannot overflow 64 bits. 4294967295 passes, 4294967296 does not.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return uint32_t(value);
}

// What a change makes of the file: a change answering true is written, one
// answering false refused.
enum class Edit { Write, Unchanged, Refused };
// The two overloads let Update take change functions that answer with a bool as well as those that
// answer with an Edit.
Edit EditOf(bool write) { return write ? Edit::Write : Edit::Refused; }
Edit EditOf(Edit edit) { return edit; }

// A variable that is set but empty counts as unset.
std::optional<std::string> Environment(const char* name) {
    const char* v = std::getenv(name);
    if (v && *v) return std::string(v);
    return std::nullopt;
}

} // namespace

std::string ConfigFilePath() { return Environment("QUILLMERE_CONFIG").value_or("/etc/quillmere/quillmere.conf"); }

ConfigFile::ConfigFile() : path_(ConfigFilePath()) {}

ConfigFile::ConfigFile(std::string path) : path_(std::move(path)) {}

std::optional<std::string> ConfigFile::GetString(std::string_view name) const {
    // Read for each recipient (the password key), so the parse is kept.
    const std::shared_ptr<const IniText> parse = ParsedIniCache::Process().Get(path_);
    // Without a parse every name reads as missing, so callers fall back to their defaults.
    if (!parse) return std::nullopt;
    return parse->Get(kSection, name);
}

std::string ConfigFile::GetString(std::string_view name, std::string_view defaultValue) const {
    return GetString(name).value_or(std::string(defaultValue));
}

std::optional<uint32_t> ConfigFile::GetDword(std::string_view name) const {
    auto text = GetString(name);
    if (!text) return std::nullopt;
    // Text that is no valid number gives the same answer as a missing name, so a typing mistake in
    // the file brings back the default.
    return ParseDword(*text);
}

uint32_t ConfigFile::GetDword(std::string_view name, uint32_t defaultValue) const {
    return GetDword(name).value_or(defaultValue);
}

// Read, change and write back under a lock on the file's folder, so that two
// writers (threads or processes) never lose each other's change.
template <class Change>
bool ConfigFile::Update(Change change, int* error) {
    std::lock_guard<std::mutex> guard(WriteMutex());
    std::string folder = FolderOfInConfigFile(path_);
    // Creates only the last folder of the path; if its parent is missing too, the change fails
    // with ENOENT.
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        if (error) *error = errno;
        return false;
    }
    // Held until the end: closing the folder releases the lock.
    UniqueFd dirFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The lock is on the folder because each write renames a new file over the old one: a lock on
    // the file itself would stay with the replaced inode.
    if (dirFd)
        while (::flock(dirFd.get(), LOCK_EX) != 0 && errno == EINTR) {
        }

    bool ok = false;
    std::string text;
    int readError = 0;
    // A missing file counts as empty and is created by the write. Any other read error stops here,
    // so a file that could not be read is not overwritten with just the new value.
    if (ReadWholeFile(path_, text, &readError) || readError == ENOENT) {
        // Parsed from the text just read under the lock, not from the cache, so the change builds
        // on the latest content.
        IniText ini = IniText::Parse(text);
        const Edit edit = EditOf(change(ini));
        if (edit == Edit::Write)
            ok = WriteFileAtomically(path_, ini.Serialise(), 0600, error);
        else if (edit == Edit::Unchanged)
            ok = true;
        else if (error)
            *error = EINVAL;
    } else if (error) {
        *error = readError;
    }
    return ok;
}

bool ConfigFile::SetString(std::string_view name, std::string_view value, int* error) {
    return Update([&](IniText& ini) { return ini.Set(kSection, name, value); }, error);
}

std::optional<std::string> ConfigFile::SetStringIfAbsent(std::string_view name, std::string_view value,
                                                         const std::function<bool(std::string_view)>& usable,
                                                         int* error) {
    std::optional<std::string> standing;
    const bool written = Update(
        [&](IniText& ini) {
            // `usable` runs while the writers' lock is held, so it should be quick and must not
            // change the configuration itself.
            if (auto kept = ini.Get(kSection, name); kept && usable(*kept)) {
                standing = std::move(kept);
                return Edit::Unchanged;
            }
            if (!ini.Set(kSection, name, value)) return Edit::Refused;
            standing = std::string(value);
            return Edit::Write;
        },
        error);
    // `standing` is already filled in before the write, so it is dropped here when the write
    // fails: no caller gets a value that is not in the file.
    return written ? standing : std::nullopt;
}

bool ConfigFile::SetDword(std::string_view name, uint32_t value, int* error) {
    return SetString(name, std::to_string(value), error);
}

// Answers true for a name that was not there as well; the file is written again either way.
bool ConfigFile::Remove(std::string_view name, int* error) {
    return Update(
        [&](IniText& ini) {
            ini.Remove(kSection, name);
            return true;
        },
        error);
}

std::string ConfigFile::DBUser() const { return GetString("DBUser", kDefaultDBUser); }

std::string ConfigFile::DBPassword() const { return GetString("DBPassword", ""); }

std::string ConfigFile::DBAdminUser() const {
    // User and password are looked up separately, so one may come from the environment and the
    // other from the file.
    if (auto env = Environment("ISC_USER")) return *env;
    return GetString("DBAdminUser", kDefaultDBAdminUser);
}

std::string ConfigFile::DBAdminPassword() const {
    if (auto env = Environment("ISC_PASSWORD")) return *env;
    return GetString("DBAdminPassword", kDefaultDBAdminPassword);
}

} // namespace qm
