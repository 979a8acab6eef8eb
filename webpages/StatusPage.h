#pragma once
// The status pages: "about" (versions and links), "dashboard" and
// "myaccount" (the caller's settings; for a global administrator the SMTP
// listener's controls, counts and whether an update is known), and the
// active-user gauge as raw chart XML.
#include "foundation/config/EngineServices.h"
#include "services/XMLDataClass.h"

#include <string>

// The outbreak add-on plug-in's version: false when its file is missing;
// an installed plug-in that is not loaded has an empty version.
bool GetAVPluginVersion(std::string& version);

// Whether section Updates announces something newer than what runs: the
// program (1.0.0) first, then the add-on (an empty installed version makes
// every known one newer).
bool IsUpdateAvailable(bool checkForUpdates, const std::string& newestKnown, const std::string& newestKnownAddOn,
                       const std::string& installedAddOn);

// The gauge document: "chart" with the upper limit, three colour bands and
// the value.
void WriteUserGauge(CXmlDocument& doc, int64_t activeUsers);

class CStatusPage : public CXMLDataClass {
public:
    // The program's one version text.
    static constexpr const char* kProgramVersion = ::kProgramVersion;

    explicit CStatusPage(CISAPIData& request) : CXMLDataClass(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

private:
    void WriteAbout();
    void WriteStatus();
    void WriteServerStatus();
    int64_t ActiveUsers();
};
