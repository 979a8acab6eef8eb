#pragma once
// CCSVImportExport: the CSV files of domains, of the users of one domain and
// of one white or black list. Export writes a whole file into a text; Import
// reads an uploaded file one line at a time, creates what each line names
// through the account operations and the list data functions, with the
// caller's rights, and counts what it did. The download and import pages
// derive from it.
#include "services/XMLDataClass.h"

#include <cstdint>
#include <map>
#include <string>

class CCSVImportExport : public CXMLDataClass {
public:
    enum ImportKind : int { kImportDomains = 0, kImportUsers = 1, kImportLists = 2 };
    // Column name (as the header spells it) to its 1-based position.
    using ColumnMap = std::map<std::string, int>;

    using CXMLDataClass::CXMLDataClass;

    // Appends the file of the kind: the domains, the users of the domain,
    // or the list the query names. Another kind throws text 1299.
    void Export(int kind, int64_t domainId, std::string& out);
    void SetImportFile(CStr path);
    // Imports the file and appends "CSVImport" with the counts.
    void Import();

    // Whether the line is a header: then its known names are mapped.
    bool ParseHeader(const std::string& line);
    void ImportDomainLine(const std::string& line);
    void ImportUserLine(const std::string& line);
    void ImportListLine(const std::string& line);

    struct Counts {
        int64_t lines = 0;
        int64_t domainsImported = 0;
        int64_t domainsSkipped = 0;
        int64_t usersImported = 0;
        int64_t usersSkipped = 0;
        int64_t listsImported = 0;
        int64_t listsSkipped = 0;
    };
    const Counts& ImportCounts() const { return m_counts; }

protected:
    int m_importKind = kImportDomains;
    bool m_createDomains = false;
    int m_defaultListType = 0;
    int64_t m_defaultOwnerId = 0;

private:
    void ExportDomains(std::string& out);
    void ExportUsers(int64_t domainId, std::string& out);
    void ExportList(std::string& out);
    // The column a field position holds (upper-cased), empty for none.
    std::string ColumnAt(int position) const;
    bool MayWriteList(int listType, int64_t ownerId);
    // A line refused before its kind read it.
    void CountSkipped();
    void WriteCounts();

    CStr m_importFile;
    ColumnMap m_columns;
    Counts m_counts;
};
