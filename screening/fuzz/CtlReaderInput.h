#pragma once
// One fuzz input of the control-file reader: any bytes are read as a control
// file. Writing what was read and reading it again keeps the sections; after
// one such pass (which blanks NULs) the text is a fixed point.
#include "screening/ctl/CtlFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace ctlfuzz {

inline void Check(bool condition) {
    if (!condition) std::abort();
}

inline void RunInput(const uint8_t* data, size_t size) {
    CtlRecord first;
    ParseCtlText(std::string_view(reinterpret_cast<const char*>(data), size), first);
    for (const CCtlParameters& recipient : first.recipients) (void)recipient.GetInt64("filterid");
    (void)first.parameters.GetScore(0.0f);

    CtlRecord second;
    ParseCtlText(CtlFileText(first.parameters, first.recipients, 0), second);
    Check(second.recipients.size() == first.recipients.size());

    CtlRecord third;
    ParseCtlText(CtlFileText(second.parameters, second.recipients, 1), third);
    Check(third.parameters == second.parameters);
    Check(third.recipients == second.recipients);
}

} // namespace ctlfuzz
