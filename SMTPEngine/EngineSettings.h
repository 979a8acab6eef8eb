#pragma once
// The engine's global settings sections, loaded by the engine thread at
// start and at every re-initialisation and read by every engine thread.
// Each section is a shared map with its own lock.
#include "database/connection/SettingsMap.h"

#include <string_view>

class CSmtpDB;

// The section of that name; an empty map when it was never loaded.
CGlobalSettingsMap& EngineSection(std::string_view section);
// Loads the sections the engine reads, in their fixed order; then gives
// Setup its default language and country when they are empty.
void LoadEngineSettings(CSmtpDB& db);
