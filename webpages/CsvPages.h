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

// What the three import pages share: the upload of their kind, saved to a
// temporary file that lives for this request alone.
class CCsvImportPage : public CCSVImportExport {
public:
    CCsvImportPage(CISAPIData& request, int kind) : CCSVImportExport(request), m_kind(kind) {}
    // Imports the posted file; without one, the warning alone.
    void ImportUpload();

protected:
    // The page's own state, set once the file is known.
    virtual void PrepareImport() {}

private:
    int m_kind;
};

class CUserImport : public CCsvImportPage {
public:
    explicit CUserImport(CISAPIData& request) : CCsvImportPage(request, kImportUsers) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

protected:
    void PrepareImport() override;
};

class CListImport : public CCsvImportPage {
public:
    explicit CListImport(CISAPIData& request) : CCsvImportPage(request, kImportLists) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;

protected:
    void PrepareImport() override;
};

class CDomainImport : public CCsvImportPage {
public:
    explicit CDomainImport(CISAPIData& request) : CCsvImportPage(request, kImportDomains) {}
    static CXMLDataClass* CreateInstance(CISAPIData& request);
    int HandleRequest(PageDescriptor& page) override;
};
