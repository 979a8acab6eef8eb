#pragma once
// The settings of the nightly overview mail: its section of the global
// settings and the two global lists of added and excluded recipients. Only
// a global administrator may see or change them.
#include "services/XMLDataClass.h"

#include <string>
#include <vector>

class CScheduledReportGUI : public CXMLDataClass {
public:
    explicit CScheduledReportGUI(CISAPIData& request) : CXMLDataClass(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;
    void ShowSettings();
    void SaveSettings();

    // The posted list's entries trimmed, empty ones dropped. Throws
    // CExceptObj naming the list when it is missing, naming the value when
    // one is no e-mail address.
    std::vector<std::string> ReadAddressList(const char* name);
};
