#pragma once
// Where the program writes text meant for a developer watching it run (the
// Windows debugger output): standard error, each call in one piece.
#include <string_view>

namespace qm {

void DebugOutput(std::string_view text);

} // namespace qm
