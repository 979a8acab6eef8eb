#pragma once
// The configuration overview (config): every domain, every settings row
// grouped by section and domain, and every filter script, shown to a global
// administrator or handed out as "qm_config.xml". A value whose description
// marks it as a secret is masked in both. Nothing is changed.
#include "services/XMLDataClass.h"

class CSettingsEditor : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;
    void WriteConfiguration();

private:
    void WriteDomains();
    void WriteSettingsRuns();
    void WriteScripts();
    bool OutbreakScannerReady() const;
};
