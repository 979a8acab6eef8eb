/*
 * Implements a UTF-8 string that formats in the Windows printf dialect, loads numbered texts by
 * language, edits and escapes itself in place, and reads delimited tokens. Formatting first
 * rewrites the format for the C library, then prints it whole or, when it has a wide argument,
 * splits it and prints one conversion at a time. The configured language and the text loader are
 * process-wide, and a constructor takes the language from there unless it is given one. Failed
 * formatting leaves a message as the text itself. Token reading advances a position held in the
 * object, so successive calls walk through the text.
 */
#include "foundation/text/Str.h"

#include "foundation/text/StringTable.h"
#include "foundation/text/TextFunctions.h"

#include <locale.h>
#include <wchar.h>
#include <wctype.h>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

namespace {

// These messages become the string's own text; the formatting methods return the string itself and
// give no other sign of failure.
constexpr const char* kFormatFailed = "Unable to format string";
constexpr const char* kLanguageTextMissing = "Unable to load string!";

// ---- Process-wide language and text seams ----------------------------------

struct LanguageState {
    // Guards cached alone. The two function pointers are atomic and are read without it.
    std::mutex lock;
    std::string cached = "en";
    std::atomic<CStr::LanguageProvider> provider{nullptr};
    std::atomic<CStr::LanguageTextLoader> loader{nullptr};
};

LanguageState& Languages() {
    // Created on first use, so that a string constructed during static initialisation in another
    // source file already finds it.
    static LanguageState state;
    return state;
}

// ---- Windows printf dialect --------------------------------------------------

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Rewrites the Windows-only length prefixes into their glibc forms and checks
// every conversion. False for a malformed conversion or for "%n", which would
// let a format text (translations are formats too) write to memory. `wide`
// tells whether a conversion takes a wide character or string.
bool TranslateFormat(const char* fmt, std::string& out, bool& wide) {
    out.clear();
    wide = false;
    const char* p = fmt;
    while (*p) {
        // Copying byte by byte is fine for UTF-8, where the byte '%' does not occur inside a
        // longer character.
        if (*p != '%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == '%') {
            out += *p++;
            continue;
        }
        // Argument position "n$".
        const char* q = p;
        while (IsDigit(*q)) ++q;
        // Without the '$' the digits were flags or a width, as in "%08d"; p has not moved, so they
        // are read again below.
        if (q != p && *q == '$') {
            out.append(p, q + 1);
            p = q + 1;
        }
        while (*p && std::strchr("-+ #0'", *p)) out += *p++;
        if (*p == '*') {
            out += *p++;
        } else {
            while (IsDigit(*p)) out += *p++;
        }
        if (*p == '.') {
            out += *p++;
            if (*p == '*') {
                out += *p++;
            } else {
                while (IsDigit(*p)) out += *p++;
            }
        }
        // Length prefix.
        const bool longPrefix = (p[0] == 'l' || p[0] == 'w') && (p[1] == 's' || p[1] == 'c');
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            out += "ll";
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            p += 3;
        } else if (p[0] == 'I') {
            out += 'z';
            ++p;
        } else if ((p[0] == 'h' || p[0] == 'w') && (p[1] == 's' || p[1] == 'c')) {
            // Windows: %hs is a narrow and %ws a wide string, whatever the function.
            if (p[0] == 'w') out += 'l';
            ++p;
        } else if (p[0] == 'l' && p[1] && std::strchr("diouxX", p[1])) {
            // Windows: long is 32 bits, so "%ld" takes an int-sized value.
            ++p;
        } else if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
            out.append(p, 2);
            p += 2;
        } else if (*p && std::strchr("hlLjztq", *p)) {
            out += *p++;
        }
        // The end of the text needs its own test, since strchr also finds the terminating zero. A
        // lone '%' at the end is refused here, and so is "%n", whose letter is not in the list.
        if (*p == '\0' || !std::strchr("diouxXeEfFgGaAcspCS", *p)) return false;
        // One wide conversion is enough to send the whole format through FormatWithWideArgs.
        if (longPrefix || *p == 'S' || *p == 'C') wide = true;
        out += *p++;
    }
    return true;
}

// ---- Wide arguments -----------------------------------------------------------
// The C library writes wide arguments through the locale, which the programs
// leave at "C", where every character beyond ASCII fails. A format with a
// wide argument is therefore formatted one conversion at a time, the wide
// ones converted to UTF-8 here as the wide constructor does.

enum class ArgType {
    // A place in the argument list that no conversion has claimed.
    Unset,
    Int,
    Long,
    LongLong,
    IntMax,
    Size,
    PtrDiff,
    Double,
    LongDouble,
    Pointer,
    WideChar,
    WideString
};

// One argument taken from the list; type tells which member of the union holds it.
struct FormatArg {
    ArgType type = ArgType::Unset;
    union {
        int i;
        long l;
        long long ll;
        intmax_t j;
        size_t z;
        ptrdiff_t t;
        double d;
        long double ld;
        const void* p;
        wint_t wc;
        const wchar_t* ws;
    };
};

