#pragma once
// The rule manager: one compiled rule set per SMTP stage and a cache of the
// lists the rules consult. Editors that change a script or a list mark the
// stage or the list; its next user loads it again from the database.
//
// Everything the data functions call (the accessor, the marks, the entry
// types they fill) is inline here, so that the database layer uses it
// without linking the screening library; loading lives in RulesMgr.cpp.
#include "database/DbUtilities.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CSmtpDB;

// SmtpStage: 1 IP, 2 HELO, 3 AUTH, 4 MAIL, 5 RCPT, 6 DATA.
inline constexpr int kSmtpStageCount = 6;
inline bool IsSmtpStage(int stage) { return stage >= 1 && stage <= kSmtpStageCount; }

// The parsed form of one script: the command list and a 32-bit value, both
// empty in a new entry. The Sieve parser brings the command nodes and fills
// the block when a stage is compiled; until then a block stays empty.
struct SieveBlock {
    int32_t value = 0;
};

// One script of a compiled stage: its filters row and its parsed block.
struct SieveScriptEntry {
    ScriptRecord record;
    SieveBlock block;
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

// A stage's rules as compiled at one moment; users keep the set they took
// while a newer one replaces it.
struct StageRules {
    SieveScriptList scripts;   // in evaluation order
    BuiltInRuleTable domainCopies;

    // The enabled value of the domain's own copy of a built-in rule; false
    // when the domain runs the global rule.
    bool DomainCopy(int editor, int64_t domainId, int16_t& enabled) const {
        if (editor < 1 || editor > kBuiltInRuleSlots)
            return false;
        const auto& copies = domainCopies[static_cast<std::size_t>(editor - 1)];
        const auto it = copies.find(domainId);
        if (it == copies.end())
            return false;
        enabled = it->second;
        return true;
    }
};

class CRulesMgr {
public:
    CRulesMgr() = default;
    CRulesMgr(const CRulesMgr&) = delete;
    CRulesMgr& operator=(const CRulesMgr&) = delete;

    // Marks a stage for compiling again before its next use. A mark set while
    // that stage is being compiled is kept for the next use, not lost.
    void MarkStageDirty(int stage) {
        if (IsSmtpStage(stage))
            stages_[static_cast<std::size_t>(stage - 1)].rebuild.store(true);
    }
    void MarkAllStagesDirty() {
        for (int s = 1; s <= kSmtpStageCount; ++s)
            MarkStageDirty(s);
    }
    bool IsStageDirty(int stage) const {
        return IsSmtpStage(stage) && stages_[static_cast<std::size_t>(stage - 1)].rebuild.load();
    }

    // Marks one cached list (list type, owner id) for reading again.
    void MarkEntryDirty(int listType, int64_t ownerId) {
        std::lock_guard<std::mutex> guard(listLock_);
        const auto it = lists_.find(ListKey(listType, ownerId));
        if (it != lists_.end())
            it->second.rebuild = true;
    }

    // The rules of a stage, compiled anew first when the stage is marked.
    // Null for an unknown stage, or when it never loaded; a failed reload
    // keeps the previous set and the mark.
    std::shared_ptr<const StageRules> GetStage(CSmtpDB& db, int stage);

    // The values of a list. Global and domain lists come from the cache
    // (read on first use and after a mark); user lists (20, 21) are read
    // on every call.
    std::vector<std::string> GetListValues(CSmtpDB& db, int listType, int64_t ownerId);

private:
    static std::pair<int, int64_t> ListKey(int listType, int64_t ownerId) { return {listType, ownerId}; }

    struct Stage {
        std::mutex lock;  // held while the stage is compiled
        std::atomic<bool> rebuild{true};
        std::shared_ptr<const StageRules> rules;
    };
    std::array<Stage, kSmtpStageCount> stages_;

    std::mutex listLock_;
    std::map<std::pair<int, int64_t>, ListCacheEntry> lists_;
};

// The process-wide rule manager, created on first use.
inline CRulesMgr& GetRulesMgr() {
    static CRulesMgr manager;
    return manager;
}
