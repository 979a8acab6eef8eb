#pragma once
// The rule manager: one compiled rule set per SMTP stage and a cache of the
// lists the rules consult. Editors that change a script or a list mark the
// stage or the list; its next user loads it again from the database.
// The data functions reach it only through the rule-change sink it
// registers (database/screendata/RuleChanges.h).
#include "database/screendata/RuleChanges.h"
#include "database/screendata/RuleData.h"
#include "screening/rules/RuleRun.h"
#include "screening/sieve/SieveInterpreter.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CSmtpDB;

// A stage's rules as compiled at one moment (every script parsed at the
// stage; one that fails keeps a tree that never runs); users keep the set they took
// while a newer one replaces it, and the last of them frees it.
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
    void ListChanged(ListType listType, int64_t ownerId) override { MarkEntryDirty(listType, ownerId); }

    // Marks a stage for compiling again before its next use. A mark set while
    // that stage is being compiled is kept for the next use, not lost.
    void MarkStageDirty(int stage) {
        if (IsSmtpStage(stage)) stages_[static_cast<std::size_t>(stage - 1)].rebuild.store(true);
    }
    void MarkAllStagesDirty() {
        for (int s = 1; s <= kSmtpStageCount; ++s) MarkStageDirty(s);
    }
    void MarkAllDirty() { MarkAllStagesDirty(); }
    void MarkStagesDirty(const std::vector<int>& stages) {
        for (const int s : stages) MarkStageDirty(s);
    }

    // Drops every stage's current set; runs holding one finish with it. The
    // next use compiles the stage again.
    void FreeAll();
    bool IsStageDirty(int stage) const {
        return IsSmtpStage(stage) && stages_[static_cast<std::size_t>(stage - 1)].rebuild.load();
    }

    // Marks one cached list (list type, owner id) for reading again.
    void MarkEntryDirty(ListType listType, int64_t ownerId) {
        std::lock_guard<std::mutex> guard(listLock_);
        const auto it = lists_.find(ListKey(listType, ownerId));
        if (it != lists_.end()) it->second.rebuild = true;
    }

    // The rules of a stage, compiled anew first when the stage is marked.
    // Null for an unknown stage, or when it never loaded; a failed reload
    // keeps the previous set and the mark.
    std::shared_ptr<const StageRules> GetStageRules(CSmtpDB& db, int stage);

    // The values of a list. Global and domain lists come from the cache
    // (read on first use and after a mark); user lists (20, 21) are read
    // on every call.
    std::vector<std::string> GetListValues(CSmtpDB& db, ListType listType, int64_t ownerId);

    // The stage's rules run for a transaction (stages 1 to 4 pass domain ids
    // 0; RCPT and DATA the sender's and the recipient's local domain or 0).
    // False for a number outside 1 to 6.
    bool RunStage(int stage, int64_t senderDomainId, int64_t recipientDomainId, CSieveApp& app, CSmtpDB& db,
                  CBodyChainReader* bodyReader = nullptr);
    // The same on a set already taken.
    static void RunRules(const StageRules& rules, int stage, int64_t senderDomainId, int64_t recipientDomainId,
                         CSieveApp& app, CBodyChainReader* bodyReader = nullptr) {
        RunRulePasses(rules, stage, senderDomainId, recipientDomainId, app, bodyReader);
    }

    void GetList(CSmtpDB& db, ListType listType, int64_t ownerId, std::vector<std::string>& values) {
        values = GetListValues(db, listType, ownerId);
    }
    // IP lists (4, 5, 14, 15) match the value as an address against each
    // pattern; the others match it against each entry as a wildcard.
    bool IsListed(ListType listType, int64_t ownerId, const std::string& value, CSmtpDB& db);
    // True when the client address is allowed for the sender domain: no
    // shield entry names the domain, or one of its patterns matches.
    bool CheckIPShield(const std::string& clientIp, const std::string& senderDomain, CSmtpDB& db);

    static bool SieveRegexMatch(std::size_t valueLength, bool caseless, const char* pattern, const char* value) {
        return ::SieveRegexMatch(valueLength, caseless, pattern, value);
    }

    // The parse tree of one script at its stage; on a fault errorText gets
    // the parser's text.
    static std::shared_ptr<const SieveBlock> ParseScript(const SieveScriptEntry& entry,
                                                         std::string* errorText = nullptr);

    // Scripts parsed so far by every manager: compiling parses, running never does.
    static uint64_t ParseCount() { return parses_.load(); }

    // Whether the outbreak scanner can classify; its two built-in rules are
    // left out of every set compiled while it cannot. Answers false until set.
    using ReadyCheck = bool (*)();
    void SetScannerReadyCheck(ReadyCheck check) { scannerReady_.store(check ? check : &NeverReady); }

    // Where compiling reports: 1056 (stage name), 1249 (name, parser text),
    // 1351 (name). The System log unless replaced.
    using CompileLog = std::function<void(int textId, const std::string& text, const std::string& detail)>;
    void SetCompileLog(CompileLog log) { compileLog_ = std::move(log); }

private:
    static bool NeverReady() { return false; }
    void Compile(CSmtpDB& db, int stage, StageRules& rules);
    void ReportCompile(int textId, const std::string& text, const std::string& detail = std::string()) const;

    static inline std::atomic<uint64_t> parses_{0};
    std::atomic<ReadyCheck> scannerReady_{&NeverReady};
    CompileLog compileLog_; // set before the first compile

    static std::pair<ListType, int64_t> ListKey(ListType listType, int64_t ownerId) { return {listType, ownerId}; }

    struct Stage {
        std::mutex lock; // held while the stage is compiled
        std::atomic<bool> rebuild{true};
        std::shared_ptr<const StageRules> rules;
    };
    std::array<Stage, kSmtpStageCount> stages_;

    std::mutex listLock_;
    std::map<std::pair<ListType, int64_t>, ListCacheEntry> lists_;
};

// The process-wide rule manager, created on first use.
inline CRulesMgr& GetRulesMgr() {
    static CRulesMgr manager;
    return manager;
}
