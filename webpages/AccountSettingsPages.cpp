#include "webpages/AccountSettingsPages.h"

#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "foundation/xml/XmlDocument.h"
#include "webpages/PageXml.h"
#include "webpages/SettingValueCheck.h"

#include <algorithm>
#include <new>

CXMLDataClass* CUserRights::CreateInstance(CISAPIData& request) { return new (std::nothrow) CUserRights(request); }
CXMLDataClass* CQuarantineOptions::CreateInstance(CISAPIData& request) {
    return new (std::nothrow) CQuarantineOptions(request);
}

void CUserRights::ShowExtras(int64_t) {
    CXmlDocument& doc = Document();
    AddLanguageElements(doc, ProgramServices());
    std::string systemLanguage;
    ReadSetting(Database(), 0, "Setup", "Language", systemLanguage);
    doc.AddElement("SystemLanguage", systemLanguage);
}

// ---- A user's own quarantine options ------------------------------------------------

namespace {
constexpr const char* kQuarantine = "Quarantine";
constexpr const char* kOwnOptions = "OverideOptions";
// Only ever the user's own row, whichever options are in force.
constexpr const char* kLastReport = "LastReportSent";

// A map of section Quarantine whose stored values are given, not loaded.
class CShownOptions : public CSettingsMap {
public:
    explicit CShownOptions(const SettingValueMap& values) {
        SetSection(kQuarantine);
        for (const auto& [name, record] : values) StoreValue(name, record.id, record.value);
    }
};
} // namespace

CUserQuarantineOptions::CUserQuarantineOptions(CSmtpDB& db, int64_t userId) : db_(db), userId_(userId) {}

SettingValueMap CUserQuarantineOptions::ReadInForce() const {
    CUserSettingsMap own(&db_, userId_);
    own.Load(kQuarantine, false);
    if (own.GetBool(kOwnOptions, false)) return own.Values();
    const int64_t domainId = GetUserDomainId(db_, userId_);
    CSettingsMap domain(&db_, domainId);
    domain.Load(kQuarantine, domainId, true);
    SettingValueMap values = domain.Values();
    for (const char* name : {kOwnOptions, kLastReport}) {
        if (const auto theirs = values.find(std::string_view(name)); theirs != values.end()) values.erase(theirs);
        if (const auto mine = own.Values().find(std::string_view(name)); mine != own.Values().end())
            values.emplace(mine->first, mine->second);
    }
    // Without a row of his own he does not use his own options: the form's
    // unticked box posts what is in force.
    values.emplace(kOwnOptions, SettingValueRecord{0, "NO"});
    return values;
}

void CUserQuarantineOptions::WriteXml(CXmlDocument& doc) const {
    CShownOptions(ReadInForce()).WriteXml(doc, kQuarantine, userId_);
}

namespace {
// Applies the post to the options in force; answers the values it changes.
SettingValueMap ApplyPost(CShownOptions& options, const std::vector<SettingRecord>& records) {
    options.ApplyForm(records);
    SettingValueMap changed;
    for (const auto& [name, change] : options.Pending()) {
        std::string stored;
        if (!options.Lookup(name, stored) || !IsSameSettingValue(stored, change.value)) changed.emplace(name, change);
    }
    options.MergeChanges();
    return changed;
}

// The values that are his own whichever options are in force.
bool IsInForceAlways(std::string_view name) { return name == kOwnOptions || name == kLastReport; }
} // namespace

bool CUserQuarantineOptions::ChangesOptionsOutOfForce(const std::vector<SettingRecord>& records) const {
    CShownOptions options(ReadInForce());
    const SettingValueMap changed = ApplyPost(options, records);
    if (options.GetBool(kOwnOptions, false)) return false;
    return std::any_of(changed.begin(), changed.end(), [](const auto& entry) { return !IsInForceAlways(entry.first); });
}

bool CUserQuarantineOptions::Save(const std::vector<SettingRecord>& records) const {
    CShownOptions options(ReadInForce());
    SettingValueMap changed = ApplyPost(options, records);
    const bool ownAfter = options.GetBool(kOwnOptions, false);
    // A row that would not be in force is not written: it would take effect
    // unseen the day he switches to his own options.
    if (!ownAfter) std::erase_if(changed, [](const auto& entry) { return !IsInForceAlways(entry.first); });
    // A post of the values shown writes nothing.
    if (changed.empty()) return true;
    CUserSettingsMap own(&db_, userId_);
    own.Load(kQuarantine, false);
    for (const auto& [name, record] : ownAfter ? options.Values() : changed) own.SetString(name, record.value);
    return own.Save();
}
