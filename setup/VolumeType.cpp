/*
 * Tells the file system of a path by matching it against the mount table. FileSystemTypeOf first
 * turns the path into an existing absolute one without links, FileSystemTypeIn then picks the
 * longest mount point holding it, and IsNtfsPath searches the resulting type name. A type that
 * cannot be told is empty and so ends up as 0.
 */
#include "setup/VolumeType.h"

#include "platform/AtomicFile.h"
#include "setup/SetupErrors.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <vector>

namespace qmsetup {

namespace fs = std::filesystem;

namespace {

// Mount points escape blanks, tabs, newlines and backslashes as octal.
std::string UnescapeMountPoint(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            // For "\040" this gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The prefix must end at a folder boundary: "/mnt" holds "/mnt/a" but not "/mnta". The root needs
// its own case because its slash is already part of the prefix.
bool MountPointHolds(const std::string& mountPoint, const std::string& path) {
    if (mountPoint == "/") return !path.empty() && path[0] == '/';
    return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
           (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

} // namespace

std::string FileSystemTypeIn(std::string_view mountInfo, const std::string& absolutePath) {
    std::istringstream lines{std::string(mountInfo)};
    std::string line, best, bestType;
    bool found = false;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words;
        for (std::string word; fields >> word;) words.push_back(word);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        const auto separator = std::find(words.begin(), words.end(), "-");
        // The number of optional fields varies, so the type is located from the "-", which has at
        // least six fields before it.
        if (words.size() < 5 || separator == words.end() || separator + 1 == words.end() ||
            separator - words.begin() < 6)
            continue;
        const std::string mountPoint = UnescapeMountPoint(words[4]);
        if (!MountPointHolds(mountPoint, absolutePath)) continue;
        if (!found || mountPoint.size() >= best.size()) {
            best = mountPoint;
            bestType = *(separator + 1);
            found = true;
        }
    }
    return bestType;
}

std::string FileSystemTypeOf(const SetupErrors& errors, const std::string& path) {
    std::error_code ec;
    fs::path place = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
    if (ec) return {};
    // Normalised first so that ".." is gone before the walk up, which drops one name at a time and
    // stops at the root at the latest.
    place = place.lexically_normal();
    while (!fs::exists(place, ec) && place.has_relative_path()) place = place.parent_path();
    // Mount points are compared as text, so symbolic links must be resolved to find the mount the
    // folder really lies on.
    const fs::path resolved = fs::canonical(place, ec);
    if (ec) return {};
    std::string text;
    if (!qm::ReadWholeFile("/proc/self/mountinfo", text)) {
        errors.Report("IsPathNTFS", "Unable to read /proc/self/mountinfo");
        return {};
    }
    return FileSystemTypeIn(text, resolved.string());
}

int IsNtfsPath(const SetupErrors& errors, const std::string& path) {
    std::string type = FileSystemTypeOf(errors, path);
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type.find("ntfs") != std::string::npos ? 1 : 0;
}

} // namespace qmsetup
