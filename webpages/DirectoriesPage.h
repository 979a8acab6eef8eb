#pragma once
// CDirectories: the working folders of section Directories. Every posted
// folder is checked (and created) before anything is saved; the ClamAV
// configuration follows the log and temporary folders, and a moved folder
// makes the log writer and the antivirus plug-ins pick it up.
#include "webpages/SettingsPage.h"

#include <string>
#include <vector>

class CDirectories : public CSettingsPage {
public:
    using CSettingsPage::CSettingsPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

    static constexpr int kTextBadFolder = 1499;

    // "<root>/Plugins/clamav/conf/clamd.conf".
    static std::string ClamdConfigPath();
    // The folder as saved ("/" at its end); false for a relative path, the
    // file system's root or a folder that cannot be created.
    static bool ValidateFolder(std::string& path, bool create);
    // Whether the folder is, or holds, a path the public Templates folder
    // may not serve.
    static bool ExposesProtectedPath(const std::string& folder, const std::vector<std::string>& protectedPaths);

private:
    void Save();
    std::vector<SettingRecord> CheckedRecords();
    void RewriteClamdConfig();
    [[noreturn]] void Refuse(const SettingRecord& record, int line) const;
};
