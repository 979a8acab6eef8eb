#pragma once
// The backup page: lists, downloads, uploads, deletes and restores the
// backup files, starts and polls jobs, and saves the Backup settings. It
// serves the views "backup", "burp_post", "restore", "restore_ajax" and
// "restore_progress"; the web layer hands it the request through
// CBurpRequest and turns a requested download into its file response.
#include "database/connection/SettingsMap.h"

#include <string>
#include <vector>

class CSmtpDB;
class CXmlDocument;

// What the page needs of one web request.
class CBurpRequest {
public:
    virtual ~CBurpRequest() = default;
    virtual CSmtpDB& Connection() = 0;
    // The requested page name (the view).
    virtual std::string View() const = 0;
    virtual bool IsPost() const = 0;
    // The request posts a settings document; its records of the names the
    // page has (it stores no other), once its values are checked (a value
    // the save cannot take ends the request).
    virtual bool PostsSettings() const = 0;
    virtual std::vector<SettingRecord> PostedSettings() const = 0;
    // A query parameter; false when absent.
    virtual bool GetParam(const char* name, std::string& value) const = 0;
    virtual bool IsGlobalAdmin() const = 0;
    // Copies a form file field into a new temporary file; false when the
    // request holds no such field.
    virtual bool SaveUploadedFile(const char* field, std::string& tempPath, std::string& browserFileName) = 0;
    // The page's document.
    virtual CXmlDocument& Document() = 0;
    // The process-wide global Backup section.
    virtual CGlobalSettingsMap& BackupSettings() = 0;
};

// A file the page answers with instead of its document.
struct BurpDownload {
    bool requested = false;
    std::string path;
    std::string name;
    std::string contentType;
};

class CBurp {
public:
    explicit CBurp(CBurpRequest& request);
    virtual ~CBurp() = default;

    // Throws CExceptObj (language text 1141) unless the caller is a global
    // administrator, and (text 1589, the parameter as form field) for a
    // download or restore of a key that is not in the list. Returns 0.
    virtual int HandleRequest(BurpDownload& download);

    const std::string& ListFile() const { return m_listFile; }

private:
    void Upload();
    void WriteList();

    CBurpRequest& m_request;
    std::string m_folder;
    std::string m_listFile;
};
