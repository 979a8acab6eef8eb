#pragma once
// The free-disk-space guard of the engine's tick: the working folders are
// grouped by the filesystem they lie on, each filesystem named by its mount
// point. A filesystem at or below the warning level mails the administrators
// once per shortage; one at or below the shutdown level stops the SMTP
// listener until every filesystem is above it again.
#include "services/MaintenanceClock.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CXmlDocument;

// The warning mail's document: "root" holding "Drive" (the mount point) with
// the attributes "BytesAvail" and "Threshold".
CXmlDocument LowDiskWarningDocument(const std::string& root, uint64_t freeBytes, uint64_t threshold);

class CDiskRoots {
public:
    void Clear() { roots_.clear(); }
    // Adds the mount point of the filesystem holding the path (or its
    // nearest existing parent) unless that filesystem is listed already.
    void AddDiskRoot(const std::string& path);
    std::vector<std::string> Roots() const;

    // The mount point of the filesystem holding `path`; empty when nothing
    // of the path exists.
    static std::string MountPointOf(const std::string& path, dev_t* device = nullptr);

private:
    std::vector<std::pair<dev_t, std::string>> roots_;
};

struct DiskGuardSettings {
    bool check = true;
    bool sendWarning = true;
    bool autoShutdown = true;
    uint64_t lowBytes = 10000ull * 1024;
    uint64_t shutdownBytes = 1000ull * 1024;
    // Section Disk of the global settings.
    static DiskGuardSettings Read();
};

class CDiskGuard {
public:
    struct Hooks {
        FreeSpaceProvider freeSpace = StatvfsFreeBytes;
        std::function<bool()> listenerRunning;
        std::function<void()> stopListener;
        std::function<void()> startListener;
        std::function<void(const std::string& root, uint64_t freeBytes, uint64_t threshold)> sendWarning;
    };

    explicit CDiskGuard(Hooks hooks) : hooks_(std::move(hooks)) {}

    // One check of the folders (installation root first).
    void Check(const DiskGuardSettings& settings, const std::vector<std::string>& folders);
    // While set, the listener is not started again by anything but Check.
    bool LowDiskStop() const { return lowDiskStop_; }
    const CDiskRoots& Roots() const { return roots_; }

private:
    Hooks hooks_;
    CDiskRoots roots_;
    bool lowDiskStop_ = false;
    bool warningSent_ = false;
};
