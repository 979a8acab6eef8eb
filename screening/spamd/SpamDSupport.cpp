/*
 * Helpers that log numbered texts, turn counts into wait times and read folder and program
 * settings with a fallback. They keep no state of their own.
 */
#include "screening/spamd/SpamDSupport.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/config/EngineServices.h"
#include "foundation/log/Log.h"
#include "foundation/text/Str.h"
#include "platform/ConfigFile.h"
#include "platform/Wait.h"

#include <cstdarg>

void LogLanguageText(int id, ...) {
    CStr format;
    format.LoadStringId(id);
    va_list args;
    va_start(args, id);
    CStr text;
    text.FormatV(format.c_str(), args);
    va_end(args);
    LogLine(text.c_str(), LogSystem);
}

uint32_t HoursOrSeconds(int count, uint32_t unitMs) {
    if (count <= 0) return qm::kInfinite;
    const uint64_t ms = uint64_t(count) * unitMs;
    // The product is formed in 64 bits so it cannot wrap: 1200 hours give 4320000000 ms, too much
    // for 32 bits, and become the longest finite wait instead of an endless one.
    return ms >= qm::kInfinite ? qm::kInfinite - 1 : uint32_t(ms);
}

std::string DirectorySetting(std::string_view name, std::string_view fallback) {
    std::string folder = GlobalSettings("Directories").GetString(name);
    if (folder.empty()) folder = InstallRoot() + std::string(fallback);
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

std::string ProgramSetting(std::string_view name, std::string_view fallback) {
    return qm::ConfigFile().GetString(name, fallback);
}
