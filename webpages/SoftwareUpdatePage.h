#pragma once
// The software update pages (software_update, software_update_details): the
// installed and newest known versions, the settings of section Updates, an
// immediate check, and the update thread's install requests and progress.
// Global administrators only.
#include "services/XMLDataClass.h"

class IUpdateControl;

class CSoftwareUpdateGUI : public CXMLDataClass {
public:
    using CXMLDataClass::CXMLDataClass;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

private:
    IUpdateControl& Updates() const;
    void SaveSettings();
    void WriteUpdateData();
    void WriteProgress();
};
