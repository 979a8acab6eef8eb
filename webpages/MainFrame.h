#pragma once
// The main frame: the page every logged-on user sees first, with the
// caller's rights and the page its work area shows.
#include "services/XMLDataClass.h"

#include <string>

// "$" encodes the query of a right pane: the first becomes "?", every
// later one "&".
std::string DecodeRightPane(std::string pane);

class CMainFrame : public CXMLDataClass {
public:
    explicit CMainFrame(CISAPIData& request) : CXMLDataClass(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;
};
