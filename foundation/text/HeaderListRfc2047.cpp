// RFC 2047 encoded words in header values.
#include <algorithm>
#include <cstring>

#include "foundation/text/Charset.h"
#include "foundation/text/HeaderList.h"
#include "foundation/text/TextFunctions.h"

namespace {

// NUL must be ruled out before strchr, which would find it as the end of its own string. The range
// from ':' to '@' also takes in '=' and '?', so a charset name stops at its delimiter.
bool IsCharsetChar(unsigned char c) {
    if (c < '!' || c >= 0x7F) return false;
    return std::strchr("\"(),./[]", c) == nullptr && !(c >= ':' && c <= '@');
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// An "=" without two hex digits after it is kept as it stands. "caf=C3=A9_x" gives "caf", the
// bytes C3 A9, a blank and "x".
std::string DecodeQ(const char* text, size_t length) {
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '=' && i + 2 < length && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string DecodeB(const char* text, size_t length) {
    std::string out;
    unsigned bits = 0;
    int bitCount = 0;
    for (size_t i = 0; i < length; ++i) {
        int v = Base64DigitValue(static_cast<unsigned char>(text[i]));
        // Characters that are no Base64 digits are skipped without disturbing the bits gathered so
        // far.
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        bitCount += 6;
        // Digits 19 and 22 make 12 bits, 1238; shifted right by 4 that gives 77, "M", and four
        // bits wait for the next digit. Fewer than eight bits left at the end are discarded.
        if (bitCount >= 8) {
            bitCount -= 8;
            out += static_cast<char>((bits >> bitCount) & 0xFF);
        }
    }
    return out;
}

struct EncodedWord {
    size_t length = 0; // of the whole "=?...?=" in the input
    std::string text;  // decoded, UTF-8
};

// Parses the encoded word at p (which starts with "=?"); false when it is none.
bool ParseEncodedWord(const char* p, EncodedWord& word) {
    const char* charsetStart = p + 2;
    const char* q = charsetStart;
    while (IsCharsetChar(static_cast<unsigned char>(*q)) && *q != '?') ++q;
    if (q == charsetStart || *q != '?') return false;
    std::string charset(charsetStart, q);
    const char encoding = q[1];
    // The first test keeps q[2] from being read past the NUL. word is not changed on any false
    // return.
    if (encoding == '\0' || q[2] != '?') return false;
    const char* encoded = q + 3;
    const char* end = std::strstr(encoded, "?=");
    if (end == nullptr || end == encoded) return false;

    std::string bytes;
    if (encoding == 'Q' || encoding == 'q')
        bytes = DecodeQ(encoded, static_cast<size_t>(end - encoded));
    else if (encoding == 'B' || encoding == 'b')
        bytes = DecodeB(encoded, static_cast<size_t>(end - encoded));
    else
        return false;

    // RFC 2231 lets a language follow the charset: "utf-8*en".
    charset = charset.substr(0, charset.find('*'));
    // An unknown charset name gives 0, which the conversion reads as the default code page.
    word.text = ConvertToUtf8(bytes.data(), bytes.size(), CodePageFromCharset(charset.c_str()));
    word.length = static_cast<size_t>(end + 2 - p);
    return true;
}

bool NeedsCharsetConversion(const std::string& run) {
    for (size_t i = 0; i < run.size(); ++i) {
        if (static_cast<unsigned char>(run[i]) >= 0x80) return true;
        // ESC "$" switches to a double-byte set in the ISO-2022 encodings, whose bytes are all
        // below 0x80, so the high-bit test alone would miss them.
        if (run[i] == '\x1B' && i + 1 < run.size() && run[i + 1] == '$') return true;
    }
    return false;
}

// Plain text between encoded words; raw 8-bit text names no charset, so its
// code page is guessed.
void AppendPlainRun(std::string& out, const std::string& run) {
    if (!NeedsCharsetConversion(run)) {
        out += run;
        return;
    }
    // Short UTF-8 runs fool the detector; well-formed UTF-8 with 8-bit
    // characters in it is UTF-8 for all practical purposes.
    if (HasHighBitChars(run.c_str()) && IsValidUtf8(run.data(), run.size())) {
        out += run;
        return;
    }
    out += ConvertToUtf8(run.data(), run.size(), DetectCodePage(run.data(), run.size()));
}

// An empty run counts as blank too, as between two words that touch.
bool IsBlankRun(const std::string& run) { return run.find_first_not_of(" \t") == std::string::npos; }

// A blank is safe because it is written as "_", one character; a real "_" must therefore be
// escaped.
bool IsQSafe(unsigned char c) { return c >= ' ' && c < 0x7F && c != '=' && c != '?' && c != '_'; }

} // namespace

// Text must not be null. Looking one character ahead is fine because the current one is not NUL. A
// result equal to the text's length means nothing needs decoding.
size_t FindEncodableRun(const char* text) {
    size_t i = 0;
    for (; text[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) break;
        if (c == '=' && text[i + 1] == '?') break;
        if (c == 0x1B && text[i + 1] == '$') break;
    }
    return i;
}

CStr DecodeHeaderValue(const char* text) {
    std::string out;
    std::string plain;
    bool afterWord = false; // the plain run follows an encoded word
    for (const char* p = text; *p;) {
        EncodedWord word;
        // Something that only looks like an encoded word falls through and is copied one character
        // at a time as plain text.
        if (p[0] == '=' && p[1] == '?' && ParseEncodedWord(p, word)) {
            // Blanks between two encoded words belong to neither.
            if (!(afterWord && IsBlankRun(plain))) AppendPlainRun(out, plain);
            plain.clear();
            out += word.text;
            // Never reset: from the first word on, each plain run follows a word. Blanks between a
            // word and ordinary text, or after the last word, are kept.
            afterWord = true;
            p += word.length;
            continue;
        }
        plain += *p++;
    }
    AppendPlainRun(out, plain);
    return CStr(std::move(out));
}

CStr DecodeHeaderValueSingleLine(const char* text) {
    CStr value = DecodeHeaderValue(text);
    for (char& c : value)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return value;
}

CStr EncodeHeaderWord(const char* text) {
    static const char kDigits[] = "0123456789ABCDEF";
    static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text ? text : "");
    const size_t n = std::strlen(reinterpret_cast<const char*>(bytes));
    size_t unsafe = 0;
    for (size_t i = 0; i < n; ++i) unsafe += !IsQSafe(bytes[i]);
    // Compares the encoded lengths of the whole text: Q spends three characters on an unsafe byte,
    // Base64 four on every three bytes begun. "abc" is 3 against 4 and takes Q; a two-byte "é" is
    // 6 against 4 and takes Base64. A tie goes to Base64.
    const bool useQ = n + 2 * unsafe < 4 * ((n + 2) / 3);

    std::string out = useQ ? "=?UTF-8?Q?" : "=?UTF-8?B?";
    const size_t room = kEncodedWordMaxLength - out.size() - 2; // keep room for "?="

    // How much of the text fits, cut back to a character boundary.
    size_t take = n;
    if (useQ) {
        size_t used = 0;
        for (take = 0; take < n; ++take) {
            used += IsQSafe(bytes[take]) ? 1 : 3;
            // take then stands at the first byte whose encoded form does not fit.
            if (used > room) break;
        }
    } else {
        // Whole groups only: room is 4975, so 1243 groups or 3729 bytes fit and fill 4972
        // characters.
        take = std::min(n, room / 4 * 3);
    }
    // If the first byte left out is a continuation byte, its character has been split, so the cut
    // moves back to that character's lead byte. Text that fits whole is not touched.
    if (take < n)
        while (take > 0 && (bytes[take] & 0xC0) == 0x80) --take;

    if (useQ) {
        for (size_t i = 0; i < take; ++i) {
            const unsigned char c = bytes[i];
            if (c == ' ') {
                out += '_';
            } else if (IsQSafe(c)) {
                out += static_cast<char>(c);
            } else {
                out += '=';
                out += kDigits[c >> 4];
                out += kDigits[c & 15];
            }
        }
    } else {
        // "Man" gives the digits 19, 22, 5 and 46, "TWFu". A last group of one byte is padded with
        // "==", so "M" becomes "TQ==", and one of two bytes with "=".
        for (size_t i = 0; i < take; i += 3) {
            const unsigned group = (unsigned(bytes[i]) << 16) | (i + 1 < take ? unsigned(bytes[i + 1]) << 8 : 0) |
                                   (i + 2 < take ? unsigned(bytes[i + 2]) : 0);
            out += kBase64[(group >> 18) & 63];
            out += kBase64[(group >> 12) & 63];
            out += i + 1 < take ? kBase64[(group >> 6) & 63] : '=';
            out += i + 2 < take ? kBase64[group & 63] : '=';
        }
    }
    out += "?=";
    return CStr(std::move(out));
}
