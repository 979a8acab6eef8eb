#pragma once
// The rule manager: one compiled rule set per SMTP stage and a cache of the
// lists the rules consult. Editors that change a script or a list mark the
// stage or the list; its next user loads it again from the database.
// The data functions reach it only through the rule-change sink it
// registers (database/screendata/RuleChanges.h).
#include "database/screendata/RuleChanges.h"
#include "database/screendata/RuleData.h"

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

// A stage's rules as compiled at one moment (every script parsed at the
// stage; one that fails keeps a tree that never runs); users keep the set they took
// while a newer one replaces it.
struct StageRules {
    SieveScriptList scripts; // in evaluation order
    BuiltInRuleTable domainCopies;

    // The enabled value of the domain's own copy of a built-in rule; false
    // when the domain runs the global rule.
    bool DomainCopy(int editor, int64_t domainId, int16_t& enabled) const {
        if (editor < 1 || editor > kBuiltInRuleSlots) return false;
        const auto& copies = domainCopies[static_cast<std::size_t>(editor - 1)];
        const auto it = copies.find(domainId);
        if (it == copies.end()) return false;
        enabled = it->second;
        return true;
    }
};

class CRulesMgr : public CRuleChangeSink {
public:
    CRulesMgr() = default;
    CRulesMgr(const CRulesMgr&) = delete;
    CRulesMgr& operator=(const CRulesMgr&) = delete;

    void StageChanged(int stage) override { MarkStageDirty(stage); }
    void ListChanged(int listType, int64_t ownerId) override { MarkEntryDirty(listType, ownerId); }

    // Marks a stage for compiling again before its next use. A mark set while
    // that stage is being compiled is kept for the next use, not lost.
    void MarkStageDirty(int stage) {
        if (IsSmtpStage(stage)) stages_[static_cast<std::size_t>(stage - 1)].rebuild.store(true);
    }
    void MarkAllStagesDirty() {
        for (int s = 1; s <= kSmtpStageCount; ++s) MarkStageDirty(s);
    }
    bool IsStageDirty(int stage) const {
        return IsSmtpStage(stage) && stages_[static_cast<std::size_t>(stage - 1)].rebuild.load();
    }

    // Marks one cached list (list type, owner id) for reading again.
    void MarkEntryDirty(int listType, int64_t ownerId) {
        std::lock_guard<std::mutex> guard(listLock_);
        const auto it = lists_.find(ListKey(listType, ownerId));
        if (it != lists_.end()) it->second.rebuild = true;
    }

    // The rules of a stage, compiled anew first when the stage is marked.
    // Null for an unknown stage, or when it never loaded; a failed reload
    // keeps the previous set and the mark.
    std::shared_ptr<const StageRules> GetStage(CSmtpDB& db, int stage);

    // The values of a list. Global and domain lists come from the cache
    // (read on first use and after a mark); user lists (20, 21) are read
    // on every call.
    std::vector<std::string> GetListValues(CSmtpDB& db, int listType, int64_t ownerId);

    // The parse tree of one script at its stage.
    static std::shared_ptr<const SieveBlock> ParseScript(const SieveScriptEntry& entry);

private:
    static std::pair<int, int64_t> ListKey(int listType, int64_t ownerId) { return {listType, ownerId}; }

    struct Stage {
        std::mutex lock; // held while the stage is compiled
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
