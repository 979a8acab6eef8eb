/*
 * Opens the engine's named mutex in the run folder and keeps process-wide pointers to its holders;
 * Wait and Release return false until Create has succeeded.
 */
#include "database/connection/GlobalMutex.h"

#include "platform/NamedMutex.h"
#include "platform/RunFolder.h"

#include <atomic>

namespace {

// One slot per GlobalMutexUse value, null at start. The slots do not own their objects, so a
// holder must outlive its publication.
std::atomic<CGlobalMutex*> g_published[3];

} // namespace

CGlobalMutex::CGlobalMutex() = default;

CGlobalMutex::~CGlobalMutex() = default;

bool CGlobalMutex::Create(const std::string& installRoot) {
    const std::string folder = qm::RunFolderPath(installRoot);
    if (!qm::PrepareRunFolder(folder)) return false;
    mutex_ = qm::NamedMutex::Open(folder, EngineMutex);
    return mutex_ != nullptr;
}

bool CGlobalMutex::Wait() { return mutex_ && mutex_->Lock(); }

bool CGlobalMutex::Release() { return mutex_ && mutex_->Unlock(); }

void CGlobalMutex::Close() { mutex_.reset(); }

void PublishGlobalMutex(GlobalMutexUse use, CGlobalMutex* mutex) { g_published[static_cast<int>(use)].store(mutex); }

CGlobalMutex* PublishedGlobalMutex(GlobalMutexUse use) { return g_published[static_cast<int>(use)].load(); }
