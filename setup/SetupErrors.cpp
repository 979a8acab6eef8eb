#include "setup/SetupErrors.h"

#include "platform/DebugOutput.h"

#include <atomic>
#include <string>

namespace qmsetup {

namespace {
std::atomic<SetupErrorCallback> g_callback{nullptr};
}

void SetErrorCallback(SetupErrorCallback callback) { g_callback = callback; }

void ReportSetupError(std::string_view caption, std::string_view text) {
    std::string line = "QMSetup: ";
    line.append(caption).append(": ").append(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    qm::DebugOutput(line);
    if (SetupErrorCallback callback = g_callback.load()) {
        const std::string captionText(caption), messageText(text);
        callback(captionText.c_str(), messageText.c_str());
    }
}

} // namespace qmsetup
