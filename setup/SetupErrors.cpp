/*
 * Turns a caption and text into one debug line, then hands the same pair to the registered
 * callback, if there is one.
 */
#include "setup/SetupErrors.h"
#include "setup/ExportGuard.h"

#include "platform/DebugOutput.h"

#include <cstdio>
#include <string>

namespace qmsetup {

void SetupErrors::Report(std::string_view caption, std::string_view text) const {
    std::string line = "QMSetup: ";
    line.append(caption).append(": ").append(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    qm::DebugOutput(line);
    // The pointer is loaded once, so a concurrent SetCallback(nullptr) cannot clear it between the
    // test and the call.
    if (SetupErrorCallback callback = callback_.load()) {
        const std::string captionText(caption), messageText(text);
        callback(captionText.c_str(), messageText.c_str());
    }
}

void ReportEscaped(const SetupErrors& errors, const char* caller, const char* text) noexcept {
    try {
        errors.Report(caller, text);
    } catch (...) {
        std::fprintf(stderr, "QMSetup: %s: %s\n", caller, text);
    }
}

} // namespace qmsetup
