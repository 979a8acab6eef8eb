#include "setup/SetupErrors.h"

#include "platform/DebugOutput.h"

#include <string>

namespace qmsetup {

void SetupErrors::Report(std::string_view caption, std::string_view text) const {
    std::string line = "QMSetup: ";
    line.append(caption).append(": ").append(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    qm::DebugOutput(line);
    if (SetupErrorCallback callback = callback_.load()) {
        const std::string captionText(caption), messageText(text);
        callback(captionText.c_str(), messageText.c_str());
    }
}

} // namespace qmsetup
