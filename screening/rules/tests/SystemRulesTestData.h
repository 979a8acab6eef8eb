#pragma once
// The settings sections a new database holds, as the system rules read
// them: the default-settings table, with a certifier of the tests' own.
#include "database/schema/DefaultSettings.h"
#include "foundation/config/Settings.h"

#include <cstddef>
#include <span>

namespace rulestest {

constexpr const char* kCertifier = "certifier.example.net";

// The rows of the default-settings table, for tests that vary them.
inline std::span<const DefaultSetting> NewDatabaseRows() {
    std::size_t count = 0;
    const DefaultSetting* table = DefaultSettingsTable(&count);
    return {table, count};
}

inline SettingsSectionMap NewDatabaseSections() {
    SettingsSectionMap sections;
    AddDefaultSettings(sections);
    SetSectionValue(sections, "Signing", "VBRCertifiers", kCertifier);
    SetSectionValue(sections, "VBR", "TrustedCertifiers", kCertifier);
    return sections;
}

} // namespace rulestest
