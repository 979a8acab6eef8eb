/*
 * Loads the sections first, then fills an empty Setup language or country and saves each default
 * through the same database.
 */
#include "SMTPEngine/EngineSettings.h"

void LoadEngineSettings(CSmtpDB& db) {
    LoadGlobalSettingsSections(&db);
    CGlobalSettingsMap& setup = GlobalSettings("Setup");
    if (setup.GetString("Language").empty()) {
        setup.SetString("Language", "en");
        setup.Save(&db);
    }
    if (setup.GetString("Country").empty()) {
        setup.SetString("Country", "us");
        setup.Save(&db);
    }
}
