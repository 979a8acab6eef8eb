#pragma once
// INI files parsed once and kept while the file on disk is the one that was
// read. Every look-up still sees the file as it is now: one stat compares
// its device, inode, size and change time with those of the kept parse. A
// file changed within the last second is parsed afresh on every look-up,
// since a rewrite in place within one tick of the file system's clock can
// leave all four as they were.
#include "platform/IniText.h"

#include <sys/stat.h>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace qm {

class ParsedIniCache {
public:
    // The wall clock that file change times are compared with.
    using Clock = std::function<timespec()>;

    explicit ParsedIniCache(Clock now = WallClock);

    // The one cache of the process.
    static ParsedIniCache& Process();

    // The parse of the file as it is now; null when it cannot be read.
    std::shared_ptr<const IniText> Get(const std::string& path);

    static timespec WallClock();

private:
    struct Kept {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec changed{};
        std::shared_ptr<const IniText> parse;
    };
    static constexpr size_t kMaxFiles = 32;

    static bool SameFile(const Kept& kept, const struct stat& now);
    bool Settled(const struct stat& file) const;

    Clock now_;
    std::mutex mutex_;
    std::unordered_map<std::string, Kept> files_;
};

} // namespace qm
