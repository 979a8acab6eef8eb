#pragma once
// What the filter-script and list data functions fill for the rule manager:
// the SMTP stages, a stage's scripts with their parse trees, the domains'
// copies of the built-in rules and one cached list.
#include "database/connection/DbUtilities.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// SmtpStage: 1 IP, 2 HELO, 3 AUTH, 4 MAIL, 5 RCPT, 6 DATA.
inline constexpr int kSmtpStageCount = 6;
inline bool IsSmtpStage(int stage) { return stage >= 1 && stage <= kSmtpStageCount; }

// The parse tree of a script belongs to the screening layer; this layer
// only carries it. The rule manager parses each script when it compiles a
// stage; until then the tree is empty, and an empty tree never runs.
struct SieveBlock;

// One script of a compiled stage: its filters row and its parse tree,
// shared read-only by every run.
struct SieveScriptEntry {
    ScriptRecord record;
    std::shared_ptr<const SieveBlock> block;
};

using SieveScriptList = std::vector<std::unique_ptr<SieveScriptEntry>>;

// Built-in rules 1 to 35: per rule, the domains that have their own copy of
// it and that copy's enabled value. Entry e-1 belongs to rule e.
inline constexpr int kBuiltInRuleSlots = 35;
using BuiltInRuleTable = std::array<std::map<int64_t, int16_t>, kBuiltInRuleSlots>;

// One cached list: the values as the rules compare them, and whether they
// must be read again before the next use.
struct ListCacheEntry {
    bool rebuild = false;
    std::vector<std::string> values;
};
