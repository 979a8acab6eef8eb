#pragma once
#include <string>

namespace qm {

// The full path of the running program file (empty when it cannot be read).
std::string ExecutablePath();

} // namespace qm
