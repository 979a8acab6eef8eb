// Reading and writing CXmlDocument files: UTF-8 with or without a
// byte-order mark, or UTF-16LE with one.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "foundation/text/TextFunctions.h"
#include "foundation/xml/XmlDocument.h"

namespace {

std::string SystemErrorText(int error) { return std::generic_category().message(error); }

// A unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose. The result of fclose is dropped here, which is why WriteFile closes its file itself.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// UTF-16LE bytes to UTF-8; a unit 0 ends the text. Surrogate pairs are
// combined; a surrogate without its partner becomes U+FFFD. Returns the
// number of units read.
size_t Utf16LeToUtf8(const unsigned char* bytes, size_t length, std::string& out) {
    // An odd last byte is not read: 5 bytes hold 2 units.
    const size_t units = length / 2;
    out.clear();
    out.reserve(units + units / 2);
    size_t i = 0;
    for (; i < units; ++i) {
        uint32_t u = bytes[2 * i] | (static_cast<uint32_t>(bytes[2 * i + 1]) << 8);
        if (u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t low = bytes[2 * i + 2] | (static_cast<uint32_t>(bytes[2 * i + 3]) << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i
                // steps over the low half, which must not be read again as a lone surrogate.
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        // After a high surrogate without a partner only one unit is used up, so the unit behind it
        // is decoded on its own in the next round.
        if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
        AppendUtf8(out, u);
    }
    return i;
}

void AppendUnit(std::string& out, uint32_t unit) {
    // Low byte first. The unit must fit 16 bits, so callers split larger code points into
    // surrogates beforehand.
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
}

// UTF-8 to UTF-16LE bytes; every malformed sequence gives one "?".
// Returns the number of units written.
size_t Utf8ToUtf16Le(std::string_view text, std::string& out) {
    // out is appended to and not cleared, because WriteFile has already put the byte-order mark in
    // it.
    out.reserve(text.size() * 2);
    size_t units = 0;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        size_t need = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F, need = 1, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F, need = 2, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07, need = 3, min = 0x10000;
        } else {
            AppendUnit(out, '?');
            ++units;
            ++i;
            continue;
        }
        // The last continuation byte, at i + need, must lie inside the text. This is checked
        // before the loop reads it: a lone C3 at the very end fails here.
        bool ok = i + need < n || need == 0;
        for (size_t k = 1; ok && k <= need; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        // The bit patterns alone let through forms UTF-8 forbids. E0 80 80 decodes to 0, below its
        // minimum 0x800, and ED A0 80 decodes to the surrogate 0xD800.
        if (ok && need && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (!ok) {
            AppendUnit(out, '?');
            ++units;
            // Only the first byte is skipped and the next is decoded afresh, so C3 41 gives "?"
            // and then "A".
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // For 0x1F600 the remainder is 0xF600: its upper ten bits 0x3D give D83D, its lower
            // ten bits 0x200 give DE00.
            AppendUnit(out, 0xD800 + (cp >> 10));
            AppendUnit(out, 0xDC00 + (cp & 0x3FF));
            units += 2;
        } else {
            AppendUnit(out, cp);
            ++units;
        }
        i += need + 1;
    }
    return units;
}

} // namespace

// On success result describes what was read and fileFlags records the encoding found, in the form
// WriteFile takes it. On failure result holds the system's error text, while text and fileFlags
// keep their values.
bool CXmlDocument::ReadFile(const std::string& path, std::string& text, std::string& result, int& fileFlags) {
    errno = 0;
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        result = SystemErrorText(errno);
        return false;
    }
    std::string raw;
    char buffer[65536];
    while (true) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file.get());
        if (got == 0) break;
        // UTF-16 text may take twice the bytes of the document it becomes.
        if (raw.size() + got > 2 * kMaxTextLength) {
            result = SystemErrorText(EFBIG);
            return false;
        }
        raw.append(buffer, got);
    }
    // fread returns 0 at the end of the file as well as on an error, and only ferror tells them
    // apart. EIO stands in when errno was left at 0.
    if (std::ferror(file.get())) {
        result = SystemErrorText(errno ? errno : EIO);
        return false;
    }

    const auto* bytes = reinterpret_cast<const unsigned char*>(raw.data());
    CStr report;
    // The byte-order mark alone decides the encoding, and at most one of the two flags is left
    // set. Bytes without a mark are taken as UTF-8.
    if (raw.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        fileFlags = (fileFlags | kXmlFileUtf16) & ~kXmlFileUtf8Bom;
        const size_t units = Utf16LeToUtf8(bytes + 2, raw.size() - 2, text);
        report.Format("%s%d wide chars to %d bytes", "UTF-16LE BOM + ", static_cast<int>(units),
                      static_cast<int>(text.size()));
    } else if (raw.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        fileFlags = (fileFlags | kXmlFileUtf8Bom) & ~kXmlFileUtf16;
        text.assign(raw, 3, std::string::npos);
        report.Format("%s%d bytes", "UTF-8 BOM + ", static_cast<int>(text.size()));
    } else {
        fileFlags &= ~(kXmlFileUtf16 | kXmlFileUtf8Bom);
        text = std::move(raw);
        report.Format("%s%d bytes", "", static_cast<int>(text.size()));
    }
    result = std::move(report);
    return true;
}

bool CXmlDocument::WriteFile(const std::string& path, const std::string& text, std::string& result, int& fileFlags) {
    errno = 0;
    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file) {
        result = SystemErrorText(errno);
        return false;
    }
    std::string out;
    CStr report;
    // The UTF-16 flag wins if both flags are set.
    if (fileFlags & kXmlFileUtf16) {
        out.assign("\xFF\xFE");
        const size_t units = Utf8ToUtf16Le(text, out);
        report.Format("%d bytes to %s%d wide chars", static_cast<int>(text.size()), "UTF-16LE BOM + ",
                      static_cast<int>(units));
    } else {
        const char* prefix = "";
        if (fileFlags & kXmlFileUtf8Bom) {
            out.assign("\xEF\xBB\xBF");
            prefix = "UTF-8 BOM + ";
        }
        out.append(text);
        report.Format("%s%d bytes", prefix, static_cast<int>(text.size()));
    }
    errno = 0;
    const bool written = std::fwrite(out.data(), 1, out.size(), file.get()) == out.size();
    // Saved now because fclose may overwrite errno, and the first failure is the one to report.
    int error = errno;
    // Buffered bytes may reach the disk only on closing, so a failure can first show here.
    // release() gives up ownership, or FileCloser would close the file a second time.
    const bool closed = std::fclose(file.release()) == 0;
    if (!closed && !error) error = errno;
    if (!written || !closed) {
        result = SystemErrorText(error ? error : EIO);
        return false;
    }
    result = std::move(report);
    return true;
}

bool CXmlDocument::ReadFile(const std::string& path) {
    std::string text, result;
    // Works on a copy, so a failed read changes only m_result and leaves the loaded text and its
    // flags as they were.
    int flags = m_fileFlags;
    if (!ReadFile(path, text, result, flags)) {
        m_result.assign(result);
        return false;
    }
    m_text.assign(std::move(text));
    m_result.assign(result);
    m_fileFlags = flags;
    // Parse needs the new m_text in place. Its outcome does not enter the return value: true means
    // that the file was read.
    Parse();
    return true;
}

bool CXmlDocument::WriteFile(const std::string& path) {
    std::string result;
    const bool ok = WriteFile(path, m_text, result, m_fileFlags);
    m_result.assign(result);
    return ok;
}
