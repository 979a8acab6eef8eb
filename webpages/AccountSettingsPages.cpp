#include "webpages/AccountSettingsPages.h"

#include "database/connection/SettingsMap.h"
#include "database/directory/Domains.h"
#include "database/directory/Users.h"
#include "foundation/xml/XmlDocument.h"
#include "webpages/PageXml.h"
#include "webpages/SettingValueCheck.h"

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

bool CUserQuarantineOptions::Save(const std::vector<SettingRecord>& records) const {
    CShownOptions inForce(ReadInForce());
    inForce.ApplyForm(records);
    SettingValueMap changed;
    for (const auto& [name, change] : inForce.Pending()) {
        std::string stored;
        if (!inForce.Lookup(name, stored) || !IsSameSettingValue(stored, change.value)) changed.emplace(name, change);
    }
    // A post of the values shown writes nothing.
    if (changed.empty()) return true;
    inForce.MergeChanges();
    CUserSettingsMap own(&db_, userId_);
    own.Load(kQuarantine, false);
    const SettingValueMap& written = inForce.GetBool(kOwnOptions, false) ? inForce.Values() : changed;
    for (const auto& [name, record] : written) own.SetString(name, record.value);
    return own.Save();
}
