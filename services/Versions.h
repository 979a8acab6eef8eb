#pragma once
// Version numbers as the update check records them and the status pages
// compare them.
#include <string>

// -1 when `current` is older than `candidate`, 1 when newer, 0 when equal.
// The dot-separated numbers are compared one by one (a missing one counts 0);
// on equal numbers a version with a letter suffix is older than the plain one.
int CompareVersions(const std::string& candidate, const std::string& current);