// One conversion of a translated format and the text before it.
struct Conversion {
    std::string textBefore;
    std::string spec; // as the C library takes it, without an argument position
    ArgType type = ArgType::Unset;
    // Positions in the argument list counted from 0; -1 in the next two means that the format
    // itself gives the number or has none.
    size_t value = 0; // argument indexes
    int widthArg = -1;
    int precisionArg = -1;
    bool leftAlign = false;
    int width = 0;      // when not taken from an argument
    int precision = -1; // likewise; -1 for none
};

// Names the type va_arg must use for a conversion. The prefixes "h" and "hh" fall through to Int,
// because a variadic call passes short and char promoted to int; the same holds for a plain 'c'.
ArgType TypeOf(std::string_view length, char letter) {
    switch (letter) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'X':
            if (length == "l") return ArgType::Long;
            if (length == "ll" || length == "q" || length == "L") return ArgType::LongLong;
            if (length == "j") return ArgType::IntMax;
            if (length == "z") return ArgType::Size;
            if (length == "t") return ArgType::PtrDiff;
            return ArgType::Int;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return length == "L" ? ArgType::LongDouble : ArgType::Double;
        case 'c':
            return length == "l" ? ArgType::WideChar : ArgType::Int;
        case 's':
            return length == "l" ? ArgType::WideString : ArgType::Pointer;
        case 'C':
            return ArgType::WideChar;
        case 'S':
            return ArgType::WideString;
        default:
            return ArgType::Pointer; // 'p'
    }
}

// Lets one argument serve several conversions as long as they agree on its type: "%1$d %1$x"
// passes, "%1$d %1$s" does not. Places skipped when the list grows stay Unset until something
// claims them.
bool NoteArgType(std::vector<ArgType>& types, size_t index, ArgType type) {
    if (types.size() <= index) types.resize(index + 1, ArgType::Unset);
    if (types[index] != ArgType::Unset && types[index] != type) return false;
    types[index] = type;
    return true;
}

// Reads digits and moves p past them. The value stops growing once it has nine digits, so it
// cannot overflow an int, though the remaining digits are still skipped: "12345678901" gives
// 123456789.
int ReadNumber(const char*& p) {
    int n = 0;
    while (IsDigit(*p)) {
        if (n < 100000000) n = n * 10 + (*p - '0');
        ++p;
    }
    return n;
}

// Splits a translated format into its conversions and notes the type of
// every argument. False when arguments are both numbered and not, when a
// number is skipped, or when one argument would be read as two types.
bool ParseConversions(const std::string& format, std::vector<Conversion>& conversions, std::string& tail,
                      std::vector<ArgType>& types) {
    bool numbered = false, sequential = false;
    size_t next = 0;
    std::string text;
    for (const char* p = format.c_str(); *p;) {
        if (*p != '%') {
            text += *p++;
            continue;
        }
        if (p[1] == '%') {
            // Reduced to a single sign here because this text is appended as it is and does not
            // pass through the C library again.
            text += '%';
            p += 2;
            continue;
        }
        ++p;
        Conversion c;
        c.textBefore = std::move(text);
        text.clear();
        const char* q = p;
        // Read through q, so that digits without a '$' after them are left for the flags and width
        // below.
        const int position = ReadNumber(q);
        const bool hasPosition = q != p && *q == '$';
        if (hasPosition) {
            if (position < 1) return false;
            p = q + 1;
        }
        // The position is left out of spec: each conversion is printed on its own, with its value
        // as the only one passed.
        c.spec += '%';
        while (*p && std::strchr("-+ #0'", *p)) {
            if (*p == '-') c.leftAlign = true;
            c.spec += *p++;
        }
        if (*p == '*') {
            // Arguments are numbered in the order in which the C library takes them: width,
            // precision, value. "%*.*ls" as the first conversion gives 0, 1 and 2.
            c.widthArg = static_cast<int>(next++);
            sequential = true;
            c.spec += *p++;
        } else {
            const char* start = p;
            c.width = ReadNumber(p);
            c.spec.append(start, p);
        }
        if (*p == '.') {
            c.spec += *p++;
            if (*p == '*') {
                c.precisionArg = static_cast<int>(next++);
                sequential = true;
                c.spec += *p++;
            } else {
                const char* start = p;
                c.precision = ReadNumber(p);
                c.spec.append(start, p);
            }
        }
        const char* start = p;
        while (*p && std::strchr("hlLjztq", *p)) ++p;
        const std::string_view length(start, static_cast<size_t>(p - start));
        c.spec.append(start, p);
        c.spec += *p;
        c.type = TypeOf(length, *p++);
        if (hasPosition) {
            numbered = true;
            // Positions in a format count from 1, indexes here from 0. "%2$s %1$ls" yields the
            // values 1 and 0.
            c.value = static_cast<size_t>(position - 1);
        } else {
            sequential = true;
            c.value = next++;
        }
        if ((c.widthArg >= 0 && !NoteArgType(types, static_cast<size_t>(c.widthArg), ArgType::Int)) ||
            (c.precisionArg >= 0 && !NoteArgType(types, static_cast<size_t>(c.precisionArg), ArgType::Int)) ||
            !NoteArgType(types, c.value, c.type))
            return false;
        conversions.push_back(std::move(c));
    }
    tail = std::move(text);
    // A '*' counts as unnumbered, so a numbered conversion with a '*' width or precision fails
    // here too.
    if (numbered && sequential) return false;
    // An unclaimed place has no known type, and va_arg cannot step over an argument without one.
    // "%2$ls" alone fails for that reason.
    for (ArgType type : types)
        if (type == ArgType::Unset) return false;
    return true;
}

