/*
 * Turns SPF result codes into their names and expands the macros of a domain spec.
 * ExpandSpfMacroText walks the text once; for each closed "%{...}" it passes the first character
 * to MacroValue and the rest to Transformed, then appends what comes back. No state is kept
 * between calls, so the output depends on the arguments alone.
 */
#include "screening/dns/Spf.h"

#include <algorithm>
#include <cctype>
#include <vector>

const char* SpfResultName(int result) {
    switch (result) {
        case kSpfNone:
            return "none";
        case kSpfNeutral:
            return "neutral";
        case kSpfPass:
            return "pass";
        case kSpfFail:
            return "fail";
        case kSpfSoftfail:
            return "softfail";
        case kSpfError:
            return "error";
        case kSpfUnknown:
            return "unknown";
        // kSpfNotEvaluated and numbers outside the enum have no name and give an empty string.
        default:
            return "";
    }
}

namespace {

std::string MacroValue(char letter, const SpfMacroValues& values) {
    switch (letter) {
        case 'd':
        case 'o':
            return values.domain;
        case 'h':
            return values.helo;
        case 'i':
            return values.clientIp;
        case 'l':
            return values.localPart.empty() ? "postmaster" : values.localPart;
        case 'p':
            return values.heloDomain;
        case 's':
            return values.sender;
        case 't':
            return std::to_string(static_cast<long>(values.now));
        case 'v':
            return "in-addr";
        default:
            // Other letters, the upper-case forms included, stand for nothing.
            return "";
    }
}

// The transformers after the letter: a count of labels to keep from the
// right, "r" to reverse, and after "r" the delimiter text.
std::string Transformed(const std::string& value, const std::string& transformers) {
    size_t pos = 0;
    size_t keep = 0;
    while (pos < transformers.size() && std::isdigit(static_cast<unsigned char>(transformers[pos]))) {
        keep = keep * 10 + size_t(transformers[pos] - '0');
        // The cap keeps a long run of digits from overflowing the count.
        if (keep > 1000) keep = 1000;
        ++pos;
    }
    const size_t r = transformers.find('r', pos);
    const bool reverse = r != std::string::npos;
    std::string delimiter = ".";
    // The delimiter is never empty here. An empty one would match at every start and the split
    // loop below would not advance.
    if (reverse && r + 1 < transformers.size()) delimiter = transformers.substr(r + 1, 9);
    if (keep == 0 && !reverse) return value;

    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t at = value.find(delimiter, start);
        if (at == std::string::npos) {
            parts.push_back(value.substr(start));
            break;
        }
        parts.push_back(value.substr(start, at - start));
        start = at + delimiter.size();
    }
    if (reverse) std::reverse(parts.begin(), parts.end());
    // The count applies after the reversal. "2" on mail.example.com has 3 parts, so first is 1 and
    // example.com remains; "1r" on a.b.c reverses to c.b.a and keeps a. No count, or one not below
    // the number of parts, keeps them all.
    const size_t first = keep > 0 && keep < parts.size() ? parts.size() - keep : 0;
    std::string out;
    for (size_t i = first; i < parts.size(); ++i) {
        // Parts are joined with a dot whatever they were split at: "r-" turns a-b into b.a.
        if (i > first) out += '.';
        out += parts[i];
    }
    return out;
}

} // namespace

std::string ExpandSpfMacroText(const std::string& text, const SpfMacroValues& values, size_t limit) {
    std::string out;
    // The last piece added may pass the limit, so the result is still cut after the loop.
    for (size_t i = 0; i < text.size() && out.size() < limit;) {
        if (text[i] != '%' || i + 1 >= text.size()) {
            out += text[i++];
            continue;
        }
        const char next = text[i + 1];
        if (next == '%') {
            out += '%';
            i += 2;
        } else if (next == '_') {
            out += ' ';
            i += 2;
        } else if (next == '-') {
            out += "%20";
            i += 2;
        } else if (next == '{') {
            const size_t close = text.find('}', i + 2);
            if (close == std::string::npos) {
                // An open macro stays as written.
                out += text.substr(i);
                break;
            }
            const std::string body = text.substr(i + 2, close - i - 2);
            if (!body.empty()) {
                const std::string value = MacroValue(body[0], values);
                // A value longer than the limit is left out whole rather than cut.
                if (value.size() <= limit) out += Transformed(value, body.substr(1));
            }
            i = close + 1;
        } else {
            // Only the "%" is copied here; the character after it is handled as plain text in the
            // next round.
            out += text[i++];
        }
    }
    if (out.size() > limit) out.resize(limit);
    return out;
}
