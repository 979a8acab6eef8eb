/*
 * Matches option words in a parameter list against a caller's table and reports each through a
 * callback, and parses signed 64-bit decimals that clamp at the ends of the range.
 */
#include "xmlrpc/XmlRpcOptions.h"

#include "foundation/text/TextFunctions.h"

#include <cctype>
#include <limits>

OptionScan ReadOptions(const std::vector<OptionArg>& args, size_t first, std::span<const OptionWord> words,
                       const std::function<bool(size_t word, const std::string* value)>& onWord) {
    for (size_t i = first; i < args.size(); ++i) {
        if (!args[i].isString) continue;
        size_t w = 0;
        while (w < words.size() && !StringEquals(words[w].word, args[i].text)) ++w;
        if (w == words.size()) continue;
        const std::string* value = nullptr;
        if (words[w].takesValue) {
            if (i + 1 >= args.size()) return OptionScan::MissingValue;
            // Stepping onto the value here keeps it from being matched as a word itself.
            value = &args[++i].text;
        }
        if (!onWord(w, value)) return OptionScan::Stopped;
    }
    return OptionScan::Done;
}

int64_t ReadDecimal(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulated as a negative number, whose range holds the minimum too.
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Division truncates toward zero: at value -922337203685477580 a digit 8 still fits and
        // gives the minimum, while a 9 clamps.
        if (value < (kMin + digit) / 10) {
            value = kMin;
            break;
        }
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart, so it becomes the maximum.
    return value == kMin ? std::numeric_limits<int64_t>::max() : -value;
}