// Takes the next argument from the list. The list comes by reference so that its position carries
// over to the following call, and type must match what the caller passed, because va_arg cannot
// check it.
void ReadArg(FormatArg& arg, ArgType type, va_list& args) {
    arg.type = type;
    switch (type) {
        case ArgType::Int:
            arg.i = va_arg(args, int);
            break;
        case ArgType::Long:
            arg.l = va_arg(args, long);
            break;
        case ArgType::LongLong:
            arg.ll = va_arg(args, long long);
            break;
        case ArgType::IntMax:
            arg.j = va_arg(args, intmax_t);
            break;
        case ArgType::Size:
            arg.z = va_arg(args, size_t);
            break;
        case ArgType::PtrDiff:
            arg.t = va_arg(args, ptrdiff_t);
            break;
        case ArgType::Double:
            arg.d = va_arg(args, double);
            break;
        case ArgType::LongDouble:
            arg.ld = va_arg(args, long double);
            break;
        case ArgType::Pointer:
            arg.p = va_arg(args, const void*);
            break;
        case ArgType::WideChar:
            arg.wc = va_arg(args, wint_t);
            break;
        case ArgType::WideString:
            arg.ws = va_arg(args, const wchar_t*);
            break;
        case ArgType::Unset:
            break;
    }
}

// Appends one conversion through the C library; `stars` are the width and
// precision taken from arguments.
template <typename T>
bool AppendFormatted(std::string& out, const std::string& spec, const std::vector<int>& stars, T value) {
    // T must be the exact type the conversion expects, as the value goes through a variadic call
    // again.
    auto print = [&](char* buffer, size_t size) {
        switch (stars.size()) {
            case 0:
                return std::snprintf(buffer, size, spec.c_str(), value);
            case 1:
                return std::snprintf(buffer, size, spec.c_str(), stars[0], value);
            default:
                return std::snprintf(buffer, size, spec.c_str(), stars[0], stars[1], value);
        }
    };
    // The first pass only measures. For 42 with "%5d" it returns 5; the string then grows by 6,
    // the extra byte being room for the terminating zero, and is cut back to 5 after the second
    // pass.
    const int length = print(nullptr, 0);
    if (length < 0) return false;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(length) + 1);
    if (print(out.data() + at, static_cast<size_t>(length) + 1) != length) return false;
    out.resize(at + static_cast<size_t>(length));
    return true;
}

