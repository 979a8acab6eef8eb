/*
 * Shows the working folders of the settings section and saves posted changes. A save first checks
 * the posted folders and creates those that do not exist, then puts them into the shared settings
 * map, stores them, rewrites the ClamAV configuration from the map and finally asks the log thread
 * and the antivirus plug-ins to reload. A refused folder throws before the map is touched, so the
 * settings in use stay as they were. Folder comparisons work on resolved paths, so that another
 * spelling or a symbolic link does not hide that two folders are the same.
 */
#include "webpages/DirectoriesPage.h"

#include "database/connection/GlobalSettings.h"
#include "database/connection/SettingsMap.h"
#include "database/connection/SmtpDB.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/files/RegistryHelpers.h"
#include "foundation/log/LogThread.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/tls/Certificate.h"
#include "platform/ConfigFile.h"
#include "screening/av/AVPlugin.h"
#include "services/Services.h"

#include <filesystem>
#include <fstream>
#include <new>

namespace fs = std::filesystem;

namespace {

constexpr const char* kDirectoriesPageSource = "DirectoriesPage.cpp";
constexpr const char* kSection = "Directories";

// The path with "." and ".." resolved and symbolic links followed as far
// as they exist, without a trailing "/".
std::string Resolved(const std::string& path) {
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(fs::path(path), error);
    // When the file system cannot be asked, only the text is normalised and links are not
    // followed. Either way "/var/x/../mail/" ends as "/var/mail" if no links are involved, and the
    // loop below keeps a lone "/" intact.
    if (error) resolved = fs::path(path).lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool IsWithin(const std::string& folder, const std::string& path) {
    // The root needs its own answer: for "/etc" the character after the prefix "/" is "e", so the
    // general test would fail.
    if (folder == "/") return true;
    // The character after the prefix must be a "/", so "/srv/tpl" contains "/srv/tpl/a" but not
    // "/srv/tpl2".
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

std::string DatabaseFile() {
    // The path of the open database counts; only when there is none is it worked out from the
    // configured setting.
    const std::string open = GetDatabasePath();
    return open.empty() ? ResolveDatabasePath(qm::GetDBPathSetting(), DatabaseInstallRoot()) : open;
}

// The file system's root is nobody's working folder: the temporary
// folder, for one, is emptied at every start.
bool IsAbsoluteFolder(const std::string& path) { return !path.empty() && path[0] == '/' && Resolved(path) != "/"; }

// What the public Templates folder may neither be nor hold.
std::vector<std::string> ProtectedPaths() {
    return {InstallRoot(), fs::path(qm::ConfigFilePath()).parent_path().string(), DatabaseFile(), CertificateFolder()};
}

// A quoted value of the daemon's configuration (quotes added only where
// missing).
std::string QuotedInDirectoriesPage(std::string text) {
    if (text.empty() || text.front() != '"') text.insert(0, 1, '"');
    // The length test stops a single quote from serving as both the opening and the closing one:
    // an empty text becomes one quote above, then gets its second here.
    if (text.size() < 2 || text.back() != '"') text += '"';
    return text;
}

} // namespace

CXMLDataClass* CDirectories::CreateInstance(CISAPIData& request) { return new (std::nothrow) CDirectories(request); }

int CDirectories::HandleRequest(PageDescriptor&) {
    RequireGlobalAdmin();
    if (m_request.IsPostXml())
        Save();
    else
        GlobalSettings(kSection).WriteXml(Document());
    return 0;
}

std::string CDirectories::ClamdConfigPath() { return InstallRoot() + "Plugins/clamav/conf/clamd.conf"; }

// Changes the caller's string: the "/" is added before the folder is looked for, and stays even if
// the result is false. With create false, a missing folder is merely reported.
bool CDirectories::ValidateFolder(std::string& path, bool create) {
    if (!IsAbsoluteFolder(path)) return false;
    if (path.back() != '/') path += '/';
    std::error_code error;
    if (fs::is_directory(path, error)) return true;
    return create && qm::CreateDirectoryPath(path);
}

// The test runs in one direction. With "/opt/app" protected, "/opt" and "/opt/app" are refused,
// but "/opt/app/Templates" passes because it does not contain the protected path. Empty entries
// are skipped.
bool CDirectories::ExposesProtectedPath(const std::string& folder, const std::vector<std::string>& protectedPaths) {
    const std::string served = Resolved(folder);
    for (const std::string& path : protectedPaths)
        if (!path.empty() && IsWithin(served, Resolved(path))) return true;
    return false;
}

void CDirectories::Refuse(const SettingRecord& record, int line) const {
    // The message names the folder, the form field the setting.
    std::string text = GetLanguageText(kTextBadFolder);
    // Only the first placeholder is filled; a text without one is shown as it stands.
    const size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, record.value);
    CStr message(text);
    throw CExceptObj(&message, record.name.c_str(), kDirectoriesPageSource, line, true, 0, 0);
}

std::vector<SettingRecord> CDirectories::CheckedRecords() {
    // Only the records of the page's names are folders; the others are
    // neither checked, created nor stored. Every folder is checked before
    // any is created.
    std::vector<SettingRecord> records;
    for (const SettingRecord& record : RecordsOfThePage(GlobalSettings(kSection))) {
        SettingRecord checked = record;
        if (!IsAbsoluteFolder(checked.value)) Refuse(checked, __LINE__);
        if (checked.value.back() != '/') checked.value += '/';
        if (checked.name == "Templates" && ExposesProtectedPath(checked.value, ProtectedPaths()))
            Refuse(checked, __LINE__);
        // Keeps the copy with the added "/", so the second loop and the stored setting both use
        // the completed path.
        records.push_back(checked);
    }
    for (SettingRecord& record : records)
        if (!ValidateFolder(record.value, true)) Refuse(record, __LINE__);
    return records;
}

void CDirectories::Save() {
    CheckPostedValues();
    const std::vector<SettingRecord> records = CheckedRecords();
    CGlobalSettingsMap& directories = GlobalSettings(kSection);
    // Must follow CheckedRecords, which throws on a bad folder; applying earlier would leave
    // refused values in the shared map.
    directories.ApplyForm(records);
    // Asked once the form's values are in the map, and kept in locals because the reloads come
    // only after the save.
    const bool logsMoved = directories.IsChanged("LogFiles");
    const bool tempMoved = directories.IsChanged("Temp");
    directories.Save(&Database());
    // Reads the folders back from the settings map, so it belongs after ApplyForm. It also
    // precedes the antivirus reload, so that the plug-ins find the new configuration in place.
    RewriteClamdConfig();
    if (logsMoved) {
        if (CLogThread* log = GetLogThread()) log->RequestReload();
    }
    const Services* services = ProgramServices();
    if ((logsMoved || tempMoved) && services && services->antivirus) services->antivirus->Reload(&Database());
}

void CDirectories::RewriteClamdConfig() {
    // Kept for the daemon's configuration beside the plug-in; failures are
    // not the page's to report.
    const std::string file = ClamdConfigPath();
    std::error_code error;
    fs::create_directories(fs::path(file).parent_path(), error);
    // Creates an empty file for the rewriting below. Append mode would not truncate a file that
    // appeared in the meantime.
    if (!fs::exists(file, error)) std::ofstream(file, std::ios::app);
    const CGlobalSettingsMap& directories = GlobalSettings(kSection);
    // Stored folders end in "/", but this value is written without it: "/var/tmp/" becomes
    // "/var/tmp" in quotes. The log folder keeps its slash because a file name is joined to it.
    std::string temp = directories.GetString("Temp");
    while (temp.size() > 1 && temp.back() == '/') temp.pop_back();
    qm::RewriteIniValue(file, "LogFile",
                        QuotedInDirectoriesPage(qm::WithTrailingSlash(directories.GetString("LogFiles")) + "clamd.log"));
    qm::RewriteIniValue(file, "TemporaryDirectory", QuotedInDirectoriesPage(temp));
}
