/*
 * Finds the filesystems under the working folders and acts when their free space runs low. Check
 * rebuilds the list of mount points, compares each one's free bytes with two levels, and reaches
 * the mailer and the listener only through its hooks. Two flags kept between calls stop it from
 * repeating a warning or a shutdown, and are cleared once no filesystem checked is low.
 */
#include "SMTPEngine/maintenance/DiskGuard.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

CXmlDocument LowDiskWarningDocument(const std::string& root, uint64_t freeBytes, uint64_t threshold) {
    CXmlDocument doc;
    doc.AddElement("root");
    doc.EnterElement();
    doc.AddElement("Drive", root);
    doc.SetAttribute("BytesAvail", std::to_string(freeBytes));
    doc.SetAttribute("Threshold", std::to_string(threshold));
    doc.LeaveElement();
    return doc;
}

// With /var a filesystem of its own and /var/mail/new not there yet, the first loop settles on
// /var/mail, and the second climbs to /var and stops because / has another device number.
std::string CDiskRoots::MountPointOf(const std::string& path, dev_t* device) {
    std::error_code error;
    std::filesystem::path current = std::filesystem::absolute(path, error).lexically_normal();
    if (error) return {};
    struct stat info {};
    while (stat(current.c_str(), &info) != 0) {
        // Even the root could not be read, so there is no parent left to try.
        if (current == current.root_path() || !current.has_relative_path()) return {};
        current = current.parent_path();
    }
    // A path ending in a slash has an empty file name, and its parent_path is the same directory
    // without the slash.
    if (current.filename().empty() && current != current.root_path()) current = current.parent_path();
    const dev_t own = info.st_dev;
    // Up to the last parent on the same filesystem: the mount point.
    while (current != current.root_path()) {
        std::filesystem::path parent = current.parent_path();
        struct stat above {};
        // A parent that cannot be read ends the climb just as a different device does.
        if (stat(parent.c_str(), &above) != 0 || above.st_dev != own) break;
        current = parent;
    }
    if (device) *device = own;
    return current.string();
}

void CDiskRoots::AddDiskRoot(const std::string& path) {
    dev_t device = 0;
    std::string mountPoint = MountPointOf(path, &device);
    if (mountPoint.empty()) return;
    // Folders are compared by device number, not by path, so two folders on one filesystem give
    // one entry and one check.
    auto same = [device](const auto& root) { return root.first == device; };
    if (std::none_of(roots_.begin(), roots_.end(), same)) roots_.emplace_back(device, mountPoint);
}

std::vector<std::string> CDiskRoots::Roots() const {
    std::vector<std::string> names;
    for (const auto& root : roots_) names.push_back(root.second);
    return names;
}

DiskGuardSettings DiskGuardSettings::Read() {
    const CGlobalSettingsMap& disk = GlobalSettings("Disk");
    DiskGuardSettings settings;
    settings.check = disk.GetBool("CheckForLowDisk", true);
    settings.sendWarning = disk.GetBool("SendLowDiskWarning", true);
    settings.autoShutdown = disk.GetBool("LowDiskAutoShutdown", true);
    // A negative threshold never trips: no filesystem has less than nothing free.
    auto bytes = [&](const char* key, int fallback) {
        // The settings count in units of 1024 bytes: 10000 becomes 10,240,000. The clamp comes
        // before the cast because a negative number made unsigned would turn into a huge
        // threshold.
        return uint64_t(std::max(0, disk.GetInt(key, fallback))) * 1024;
    };
    settings.lowBytes = bytes("LowDiskThreshold", 10000);
    settings.shutdownBytes = bytes("AutoShutdownThreshold", 1000);
    return settings;
}

void CDiskGuard::Check(const DiskGuardSettings& settings, const std::vector<std::string>& folders) {
    if (!settings.check) return;
    // Built anew at each check, so changed folders and new mounts are followed.
    roots_.Clear();
    for (const std::string& folder : folders)
        if (!folder.empty()) roots_.AddDiskRoot(folder);

    bool belowWarning = false;
    bool belowShutdown = false;
    for (const std::string& root : roots_.Roots()) {
        uint64_t freeBytes = 0;
        // A filesystem whose free space cannot be read sets neither flag.
        if (!hooks_.freeSpace(root, freeBytes)) continue;
        if (settings.sendWarning && freeBytes <= settings.lowBytes) {
            belowWarning = true;
            // One flag serves all filesystems: a second one running low during the same shortage
            // sends no further mail.
            if (!warningSent_) {
                if (hooks_.sendWarning) hooks_.sendWarning(root, freeBytes, settings.lowBytes);
                warningSent_ = true;
            }
        }
        if (settings.autoShutdown && freeBytes <= settings.shutdownBytes) {
            belowShutdown = true;
            // Only a listener found running is stopped and marked. One already stopped for another
            // reason leaves lowDiskStop_ false, so Check does not start it later.
            if (!lowDiskStop_ && hooks_.listenerRunning()) {
                CStr line;
                line.FormatResource(1277, (long long)freeBytes, root.c_str(), (long long)settings.shutdownBytes);
                LogLine(line.c_str(), LogSystem);
                // Set before the hook runs, so anything that asks LowDiskStop() during the stop
                // already gets true.
                lowDiskStop_ = true;
                hooks_.stopListener();
            }
        }
    }
    // Decided after the loop, since one filesystem still below the level keeps the listener down.
    // The flag is cleared before the start because LowDiskStop() tells others not to start it.
    if (lowDiskStop_ && !belowShutdown) {
        lowDiskStop_ = false;
        hooks_.startListener();
    }
    // Once no filesystem is at the warning level, the next shortage can send mail again.
    if (warningSent_ && !belowWarning) warningSent_ = false;
}
