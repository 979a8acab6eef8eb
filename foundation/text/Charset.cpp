/*
 * Works on text as raw bytes: one sequence parser decides what counts as UTF-8, and the validity
 * test, the cleaning and the UTF-16 decoding step through their input with it. Conversion first
 * settles the code page, cleans UTF-8 input instead of converting it, and hands other text to
 * iconv, directly or through the process-wide converter when one exists. Charset names are found
 * by binary search in a sorted copy of the name table, made on first use and unchanged afterwards.
 */
#include "foundation/text/Charset.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/text/CharsetConverter.h"
#include "foundation/text/CharsetIconv.h"
#include "foundation/text/CharsetTable.h"

namespace {

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes), 0 when
// none starts there.
size_t Utf8SequenceLength(const unsigned char* p, size_t left) {
    // At least one byte must be left, since the lead is read before the length is looked at; the
    // callers loop only while i < length.
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    // The bound is tested before the byte is read, so a sequence cut off by the end of the input
    // gives 0 and nothing past it is touched.
    auto continuation = [&](size_t i) { return i < left && p[i] >= 0x80 && p[i] <= 0xBF; };
    // C0 and C1 could only begin overlong forms of bytes below 0x80, so two-byte leads start at
    // C2.
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && p[1] < 0xA0) return 0;  // overlong
        if (lead == 0xED && p[1] >= 0xA0) return 0; // surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && p[1] < 0x90) return 0; // overlong
        if (lead == 0xF4 && p[1] > 0x8F) return 0; // beyond U+10FFFF
        return 4;
    }
    return 0;
}

int CompareNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
        // Ends at the first difference or the common NUL. A name that is the beginning of a longer
        // one sorts before it, because its NUL is the smaller byte.
        if (ca != cb || ca == 0) return ca < cb ? -1 : (ca > cb ? 1 : 0);
    }
}

// The name table in the order the binary search needs, built once.
const std::vector<CharsetName>& SortedCharsetNames() {
    // Initialising a local static is thread-safe, so concurrent first lookups are fine. Only the
    // name pointers are copied, so the table's strings must outlive this vector.
    static const std::vector<CharsetName> sorted = [] {
        auto table = CharsetNameTable();
        std::vector<CharsetName> names(table.begin(), table.end());
        std::sort(names.begin(), names.end(),
                  [](const CharsetName& a, const CharsetName& b) { return CompareNoCase(a.name, b.name) < 0; });
        return names;
    }();
    return sorted;
}

// Applied only when converting: CodePageFromCharset and DetectCodePage still report the unmapped
// number. Code page 0, their answer for "unknown", becomes the default here.
unsigned CanonicalCodePage(unsigned codePage) {
    switch (codePage) {
        case 0:
            return kDefaultCodePage;
        case 20127: // US-ASCII and ISO 8859-1 labels are mostly Windows text
        case 28591:
            return 1252;
        case 28599: // likewise ISO 8859-9 for Windows Turkish
            return 1254;
        default:
            return codePage;
    }
}

} // namespace

bool HasHighBitChars(const char* text) {
    if (text == nullptr) return false;
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80) return true;
    return false;
}

bool IsValidUtf8(const char* bytes, size_t length) {
    auto p = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length;) {
        size_t n = Utf8SequenceLength(p + i, length - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool IsValidUtf8(const char* text) {
    if (text == nullptr) return true; // no text is no ill-formed text
    return IsValidUtf8(text, std::strlen(text));
}

CStr StripInvalidUtf8(const char* bytes, size_t length) {
    CStr out;
    out.reserve(length);
    auto p = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length;) {
        size_t n = Utf8SequenceLength(p + i, length - i);
        // Only the lead is dropped, not the bytes it claimed: for E2 82 41, E2 goes, then 82, and
        // the "A" survives.
        if (n == 0) {
            ++i;
            continue;
        }
        out.append(bytes + i, n);
        i += n;
    }
    return out;
}

unsigned CodePageFromCharset(const char* name) {
    if (name == nullptr) return 0;
    const auto& names = SortedCharsetNames();
    // The search must compare exactly as the sort did, or names could be missed. lower_bound gives
    // the first entry not below the key, so equality still has to be checked.
    auto it = std::lower_bound(names.begin(), names.end(), name,
                               [](const CharsetName& e, const char* key) { return CompareNoCase(e.name, key) < 0; });
    return it != names.end() && CompareNoCase(it->name, name) == 0 ? it->codePage : 0;
}

unsigned DetectCodePage(const char* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return 0;
    if (CCharsetConverter* shared = GetMultiLanguage()) return shared->DetectCodePage(bytes, length);
    CCharsetConverter own;
    return own.DetectCodePage(bytes, length);
}

CStr ConvertToUtf8(const char* bytes, size_t length, unsigned codePage) {
    if (length == 0) return CStr();
    codePage = CanonicalCodePage(codePage);
    if (codePage == kUtf8CodePage) return StripInvalidUtf8(bytes, length);

    std::string out;
    CCharsetConverter* converter = GetMultiLanguage();
    // For this range an existing converter is asked directly, without trying iconv here first.
    const bool converterFirst = converter != nullptr && codePage >= 50220 && codePage <= 50225;
    if (!converterFirst) {
        switch (IconvToUtf8(bytes, length, IconvNameOfCodePage(codePage), out)) {
            case IconvResult::Converted:
                return CStr(std::move(out));
            case IconvResult::UnknownCharset:
                // With no converter to ask, the text is read in the default code page, so it stays
                // legible in part rather than being lost.
                if (converter == nullptr) return ConvertToUtf8(bytes, length, kDefaultCodePage);
                break; // the converter may know it
            case IconvResult::Failed:
                return CStr();
        }
    }
    // The converter is not null here: either converterFirst required one, or the unknown-charset
    // case above returned without it. Clearing matters because the conversion appends to out.
    out.clear();
    switch (converter->ToUtf8(bytes, length, codePage, out)) {
        case CCharsetConverter::Result::Converted:
            return CStr(std::move(out));
        case CCharsetConverter::Result::NotExact:
            return ConvertToUtf8(bytes, length, kDefaultCodePage);
        case CCharsetConverter::Result::Failed:
            break;
    }
    return CStr();
}

std::u16string Utf8ToWide(const std::string& text) {
    std::u16string out;
    // Enough for any input: a sequence of one to three bytes gives one unit, four bytes give two,
    // and an ill-formed byte gives one.
    out.reserve(text.size());
    auto p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t length = text.size();
    for (size_t i = 0; i < length;) {
        size_t n = Utf8SequenceLength(p + i, length - i);
        if (n == 0) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        char32_t c;
        switch (n) {
            case 1:
                c = p[i];
                break;
            case 2:
                c = (char32_t(p[i] & 0x1F) << 6) | (p[i + 1] & 0x3F);
                break;
            case 3:
                c = (char32_t(p[i] & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
                break;
            default:
                c = (char32_t(p[i] & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) |
                    (char32_t(p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
                break;
        }
        if (c >= 0x10000) {
            // Beyond the 16-bit range a surrogate pair is needed. F0 9F 98 80 decodes to 0x1F600;
            // less 0x10000 that is 0xF600, whose upper ten bits 0x3D and lower ten 0x200 give D83D
            // DE00.
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += n;
    }
    return out;
}
