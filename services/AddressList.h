#pragma once
// The listeners' address and port settings are comma-separated lists.
#include <string>
#include <vector>

// "25, 2525" -> {"25", "2525"}; a quoted part may hold commas, blanks are
// dropped.
std::vector<std::string> SplitAddressList(const std::string& text);
