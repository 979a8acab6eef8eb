/*
 * Answers one request for the backup page. The administrator check comes first, then a posted
 * settings document, then an uploaded file; other requests are told apart by view and query
 * parameters, which start or poll a job or work on the backup list. The list file ties the
 * branches together: downloads and restores send a key, and its path is looked up there, while
 * uploads add an entry to it. An answer is either the page's document or a filled BurpDownload.
 */
#include "webpages/Burp.h"

#include "database/backup/BurpList.h"
#include "database/backup/BurpThread.h"
#include "foundation/config/EngineServices.h"
#include "foundation/files/FileHelpers.h"
#include "foundation/log/Log.h"
#include "foundation/text/ExceptObj.h"
#include "foundation/text/Str.h"
#include "foundation/xml/XmlDocument.h"

#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;

namespace {

constexpr int kAccessDeniedText = 1141;
constexpr int kInvalidArgumentText = 1589;

[[noreturn]] void ThrowInvalidParameter(const char* name) {
    const CStr message(kInvalidArgumentText);
    throw CExceptObj(&message, name, __FILE__, __LINE__, false, 0, 0);
}

// Blanks around a key are cut and empty pieces dropped, so "a, b,,c" gives "a", "b" and "c". Empty
// text gives no keys.
std::vector<std::string> SplitKeys(const std::string& text) {
    std::vector<std::string> keys;
    std::stringstream in(text);
    std::string key;
    while (std::getline(in, key, ',')) {
        const auto first = key.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        keys.push_back(key.substr(first, key.find_last_not_of(' ') - first + 1));
    }
    return keys;
}

std::string OwnName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Moves the uploaded file into place, replacing a file of the same name.
bool MoveFile(const std::string& from, const std::string& to) {
    // The error_code overloads report failure without throwing, so Upload can still log it and
    // remove the temporary file.
    std::error_code ec;
    fs::rename(from, to, ec);
    if (!ec) return true;
    // The temporary folder may lie on another file system.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    // After a failed copy the source is still in place, and the caller has to remove it.
    if (ec) return false;
    fs::remove(from, ec);
    return true;
}

} // namespace

// The list file's path is made from m_folder, so m_folder has to stay declared before m_listFile
// in the class: members are initialised in that order.
CBurp::CBurp(CBurpRequest& request)
    : m_request(request), m_folder(BackupFolder(request.Connection())), m_listFile(BackupListFile(m_folder)) {}

int CBurp::HandleRequest(BurpDownload& download) {
    if (!m_request.IsGlobalAdmin()) {
        const CStr message(kAccessDeniedText);
        throw CExceptObj(&message, nullptr, __FILE__, __LINE__, true, 0, 0);
    }
    // Tested ahead of the plain POST, which is taken for an upload.
    if (m_request.PostsSettings()) {
        CGlobalSettingsMap& settings = m_request.BackupSettings();
        settings.ApplyForm(m_request.PostedSettings());
        settings.Save(&m_request.Connection());
        return 0;
    }
    if (m_request.IsPost()) {
        Upload();
        return 0;
    }

    CXmlDocument& doc = m_request.Document();
    m_request.BackupSettings().WriteXml(doc);
    CBurpThread& job = GetBurpThread();
    std::string value;
    if (m_request.View() == "burp_post") {
        // Polling leaves the job alone, and a request that finds a job running starts no second
        // one but still answers "Yes".
        bool running = job.IsRunning();
        std::string status;
        if (m_request.GetParam("statuscheck", value)) {
            job.GetStatusText(status);
        } else if (!running) {
            if (m_request.GetParam("export", value))
                job.StartExport();
            else
                job.StartBackup();
            running = true;
        }
        doc.AddElement("Backup", status);
        doc.SetAttribute("Running", running ? "Yes" : "No");
        return 0;
    }

    CBackupList list(m_listFile);
    if (m_request.GetParam("restorationCheck", value)) {
        // The engine answers again only once its re-initialisation has ended.
        doc.AddElement("Restoration");
        doc.SetAttribute("Finished", "Yes");
    } else if (m_request.GetParam("download", value)) {
        const std::string path = list.PathOfKey(value);
        if (path.empty()) ThrowInvalidParameter("download");
        // Set once the key has been found; the caller then sends the file in place of the
        // document.
        download.requested = true;
        download.path = path;
        download.name = OwnName(path);
        download.contentType = "application/octet-stream";
    } else if (m_request.GetParam("restore", value)) {
        const std::string path = list.PathOfKey(value);
        if (path.empty()) ThrowInvalidParameter("restore");
        // The pending restore is written before the event is set, so the re-initialisation can
        // find it. If the write fails, the event stays unset and the engine carries on.
        if (!list.SetPendingRestore(path))
            LogFormat(LogSystem, "Unable to write the backup list %s", m_listFile.c_str());
        else
            ReInitializeEvent().Set();
    } else {
        if (m_request.GetParam("delete", value)) {
            std::string selected;
            // "delete" just picks the action; the keys come from "Selected". When that is absent
            // the text stays empty and no key is passed on.
            m_request.GetParam("Selected", selected);
            list.DeleteKeys(SplitKeys(selected));
        }
        WriteList();
    }
    return 0;
}

void CBurp::WriteList() {
    CXmlDocument& doc = m_request.Document();
    struct Shown {
        std::string key, name;
        int64_t size;
    };
    std::vector<Shown> shown;
    for (const BackupListEntry& entry : CBackupList(m_listFile).Entries()) {
        // An entry whose file is gone is left out of the page, but its entry in the list file is
        // not touched.
        if (entry.path.empty() || !qm::FileExists(entry.path)) continue;
        shown.push_back({entry.key, OwnName(entry.path), qm::GetFileSize64(entry.path)});
    }
    doc.AddElement("Backups");
    // The children are collected beforehand, so the element is entered only when there is
    // something to put into it.
    if (!shown.empty()) {
        doc.EnterElement();
        for (const Shown& s : shown) {
            doc.AddElement("Backup", s.name);
            // This is the key that a later download, restore or delete request sends back.
            doc.SetAttribute("ID", s.key);
            doc.SetAttributeInt64("Size", s.size);
            doc.SetAttribute("Date", BackupDateOfName(s.name));
        }
        doc.LeaveElement();
    }
    // Stands beside "Backups", not inside it, and carries the job state instead of a file.
    doc.AddElement("Backup");
    doc.SetAttribute("Running", GetBurpThread().IsRunning() ? "Yes" : "No");
}

void CBurp::Upload() {
    std::string tempPath, name;
    if (!m_request.SaveUploadedFile("Restorefile", tempPath, name)) return;
    std::error_code ec;
    // Only a plain backup or export name: nothing the browser sends may
    // place a file outside the backup folder.
    if (!IsBackupFileName(name)) {
        fs::remove(tempPath, ec);
        return;
    }
    qm::CreateDirectoryPath(m_folder);
    // Joined without a separator, so m_folder has to end in one.
    const std::string target = m_folder + name;
    // Asked before the move, because afterwards the target exists either way. A file that replaces
    // one of the same name gets no second list entry.
    const bool existed = qm::FileExists(target);
    if (!MoveFile(tempPath, target)) {
        LogFormat(LogSystem, "Unable to store the uploaded backup %s", target.c_str());
        fs::remove(tempPath, ec);
        return;
    }
    if (!existed && !CBackupList(m_listFile).Add(target))
        LogFormat(LogSystem, "Unable to write the backup list %s", m_listFile.c_str());
}
