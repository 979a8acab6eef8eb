/*
 * Reloads the global sections from the database, hands the SSLTLS section to the certificate code
 * and saves defaults for an empty language or country.
 */
#include "SMTPEngine/service/EngineSettings.h"

#include "foundation/tls/Certificate.h"
#include "foundation/tls/SSLSocketGlobals.h"

void LoadEngineSettings(CSmtpDB& db) {
    // Comes first: the certificate step and the defaults below work on these loaded maps.
    LoadGlobalSettingsSections(&db);
    // The server certificate of STARTTLS and the implicit-TLS port.
    SetCertificateSettings(&GlobalSettings("SSLTLS"));
    GetServerCertificate(GetSspiFunctionTable());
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
