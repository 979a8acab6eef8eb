#include "screening/rules/RulesMgr.h"

#include "database/connection/Records.h"
#include "database/directory/Domains.h"
#include "database/screendata/FilterScripts.h"
#include "database/screendata/Lists.h"
#include "foundation/text/AddressMatch.h"
#include "foundation/text/TextFunctions.h"
#include "screening/spamd/SpamDSupport.h"
#include "screening/sieve/SieveParser.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr int kTextCompilingStage = 1056;
constexpr int kTextRuleFailed = 1249;
constexpr int kTextRuleCompiled = 1351;

// The built-in rules that need the outbreak scanner.
constexpr int16_t kEditorOutbreakSpam = 16;
constexpr int16_t kEditorOutbreakVirus = 25;

const char* StageName(int stage) {
    static const char* const names[kSmtpStageCount] = {"IP", "HELO", "AUTH", "MAIL", "RCPT", "DATA"};
    return IsSmtpStage(stage) ? names[stage - 1] : "";
}

} // namespace

std::shared_ptr<const StageRules> CRulesMgr::GetStageRules(CSmtpDB& db, int stage) {
    if (!IsSmtpStage(stage)) return nullptr;
    Stage& s = stages_[static_cast<std::size_t>(stage - 1)];
    std::lock_guard<std::mutex> guard(s.lock);
    // The mark is taken before reading, so that a script changed while the
    // stage loads marks it again instead of being overwritten by this load.
    if (s.rebuild.exchange(false)) {
        auto rules = std::make_shared<StageRules>();
        if (ReadEventScripts(db, rules->scripts, stage) && ReadDomainSystemScripts(db, rules->domainCopies)) {
            Compile(db, stage, *rules);
            s.rules = std::move(rules);
        } else
            s.rebuild.store(true);
    }
    return s.rules;
}

void CRulesMgr::FreeAll() {
    for (Stage& s : stages_) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.rules.reset();
        s.rebuild.store(true);
    }
}

void CRulesMgr::Compile(CSmtpDB& db, int stage, StageRules& rules) {
    ReportCompile(kTextCompilingStage, StageName(stage));
    if (!scannerReady_.load()()) {
        std::erase_if(rules.scripts, [](const auto& entry) {
            return entry->record.editor == kEditorOutbreakSpam || entry->record.editor == kEditorOutbreakVirus;
        });
    }
    std::map<int64_t, std::string> domainNames; // read once per compile
    for (auto& entry : rules.scripts) {
        std::string error;
        entry->block = ParseScript(*entry, &error);
        ScriptRecord& r = entry->record;
        if (r.scope == ScriptScope::Domain) {
            auto [it, created] = domainNames.try_emplace(r.ownerId);
            if (created) {
                DomainRecord domain;
                if (ReadDomain(db, domain, r.ownerId)) it->second = domain.Name;
            }
            r.name = "Domain: " + it->second + " - " + r.name;
        }
        // A failed entry keeps its partial tree for inspection; it never runs.
        if (entry->block->complete)
            ReportCompile(kTextRuleCompiled, r.name);
        else
            ReportCompile(kTextRuleFailed, r.name, error);
    }
}

void CRulesMgr::ReportCompile(int textId, const std::string& text, const std::string& detail) const {
    if (compileLog_) {
        compileLog_(textId, text, detail);
        return;
    }
    if (textId == kTextRuleFailed)
        LogLanguageText(textId, text.c_str(), detail.c_str());
    else
        LogLanguageText(textId, text.c_str());
}

std::shared_ptr<const SieveBlock> CRulesMgr::ParseScript(const SieveScriptEntry& entry, std::string* errorText) {
    // A fresh parser per script: no state of one script reaches the next.
    parses_.fetch_add(1);
    auto root = std::make_shared<SieveBlock>();
    CSieveParser parser;
    parser.InitKeywords();
    if (parser.Parse(entry.record.event, entry.record.script, *root) != 0 && errorText)
        *errorText = parser.ErrorText().c_str();
    return root;
}

bool CRulesMgr::RunStage(int stage, int64_t senderDomainId, int64_t recipientDomainId, CSieveApp& app, CSmtpDB& db,
                         CBodyChainReader* bodyReader) {
    if (!IsSmtpStage(stage)) return false;
    // The run keeps the set it took, whatever marks come meanwhile.
    const std::shared_ptr<const StageRules> rules = GetStageRules(db, stage);
    if (rules) RunRules(*rules, stage, senderDomainId, recipientDomainId, app, bodyReader);
    return true;
}

std::vector<std::string> CRulesMgr::GetListValues(CSmtpDB& db, ListType listType, int64_t ownerId) {
    if (listType == ListType::UserWhite || listType == ListType::UserBlack) {
        ListCacheEntry own;
        ReadListValues(db, listType, ownerId, own);
        return own.values;
    }
    std::lock_guard<std::mutex> guard(listLock_);
    const auto [it, created] = lists_.try_emplace(ListKey(listType, ownerId));
    // A failed read keeps the last good values and the mark, so the list is
    // read again at its next use instead of staying empty.
    if ((created || it->second.rebuild) && !ReadListValues(db, listType, ownerId, it->second))
        it->second.rebuild = true;
    return it->second.values;
}

bool CRulesMgr::IsListed(ListType listType, int64_t ownerId, const std::string& value, CSmtpDB& db) {
    const std::vector<std::string> entries = GetListValues(db, listType, ownerId);
    const bool ipList = IsIpList(listType);
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& entry) {
        return ipList ? MatchIPPattern(value.c_str(), entry.c_str())
                      : WildcardMatchNoCase(entry.c_str(), value.c_str());
    });
}

bool CRulesMgr::CheckIPShield(const std::string& clientIp, const std::string& senderDomain, CSmtpDB& db) {
    bool allowed = true;
    for (const std::string& pair : GetListValues(db, ListType::IpShield, 0)) {
        const std::size_t comma = pair.find(',');
        if (comma == std::string::npos) continue;
        // Domain names are compared without regard to case, as mail does.
        if (!StringEquals(pair.substr(0, comma), senderDomain)) continue;
        if (MatchIPPattern(clientIp.c_str(), pair.c_str() + comma + 1)) return true;
        allowed = false;
    }
    return allowed;
}
