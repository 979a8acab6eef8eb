#pragma once
// The backup page as the controller sees it: CBurp over one web request,
// its requested download answered as a file.
#include "services/XMLDataClass.h"
#include "webpages/Burp.h"

class CBurpPage : public CXMLDataClass, private CBurpRequest {
public:
    explicit CBurpPage(CISAPIData& request) : CXMLDataClass(request) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);

    int HandleRequest(PageDescriptor& page) override;

private:
    // A GET that starts a job, restores or deletes: it must carry the token.
    bool ChangesByGet() const;
    CSmtpDB& Connection() override;
    std::string View() const override { return m_request.View(); }
    bool IsPost() const override { return m_request.IsPost(); }
    bool PostsSettings() const override { return !m_request.SettingRecords().empty(); }
    std::vector<SettingRecord> PostedSettings() const override;
    bool GetParam(const char* name, std::string& value) const override;
    bool IsGlobalAdmin() const override { return m_request.User().isGlobalAdmin; }
    bool SaveUploadedFile(const char* field, std::string& tempPath, std::string& browserFileName) override;
    CXmlDocument& Document() override { return m_request.Document(); }
    CGlobalSettingsMap& BackupSettings() override;
};
