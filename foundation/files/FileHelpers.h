#pragma once
// Small file-system helpers: folder trees, file sizes and existence, file
// masks, reading text files line by line and rewriting one key line of a
// key-value configuration file.
//
// Names in the queue folders are written in one case by the name generator,
// but every look-up, mask and comparison in those folders ignores ASCII
// case, so that a file named in another case is still found. The helpers
// below are the one place that rule lives.
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The counter file that every queue folder keeps.
inline constexpr std::string_view kCounterFileName = "HIWATER.MRK";

// '*' matches any run of bytes, '?' any one byte, ASCII case ignored;
// "*.*" matches every name, as it always has.
bool MatchFileMask(std::string_view name, std::string_view mask);

struct FolderEntry {
    std::string name;
    bool isFolder = false;
};
// The entries of a folder whose names match the mask ("." and ".." never);
// a symbolic link is never a folder here. Empty when the folder cannot be read.
std::vector<FolderEntry> ListFolder(const std::string& folder, std::string_view mask = "*");
// The name as it is spelt on disk of the entry of `folder` that equals
// `name` without regard to case; empty when there is none.
std::string FindNameNoCase(const std::string& folder, std::string_view name);
// True when the path's last component exists in its folder in any case.
bool FileExistsNoCase(const std::string& path);

// Appends "/" when missing (an empty text stays empty).
std::string WithTrailingSlash(std::string folder);

// Creates every missing folder along the path; true when the whole path is a
// folder afterwards.
bool CreateDirectoryPath(const std::string& path);
// Deletes every file and subfolder inside `path` (subfolders whose names
// begin with '.' are left alone); the folder itself stays. With
// keepCounterFiles, files named HIWATER.MRK stay (with their folders).
// Refused (false, nothing deleted) for an empty path, the root, the
// installation root itself and any folder outside it: the folder comes
// from a setting that administrators edit. False when something could not
// be deleted.
bool DeleteDirectoryTree(const std::string& path, bool keepCounterFiles = false); // within InstallRoot()
bool DeleteDirectoryTreeWithin(const std::string& path, const std::string& installRoot, bool keepCounterFiles = false);
// The number of files (not folders, not names beginning with '.') that
// match a mask made of a folder and a pattern, such as "/q/Inbound/*.MSG".
int CountFiles(const std::string& mask);
// Sizes; 0 when the file cannot be opened for reading.
int64_t GetFileSize64(const std::string& path);
uint32_t GetFileSize32(const std::string& path);
// True when the path exists (file or folder).
bool FileExists(const std::string& path);

// The version text of a module; an empty path means the running program.
// Linux modules carry no version resource, so other modules answer false.
bool GetFileVersionString(const std::string& modulePath, std::string& version);

// Reads the next line (without its line feed) into `line`. A line of n or
// more bytes is cut to n - 1 bytes and the rest of it skipped. False at the
// end of the input when nothing was read.
bool ReadStreamLine(size_t n, std::string& line, std::istream& in);

// Sets "key value" in a file of such lines (the spam daemon's configuration):
// each line naming the key (ASCII case ignored, followed by a blank) gets the
// new value, keeping its own spelling of the key; without one, the line is
// appended. Lines are trimmed and end with a line feed. The file is replaced
// atomically. False, changing nothing, when the file cannot be read or
// written, or when the key or value holds a line break or NUL (a value with
// a line break would add a line of its own to the daemon's configuration).
bool RewriteIniValue(const std::string& file, std::string_view key, std::string_view value);

// The value of `key` in section "WiseUpdate" of an INI file; empty when missing.
std::string ReadWiseUpdateValue(const std::string& file, std::string_view key);

} // namespace qm