// Gives U+FFFD for values that are not characters, surrogate halves included. A negative wchar_t
// turns into a large unsigned value and is caught by the upper bound.
char32_t WideCodePoint(wchar_t c) {
    auto cp = static_cast<char32_t>(c);
    return (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ? 0xFFFD : cp;
}

// A wide character or string as UTF-8, padded to the width; the precision
// limits a string's bytes without cutting a character, as the C library does.
void AppendWide(std::string& out, const FormatArg& arg, int width, bool leftAlign, int precision) {
    std::string utf8;
    if (arg.type == ArgType::WideChar) {
        AppendUtf8(utf8, WideCodePoint(static_cast<wchar_t>(arg.wc)));
    } else if (!arg.ws) {
        // A null string prints as "(null)", or as nothing when the precision leaves no room for
        // all six bytes.
        if (precision < 0 || precision >= 6) utf8 = "(null)";
    } else {
        std::string one;
        for (const wchar_t* w = arg.ws; *w; ++w) {
            one.clear();
            AppendUtf8(one, WideCodePoint(*w));
            // The precision counts bytes, and a character that would cross it is left out whole:
            // with a precision of 4, "aéé" stops after 3 bytes, since the second é would make 5.
            if (precision >= 0 && utf8.size() + one.size() > static_cast<size_t>(precision)) break;
            utf8 += one;
        }
    }
    // A negative width can only come from a '*' argument and means left alignment, as in printf.
    if (width < 0) {
        leftAlign = true;
        width = -width;
    }
    // The width counts bytes as well, so "é" in a width of 5 gets three spaces.
    const size_t pad = static_cast<size_t>(width) > utf8.size() ? static_cast<size_t>(width) - utf8.size() : 0;
    if (!leftAlign) out.append(pad, ' ');
    out += utf8;
    if (leftAlign) out.append(pad, ' ');
}

bool FormatWithWideArgs(const std::string& format, va_list args, std::string& out) {
    std::vector<Conversion> conversions;
    std::string tail;
    std::vector<ArgType> types;
    if (!ParseConversions(format, conversions, tail, types)) return false;
    std::vector<FormatArg> values(types.size());
    va_list read;
    // Works on a copy, which leaves the caller's list where it was.
    va_copy(read, args);
    // All arguments are read first and in list order, because numbered conversions may use them in
    // another order and va_arg only goes forward.
    for (size_t i = 0; i < types.size(); ++i) ReadArg(values[i], types[i], read);
    va_end(read);

    out.clear();
    std::vector<int> stars;
    for (const Conversion& c : conversions) {
        out += c.textBefore;
        stars.clear();
        // The width goes in before the precision, the order in which AppendFormatted passes them
        // on.
        if (c.widthArg >= 0) stars.push_back(values[static_cast<size_t>(c.widthArg)].i);
        if (c.precisionArg >= 0) stars.push_back(values[static_cast<size_t>(c.precisionArg)].i);
        const FormatArg& v = values[c.value];
        bool ok = true;
        switch (v.type) {
            case ArgType::Int:
                ok = AppendFormatted(out, c.spec, stars, v.i);
                break;
            case ArgType::Long:
                ok = AppendFormatted(out, c.spec, stars, v.l);
                break;
            case ArgType::LongLong:
                ok = AppendFormatted(out, c.spec, stars, v.ll);
                break;
            case ArgType::IntMax:
                ok = AppendFormatted(out, c.spec, stars, v.j);
                break;
            case ArgType::Size:
                ok = AppendFormatted(out, c.spec, stars, v.z);
                break;
            case ArgType::PtrDiff:
                ok = AppendFormatted(out, c.spec, stars, v.t);
                break;
            case ArgType::Double:
                ok = AppendFormatted(out, c.spec, stars, v.d);
                break;
            case ArgType::LongDouble:
                ok = AppendFormatted(out, c.spec, stars, v.ld);
                break;
            case ArgType::Pointer:
                ok = AppendFormatted(out, c.spec, stars, v.p);
                break;
            case ArgType::WideChar:
            case ArgType::WideString: {
                // With two stars the front is the width and the back the precision; with one,
                // front and back are the same value and the index test decides which of the two it
                // is.
                const int width = c.widthArg >= 0 ? stars.front() : c.width;
                const int precision = c.precisionArg >= 0 ? stars.back() : c.precision;
                // A negative precision from an argument counts as none given.
                AppendWide(out, v, width, c.leftAlign, precision < 0 ? -1 : precision);
                break;
            }
            case ArgType::Unset:
                ok = false;
                break;
        }
        if (!ok) return false;
    }
    out += tail;
    return true;
}

// ---- Numbers ----------------------------------------------------------------

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal reading as the token readers do it: leading white space, an optional
// sign, digits up to the first other byte; nothing numeric gives 0 and values
// beyond [lo, hi] give the nearest limit.
int64_t ParseDecimalClamped(std::string_view s, int64_t lo, int64_t hi) {
    size_t i = 0;
    while (i < s.size() && IsSpace(s[i])) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
        // Stops before the multiplication could wrap. From this point one more digit would exceed
        // the range of int64_t in any case, so the result is a limit whichever bounds were asked
        // for.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - 9) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (negative) {
        // The magnitude of lo, worked out without negating lo itself, which would overflow for the
        // smallest int64_t. For the smallest int32_t it is 2147483647 + 1 = 2147483648.
        const uint64_t limit = static_cast<uint64_t>(-(lo + 1)) + 1;
        if (overflow || magnitude >= limit) return lo;
        // Here the magnitude is below that limit, so it fits int64_t and can be negated.
        return -static_cast<int64_t>(magnitude);
    }
    if (overflow || magnitude > static_cast<uint64_t>(hi)) return hi;
    return static_cast<int64_t>(magnitude);
}

// ---- UTF-8 -------------------------------------------------------------------

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not a valid, shortest-form sequence.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
    // The caller must ensure i < s.size(). cp may have been written even when the result is 0, so
    // the length has to be checked before cp is used.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    size_t len;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as invalid, and the bytes past the end are
    // not read.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min refuses overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    // Surrogates and values above U+10FFFF are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

