#pragma once
// Scratch files of the fuzz targets: "<stem>-<pid><suffix>" in the temporary
// folder, removed when the process exits. A run that ends without an exit (a
// crash, an interrupt, a time-out that kills it) cannot remove its own, so
// the next run of the same target removes those of processes that are gone.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace qmfuzz {

namespace detail {

inline std::mutex& ScratchLock() {
    static std::mutex lock;
    return lock;
}
// Leaked on purpose: the exit handler runs after static objects are gone.
inline std::vector<std::filesystem::path>& ScratchPaths() {
    static auto* paths = new std::vector<std::filesystem::path>;
    return *paths;
}

inline void RemoveScratch() {
    std::lock_guard<std::mutex> guard(ScratchLock());
    std::error_code ignored;
    for (const auto& path : ScratchPaths()) std::filesystem::remove_all(path, ignored);
}

// The process id in "<stem>-<pid><suffix>", or 0 for any other name.
inline pid_t OwnerOf(const std::string& name, const std::string& stem, const std::string& suffix) {
    const std::string prefix = stem + "-";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return 0;
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    return pid_t(std::atol(digits.c_str()));
}

inline void RemoveScratchOfEndedRuns(const std::filesystem::path& folder, const std::string& stem,
                                     const std::string& suffix) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const pid_t owner = OwnerOf(entry.path().filename().string(), stem, suffix);
        if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), error);
    }
}

} // namespace detail

// This process's scratch path for `stem` ("qmsmtpfuzz"), made neither as a
// file nor as a folder: the caller does that.
inline std::filesystem::path ScratchPath(const std::string& stem, const std::string& suffix = "") {
    const std::filesystem::path folder = std::filesystem::temp_directory_path();
    const std::filesystem::path path = folder / (stem + "-" + std::to_string(::getpid()) + suffix);
    detail::RemoveScratchOfEndedRuns(folder, stem, suffix);
    std::lock_guard<std::mutex> guard(detail::ScratchLock());
    static const bool registered = std::atexit(&detail::RemoveScratch) == 0;
    (void)registered;
    detail::ScratchPaths().push_back(path);
    return path;
}

} // namespace qmfuzz
