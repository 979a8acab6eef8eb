#pragma once
// Small helpers shared by the spam-daemon manager's parts.
#include <cstdint>
#include <string>
#include <string_view>

// Logs numbered language text `id`, formatted with the arguments, as a
// System line.
void LogLanguageText(int id, ...);

// A wait in milliseconds for `count` units of `unitMs`; 0 or less waits
// without a time-out, and long waits stop just short of it.
uint32_t HoursOrSeconds(int count, uint32_t unitMs);

// A folder setting of section Directories with a final "/"; `fallback`
// under the installation root when the row is empty.
std::string DirectorySetting(std::string_view name, std::string_view fallback);

// The program a configuration-file setting names, else `fallback`.
std::string ProgramSetting(std::string_view name, std::string_view fallback);
