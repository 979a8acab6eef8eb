/*
 * Strips backslashes from a string argument, then expands its hex markers, and separately turns
 * size texts into numbers. The order matters: a marker broken up by a backslash becomes whole
 * before the search for markers.
 */
#include "screening/sieve/SieveStrings.h"

#include "foundation/text/TextFunctions.h"

#include <cstdlib>

std::string RemoveSieveEscapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // A lone backslash at the end has nothing to keep and is dropped.
            if (++i == text.size()) break;
        }
        out += text[i];
    }
    return out;
}

std::string DecodeSieveHex(std::string_view text) {
    static constexpr std::string_view kMarker = "${hex:";
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = text.find(kMarker, pos);
        if (start == std::string_view::npos) break;
        const std::size_t inner = start + kMarker.size();
        const std::size_t close = text.find('}', inner);
        // pos still stands after the last expanded marker, so the final append copies the unclosed
        // one unchanged.
        if (close == std::string_view::npos) break;
        out.append(text.substr(pos, start - pos));
        const std::string_view pairs = text.substr(inner, close - inner);
        // Steps over two digits and a separator: "41 42" gives "AB", but "4142" gives only "A".
        for (std::size_t i = 0; i + 2 <= pairs.size(); i += 3) {
            const int byte = HexDigitValue(pairs[i]) * 16 + HexDigitValue(pairs[i + 1]);
            if (byte != 0) out += static_cast<char>(byte);
        }
        pos = close + 1;
    }
    out.append(text.substr(pos));
    return out;
}

std::string RewriteSieveString(std::string_view text) { return DecodeSieveHex(RemoveSieveEscapes(text)); }

double ReadSieveSizeValue(std::string_view text) {
    // strtod needs a terminating zero, which a string_view does not guarantee.
    const std::string copy(text);
    double value = std::strtod(copy.c_str(), nullptr);
    // "1.5M" gives 1.5 * 1048576 = 1572864.
    if (copy.find_first_of("kK") != std::string::npos)
        value *= 1024.0;
    else if (copy.find_first_of("mM") != std::string::npos)
        value *= 1048576.0;
    else if (copy.find_first_of("gG") != std::string::npos)
        value *= 1073741824.0;
    return value;
}
