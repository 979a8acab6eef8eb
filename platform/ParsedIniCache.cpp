/*
 * Keeps parsed INI files in a map from path to parse, guarded by one mutex. A look-up stats the
 * path first and hands out the kept parse on a match. Otherwise it reads and parses without
 * holding the lock, and stores the result only when the file has settled.
 */
#include "platform/ParsedIniCache.h"

#include "platform/AtomicFile.h"

namespace qm {

ParsedIniCache::ParsedIniCache(Clock now) : now_(std::move(now)) {}

ParsedIniCache& ParsedIniCache::Process() {
    static ParsedIniCache cache;
    return cache;
}

timespec ParsedIniCache::WallClock() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

bool ParsedIniCache::SameFile(const Kept& kept, const struct stat& now) {
    return kept.device == now.st_dev && kept.inode == now.st_ino && kept.size == now.st_size &&
           kept.changed.tv_sec == now.st_ctim.tv_sec && kept.changed.tv_nsec == now.st_ctim.tv_nsec;
}

bool ParsedIniCache::Settled(const struct stat& file) const {
    // Changed at 10.9 and looked up at 12.0, the difference is 2 and the file is settled; at 11.9
    // it is 1 and it is not.
    return now_().tv_sec - file.st_ctim.tv_sec >= 2; // a whole second between, whatever the fractions
}

std::shared_ptr<const IniText> ParsedIniCache::Get(const std::string& path) {
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) return nullptr;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = files_.find(path);
        if (found != files_.end() && SameFile(found->second, now)) return found->second.parse;
    }
    std::string text;
    struct stat identity {};
    if (!ReadWholeFile(path, text, nullptr, &identity)) return nullptr;
    auto parse = std::make_shared<const IniText>(IniText::Parse(text));
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Settled(identity)) {
        // A parse still kept for this path belongs to an earlier state of the file.
        files_.erase(path);
        return parse;
    }
    // A 33rd path empties the map; replacing a kept path does not.
    if (files_.size() >= kMaxFiles && files_.count(path) == 0) files_.clear();
    files_[path] = Kept{identity.st_dev, identity.st_ino, identity.st_size, identity.st_ctim, parse};
    return parse;
}

} // namespace qm
