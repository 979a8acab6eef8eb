#pragma once
// CTextExtraction: the text of an attachment for the body tests, and the
// limits that bound how much of a message those tests read.
//
// Attachments are hostile input to complex parsers, so nothing here parses a
// document in the gateway's own process: each file goes to a child program
// (QMTextExtract or a Debian tool) started from an argument vector, with a
// wall-time, CPU and address-space limit, its output capped at the
// maximum-bytes limit. A crash or a hang costs one attachment.
#include <cstdint>
#include <string>
#include <vector>

class CSettings;
namespace qm {
class ConfigFile;
}

// What the configuration file says about the extraction children.
struct ExtractorConfig {
    uint32_t timeLimitSeconds = 30; // ExtractTimeLimit: wall and CPU time
    uint32_t memoryLimitMb = 512;   // ExtractMemoryLimit: address space
    std::string helperProgram;      // TextExtractProgram: QMTextExtract beside the program
    // Extractor<family> (Pdf, Ooxml, Doc, Xls, Ppt, Rtf, Html, Xml): a program
    // run as "program FILE" that writes the text to its standard output, in
    // place of the built-in extractor of that family.
    std::string pdf, ooxml, doc, xls, ppt, rtf, html, xml;
};
ExtractorConfig ReadExtractorConfig(const qm::ConfigFile& config);

class CTextExtraction {
public:
    // Language texts of the last failure.
    static constexpr int kNoExtractor = 1725;     // no extractor for the file (or not installed)
    static constexpr int kExtractorNotRun = 1726; // could not start, or failed before any text
    static constexpr int kExtractorFault = 1727;  // killed by a signal or a limit

    CTextExtraction(); // the configuration file's extractors
    explicit CTextExtraction(ExtractorConfig config);
    virtual ~CTextExtraction();

    // The four limits of the global section Special.
    void LoadLimits();
    void LoadLimits(const CSettings& special);

    // The file's text as UTF-8 without NULs; true when there is some. With
    // searchLinks, HTML link targets are added.
    bool ExtractWithIFilter(const std::string& path, std::string& text, bool searchLinks);
    // The text properties of an OLE compound document; false for any other file.
    bool ExtractProperties(const std::string& path, std::string& text);

    int LastError() const { return lastError_; }
    int64_t MaxBytes() const { return maxBytes_; }
    int64_t MaxFileSize() const { return maxFileSize_; }
    int MaxFiles() const { return maxFiles_; }
    int MaxDepth() const { return maxDepth_; }

private:
    struct ChildResult;
    ChildResult RunChild(const std::string& program, std::vector<std::string> args, const std::string& file) const;
    bool ReadPlainText(const std::string& path, std::string& text);

    ExtractorConfig config_;
    int lastError_ = 0;
    int64_t maxBytes_ = 0;
    int64_t maxFileSize_ = 0;
    int maxFiles_ = 0;
    int maxDepth_ = 0;
};

// The text after the name's last "." (the whole name without one), trimmed
// and in lower case; false when that is empty.
bool GetExtension(const std::string& fileName, std::string& extension);
// Documents the extraction reads, and archives the body tests open.
bool IsFilterableExtension(const std::string& extension);
bool IsArchiveExtension(const std::string& extension);
