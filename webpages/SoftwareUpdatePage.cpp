/*
 * Shows the state of software updates and takes orders for them, for global administrators. The
 * overview page accepts posts that save the Updates section and may ask for an immediate check;
 * the other view starts an install or reports how far one has got. Checks and installs are carried
 * out by the update control, which this code only asks and queries. Every completed request ends
 * by loading the shared section again and writing it out, so a save is already visible in its own
 * reply.
 */
#include "webpages/SoftwareUpdatePage.h"

#include "database/connection/GlobalSettings.h"
#include "foundation/config/EngineServices.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/xml/XmlDocument.h"
#include "services/Services.h"
#include "services/UpdateControl.h"
#include "services/Versions.h"
#include "webpages/PageXml.h"
#include "webpages/SettingsPage.h"
#include "webpages/StatusPage.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

constexpr const char* kSoftwareUpdatePageSource = "SoftwareUpdatePage.cpp";
constexpr double kBytesPerMegabyte = 1048576.0;

// -1: the stored version is newer than the installed one.
bool IsNewer(const std::string& stored, const std::string& installed) {
    return CompareVersions(stored, installed) == -1;
}

// The width of 5 pads small values on the left: 1572864 bytes give " 1.50".
std::string Megabytes(int bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%5.2f", static_cast<double>(static_cast<float>(bytes / kBytesPerMegabyte)));
    return text;
}

// A missing or unreadable size counts as 0 bytes, since strtoll returns 0 when it finds no number.
std::string SizeText(const std::string& stored) {
    CStr size;
    size.FormatBytes(std::strtoll(stored.c_str(), nullptr, 10), true);
    return size.c_str();
}

} // namespace

CXMLDataClass* CSoftwareUpdateGUI::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CSoftwareUpdateGUI(request);
}

// Throws when there is no update control, so callers may use the reference without a test.
IUpdateControl& CSoftwareUpdateGUI::Updates() const {
    const Services* services = m_request.ProgramServices();
    if (!services || !services->updates) throw CExceptObj(CStr("No update check in this program"), kSoftwareUpdatePageSource, __LINE__);
    return *services->updates;
}

int CSoftwareUpdateGUI::HandleRequest(PageDescriptor&) {
    // Installs, saved settings and network checks are an administrator's.
    RequireGlobalAdmin();
    const bool overview = m_request.View() == "software_update";
    std::string action;
    m_request.GetString("Action", action, true);
    if (!overview) {
        if (action == "downloadQM" || action == "downloadVT") {
            // This branch also runs without a post, so the token has to be checked before an
            // install is started.
            RequireToken();
            Updates().StartInstall(action == "downloadVT");
        } else if (action == "downloadCheck") {
            WriteProgress();
        }
    } else if (m_request.IsPostXml()) {
        // UpdateNow does not replace the save: the check is asked for, and then the posted
        // settings are stored as with any other post.
        if (action == "UpdateNow") {
            CSmtpDB* db = m_request.Database();
            if (db) Updates().CheckNow(*db);
        }
        SaveSettings();
    }
    WriteUpdateData();
    return 0;
}

void CSoftwareUpdateGUI::SaveSettings() {
    // The shared section is refreshed first, so that the nightly check reads
    // what is saved here.
    if (!m_request.Database()) return;
    const CSettingDescriptions descriptions = CSettingDescriptions::InUse(m_request.ProgramServices());
    // Stands before the shared section is touched, so a refused value ends the request with the
    // settings as they were.
    CheckPostedSettingValues(*this, *m_request.Database(), m_request.SettingRecords(), descriptions);
    CGlobalSettingsMap& updates = GlobalSettings("Updates");
    updates.Load(m_request.Database(), "Updates");
    // The names to accept are taken partly from the values the map holds, so the Load above has to
    // come first.
    updates.ApplyForm(RecordsOfThePage(m_request.SettingRecords(), updates, descriptions));
    updates.Save(m_request.Database());
}

void CSoftwareUpdateGUI::WriteUpdateData() {
    CXmlDocument& doc = m_request.Document();
    CGlobalSettingsMap& updates = GlobalSettings("Updates");
    updates.Load(m_request.Database(), "Updates");
    updates.WriteXml(doc);
    std::string addOnVersion;
    if (GetAVPluginVersion(addOnVersion)) doc.AddElement("VTVersion", addOnVersion);
    if (IsNewer(updates.GetString("NewestKnownVersion"), kProgramVersion)) {
        doc.AddElement("QMUpdateAvailable", "1");
        doc.AddElement("NewestKnownSize", SizeText(updates.GetString("NewestKnownSize")));
    }
    if (IsNewer(updates.GetString("NewestKnownVersionVT"), addOnVersion)) {
        doc.AddElement("VTUpdateAvailable", "1");
        doc.AddElement("NewestKnownSizeVT", SizeText(updates.GetString("NewestKnownSizeVT")));
    }
    AddUrlsElement(doc);
}

void CSoftwareUpdateGUI::WriteProgress() {
    CXmlDocument& doc = m_request.Document();
    IUpdateControl& updates = Updates();
    const std::string messages = updates.Messages();
    // The order of the tests sets the priority. A message hides every other state, and the last
    // branch is reached only when the control is busy but not installing, which is the download.
    if (!messages.empty()) {
        doc.AddElement("Error", messages);
    } else if (!updates.IsBusy() && !updates.IsInstalling()) {
        doc.AddElement("Finished", "1");
    } else if (updates.IsInstalling()) {
        doc.AddElement("Installing", "1");
    } else {
        doc.AddElement("Downloading", "1");
        int total = 0, reached = 0;
        updates.DownloadProgress(total, reached);
        doc.AddElement("Downloaded", Megabytes(reached));
        doc.AddElement("Total", Megabytes(total));
        // The test for 0 avoids a division by zero before the total is known. The result is cut,
        // not rounded: 2 of 3 bytes give 66.
        const int progress = total != 0 && reached != 0 ? int(double(reached) / double(total) * 100.0) : 0;
        doc.AddElement("Progress", std::to_string(progress));
    }
}
