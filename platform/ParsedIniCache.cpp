#include "platform/ParsedIniCache.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

namespace qm {

namespace {

// The text and the identity of one and the same file: read through the
// descriptor that was stat'ed, so a replacement in between cannot mix them.
bool ReadWithIdentity(const std::string& path, std::string& text, struct stat& identity) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &identity) != 0) return false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, size_t(n));
    }
}

} // namespace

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
    if (!ReadWithIdentity(path, text, identity)) return nullptr;
    auto parse = std::make_shared<const IniText>(IniText::Parse(text));
    std::lock_guard<std::mutex> guard(mutex_);
    if (!Settled(identity)) {
        files_.erase(path);
        return parse;
    }
    if (files_.size() >= kMaxFiles && files_.count(path) == 0) files_.clear();
    files_[path] = Kept{identity.st_dev, identity.st_ino, identity.st_size, identity.st_ctim, parse};
    return parse;
}

} // namespace qm
