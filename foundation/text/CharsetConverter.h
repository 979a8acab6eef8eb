#pragma once
// The character-set converter: code-page detection (uchardet) and conversion
// (iconv) behind one object. The engine creates one process-wide converter
// before its worker threads start and releases it after they have stopped;
// code running without it creates a private one where it needs detection.
#include <cstddef>
#include <mutex>
#include <string>

class CCharsetConverter {
public:
    enum class Result {
        Converted,
        NotExact, // the code page is unknown here: the caller falls back
        Failed,
    };

    CCharsetConverter();
    ~CCharsetConverter();
    CCharsetConverter(const CCharsetConverter&) = delete;
    CCharsetConverter& operator=(const CCharsetConverter&) = delete;

    // The most likely code page of the bytes, 0 when nothing is detected.
    unsigned DetectCodePage(const char* bytes, size_t length);

    // Converts the bytes of the code page to UTF-8 into out.
    Result ToUtf8(const char* bytes, size_t length, unsigned codePage, std::string& out);

private:
    std::mutex m_detectorLock; // the detector keeps state between calls
    void* m_detector;          // uchardet_t
};

// Creates the process-wide converter (once; later calls keep the first).
void CreateMultiLanguage();
// Releases it; call after every thread that converts text has stopped.
void ReleaseMultiLanguage();
// The process-wide converter, or null when none has been created.
CCharsetConverter* GetMultiLanguage();
