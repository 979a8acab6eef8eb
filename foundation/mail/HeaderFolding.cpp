#include "foundation/mail/HeaderFolding.h"

#include <algorithm>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

// One physical line (no line break inside) as folded lines.
void FoldLine(std::string_view line, std::string& out) {
    while (line.size() > kFoldColumn) {
        // The last blank at or before the fold column, not at the very start
        // (a fold there would leave an empty line).
        size_t cut = std::string_view::npos;
        for (size_t i = std::min(kFoldColumn, line.size() - 1); i > 0; --i)
            if (IsBlank(line[i]) && !IsBlank(line[i - 1])) {
                cut = i;
                break;
            }
        if (cut == std::string_view::npos) {
            // No blank within the column: the first one after it, if the
            // line stays within the limit; else a hard cut.
            for (size_t i = kFoldColumn + 1; i < line.size() && i <= kMaxHeaderLine; ++i)
                if (IsBlank(line[i]) && !IsBlank(line[i - 1])) {
                    cut = i;
                    break;
                }
        }
        if (cut == std::string_view::npos) {
            if (line.size() <= kMaxHeaderLine) break;
            cut = kMaxHeaderLine - 1; // the continuation adds a tab
            while (cut > 1 && IsContinuationByte(static_cast<unsigned char>(line[cut]))) --cut;
            out.append(line.substr(0, cut));
            out.append("\r\n\t");
            line.remove_prefix(cut);
            continue;
        }
        out.append(line.substr(0, cut));
        out.append("\r\n");
        line.remove_prefix(cut);
    }
    out.append(line);
    out.append("\r\n");
}

} // namespace

std::string FoldHeader(std::string_view header) {
    std::string out;
    size_t start = 0;
    while (start <= header.size()) {
        size_t end = header.find('\n', start);
        std::string_view line =
            header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() || end != std::string_view::npos) FoldLine(line, out);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

std::string HeaderSafe(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return out;
}

std::string CutUtf8(std::string_view text, size_t limit) {
    if (text.size() <= limit) return std::string(text);
    size_t cut = limit;
    while (cut > 0 && IsContinuationByte(static_cast<unsigned char>(text[cut]))) --cut;
    return std::string(text.substr(0, cut));
}

std::string EncodeHeaderWords(std::string_view text) {
    if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::string(text);
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // "=?UTF-8?B?" + 60 Base64 characters + "?=" is 72: 45 bytes a word.
    constexpr size_t kBytesPerWord = 45;
    std::string out;
    while (!text.empty()) {
        std::string chunk = CutUtf8(text, kBytesPerWord);
        // Some decoders join adjacent words before decoding and stop at
        // padding: end words on a multiple of 3 bytes where a character
        // boundary allows it.
        for (size_t cut = chunk.size(); chunk.size() < text.size() && cut + 12 > chunk.size() && cut >= 3; --cut)
            if (cut % 3 == 0 && (cut == text.size() || !IsContinuationByte(static_cast<unsigned char>(text[cut])))) {
                chunk.resize(cut);
                break;
            }
        if (chunk.empty()) chunk = std::string(text.substr(0, 1)); // a broken sequence
        text.remove_prefix(chunk.size());
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?";
        for (size_t i = 0; i < chunk.size(); i += 3) {
            unsigned value = static_cast<unsigned char>(chunk[i]) << 16;
            if (i + 1 < chunk.size()) value |= static_cast<unsigned char>(chunk[i + 1]) << 8;
            if (i + 2 < chunk.size()) value |= static_cast<unsigned char>(chunk[i + 2]);
            out += kAlphabet[(value >> 18) & 63];
            out += kAlphabet[(value >> 12) & 63];
            out += i + 1 < chunk.size() ? kAlphabet[(value >> 6) & 63] : '=';
            out += i + 2 < chunk.size() ? kAlphabet[value & 63] : '=';
        }
        out += "?=";
    }
    return out;
}
