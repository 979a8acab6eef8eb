/*
 * Answers three kinds of request: the user gauge as chart XML, the about view, and the status view
 * for whatever else is asked. HandleRequest goes by the Type parameter first and the view name
 * second, and each branch writes into the request's one document. The status view adds a server
 * part for global administrators, which can also start or stop the SMTP listener. A missing
 * database or a failed count shows up as zeros or defaults rather than as an error.
 */
#include "webpages/StatusPage.h"

#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "database/fb/FbException.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/files/Utils.h"
#include "screening/av/AVPlugin.h"
#include "services/EngineControl.h"
#include "services/PageRegistry.h"
#include "services/Services.h"
#include "services/Versions.h"
#include "webpages/PageXml.h"

#include <strings.h>

#include <climits>
#include <new>

bool GetAVPluginVersion(std::string& version) {
    // Cleared before the file check, so a missing plug-in leaves an empty text; WriteServerStatus
    // ignores the result and relies on that.
    version.clear();
    if (!qm::FileExists(InstallRoot() + "Plugins/Klav/QMAV_KlavPlugin.so")) return false;
    CAVPluginList::Instance().AddOnVersion(version);
    return true;
}

bool IsUpdateAvailable(bool checkForUpdates, const std::string& newestKnown, const std::string& newestKnownAddOn,
                       const std::string& installedAddOn) {
    // With checking switched off, versions noted earlier announce nothing. Otherwise the argument
    // order matters: a known 1.0.1 against the running 1.0.0 compares as -1 and counts as an
    // update, while equal versions do not.
    if (!checkForUpdates) return false;
    // -1: the second version is older than the first.
    return CompareVersions(newestKnown, CStatusPage::kProgramVersion) == -1 ||
           CompareVersions(newestKnownAddOn, installedAddOn) == -1;
}

void WriteUserGauge(CXmlDocument& doc, int64_t activeUsers) {
    constexpr int64_t kLimit = INT_MAX; // users are not limited
    // Cuts the fraction off: 0.75 gives 1610612735 and 0.9 gives 1932735282. Neighbouring bands
    // use the same border value, so the scale has no gap.
    const auto share = [](double part) { return int64_t(double(kLimit) * part); };
    doc.SetDocument("<chart></chart>");
    doc.FindElement("chart");
    doc.SetAttributeInt64("upperLimit", kLimit);
    doc.EnterElement();
    doc.AddElement("colorRange");
    doc.EnterElement();
    const int64_t bands[][2] = {{0, share(0.75)}, {share(0.75), share(0.9)}, {share(0.9), kLimit}};
    for (const auto& band : bands) {
        doc.AddElement("color");
        doc.SetAttributeInt64("minValue", band[0]);
        doc.SetAttributeInt64("maxValue", band[1]);
    }
    // Back up to the children of chart, so that value stands beside colorRange and not inside it.
    doc.LeaveElement();
    doc.AddElementInt64("value", activeUsers);
}

CXMLDataClass* CStatusPage::CreateInstance(CISAPIData& request) { return new (std::nothrow) CStatusPage(request); }

int CStatusPage::HandleRequest(PageDescriptor& page) {
    std::string type;
    if (m_request.GetString("Type", type, true) && type == "UserGraph") {
        // The gauge shows the user count, which only a global administrator
        // sees on the status pages.
        RequireGlobalAdmin();
        page.kind = kPageXml;
        WriteUserGauge(m_request.Document(), ActiveUsers());
    } else if (strcasecmp(m_request.View().c_str(), "about") == 0) {
        WriteAbout();
    } else {
        WriteStatus();
        // An address that started or stopped the server is no page to come
        // back to: the main frame would repeat the action.
        std::string action;
        if (m_request.GetString("StartSMTPServer", action, true) || m_request.GetString("StopSMTPServer", action, true))
            page.rememberPage = false;
    }
    return 0;
}

int64_t CStatusPage::ActiveUsers() {
    CSmtpDB* db = m_request.Database();
    // No database and a failed count both read as 0, so the page still comes up; the figure alone
    // does not tell these from a system without active users.
    if (!db) return 0;
    try {
        return CountActiveUsers(*db);
    } catch (const fb::Exception&) {
        return 0;
    }
}

void CStatusPage::WriteAbout() {
    CXmlDocument& doc = m_request.Document();
    std::string version;
    if (GetAVPluginVersion(version)) doc.AddElement("VTVersion", version);
    AddUrlsElement(doc);
}

void CStatusPage::WriteStatus() {
    CXmlDocument& doc = m_request.Document();
    WriteCallerRights(m_request);
    const int64_t userId = m_request.User().userId;
    CUserSettingsMap options(m_request.Database(), userId);
    // Without a database or a user id nothing is loaded, but WriteXml still runs.
    if (m_request.Database() && userId != 0) options.Load("UserOptions", true);
    options.WriteXml(doc, "UserOptions", userId);
    // The language option reads by its language's name.
    AddLanguageElements(doc, m_request.ProgramServices());
    AddUrlsElement(doc);
    if (m_request.User().isGlobalAdmin) WriteServerStatus();
}

void CStatusPage::WriteServerStatus() {
    CXmlDocument& doc = m_request.Document();
    using Action = IEngineControl::ListenerAction;
    std::string ignored;
    Action action = Action::None;
    // The parameter's presence decides, its text is dropped. Start is looked for first and wins if
    // both are sent.
    if (m_request.GetString("StartSMTPServer", ignored, true))
        action = Action::Start;
    else if (m_request.GetString("StopSMTPServer", ignored, true))
        action = Action::Stop;
    // Links change the server: without the session's token nothing happens.
    if (action != Action::None) RequireToken();
    IEngineControl::ListenerState listener;
    const Services* services = m_request.ProgramServices();
    // Called with Action::None too, since this call also fills in the listener's state. Without an
    // engine service the state keeps its initial values.
    if (services && services->engine) services->engine->ControlSmtpListener(action, listener);

    int64_t domains = 0;
    if (CSmtpDB* db = m_request.Database()) {
        try {
            domains = CountDomains(*db);
        } catch (const fb::Exception&) {
            domains = 0;
        }
    }
    doc.AddElementInt64("DomainCount", domains);
    doc.AddElementInt64("UserCount", ActiveUsers());
    doc.AddElementInt("SMTPServiceIsRunning", listener.running ? 1 : 0);
    doc.AddElementInt("LowDiskDisabled", listener.lowDiskStop ? 1 : 0);

    CSettingsMap updates(m_request.Database(), 0);
    // Not loaded without a database; CheckForUpdates then falls back to false and UpdateAvailable
    // is 0.
    if (m_request.Database()) updates.Load("Updates", 0, true);
    std::string addOn;
    GetAVPluginVersion(addOn);
    const bool available =
        IsUpdateAvailable(updates.GetBool("CheckForUpdates", false), updates.GetString("NewestKnownVersion"),
                          updates.GetString("NewestKnownVersionVT"), addOn);
    doc.AddElementInt("UpdateAvailable", available ? 1 : 0);
}