locale_t Utf8Locale() {
    // Created once and kept for the life of the process. The process locale is not touched, and
    // the handle is null when the system has no "C.UTF-8".
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// Maps one character to one character. Without the UTF-8 locale only the ASCII letters change,
// which also limits CompareNoCase and the case methods to ASCII.
char32_t MapCodePoint(char32_t cp, bool upper) {
    const locale_t loc = Utf8Locale();
    if (loc == static_cast<locale_t>(nullptr)) {
        if (upper && cp >= 'a' && cp <= 'z') return cp - 32;
        if (!upper && cp >= 'A' && cp <= 'Z') return cp + 32;
        return cp;
    }
    const wint_t mapped = upper ? towupper_l(static_cast<wint_t>(cp), loc) : towlower_l(static_cast<wint_t>(cp), loc);
    return static_cast<char32_t>(mapped);
}

// Case mapping per character; bytes that are not UTF-8 are kept as they are
// rather than lost.
void MapUtf8Case(std::string& text, bool upper) {
    if (text.empty()) return;
    // Builds a new string because a mapped character may need a different number of bytes: U+023A
    // takes two, its lower case U+2C65 three.
    std::string mapped;
    mapped.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        const size_t len = DecodeUtf8(text, i, cp);
        if (len == 0) {
            // Advances by one byte only, so a valid character right after a stray byte is still
            // recognised.
            mapped += text[i++];
            continue;
        }
        AppendUtf8(mapped, MapCodePoint(cp, upper));
        i += len;
    }
    text = std::move(mapped);
}

// Ignores the locale and leaves bytes of 0x80 and above alone, so parts of UTF-8 characters are
// not altered.
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Reads exactly n bytes from both sides and does not stop at a zero byte; callers compare the
// lengths first.
bool EqualsAsciiNoCase(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

void ReplaceAllExact(std::string& s, std::string_view find, std::string_view repl) {
    // An empty search text would match at every position without the loop ever ending.
    if (find.empty()) return;
    size_t pos = 0;
    while ((pos = s.find(find, pos)) != std::string::npos) {
        s.replace(pos, find.size(), repl);
        // Skips the replacement, so that one containing the search text, such as a backslash
        // turned into two, is not replaced again.
        pos += repl.size();
    }
}

// Escape of one decimal character reference for a JavaScript string, or ""
// when the value names no character (it then stays as written).
std::string JavaScriptCodeUnits(int64_t n) {
    char buf[16];
    if (n > 0 && n <= 0xFFFF) {
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(n));
        return buf;
    }
    if (n > 0xFFFF && n <= 0x10FFFF) {
        const auto v = static_cast<unsigned>(n - 0x10000);
        std::snprintf(buf, sizeof buf, "\\u%04X\\u%04X", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        return buf;
    }
    return {};
}

} // namespace

// ---- Construction -------------------------------------------------------------

CStr::CStr() : m_language(ConfiguredLanguage()) {}

// A null pointer gives an empty string.
CStr::CStr(const char* text) : std::string(text ? text : ""), m_language(ConfiguredLanguage()) {}

CStr::CStr(const std::string& text) : std::string(text), m_language(ConfiguredLanguage()) {}

CStr::CStr(std::string&& text) : std::string(std::move(text)), m_language(ConfiguredLanguage()) {}

CStr::CStr(const char16_t* utf16) : m_language(ConfiguredLanguage()) {
    if (!utf16) return;
    for (size_t i = 0; utf16[i]; ++i) {
        char32_t cp = utf16[i];
        // Looking at the next unit is within bounds: for the last one it is the terminating zero,
        // which is no low surrogate. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD; // an unpaired surrogate has no UTF-8 form
        }
        AppendUtf8(*this, cp);
    }
}

// Takes each element as a whole code point and does not join surrogate pairs; each half becomes
// U+FFFD.
CStr::CStr(const wchar_t* wide) : m_language(ConfiguredLanguage()) {
    if (!wide) return;
    for (size_t i = 0; wide[i]; ++i) AppendUtf8(*this, WideCodePoint(wide[i]));
}

// Uses the language given instead of the configured one; null means an empty language code.
CStr::CStr(const char* language, const char* text)
    : std::string(text ? text : ""), m_language(language ? language : "") {}

CStr::CStr(int id) : m_language(ConfiguredLanguage()) { LoadStringId(id); }

CStr::CStr(const char* language, int id) : m_language(language ? language : "") { LoadStringId(id); }

// Replaces the text only. m_language and m_parsePos keep their values, so a token walk already
// begun would go on from its old position in the new text.
CStr& CStr::operator=(const char* text) {
    assign(text ? text : "");
    return *this;
}

CStr& CStr::operator=(const std::string& text) {
    assign(text);
    return *this;
}

CStr& CStr::operator=(std::string&& text) {
    // Calls the base class operator by name; a plain assignment would come back to this method.
    std::string::operator=(std::move(text));
    return *this;
}

CStr& CStr::operator=(char c) {
    assign(1, c);
    return *this;
}

// ---- Seams ----------------------------------------------------------------------

