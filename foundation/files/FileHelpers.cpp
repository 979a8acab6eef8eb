/*
 * Lists, measures, matches and empties folders, and rewrites single lines of a configuration file,
 * using std::filesystem calls that take an error code, so that failures come back as false, 0 or
 * an empty result. Masks go through MatchFileMask, which ListFolder applies and CountFiles builds
 * on, while whole names are compared with StringEquals. Deletion passes through
 * DeleteDirectoryTreeWithin, which resolves both paths and checks their nesting before EmptyFolder
 * recurses. No state is kept between calls.
 */
#include "foundation/files/FileHelpers.h"

#include "foundation/config/EngineServices.h"
#include "foundation/config/IniFile.h"
#include "foundation/text/TextFunctions.h"
#include "platform/AtomicFile.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace qm {

namespace {

bool IsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimLine(std::string_view s) {
    while (!s.empty() && IsLineBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsLineBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Lexically normal, absolute form of a path whose last parts may not exist,
// with every symbolic link on the existing part resolved.
fs::path Resolved(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(fs::path(path), ec), ec);
    // When resolving fails, only the text is normalised, so links in such a path stay unresolved.
    if (ec) return fs::path(path).lexically_normal();
    return p;
}

// A path ending in '/' iterates with an extra empty last part, which would make a folder look
// strictly inside itself. The root "/" keeps its slash.
fs::path WithoutTrailingSeparator(fs::path p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// Compares whole path parts rather than text, so "/opt/qm2" is not inside "/opt/qm". Equal paths
// give false, because no part of inner is left over.
bool IsStrictlyInside(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i)
        if (i == inner.end() || *i != *o) return false;
    return i != inner.end();
}

// Empties a folder; answers whether everything meant to go went. A folder
// that keeps a counter file stays.
bool EmptyFolder(const fs::path& folder, bool keepCounterFiles) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return false;
    bool ok = true;
    for (; it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        std::error_code typeEc;
        // A link to a folder goes to the file branch, where only the link itself is removed and
        // its target is not entered.
        bool isFolder = entry.is_directory(typeEc) && !entry.is_symlink(typeEc);
        if (isFolder) {
            // Skipping is not a failure, but the surviving subfolder keeps its parent from being
            // empty, so the parent stays too.
            if (!name.empty() && name[0] == '.') continue;
            bool emptied = EmptyFolder(entry.path(), keepCounterFiles);
            std::error_code rmEc;
            // Emptiness is tested on disk because a successful pass may still leave counter files
            // or dot folders. Such a folder stays without turning the answer false; only a folder
            // whose own emptying failed does that.
            if (fs::is_empty(entry.path(), rmEc)) {
                if (!fs::remove(entry.path(), rmEc)) ok = false;
            } else if (!emptied) {
                ok = false;
            }
        } else {
            if (keepCounterFiles && StringEquals(name, kCounterFileName)) continue;
            std::error_code rmEc;
            if (!fs::remove(entry.path(), rmEc)) ok = false;
        }
        if (ec) break;
    }
    // A listing that broke off part-way also counts as failure, since unseen entries may remain.
    return ok && !ec;
}

} // namespace

// Matches greedily and, on a mismatch, returns to the last '*' and lets it take one more byte.
// With name "aab" and mask "*ab", the first 'a' matches but the second is not 'b'; the star then
// takes the first 'a', and "ab" matches the rest. Only the latest star needs remembering, so there
// is no recursion.
bool MatchFileMask(std::string_view name, std::string_view mask) {
    // Otherwise the dot would be required and a name such as "README" would not match.
    if (mask == "*.*") mask = "*";
    size_t n = 0, m = 0, starMask = std::string_view::npos, starName = 0;
    while (n < name.size()) {
        if (m < mask.size() && (mask[m] == '?' || FoldAsciiCase(mask[m]) == FoldAsciiCase(name[n]))) {
            ++n;
            ++m;
        } else if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starName = n;
        } else if (starMask != std::string_view::npos) {
            m = starMask + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (m < mask.size() && mask[m] == '*') ++m;
    // Stars left at the end of the mask match nothing and were skipped; any other leftover means
    // the name was too short.
    return m == mask.size();
}

std::vector<FolderEntry> ListFolder(const std::string& folder, std::string_view mask) {
    std::vector<FolderEntry> out;
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : fs::path(folder), ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (MatchFileMask(name, mask)) {
            // A link counts as a file: walks never follow one out of the folder.
            std::error_code typeEc;
            out.push_back({name, it->is_directory(typeEc) && !it->is_symlink(typeEc)});
        }
        // An error during the walk ends it, and the entries gathered so far are returned.
        if (ec) break;
    }
    return out;
}

std::string FindNameNoCase(const std::string& folder, std::string_view name) {
    if (name.empty()) return {};
    std::error_code ec;
    fs::path base = folder.empty() ? fs::path(".") : fs::path(folder);
    // The exact spelling wins over other-case twins and saves the scan. symlink_status looks at
    // the entry itself, so a link with a missing target is found as well.
    if (fs::exists(fs::symlink_status(base / std::string(name), ec))) return std::string(name);
    fs::directory_iterator it(base, ec), end;
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (StringEquals(entry, name)) return entry;
        if (ec) break;
    }
    return {};
}

