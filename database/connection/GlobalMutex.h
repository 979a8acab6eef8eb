#pragma once
// The cross-process mutex "Global\Tarnwick Quillmere Mutex" that serialises
// opening and creating the database, logging bandwidth and writing
// dynamic-screening rows. Each CGlobalMutex is one handle to it.
#include "foundation/config/EngineServices.h"

#include <memory>
#include <string>

namespace qm {
class NamedMutex;
}

inline constexpr const char* EngineMutex = kEngineMutexName;

class CGlobalMutex {
public:
    CGlobalMutex();
    ~CGlobalMutex();
    CGlobalMutex(const CGlobalMutex&) = delete;
    CGlobalMutex& operator=(const CGlobalMutex&) = delete;

    // Opens (or creates) the mutex, not owned. installRoot ("/" at the end)
    // places the private run folder that holds its lock file.
    bool Create(const std::string& installRoot);
    // The same under the program's installation root.
    bool Create() { return Create(InstallRoot()); }
    // Waits without a time-out.
    bool Wait();
    bool Release();
    void Close();
    bool IsOpen() const { return mutex_ != nullptr; }

private:
    std::unique_ptr<qm::NamedMutex> mutex_;
};

// Releases a mutex that the caller has waited for, on every way out.
class ReleaseMutexGuard {
public:
    explicit ReleaseMutexGuard(CGlobalMutex* mutex) : mutex_(mutex) {}
    ~ReleaseMutexGuard() {
        if (mutex_) mutex_->Release();
    }
    ReleaseMutexGuard(const ReleaseMutexGuard&) = delete;
    ReleaseMutexGuard& operator=(const ReleaseMutexGuard&) = delete;

private:
    CGlobalMutex* mutex_;
};

// The holders the engine publishes process-wide; nullptr until published.
enum class GlobalMutexUse { DatabaseOpen, LogBandwidth, DynamicScreen };
void PublishGlobalMutex(GlobalMutexUse use, CGlobalMutex* mutex);
CGlobalMutex* PublishedGlobalMutex(GlobalMutexUse use);
