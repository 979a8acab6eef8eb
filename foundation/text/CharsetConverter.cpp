/*
 * Guesses code pages with a uchardet detector that is reset and reused under a lock, and passes
 * conversions on to iconv, which needs no lock here. One instance can be shared by the process: it
 * is created, fetched and released through the free functions at the end, and code that finds none
 * has to manage without it or make its own.
 */
#include "foundation/text/CharsetConverter.h"

#include <strings.h>
#include <uchardet/uchardet.h>
#include <cstring>
#include <memory>

#include "foundation/text/Charset.h"
#include "foundation/text/CharsetIconv.h"
#include "foundation/text/CharsetTable.h"

namespace {

// Creation and release take no lock, so neither may run while other threads use the converter.
// GetMultiLanguage lends a plain pointer that dangles after the release.
std::unique_ptr<CCharsetConverter> g_converter;

// Names the detector reports that mail's charset names do not cover.
unsigned CodePageOfDetectorName(const char* name) {
    struct Extra {
        const char* name;
        unsigned codePage;
    };
    static const Extra extras[] = {
        {"MAC-CYRILLIC", 10007}, {"MAC-CENTRALEUROPE", 10029}, {"IBM855", 855},
        {"UTF-16LE", 1200},      {"UTF-16BE", 1201},           {"ISO-8859-13", 28603},
    };
    // The mail names take precedence; the extra list is reached only when they give 0.
    if (unsigned codePage = CodePageFromCharset(name)) return codePage;
    for (const Extra& e : extras)
        if (strcasecmp(e.name, name) == 0) return e.codePage;
    return 0;
}

} // namespace

CCharsetConverter::CCharsetConverter() : m_detector(uchardet_new()) {}

CCharsetConverter::~CCharsetConverter() {
    if (m_detector) uchardet_delete(static_cast<uchardet_t>(m_detector));
}

unsigned CCharsetConverter::DetectCodePage(const char* bytes, size_t length) {
    if (bytes == nullptr || length == 0 || m_detector == nullptr) return 0;
    // Held until the name has been mapped to a code page, since another thread's reset could
    // change the detector's answer.
    std::lock_guard<std::mutex> guard(m_detectorLock);
    auto detector = static_cast<uchardet_t>(m_detector);
    // Clears whatever the previous text left, including after a call that returned early on an
    // error.
    uchardet_reset(detector);
    if (uchardet_handle_data(detector, bytes, length) != 0) return 0;
    // Tells the detector that the text is complete, so that it settles its answer before the name
    // is read.
    uchardet_data_end(detector);
    const char* name = uchardet_get_charset(detector);
    return name != nullptr && *name ? CodePageOfDetectorName(name) : 0;
}

CCharsetConverter::Result CCharsetConverter::ToUtf8(const char* bytes, size_t length, unsigned codePage,
                                                    std::string& out) {
    // An unknown code page is reported as NotExact, so the caller can choose a fallback; out may
    // hold partial text after Failed.
    switch (IconvToUtf8(bytes, length, IconvNameOfCodePage(codePage), out)) {
        case IconvResult::Converted:
            return Result::Converted;
        case IconvResult::UnknownCharset:
            return Result::NotExact;
        case IconvResult::Failed:
            break;
    }
    return Result::Failed;
}

void CreateMultiLanguage() {
    if (!g_converter) g_converter = std::make_unique<CCharsetConverter>();
}

void ReleaseMultiLanguage() { g_converter.reset(); }

CCharsetConverter* GetMultiLanguage() { return g_converter.get(); }
