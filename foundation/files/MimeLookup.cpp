/*
 * Keeps a process-wide table of extension and type pairs, filled from text files and searched by
 * bisection. Load appends a file's pairs and sorts the whole table before it gives up the write
 * lock. GetType, under the read lock, relies on that order.
 */
#include "foundation/files/MimeLookup.h"

#include "foundation/text/TextFunctions.h"

#include <algorithm>
#include <cstdio>

namespace {

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::vector<std::string> Tokens(const char* line) {
    std::vector<std::string> tokens;
    for (const char* p = line; *p;) {
        while (*p && IsSeparator(*p)) ++p;
        const char* start = p;
        while (*p && !IsSeparator(*p)) ++p;
        if (p > start) tokens.emplace_back(start, size_t(p - start));
    }
    return tokens;
}

} // namespace

CMimeLookup& CMimeLookup::Instance() {
    static CMimeLookup table;
    return table;
}

bool CMimeLookup::Load(const std::string& path) {
    CSingleWriteLock guard(lock_);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    // A line longer than the limit is read in pieces, each taken as a line.
    char line[kMaxLine + 1];
    while (std::fgets(line, sizeof line, file)) {
        if (line[0] == '#') continue;
        std::vector<std::string> tokens = Tokens(line);
        // A type without extensions adds nothing; "text/html html htm" adds two entries with the
        // same type.
        if (tokens.size() < 2) continue;
        std::string type = tokens[0].substr(0, kMaxType);
        for (size_t i = 1; i < tokens.size(); ++i) entries_.push_back({tokens[i].substr(0, kMaxExtension), type});
    }
    std::fclose(file);
    // Stable, so that among equal extensions the one loaded first stays in front, where GetType
    // finds it.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return StringLessNoCase(a.extension, b.extension); });
    return true;
}

std::string CMimeLookup::GetType(std::string_view extension) {
    CSingleReadLock guard(lock_);
    auto found =
        std::lower_bound(entries_.begin(), entries_.end(), extension,
                         [](const Entry& e, std::string_view key) { return StringLessNoCase(e.extension, key); });
    // The search yields the first entry not less than the key, which may be another extension.
    if (found != entries_.end() && StringEquals(found->extension, extension)) return found->type;
    return {};
}

size_t CMimeLookup::Size() {
    CSingleReadLock guard(lock_);
    return entries_.size();
}

void CMimeLookup::Clear() {
    CSingleWriteLock guard(lock_);
    entries_.clear();
}
