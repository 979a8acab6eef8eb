/*
 * Translates between the words of the rule language and their numeric ids, in both directions,
 * using constant tables. Except in the capability table, the position of an entry gives its id, so
 * the order of the entries is what ties them to the enums. The name functions check the range
 * before they index, and the find functions search from the front. The parser takes command, test
 * and tag words through the exact searches, and capability, comparator and relation strings
 * through the caseless ones.
 */
#include "screening/sieve/SieveKeywords.h"

#include "foundation/text/TextFunctions.h"

#include <cstddef>

namespace {

// Entries must match SieveCommandId in order and number: "keep" stands at 9, which is
// SieveCmdKeep. One entry too few would leave a null pointer at the end, which FindExact would
// then compare with.
const char* const kCommands[kSieveCommandCount] = {
    "NULL",          "if",           "elsif", "else",        "require",    "stop",       "reject",
    "fileinto",      "redirect",     "keep",  "discard",     "error",      "disconnect", "greylist",
    "dynamicscreen", "tarpit",       "sign",  "throttle",    "ipshield",   "spamscore",  "tagheader",
    "addheader",     "removeheader", "alert", "bayes-learn", "disclaimer",
};

// Tags and tests share one table: the tags first, then the tests, each part
// beginning with its own "NULL".
const char* const kTagsAndTests[kSieveTagCount + kSieveTestCount] = {
    "NULL",        "comparator",  "over",
    "under",       "is",          "contains",
    "matches",     "regex",       "value",
    "count",       "all",         "localpart",
    "domain",      "raw",         "content",
    "text",        "copy",        "cidr",
    "NULL",        "address",     "allof",
    "anyof",       "exists",      "not",
    "size",        "true",        "false",
    "header",      "envelope",    "spamtest",
    "virustest",   "body",        "OutbreakProtection",
    "ip",          "lookup",      "port",
    "auth",        "verify",      "domainkeys",
    "dkim",        "senderid",    "cbv",
    "exempt",      "whitelisted", "blocklist",
    "blacklisted", "spamtotal",   "vbr",
    "attach",
};

struct Capability {
    const char* word;
    unsigned bit;
};
// Each entry names its own bit, so the order here is free.
const Capability kCapabilities[] = {
    {"fileinto", SieveCapFileinto}, {"vacation", SieveCapVacation},     {"reject", SieveCapReject},
    {"envelope", SieveCapEnvelope}, {"relational", SieveCapRelational}, {"quillmere", SieveCapQuillmere},
    {"spamtest", SieveCapSpamTest}, {"virustest", SieveCapVirusTest},   {"comparator-i;ascii-numeric", SieveCapNumeric},
    {"body", SieveCapBody},         {"regex", SieveCapRegex},
};

// Index 0 is a placeholder that stands for none. The literal counts 4 and 7 used with these two
// tables below must grow with them.
const char* const kComparators[] = {"", "i;ascii-casemap", "i;ascii-numeric", "i;octet"};
const char* const kRelations[] = {"", "gt", "ge", "lt", "le", "eq", "ne"};

int FindExact(const char* const* table, int count, std::string_view word) {
    for (int i = 0; i < count; ++i)
        if (word == table[i]) return i;
    return -1;
}

// Starts at 1 so that 0 is free to mean not found.
int FindNoCaseIn(const char* const* table, int count, std::string_view word) {
    for (int i = 1; i < count; ++i)
        if (StringEquals(word, table[i])) return i;
    return 0;
}

} // namespace

const char* SieveCommandName(int id) { return id >= 0 && id < kSieveCommandCount ? kCommands[id] : ""; }
const char* SieveTagName(int id) { return id >= 0 && id < kSieveTagCount ? kTagsAndTests[id] : ""; }
const char* SieveTestName(int id) { return id >= 0 && id < kSieveTestCount ? kTagsAndTests[kSieveTagCount + id] : ""; }
const char* SieveComparatorName(int comparator) {
    return comparator > 0 && comparator < 4 ? kComparators[comparator] : "";
}
const char* SieveRelationName(int relation) { return relation > 0 && relation < 7 ? kRelations[relation] : ""; }

int FindSieveCommand(std::string_view word) { return FindExact(kCommands, kSieveCommandCount, word); }
int FindSieveTag(std::string_view word) { return FindExact(kTagsAndTests, kSieveTagCount, word); }
// Searching from the first test entry makes the result relative to it: "header" is entry 27 of the
// shared table and comes back as 9, SieveTestHeader.
int FindSieveTest(std::string_view word) { return FindExact(kTagsAndTests + kSieveTagCount, kSieveTestCount, word); }

unsigned FindSieveCapability(std::string_view word) {
    for (const Capability& c : kCapabilities)
        if (StringEquals(word, c.word)) return c.bit;
    return 0;
}
int FindSieveComparator(std::string_view word) { return FindNoCaseIn(kComparators, 4, word); }
int FindSieveRelation(std::string_view word) { return FindNoCaseIn(kRelations, 7, word); }
