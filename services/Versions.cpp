/*
 * Compares two dotted version texts without converting them to integers. Each text is cut into
 * digit strings, these are compared position by position, and a trailing letter only decides when
 * all numbers are equal.
 */
#include "services/Versions.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace {

// One dot-separated part as its leading digits, without leading zeros, so
// that parts of any length compare without overflow.
std::string NumberOf(const std::string& part) {
    size_t end = 0;
    while (end < part.size() && std::isdigit(static_cast<unsigned char>(part[end]))) ++end;
    size_t start = 0;
    while (start < end && part[start] == '0') ++start;
    // "007b" becomes "7", while "0", "b" and an empty part all become the empty string, which
    // therefore stands for zero.
    return part.substr(start, end - start);
}

std::vector<std::string> VersionNumbers(const std::string& version) {
    std::vector<std::string> numbers;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        numbers.push_back(NumberOf(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start)));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return numbers;
}

int CompareNumbers(const std::string& a, const std::string& b) {
    // This relies on the stripped zeros: the longer digit string is then the larger number, so
    // "10" beats "9".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool EndsWithLetter(const std::string& text) {
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text.back()));
}

} // namespace

int CompareVersions(const std::string& candidate, const std::string& current) {
    const std::vector<std::string> a = VersionNumbers(candidate);
    const std::vector<std::string> b = VersionNumbers(current);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const int c = CompareNumbers(i < a.size() ? a[i] : std::string(), i < b.size() ? b[i] : std::string());
        // The sign turns because c ranks the candidate: candidate 1.10 against current 1.9 gives c
        // = 1 and the result -1.
        if (c != 0) return -c; // -1 when the current one is smaller
    }
    if (candidate.empty() || current.empty()) return 0;
    const bool candidateLetter = EndsWithLetter(candidate);
    const bool currentLetter = EndsWithLetter(current);
    if (currentLetter && !candidateLetter) return -1;
    if (candidateLetter && !currentLetter) return 1;
    // The letters themselves are not ranked, so 5.1a and 5.1b count as equal.
    return 0;
}
