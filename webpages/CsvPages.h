#pragma once
// The download page (a CSV file of the domains, of one domain's users or of
// one white or black list) and the three import pages, which take an
// uploaded CSV file, import it and show the counts.
#include "webpages/CSVImportExport.h"

#include <string>

class CDownload : public CCSVImportExport {
public:
    using CCSVImportExport::CCSVImportExport;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

    void ReadParameters();
    void BuildContent();
    void SetDescriptor(PageDescriptor& page) const;

private:
    std::string m_data;
    std::string m_format;
    std::string m_content;
};

// What the three import pages share: the upload, saved to a temporary file
// that lives for this request alone.
class CCsvImportPage : public CCSVImportExport {
public:
    using CCSVImportExport::CCSVImportExport;

protected:
    // Imports the posted file as the kind; false when none was posted.
    bool ImportUpload(int kind);
    // The page's own state, set once the file is known.
    virtual void PrepareImport() {}
};

class CUserImport : public CCsvImportPage {
public:
    using CCsvImportPage::CCsvImportPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;
    void ImportUpload();

protected:
    void PrepareImport() override;
};

class CListImport : public CCsvImportPage {
public:
    using CCsvImportPage::CCsvImportPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;
    void ImportUpload();

protected:
    void PrepareImport() override;
};

class CDomainImport : public CCsvImportPage {
public:
    using CCsvImportPage::CCsvImportPage;
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;
    void ImportUpload();
};
