#include "screening/RulesMgr.h"

#include "database/screendata/FilterScripts.h"
#include "database/screendata/Lists.h"
#include "screening/sieve/SieveParser.h"

std::shared_ptr<const StageRules> CRulesMgr::GetStage(CSmtpDB& db, int stage) {
    if (!IsSmtpStage(stage)) return nullptr;
    Stage& s = stages_[static_cast<std::size_t>(stage - 1)];
    std::lock_guard<std::mutex> guard(s.lock);
    // The mark is taken before reading, so that a script changed while the
    // stage loads marks it again instead of being overwritten by this load.
    if (s.rebuild.exchange(false)) {
        auto rules = std::make_shared<StageRules>();
        if (ReadEventScripts(db, rules->scripts, stage) && ReadDomainSystemScripts(db, rules->domainCopies)) {
            for (auto& entry : rules->scripts) entry->block = ParseScript(*entry);
            s.rules = std::move(rules);
        } else
            s.rebuild.store(true);
    }
    return s.rules;
}

std::shared_ptr<const SieveBlock> CRulesMgr::ParseScript(const SieveScriptEntry& entry) {
    // A script that fails keeps the part of its tree that was built; that
    // tree records the failure and never runs.
    auto root = std::make_shared<SieveBlock>();
    CSieveParser parser;
    parser.InitKeywords();
    parser.Parse(entry.record.event, entry.record.script, *root);
    return root;
}

std::vector<std::string> CRulesMgr::GetListValues(CSmtpDB& db, int listType, int64_t ownerId) {
    if (listType == kListUserWhite || listType == kListUserBlack) {
        ListCacheEntry own;
        ReadListValues(db, static_cast<int16_t>(listType), ownerId, own);
        return own.values;
    }
    std::lock_guard<std::mutex> guard(listLock_);
    const auto [it, created] = lists_.try_emplace(ListKey(listType, ownerId));
    if (created || it->second.rebuild) ReadListValues(db, static_cast<int16_t>(listType), ownerId, it->second);
    return it->second.values;
}
