#pragma once
// The configuration overview (config): every domain, every settings row
// grouped by section and domain, and every filter script, shown to a global
// administrator or handed out as "qm_config.xml". Nothing is changed.
#include "services/XMLDataClass.h"

class CSettingsEditor : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;
    void WriteConfiguration();

    // Whether a setting's value is a secret that the overview hides.
    static bool IsSecretSetting(const std::string& name);

private:
    void WriteDomains();
    void WriteSettingsRuns();
    void WriteScripts();
    bool OutbreakScannerReady() const;
};