void CStr::SetConfiguredLanguage(std::string_view code) {
    auto& state = Languages();
    std::lock_guard<std::mutex> guard(state.lock);
    // An empty code falls back to "en", the value in force before the first call.
    state.cached = code.empty() ? std::string("en") : std::string(code);
}

void CStr::SetConfiguredLanguageProvider(LanguageProvider provider) { Languages().provider.store(provider); }

// An installed provider takes precedence over the cached code and runs without the lock held. It
// must not construct a string that takes the configured language, because that constructor would
// call the provider again without end.
std::string CStr::ConfiguredLanguage() {
    auto& state = Languages();
    if (LanguageProvider provider = state.provider.load()) return provider();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.cached;
}

void CStr::SetLanguageTextLoader(LanguageTextLoader loader) { Languages().loader.store(loader); }

// ---- Formatting --------------------------------------------------------------

CStr& CStr::Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // FormatV works on copies of the list, so args is still intact for va_end.
    FormatV(fmt, args);
    va_end(args);
    return *this;
}

CStr& CStr::FormatV(const char* fmt, va_list args) {
    std::string format;
    bool wide = false;
    // Checking comes first, so a refused format leaves the arguments unread.
    if (!fmt || !TranslateFormat(fmt, format, wide)) {
        assign(kFormatFailed);
        return *this;
    }
    if (wide) {
        // The result is built apart from this object, here and in the narrow case, so an argument
        // may point into the string's own text, as in s.Format("%s!", s.c_str()).
        std::string result;
        if (FormatWithWideArgs(format, args, result))
            std::string::operator=(std::move(result));
        else
            assign(kFormatFailed);
        return *this;
    }
    // vsnprintf uses up the list it is given, so the measuring and the writing pass each get a
    // copy.
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format.c_str(), measure);
    va_end(measure);
    if (length < 0) {
        assign(kFormatFailed);
        return *this;
    }
    // One byte more than the text, for the terminating zero that vsnprintf writes; the resize
    // below takes it off again.
    std::string result(static_cast<size_t>(length) + 1, '\0');
    va_list write;
    va_copy(write, args);
    const int written = std::vsnprintf(result.data(), result.size(), format.c_str(), write);
    va_end(write);
    if (written != length) {
        assign(kFormatFailed);
        return *this;
    }
    result.resize(static_cast<size_t>(length));
    std::string::operator=(std::move(result));
    return *this;
}

CStr& CStr::FormatResource(int id, ...) {
    // Replaces this object's text before the arguments are read, so unlike with Format they must
    // not point into it.
    LoadStringId(id);
    const std::string format = *this;
    va_list args;
    va_start(args, id);
    FormatV(format.c_str(), args);
    va_end(args);
    return *this;
}

CStr& CStr::FormatBytes(int64_t n, bool powersOf1024) {
    const double unit = powersOf1024 ? 1024.0 : 1000.0;
    const auto u = static_cast<int64_t>(unit);
    const char* suffix;
    double divisor;
    // Amounts below one unit, negative ones included, are shown as plain bytes. Each step is
    // chosen before rounding, so with powers of 1024 the value 1048575 is still shown in KB, as
    // "1024.00 KB".
    if (n < u) {
        return Format("%I64d Bytes", static_cast<long long>(n));
    } else if (n < u * u) {
        suffix = "KB";
        divisor = unit;
    } else if (n < u * u * u) {
        suffix = "MB";
        divisor = unit * unit;
    } else {
        // The largest unit; bigger amounts just give larger numbers, such as "2048.00 GB".
        suffix = "GB";
        divisor = unit * unit * unit;
    }
    // Rounded to single precision first, so that the two decimals come out as
    // they always have (1536 / 1024 -> "1.50").
    const float quotient = static_cast<float>(static_cast<double>(n) / divisor);
    return Format("%.2f %s", static_cast<double>(quotient), suffix);
}

CStr& CStr::SetInt(int n) { return Format("%d", n); }

// ---- Numbered texts ------------------------------------------------------------

CStr& CStr::LoadString(int id, const char* language) {
    // Numbers 700 to 999 come from the program's own table and ignore the language; the others go
    // to the installed loader. A number the table lacks gives a message that names it.
    if (id >= 700 && id <= 999) {
        if (const char* text = FindProgramString(id))
            assign(text);
        else
            Format("Unable to find string (%d) in resource DLL", id);
        return *this;
    }
    // A null language is passed on as an empty code.
    const std::string code = language ? language : "";
    std::string text;
    // The pointer is fetched once, so the test and the call use the same loader even if another
    // thread replaces it in between.
    if (LanguageTextLoader loader = Languages().loader.load())
        text = loader(code, id);
    else
        text = kLanguageTextMissing;
    *this = CStr(std::move(text));
    return *this;
}

CStr& CStr::LoadStringId(int id) {
    // A copy, so that the pointer handed to LoadString does not reach into the object whose
    // contents that call replaces.
    const std::string code = m_language;
    return LoadString(id, code.c_str());
}

