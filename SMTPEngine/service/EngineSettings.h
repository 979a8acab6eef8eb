#pragma once
// The engine's global settings: the shared section maps of
// database/connection/GlobalSettings.h, loaded by the engine thread at start
// and at every re-initialisation and read by every engine thread.
#include "database/connection/GlobalSettings.h"

class CSmtpDB;

// Loads the sections the engine reads; then gives Setup its default language
// and country when they are empty.
void LoadEngineSettings(CSmtpDB& db);
