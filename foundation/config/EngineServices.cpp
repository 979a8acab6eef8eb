/*
 * Keeps the installation root in one mutex-guarded string, hands out copies of it and derives the
 * run folder from it.
 */
#include "foundation/config/EngineServices.h"

#include "platform/RunFolder.h"

#include <mutex>

namespace {

std::mutex rootMutex;
std::string& Root() {
    // Built on first use, so it is ready even for a call made during static initialisation.
    static std::string root;
    return root;
}

} // namespace

std::string InstallRoot() {
    std::lock_guard<std::mutex> lock(rootMutex);
    return Root();
}

void SetInstallRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(rootMutex);
    Root() = root;
    if (!Root().empty() && Root().back() != '/') Root() += '/';
}

std::string InstallRootOf(const std::string& programPath) {
    // For "/opt/q/App/Quillmere" last is 10 and above is 6, so 7 characters remain. Testing for 0
    // keeps last - 1 from wrapping.
    size_t last = programPath.rfind('/');
    if (last == std::string::npos || last == 0) return "/";
    size_t above = programPath.rfind('/', last - 1);
    if (above == std::string::npos) return "/";
    return programPath.substr(0, above + 1);
}

std::string ProgramBanner() { return std::string("Quillmere v") + kProgramVersion; }

qm::Event& ShutdownEvent() {
    static auto* event = new qm::Event(qm::EventReset::Manual, false); // never destroyed: threads may end late
    return *event;
}

qm::Event& ReInitializeEvent() {
    static auto* event = new qm::Event(qm::EventReset::Manual, false);
    return *event;
}

std::string EngineRunFolder() { return qm::RunFolderPath(InstallRoot()); }