// ---- Edits -----------------------------------------------------------------------

CStr& CStr::Trim() {
    size_t first = 0;
    while (first < size() && IsSpace((*this)[first])) ++first;
    size_t last = size();
    while (last > first && IsSpace((*this)[last - 1])) --last;
    // The end is cut before the start, because last is an index into the untrimmed text. For "  ab
    // " first is 2 and last is 4. In a text of white space alone both equal the size, and the
    // second erase empties it.
    erase(last);
    erase(0, first);
    return *this;
}

void CStr::MapCase(bool upper) { MapUtf8Case(*this, upper); }

CStr& CStr::MakeLower() {
    MapCase(false);
    return *this;
}

CStr& CStr::MakeUpper() {
    MapCase(true);
    return *this;
}

CStr& CStr::Remove(char c) {
    std::erase(static_cast<std::string&>(*this), c);
    return *this;
}

CStr& CStr::Replace(const char* find, const char* repl) {
    // Nothing to search for leaves the text unchanged; a null repl below deletes each match.
    if (!find || !*find) return *this;
    ReplaceAllExact(*this, find, repl ? repl : "");
    return *this;
}

// Escapes the angle brackets and, with breaks, puts "<br>" after each line feed, which itself
// stays. '&' is copied unchanged, so a reference such as "&#8364;" in the text still shows as its
// character.
CStr& CStr::HtmlEscape(bool breaks) {
    std::string out;
    out.reserve(size() + size() / 8);
    for (char c : *this) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '\n' && breaks)
            out += "\n<br>";
        else
            out += c;
    }
    std::string::operator=(std::move(out));
    return *this;
}

CStr& CStr::EscapeJavaScript() {
    Remove('\r');
    // Must come before the other replacements: they add backslashes of their own, which this one
    // would double.
    ReplaceAllExact(*this, "\\", "\\\\");
    ReplaceAllExact(*this, "\"", "\\\"");
    ReplaceAllExact(*this, "'", "\\'");
    ReplaceAllExact(*this, "\n", "\\n");
    ReplaceAllExact(*this, "<", "\\x3C");
    ReplaceAllExact(*this, ">", "\\x3E");
    ReplaceAllExact(*this, "(", "\\x28");
    ReplaceAllExact(*this, ")", "\\x29");
    // Decimal character references (at most five bytes between "&#" and ';').
    size_t pos = 0;
    while ((pos = find("&#", pos)) != npos) {
        const size_t semi = find(';', pos);
        // The distance counts the "&#" as well, which leaves five bytes for the number.
        if (semi != npos && semi - pos <= 7) {
            const int64_t n =
                ParseDecimalClamped(std::string_view(*this).substr(pos + 2, semi - pos - 2),
                                    std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
            // 0 also stands for text without a leading number, so "&#x41;" is not converted.
            const std::string units = n != 0 ? JavaScriptCodeUnits(n) : std::string();
            if (!units.empty()) replace(pos, semi - pos + 1, units);
        }
        ++pos;
    }
    // Has to wait until the references are done, since the loop above finds their end by the ';'.
    ReplaceAllExact(*this, ";", "\\x3B");
    ReplaceAllExact(*this, "+", "\\x2B");
    return *this;
}

// An empty string gets the character too; testing for that first keeps back() from being called on
// an empty text.
CStr& CStr::AppendCharIfMissing(char c) {
    if (empty() || back() != c) push_back(c);
    return *this;
}

CStr& CStr::PrependCharIfMissing(char c) {
    if (empty() || front() != c) insert(begin(), c);
    return *this;
}

// Cuts at the last occurrence: "a/b/c" with '/' leaves "c". Without the character the text is
// unchanged.
CStr& CStr::KeepAfterLast(char c) {
    const size_t pos = rfind(c);
    if (pos != npos) erase(0, pos + 1);
    return *this;
}

// Cuts at the first occurrence: "a/b/c" with '/' leaves "b/c". Without the character the text is
// unchanged.
CStr& CStr::EraseThroughChar(char c) {
    const size_t pos = find(c);
    if (pos != npos) erase(0, pos + 1);
    return *this;
}

// Removes the first exact match of tag and what follows, up to the next ';'. With no such ';' the
// text is left alone.
CStr& CStr::RemoveTag(const char* tag) {
    if (!tag || !*tag) return *this;
    const size_t start = find(tag);
    if (start == npos) return *this;
    const size_t semi = find(';', start + std::strlen(tag));
    if (semi == npos) return *this;
    // The ';' itself stays: removing "x=" from "a;x=1;b" leaves "a;;b".
    erase(start, semi - start);
    return *this;
}

// Reads exactly 16 bytes, which the caller must supply, and appends 32 upper-case digits to the
// existing text.
CStr& CStr::AppendHex16(const unsigned char* bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        push_back(kDigits[bytes[i] >> 4]);
        push_back(kDigits[bytes[i] & 0x0F]);
    }
    return *this;
}

