/*
 * Fills the main frame with the pane to open, the caller's rights and whether the scanner is
 * ready. A pane named in the request wins over the last page remembered for the browser.
 */
#include "webpages/MainFrame.h"

#include "screening/av/TScanner.h"
#include "services/PageRegistry.h"
#include "webpages/PageXml.h"

#include <new>

// For example, "list$user=5$page=2" becomes "list?user=5&page=2"; text without a "$" comes back
// unchanged.
std::string DecodeRightPane(std::string pane) {
    bool first = true;
    for (char& c : pane) {
        if (c != '$') continue;
        c = first ? '?' : '&';
        first = false;
    }
    return pane;
}

CXMLDataClass* CMainFrame::CreateInstance(CISAPIData& request) { return new (std::nothrow) CMainFrame(request); }

int CMainFrame::HandleRequest(PageDescriptor&) {
    // Other spellings that reach this page get the bare frame.
    if (m_request.View() != "main") return 0;
    std::string pane;
    if (m_request.GetString("rightpane", pane, true) && !pane.empty())
        pane = DecodeRightPane(pane);
    else
        pane = m_request.Browser().lastPage;
    CXmlDocument& doc = m_request.Document();
    doc.AddElement("rightpane", pane);
    WriteCallerRights(m_request);
    doc.AddElement("UseOutbreakProtection", CTScanner::Instance().IsReady() ? "1" : "0");
    return 0;
}