bool FileExistsNoCase(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return !FindNameNoCase("", path).empty();
    // The slash stays with the folder part, so "/x" is looked up in "/" and not in the current
    // directory. A path ending in '/' has an empty name and gives false.
    return !FindNameNoCase(path.substr(0, slash + 1), std::string_view(path).substr(slash + 1)).empty();
}

std::string WithTrailingSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

bool CreateDirectoryPath(const std::string& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return true;
    // Starts at 1 to pass over a leading '/'. For "/a/b/c" the loop creates "/a" and "/a/b", and
    // the call after it the full path. Errors on the way are ignored, because the final
    // is_directory check decides.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        fs::create_directory(path.substr(0, slash), ec);
    fs::create_directory(path, ec);
    return fs::is_directory(path, ec);
}

bool DeleteDirectoryTree(const std::string& path, bool keepCounterFiles) {
    return DeleteDirectoryTreeWithin(path, InstallRoot(), keepCounterFiles);
}

bool DeleteDirectoryTreeWithin(const std::string& path, const std::string& installRoot, bool keepCounterFiles) {
    std::string_view trimmed = TrimLine(path);
    if (trimmed.empty() || installRoot.empty()) return false;
    fs::path target = WithoutTrailingSeparator(Resolved(std::string(trimmed)));
    fs::path root = WithoutTrailingSeparator(Resolved(installRoot));
    // Works on resolved paths: with root "/opt/qm", "/opt/qm/../x" becomes "/opt/x" and is
    // refused, as is a link that resolves to a place outside the root.
    if (target == target.root_path() || target == root || !IsStrictlyInside(target, root)) return false;
    std::error_code ec;
    if (!fs::is_directory(target, ec)) return false;
    return EmptyFolder(target, keepCounterFiles);
}

int CountFiles(const std::string& mask) {
    size_t slash = mask.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : mask.substr(0, slash + 1);
    std::string_view pattern =
        slash == std::string::npos ? std::string_view(mask) : std::string_view(mask).substr(slash + 1);
    int count = 0;
    for (const FolderEntry& e : ListFolder(folder, pattern))
        if (!e.isFolder && !e.name.empty() && e.name[0] != '.') ++count;
    return count;
}

int64_t GetFileSize64(const std::string& path) {
    // Opening the file tests read permission, which file_size alone would not.
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    return ec ? 0 : int64_t(size);
}

// Keeps the low 32 bits: a file of 4 GiB plus 5 bytes gives 5.
uint32_t GetFileSize32(const std::string& path) { return uint32_t(GetFileSize64(path)); }

bool FileExists(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::exists(path, ec);
}

bool GetFileVersionString(const std::string& modulePath, std::string& version) {
    version.clear();
    if (!modulePath.empty()) {
        std::error_code ec;
        // Compares file identity, not spelling, so another path or a link to the running program
        // is accepted too.
        if (!fs::equivalent(modulePath, "/proc/self/exe", ec) || ec) return false;
    }
    version = kProgramVersion;
    return true;
}

// With n = 4, "abcdef" gives "abc" and the next call starts on the following line. An empty line
// answers true with empty text, and a last line without a line feed is still delivered. A carriage
// return is kept.
bool ReadStreamLine(size_t n, std::string& line, std::istream& in) {
    line.clear();
    if (n == 0) return false;
    bool readAny = false;
    char c;
    while (in.get(c)) {
        readAny = true;
        if (c == '\n') break;
        if (line.size() < n - 1) line += c;
    }
    return readAny;
}

bool RewriteIniValue(const std::string& file, std::string_view key, std::string_view value) {
    auto unsafe = [](std::string_view s) {
        // The explicit length 3 brings the NUL into the set; a plain literal would end before it.
        return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
    };
    if (key.empty() || unsafe(key) || unsafe(value)) return false;

    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string out, line;
    bool found = false;
    while (ReadStreamLine(1024, line, in)) {
        std::string_view t = TrimLine(line);
        // The blank after the key keeps "tag" from matching a line that starts with "tag_level".
        if (StringStartsWith(t, key) && t.size() > key.size() && t[key.size()] == ' ') {
            out.append(t.substr(0, key.size())).append(" ").append(value);
            found = true;
        } else {
            out.append(t);
        }
        out += '\n';
    }
    // A read error ends the loop just as the end of the file does; without this check a partial
    // copy would replace the whole file.
    if (in.bad()) return false;
    in.close();
    if (!found) out.append(key).append(" ").append(value).append("\n");

    std::error_code ec;
    auto perms = fs::status(file, ec).permissions();
    // Carries the present permission bits over to the replacement, with 0644 when they cannot be
    // read.
    unsigned mode = ec ? 0644u : unsigned(perms) & 07777u;
    return WriteFileAtomically(file, out, mode);
}

std::string ReadWiseUpdateValue(const std::string& file, std::string_view key) {
    return ReadPrivateProfileString("WiseUpdate", key, "", file);
}

} // namespace qm