// ---- Reading -------------------------------------------------------------------

int CStr::Find(std::string_view s) const {
    // Searches without regard to the case of ASCII letters only and returns a byte offset, not a
    // count of characters. An empty s is found at 0.
    if (s.size() > size()) return -1;
    for (size_t i = 0; i + s.size() <= size(); ++i)
        if (EqualsAsciiNoCase(data() + i, s.data(), s.size())) return static_cast<int>(i);
    return -1;
}

// The length test has to come first, because the comparison reads s.size() bytes from both texts.
bool CStr::StartsWith(std::string_view s) const {
    return s.size() <= size() && EqualsAsciiNoCase(data(), s.data(), s.size());
}

bool CStr::EndsWith(std::string_view s) const {
    return s.size() <= size() && EqualsAsciiNoCase(data() + size() - s.size(), s.data(), s.size());
}

// Orders by lower-cased code points, not by the sorting rules of a language. With the UTF-8 locale
// present "É" equals "é" here, while Find treats them as different. Null compares like an empty
// text.
int CStr::CompareNoCase(const char* s) const {
    const std::string_view a(*this);
    const std::string_view b(s ? s : "");
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        char32_t ca, cb;
        size_t la = DecodeUtf8(a, i, ca);
        size_t lb = DecodeUtf8(b, j, cb);
        // A byte that is not UTF-8 compares by its value, above every character.
        if (la == 0) {
            ca = 0x110000 + static_cast<unsigned char>(a[i]);
            la = 1;
        }
        if (lb == 0) {
            cb = 0x110000 + static_cast<unsigned char>(b[j]);
            lb = 1;
        }
        // Both sides are mapped one character at a time, so equal texts may differ in byte length;
        // that is why i and j advance separately.
        ca = MapCodePoint(ca, false);
        cb = MapCodePoint(cb, false);
        if (ca != cb) return ca < cb ? -1 : 1;
        i += la;
        j += lb;
    }
    // Everything compared so far was equal, so the text with characters left over is the greater
    // one.
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

// The cast matters where char is signed: the bytes of UTF-8 characters would otherwise be negative
// and count as control characters. 0x7F is not counted.
bool CStr::HasControlChars() const {
    for (char c : *this)
        if (static_cast<unsigned char>(c) < 0x20) return true;
    return false;
}

bool CStr::IsValidEmail() const {
    if (size() < 5) return false;
    const size_t at = find('@');
    if (at == npos || at != rfind('@') || at == 0 || at == size() - 1) return false;
    const size_t dot = rfind('.');
    return dot != npos && dot != 0 && dot != size() - 1;
}

// Wants a dot whose last occurrence is not at either end, so "localhost" and "example.org." both
// fail.
bool CStr::IsValidDomain() const {
    if (find('@') != npos) return false;
    const size_t dot = rfind('.');
    return dot != npos && dot != 0 && dot != size() - 1;
}

// Reads from m_parsePos up to the next delimiter outside quotes and moves past it. Quote marks are
// dropped and shield delimiters: a,"b,c",d gives a, then b,c, then d. Once the text is used up,
// out is left untouched.
bool CStr::NextToken(std::string& out, char delim) {
    if (m_parsePos >= size()) return false;
    out.clear();
    bool quoted = false;
    while (m_parsePos < size()) {
        const char c = (*this)[m_parsePos++];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == delim && !quoted) {
            break;
        } else {
            out += c;
        }
    }
    // An empty token counts only while text remains. "a,,b" gives a, an empty token and b, whereas
    // "a," gives just a.
    return !out.empty() || m_parsePos < size();
}

// Reads a comma-separated token as a number held within lo and hi. An empty or non-numeric token
// gives 0, and out is written even when the token was empty at the end and the result is false.
bool CStr::ReadNumberToken(int64_t& out, int64_t lo, int64_t hi) {
    if (m_parsePos >= size()) return false;
    std::string token;
    const bool more = NextToken(token, ',');
    out = ParseDecimalClamped(token, lo, hi);
    return more;
}

bool CStr::NextInt(int32_t& out) {
    int64_t value;
    // Tested here as well, because ReadNumberToken would leave value unset at the end of the text,
    // and it would then be copied to out.
    if (m_parsePos >= size()) return false;
    // Out-of-range numbers become the nearest limit, so the cast below loses nothing: "5000000000"
    // gives 2147483647.
    const bool more = ReadNumberToken(value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    out = static_cast<int32_t>(value);
    return more;
}

bool CStr::NextInt64(int64_t& out) {
    if (m_parsePos >= size()) return false;
    return ReadNumberToken(out, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

// The same mapping as MakeLower, for a plain std::string.
void MakeLowerUtf8(std::string& s) { MapUtf8Case(s, false); }
