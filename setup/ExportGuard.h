#pragma once
// The last stop of an exception on its way out of an exported C function:
// the installer that called it cannot catch it, and the process must not end
// over it. It is reported like any failure, and the export answers the value
// it answers for a failure.
#include "setup/SetupErrors.h"

#include <exception>

namespace qmsetup {

// Reports a failure that left the export's work; a callback that throws
// again gets the line on standard error only.
void ReportEscaped(const SetupErrors& errors, const char* caller, const char* text) noexcept;

template <class Result, class Work>
Result Guarded(const SetupErrors& errors, const char* caller, Result failed, Work&& work) noexcept {
    try {
        return work();
    } catch (const std::exception& e) {
        ReportEscaped(errors, caller, e.what());
    } catch (...) {
        ReportEscaped(errors, caller, "unknown failure");
    }
    return failed;
}

} // namespace qmsetup
