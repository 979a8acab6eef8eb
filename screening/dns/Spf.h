#pragma once
// SPF and Sender ID: the results of an evaluation and the macro language of
// a domain spec, apart from the session that runs them.
#include <cstddef>
#include <ctime>
#include <string>

enum SpfResult {
    kSpfNotEvaluated = 0,
    kSpfNone = 1,
    kSpfNeutral = 2,
    kSpfPass = 3,
    kSpfFail = 4,
    kSpfSoftfail = 5,
    kSpfError = 6,   // temperror: a DNS failure
    kSpfUnknown = 7, // permerror: a limit was passed
};

// The name written into the state and the result line: "none" .. "unknown".
const char* SpfResultName(int result);

// What the macro letters stand for in one evaluation.
struct SpfMacroValues {
    std::string domain;     // d, o: the domain being evaluated
    std::string helo;       // h
    std::string clientIp;   // i
    std::string localPart;  // l ("postmaster" when empty)
    std::string heloDomain; // p: the gateway's own HELO name
    std::string sender;     // s
    std::time_t now = 0;    // t
};

// Expands "%{..}", "%%", "%_" and "%-" in one pass from left to right, so
// that inserted text is never read as macros again. The result is cut to
// `limit` characters.
std::string ExpandSpfMacroText(const std::string& text, const SpfMacroValues& values, size_t limit);
