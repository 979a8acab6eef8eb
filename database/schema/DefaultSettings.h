#pragma once
// The settings a new database starts with: the constant default-settings
// table, the working folders under the installation root and the randomised
// minutes of the antivirus updates.
#include "foundation/config/Settings.h"

#include <cstddef>
#include <string>

class CSmtpDB;

struct DefaultSetting {
    const char* section;
    const char* name;
    const char* value;
};

// Placeholders a new installation starts with until the administrator sets
// the real ones.
inline constexpr const char* kDefaultFirstDomainName = "example.com";
inline constexpr const char* kDefaultVbrCertifier = "dnswl.org";
inline constexpr const char* kDefaultSpamRuleUpdateUrl =
    "https://updates.quillmere.example/quillmere/updates/spamassassin/update_en.ini";

// The default-settings table in its order; *count receives its length.
const DefaultSetting* DefaultSettingsTable(std::size_t* count);

// The default-settings table added to sections, as the rule builders see a
// new database (without the folders and the update offsets).
void AddDefaultSettings(SettingsSectionMap& sections);

// The minute of each hour ("%02d") and the time of day ("%02d:%02d") at
// which antivirus updates run, drawn from the calling thread's generator.
std::string RandomHourlyOffset();
std::string RandomDailyOffset();

// Writes the default-settings table as global rows, also adding each row to
// sections; then the nine Directories rows under installRoot (which ends in
// "/") and the two VirusUpdates offsets. Database errors are not caught.
void WriteDefaultSettings(CSmtpDB& db, const std::string& installRoot, SettingsSectionMap& sections);
