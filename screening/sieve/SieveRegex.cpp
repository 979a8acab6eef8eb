// Compiles a pattern for one call, runs it against one value and frees everything on return, so no
// compiled code is kept between calls. Three limits bound the work, and a per-thread flag records
// whether one of them ended the match. Read that flag on the same thread, before the next match
// there resets it. The width macro must stand before pcre2.h, which uses it to map the generic
// names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "screening/sieve/SieveInterpreter.h"

#include <pcre2.h>

#include <cstring>
#include <memory>

namespace {

// Bounds for one match of a sender-controlled value: beyond them the match
// gives up and counts as no match.
constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 10000;
constexpr uint32_t kHeapLimitKb = 20000;

struct CodeFree {
    void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct DataFree {
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct ContextFree {
    void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};

// Per thread, so matches running in parallel cannot overwrite each other's result.
thread_local bool t_limitReached = false;

} // namespace

bool SieveRegexLimitReached() { return t_limitReached; }

bool SieveRegexMatch(std::size_t valueLength, bool caseless, const char* pattern, const char* value) {
    t_limitReached = false;
    if (!pattern || !value) return false;
    const std::size_t patternLength = std::strlen(pattern);
    // Invalid UTF-8 in the value does not end the match with an error; it just cannot be part of a
    // match.
    uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (caseless) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    std::unique_ptr<pcre2_code, CodeFree> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), patternLength, options, &error, &errorOffset, nullptr));
    // A pattern that does not compile is compared as plain text, byte for byte even when caseless
    // is set: "a(" matches only the value "a(".
    if (!code) return patternLength == valueLength && std::memcmp(pattern, value, valueLength) == 0;

    std::unique_ptr<pcre2_match_data, DataFree> data(pcre2_match_data_create_from_pattern(code.get(), nullptr));
    std::unique_ptr<pcre2_match_context, ContextFree> context(pcre2_match_context_create(nullptr));
    if (!data || !context) return false;
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
    pcre2_set_heap_limit(context.get(), kHeapLimitKb);
    const int rc =
        pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(value), valueLength, 0, 0, data.get(), context.get());
    // Hitting a limit returns false like an ordinary mismatch; only this flag tells the two apart.
    t_limitReached = rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT;
    return rc >= 0;
}
