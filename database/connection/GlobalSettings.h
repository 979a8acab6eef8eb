#pragma once
// The process-wide global settings: one CGlobalSettingsMap per section name,
// existing from first use, empty until loaded. The engine loads them at
// start and at re-initialisation; tests load the sections they use.
#include "database/connection/SettingsMap.h"

#include <string_view>

class CSmtpDB;

// The shared map of a global section (names compare exactly).
CGlobalSettingsMap& GlobalSettings(std::string_view section);

// Loads every global section the engine keeps from the database; false when
// one failed to load.
bool LoadGlobalSettingsSections(CSmtpDB* db);
